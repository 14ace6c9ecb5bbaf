#pragma once

// The contract between the engine and an application module (a shared library in the data folder).
// The module exports two C symbols: the registrant, run first, which registers the module's side
// of the platform services; then the entry, which sets up the root of the UI. Both run on the
// event loop's first turn after the engine has started, so the host's plug-ins and channels are
// in place before any of the module's code runs.

#include "engine/binary_messenger.h"
#include "engine/service_registry.h"

#include <QStringList>
#include <QUrl>

#include <functional>

class QQmlEngine;

namespace tesselvoice::engine {

class ModuleContext {
public:
    virtual ~ModuleContext() = default;
    /// The module's side of the messenger.
    [[nodiscard]] virtual BinaryMessenger& messenger() = 0;
    /// Services the host's plug-ins provide; complete by the time the registrant runs.
    [[nodiscard]] virtual ServiceRegistry& hostServices() = 0;
    /// The module's own services, filled by its registrant.
    [[nodiscard]] virtual ServiceRegistry& moduleServices() = 0;
    [[nodiscard]] virtual QQmlEngine& qmlEngine() = 0;
    [[nodiscard]] virtual const QStringList& arguments() const = 0;
    /// The engine's asset folder inside the data folder (fonts and other files the UI loads).
    [[nodiscard]] virtual const QString& assetFolder() const = 0;
    /// Called with the root object of the UI after its objects are created and before they are
    /// completed (before any `componentComplete`): where the module hands its objects what they
    /// are made with.
    using RootSetup = std::function<void(QObject* root)>;
    /// Creates the root of the UI in the view, at once.
    virtual void runApp(const QUrl& rootComponent, RootSetup setup = {}) = 0;
};

} // namespace tesselvoice::engine

extern "C" {
using TvModuleRegistrant = void (*)(tesselvoice::engine::ModuleContext*);
using TvModuleEntry = void (*)(tesselvoice::engine::ModuleContext*);
}

#define TV_MODULE_REGISTRANT_SYMBOL "tv_module_registrant"
#define TV_MODULE_ENTRY_SYMBOL "tv_module_main"
