#include "app/hotkeys/hot_key_dialog.h"

#include "app/platform/failure.h"

namespace tesselvoice {
namespace {

// Which of the four modifiers a key is, by its Qt key or, failing that, its physical key (left
// and right Control, Shift, Alt, Meta are 0x700E0 to 0x700E7). Alt Gr counts as Alt, Super and
// Hyper as Meta, as the toolkit reports them held.
enum class ModifierKey { None, Control, Alt, Shift, Meta };

ModifierKey modifierKey(int qtKey, std::optional<std::int64_t> physical)
{
    switch (qtKey) {
    case Qt::Key_Control:
        return ModifierKey::Control;
    case Qt::Key_Alt:
    case Qt::Key_AltGr:
        return ModifierKey::Alt;
    case Qt::Key_Shift:
        return ModifierKey::Shift;
    case Qt::Key_Meta:
    case Qt::Key_Super_L:
    case Qt::Key_Super_R:
    case Qt::Key_Hyper_L:
    case Qt::Key_Hyper_R:
        return ModifierKey::Meta;
    default:
        break;
    }
    if (!physical || *physical < 0x700E0 || *physical > 0x700E7)
        return ModifierKey::None;
    switch ((*physical - 0x700E0) % 4) {
    case 0:
        return ModifierKey::Control;
    case 1:
        return ModifierKey::Shift;
    case 2:
        return ModifierKey::Alt;
    default:
        return ModifierKey::Meta;
    }
}

void setHeld(HeldModifiers& held, ModifierKey key, bool down)
{
    switch (key) {
    case ModifierKey::Control:
        held.control = down;
        break;
    case ModifierKey::Alt:
        held.alt = down;
        break;
    case ModifierKey::Shift:
        held.shift = down;
        break;
    case ModifierKey::Meta:
        held.meta = down;
        break;
    case ModifierKey::None:
        break;
    }
}

bool startsCapture(int qtKey)
{
    return qtKey == Qt::Key_Space || qtKey == Qt::Key_Return || qtKey == Qt::Key_Enter;
}

} // namespace

std::shared_ptr<HotKeyDialog> HotKeyDialog::create(HotKeyBinding pending, HotKeyMode mode, SaveFunction save)
{
    // Deleted on the loop: the dialog's QML may still be handling the event that closed it.
    return std::shared_ptr<HotKeyDialog>(new HotKeyDialog(std::move(pending), mode, std::move(save)),
                                         [](HotKeyDialog* dialog) { dialog->deleteLater(); });
}

HotKeyDialog::HotKeyDialog(HotKeyBinding pending, HotKeyMode mode, SaveFunction save)
    : m_pending(std::move(pending)), m_mode(mode), m_save(std::move(save))
{
}

void HotKeyDialog::setPushToTalk(bool pushToTalk)
{
    const HotKeyMode mode = pushToTalk ? HotKeyMode::PushToTalk : HotKeyMode::Toggle;
    if (m_closed || mode == m_mode)
        return;
    m_mode = mode;
    emit changed();
}

QString HotKeyDialog::label() const
{
    return hotKeyLabel(m_pending);
}

QString HotKeyDialog::preview() const
{
    if (!m_capturing)
        return {};
    QStringList parts;
    if (m_previewHeld.control)
        parts.push_back(QStringLiteral("Ctrl"));
    if (m_previewHeld.alt)
        parts.push_back(QStringLiteral("Alt"));
    if (m_previewHeld.shift)
        parts.push_back(QStringLiteral("Shift"));
    if (m_previewHeld.meta)
        parts.push_back(QStringLiteral("Win"));
    if (parts.isEmpty())
        return {};
    parts.push_back(QStringLiteral("..."));
    return parts.join(QStringLiteral(" + "));
}

void HotKeyDialog::startCapture()
{
    if (m_closed)
        return;
    m_capturing = true;
    m_previewHeld = {};
    m_error.clear();
    emit changed();
}

void HotKeyDialog::endCapture()
{
    m_capturing = false;
    m_previewHeld = {};
    emit changed();
}

bool HotKeyDialog::captureKey(int qtKey, quint32 nativeScanCode, int modifiers, bool autoRepeat)
{
    const HotKeyEvent event = HotKeyEvent::fromQtPress(qtKey, nativeScanCode, modifiers, autoRepeat);
    if (!m_capturing) {
        // The keyboard's way of clicking the box.
        if (m_closed || event.kind != HotKeyEvent::Kind::Down || !startsCapture(qtKey))
            return false;
        startCapture();
        return true;
    }
    if (event.kind != HotKeyEvent::Kind::Down)
        return false;
    if (qtKey == Qt::Key_Escape) {
        endCapture();
        return true;
    }
    if (const ModifierKey modifier = modifierKey(qtKey, event.physicalKey); modifier != ModifierKey::None) {
        // Not the key yet: the combination is still being pressed.
        m_previewHeld = event.held;
        setHeld(m_previewHeld, modifier, true);
        emit changed();
        return true;
    }
    auto binding = capturedBinding(event);
    if (!binding)
        return false; // nothing identifies the key: keep waiting for one that can be bound
    m_pending = std::move(*binding);
    endCapture();
    return true;
}

bool HotKeyDialog::captureKeyRelease(int qtKey, quint32 nativeScanCode, int modifiers)
{
    if (!m_capturing)
        return false;
    const HotKeyEvent event =
        HotKeyEvent::fromQt(HotKeyEvent::Kind::Up, qtKey, nativeScanCode, Qt::KeyboardModifiers::fromInt(modifiers));
    const ModifierKey modifier = modifierKey(qtKey, event.physicalKey);
    if (modifier == ModifierKey::None)
        return false;
    // The toolkit may still count the released key as held in its own release event.
    m_previewHeld = event.held;
    setHeld(m_previewHeld, modifier, false);
    emit changed();
    return true;
}

QCoro::Task<> HotKeyDialog::saveAndClose()
{
    if (m_capturing || m_closed)
        co_return;
    auto self = shared_from_this();
    const HotKeyBinding binding = m_pending;
    const HotKeyMode mode = m_mode;
    if (!m_error.isEmpty()) {
        m_error.clear();
        emit changed();
    }
    bool failed = false;
    QString failure;
    try {
        co_await m_save(binding, mode);
    } catch (const std::exception& e) {
        failed = true;
        failure = tesselvoice::errorText(e);
    } catch (...) {
        failed = true;
    }
    if (!failed) {
        close();
        co_return;
    }
    // The dialog stays open and says why; the player can pick another key or try again.
    if (!m_closed) {
        m_error = failure.isEmpty() ? QStringLiteral("Không lưu được phím tắt.") : failure;
        emit changed();
    }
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
