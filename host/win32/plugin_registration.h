#pragma once

#include "host/win32/embedding.h"

namespace tesselvoice::host::win32 {

/// Registers the native plug-in modules with the running engine, each under its own name, in the
/// fixed order of the plug-in list.
void RegisterNativePlugins(ViewController& engine);

} // namespace tesselvoice::host::win32
