// Another program on the same desktop, standing for the game: a visible window that can take the
// focus, report the keys it is given, and hold a hotkey of its own. One command a line on stdin.
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

constexpr UINT kCommand = WM_APP + 1;
constexpr int kHeldId = 1;
HWND g_window = nullptr;

// Flushes each line because stdout is fully buffered on a pipe, and a reader waiting for it would
// stall. A format without a conversion ignores `value`.
void Print(const char* format, unsigned value = 0)
{
    std::printf(format, value);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

LRESULT CALLBACK Procedure(HWND window, UINT message, WPARAM wparam, LPARAM lparam) noexcept
{
    switch (message) {
    case WM_KEYDOWN:
        Print("keydown %u", static_cast<unsigned>(wparam));
        return 0;
    case WM_HOTKEY:
        Print("hotkey %u", static_cast<unsigned>(wparam));
        return 0;
    case WM_DESTROY:
        PostQuitMessage(0);
        return 0;
    case kCommand: {
        // Allocated by _strdup in ReadCommands and owned here from now on; each branch falls
        // through to the free below.
        char* line = reinterpret_cast<char*>(lparam);
        int modifiers = 0;
        int key = 0;
        // %i takes decimal and 0x forms: "hold 2 0x47" gives modifiers 2 (MOD_CONTROL) and key 71,
        // the G key.
        if (std::sscanf(line, "hold %i %i", &modifiers, &key) == 2) {
            Print("held %u",
                  RegisterHotKey(window, kHeldId, static_cast<UINT>(modifiers), static_cast<UINT>(key)) ? 1u : 0u);
        } else if (std::strncmp(line, "release", 7) == 0) {
            UnregisterHotKey(window, kHeldId);
            Print("released");
        } else if (std::strncmp(line, "focus", 5) == 0) {
            SetForegroundWindow(window);
            SetFocus(window);
            // Windows may refuse the foreground change, so the actual state is reported.
            Print("focused %u", GetForegroundWindow() == window ? 1u : 0u);
        } else if (std::strncmp(line, "quit", 4) == 0) {
            DestroyWindow(window);
        }
        std::free(line);
        return 0;
    }
    default:
        return DefWindowProcW(window, message, wparam, lparam);
    }
}

// Runs on its own thread because fgets blocks. Commands are posted, since hotkeys, focus and
// DestroyWindow belong to the window's thread. End of input closes the window, which ends the
// program.
DWORD WINAPI ReadCommands(void*)
{
    char buffer[256];
    while (std::fgets(buffer, sizeof buffer, stdin))
        PostMessageW(g_window, kCommand, 0, reinterpret_cast<LPARAM>(_strdup(buffer)));
    PostMessageW(g_window, WM_CLOSE, 0, 0);
    return 0;
}

} // namespace

int APIENTRY wWinMain(HINSTANCE instance, HINSTANCE, wchar_t*, int)
{
    WNDCLASSW windowClass{};
    windowClass.lpfnWndProc = Procedure;
    windowClass.hInstance = instance;
    windowClass.hCursor = LoadCursorW(nullptr, IDC_ARROW);
    windowClass.lpszClassName = L"GRIMWOLD_STANDIN";
    RegisterClassW(&windowClass);
    // Must come before the thread starts, which posts to g_window.
    g_window = CreateWindowExW(0, windowClass.lpszClassName, L"Grimwold", WS_OVERLAPPEDWINDOW | WS_VISIBLE, 200, 200,
                               400, 300, nullptr, nullptr, instance, nullptr);
    CloseHandle(CreateThread(nullptr, 0, ReadCommands, nullptr, 0, nullptr));
    Print("game: ready");
    MSG message;
    while (GetMessageW(&message, nullptr, 0, 0) > 0) {
        TranslateMessage(&message);
        DispatchMessageW(&message);
    }
    return 0;
}
