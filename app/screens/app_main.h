#pragma once

#include "engine/module_api.h"

namespace tesselvoice {

/// The module's entry: sets up the UI toolkit and runs VoiceChatApp. Its arguments are ignored.
void main(engine::ModuleContext& context);

/// Registers the TesselVoice QML module's types (once); tests that build the UI call it too.
void registerQmlTypes();

} // namespace tesselvoice
