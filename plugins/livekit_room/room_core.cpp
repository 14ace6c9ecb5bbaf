#include "room_core.h"

#include "engine_audio_processing.h"
#include "local_participant.h"
#include "remote_participant.h"

#include <QTimer>
#include <QtGlobal>

#include <algorithm>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace tesselvoice::livekit {

namespace {

// A reconnect or a leave lets go of a whole session's worth of the engine's memory
// (participants, publications, tracks and their decoders), most of it freed on the engine's
// worker threads. glibc keeps what those threads free in their own arenas, so resident memory
// rose by 0.6 to 0.9 MiB at each reconnect of a long run and never came down, though nothing
// was still in use (a trim then gave back 23 MiB of a 222 MiB process). Giving the free pages
// back takes a few milliseconds, once per such event.
void returnFreedMemory()
{
#if defined(__GLIBC__)
    malloc_trim(0);
#endif
}

// How long the echo of a played frame takes to come back in a captured one, as far as our own
// buffers tell: the playout tap sees a frame as it is written to the output, where it waits behind
// the device's buffer (40 ms asked, of which PulseAudio keeps three quarters as the stream's queue
// and the rest as the device's own latency: 40 ms in all); its echo then reaches us in whole 10 ms
// capture frames. The frame reaches the canceller with the next capture frame, up to one frame
// after it was written, which the capture frame's 10 ms about cover. The canceller measures the
// true delay itself and follows it; this is where it starts looking, so the first seconds of a
// call are cancelled too.
constexpr int kEchoDelayMs = 40 + 10;

} // namespace

QCoro::Task<> RoomCore::connect(std::shared_ptr<RoomCore> self, QString url, QString token, RoomOptions options)
{
    if (!self->joinRefusal.isEmpty())
        throw ServiceError(self->joinRefusal);
    if (self->state != State::Idle)
        throw ServiceError(QStringLiteral("trình kết nối phòng voice đang được dùng"));
    self->client = FfiClient::acquire(self->options.libraryPath.isEmpty() ? FfiClient::defaultLibraryPath()
                                                                          : self->options.libraryPath,
                                      self->options.engineLog);
    auto client = self->client;
    self->state = State::Connecting;

    const uint64_t asyncId = client->nextAsyncId();
    proto::FfiRequest request;
    auto* connect = request.mutable_connect();
    connect->set_url(url.toStdString());
    connect->set_token(token.toStdString());
    connect->set_request_async_id(asyncId);
    auto* roomOptions = connect->mutable_options();
    roomOptions->set_auto_subscribe(options.autoSubscribe); // the engine's default is on
    roomOptions->set_adaptive_stream(false);
    roomOptions->set_dynacast(false);
    roomOptions->set_join_retries(1);
    roomOptions->set_connect_timeout_ms(static_cast<uint64_t>(self->options.connectTimeoutMs));
    std::optional<CallbackAwaiter> answer;
    try {
        answer.emplace(client->send(request, asyncId));
    } catch (...) {
        self->state = State::Idle;
        throw;
    }

    auto event = co_await *answer;
    const bool released = self->state == State::Closed;
    if (!released)
        self->state = State::Idle;
    if (!event) {
        const QString panic = client->panicText();
        throw ServiceError(panic.isEmpty() ? QStringLiteral("thư viện LiveKit không trả lời yêu cầu vào phòng")
                                           : panic);
    }
    const auto& callback = event->connect();
    if (callback.has_error())
        throw ServiceError(text(callback.error()));

    const auto& result = callback.result();
    OwnedHandle room(client, result.room().handle().id());
    OwnedHandle localHandle(client, result.local_participant().handle().id());
    if (released) {
        proto::FfiRequest leave;
        leave.mutable_disconnect()->set_room_handle(room.id());
        leave.mutable_disconnect()->set_reason(proto::CLIENT_INITIATED);
        try {
            client->request(leave);
        } catch (const ServiceError&) {
        }
        for (const auto& entry : result.participants()) {
            client->dropHandle(entry.participant().handle().id());
            for (const auto& publication : entry.publications())
                client->dropHandle(publication.handle().id());
        }
        throw ServiceError(QStringLiteral("trình kết nối phòng voice đã bị giải phóng trong lúc vào phòng"));
    }

    self->room = std::move(room);
    auto local = std::make_shared<LkLocalParticipant>(self, std::move(localHandle),
                                                      text(result.local_participant().info().identity()));
    local->setSelf(local);
    self->local = local;
    for (const auto& entry : result.participants())
        self->addParticipant(entry.participant(), &entry.publications());

    std::weak_ptr<RoomCore> weak = self;
    client->setRoomHandler(self->room.id(), [weak](const proto::RoomEvent& roomEvent) {
        if (auto core = weak.lock())
            core->onRoomEvent(roomEvent);
    });
    self->state = State::Connected;
    if (self->audio) {
        // A device lost mid-call is the room's news too: the app shows it beside the device choice.
        self->audio->setDeviceLostHandler([weak](media::DeviceDirection direction, const QString& reason) {
            if (auto core = weak.lock())
                core->emitEvent(RoomEvent(direction == media::DeviceDirection::Input
                                              ? RoomEvent::Type::InputDeviceLost
                                              : RoomEvent::Type::OutputDeviceLost,
                                          nullptr, nullptr, nullptr, reason));
        });
        // So is a device that came or went: the app reads its lists again.
        self->audio->setDevicesChangedHandler([weak] {
            if (auto core = weak.lock())
                core->emitEvent(RoomEvent(RoomEvent::Type::AudioDevicesChanged));
        });
    }
    // Room events are held back until this, and the engine closes a room not made ready in 15 s.
    proto::FfiRequest ready;
    ready.mutable_ready_for_room_event()->set_room_handle(self->room.id());
    client->request(ready);
}

