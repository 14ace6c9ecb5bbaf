// The application module of the host's wine tests (built as data\app.so). It reads one command a
// line from its standard input, runs it on the main thread and prints the outcome; channel values
// travel as the hex of their encoded bytes, so the test encodes and decodes them with the engine's
// own codec. Calls from the host on "tesselvoice/windows_hotkey" are printed and answered with
// success, as the application does.
#include "tests/host/win32/standin_module_api.h"

#include <objbase.h>

#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>

namespace {

using tesselvoice::host::BinaryMessenger;
using tesselvoice::host::Bytes;
using tesselvoice::test::standin::ModuleHost;

// Set first thing in tv_standin_module_main, before any handler, hook or command can run. The
// helpers below use it without a null check, so none of them that needs the host may run earlier.
ModuleHost* g_host = nullptr;
// Set at shutdown: the engine, and with it the loop, is going away.
volatile LONG g_disposed = 0;

// Two lower-case digits a byte, the high half first: the bytes 0x0a, 0xff give "0aff". No bytes at
// all give "-", because an empty word would vanish from a line that is read word by word.
std::string Hex(const Bytes& bytes)
{
    static const char digits[] = "0123456789abcdef";
    std::string text;
    for (const std::uint8_t byte : bytes) {
        text += digits[byte >> 4];
        text += digits[byte & 0xF];
    }
    return text.empty() ? "-" : text;
}

// The reverse of Hex, for the words of a command. The text has to be hex or "-": std::stoul throws
// on a pair that does not start with a digit it can read.
Bytes Unhex(const std::string& text)
{
    Bytes bytes;
    if (text == "-")
        return bytes;
    // Comparing i + 1 keeps the bound right for an empty text, where size() - 1 would wrap around
    // to a huge number, and leaves out a last digit that has no partner.
    for (std::size_t i = 0; i + 1 < text.size(); i += 2)
        bytes.push_back(static_cast<std::uint8_t>(std::stoul(text.substr(i, 2), nullptr, 16)));
    return bytes;
}

// The length -1 converts up to and including the terminating null, so the buffer can be returned
// as a C string. PrintWindow passes at most 63 wide characters, at most 189 bytes in UTF-8, well
// within the 512.
std::string Narrow(const wchar_t* text)
{
    char buffer[512] = {};
    WideCharToMultiByte(CP_UTF8, 0, text, -1, buffer, sizeof buffer, nullptr, nullptr);
    return buffer;
}

// Looked up afresh on each call by walking up from the view. A view that had no parent would be
// its own root, which is why the entry line also reports "parented".
HWND TopLevel()
{
    return GetAncestor(g_host->view(), GA_ROOT);
}

// Prints the four edges, not a size: a window of 1280 x 720 at 10,10 reads "10,10,1290,730".
std::string Rect(const RECT& r)
{
    return std::to_string(r.left) + "," + std::to_string(r.top) + "," + std::to_string(r.right) + "," +
           std::to_string(r.bottom);
}

// Whether a combination can be registered right now by someone else than the host.
const char* Probe(UINT modifiers, UINT key)
{
    constexpr int kProbeId = 0xBEEF;
    // The attempt is the test: it fails while another registration has the combination, one of
    // this same process included. A success has to be undone at once, or the probe itself would
    // make the next one say "held".
    if (!RegisterHotKey(nullptr, kProbeId, modifiers, key))
        return "held";
    UnregisterHotKey(nullptr, kProbeId);
    return "free";
}

// Reads from the string table of language 0409 and code page 04e4, which is 1252 in decimal, the
// pair the test expects as "0409-1252". The value found points into the block and is copied into
// the returned string. A name that is absent or empty gives "(none)".
std::string VersionString(const std::vector<char>& block, const char* name)
{
    void* value = nullptr;
    UINT length = 0;
    const std::string path = std::string("\\StringFileInfo\\040904e4\\") + name;
    if (!VerQueryValueA(block.data(), path.c_str(), &value, &length) || length == 0)
        return "(none)";
    return static_cast<const char*>(value);
}

// Prints one "resources" line, then the "version" lines in a fixed order that the test takes them
// in. Without version data a single "version (none)" ends it.
void PrintResources()
{
    // A null name means the program that was started, not this module, so the resources looked up
    // are the host's own.
    const HMODULE program = GetModuleHandleW(nullptr);
    const bool iconGroup =
        FindResourceW(program, MAKEINTRESOURCEW(101), MAKEINTRESOURCEW(14)) != nullptr;                 // RT_GROUP_ICON
    const bool manifest = FindResourceW(program, MAKEINTRESOURCEW(1), MAKEINTRESOURCEW(24)) != nullptr; // RT_MANIFEST
    // Asks the window's class for its icon, so this shows that the host gave the icon when it
    // registered the class, not merely that the resource exists.
    const bool classIcon = GetClassLongPtrW(TopLevel(), GCLP_HICON) != 0;
    g_host->print(std::string("resources icon_group_101=") + (iconGroup ? "1" : "0") +
                  " manifest=" + (manifest ? "1" : "0") + " class_icon=" + (classIcon ? "1" : "0"));

    wchar_t path[MAX_PATH] = {};
    GetModuleFileNameW(nullptr, path, MAX_PATH);
    const DWORD size = GetFileVersionInfoSizeW(path, nullptr);
    // A size of 0 means the program has no version data; the block is then empty and the check
    // below stops before trying to fill it.
    std::vector<char> block(size);
    if (size == 0 || !GetFileVersionInfoW(path, 0, size, block.data())) {
        g_host->print("version (none)");
        return;
    }
    VS_FIXEDFILEINFO* fixed = nullptr;
    UINT length = 0;
    VerQueryValueA(block.data(), "\\", reinterpret_cast<void**>(&fixed), &length);
    // One entry of the translation list, two 16-bit numbers side by side. Just the first entry is
    // read, and a list that is not found leaves the pointer null, printed as "0000-0".
    struct Translation {
        WORD language;
        WORD codePage;
    }* translation = nullptr;
    VerQueryValueA(block.data(), "\\VarFileInfo\\Translation", reinterpret_cast<void**>(&translation), &length);
    char numbers[128];
    std::snprintf(numbers, sizeof numbers, "version file=%u.%u.%u.%u product=%u.%u.%u.%u translation=%04x-%u",
                  HIWORD(fixed->dwFileVersionMS), LOWORD(fixed->dwFileVersionMS), HIWORD(fixed->dwFileVersionLS),
                  LOWORD(fixed->dwFileVersionLS), HIWORD(fixed->dwProductVersionMS), LOWORD(fixed->dwProductVersionMS),
                  HIWORD(fixed->dwProductVersionLS), LOWORD(fixed->dwProductVersionLS),
                  translation ? translation->language : 0, translation ? translation->codePage : 0);
    g_host->print(numbers);
    for (const char* name :
         {"FileDescription", "ProductName", "InternalName", "OriginalFilename", "FileVersion", "ProductVersion"}) {
        g_host->print(std::string("version ") + name + "=" + VersionString(block, name));
    }
}

void PrintWindow()
{
    const HWND top = TopLevel();
    RECT outer{};
    RECT client{};
    RECT view{};
    GetWindowRect(top, &outer);
    GetClientRect(top, &client);
    GetWindowRect(g_host->view(), &view);
    // GetWindowRect answers in screen coordinates. Mapping the two corners into the top window's
    // client area makes the view comparable with the client rectangle: a view that fills it prints
    // the same four numbers.
    MapWindowPoints(nullptr, top, reinterpret_cast<POINT*>(&view), 2);
    wchar_t className[64] = {};
    wchar_t title[64] = {};
    GetClassNameW(top, className, 64);
    GetWindowTextW(top, title, 64);
    // The title comes last because it may contain blanks; the test's pattern takes the rest of the
    // line for it. GetFocus looks at the calling thread's windows, so the focus value means
    // something on the view's thread alone.
    g_host->print("window visible=" + std::to_string(IsWindowVisible(top) ? 1 : 0) + " rect=" + Rect(outer) +
                  " client=" + Rect(client) + " view=" + Rect(view) +
                  " focus=" + std::to_string(GetFocus() == g_host->view() ? 1 : 0) + " class=" + Narrow(className) +
                  " title=" + Narrow(title));
}

// Takes the next word of the command. Base 0 accepts both "0x312" and "20566"; a missing or
// unreadable word gives 0. Each number needs a statement of its own, since the order in which call
// arguments are evaluated is not fixed.
UINT Number(std::istringstream& in)
{
    std::string text;
    in >> text;
    return static_cast<UINT>(std::strtoul(text.c_str(), nullptr, 0));
}

UINT g_shutdownModifiers = 0;
// Filled by "probe_at_shutdown" and read by the shutdown hook. A key of 0 means that no probe was
// asked for; modifiers of 0 are a valid choice.
UINT g_shutdownKey = 0;
// A message the module sends the host as it shuts down, as the page's dispose does.
std::string g_shutdownChannel;
// Sent when the channel above is not empty; the message itself may be empty.
Bytes g_shutdownMessage;

// Runs one command on the main thread. Nearly every branch prints a line with a fixed start, which
// the test waits for; "close" prints none, and "send" prints when its answer arrives.
void Run(const std::string& line)
{
    std::istringstream in(line);
    std::string command;
    in >> command;
    if (command == "send") {
        std::string token;
        std::string channel;
        std::string hex;
        in >> token >> channel >> hex;
        // The token is captured by value because the answer may come after this call has returned.
        // It lets the test match an answer to its call.
        g_host->messenger().send(channel, Unhex(hex),
                                 [token](const Bytes& reply) { g_host->print("reply " + token + " " + Hex(reply)); });
    } else if (command == "window") {
        PrintWindow();
    } else if (command == "screen") {
        // What wine takes the screen to be: a window is never made larger than it.
        RECT work{};
        SystemParametersInfoW(SPI_GETWORKAREA, 0, &work, 0);
        g_host->print("screen " + std::to_string(GetSystemMetrics(SM_CXSCREEN)) + "x" +
                      std::to_string(GetSystemMetrics(SM_CYSCREEN)) + " work=" + std::to_string(work.left) + "," +
                      std::to_string(work.top) + "," + std::to_string(work.right) + "," + std::to_string(work.bottom));
    } else if (command == "resources") {
        PrintResources();
    } else if (command == "post") {
        const UINT message = Number(in);
        const UINT wparam = Number(in);
        const UINT lparam = Number(in);
        // Goes through the message queue, so the host's loop sees it as it sees real messages.
        // "posted" says that it was queued, not that it was handled.
        PostMessageW(TopLevel(), message, wparam, static_cast<LPARAM>(lparam));
        g_host->print("posted");
    } else if (command == "dpichanged") {
        RECT suggested{};
        suggested.left = static_cast<LONG>(Number(in));
        suggested.top = static_cast<LONG>(Number(in));
        suggested.right = static_cast<LONG>(Number(in));
        suggested.bottom = static_cast<LONG>(Number(in));
        // Sent rather than posted, because the message carries a pointer to the local rectangle,
        // which has to exist until the window procedure is done with it.
        SendMessageW(TopLevel(), WM_DPICHANGED, MAKEWPARAM(144, 144), reinterpret_cast<LPARAM>(&suggested));
        g_host->print("dpichanged sent");
    } else if (command == "resize") {
        const int width = static_cast<int>(Number(in));
        const int height = static_cast<int>(Number(in));
        // The size is the outer one, frame included. SWP_NOMOVE makes the two zeros for the
        // position count for nothing.
        SetWindowPos(TopLevel(), nullptr, 0, 0, width, height, SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE);
        g_host->print("resized");
    } else if (command == "refocus") {
        // The focus is taken away first and the loss recorded, so that "regained=1" can only come
        // from what the host does on WM_ACTIVATE.
        SetFocus(nullptr);
        const bool lost = GetFocus() != g_host->view();
        SendMessageW(TopLevel(), WM_ACTIVATE, WA_ACTIVE, 0);
        g_host->print(std::string("refocus lost=") + (lost ? "1" : "0") +
                      " regained=" + (GetFocus() == g_host->view() ? "1" : "0"));
    } else if (command == "activate") {
        // As a click on the window would: it becomes the foreground window and the view has the keys.
        SetForegroundWindow(TopLevel());
        g_host->print(std::string("activated ") + (GetForegroundWindow() == TopLevel() ? "1" : "0"));
    } else if (command == "claim") {
        g_host->claimTopLevelMessage(Number(in));
        g_host->print("claimed");
    } else if (command == "probe") {
        const UINT modifiers = Number(in);
        const UINT key = Number(in);
        g_host->print(std::string("probe ") + Probe(modifiers, key));
    } else if (command == "probe_at_shutdown") {
        g_shutdownModifiers = Number(in);
        g_shutdownKey = Number(in);
        g_host->print("will probe at shutdown");
    } else if (command == "send_at_shutdown") {
        std::string hex;
        in >> g_shutdownChannel >> hex;
        g_shutdownMessage = Unhex(hex);
        g_host->print("will send at shutdown");
    } else if (command == "close") {
        PostMessageW(TopLevel(), WM_CLOSE, 0, 0);
    } else {
        g_host->print("unknown command " + command);
    }
}

// Reading blocks until a line comes, so it has a thread of its own and hands each line over to be
// run on the main thread. End of input ends the thread. A line has to fit the buffer: a longer one
// would arrive in pieces, each taken for a command.
DWORD WINAPI ReadCommands(void*)
{
    char buffer[4096];
    while (std::fgets(buffer, sizeof buffer, stdin)) {
        std::string line(buffer);
        while (!line.empty() && (line.back() == '\n' || line.back() == '\r'))
            line.pop_back();
        // Exchanging 0 for 0 changes nothing and serves as an atomic read of the flag. Once
        // shutdown has begun, further lines are dropped rather than posted. The line is captured
        // by copy, since this thread goes on to the next one.
        if (!line.empty() && InterlockedCompareExchange(&g_disposed, 0, 0) == 0)
            g_host->post([line] { Run(line); });
    }
    return 0;
}

} // namespace

