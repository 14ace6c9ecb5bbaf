#include "remote_participant.h"

#include "room_core.h"

#include <QCoreApplication>
#include <QTimer>

#include <algorithm>
#include <mutex>

namespace tesselvoice::livekit {

namespace {

// Decoded 10 ms frames the engine keeps for a stream whose reader is late; older ones are dropped.
constexpr uint32_t kEngineQueueFrames = 4;

TrackKind trackKind(proto::TrackKind kind)
{
    return kind == proto::KIND_VIDEO ? TrackKind::Video : TrackKind::Audio;
}

} // namespace

// ---- LkAudioTrack ----------------------------------------------------------------------------

/// The main thread's end of the detector on the engine's thread: a change there is posted here,
/// and is dropped once the track has let go of this.
struct LkAudioTrack::SpeakingRelay {
    LkAudioTrack* track;
};

LkAudioTrack::LkAudioTrack(std::shared_ptr<FfiClient> client, QString sid, OwnedHandle track)
    : m_client(std::move(client)), m_sid(std::move(sid)), m_track(std::move(track)),
      m_mediaId(QStringLiteral("%1/%2").arg(m_sid).arg(m_track.id()))
{
}

LkAudioTrack::~LkAudioTrack()
{
    stop();
}

QCoro::Task<> LkAudioTrack::setVolume(double volume)
{
    if (!m_playout)
        throw ServiceError(QStringLiteral("track âm thanh %1 không còn được nhận").arg(m_sid));
    m_playout->setVolume(volume); // the mix keeps it within what it plays
    co_return;
}

void LkAudioTrack::startPlayout(media::AudioEngine& audio)
{
    proto::FfiRequest request;
    auto* stream = request.mutable_new_audio_stream();
    stream->set_track_handle(m_track.id());
    stream->set_type(proto::AUDIO_STREAM_NATIVE);
    stream->set_sample_rate(media::kSampleRate);
    stream->set_num_channels(media::kChannels);
    // Frames as the decoder makes them (10 ms), not cut again by the engine. Its queue after the
    // decoder holds a few frames only: the jitter buffer behind it does the buffering, and a
    // backlog there would be latency nobody can see.
    stream->set_queue_size_frames(kEngineQueueFrames);
    const auto response = m_client->request(request);
    m_stream = OwnedHandle(m_client, response.new_audio_stream().stream().handle().id());
    m_playout = audio.addPlayoutStream();
    // Silent until its volume is set: the pass that sets it runs a moment later on the main loop,
    // and a far player must not be heard at full loudness meanwhile.
    m_playout->setVolume(0.0);
    m_relay = std::make_shared<SpeakingRelay>(SpeakingRelay{this});
    m_client->setAudioSink(
        m_stream.id(),
        [playout = m_playout, received = m_received, activity = m_activity, feeding = std::make_shared<std::mutex>(),
         relay = std::weak_ptr<SpeakingRelay>(m_relay)](std::span<const int16_t> samples, int rate, int channels) {
            if (rate != media::kSampleRate || channels != media::kChannels)
                return;
            playout->push(samples);
            received->fetch_add(samples.size(), std::memory_order_relaxed);
            bool changed = false;
            {
                // A stream's frames may reach us on any of the engine's threads: the detector's
                // state is for one of them at a time.
                std::lock_guard lock(*feeding);
                changed = activity->feed(samples);
            }
            auto* app = QCoreApplication::instance(); // none once the program is on its way out
            if (changed && app) {
                QMetaObject::invokeMethod(
                    app,
                    [relay] {
                        if (auto alive = relay.lock())
                            alive->track->updateSpeaking();
                    },
                    Qt::QueuedConnection);
            }
        });
}

void LkAudioTrack::updateSpeaking()
{
    // The engine's stream goes on delivering frames while the sender is silent or muted (its
    // decoder fills in what does not come), so the detector always hears the voice stop.
    const bool speaking = m_activity->speaking();
    if (speaking == m_speaking)
        return;
    m_speaking = speaking;
    if (m_onSpeaking)
        m_onSpeaking();
}

void LkAudioTrack::stop()
{
    if (m_stream) {
        m_client->removeAudioSink(m_stream.id());
        m_stream.reset();
    }
    m_relay.reset();
    m_speaking = false;
    m_playout.reset();
    m_track.reset();
}

// ---- LkPublication ---------------------------------------------------------------------------

LkPublication::LkPublication(std::weak_ptr<RoomCore> core, const proto::OwnedTrackPublication& owned)
    : m_core(std::move(core)), m_sid(text(owned.info().sid())), m_kind(trackKind(owned.info().kind())),
      m_muted(owned.info().muted())
{
    if (auto c = m_core.lock())
        m_handle = OwnedHandle(c->client, owned.handle().id());
}

QCoro::Task<> LkPublication::subscribe()
{
    auto core = m_core.lock();
    if (!core || !core->connected() || !m_handle)
        throw notConnected();
    if (m_track || !subscriptionAllowed() || m_requested)
        co_return;
    m_requested = true;
    try {
        requestTrack(*core);
    } catch (...) {
        m_requested = false; // refused: nothing is standing
        throw;
    }
}

void LkPublication::requestTrack(RoomCore& core)
{
    // The server loses a subscription asked for again right after it was let go (the track then
    // never comes, and asking once more changes nothing): the request waits until a second has
    // passed since the unsubscribe.
    if (m_resubscribeAfter.hasExpired()) {
        m_sendPending = false;
        setSubscribed(core, true);
        return;
    }
    if (std::exchange(m_sendPending, true))
        return;
    std::weak_ptr<LkPublication> weak = weak_from_this();
    QTimer::singleShot(std::max<qint64>(m_resubscribeAfter.remainingTime(), 0), [weak] {
        auto self = weak.lock();
        if (!self || !self->m_sendPending)
            return;
        self->m_sendPending = false;
        auto room = self->m_core.lock();
        if (self->m_requested && !self->m_track && self->m_handle && room && room->connected()) {
            try {
                self->setSubscribed(*room, true);
            } catch (const ServiceError&) {
                self->m_requested = false; // refused: the next subscribe asks again
            }
        }
    });
}

QCoro::Task<> LkPublication::unsubscribe()
{
    constexpr qint64 kResubscribePauseMs = 1000;
    if (!subscriptionAllowed())
        co_return;
    if (!m_track) {
        // A request still outstanding is withdrawn, so that the next subscribe is sent anew.
        if (!m_requested)
            co_return;
        m_requested = false;
        const bool sent = !std::exchange(m_sendPending, false);
        auto core = m_core.lock();
        if (sent && core && core->connected() && m_handle) {
            setSubscribed(*core, false);
            m_resubscribeAfter.setRemainingTime(kResubscribePauseMs);
        }
        co_return;
    }
    m_requested = false;
    m_sendPending = false;
    m_failuresInARow = 0;
    auto core = m_core.lock();
    if (core && core->connected() && m_handle) {
        setSubscribed(*core, false);
        m_resubscribeAfter.setRemainingTime(kResubscribePauseMs);
    }
    std::shared_ptr<RemoteTrack> dropped = dropTrack();
    if (core) {
        auto participant = core->participantOf(this);
        RoomEvent event{RoomEvent::Type::TrackUnsubscribed, participant, shared_from_this(), std::move(dropped)};
        core->postEvent(std::move(event));
        core->speakingMayHaveChanged(participant, true); // it can no longer be heard talking
    }
}

void LkPublication::attach(std::shared_ptr<LkAudioTrack> track)
{
    if (m_track)
        m_track->stop();
    m_track = std::move(track);
    m_requested = true; // a track that came unasked is still ours to let go
    // It came after all: whatever failed before, it is subscribed and can be let go.
    m_retryPause = QDeadlineTimer(0);
    m_failuresInARow = 0;
}

void LkPublication::subscriptionFailed()
{
    constexpr qint64 kFirstPauseMs = 1000;
    constexpr qint64 kLongestPauseMs = 60'000;
    m_requested = false;
    m_sendPending = false;
    const int doublings = std::min(m_failuresInARow, 6);
    m_retryPause.setRemainingTime(std::min(kFirstPauseMs << doublings, kLongestPauseMs));
    ++m_failuresInARow;
}

std::shared_ptr<LkAudioTrack> LkPublication::dropTrack()
{
    auto track = std::move(m_track);
    m_track.reset();
    // Whoever let go of it (we, the server, a withdrawn permission), it is asked for anew.
    if (track) {
        m_requested = false;
        m_sendPending = false;
    }
    if (track)
        track->stop();
    return track;
}

void LkPublication::teardown()
{
    dropTrack();
    m_handle.reset();
}

void LkPublication::setSubscribed(RoomCore& core, bool subscribe)
{
    proto::FfiRequest request;
    request.mutable_set_subscribed()->set_subscribe(subscribe);
    request.mutable_set_subscribed()->set_publication_handle(m_handle.id());
    core.client->request(request);
}

// ---- LkRemoteParticipant ---------------------------------------------------------------------

LkRemoteParticipant::LkRemoteParticipant(OwnedHandle handle, const proto::ParticipantInfo& info)
    : m_handle(std::move(handle)), m_sid(text(info.sid())), m_identity(text(info.identity())), m_name(text(info.name()))
{
}

bool LkRemoteParticipant::updateSpeaking()
{
    const bool speaking = std::any_of(m_publications.begin(), m_publications.end(), [](const auto& publication) {
        return publication->audioTrack() && publication->audioTrack()->speaking();
    });
    return std::exchange(m_speaking, speaking) != speaking;
}

std::vector<std::shared_ptr<RemoteTrackPublication>> LkRemoteParticipant::audioTrackPublications() const
{
    return m_audio;
}

void LkRemoteParticipant::add(std::shared_ptr<LkPublication> publication)
{
    if (publication->kind() == TrackKind::Audio)
        m_audio.push_back(publication);
    m_publications.push_back(std::move(publication));
}

void LkRemoteParticipant::remove(const std::shared_ptr<LkPublication>& publication)
{
    std::erase(m_publications, publication);
    std::erase_if(m_audio, [&](const auto& audio) { return audio.get() == publication.get(); });
}

std::shared_ptr<LkPublication> LkRemoteParticipant::find(const QString& sid) const
{
    for (const auto& publication : m_publications)
        if (publication->sid() == sid)
            return publication;
    return nullptr;
}

void LkRemoteParticipant::teardown()
{
    for (const auto& publication : m_publications)
        publication->teardown();
    m_handle.reset();
    m_speaking = false;
}

} // namespace tesselvoice::livekit
