// A stand-in for the UI engine behind the Windows host's embedding interface, for running the
// host under wine: it loads the test module from the project, gives it a messenger that delivers
// on later turns of the message loop, draws frames into a child window (offscreen while the
// window is hidden, as the real engine does) and writes what happens to the transcript.
#include "host/win32/embedding.h"
#include "tests/host/win32/standin_module_api.h"
#include "tests/host/win32/standin_registrar.h"

#include <shellscalingapi.h>

#include <cstdio>
#include <deque>
#include <map>
#include <memory>
#include <set>

namespace tesselvoice::host::win32 {
namespace {

using test::standin::ModuleHost;

constexpr wchar_t kViewClassName[] = L"STANDIN_ENGINE_VIEW";
constexpr wchar_t kLoopClassName[] = L"STANDIN_ENGINE_LOOP";
// Both numbers are private to a window class: this one goes to the loop's window and kRender to
// the view, so neither procedure sees the other's.
constexpr UINT kRunTask = WM_APP + 1;
constexpr UINT kRender = WM_APP + 2;

void Print(const std::string& line)
{
    std::fputs((line + "\n").c_str(), stdout);
    std::fflush(stdout);
}

// Two lowercase digits a byte, high half first: 0x0A 0xFF gives "0aff". Empty input gives "-", so
// the transcript line keeps its field.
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

// Text beyond 511 characters is cut off by snprintf.
std::string Format(const char* format, auto... values)
{
    char buffer[512];
    std::snprintf(buffer, sizeof buffer, format, values...);
    return buffer;
}

/// Tasks for the main thread, one per posted message, in the order they were posted.
class Loop {
public:
    Loop()
    {
        InitializeSRWLock(&m_lock);
        // A class name can be registered once per process, so the static keeps a second Loop from
        // trying again and failing.
        static const bool registered = [] {
            WNDCLASSW windowClass{};
            windowClass.lpfnWndProc = Procedure;
            windowClass.hInstance = GetModuleHandleW(nullptr);
            windowClass.lpszClassName = kLoopClassName;
            return RegisterClassW(&windowClass) != 0;
        }();
        if (registered)
            m_window = CreateWindowExW(0, kLoopClassName, L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr,
                                       GetModuleHandleW(nullptr), nullptr);
        // Messages sent during creation arrive before this pointer is set; Procedure then finds
        // null and leaves them to the default handling.
        SetWindowLongPtrW(m_window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(this));
    }
    ~Loop()
    {
        // Tasks still queued are dropped with the loop, as the engine drops undelivered messages.
        SetWindowLongPtrW(m_window, GWLP_USERDATA, 0);
        // The pointer is cleared first, so the messages that DestroyWindow sends cannot reach a
        // Loop that is being destroyed.
        DestroyWindow(m_window);
    }
    // The window stores this object's address, so a copy would share a window that points at the
    // original.
    Loop(const Loop&) = delete;
    Loop& operator=(const Loop&) = delete;

    // The task is queued before its message is posted, so the message finds it there. The lock
    // covers the queue alone, which other threads may fill while the main thread takes from it.
    void Post(std::function<void()> task)
    {
        AcquireSRWLockExclusive(&m_lock);
        m_tasks.push_back(std::move(task));
        ReleaseSRWLockExclusive(&m_lock);
        PostMessageW(m_window, kRunTask, 0, 0);
    }

private:
    static LRESULT CALLBACK Procedure(HWND window, UINT message, WPARAM wparam, LPARAM lparam) noexcept
    {
        auto* self = reinterpret_cast<Loop*>(GetWindowLongPtrW(window, GWLP_USERDATA));
        if (message != kRunTask || !self)
            return DefWindowProcW(window, message, wparam, lparam);
        AcquireSRWLockExclusive(&self->m_lock);
        // The task is moved out and run after the lock is released. It may call Post itself, and
        // an SRW lock taken twice by one thread deadlocks.
        std::function<void()> task;
        if (!self->m_tasks.empty()) {
            task = std::move(self->m_tasks.front());
            self->m_tasks.pop_front();
        }
        ReleaseSRWLockExclusive(&self->m_lock);
        if (task)
            task();
        return 0;
    }

