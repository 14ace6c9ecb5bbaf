#pragma once

// Names under which plug-ins provide the services the application module uses.

#include "engine/service_registry.h"

namespace tesselvoice {
class RoomFactory;
class SecureStore;
namespace media {
class AudioEngine;
}

inline constexpr engine::ServiceKey<RoomFactory> kRoomFactoryService{"tesselvoice.room_factory"};
inline constexpr engine::ServiceKey<media::AudioEngine> kAudioEngineService{"tesselvoice.audio_engine"};
inline constexpr engine::ServiceKey<SecureStore> kSecureStoreService{"tesselvoice.secure_store"};
} // namespace tesselvoice
