/*
 * Builds one QtAudioEngine at registration, which starts its device watch timer on the calling
 * thread, and shares it as the AudioEngine service.
 */
#include "plugins/webrtc_media/webrtc_media_plugin.h"

#include "app/platform/service_keys.h"
#include "engine/plugin_registrar.h"
#include "plugins/webrtc_media/qt_audio_engine.h"

void RegisterWebrtcMediaPlugin(tesselvoice::engine::PluginRegistrar* registrar)
{
    registrar->services().provide(
        tesselvoice::kAudioEngineService,
        std::shared_ptr<tesselvoice::media::AudioEngine>(std::make_shared<tesselvoice::media::QtAudioEngine>()));
}
