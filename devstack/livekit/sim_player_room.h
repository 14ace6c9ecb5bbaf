#pragma once

// The room client of a simulated player: the program's own LiveKit client, plus what only a
// simulated player does with its room: hear who subscribes to its tracks, withhold them, publish
// its microphone anew. Tests use it too, where they look at the client from the other side.

#include "app/platform/audio_engine.h"
#include "plugins/livekit_room/livekit_room.h"

#include <QCoroTask>
#include <QString>

#include <functional>
#include <memory>

namespace tesselvoice::devstack {

class SimPlayerRoom final : public livekit::LiveKitRoom {
public:
    SimPlayerRoom(std::shared_ptr<media::AudioEngine> audio, livekit::ClientOptions options = {});

    /// Called on the main thread whenever another participant subscribes to one of our tracks
    /// (the engine does not report the last subscriber leaving).
    void setLocalTrackSubscribedHandler(std::function<void(const QString& trackSid)> handler);
    /// Lets everyone (true) or no one (false) subscribe to our tracks.
    void setSubscriptionPermission(bool allowEveryone);
    /// Withdraws the published microphone and publishes a new one (a new publication, capturing
    /// again when it was on).
    QCoro::Task<> republishMicrophone();
    /// Whether the engine still holds the session (false before a join, after a leave, and after
    /// the server or the network ended it).
    [[nodiscard]] bool isConnected() const;
    /// Makes the client hear what the engine says when it gives up on a subscription (it cannot
    /// match the arriving track to its publication in time), which no server can be asked to cause.
    void reportSubscriptionFailure(const QString& identity, const QString& trackSid);

private:
    explicit SimPlayerRoom(SharedCore shared);

    std::shared_ptr<livekit::RoomCore> m_core; // the same core the client drives
};

} // namespace tesselvoice::devstack