// Exported under its plain C name so that it can be found by name. The handler and the shutdown
// hook are in place before the root is built, and the reader thread starts after that, so no
// command runs against a half-made module.
extern "C" __declspec(dllexport) void tv_standin_module_main(ModuleHost* host)
{
    g_host = host;
    host->messenger().setMessageHandler("tesselvoice/windows_hotkey",
                                        [](const Bytes& message, const BinaryMessenger::BinaryReply& reply) {
                                            g_host->print("call " + Hex(message) + (reply ? " reply" : " noreply"));
                                            if (reply)
                                                reply(Bytes{0, 0}); // success, null
                                        });
    host->setShutdownHook([] {
        // The flag goes up before anything else, so that the reader thread stops posting commands
        // while the rest of the hook runs.
        InterlockedExchange(&g_disposed, 1);
        // Probed before the message is sent: an "unregister" would free the combination, and the
        // probe could no longer show that the host still held it when the module went.
        if (g_shutdownKey != 0)
            g_host->print(std::string("shutdown probe ") + Probe(g_shutdownModifiers, g_shutdownKey));
        if (!g_shutdownChannel.empty()) {
            // Its answer is never seen: the engine does not wait for it.
            g_host->messenger().send(g_shutdownChannel, g_shutdownMessage,
                                     [](const Bytes& reply) { g_host->print("reply shutdown " + Hex(reply)); });
        }
        g_host->print("module: disposed");
    });
    // Asking for the multi-threaded apartment tells which one the host set up on this thread.
    const HRESULT apartment = CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    // RPC_E_CHANGED_MODE means that the thread already has the other kind of apartment, the
    // single-threaded one. Any other outcome is printed as "none".
    const char* kind = apartment == RPC_E_CHANGED_MODE ? "sta" : "none";
    // Each successful CoInitializeEx needs its CoUninitialize; the refused one must not have any,
    // or it would undo the host's own.
    if (SUCCEEDED(apartment))
        CoUninitialize();
    std::string arguments;
    // Hex keeps an argument with blanks or accents one plain word of the line, and an empty
    // argument still shows, as "-".
    for (const std::string& argument : host->arguments())
        arguments += " " + Hex(Bytes(argument.begin(), argument.end()));
    // Printed before the root is built, so "visible=0" here shows that the window is still hidden
    // when the module's code starts.
    g_host->print("module: entry visible=" + std::to_string(IsWindowVisible(TopLevel()) ? 1 : 0) +
                  " parented=" + std::to_string(GetParent(host->view()) == TopLevel() ? 1 : 0) + " apartment=" + kind +
                  " arguments" + arguments);
    host->buildRoot({});
    // Closing the handle does not stop the thread; it only gives up a reference that nothing here
    // needs.
    CloseHandle(CreateThread(nullptr, 0, ReadCommands, nullptr, 0, nullptr));
    g_host->print("module: ready");
}