    HWND m_window = nullptr;
    SRWLOCK m_lock;
    std::deque<std::function<void()>> m_tasks;
};

/// The two sides of the messenger. Deliveries and answers each travel on a later loop turn; what is
/// still on its way to the host when the module shuts down is delivered then, as by the engine.
class StandinMessenger {
public:
    explicit StandinMessenger(Loop& loop) : m_loop(loop) {}

    class Side final : public BinaryMessenger {
    public:
        Side(StandinMessenger& owner, int index) : m_owner(owner), m_index(index) {}
        void send(const std::string& channel, const Bytes& message, BinaryReply reply) override
        {
            // Index 0 is the host and 1 the module, so 1 - m_index is the other side: the host
            // sends to 1 - 0 = 1.
            m_owner.Deliver(1 - m_index, channel, message, std::move(reply));
        }
        void setMessageHandler(const std::string& channel, BinaryMessageHandler handler) override
        {
            // An empty handler removes the entry. The lookup happens at delivery, so a handler set
            // after a message was sent but before its turn still receives it.
            if (handler)
                m_owner.m_handlers[m_index][channel] = std::move(handler);
            else
                m_owner.m_handlers[m_index].erase(channel);
        }

    private:
        StandinMessenger& m_owner;
        int m_index;
    };

    Side& HostSide() { return m_sides[0]; }
    Side& ModuleSide() { return m_sides[1]; }

    /// Delivers now, oldest first, what is on its way to the host, writing each delivery and the
    /// host's answer to the transcript. The answers themselves are dropped with the loop.
    void DeliverQueuedToHost()
    {
        // Set before the loop so that these deliveries are written to the transcript. The loop
        // runs until the queue is empty, so it also takes messages that are sent to the host while
        // it drains.
        m_shuttingDown = true;
        while (!m_queued[0].empty())
            DeliverOldest(0);
    }

private:
    struct Delivery {
        std::string channel;
        Bytes message;
        BinaryMessenger::BinaryReply reply;
    };

    void Deliver(int target, const std::string& channel, const Bytes& message, BinaryMessenger::BinaryReply reply)
    {
        // The messages have queues of their own, apart from the loop's tasks, so that shutdown can
        // deliver them without waiting for a loop turn.
        m_queued[target].push_back({channel, message, std::move(reply)});
        m_loop.Post([this, target] { DeliverOldest(target); });
    }

    void DeliverOldest(int target)
    {
        // Happens after a drain at shutdown: if two messages were delivered early, their two
        // posted tasks still run later and find nothing.
        if (m_queued[target].empty())
            return;
        // Taken off the queue before the handler runs, because the handler may send more or start
        // the shutdown drain, and would otherwise meet this delivery again.
        Delivery delivery = std::move(m_queued[target].front());
        m_queued[target].pop_front();
        const bool late = m_shuttingDown && target == 0;
        if (late)
            Print("engine: delivered at shutdown " + delivery.channel + " " + Hex(delivery.message));
        const auto found = m_handlers[target].find(delivery.channel);
        if (found == m_handlers[target].end()) {
            if (late)
                Print("engine: no host handler for " + delivery.channel);
            // A sender who asked for an answer gets empty bytes when nobody listens, so it is not
            // left waiting.
            if (delivery.reply)
                m_loop.Post([reply = std::move(delivery.reply)] { reply({}); });
            return;
        }
        // A copy, so the function being run stays alive when the handler replaces or removes
        // itself.
        const BinaryMessenger::BinaryMessageHandler handler = found->second;
        // Unlike the engine, the receiver sees whether the sender asked for an answer at all.
        if (!delivery.reply) {
            handler(delivery.message, {});
            return;
        }
        // Shared by all copies of the reply function, so the first answer counts whichever copy
        // gives it. A handler may keep a copy and answer later.
        auto answered = std::make_shared<bool>(false);
        handler(delivery.message, [this, late, reply = std::move(delivery.reply), answered](const Bytes& answer) {
            if (*answered)
                return;
            *answered = true;
            if (late)
                Print("engine: host answered " + Hex(answer));
            m_loop.Post([reply, answer] { reply(answer); });
        });
    }

