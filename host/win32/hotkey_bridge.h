#pragma once

#include "host/common/hotkey_registration.h"
#include "host/common/method_channel.h"

#include <windows.h>

#include <functional>

namespace tesselvoice::host::win32 {

/// RegisterHotKey and UnregisterHotKey for one window under the id kHotkeyId.
class WindowHotkeyGrabber final : public HotkeyGrabber {
public:
    /// `window` is asked for the handle at each call: the window is created after this object.
    explicit WindowHotkeyGrabber(std::function<HWND()> window) : m_window(std::move(window)) {}

    [[nodiscard]] bool supportsKey(std::uint32_t virtualKey) const override;
    bool grab(std::uint32_t modifierFlags, std::uint32_t virtualKey) override;
    void release() override;
    [[nodiscard]] std::string unsupportedKeyMessage() const override;
    [[nodiscard]] std::string registerFailedMessage() const override;

private:
    std::function<HWND()> m_window;
};

/// Answers one call on the hotkey channel through the registration.
void AnswerHotkeyCall(HotkeyRegistration& registration, const MethodCall& call, const MethodChannel::Reply& reply);

} // namespace tesselvoice::host::win32
