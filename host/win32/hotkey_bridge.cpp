/*
 * Connects the hotkey channel to the Windows hotkey functions. A call's method and arguments go to
 * the registration object, which can use the grabber to claim or free the key, and its answer is
 * turned into one channel reply.
 */
#include "host/win32/hotkey_bridge.h"

#include "host/common/hotkey_keys.h"
#include "host/common/register_arguments.h"

namespace tesselvoice::host::win32 {

bool WindowHotkeyGrabber::supportsKey(std::uint32_t) const
{
    // Every key name the parser accepts is a virtual key Windows can register.
    return true;
}

bool WindowHotkeyGrabber::grab(std::uint32_t modifierFlags, std::uint32_t virtualKey)
{
    // The flags pass through unchanged, so they must already be MOD_ values. Windows refuses a
    // combination that is already taken, which gives false here.
    return RegisterHotKey(m_window(), kHotkeyId, modifierFlags, virtualKey) != 0;
}

void WindowHotkeyGrabber::release()
{
    // Needs the handle that grab used, so it has to run before the window clears it.
    UnregisterHotKey(m_window(), kHotkeyId);
}

std::string WindowHotkeyGrabber::unsupportedKeyMessage() const
{
    return "This key is not supported on Windows yet";
}

std::string WindowHotkeyGrabber::registerFailedMessage() const
{
    return "Windows could not register this hotkey";
}

void AnswerHotkeyCall(HotkeyRegistration& registration, const MethodCall& call, const MethodChannel::Reply& reply)
{
    const HotkeyAnswer answer = registration.answer(call.method, readRegisterArguments(call.arguments));
    switch (answer.kind) {
    case HotkeyAnswer::Kind::Success:
        reply(MethodResult::success());
        break;
    case HotkeyAnswer::Kind::Error:
        reply(MethodResult::error(answer.code, answer.message));
        break;
    case HotkeyAnswer::Kind::NotImplemented:
        reply(MethodResult::notImplemented());
        break;
    }
}

} // namespace tesselvoice::host::win32
