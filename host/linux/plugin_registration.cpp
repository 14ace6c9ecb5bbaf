/*
 * Gives each listed plug-in a registrar under its own name; the registrar is a local of one loop
 * pass.
 */
#include "host/linux/main_window.h"

#include "host/plugin_list.h"

namespace tesselvoice::host {

void registerNativePlugins(engine::ViewController& controller)
{
    for (const auto& plugin : nativePlugins()) {
        auto registrar = controller.registrarForPlugin(QString::fromLatin1(plugin.name));
        plugin.registerWith(&registrar);
    }
}

} // namespace tesselvoice::host
