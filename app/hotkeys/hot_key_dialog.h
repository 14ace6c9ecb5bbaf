#pragma once

// One opening of the hotkey settings dialog: the pending binding, whether a key is being captured,
// and the two buttons. The dialog's QML draws itself from this object; saving goes through the
// function the opener gives, and a failed save leaves the dialog open with the failure's text.

#include "app/hotkeys/hot_key_binding.h"
#include "app/hotkeys/settings_store.h"

#include <QCoroTask>
#include <QObject>

#include <functional>
#include <memory>

namespace tesselvoice {

class HotKeyDialog : public QObject, public std::enable_shared_from_this<HotKeyDialog> {
    Q_OBJECT
    Q_PROPERTY(bool capturing READ capturing NOTIFY changed)
    Q_PROPERTY(QString label READ label NOTIFY changed)
    Q_PROPERTY(QString preview READ preview NOTIFY changed)
    Q_PROPERTY(QString errorText READ errorText NOTIFY changed)
    Q_PROPERTY(bool closed READ isClosed NOTIFY changed)
    Q_PROPERTY(bool pushToTalk READ pushToTalk WRITE setPushToTalk NOTIFY changed)

public:
    using SaveFunction = std::function<QCoro::Task<>(HotKeyBinding, HotKeyMode)>;

    [[nodiscard]] static std::shared_ptr<HotKeyDialog> create(HotKeyBinding pending, HotKeyMode mode,
                                                              SaveFunction save);

    [[nodiscard]] const HotKeyBinding& pending() const { return m_pending; }
    /// The pending choice between toggling the microphone and push-to-talk; saved with the key.
    [[nodiscard]] HotKeyMode pendingMode() const { return m_mode; }
    [[nodiscard]] bool pushToTalk() const { return m_mode == HotKeyMode::PushToTalk; }
    void setPushToTalk(bool pushToTalk);
    [[nodiscard]] bool capturing() const { return m_capturing; }
    [[nodiscard]] bool isClosed() const { return m_closed; }
    /// The pending binding's label.
    [[nodiscard]] QString label() const;
    /// While capturing with modifiers held and no other key yet: those modifiers, as the label
    /// will name them, followed by " + ..." ("Ctrl + Shift + ..."). Empty otherwise.
    [[nodiscard]] QString preview() const;
    /// Why the last save failed, as the failure tells it; empty before a failure, and again once a
    /// capture or another save starts.
    [[nodiscard]] const QString& errorText() const { return m_error; }

    /// A click on the capture box (or Space or Enter on it): the next key-down that is not a
    /// modifier becomes the pending binding.
    Q_INVOKABLE void startCapture();
    /// A key press reaching the capture box; true when it was handled. While not capturing, Space
    /// and Enter start a capture. While capturing, Escape ends the capture and keeps the pending
    /// binding, a modifier (Control, Alt, Shift, Meta) joins the preview, and any other key-down
    /// replaces the pending binding with that key and the modifiers held with it.
    Q_INVOKABLE bool captureKey(int qtKey, quint32 nativeScanCode, int modifiers, bool autoRepeat);
    /// A key release reaching the capture box: a modifier let go leaves the preview.
    Q_INVOKABLE bool captureKeyRelease(int qtKey, quint32 nativeScanCode, int modifiers);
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
    HotKeyDialog(HotKeyBinding pending, HotKeyMode mode, SaveFunction save);
    void endCapture();

    HotKeyBinding m_pending;
    HotKeyMode m_mode;
    SaveFunction m_save;
    bool m_capturing = false;
    bool m_closed = false;
    HeldModifiers m_previewHeld;
    QString m_error;
};

} // namespace tesselvoice