    Loop& m_loop;
    Side m_sides[2]{{*this, 0}, {*this, 1}};
    std::map<std::string, BinaryMessenger::BinaryMessageHandler> m_handlers[2];
    std::deque<Delivery> m_queued[2];
    bool m_shuttingDown = false;
};

// Every window shown on this thread, seen before its window procedure gets WM_SHOWWINDOW.
HHOOK g_showHook = nullptr;
LRESULT CALLBACK ShowHook(int code, WPARAM wparam, LPARAM lparam) noexcept
{
    if (code == HC_ACTION) {
        const auto* call = reinterpret_cast<const CWPSTRUCT*>(lparam);
        // wParam is nonzero when a window is being shown, not hidden. GetParent leaves out child
        // windows, such as the view, and owned pop-ups.
        if (call->message == WM_SHOWWINDOW && call->wParam && !GetParent(call->hwnd)) {
            wchar_t name[64] = {};
            GetClassNameW(call->hwnd, name, 64);
            char narrow[64] = {};
            WideCharToMultiByte(CP_UTF8, 0, name, -1, narrow, sizeof narrow, nullptr, nullptr);
            Print(std::string("engine: shown ") + narrow);
        }
    }
    // Passes the call on in every case, so other hooks on the chain still see it.
    return CallNextHookEx(g_showHook, code, wparam, lparam);
}

} // namespace

struct ViewController::Impl final : ModuleHost {
    // Declared before `sides`, which holds a reference to it: it is built first and destroyed
    // last.
    Loop loop;
    StandinMessenger sides{loop};
    HMODULE module = nullptr;
    // Found by the constructor and called once, from RunEntry.
    test::standin::ModuleEntry entry = nullptr;
    HWND viewWindow = nullptr;
    std::vector<std::string> entryArguments;
    std::wstring modulePath;
    std::function<void()> nextFrame;
    std::function<void()> shutdownHook;
    std::function<void()> startFailed;
    std::set<UINT> claimed;
    std::string error;
    std::string rootError;
    int frames = 0;
    // Set when the module, its entry and the view are all in place. Until then a shutdown has
    // nothing to do.
    bool started = false;
    bool rootBuilt = false;
    bool failed = false;
    bool shutDown = false;

    // ModuleHost
    BinaryMessenger& messenger() override { return sides.ModuleSide(); }
    HWND view() override { return viewWindow; }
    const std::vector<std::string>& arguments() override { return entryArguments; }
    void post(std::function<void()> task) override { loop.Post(std::move(task)); }
    void print(const std::string& line) override { Print(line); }
    void claimTopLevelMessage(UINT message) override { claimed.insert(message); }
    void setShutdownHook(std::function<void()> hook) override { shutdownHook = std::move(hook); }
    // Only records the outcome; RunEntry judges it after the entry has returned. If one call
    // succeeds and another fails, the built root wins.
    void buildRoot(const std::string& buildError) override
    {
        if (buildError.empty())
            rootBuilt = true;
        else
            rootError = buildError;
    }

    // As the engine does once the entry has returned: no root is a failed start, said in one line.
    void RunEntry()
    {
        Print("engine: module entry");
        entry(this);
        if (rootBuilt)
            return;
        // With "--build-nothing" the rootless module leaves rootError empty, and the text names
        // the module's path. Without it, the text ends in the error given to buildRoot,
        // "app.qml:12:5: ...".
        error = rootError.empty() ? "application module built no root for its UI: " + Narrow(modulePath)
                                  : "application module's root cannot be built: " + rootError;
        failed = true;
        // A start that failed must not be reported to the host as a first frame.
        nextFrame = {};
        Print("engine: start failed: " + error);
        // The exchange empties the member before the call, so the callback runs at most once and
        // may set a new one while it runs.
        if (auto callback = std::exchange(startFailed, {}))
            callback();
    }

    static std::string Narrow(const std::wstring& text)
    {
        char buffer[1024] = {};
        WideCharToMultiByte(CP_UTF8, 0, text.c_str(), -1, buffer, sizeof buffer, nullptr, nullptr);
        return buffer;
    }

