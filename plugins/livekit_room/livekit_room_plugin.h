#pragma once

#include "client_options.h"

namespace tesselvoice::engine {
class PluginRegistrar;
}

/// Provides the LiveKit room client factory (tesselvoice::kRoomFactoryService), playing and
/// capturing through the audio engine registered before it (tesselvoice::kAudioEngineService),
/// with the developer settings of the environment (see clientOptionsFromEnvironment). When no
/// audio engine was registered, the factory is still there and its rooms refuse to join, saying why.
void RegisterLivekitRoomPlugin(tesselvoice::engine::PluginRegistrar* registrar);

namespace tesselvoice::livekit {

/// The room client's developer settings, read from the environment:
/// TESSELVOICE_LIVEKIT_LIBRARY names another engine library, TESSELVOICE_LIVEKIT_LOG (any value)
/// lets the engine write its own log to standard error, TESSELVOICE_AUDIO_PROCESSING=off turns
/// the microphone's processing off, TESSELVOICE_SEND_SILENCE=on hands the engine the microphone's
/// silence too (to compare with holding it back). For composition roots only: the registration function, and
/// the programs that make room clients themselves (simulated players, benchmarks).
[[nodiscard]] ClientOptions clientOptionsFromEnvironment();

} // namespace tesselvoice::livekit
