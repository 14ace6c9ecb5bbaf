// tessel_voice on Windows: opens the main window with the engine and the application module from
// the "data" folder beside the program, and runs the message loop until the window is closed.
#include "host/win32/embedding.h"
#include "host/win32/host_window.h"
#include "host/win32/utils.h"

#include <windows.h>

#include <objbase.h>

#include <cstdio>
#include <string>

namespace {

using namespace tesselvoice::host::win32;

// "data" beside the program, whatever folder the program was started from.
std::wstring DataFolder()
{
    std::wstring path(MAX_PATH, L'\0');
    for (;;) {
        const DWORD length = GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
        if (length == 0)
            return L"data";
        if (length < path.size()) {
            path.resize(length);
            break;
        }
        path.resize(path.size() * 2);
    }
    const std::size_t slash = path.find_last_of(L"\\/");
    return (slash == std::wstring::npos ? std::wstring() : path.substr(0, slash + 1)) + L"data";
}

EngineProject ProjectFromDataFolder(const std::wstring& data)
{
    EngineProject project;
    project.assetFolder = data + L"\\" + kEngineAssetFolderName;
    project.icuDataPath = data + L"\\icudtl.dat";
    project.modulePath = data + L"\\app.so";
    project.entryArguments = CommandLineArgumentsUtf8();
    return project;
}

// One line on the standard error, as the program says why it could not start.
int StartFailed(const std::string& reason)
{
    std::fprintf(stderr, "tessel_voice: %s\n", reason.empty() ? "cannot start" : reason.c_str());
    std::fflush(stderr);
    CoUninitialize();
    return 1;
}

} // namespace

int APIENTRY wWinMain(HINSTANCE, HINSTANCE, wchar_t*, int)
{
    // A console only when started from one, or under a debugger.
    if (!AttachConsole(ATTACH_PARENT_PROCESS) && IsDebuggerPresent())
        OpenDebugConsole();

    // The engine and its plug-ins expect a single-threaded apartment on this thread.
    CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);

    HostWindow window(ProjectFromDataFolder(DataFolder()));
    if (!window.Open(L"Tessel Voice", Win32Window::Point{10, 10}, Win32Window::Size{1280, 720}))
        return StartFailed(window.ErrorString());
    window.SetQuitWhenClosed(true);

    MSG message;
    while (GetMessageW(&message, nullptr, 0, 0) > 0) {
        TranslateMessage(&message);
        DispatchMessageW(&message);
    }
    if (window.StartFailed())
        return StartFailed(window.ErrorString());

    CoUninitialize();
    return 0;
}
