/*
 * Walks the plug-in list and lets each entry register through a registrar made for its name.
 */
#include "host/win32/plugin_registration.h"

#include "host/plugin_list.h"

namespace tesselvoice::host::win32 {

void RegisterNativePlugins(ViewController& engine)
{
    for (const NativePlugin& plugin : nativePlugins()) {
        const PluginRegistrarHandle registrar = engine.GetRegistrarForPlugin(plugin.name);
        // Borrowed pointer: the handle deletes the registrar when this pass ends.
        plugin.registerWith(registrar.get());
    }
}

} // namespace tesselvoice::host::win32
