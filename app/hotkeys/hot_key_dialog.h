#pragma once

// One opening of the hotkey settings dialog: the pending binding, whether a key is being captured,
// and the two buttons. The dialog's QML draws itself from this object; saving goes through the
// function the opener gives, and a failed save leaves the dialog open.

#include "app/hotkeys/hot_key_binding.h"

#include <QCoroTask>
#include <QObject>

#include <functional>
#include <memory>

namespace tesselvoice {

class HotKeyDialog : public QObject, public std::enable_shared_from_this<HotKeyDialog> {
    Q_OBJECT
    Q_PROPERTY(bool capturing READ capturing NOTIFY changed)
    Q_PROPERTY(QString label READ label NOTIFY changed)
    Q_PROPERTY(bool closed READ isClosed NOTIFY changed)

public:
    using SaveFunction = std::function<QCoro::Task<>(HotKeyBinding)>;

    [[nodiscard]] static std::shared_ptr<HotKeyDialog> create(HotKeyBinding pending, SaveFunction save);

    [[nodiscard]] const HotKeyBinding& pending() const { return m_pending; }
    [[nodiscard]] bool capturing() const { return m_capturing; }
    [[nodiscard]] bool isClosed() const { return m_closed; }
    /// The pending binding's label.
    [[nodiscard]] QString label() const;

    /// A click on the capture box: the next key-down becomes the pending binding.
    Q_INVOKABLE void startCapture();
    /// A key event reaching the capture box; true when it was handled. While capturing, Escape
    /// ends the capture and keeps the pending binding, any other key-down replaces it.
    Q_INVOKABLE bool captureKey(int qtKey, quint32 nativeScanCode, int modifiers, bool autoRepeat);
    [[nodiscard]] bool handleCaptureEvent(const HotKeyEvent& event, bool escape);
    /// "Lưu": saves the pending binding and closes the dialog once saved. Refused while capturing.
    Q_INVOKABLE void save() { saveAndClose(); }
    QCoro::Task<> saveAndClose();
    /// "Hủy", or any other way the dialog closes: nothing is saved.
    Q_INVOKABLE void close();

signals:
    void changed();
    /// Once, when the dialog closes.
    void closedNow();

private:
    HotKeyDialog(HotKeyBinding pending, SaveFunction save);

    HotKeyBinding m_pending;
    SaveFunction m_save;
    bool m_capturing = false;
    bool m_closed = false;
};

} // namespace tesselvoice