    static LRESULT CALLBACK ViewProcedure(HWND window, UINT message, WPARAM wparam, LPARAM lparam) noexcept
    {
        auto* self = reinterpret_cast<Impl*>(GetWindowLongPtrW(window, GWLP_USERDATA));
        if (!self)
            return DefWindowProcW(window, message, wparam, lparam);
        switch (message) {
        case kRender:
            self->DrawFrame();
            return 0;
        case WM_KEYDOWN:
            // What the keyboard gives the view (the program's own text fields and hotkey would see it).
            Print(Format("engine: view keydown %u", static_cast<unsigned>(wparam)));
            return 0;
        case WM_PAINT: {
            PAINTSTRUCT paint;
            const HDC dc = BeginPaint(window, &paint);
            FillRect(dc, &paint.rcPaint, static_cast<HBRUSH>(GetStockObject(BLACK_BRUSH)));
            EndPaint(window, &paint);
            self->DrawFrame();
            return 0;
        }
        default:
            return DefWindowProcW(window, message, wparam, lparam);
        }
    }

    // A frame is drawn whether or not the window is on screen; the hidden case draws offscreen.
    // Nothing is drawn once the module has failed to start.
    void DrawFrame()
    {
        if (failed)
            return;
        ++frames;
        // Looked up for each frame, because the view's parent may change after it was created.
        const HWND top = GetAncestor(viewWindow, GA_ROOT);
        Print(Format("engine: frame %d drawn, window visible=%d", frames, top && IsWindowVisible(top) ? 1 : 0));
        // One-shot: a callback set before frame 1 runs at frame 1 and not at frame 2, unless it is
        // set again.
        if (auto callback = std::exchange(nextFrame, {}))
            callback();
    }

    // The constructor does not throw for these failures: it leaves `started` false and the host
    // reads the reason through ErrorString.
    void Fail(const std::string& reason)
    {
        error = reason;
        Print("engine: cannot start: " + reason);
    }

