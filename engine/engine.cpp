/*
 * Loads an application module, runs its two entry points and hosts the UI root they build. start()
 * resolves both symbols and queues runModule(), which calls the registrant and then the entry; a
 * runApp() call from the module puts the root item in the view. A failure in start() is returned
 * at once, while one in runApp() waits in m_rootError until runModule() reports it through the
 * handler. shutdown() removes the root and can be repeated.
 */
#include "engine/engine.h"

#include <QDir>
#include <QFileInfo>
#include <QQmlComponent>
#include <QQmlError>
#include <QQuickWindow>
#include <QTimer>

namespace tesselvoice::engine {

// Paths are made absolute, so a later change of the working directory does not move them. The
// entry arguments stay empty.
EngineProject EngineProject::fromDataFolder(const QString& folder)
{
    const QDir dir(folder);
    EngineProject project;
    project.dataFolder = dir.absolutePath();
    project.modulePath = dir.absoluteFilePath(QString::fromLatin1(kModuleFileName));
    project.assetFolder = dir.absoluteFilePath(QString::fromLatin1(kAssetFolderName));
    return project;
}

Engine::Engine(EngineProject project) : m_project(std::move(project)), m_qml(std::make_unique<QQmlEngine>()) {}

Engine::~Engine()
{
    // The root has to go while the QML engine that created it is still alive.
    shutdown();
    // Also drops a runModule() call still queued by start(), since that timer has the QML engine
    // as its context object.
    m_qml.reset();
    // The module stays loaded: Qt keeps pointers into it (meta-objects, QML types) until exit.
}

bool Engine::start(QQuickWindow* view)
{
    m_view = view;
    if (!QFileInfo::exists(m_project.modulePath)) {
        m_error = QStringLiteral("application module not found: %1").arg(m_project.modulePath);
        return false;
    }
    m_module.setFileName(m_project.modulePath);
    // Makes load() fail on an unresolved symbol instead of leaving it to surface at the first
    // call.
    m_module.setLoadHints(QLibrary::ResolveAllSymbolsHint);
    if (!m_module.load()) {
        m_error = QStringLiteral("application module cannot be loaded: %1").arg(m_module.errorString());
        return false;
    }
    const auto registrant = reinterpret_cast<TvModuleRegistrant>(m_module.resolve(TV_MODULE_REGISTRANT_SYMBOL));
    const auto entry = reinterpret_cast<TvModuleEntry>(m_module.resolve(TV_MODULE_ENTRY_SYMBOL));
    if (!registrant || !entry) {
        m_error = QStringLiteral("application module lacks its %1: %2")
                      .arg(registrant ? QStringLiteral("entry") : QStringLiteral("registrant"), m_project.modulePath);
        return false;
    }
    m_qml->addImportPath(m_project.assetFolder);
    // The module runs once the host has finished its own set-up (plug-ins, channels); a redraw the
    // host asks for meanwhile is queued behind this and so sees the module's root.
    QTimer::singleShot(0, m_qml.get(), [this, registrant, entry] { runModule(registrant, entry); });
    return true;
}

void Engine::runModule(TvModuleRegistrant registrant, TvModuleEntry entry)
{
    registrant(this);
    entry(this);
    m_entryRan = true;
    // With no view there is nowhere to put a root, so a missing one counts as a failure only while
    // the view exists.
    if (m_root || !m_view)
        return;
    m_error = m_rootError.isEmpty()
                  ? QStringLiteral("application module built no root for its UI: %1").arg(m_project.modulePath)
                  : QStringLiteral("application module's root cannot be built: %1").arg(m_rootError);
    if (m_startFailed)
        m_startFailed();
}

void Engine::runApp(const QUrl& rootComponent, RootSetup setup)
{
    // One root at a time: a call made while one is in place does nothing.
    if (!m_view || m_root)
        return;
    QQmlComponent component(m_qml.get(), rootComponent);
    QObject* object = component.isReady() ? component.beginCreate(m_qml->rootContext()) : nullptr;
    if (object && setup)
        setup(object);
    if (object)
        component.completeCreate();
    auto* item = qobject_cast<QQuickItem*>(object);
    if (!item) {
        delete object;
        // One line: each of the component's errors, with its place in the file.
        QStringList errors;
        for (const QQmlError& error : component.errors())
            errors << error.toString().simplified();
        m_rootError = errors.isEmpty() ? QStringLiteral("%1 is not a visual item").arg(rootComponent.toString())
                                       : errors.join(QLatin1String("; "));
        return;
    }
    // Keeps the QML garbage collector from deleting the item; shutdown() deletes it.
    QQmlEngine::setObjectOwnership(item, QQmlEngine::CppOwnership);
    // Building the root runs the module's code; the view may be gone by now.
    QQuickWindow* view = m_view.data();
    if (!view) {
        delete item;
        return;
    }
    item->setParentItem(view->contentItem());
    item->setSize(view->size());
    // With the item as context, both size connections end when it is deleted.
    QObject::connect(view, &QWindow::widthChanged, item, [item](int w) { item->setWidth(w); });
    QObject::connect(view, &QWindow::heightChanged, item, [item](int h) { item->setHeight(h); });
    m_root = item;
    view->update();
}

void Engine::shutdown()
{
    // Deleted first, so that what destructors send is already queued when the messenger delivers
    // below.
    delete m_root.data();
    m_root = nullptr;
    m_messenger.deliverQueuedToHost();
}

} // namespace tesselvoice::engine
