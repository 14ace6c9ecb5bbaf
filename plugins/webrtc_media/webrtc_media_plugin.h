#pragma once

namespace tesselvoice::engine {
class PluginRegistrar;
}

/// Entry of the WebRTC media plug-in: provides the audio engine (capture, playout mix, devices)
/// under tesselvoice::kAudioEngineService.
void RegisterWebrtcMediaPlugin(tesselvoice::engine::PluginRegistrar* registrar);