    bool CreateView(int width, int height)
    {
        static const bool registered = [] {
            WNDCLASSW windowClass{};
            windowClass.lpfnWndProc = ViewProcedure;
            windowClass.hInstance = GetModuleHandleW(nullptr);
            windowClass.hCursor = LoadCursorW(nullptr, IDC_ARROW);
            windowClass.lpszClassName = kViewClassName;
            return RegisterClassW(&windowClass) != 0;
        }();
        if (!registered)
            return false;
        // A child window needs a parent at creation, and the message-only parent serves without
        // putting anything on screen.
        viewWindow = CreateWindowExW(0, kViewClassName, L"", WS_CHILD | WS_VISIBLE, 0, 0, width, height, HWND_MESSAGE,
                                     nullptr, GetModuleHandleW(nullptr), nullptr);
        if (viewWindow)
            SetWindowLongPtrW(viewWindow, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(this));
        return viewWindow != nullptr;
    }
};

// Matches the `new` in GetRegistrarForPlugin.
void PluginRegistrarDeleter::operator()(engine::PluginRegistrar* registrar) const
{
    delete registrar;
}

// The checks run from file to library to entry to view and stop at the first failure, so each
// broken module yields its own reason.
ViewController::ViewController(int width, int height, const EngineProject& project) : m_impl(std::make_unique<Impl>())
{
    // One hook serves the thread for the rest of the process, so a second controller does not
    // write every "shown" line twice.
    if (!g_showHook)
        g_showHook = SetWindowsHookExW(WH_CALLWNDPROC, ShowHook, nullptr, GetCurrentThreadId());
    Print(Format("engine: view controller %dx%d", width, height));

    // Checked apart from loading, because LoadLibraryW fails for a missing file too and the two
    // reasons must differ.
    if (GetFileAttributesW(project.modulePath.c_str()) == INVALID_FILE_ATTRIBUTES) {
        m_impl->Fail("application module not found");
        return;
    }
    m_impl->module = LoadLibraryW(project.modulePath.c_str());
    if (!m_impl->module) {
        m_impl->Fail("application module cannot be loaded");
        return;
    }
    m_impl->entry = reinterpret_cast<test::standin::ModuleEntry>(
        reinterpret_cast<void*>(GetProcAddress(m_impl->module, test::standin::kModuleEntrySymbol)));
    if (!m_impl->entry) {
        m_impl->Fail("application module lacks its entry");
        return;
    }
    if (width <= 0 || height <= 0 || !m_impl->CreateView(width, height)) {
        m_impl->Fail("no view");
        return;
    }
    m_impl->entryArguments = project.entryArguments;
    m_impl->modulePath = project.modulePath;
    m_impl->started = true;
    // As the engine does: the module's code runs on the next turn, once the host has set up.
    Impl* impl = m_impl.get();
    // The raw pointer is sound because the loop belongs to Impl: a task still queued is dropped
    // together with it.
    m_impl->loop.Post([impl] { impl->RunEntry(); });
}

ViewController::~ViewController()
{
    // Comes first, while the view, the handlers and the loop still exist for the module's hook and
    // the last deliveries. The window goes next, before the Impl its user data points to.
    ShutDownModule();
    if (m_impl->viewWindow)
        DestroyWindow(m_impl->viewWindow);
    // The module stays loaded until the process ends: its code may still be on the stack above us.
}

void ViewController::ShutDownModule()
{
    // The flag is set before the hook runs, so a nested call, or the destructor after an explicit
    // shutdown, returns here.
    if (!m_impl->started || std::exchange(m_impl->shutDown, true))
        return;
    Print("engine: shutdown");
    if (auto hook = std::exchange(m_impl->shutdownHook, {}))
        hook();
    // Follows the hook, so messages the module sends while shutting down still reach the host.
    m_impl->sides.DeliverQueuedToHost();
}

std::string ViewController::ErrorString() const
{
    return m_impl->error;
}

void ViewController::SetStartFailedCallback(std::function<void()> callback)
{
    // Still in time when set right after construction, since the entry waits for a later loop
    // turn.
    m_impl->startFailed = std::move(callback);
}

bool ViewController::HasEngine() const
{
    // Stays true when the view could not be made or the entry built no root; those failures show
    // in ErrorString.
    return m_impl->entry != nullptr;
}

bool ViewController::HasView() const
{
    return m_impl->viewWindow != nullptr;
}

HWND ViewController::ViewWindow() const
{
    return m_impl->viewWindow;
}

std::optional<LRESULT> ViewController::HandleTopLevelWindowProc(HWND, UINT message, WPARAM, LPARAM)
{
    // An empty result leaves the message to the caller; a value means it was handled here. The
    // message number alone decides.
    if (!m_impl->claimed.count(message))
        return std::nullopt;
    Print(Format("engine: handled message 0x%x", message));
    return 0;
}

void ViewController::ReloadSystemFonts()
{
    Print("engine: fonts reloaded");
}

void ViewController::SetNextFrameCallback(std::function<void()> callback)
{
    m_impl->nextFrame = std::move(callback);
}

void ViewController::ForceRedraw()
{
    // Posted and not drawn at once, so a frame callback set just after this call still catches the
    // frame.
    if (m_impl->viewWindow)
        PostMessageW(m_impl->viewWindow, kRender, 0, 0);
}

PluginRegistrarHandle ViewController::GetRegistrarForPlugin(const std::string& pluginName)
{
    return PluginRegistrarHandle(new engine::PluginRegistrar(pluginName, Print));
}

BinaryMessenger& ViewController::Messenger()
{
    return m_impl->sides.HostSide();
}

UINT ViewController::MonitorDpi(HMONITOR monitor)
{
    // 96 DPI is 100 % scale, so a monitor at 150 % gives 144. The effective DPI is the same on
    // both axes, so x is enough.
    UINT x = 96;
    UINT y = 96;
    if (FAILED(GetDpiForMonitor(monitor, MDT_EFFECTIVE_DPI, &x, &y)))
        return 96;
    return x;
}

void ViewController::ResyncOutputStreams()
{
    Print("engine: output streams resynchronised");
}

} // namespace tesselvoice::host::win32
