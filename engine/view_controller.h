#pragma once

// The embedding interface the host program uses: one view controller owns the running engine, the
// application module it started and the view the module draws into.

#include "engine/binary_messenger.h"
#include "engine/engine_project.h"
#include "engine/plugin_registrar.h"

#include <QString>
#include <QWindow>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

class QQuickWindow;
class QScreen;

namespace tesselvoice::engine {

class Engine;

class ViewController {
public:
    /// Starts the engine with the project's module in a view of the given size in physical pixels.
    /// On failure there is no engine or no view; errorString() says why in one line.
    ViewController(int physicalWidth, int physicalHeight, const EngineProject& project);
    /// Shuts the module down (as shutDownModule()), then the engine.
    ~ViewController();
    ViewController(const ViewController&) = delete;
    ViewController& operator=(const ViewController&) = delete;

    /// Shuts the module down now, ahead of the destructor: its root is torn down and what it sends
    /// the host on its way out is delivered to the host's handlers before this returns.
    void shutDownModule();

    [[nodiscard]] bool hasEngine() const;
    [[nodiscard]] bool hasView() const;
    [[nodiscard]] const QString& errorString() const { return m_error; }

    [[nodiscard]] QQuickWindow* view() const { return m_view.get(); }
    [[nodiscard]] WId nativeWindow() const;

    /// Offers a top-level window message to the engine and its plug-ins first; the result when one
    /// of them handled it. Qt handles native messages itself, so on Linux nothing is handled here.
    std::optional<std::intptr_t> handleTopLevelWindowProc(void* window, unsigned message, std::uintptr_t wparam,
                                                          std::intptr_t lparam);
    /// Re-reads the system fonts and lays the UI out again.
    void reloadSystemFonts();
    /// Runs once, after the next frame has been drawn (also when the view is still hidden).
    void setNextFrameCallback(std::function<void()> callback);
    /// Runs once if the module fails to start after the constructor has returned: its entry left
    /// no root in the view. errorString() says why in one line; no frame callback runs after it.
    void setStartFailedCallback(std::function<void()> callback);
    /// Makes the engine draw a frame now.
    void forceRedraw();

    [[nodiscard]] PluginRegistrar registrarForPlugin(const QString& pluginName) const;
    [[nodiscard]] BinaryMessenger& messenger() const;

    /// Effective DPI of a screen (96 at a scale of 1).
    [[nodiscard]] static double monitorDpi(const QScreen* screen);

    /// Makes every view draw with Qt Quick's software scene graph, unless the user has chosen a
    /// scene graph backend or a graphics API (QT_QUICK_BACKEND, QSG_RHI_BACKEND) for Qt to follow.
    /// The screen is flat and changes a few times a second at most: a GPU driver (or llvmpipe,
    /// without one) would cost far more memory and start-up time than it saves, beside a game
    /// that wants the GPU. Call before the first view is made.
    static void selectSceneGraph(bool userChoseBackend);

private:
    void fireNextFrame();

    std::unique_ptr<Engine> m_engine;
    std::unique_ptr<QQuickWindow> m_view;
    std::function<void()> m_nextFrame;
    std::function<void()> m_startFailed;
    QString m_error;
    bool m_failed = false;
};

} // namespace tesselvoice::engine
