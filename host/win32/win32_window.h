#pragma once

#include <windows.h>

#include <string>

namespace tesselvoice::host::win32 {

/// A top-level window of the class VOICE_HOST_WINDOW with hooks for what derives from it. The class
/// is registered by the first window opened and unregistered when the last window object goes.
class Win32Window {
public:
    struct Point {
        unsigned int x;
        unsigned int y;
    };
    struct Size {
        unsigned int width;
        unsigned int height;
    };

    Win32Window();
    virtual ~Win32Window();
    Win32Window(const Win32Window&) = delete;
    Win32Window& operator=(const Win32Window&) = delete;

    /// Creates the window, hidden, at an origin and outer size in logical (96 DPI) pixels scaled to
    /// the DPI of the monitor nearest the origin. False when it cannot be created or OnOpened fails.
    bool Open(const std::wstring& title, const Point& origin, const Size& size);
    void Close();
    void MakeVisible();
    /// Makes a child window the content that fills the client area.
    void EmbedChild(HWND content);
    void SetQuitWhenClosed(bool quitWhenClosed);
    /// The client rectangle in physical pixels.
    [[nodiscard]] RECT ClientArea() const;
    /// The window; still set while OnClosing runs for WM_DESTROY, none afterwards.
    [[nodiscard]] HWND Handle() const { return m_window; }

protected:
    virtual LRESULT HandleMessage(HWND window, UINT message, WPARAM wparam, LPARAM lparam) noexcept;
    virtual bool OnOpened();
    virtual void OnClosing();

private:
    friend LRESULT CALLBACK WindowProcedure(HWND window, UINT message, WPARAM wparam, LPARAM lparam) noexcept;

    bool m_quitWhenClosed = false;
    HWND m_window = nullptr;
    HWND m_content = nullptr;
};

/// The window procedure of VOICE_HOST_WINDOW.
LRESULT CALLBACK WindowProcedure(HWND window, UINT message, WPARAM wparam, LPARAM lparam) noexcept;

/// Dark title bar while Windows apps use the dark mode; the system default when it cannot be read.
void ApplyTitleBarTheme(HWND window);
/// Scales the frame with the DPI on systems whose User32 offers it.
void EnableFrameDpiScaling(HWND window);

} // namespace tesselvoice::host::win32
