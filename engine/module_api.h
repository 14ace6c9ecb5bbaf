#pragma once

// The contract between the engine and an application module (a shared library in the data folder).
// The module exports two C symbols: the registrant, run first, which registers the module's side
// of the platform services; then the entry, which sets up the root of the UI.

#include "engine/binary_messenger.h"
#include "engine/service_registry.h"

#include <QStringList>
#include <QUrl>

class QQmlEngine;

namespace tesselvoice::engine {

class ModuleContext {
public:
    virtual ~ModuleContext() = default;
    /// The module's side of the messenger.
    [[nodiscard]] virtual BinaryMessenger& messenger() = 0;
    /// Services the host's plug-ins provide (looked up when used: plug-ins register after the entry).
    [[nodiscard]] virtual ServiceRegistry& hostServices() = 0;
    /// The module's own services, filled by its registrant.
    [[nodiscard]] virtual ServiceRegistry& moduleServices() = 0;
    [[nodiscard]] virtual QQmlEngine& qmlEngine() = 0;
    [[nodiscard]] virtual const QStringList& arguments() const = 0;
    /// The engine's asset folder inside the data folder (fonts and other files the UI loads).
    [[nodiscard]] virtual const QString& assetFolder() const = 0;
    /// The root of the UI; created on the next turn of the event loop, once the host has finished
    /// setting up (plug-ins, channels).
    virtual void runApp(const QUrl& rootComponent) = 0;
};

} // namespace tesselvoice::engine

extern "C" {
using TvModuleRegistrant = void (*)(tesselvoice::engine::ModuleContext*);
using TvModuleEntry = void (*)(tesselvoice::engine::ModuleContext*);
}

#define TV_MODULE_REGISTRANT_SYMBOL "tv_module_registrant"
#define TV_MODULE_ENTRY_SYMBOL "tv_module_main"
