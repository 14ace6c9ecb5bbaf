#pragma once

// The shared state of one room client: the engine's session, who is in the room, the listeners,
// and the dispatch of the engine's room events onto them. The room's parts (local participant,
// remote participants, publications) hold it weakly and reach the engine through it.
//
// Internal to the plug-in: outside it, only devstack and tests include it.

#include "app/platform/audio_engine.h"
#include "app/platform/media_room.h"
#include "client_options.h"
#include "ffi_client.h"
#include "owned_handle.h"

#include <QString>

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace tesselvoice::livekit {

class EngineAudioProcessing;
class LkLocalParticipant;
class LkPublication;
class LkRemoteParticipant;

inline QString text(const std::string& s)
{
    return QString::fromStdString(s);
}

inline ServiceError notConnected()
{
    return ServiceError(QStringLiteral("chưa kết nối phòng voice"));
}

class RoomCore : public std::enable_shared_from_this<RoomCore> {
public:
    enum class State { Idle, Connecting, Connected, Ended, Closed };

    RoomCore(std::shared_ptr<media::AudioEngine> audioEngine, ClientOptions clientOptions)
        : audio(std::move(audioEngine)), options(std::move(clientOptions))
    {
    }

    static QCoro::Task<> connect(std::shared_ptr<RoomCore> self, QString url, QString token, RoomOptions options);
    static QCoro::Task<> disconnect(std::shared_ptr<RoomCore> self);
    void release();

    [[nodiscard]] bool connected() const { return state == State::Connected; }
    void emitEvent(const RoomEvent& event);
    void postEvent(RoomEvent event);
    std::shared_ptr<LkRemoteParticipant> participantOf(const LkPublication* publication) const;
    /// Raises ActiveSpeakersChanged for the participant, at once or (`later`) on the event loop,
    /// when whether it talks is not what it was.
    void speakingMayHaveChanged(const std::shared_ptr<LkRemoteParticipant>& participant, bool later = false);
    /// The microphone's audio processing, made the first time it is asked for and kept for the
    /// life of this client; null when it is off or the engine library could not make it.
    std::shared_ptr<EngineAudioProcessing> microphoneProcessing();

    std::shared_ptr<FfiClient> client;
    std::shared_ptr<media::AudioEngine> audio;
    ClientOptions options;
    State state = State::Idle;
    OwnedHandle room;
    std::shared_ptr<LkLocalParticipant> local;
    std::vector<std::shared_ptr<LkRemoteParticipant>> remotes; // in order of arrival
    std::map<int, std::function<void(const RoomEvent&)>> listeners;
    int nextListener = 1;
    std::function<void(const QString&)> localTrackSubscribed;
    /// Sees who the server says is talking, each time it says so (the benchmark of the speaking
    /// indicator compares it with our own detection).
    std::function<void(const std::vector<QString>& identities)> serverActiveSpeakers;
    std::shared_ptr<EngineAudioProcessing> processing;
    bool processingTried = false;
    /// When set, every join fails at once with this text.
    QString joinRefusal;

    /// What the engine reports of the room, on the main thread. (Devstack hands it events the
    /// engine makes only rarely, to test what follows.)
    void onRoomEvent(const proto::RoomEvent& event);

private:
    void teardown();
    std::shared_ptr<LkRemoteParticipant> findParticipant(const std::string& identity) const;
    void addParticipant(const proto::OwnedParticipant& owned,
                        const google::protobuf::RepeatedPtrField<proto::OwnedTrackPublication>* publications);
};

/// A few words for why the engine ended a session (its DisconnectReason value).
[[nodiscard]] QString disconnectReasonText(int reason);

} // namespace tesselvoice::livekit
