/*
 * Gives the simulated player and tests access to the inside of a room. The room and this subclass
 * share one core, so what is set or raised here acts on the live connection.
 */
#include "sim_player_room.h"

#include "plugins/livekit_room/local_participant.h"
#include "plugins/livekit_room/room_core.h"

namespace tesselvoice::devstack {

SimPlayerRoom::SimPlayerRoom(std::shared_ptr<media::AudioEngine> audio, livekit::ClientOptions options)
    : SimPlayerRoom(SharedCore{std::make_shared<livekit::RoomCore>(std::move(audio), std::move(options))})
{
}

// The base is initialised before m_core, so the pointer is moved out only after the base has taken
// its share.
SimPlayerRoom::SimPlayerRoom(SharedCore shared) : LiveKitRoom(shared), m_core(std::move(shared.core)) {}

void SimPlayerRoom::setLocalTrackSubscribedHandler(std::function<void(const QString&)> handler)
{
    m_core->localTrackSubscribed = std::move(handler);
}

// Throws when not connected, which SimPlayer::command() turns into a "failed" line.
void SimPlayerRoom::setSubscriptionPermission(bool allowEveryone)
{
    if (!m_core->connected() || !m_core->local)
        throw livekit::notConnected();
    m_core->local->setSubscriptionPermission(*m_core, allowEveryone);
}

// Not a coroutine itself, so the exception comes at the call and not at the co_await.
QCoro::Task<> SimPlayerRoom::republishMicrophone()
{
    if (!m_core->local)
        throw livekit::notConnected();
    return livekit::LkLocalParticipant::republish(m_core->local);
}

bool SimPlayerRoom::isConnected() const
{
    return m_core->connected();
}

// Feeds a made-up failure event through the core's own event entry, so it is handled like one from
// the engine library.
void SimPlayerRoom::reportSubscriptionFailure(const QString& identity, const QString& trackSid)
{
    livekit::proto::RoomEvent event;
    auto* failed = event.mutable_track_subscription_failed();
    failed->set_participant_identity(identity.toStdString());
    failed->set_track_sid(trackSid.toStdString());
    failed->set_error("could not find published track with sid: " + trackSid.toStdString());
    m_core->onRoomEvent(event);
}

} // namespace tesselvoice::devstack
