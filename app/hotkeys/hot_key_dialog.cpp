#include "app/hotkeys/hot_key_dialog.h"

namespace tesselvoice {

std::shared_ptr<HotKeyDialog> HotKeyDialog::create(HotKeyBinding pending, SaveFunction save)
{
    // Deleted on the loop: the dialog's QML may still be handling the event that closed it.
    return std::shared_ptr<HotKeyDialog>(new HotKeyDialog(std::move(pending), std::move(save)),
                                         [](HotKeyDialog* dialog) { dialog->deleteLater(); });
}

HotKeyDialog::HotKeyDialog(HotKeyBinding pending, SaveFunction save)
    : m_pending(std::move(pending)), m_save(std::move(save))
{
}

QString HotKeyDialog::label() const
{
    return hotKeyLabel(m_pending);
}

void HotKeyDialog::startCapture()
{
    if (m_closed)
        return;
    m_capturing = true;
    emit changed();
}

bool HotKeyDialog::captureKey(int qtKey, quint32 nativeScanCode, int modifiers, bool autoRepeat)
{
    return handleCaptureEvent(HotKeyEvent::fromQtPress(qtKey, nativeScanCode, modifiers, autoRepeat),
                              qtKey == Qt::Key_Escape);
}

bool HotKeyDialog::handleCaptureEvent(const HotKeyEvent& event, bool escape)
{
    if (!m_capturing)
        return false;
    if (event.kind != HotKeyEvent::Kind::Down)
        return false;
    if (!escape) {
        auto binding = capturedBinding(event);
        if (!binding)
            return false; // nothing identifies the key: keep waiting for one that can be bound
        m_pending = std::move(*binding);
    }
    m_capturing = false;
    emit changed();
    return true;
}

QCoro::Task<> HotKeyDialog::saveAndClose()
{
    if (m_capturing || m_closed)
        co_return;
    auto self = shared_from_this();
    const HotKeyBinding binding = m_pending;
    try {
        co_await m_save(binding);
    } catch (...) {
        co_return; // the dialog stays open; the save says nothing to the player
    }
    close();
}

void HotKeyDialog::close()
{
    if (m_closed)
        return;
    m_closed = true;
    m_capturing = false;
    emit changed();
    emit closedNow();
}

} // namespace tesselvoice
