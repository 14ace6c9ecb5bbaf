#include "host/common/hotkey_registration.h"

#include "host/common/hotkey_keys.h"

namespace tesselvoice::host {

HotkeyAnswer HotkeyRegistration::answer(std::string_view method, const RegisterArguments& arguments)
{
    if (method == "register")
        return registerHotkey(arguments);
    // Succeeds also when no hotkey is held, so a repeated "unregister" gets the same answer.
    if (method == "unregister") {
        releaseForClose();
        return HotkeyAnswer::success();
    }
    return HotkeyAnswer::notImplemented();
}

void HotkeyRegistration::releaseForClose()
{
    releaseHeld();
    m_registered = false;
}

void HotkeyRegistration::releaseHeld()
{
    if (!m_held)
        return;
    m_grabber.release();
    m_held = false;
}

void HotkeyRegistration::setWindowActive(bool active)
{
    m_windowActive = active;
    if (active) {
        releaseHeld();
        return;
    }
    // Taken back for the other programs. Refused when one of them took the combination meanwhile:
    // then nothing is held until the next time the window lets go of the keyboard.
    if (m_registered && !m_held)
        m_held = m_grabber.grab(m_modifierFlags, m_virtualKey);
}

HotkeyAnswer HotkeyRegistration::registerHotkey(const RegisterArguments& arguments)
{
    using Shape = RegisterArguments::Shape;
    switch (arguments.shape) {
    case Shape::NotAMap:
        return HotkeyAnswer::error("invalid_arguments", "Hotkey settings are missing");
    case Shape::LacksEntry:
        return HotkeyAnswer::error("invalid_arguments", "Hotkey keyCode or modifiers are missing");
    case Shape::KeyCodeNotText:
        return HotkeyAnswer::error("invalid_arguments", "Hotkey keyCode is invalid");
    case Shape::Complete:
        break;
    }
    const std::uint32_t virtualKey = virtualKeyForKeyName(arguments.keyName);
    if (virtualKey == 0 || !m_grabber.supportsKey(virtualKey))
        return HotkeyAnswer::error("unsupported_key", m_grabber.unsupportedKeyMessage());

    // The earlier combination goes first, so that asking for the same one again succeeds. After a
    // refusal below nothing is held, and the flag says so.
    releaseHeld();
    m_registered = false;
    const std::uint32_t modifierFlags = modifierFlagsForNames(arguments.modifierNames);
    if (!m_grabber.grab(modifierFlags, virtualKey))
        return HotkeyAnswer::error("register_failed", m_grabber.registerFailedMessage());
    m_registered = true;
    m_held = true;
    m_modifierFlags = modifierFlags;
    m_virtualKey = virtualKey;
    // Asked while the program's window is active: the system said yes, and the window keeps the
    // keyboard until it lets go of it.
    if (m_windowActive)
        releaseHeld();
    return HotkeyAnswer::success();
}

} // namespace tesselvoice::host
