#pragma once

#include "app/platform/service_endpoint.h"
#include "engine/module_api.h"

namespace tesselvoice {

/// The module's entry: sets up the UI toolkit and runs VoiceChatApp. Its arguments are ignored.
void main(engine::ModuleContext& context);

/// The token service's endpoint from TESSELVOICE_SERVICE_HOST and TESSELVOICE_CA_FILE.
[[nodiscard]] ServiceEndpoint serviceEndpointFromEnvironment();

/// Registers the TesselVoice QML module's types (once); tests that build the UI call it too.
void registerQmlTypes();

} // namespace tesselvoice
