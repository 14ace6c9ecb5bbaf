/*
 * Keeps at most one hotkey grabbed through the HotkeyGrabber and answers the calls about it.
 * Registering checks the arguments, then the key, and only then swaps the grab. m_registered
 * records whether a grab is held, so release() is called only when there is one. The destructor
 * releases through the grabber too, so the grabber must outlive this object.
 */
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
    if (!m_registered)
        return;
    m_grabber.release();
    m_registered = false;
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
    // Checked before the release, so a refused key leaves the earlier hotkey in force. An unknown
    // name such as "f25" gives 0 and ends here.
    if (virtualKey == 0 || !m_grabber.supportsKey(virtualKey))
        return HotkeyAnswer::error("unsupported_key", m_grabber.unsupportedKeyMessage());

    // The earlier combination goes first, so that asking for the same one again succeeds. After a
    // refusal below nothing is held, and the flag says so.
    if (m_registered)
        m_grabber.release();
    m_registered = false;
    if (!m_grabber.grab(modifierFlagsForNames(arguments.modifierNames), virtualKey))
        return HotkeyAnswer::error("register_failed", m_grabber.registerFailedMessage());
    m_registered = true;
    return HotkeyAnswer::success();
}

} // namespace tesselvoice::host
