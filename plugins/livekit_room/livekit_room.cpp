/*
 * Presents a room as a thin face over a shared RoomCore, which holds the participants, the
 * listeners and the audio engine. Joining and leaving pass the core on as a shared pointer, so it
 * does not depend on the room object's lifetime. The factory gives its rooms one common audio
 * engine, or without one builds a room that refuses to join. The free functions read process-wide
 * audio counters.
 */
#include "livekit_room.h"

#include "engine_audio_processing.h"
#include "local_participant.h"
#include "remote_participant.h"
#include "room_core.h"

namespace tesselvoice::livekit {

LiveKitRoom::LiveKitRoom(std::shared_ptr<media::AudioEngine> audio, ClientOptions options)
    : m_core(std::make_shared<RoomCore>(std::move(audio), std::move(options)))
{
}

LiveKitRoom::LiveKitRoom(SharedCore shared) : m_core(std::move(shared.core)) {}

LiveKitRoom::~LiveKitRoom()
{
    m_core->release();
}

QCoro::Task<> LiveKitRoom::connect(QString url, QString token, RoomOptions options)
{
    return RoomCore::connect(m_core, std::move(url), std::move(token), options);
}

std::shared_ptr<LocalParticipant> LiveKitRoom::localParticipant() const
{
    return m_core->local;
}

std::vector<std::shared_ptr<RemoteParticipant>> LiveKitRoom::remoteParticipants() const
{
    return {m_core->remotes.begin(), m_core->remotes.end()};
}

namespace {
// A free coroutine taking its arguments by value keeps them in its own frame, so the caller may
// destroy the cancel function while the task still exists. Once the core is gone there is nothing
// to erase.
QCoro::Task<> cancelRoomListener(std::weak_ptr<RoomCore> weak, int id)
{
    if (auto core = weak.lock())
        core->listeners.erase(id);
    co_return;
}
} // namespace

CancelListen LiveKitRoom::listen(std::function<void(const RoomEvent&)> handler)
{
    const int id = m_core->nextListener++;
    m_core->listeners.emplace(id, std::move(handler));
    // Weak, so a cancel function that is kept for long does not keep the core alive, even when a
    // handler stored in the core holds it.
    std::weak_ptr<RoomCore> weak = m_core;
    return [weak, id]() { return cancelRoomListener(weak, id); };
}

QCoro::Task<> LiveKitRoom::disconnect()
{
    return RoomCore::disconnect(m_core);
}

void LiveKitRoom::release()
{
    m_core->release();
}

namespace {
media::AudioEngine& requireAudio(const std::shared_ptr<media::AudioEngine>& audio)
{
    // The device calls below are coroutines, so this error reaches their caller when the task is
    // awaited, not at the call itself.
    if (!audio)
        throw ServiceError(QStringLiteral("không có bộ âm thanh nào dùng được"));
    return *audio;
}
} // namespace

QCoro::Task<std::vector<AudioDevice>> LiveKitRoom::audioInputDevices()
{
    co_return requireAudio(m_core->audio).inputDevices();
}

QCoro::Task<std::vector<AudioDevice>> LiveKitRoom::audioOutputDevices()
{
    co_return requireAudio(m_core->audio).outputDevices();
}

QCoro::Task<> LiveKitRoom::switchAudioInputDevice(QString deviceId)
{
    // The engine is shared by the factory's rooms, so the switch is not confined to this one.
    requireAudio(m_core->audio).setInputDevice(deviceId);
    co_return;
}

QCoro::Task<> LiveKitRoom::switchAudioOutputDevice(QString deviceId)
{
    requireAudio(m_core->audio).setOutputDevice(deviceId);
    co_return;
}

namespace {

/// A room of a factory that has no audio engine: there is nothing to play or capture through, so
/// it refuses every join.
class RoomWithoutAudio final : public LiveKitRoom {
public:
    explicit RoomWithoutAudio(ClientOptions options) : LiveKitRoom(SharedCore{refusing(std::move(options))}) {}

private:
    // Static because it runs while the base class is still waiting for its core.
    static std::shared_ptr<RoomCore> refusing(ClientOptions options)
    {
        auto core = std::make_shared<RoomCore>(nullptr, std::move(options));
        core->joinRefusal = QStringLiteral("the room client has no audio engine: the media plug-in "
                                           "(webrtc_media) must be registered before livekit_room");
        return core;
    }
};

} // namespace

double audioProcessingCpuSeconds()
{
    return EngineAudioProcessing::processingCpuSeconds();
}

uint64_t processedMicrophoneFrames()
{
    return EngineAudioProcessing::processedCaptureFrames();
}

SentFrames sentMicrophoneFrames()
{
    const auto client = FfiClient::current();
    // Reading the counters must not load the engine library, so without a client the result is
    // empty.
    if (!client)
        return {};
    // With 100 frames accepted, 99 reported done, one of those with an error, and 2 more rejected
    // at once, this gives 100, 99 and 3.
    const auto counters = client->captureCounters();
    return {counters.sent, counters.completed, counters.refused};
}

std::unique_ptr<Room> LiveKitRoomFactory::createRoom()
{
    // A missing engine does not fail here: the caller still gets a room, and the refusal comes
    // when it joins.
    if (!m_audio)
        return std::make_unique<RoomWithoutAudio>(m_options);
    return std::make_unique<LiveKitRoom>(m_audio, m_options);
}

} // namespace tesselvoice::livekit
