// The two symbols the engine resolves in app.so: the registrant of the platform services, then the
// entry.
#include "app/screens/app_main.h"
#include "app/screens/platform_services.h"

extern "C" {

__attribute__((visibility("default"))) void tv_module_registrant(tesselvoice::engine::ModuleContext* context)
{
    tesselvoice::registerPlatformServices(*context, tesselvoice::platformServiceRegistrations());
}

__attribute__((visibility("default"))) void tv_module_main(tesselvoice::engine::ModuleContext* context)
{
    tesselvoice::main(*context);
}
}
