#pragma once

#include "host/common/hotkey_registration.h"
#include "host/common/method_channel.h"
#include "host/win32/embedding.h"
#include "host/win32/hotkey_bridge.h"
#include "host/win32/win32_window.h"

#include <memory>
#include <string>

namespace tesselvoice::host::win32 {

/// The main window: the engine's view fills it, and it serves the system-wide hotkey over the
/// channel "tesselvoice/windows_hotkey": "hotkeyPressed" when the combination is pressed and
/// "hotkeyReleased" once its key is up again.
class HostWindow : public Win32Window {
public:
    explicit HostWindow(const EngineProject& project);
    ~HostWindow() override;

    /// Why the window could not open, or why the module failed to start once it had: one line.
    [[nodiscard]] const std::string& ErrorString() const { return m_error; }
    /// The module could not build its UI after the window opened; the window then closes unshown.
    [[nodiscard]] bool StartFailed() const { return m_startFailed; }

protected:
    LRESULT HandleMessage(HWND window, UINT message, WPARAM wparam, LPARAM lparam) noexcept override;
    bool OnOpened() override;
    void OnClosing() override;

private:
    void OpenHotkeyChannel();
    /// A WM_HOTKEY: the press of the combination, unless the key is held already (Windows repeats
    /// WM_HOTKEY while it is).
    void HotkeyPressed();
    /// The poll of a held hotkey: once its key is up, the press has ended.
    void PollHotkeyRelease();
    void StopHotkeyPoll();

    // Dropped from the bottom up: the channel, then the view controller, then the rest.
    EngineProject m_project;
    WindowHotkeyGrabber m_grabber{[this] { return Handle(); }};
    HotkeyRegistration m_hotkey{m_grabber};
    std::unique_ptr<ViewController> m_viewController;
    std::unique_ptr<MethodChannel> m_hotkeyChannel;
    std::string m_error;
    bool m_startFailed = false;
    bool m_hotkeyDown = false; ///< a press was reported and its release not yet
};

} // namespace tesselvoice::host::win32
