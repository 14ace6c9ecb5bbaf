#pragma once

#include "engine/module_api.h"

#include <QString>

#include <cstdio>
#include <functional>
#include <vector>

namespace tesselvoice {

/// One module-side platform service and how to register it.
struct ServiceRegistration {
    QString name;
    std::function<void(engine::ModuleContext&)> registerService;
};

/// The module's four platform services, in registration order.
[[nodiscard]] std::vector<ServiceRegistration> platformServiceRegistrations();

/// Runs each registration under its own guard: a failure prints one line to `out` and the next
/// registration still runs. Returns how many failed.
int registerPlatformServices(engine::ModuleContext& context, const std::vector<ServiceRegistration>& registrations,
                             std::FILE* out = stdout);

} // namespace tesselvoice
