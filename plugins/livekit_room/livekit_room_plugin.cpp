/*
 * Publishes a room factory in the registrar's services, built from the audio engine found there at
 * that moment and from settings read once out of the process environment.
 */
#include "livekit_room_plugin.h"

#include "app/platform/service_keys.h"
#include "engine/plugin_registrar.h"
#include "livekit_room.h"

#include <QtGlobal>

namespace tesselvoice::livekit {

ClientOptions clientOptionsFromEnvironment()
{
    ClientOptions options;
    options.libraryPath = qEnvironmentVariable("TESSELVOICE_LIVEKIT_LIBRARY");
    // Only an unset or empty variable keeps the log off; even "0" or "off" turns it on.
    options.engineLog = !qEnvironmentVariableIsEmpty("TESSELVOICE_LIVEKIT_LOG");
    // The match is exact and case-sensitive: "OFF" or "0" leaves the ClientOptions default in
    // place.
    if (qEnvironmentVariable("TESSELVOICE_AUDIO_PROCESSING") == QLatin1String("off"))
        options.audioProcessing = false;
    if (qEnvironmentVariable("TESSELVOICE_SEND_SILENCE") == QLatin1String("on"))
        options.sendSilence = true;
    return options;
}

} // namespace tesselvoice::livekit

void RegisterLivekitRoomPlugin(tesselvoice::engine::PluginRegistrar* registrar)
{
    auto& services = registrar->services();
    // Looked up once, so an engine provided later does not reach this factory.
    auto audio = services.find(tesselvoice::kAudioEngineService);
    services.provide(
        tesselvoice::kRoomFactoryService,
        std::shared_ptr<tesselvoice::RoomFactory>(std::make_shared<tesselvoice::livekit::LiveKitRoomFactory>(
            std::move(audio), tesselvoice::livekit::clientOptionsFromEnvironment())));
}
