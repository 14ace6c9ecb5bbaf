#pragma once

#include "engine/service_registry.h"

#include <QString>

namespace tesselvoice::engine {

class BinaryMessenger;

/// What a native plug-in gets when the host registers it: its name, the engine's messenger for
/// channels of its own, and the registry where it provides services to the application module.
class PluginRegistrar {
public:
    PluginRegistrar(QString name, BinaryMessenger& messenger, ServiceRegistry& services)
        : m_name(std::move(name)), m_messenger(messenger), m_services(services)
    {
    }

    [[nodiscard]] const QString& pluginName() const { return m_name; }
    [[nodiscard]] BinaryMessenger& messenger() const { return m_messenger; }
    [[nodiscard]] ServiceRegistry& services() const { return m_services; }

private:
    QString m_name;
    BinaryMessenger& m_messenger;
    ServiceRegistry& m_services;
};

} // namespace tesselvoice::engine
