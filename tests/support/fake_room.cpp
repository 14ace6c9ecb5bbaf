/*
 * Plays the part of a voice room for tests, with no network or audio. Media calls such as
 * connecting, subscribing or switching devices pass through a Gate, which records the call and
 * then lets it pass, makes it fail or holds it until the test releases it; the fake's state
 * changes only after the gate is passed. Events, track deliveries and the resumption of held calls
 * are queued on the room's event loop object, so a test sees them only once the event loop runs.
 * Failures and holds must be set up before the call they are meant for, because the outcome is
 * chosen when its Gate is built.
 */
#include "tests/support/fake_room.h"

#include "app/platform/failure.h"

#include <QMetaObject>

#include <algorithm>
#include <utility>

namespace tesselvoice::test {
namespace {

const char* kindName(MediaCall::Kind kind)
{
    switch (kind) {
    case MediaCall::Kind::Connect:
        return "Connect";
    case MediaCall::Kind::Disconnect:
        return "Disconnect";
    case MediaCall::Kind::SetMicrophoneEnabled:
        return "SetMicrophoneEnabled";
    case MediaCall::Kind::ListAudioInputs:
        return "ListAudioInputs";
    case MediaCall::Kind::ListAudioOutputs:
        return "ListAudioOutputs";
    case MediaCall::Kind::SwitchAudioInput:
        return "SwitchAudioInput";
    case MediaCall::Kind::SwitchAudioOutput:
        return "SwitchAudioOutput";
    case MediaCall::Kind::Subscribe:
        return "Subscribe";
    case MediaCall::Kind::Unsubscribe:
        return "Unsubscribe";
    case MediaCall::Kind::SetVolume:
        return "SetVolume";
    }
    return "?";
}

// Callers keep the returned pointer in their coroutine frame, so the room cannot be destroyed
// while their call is held at the gate.
std::shared_ptr<FakeRoom> roomOrFail(const std::weak_ptr<FakeRoom>& room)
{
    auto locked = room.lock();
    if (!locked)
        throw ServiceError(QStringLiteral("the room client is gone"));
    return locked;
}

/// What RoomFactory hands out: a room of its own that forwards to the shared fake, so the test
/// keeps its handle on the fake while the state owns the client.
class RoomHandle : public Room {
public:
    explicit RoomHandle(std::shared_ptr<FakeRoom> room) : m_room(std::move(room)) {}
    // The forwards return the fake's own task rather than being coroutines themselves. A pending
    // call therefore does not depend on this handle: the fake's coroutine frame keeps the FakeRoom
    // alive even if the handle is destroyed.
    QCoro::Task<> connect(QString url, QString token, RoomOptions options) override
    {
        return m_room->connect(std::move(url), std::move(token), options);
    }
    [[nodiscard]] std::shared_ptr<LocalParticipant> localParticipant() const override
    {
        return m_room->localParticipant();
    }
    [[nodiscard]] std::vector<std::shared_ptr<RemoteParticipant>> remoteParticipants() const override
    {
        return m_room->remoteParticipants();
    }
    CancelListen listen(std::function<void(const RoomEvent&)> handler) override
    {
        return m_room->listen(std::move(handler));
    }
    QCoro::Task<> disconnect() override { return m_room->disconnect(); }
    void release() override { m_room->release(); }
    QCoro::Task<std::vector<AudioDevice>> audioInputDevices() override { return m_room->audioInputDevices(); }
    QCoro::Task<std::vector<AudioDevice>> audioOutputDevices() override { return m_room->audioOutputDevices(); }
    QCoro::Task<> switchAudioInputDevice(QString deviceId) override
    {
        return m_room->switchAudioInputDevice(std::move(deviceId));
    }
    QCoro::Task<> switchAudioOutputDevice(QString deviceId) override
    {
        return m_room->switchAudioOutputDevice(std::move(deviceId));
    }

private:
    std::shared_ptr<FakeRoom> m_room;
};

} // namespace

// GoogleTest finds PrintTo by argument-dependent lookup, so both overloads must stay in the
// namespace of MediaCall.
void PrintTo(MediaCall::Kind kind, std::ostream* out)
{
    *out << kindName(kind);
}

// The value is printed only for the two kinds that use it: a volume call gives "SetVolume(A-media,
// 0.5)", a subscription just "Subscribe(A)".
void PrintTo(const MediaCall& call, std::ostream* out)
{
    *out << kindName(call.kind) << "(" << call.target.toStdString();
    if (call.kind == MediaCall::Kind::SetVolume || call.kind == MediaCall::Kind::SetMicrophoneEnabled)
        *out << ", " << call.value;
    *out << ")";
}

MediaCall subscribeCall(const QString& sid)
{
    return {MediaCall::Kind::Subscribe, sid, 0};
}
MediaCall unsubscribeCall(const QString& sid)
{
    return {MediaCall::Kind::Unsubscribe, sid, 0};
}
// The target here is the media track ID, not the publication's sid. For a publication "A"
// subscribe calls carry "A" but volume calls "A-media", which matters when matching a failure by
// target.
MediaCall volumeCall(const QString& mediaTrackId, double volume)
{
    return {MediaCall::Kind::SetVolume, mediaTrackId, volume};
}

// ---- Gate ---------------------------------------------------------------------------------------

FakeRoom::Gate::Gate(FakeRoom& room, MediaCall call) : m_room(&room)
{
    // Recorded before the outcome is known, so failed and held calls show up in calls() as well.
    room.m_calls.push_back(call);
    // A released room refuses the call before the failure rules are looked at, so no rule's
    // remaining count is used up.
    if (room.m_released) {
        m_failure = QStringLiteral("the room client was released");
        return;
    }
    // The first matching rule wins, in the order failCalls() added them. A rule with an empty
    // target matches every call of its kind.
    for (auto it = room.m_failures.begin(); it != room.m_failures.end(); ++it) {
        if (it->kind != call.kind || (!it->target.isEmpty() && it->target != call.target))
            continue;
        m_failure = it->text;
        // With times = 2 the first match leaves 1 and the second reaches 0 and removes the rule. A
        // rule that starts at 0 or below is never counted down and goes on failing calls. The
        // erase invalidates the iterator, so the loop must be left right after it.
        if (it->times > 0 && --it->times == 0)
            room.m_failures.erase(it);
        return;
    }
    // Reached only when no failure applies: a call of a held kind that also matches a failure rule
    // fails without being held.
    if (room.holding(call.kind))
        m_held = std::make_shared<Held>(Held{std::move(call), {}, std::nullopt});
}

// The Held record is shared between the room's list and this gate. That is how failHeld() can
// write a failure into it that await_resume() then finds.
void FakeRoom::Gate::await_suspend(std::coroutine_handle<> waiter)
{
    m_held->waiter = waiter;
    m_room->m_held.push_back(m_held);
}

// Throws inside the awaiting coroutine, so the code after its co_await does not run and the fake's
// state stays as it was. The first failure was chosen when the gate was built, the second while
// the call was held.
void FakeRoom::Gate::await_resume()
{
    if (m_failure)
        throw ServiceError(*m_failure);
    if (m_held && m_held->failure)
        throw ServiceError(*m_held->failure);
}

// ---- FakeAudioTrack -----------------------------------------------------------------------------

FakeAudioTrack::FakeAudioTrack(std::weak_ptr<FakeRoom> room, QString sid, QString mediaTrackId)
    : m_room(std::move(room)), m_sid(std::move(sid)), m_mediaTrackId(std::move(mediaTrackId))
{
}

QCoro::Task<> FakeAudioTrack::setVolume(double volume)
{
    auto room = roomOrFail(m_room);
    FakeRoom::Gate call = room->gate(volumeCall(m_mediaTrackId, volume));
    co_await call;
    m_volume = volume;
}

// ---- FakePublication ----------------------------------------------------------------------------

FakePublication::FakePublication(std::weak_ptr<FakeRoom> room, std::weak_ptr<FakeParticipant> participant, QString sid)
    : m_room(std::move(room)), m_participant(std::move(participant)), m_sid(sid),
      m_mediaTrackId(sid + QStringLiteral("-media"))
{
}

QCoro::Task<> FakePublication::subscribe()
{
    // Keeps the publication alive while the call is held, since the members are used again after
    // the co_await.
    auto self = shared_from_this();
    auto room = roomOrFail(m_room);
    FakeRoom::Gate call = room->gate(subscribeCall(m_sid));
    co_await call;
    // Checked after the gate, so what counts is the state when the call gets through, not when it
    // was made. Subscribing without permission still succeeds, but no track follows; a repeat
    // while one is pending asks for nothing more.
    if (m_track || !m_allowed || m_pending)
        co_return;
    m_pending = true;
    // Without automatic delivery the request stays pending until deliverTrack() is called.
    if (room->m_autoDeliver) {
        std::weak_ptr<FakePublication> weak = self;
        // The track comes in a later turn of the event loop, which leaves room for an unsubscribe
        // in between. Subscribe, unsubscribe and subscribe again may queue two deliveries; the
        // first one brings the track and the second finds nothing pending.
        room->later([weak] {
            if (auto publication = weak.lock())
                publication->deliverTrack();
        });
    }
}

QCoro::Task<> FakePublication::unsubscribe()
{
    auto self = shared_from_this();
    auto room = roomOrFail(m_room);
    FakeRoom::Gate call = room->gate(unsubscribeCall(m_sid));
    co_await call;
    if (!m_allowed)
        co_return;
    if (!m_track) {
        m_pending = false; // withdrawn: the track it asked for does not come
        co_return;
    }
    // The track is taken off the publication before the event is queued, so handlers find the
    // publication without one. The event itself keeps the dropped track alive for them.
    auto dropped = std::move(m_track);
    m_track.reset();
    room->raiseEvent(RoomEvent{RoomEvent::Type::TrackUnsubscribed, m_participant.lock(), self, dropped});
}

void FakePublication::deliverTrack()
{
    auto room = m_room.lock();
    if (!room || !m_pending)
        return;
    // The request is used up even if permission has been withdrawn meanwhile; granting it again
    // brings no track without a new subscribe().
    m_pending = false;
    if (!m_allowed || m_track)
        return;
    // Each delivery makes a new track object with the same IDs, so a volume set on an earlier
    // track does not carry over.
    m_track = std::make_shared<FakeAudioTrack>(m_room, m_sid, m_mediaTrackId);
    // The track is there before the event that announces it, as with the real client.
    room->raiseEvent(RoomEvent{RoomEvent::Type::TrackSubscribed, m_participant.lock(), shared_from_this(), m_track});
}

// Withdrawing permission drops the current track and announces it, with no call recorded. Granting
// it only lets a later subscribe() or a still pending request succeed.
void FakePublication::setSubscriptionAllowed(bool allowed)
{
    m_allowed = allowed;
    if (allowed || !m_track)
        return;
    auto dropped = std::move(m_track);
    m_track.reset();
    if (auto room = m_room.lock())
        room->raiseEvent(RoomEvent{RoomEvent::Type::TrackUnsubscribed, m_participant.lock(), shared_from_this(),
                                   dropped});
}

// ---- FakeParticipant ----------------------------------------------------------------------------

FakeParticipant::FakeParticipant(std::weak_ptr<FakeRoom> room, QString sid, QString identity)
    : m_room(std::move(room)), m_sid(std::move(sid)), m_identity(std::move(identity))
{
}

std::vector<std::shared_ptr<RemoteTrackPublication>> FakeParticipant::audioTrackPublications() const
{
    return m_audio;
}

void FakeParticipant::setSpeaking(bool speaking)
{
    // std::exchange stores the new value and returns the old one, so an event is raised only on a
    // real change.
    if (std::exchange(m_speaking, speaking) == speaking)
        return;
    if (auto room = m_room.lock())
        room->raiseEvent(RoomEvent{RoomEvent::Type::ActiveSpeakersChanged, shared_from_this()});
}

// Raises no event, which suits participants that are set up before the code under test reads the
// room; publishAudio() is the variant that announces the publication.
std::shared_ptr<FakePublication> FakeParticipant::addAudioPublication(const QString& sid, bool subscriptionAllowed)
{
    auto publication = std::make_shared<FakePublication>(m_room, weak_from_this(), sid);
    publication->m_allowed = subscriptionAllowed;
    m_publications.push_back(publication);
    m_audio.push_back(publication);
    return publication;
}

std::shared_ptr<FakePublication> FakeParticipant::publishAudio(const QString& sid)
{
    auto publication = addAudioPublication(sid);
    if (auto room = m_room.lock())
        room->raiseEvent(RoomEvent{RoomEvent::Type::TrackPublished, shared_from_this(), publication, nullptr});
    return publication;
}

// Silent as well: no event is raised, and a publication that someone still holds keeps its track.
void FakeParticipant::removePublication(const QString& sid)
{
    std::erase_if(m_publications, [&](const auto& p) { return p->sid() == sid; });
    std::erase_if(m_audio, [&](const auto& p) { return p->sid() == sid; });
}

std::shared_ptr<FakePublication> FakeParticipant::publication(const QString& sid) const
{
    for (const auto& p : m_publications) {
        if (p->sid() == sid)
            return p;
    }
    return nullptr;
}

// ---- FakeLocalParticipant -----------------------------------------------------------------------

FakeLocalParticipant::FakeLocalParticipant(std::weak_ptr<FakeRoom> room, QString identity)
    : m_room(std::move(room)), m_identity(std::move(identity))
{
}

QCoro::Task<> FakeLocalParticipant::setMicrophoneEnabled(bool enabled)
{
    auto room = roomOrFail(m_room);
    FakeRoom::Gate call = room->gate({MediaCall::Kind::SetMicrophoneEnabled, {}, enabled ? 1.0 : 0.0});
    co_await call;
    // Whether the participant counts as speaking is compared across the change, so switching the
    // microphone raises an event only if it alters that result. setHeard() follows the same rule.
    const bool wasSpeaking = speaking();
    m_microphoneEnabled = enabled;
    if (speaking() != wasSpeaking)
        raiseEvent({ParticipantEvent::Type::SpeakingChanged, speaking()});
}

void FakeLocalParticipant::setHeard(double level, bool speaking)
{
    const bool wasSpeaking = this->speaking();
    m_level = level;
    m_speaking = speaking;
    if (this->speaking() != wasSpeaking)
        raiseEvent({ParticipantEvent::Type::SpeakingChanged, this->speaking()});
}

CancelListen FakeLocalParticipant::listen(std::function<void(const ParticipantEvent&)> handler)
{
    const int id = m_nextListener++;
    m_listeners.emplace_back(id, std::move(handler));
    // The cancel body never suspends and QCoro tasks start at once, so the listener is gone when
    // the call returns.
    return [this, room = m_room, id]() -> QCoro::Task<> {
        // The local participant lives as long as its room.
        if (room.lock())
            std::erase_if(m_listeners, [id](const auto& l) { return l.first == id; });
        co_return;
    };
}

void FakeLocalParticipant::raiseEvent(const ParticipantEvent& event)
{
    auto room = m_room.lock();
    if (!room)
        return;
    room->later([this, event] {
        // The list is copied at delivery, not when the event is raised: a listener cancelled in
        // between gets nothing, one added in between does. The copy also lets handlers cancel
        // during the loop.
        const auto listeners = m_listeners;
        for (const auto& [id, handler] : listeners)
            handler(event);
    });
}

// ---- FakeRoom -----------------------------------------------------------------------------------

std::shared_ptr<FakeRoom> FakeRoom::create(QString localIdentity)
{
    auto room = std::shared_ptr<FakeRoom>(new FakeRoom());
    // Made after the room has its shared owner, because the participant takes a weak pointer to
    // it.
    room->m_local = std::make_shared<FakeLocalParticipant>(room, std::move(localIdentity));
    return room;
}

FakeRoom::FakeRoom() = default;

FakeRoom::~FakeRoom() = default;

// Work runs in the order it was queued. Qt discards queued calls whose context object is
// destroyed, so work that captures a bare `this` does not outlive the room.
void FakeRoom::later(std::function<void()> work)
{
    QMetaObject::invokeMethod(&m_loop, std::move(work), Qt::QueuedConnection);
}

bool FakeRoom::holding(MediaCall::Kind kind) const
{
    return std::find(m_holding.begin(), m_holding.end(), kind) != m_holding.end();
}

std::shared_ptr<FakeParticipant> FakeRoom::addParticipant(const QString& identity)
{
    auto participant =
        std::make_shared<FakeParticipant>(weak_from_this(), QStringLiteral("PA_%1").arg(++m_nextParticipant), identity);
    m_participants.push_back(participant);
    return participant;
}

void FakeRoom::removeParticipant(const std::shared_ptr<FakeParticipant>& participant)
{
    std::erase(m_participants, participant);
}

void FakeRoom::setAudioDevices(std::vector<AudioDevice> inputs, std::vector<AudioDevice> outputs)
{
    m_inputs = std::move(inputs);
    m_outputs = std::move(outputs);
}

// Rules are appended, so an earlier general rule hides a later specific one until it is used up.
// After a one-time rule for any Subscribe and then one for "A", the first subscribe to "A" fails
// with the first text, the next with the second.
void FakeRoom::failCalls(MediaCall::Kind kind, QString text, QString target, int times)
{
    m_failures.push_back({kind, std::move(text), std::move(target), times});
}

void FakeRoom::holdCalls(MediaCall::Kind kind)
{
    if (!holding(kind))
        m_holding.push_back(kind);
}

std::vector<MediaCall> FakeRoom::heldCalls() const
{
    std::vector<MediaCall> calls;
    for (const auto& h : m_held)
        calls.push_back(h->call);
    return calls;
}

// Resumes the waiters in the order they were held, on later turns of the event loop rather than
// inside this call. The kinds stay on hold, so a new call of the same kind is held again.
void FakeRoom::releaseHeld()
{
    auto held = std::move(m_held);
    m_held.clear();
    for (auto& h : held)
        later([h] { h->waiter.resume(); });
}

void FakeRoom::failHeld(const QString& text)
{
    // The failure must be stored before the release, since await_resume() reads it when the waiter
    // wakes.
    for (auto& h : m_held)
        h->failure = text;
    releaseHeld();
}

std::vector<MediaCall> FakeRoom::calls(std::initializer_list<MediaCall::Kind> kinds) const
{
    std::vector<MediaCall> selected;
    for (const auto& call : m_calls) {
        if (std::find(kinds.begin(), kinds.end(), call.kind) != kinds.end())
            selected.push_back(call);
    }
    return selected;
}

std::vector<MediaCall> FakeRoom::mixerCalls() const
{
    return calls({MediaCall::Kind::Subscribe, MediaCall::Kind::Unsubscribe, MediaCall::Kind::SetVolume});
}

void FakeRoom::raiseEvent(RoomEvent event)
{
    // Listeners are looked up at delivery, as for the local participant. One that is cancelled by
    // an earlier handler during the same delivery still receives this event, as the loop runs over
    // the copy.
    later([this, event = std::move(event)] {
        // A handler may cancel itself (or others) while the event is delivered.
        const auto listeners = m_listeners;
        for (const auto& [id, handler] : listeners)
            handler(event);
    });
}

QCoro::Task<> FakeRoom::connect(QString url, QString token, RoomOptions options)
{
    auto self = shared_from_this();
    Gate call = gate({MediaCall::Kind::Connect, url, 0});
    co_await call;
    m_joined = true;
    m_options = options;
    m_token = std::move(token);
}

std::shared_ptr<LocalParticipant> FakeRoom::localParticipant() const
{
    return m_local;
}

std::vector<std::shared_ptr<RemoteParticipant>> FakeRoom::remoteParticipants() const
{
    // Reads are counted even when they fail. This call bypasses the gate: it is not in calls(),
    // cannot be held and throws straight to the caller. With the failure count at 2, two reads
    // throw and the third returns the list.
    ++m_participantListReads;
    if (m_participantListFailures > 0) {
        --m_participantListFailures;
        throw ServiceError(QStringLiteral("the participant list is unavailable"));
    }
    return {m_participants.begin(), m_participants.end()};
}

CancelListen FakeRoom::listen(std::function<void(const RoomEvent&)> handler)
{
    const int id = m_nextListener++;
    m_listeners.emplace_back(id, std::move(handler));
    // The cancel function holds the room weakly, so keeping it does not prolong the room's life,
    // and calling it after the room is gone does nothing.
    std::weak_ptr<FakeRoom> weak = weak_from_this();
    return [weak, id]() -> QCoro::Task<> {
        if (auto room = weak.lock())
            std::erase_if(room->m_listeners, [id](const auto& l) { return l.first == id; });
        co_return;
    };
}

QCoro::Task<> FakeRoom::disconnect()
{
    auto self = shared_from_this();
    Gate call = gate({MediaCall::Kind::Disconnect, {}, 0});
    co_await call;
    m_joined = false;
}

// Takes effect at once without a gate and is not recorded. Gates built from now on fail; calls
// already held keep the outcome they were given.
void FakeRoom::release()
{
    m_released = true;
    m_joined = false;
}

QCoro::Task<std::vector<AudioDevice>> FakeRoom::audioInputDevices()
{
    auto self = shared_from_this();
    Gate call = gate({MediaCall::Kind::ListAudioInputs, {}, 0});
    co_await call;
    co_return std::vector<AudioDevice>(m_inputs); // a copy: GCC 12 moves from a member named in co_return
}

QCoro::Task<std::vector<AudioDevice>> FakeRoom::audioOutputDevices()
{
    auto self = shared_from_this();
    Gate call = gate({MediaCall::Kind::ListAudioOutputs, {}, 0});
    co_await call;
    co_return std::vector<AudioDevice>(m_outputs);
}

QCoro::Task<> FakeRoom::switchAudioInputDevice(QString deviceId)
{
    auto self = shared_from_this();
    // The ID is copied into the recorded call, which leaves deviceId intact to be moved into the
    // selection once the gate is passed.
    Gate call = gate({MediaCall::Kind::SwitchAudioInput, deviceId, 0});
    co_await call;
    m_selectedInput = std::move(deviceId);
}

QCoro::Task<> FakeRoom::switchAudioOutputDevice(QString deviceId)
{
    auto self = shared_from_this();
    Gate call = gate({MediaCall::Kind::SwitchAudioOutput, deviceId, 0});
    co_await call;
    m_selectedOutput = std::move(deviceId);
}

// ---- FakeRoomFactory ----------------------------------------------------------------------------

std::unique_ptr<Room> FakeRoomFactory::createRoom()
{
    // A room prepared in m_next is used for one createRoom() only; later calls make fresh ones.
    // The pointer kept in m_created lets a test reach the fake after the client that wraps it is
    // destroyed.
    auto room = m_next ? std::move(m_next) : FakeRoom::create();
    m_next.reset();
    m_created.push_back(room);
    return std::make_unique<RoomHandle>(std::move(room));
}

} // namespace tesselvoice::test
