#pragma once

#include "engine/binary_messenger.h"
#include "engine/engine_project.h"
#include "engine/module_api.h"
#include "engine/service_registry.h"

#include <QLibrary>
#include <QPointer>
#include <QQmlEngine>
#include <QQuickItem>

#include <functional>
#include <memory>

class QQuickWindow;

namespace tesselvoice::engine {

/// A running application module: its library, the messenger between it and the host, the service
/// registries and the QML engine its UI runs in.
class Engine final : public ModuleContext {
public:
    explicit Engine(EngineProject project);
    ~Engine() override;

    /// Loads the module and finds its two symbols (false with errorString() when it cannot), then
    /// runs the registrant and the entry on the event loop's next turn.
    bool start(QQuickWindow* view);
    /// True once the module's entry has run.
    [[nodiscard]] bool entryRan() const { return m_entryRan; }
    /// Runs when the module's entry has returned without a root in the view (its root component
    /// failed to build, or it built none): the start has failed after all, and errorString() says
    /// why in one line.
    void setStartFailedHandler(std::function<void()> handler) { m_startFailed = std::move(handler); }
    [[nodiscard]] const QString& errorString() const { return m_error; }

    /// Tears the module's UI down; the module's objects see their dispose hooks run, and what they
    /// sent the host on their way out is delivered before this returns.
    void shutdown();

    [[nodiscard]] BinaryMessenger& hostMessenger() { return m_messenger.hostSide(); }
    [[nodiscard]] QQuickItem* rootItem() const { return m_root; }

    // ModuleContext
    BinaryMessenger& messenger() override { return m_messenger.moduleSide(); }
    ServiceRegistry& hostServices() override { return m_hostServices; }
    ServiceRegistry& moduleServices() override { return m_moduleServices; }
    QQmlEngine& qmlEngine() override { return *m_qml; }
    const QStringList& arguments() const override { return m_project.entryArguments; }
    const QString& assetFolder() const override { return m_project.assetFolder; }
    void runApp(const QUrl& rootComponent, RootSetup setup = {}) override;

private:
    void runModule(TvModuleRegistrant registrant, TvModuleEntry entry);

    EngineProject m_project;
    QLibrary m_module;
    Messenger m_messenger;
    ServiceRegistry m_hostServices;
    ServiceRegistry m_moduleServices;
    std::unique_ptr<QQmlEngine> m_qml;
    QPointer<QQuickWindow> m_view;
    QPointer<QQuickItem> m_root;
    QString m_error;
    QString m_rootError;
    std::function<void()> m_startFailed;
    bool m_entryRan = false;
};

} // namespace tesselvoice::engine
