#pragma once

namespace tesselvoice::engine {
class PluginRegistrar;
}

/// Provides the LiveKit room client factory (tesselvoice::kRoomFactoryService), playing and
/// capturing through the audio engine registered before it (tesselvoice::kAudioEngineService).
void RegisterLivekitRoomPlugin(tesselvoice::engine::PluginRegistrar* registrar);
