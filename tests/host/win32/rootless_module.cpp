// An application module whose entry leaves no UI root: with no arguments its root component fails
// to build, with "--build-nothing" it builds none at all.
#include "tests/host/win32/standin_module_api.h"

#include <algorithm>

extern "C" __declspec(dllexport) void tv_standin_module_main(tesselvoice::test::standin::ModuleHost* host)
{
    host->setShutdownHook([host] { host->print("module: disposed"); });
    const std::vector<std::string>& arguments = host->arguments();
    if (std::find(arguments.begin(), arguments.end(), "--build-nothing") != arguments.end())
        return;
    host->buildRoot("app.qml:12:5: Cannot assign to non-existent property \"colour\"");
}
