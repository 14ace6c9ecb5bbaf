#pragma once

// What the Windows host needs of the UI engine, in Win32 and standard C++ terms: an engine started
// from a project inside a view controller, the view's child window, the first look at top-level
// window messages, fonts, the next-frame callback, plug-in registrars and the messenger. The
// program is built against the Qt engine (qt_view_controller.cpp); the host's tests build it
// against a stand-in engine of their own.

#include "host/common/method_channel.h"

#include <windows.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace tesselvoice::engine {
class PluginRegistrar;
}

namespace tesselvoice::host::win32 {

/// The folder of the engine's assets inside "data", as the engine's packaging names it.
inline constexpr wchar_t kEngineAssetFolderName[] = L"engine_assets";

/// The engine's start-up description.
struct EngineProject {
    std::wstring assetFolder;
    std::wstring icuDataPath;
    std::wstring modulePath;
    /// Handed to the module's entry.
    std::vector<std::string> entryArguments;
};

struct PluginRegistrarDeleter {
    void operator()(engine::PluginRegistrar* registrar) const;
};
using PluginRegistrarHandle = std::unique_ptr<engine::PluginRegistrar, PluginRegistrarDeleter>;

/// Owns the running engine, the application module it started and the view the module draws into.
class ViewController {
public:
    /// Starts the engine with the project's module in a view of the given size in physical pixels.
    /// On failure there is no engine, or no view, and ErrorString() says why.
    ViewController(int width, int height, const EngineProject& project);
    /// Shuts the module down (as ShutDownModule()) and the engine, and destroys the view.
    ~ViewController();
    ViewController(const ViewController&) = delete;
    ViewController& operator=(const ViewController&) = delete;

    /// Shuts the module down ahead of the destructor: its UI is torn down, and what it sends the
    /// host on its way out reaches the host's handlers before this returns.
    void ShutDownModule();

    [[nodiscard]] bool HasEngine() const;
    [[nodiscard]] bool HasView() const;
    /// Why the engine did not start, or why the module failed to start later: one line of UTF-8.
    [[nodiscard]] std::string ErrorString() const;
    /// The view's child window, to be embedded into a top-level window.
    [[nodiscard]] HWND ViewWindow() const;

    /// Offers a message of the top-level window to the engine and its plug-ins first: the result
    /// when one of them handled it.
    std::optional<LRESULT> HandleTopLevelWindowProc(HWND window, UINT message, WPARAM wparam, LPARAM lparam);
    void ReloadSystemFonts();
    /// Runs once, on this thread, after the next frame has been drawn.
    void SetNextFrameCallback(std::function<void()> callback);
    /// Runs once, on this thread, when the module fails to start after the constructor returned
    /// (its entry left no UI in the view); no frame callback runs after it. It runs inside the
    /// engine: the controller must not be destroyed before it has returned.
    void SetStartFailedCallback(std::function<void()> callback);
    void ForceRedraw();

    [[nodiscard]] PluginRegistrarHandle GetRegistrarForPlugin(const std::string& pluginName);
    [[nodiscard]] BinaryMessenger& Messenger();

    /// The DPI of a monitor, 96 at a scale of 1.
    [[nodiscard]] static UINT MonitorDpi(HMONITOR monitor);
    /// Makes the engine's output streams follow the process's standard handles again.
    static void ResyncOutputStreams();

private:
    struct Impl;
    std::unique_ptr<Impl> m_impl;
};

} // namespace tesselvoice::host::win32
