#pragma once

#include <vector>

namespace tesselvoice::engine {
class PluginRegistrar;
}

namespace tesselvoice::host {

struct NativePlugin {
    const char* name;
    void (*registerWith)(engine::PluginRegistrar* registrar);
};

/// The native plug-in modules linked into this host, in registration order.
const std::vector<NativePlugin>& nativePlugins();

} // namespace tesselvoice::host