QCoro::Task<> RoomCore::disconnect(std::shared_ptr<RoomCore> self)
{
    if (self->state != State::Connected && self->state != State::Ended)
        co_return;
    const bool live = self->state == State::Connected;
    if (self->local)
        self->local->stopCapture();
    self->state = State::Ended;
    if (live && self->room) {
        auto client = self->client;
        const uint64_t asyncId = client->nextAsyncId();
        proto::FfiRequest request;
        request.mutable_disconnect()->set_room_handle(self->room.id());
        request.mutable_disconnect()->set_request_async_id(asyncId);
        request.mutable_disconnect()->set_reason(proto::CLIENT_INITIATED);
        std::optional<CallbackAwaiter> answer;
        try {
            answer.emplace(client->send(request, asyncId, self->options.disconnectTimeoutMs));
        } catch (const ServiceError&) {
            // The engine refused the request: there is nothing to wait for.
        }
        if (answer)
            co_await *answer; // no answer within the time-out counts as left: the server may be gone
    }
    if (self->state == State::Closed)
        co_return; // released meanwhile; everything is already let go
    self->teardown();
    self->state = State::Idle;
}

void RoomCore::release()
{
    if (state == State::Closed)
        return;
    const bool live = state == State::Connected;
    state = State::Closed;
    if (live && room) {
        proto::FfiRequest request;
        request.mutable_disconnect()->set_room_handle(room.id());
        request.mutable_disconnect()->set_reason(proto::CLIENT_INITIATED);
        try {
            client->request(request); // not waited for
        } catch (const ServiceError&) {
        }
    }
    teardown();
    listeners.clear();
}

void RoomCore::teardown()
{
    if (audio && room) {
        audio->setDeviceLostHandler({});
        audio->setDevicesChangedHandler({});
    }
    if (client && room)
        client->removeRoomHandler(room.id());
    if (local)
        local->teardown();
    local.reset();
    for (const auto& participant : remotes)
        participant->teardown();
    remotes.clear();
    room.reset();
    returnFreedMemory();
}

void RoomCore::emitEvent(const RoomEvent& event)
{
    auto current = listeners;
    for (const auto& [id, handler] : current)
        if (listeners.contains(id))
            handler(event);
}

void RoomCore::postEvent(RoomEvent event)
{
    std::weak_ptr<RoomCore> weak = weak_from_this();
    QTimer::singleShot(0, [weak, event = std::move(event)] {
        if (auto core = weak.lock())
            core->emitEvent(event);
    });
}

std::shared_ptr<LkRemoteParticipant> RoomCore::participantOf(const LkPublication* publication) const
{
    for (const auto& participant : remotes)
        for (const auto& candidate : participant->publications())
            if (candidate.get() == publication)
                return participant;
    return nullptr;
}

void RoomCore::speakingMayHaveChanged(const std::shared_ptr<LkRemoteParticipant>& participant, bool later)
{
    if (!participant || std::find(remotes.begin(), remotes.end(), participant) == remotes.end() ||
        !participant->updateSpeaking())
        return;
    RoomEvent event(RoomEvent::Type::ActiveSpeakersChanged, participant);
    if (later)
        postEvent(std::move(event));
    else
        emitEvent(event);
}

std::shared_ptr<EngineAudioProcessing> RoomCore::microphoneProcessing()
{
    if (processingTried || !options.audioProcessing)
        return processing;
    processingTried = true;
    // Gain control stays off: it would keep lifting the residue of echo and noise in the pauses,
    // and level out how loud a player chose to speak, which a proximity chat should carry.
    try {
        auto made = EngineAudioProcessing::create(
            {.echoCancellation = true, .noiseSuppression = true, .highPassFilter = true, .gainControl = false},
            options.libraryPath, options.engineLog);
        made->setStreamDelay(kEchoDelayMs);
        processing = std::move(made);
    } catch (const ServiceError& e) {
        qWarning("No echo cancellation or noise suppression, the microphone goes out as captured: %s",
                 qPrintable(e.text()));
    }
    return processing;
}

