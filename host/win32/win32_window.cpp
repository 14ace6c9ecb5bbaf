#include "host/win32/win32_window.h"

#include "host/win32/embedding.h"
#include "host/win32/resources/resource.h"

#include <dwmapi.h>

#include <algorithm>

namespace tesselvoice::host::win32 {
namespace {

constexpr wchar_t kWindowClassName[] = L"VOICE_HOST_WINDOW";
// DWMWA_USE_IMMERSIVE_DARK_MODE; older SDK headers do not name it.
constexpr DWORD kUseImmersiveDarkMode = 20;

// A plain count without a lock: construct and destroy window objects on one thread.
int g_liveWindows = 0;

/// Whether VOICE_HOST_WINDOW is registered; registered on first use, unregistered with the last window.
class WindowClassRecord {
public:
    static WindowClassRecord& Get()
    {
        static WindowClassRecord record;
        return record;
    }

    const wchar_t* Name()
    {
        // A failed registration leaves the flag false, so the next Open tries again; the name is
        // returned regardless, and window creation then fails.
        if (!m_registered) {
            WNDCLASSW windowClass{};
            windowClass.style = CS_HREDRAW | CS_VREDRAW;
            windowClass.lpfnWndProc = WindowProcedure;
            windowClass.hInstance = GetModuleHandleW(nullptr);
            windowClass.hIcon = LoadIconW(windowClass.hInstance, MAKEINTRESOURCEW(IDI_APP_ICON));
            windowClass.hCursor = LoadCursorW(nullptr, IDC_ARROW);
            windowClass.lpszClassName = kWindowClassName;
            m_registered = RegisterClassW(&windowClass) != 0;
        }
        return kWindowClassName;
    }

