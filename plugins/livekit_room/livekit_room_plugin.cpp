#include "livekit_room_plugin.h"

#include "app/platform/service_keys.h"
#include "engine/plugin_registrar.h"
#include "livekit_room.h"

void RegisterLivekitRoomPlugin(tesselvoice::engine::PluginRegistrar* registrar)
{
    auto& services = registrar->services();
    auto audio = services.find(tesselvoice::kAudioEngineService);
    services.provide(tesselvoice::kRoomFactoryService,
                     std::shared_ptr<tesselvoice::RoomFactory>(
                         std::make_shared<tesselvoice::livekit::LiveKitRoomFactory>(std::move(audio))));
}