std::shared_ptr<LkRemoteParticipant> RoomCore::findParticipant(const std::string& identity) const
{
    const QString wanted = text(identity);
    for (const auto& participant : remotes)
        if (participant->identity() == wanted)
            return participant;
    return nullptr;
}

void RoomCore::addParticipant(const proto::OwnedParticipant& owned,
                              const google::protobuf::RepeatedPtrField<proto::OwnedTrackPublication>* publications)
{
    auto participant = std::make_shared<LkRemoteParticipant>(OwnedHandle(client, owned.handle().id()), owned.info());
    if (publications)
        for (const auto& publication : *publications)
            participant->add(std::make_shared<LkPublication>(weak_from_this(), publication));
    remotes.push_back(std::move(participant));
}

void RoomCore::onRoomEvent(const proto::RoomEvent& event)
{
    if (state != State::Connected) {
        // After the session ended only its end matters; what still arrives is let go.
        client->dropHandlesOf(event);
        return;
    }
    RoomEvent out;
    switch (event.message_case()) {
    case proto::RoomEvent::kParticipantConnected: {
        const auto& owned = event.participant_connected().info();
        if (findParticipant(owned.info().identity())) {
            client->dropHandle(owned.handle().id());
            break;
        }
        addParticipant(owned, nullptr);
        out = {RoomEvent::Type::ParticipantConnected, remotes.back(), nullptr, nullptr};
        break;
    }
    case proto::RoomEvent::kParticipantDisconnected: {
        auto participant = findParticipant(event.participant_disconnected().participant_identity());
        if (!participant)
            break;
        std::erase(remotes, participant);
        participant->teardown(); // no longer talks, with no event of its own: it has left
        out = {RoomEvent::Type::ParticipantDisconnected, participant, nullptr, nullptr};
        break;
    }
    case proto::RoomEvent::kTrackPublished: {
        const auto& published = event.track_published();
        auto participant = findParticipant(published.participant_identity());
        if (!participant) {
            client->dropHandle(published.publication().handle().id());
            break;
        }
        // A publication that comes again starts over, with no pause from failures of the old one.
        if (auto previous = participant->find(text(published.publication().info().sid()))) {
            previous->teardown();
            participant->remove(previous);
        }
        auto publication = std::make_shared<LkPublication>(weak_from_this(), published.publication());
        participant->add(publication);
        out = {RoomEvent::Type::TrackPublished, participant, publication, nullptr};
        break;
    }
    case proto::RoomEvent::kTrackUnpublished: {
        const auto& unpublished = event.track_unpublished();
        auto participant = findParticipant(unpublished.participant_identity());
        auto publication = participant ? participant->find(text(unpublished.publication_sid())) : nullptr;
        if (!publication) {
            out.participant = participant;
            break;
        }
        participant->remove(publication);
        auto dropped = publication->dropTrack();
        publication->teardown();
        if (dropped)
            out = {RoomEvent::Type::TrackUnsubscribed, participant, publication, dropped};
        else
            out = {RoomEvent::Type::Other, participant, publication, nullptr};
        break;
    }
    case proto::RoomEvent::kTrackSubscribed: {
        const auto& subscribed = event.track_subscribed();
        OwnedHandle handle(client, subscribed.track().handle().id());
        const QString sid = text(subscribed.track().info().sid());
        auto participant = findParticipant(subscribed.participant_identity());
        auto publication = participant ? participant->find(sid) : nullptr;
        if (!publication)
            break; // nobody to hand it to: the handle goes with this scope
        if (subscribed.track().info().kind() == proto::KIND_VIDEO) {
            out = {RoomEvent::Type::TrackSubscribed, participant, publication,
                   std::make_shared<LkVideoTrack>(sid, std::move(handle))};
            break;
        }
        auto track = std::make_shared<LkAudioTrack>(client, sid, std::move(handle));
        track->setSpeakingHandler([weak = weak_from_this(), who = std::weak_ptr<LkRemoteParticipant>(participant)] {
            auto core = weak.lock();
            if (core && core->connected())
                core->speakingMayHaveChanged(who.lock());
        });
        if (audio) {
            try {
                track->startPlayout(*audio);
            } catch (const ServiceError&) {
                // Without a decoder the track is still subscribed; it stays silent.
            }
        }
        publication->attach(track);
        out = {RoomEvent::Type::TrackSubscribed, participant, publication, track};
        break;
    }
    case proto::RoomEvent::kTrackUnsubscribed: {
        const auto& unsubscribed = event.track_unsubscribed();
        auto participant = findParticipant(unsubscribed.participant_identity());
        auto publication = participant ? participant->find(text(unsubscribed.track_sid())) : nullptr;
        // Our own unsubscribe has already dropped the track and raised its event.
        if (!publication || !publication->track())
            return;
        auto dropped = publication->dropTrack();
        out = {RoomEvent::Type::TrackUnsubscribed, participant, publication, dropped};
        break;
    }
    case proto::RoomEvent::kTrackSubscriptionFailed: {
        const auto& failed = event.track_subscription_failed();
        auto participant = findParticipant(failed.participant_identity());
        auto publication = participant ? participant->find(text(failed.track_sid())) : nullptr;
        // A request we withdrew meanwhile has nothing left to end.
        if (!publication || publication->track() || !publication->requested())
            break;
        // The request has ended without a track, as if it had been withdrawn: whoever asked for it
        // may ask again once the publication allows it.
        publication->subscriptionFailed();
        out = {RoomEvent::Type::TrackUnsubscribed, participant, publication, nullptr};
        break;
    }
    case proto::RoomEvent::kTrackMuted:
    case proto::RoomEvent::kTrackUnmuted: {
        const bool muted = event.has_track_muted();
        const auto& identity =
            muted ? event.track_muted().participant_identity() : event.track_unmuted().participant_identity();
        const auto& sid = muted ? event.track_muted().track_sid() : event.track_unmuted().track_sid();
        auto participant = findParticipant(identity);
        if (auto publication = participant ? participant->find(text(sid)) : nullptr)
            publication->setMuted(muted);
        out = {RoomEvent::Type::Other, participant, nullptr, nullptr};
        break;
    }
    case proto::RoomEvent::kActiveSpeakersChanged: {
        // Who talks is measured here, on the decoded audio (and on the microphone's frames): the
        // server's word comes later. What it says is only for comparing.
        if (serverActiveSpeakers) {
            std::vector<QString> identities;
            for (const auto& identity : event.active_speakers_changed().participant_identities())
                identities.push_back(text(identity));
            serverActiveSpeakers(identities);
        }
        break;
    }
    case proto::RoomEvent::kLocalTrackSubscribed:
        if (localTrackSubscribed)
            localTrackSubscribed(text(event.local_track_subscribed().track_sid()));
        break;
    case proto::RoomEvent::kReconnecting:
        out = RoomEvent(RoomEvent::Type::Reconnecting);
        break;
    case proto::RoomEvent::kReconnected:
        out = RoomEvent(RoomEvent::Type::Reconnected);
        returnFreedMemory(); // the session before the reconnect is gone by now
        break;
    case proto::RoomEvent::kDisconnected:
    case proto::RoomEvent::kEos:
        state = State::Ended;
        if (local)
            local->stopCapture();
        out = RoomEvent(RoomEvent::Type::Disconnected, nullptr, nullptr, nullptr,
                        event.has_disconnected() ? disconnectReasonText(event.disconnected().reason())
                                                 : QStringLiteral("máy chủ voice đã kết thúc phiên"));
        break;
    default:
        break;
    }
    emitEvent(out);
    // A track that went may have been the one talking.
    if (out.type == RoomEvent::Type::TrackUnsubscribed || out.type == RoomEvent::Type::Other)
        speakingMayHaveChanged(std::dynamic_pointer_cast<LkRemoteParticipant>(out.participant));
}

QString disconnectReasonText(int reason)
{
    // The engine names why the session ended; the status line says it in a few words of our own
    // (the engine's reasons are codes, not texts a player could read).
    switch (static_cast<proto::DisconnectReason>(reason)) {
    case proto::DUPLICATE_IDENTITY:
        return QStringLiteral("một thiết bị khác đã vào phòng voice với ID này");
    case proto::SERVER_SHUTDOWN:
        return QStringLiteral("máy chủ voice đã tắt");
    case proto::PARTICIPANT_REMOVED:
        return QStringLiteral("bạn đã bị đưa ra khỏi phòng voice");
    case proto::ROOM_DELETED:
    case proto::ROOM_CLOSED:
        return QStringLiteral("phòng voice đã đóng");
    case proto::SIGNAL_CLOSE:
    case proto::CONNECTION_TIMEOUT:
    case proto::JOIN_FAILURE:
    case proto::MEDIA_FAILURE:
        return QStringLiteral("mất kết nối tới máy chủ voice");
    default:
        return QStringLiteral("máy chủ voice đã kết thúc phiên");
    }
}

} // namespace tesselvoice::livekit