    void Unregister()
    {
        UnregisterClassW(kWindowClassName, nullptr);
        m_registered = false;
    }

private:
    bool m_registered = false;
};

Win32Window* WindowOf(HWND window)
{
    return reinterpret_cast<Win32Window*>(GetWindowLongPtrW(window, GWLP_USERDATA));
}

} // namespace

Win32Window::Win32Window()
{
    ++g_liveWindows;
}

Win32Window::~Win32Window()
{
    // Counted down before Close, so the last object finds zero there and unregisters the class
    // once its window is gone. Derived parts are already destroyed, so Close reaches this class's
    // own OnClosing and not an override.
    --g_liveWindows;
    Close();
}

bool Win32Window::Open(const std::wstring& title, const Point& origin, const Size& size)
{
    Close();

    const wchar_t* windowClass = WindowClassRecord::Get().Name();
    const POINT target{static_cast<LONG>(origin.x), static_cast<LONG>(origin.y)};
    const HMONITOR monitor = MonitorFromPoint(target, MONITOR_DEFAULTTONEAREST);
    const double scale = ViewController::MonitorDpi(monitor) / 96.0;

    // Truncated toward zero: at 120 DPI the origin 10 becomes 12, not 13.
    const int x = static_cast<int>(origin.x * scale);
    const int y = static_cast<int>(origin.y * scale);
    int width = static_cast<int>(size.width * scale);
    int height = static_cast<int>(size.height * scale);
    // At a large scale the whole window, frame included, can be more than the monitor shows
    // (1280 x 720 at 144 DPI is 1920 x 1080): it is held to the work area, beside the taskbar, from
    // its origin on.
    MONITORINFO info{};
    info.cbSize = sizeof(info);
    if (GetMonitorInfoW(monitor, &info)) {
        if (info.rcWork.right - x < width)
            width = std::max<int>(1, info.rcWork.right - x);
        if (info.rcWork.bottom - y < height)
            height = std::max<int>(1, info.rcWork.bottom - y);
    }
    const HWND window = CreateWindowExW(0, windowClass, title.c_str(), WS_OVERLAPPEDWINDOW, x, y, width, height,
                                        nullptr, nullptr, GetModuleHandleW(nullptr), this);
    if (!window)
        return false;
    ApplyTitleBarTheme(window);
    return OnOpened();
}

void Win32Window::Close()
{
    // Runs even when no window is open. With one open, DestroyWindow sends WM_DESTROY, which runs
    // the hook a second time, so an override must tolerate repeated calls.
    OnClosing();
    if (m_window) {
        DestroyWindow(m_window);
        m_window = nullptr;
    }
    if (g_liveWindows == 0)
        WindowClassRecord::Get().Unregister();
}

void Win32Window::MakeVisible()
{
    ShowWindow(m_window, SW_SHOWNORMAL);
}

void Win32Window::EmbedChild(HWND content)
{
    m_content = content;
    SetParent(content, m_window);
    const RECT frame = ClientArea();
    MoveWindow(content, frame.left, frame.top, frame.right - frame.left, frame.bottom - frame.top, TRUE);
    SetFocus(content);
}

void Win32Window::SetQuitWhenClosed(bool quitWhenClosed)
{
    m_quitWhenClosed = quitWhenClosed;
}

RECT Win32Window::ClientArea() const
{
    RECT frame{};
    GetClientRect(m_window, &frame);
    return frame;
}

bool Win32Window::OnOpened()
{
    return true;
}

void Win32Window::OnClosing() {}

LRESULT Win32Window::HandleMessage(HWND window, UINT message, WPARAM wparam, LPARAM lparam) noexcept
{
    switch (message) {
    case WM_DESTROY:
        // Windows is destroying the window already: no DestroyWindow here, and the class stays
        // registered until the object goes.
        OnClosing();
        m_window = nullptr;
        m_content = nullptr;
        // The quit message makes GetMessageW return 0, which ends the message loop.
        if (m_quitWhenClosed)
            PostQuitMessage(0);
        return 0;
    case WM_DPICHANGED: {
        const auto* suggested = reinterpret_cast<const RECT*>(lparam);
        // Windows supplies a rectangle suited to the new DPI. If the size changes, the WM_SIZE
        // that follows refits the content.
        SetWindowPos(window, nullptr, suggested->left, suggested->top, suggested->right - suggested->left,
                     suggested->bottom - suggested->top, SWP_NOZORDER | SWP_NOACTIVATE);
        return 0;
    }
    case WM_SIZE:
        // WM_SIZE can arrive before a child is embedded.
        if (m_content) {
            const RECT frame = ClientArea();
            MoveWindow(m_content, frame.left, frame.top, frame.right - frame.left, frame.bottom - frame.top, TRUE);
        }
        return 0;
    case WM_ACTIVATE:
        if (m_content)
            SetFocus(m_content);
        return 0;
    case WM_DWMCOLORIZATIONCOLORCHANGED:
        ApplyTitleBarTheme(window);
        return 0;
    default:
        return DefWindowProcW(window, message, wparam, lparam);
    }
}

LRESULT CALLBACK WindowProcedure(HWND window, UINT message, WPARAM wparam, LPARAM lparam) noexcept
{
    if (message == WM_NCCREATE) {
        const auto* create = reinterpret_cast<const CREATESTRUCTW*>(lparam);
        auto* self = static_cast<Win32Window*>(create->lpCreateParams);
        SetWindowLongPtrW(window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(self));
        EnableFrameDpiScaling(window);
        // Set before CreateWindowExW returns, so messages handled during creation already see the
        // handle.
        self->m_window = window;
        return DefWindowProcW(window, message, wparam, lparam);
    }
    // Messages such as WM_GETMINMAXINFO come before WM_NCCREATE, when no object is stored yet;
    // they get the default handling.
    if (Win32Window* self = WindowOf(window))
        return self->HandleMessage(window, message, wparam, lparam);
    return DefWindowProcW(window, message, wparam, lparam);
}

void ApplyTitleBarTheme(HWND window)
{
    DWORD lightTheme = 1;
    DWORD size = sizeof(lightTheme);
    const LSTATUS read =
        RegGetValueW(HKEY_CURRENT_USER, L"Software\\Microsoft\\Windows\\CurrentVersion\\Themes\\Personalize",
                     L"AppsUseLightTheme", RRF_RT_REG_DWORD, nullptr, &lightTheme, &size);
    if (read != ERROR_SUCCESS)
        return;
    // The setting says "light", the attribute says "dark", so the value is inverted: 0 turns the
    // dark title bar on.
    const BOOL dark = lightTheme == 0 ? TRUE : FALSE;
    DwmSetWindowAttribute(window, kUseImmersiveDarkMode, &dark, sizeof(dark));
}

void EnableFrameDpiScaling(HWND window)
{
    const HMODULE user32 = LoadLibraryA("User32.dll");
    if (!user32)
        return;
    using EnableNonClientDpiScalingProc = BOOL(WINAPI*)(HWND);
    // GetProcAddress hands back a generic function pointer; this is its real type.
    auto enable = reinterpret_cast<EnableNonClientDpiScalingProc>(
        reinterpret_cast<void*>(GetProcAddress(user32, "EnableNonClientDpiScaling")));
    if (enable)
        enable(window);
    // Balances the LoadLibraryA above, and only after the function has been called.
    FreeLibrary(user32);
}

} // namespace tesselvoice::host::win32
