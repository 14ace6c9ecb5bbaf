#include "host/win32/host_window.h"

#include "host/common/hotkey_keys.h"
#include "host/win32/plugin_registration.h"

namespace tesselvoice::host::win32 {
namespace {
constexpr char kHotkeyChannelName[] = "tesselvoice/windows_hotkey";
// The timer that looks at a held hotkey's key, and how often: Windows says nothing when a
// hotkey's key goes up, so its release is found by asking for the key's state.
constexpr UINT_PTR kReleasePollTimer = kHotkeyId;
constexpr UINT kReleasePollMs = 20;
} // namespace

HostWindow::HostWindow(const EngineProject& project) : m_project(project) {}

HostWindow::~HostWindow() = default;

bool HostWindow::OnOpened()
{
    if (!Win32Window::OnOpened())
        return false;

    // The view gets the exact client size from the start, so it is never stretched.
    const RECT frame = ClientArea();
    m_viewController = std::make_unique<ViewController>(frame.right - frame.left, frame.bottom - frame.top, m_project);
    if (!m_viewController->HasEngine() || !m_viewController->HasView()) {
        m_error = m_viewController->ErrorString();
        return false;
    }

    RegisterNativePlugins(*m_viewController);
    OpenHotkeyChannel();
    EmbedChild(m_viewController->ViewWindow());

    // Shown with its first frame, never empty; never shown when the module cannot build its UI.
    m_viewController->SetNextFrameCallback([this] { MakeVisible(); });
    m_viewController->SetStartFailedCallback([this] {
        m_error = m_viewController->ErrorString();
        m_startFailed = true;
        // Closed from the loop: the engine that calls us here goes with the window.
        PostMessageW(Handle(), WM_CLOSE, 0, 0);
    });
    m_viewController->ForceRedraw();
    return true;
}

void HostWindow::OpenHotkeyChannel()
{
    // The old channel's handler goes before the new one is installed under the same name.
    m_hotkeyChannel.reset();
    m_hotkeyChannel = std::make_unique<MethodChannel>(m_viewController->Messenger(), kHotkeyChannelName);
    m_hotkeyChannel->setMethodCallHandler([this](const MethodCall& call, const MethodChannel::Reply& reply) {
        AnswerHotkeyCall(m_hotkey, call, reply);
    });
}

void HostWindow::HotkeyPressed()
{
    if (m_hotkeyDown)
        return; // the keyboard's auto-repeat of the press under way
    m_hotkeyDown = true;
    m_hotkeyChannel->invokeMethod("hotkeyPressed");
    SetTimer(Handle(), kReleasePollTimer, kReleasePollMs, nullptr);
}

void HostWindow::PollHotkeyRelease()
{
    // The combination's key alone: a modifier let go first does not end the press.
    const std::uint32_t key = m_hotkey.virtualKey();
    if (key != 0 && (GetAsyncKeyState(static_cast<int>(key)) & 0x8000) != 0)
        return;
    StopHotkeyPoll();
    if (m_hotkeyChannel)
        m_hotkeyChannel->invokeMethod("hotkeyReleased");
}

void HostWindow::StopHotkeyPoll()
{
    if (!m_hotkeyDown)
        return;
    KillTimer(Handle(), kReleasePollTimer);
    m_hotkeyDown = false;
}

void HostWindow::OnClosing()
{
    // The module goes first: what it says on its way out (an "unregister") still reaches the bridge.
    if (m_viewController)
        m_viewController->ShutDownModule();
    m_hotkey.releaseForClose();
    StopHotkeyPoll();
    m_hotkeyChannel.reset();
    m_viewController.reset();
}

LRESULT HostWindow::HandleMessage(HWND window, UINT message, WPARAM wparam, LPARAM lparam) noexcept
{
    if (m_viewController) {
        if (const std::optional<LRESULT> result =
                m_viewController->HandleTopLevelWindowProc(window, message, wparam, lparam)) {
            return *result;
        }
    }
    switch (message) {
    case WM_FONTCHANGE:
        if (m_viewController)
            m_viewController->ReloadSystemFonts();
        break;
    case WM_ACTIVATE:
        // While this window is active the hotkey is not registered with Windows: keys typed here
        // reach the view (its text fields, its own hotkey). Windows gets it back when the window
        // is left. Win32Window still hands the focus to the view.
        m_hotkey.setWindowActive(LOWORD(wparam) != WA_INACTIVE);
        break;
    case WM_HOTKEY:
        if (wparam == static_cast<WPARAM>(kHotkeyId) && m_hotkeyChannel) {
            HotkeyPressed();
            return 0;
        }
        break;
    case WM_TIMER:
        if (wparam == kReleasePollTimer && m_hotkeyDown) {
            PollHotkeyRelease();
            return 0;
        }
        break;
    default:
        break;
    }
    return Win32Window::HandleMessage(window, message, wparam, lparam);
}

} // namespace tesselvoice::host::win32
