#include "livekit_room.h"

#include "engine_audio_processing.h"
#include "ffi_client.h"
#include "owned_handle.h"

#include <QTimer>
#include <QtGlobal>

#include <algorithm>
#include <array>
#include <map>

namespace tesselvoice::livekit {

namespace {

QString text(const std::string& s)
{
    return QString::fromStdString(s);
}

ServiceError notConnected()
{
    return ServiceError(QStringLiteral("not connected to the room"));
}

TrackKind trackKind(proto::TrackKind kind)
{
    return kind == proto::KIND_VIDEO ? TrackKind::Video : TrackKind::Audio;
}

// How long the echo of a played frame takes to come back in a captured one, as far as our own
// buffers tell: the playout tap sees a frame as it is written to the output, where it waits behind
// the output stream's queue (30 ms) and the device's buffer (about 40 ms); its echo then reaches
// us in whole 10 ms capture frames. The canceller measures the true delay itself and follows it;
// this is where it starts looking, so the first seconds of a call are cancelled too.
constexpr int kEchoDelayMs = 30 + 40 + 10;

/// What the capture thread does with each microphone frame: cleans it up, when there is audio
/// processing, and hands it to the engine's audio source. A frame the processing fails on goes
/// out as it was captured: a call with some echo beats a silent microphone.
class MicrophoneSender {
public:
    MicrophoneSender(std::weak_ptr<FfiClient> client, uint64_t source,
                     std::shared_ptr<EngineAudioProcessing> processing)
        : m_client(std::move(client)), m_source(source), m_processing(std::move(processing))
    {
    }

    void operator()(std::span<const int16_t> frame)
    {
        const auto client = m_client.lock();
        if (!client)
            return;
        std::span<const int16_t> out = frame;
        if (m_processing && frame.size() == m_frame.size()) {
            std::copy(frame.begin(), frame.end(), m_frame.begin());
            try {
                m_processing->processCapture(m_frame);
                out = m_frame;
            } catch (const ServiceError&) {
                // sent unprocessed
            }
        }
        client->captureFrame(m_source, out, media::kSampleRate, media::kChannels);
    }

private:
    std::weak_ptr<FfiClient> m_client;
    uint64_t m_source;
    std::shared_ptr<EngineAudioProcessing> m_processing;
    std::array<int16_t, media::kFrameSamples> m_frame{}; // processed in place, so no allocation per frame
};

} // namespace

// ---- remote tracks ---------------------------------------------------------------------------

class LkAudioTrack final : public RemoteAudioTrack {
public:
    LkAudioTrack(std::shared_ptr<FfiClient> client, QString sid, OwnedHandle track)
        : m_client(std::move(client)), m_sid(std::move(sid)), m_track(std::move(track)),
          m_mediaId(QStringLiteral("%1/%2").arg(m_sid).arg(m_track.id()))
    {
    }
    ~LkAudioTrack() override { stop(); }

    [[nodiscard]] QString sid() const override { return m_sid; }
    [[nodiscard]] QString mediaStreamTrackId() const override { return m_mediaId; }

    QCoro::Task<> setVolume(double volume) override
    {
        if (!m_playout)
            throw ServiceError(QStringLiteral("the audio track %1 is no longer subscribed").arg(m_sid));
        m_playout->setVolume(std::clamp(volume, 0.0, 1.0));
        co_return;
    }

    /// Decodes the track at 48 kHz mono into a new stream of the audio engine's mix.
    void startPlayout(media::AudioEngine& audio)
    {
        proto::FfiRequest request;
        auto* stream = request.mutable_new_audio_stream();
        stream->set_track_handle(m_track.id());
        stream->set_type(proto::AUDIO_STREAM_NATIVE);
        stream->set_sample_rate(media::kSampleRate);
        stream->set_num_channels(media::kChannels);
        stream->set_frame_size_ms(10);
        const auto response = m_client->request(request);
        m_stream = OwnedHandle(m_client, response.new_audio_stream().stream().handle().id());
        m_playout = audio.addPlayoutStream();
        m_client->setAudioSink(m_stream.id(), [playout = m_playout](std::span<const int16_t> samples, int rate,
                                                                     int channels) {
            if (rate == media::kSampleRate && channels == media::kChannels)
                playout->push(samples);
        });
    }

    /// Leaves the mix at once and lets go of the engine's objects.
    void stop()
    {
        if (m_stream) {
            m_client->removeAudioSink(m_stream.id());
            m_stream.reset();
        }
        m_playout.reset();
        m_track.reset();
    }

private:
    std::shared_ptr<FfiClient> m_client;
    QString m_sid;
    OwnedHandle m_track;
    QString m_mediaId;
    OwnedHandle m_stream;
    std::shared_ptr<media::PlayoutStream> m_playout;
};

class LkVideoTrack final : public RemoteTrack {
public:
    LkVideoTrack(QString sid, OwnedHandle track) : m_sid(std::move(sid)), m_track(std::move(track)) {}
    [[nodiscard]] TrackKind kind() const override { return TrackKind::Video; }
    [[nodiscard]] QString sid() const override { return m_sid; }
    [[nodiscard]] QString mediaStreamTrackId() const override
    {
        return QStringLiteral("%1/%2").arg(m_sid).arg(m_track.id());
    }
    void stop() { m_track.reset(); }

private:
    QString m_sid;
    OwnedHandle m_track;
};

// ---- the shared state of one room --------------------------------------------------------------

class LkPublication;
class LkRemoteParticipant;
class LkLocalParticipant;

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
    std::shared_ptr<EngineAudioProcessing> processing;
    bool processingTried = false;

private:
    void onRoomEvent(const proto::RoomEvent& event);
    void teardown();
    std::shared_ptr<LkRemoteParticipant> findParticipant(const std::string& identity) const;
    void addParticipant(const proto::OwnedParticipant& owned,
                        const google::protobuf::RepeatedPtrField<proto::OwnedTrackPublication>* publications);
};

class LkPublication final : public RemoteTrackPublication, public std::enable_shared_from_this<LkPublication> {
public:
    LkPublication(std::weak_ptr<RoomCore> core, const proto::OwnedTrackPublication& owned)
        : m_core(std::move(core)), m_sid(text(owned.info().sid())), m_kind(trackKind(owned.info().kind()))
    {
        if (auto c = m_core.lock())
            m_handle = OwnedHandle(c->client, owned.handle().id());
    }

    [[nodiscard]] QString sid() const override { return m_sid; }
    [[nodiscard]] TrackKind kind() const override { return m_kind; }
    [[nodiscard]] bool subscriptionAllowed() const override { return m_allowed; }
    [[nodiscard]] std::shared_ptr<RemoteAudioTrack> track() const override { return m_track; }

    QCoro::Task<> subscribe() override
    {
        auto core = m_core.lock();
        if (!core || !core->connected() || !m_handle)
            throw notConnected();
        if (m_track || !m_allowed)
            co_return;
        setSubscribed(*core, true);
    }

    QCoro::Task<> unsubscribe() override;

    /// The engine refused a subscription: the publisher does not let us receive this track.
    void refuse() { m_allowed = false; }
    void attach(std::shared_ptr<LkAudioTrack> track)
    {
        if (m_track)
            m_track->stop();
        m_track = std::move(track);
    }
    std::shared_ptr<LkAudioTrack> dropTrack()
    {
        auto track = std::move(m_track);
        m_track.reset();
        if (track)
            track->stop();
        return track;
    }
    void teardown()
    {
        dropTrack();
        m_handle.reset();
    }

private:
    void setSubscribed(RoomCore& core, bool subscribe)
    {
        proto::FfiRequest request;
        request.mutable_set_subscribed()->set_subscribe(subscribe);
        request.mutable_set_subscribed()->set_publication_handle(m_handle.id());
        core.client->request(request);
    }

    std::weak_ptr<RoomCore> m_core;
    QString m_sid;
    TrackKind m_kind;
    OwnedHandle m_handle;
    bool m_allowed = true;
    std::shared_ptr<LkAudioTrack> m_track;
};

class LkRemoteParticipant final : public RemoteParticipant {
public:
    LkRemoteParticipant(OwnedHandle handle, const proto::ParticipantInfo& info)
        : m_handle(std::move(handle)), m_sid(text(info.sid())), m_identity(text(info.identity()))
    {
    }

    [[nodiscard]] QString sid() const override { return m_sid; }
    [[nodiscard]] QString identity() const override { return m_identity; }
    [[nodiscard]] std::vector<std::shared_ptr<RemoteTrackPublication>> audioTrackPublications() const override
    {
        std::vector<std::shared_ptr<RemoteTrackPublication>> audio;
        for (const auto& publication : publications)
            if (publication->kind() == TrackKind::Audio)
                audio.push_back(publication);
        return audio;
    }

    std::shared_ptr<LkPublication> find(const QString& sid) const
    {
        for (const auto& publication : publications)
            if (publication->sid() == sid)
                return publication;
        return nullptr;
    }
    void teardown()
    {
        for (const auto& publication : publications)
            publication->teardown();
        m_handle.reset();
    }

    std::vector<std::shared_ptr<LkPublication>> publications; // every kind

private:
    OwnedHandle m_handle;
    QString m_sid;
    QString m_identity;
};

class LkLocalParticipant final : public LocalParticipant {
public:
    LkLocalParticipant(std::weak_ptr<RoomCore> core, OwnedHandle handle, QString identity)
        : m_core(std::move(core)), m_handle(std::move(handle)), m_identity(std::move(identity))
    {
    }

    [[nodiscard]] QString identity() const override { return m_identity; }

    QCoro::Task<> setMicrophoneEnabled(bool enabled) override
    {
        return setMicrophone(std::static_pointer_cast<LkLocalParticipant>(shared()), enabled);
    }

    CancelListen listen(std::function<void(const ParticipantEvent&)> handler) override
    {
        const int id = m_nextListener++;
        m_listeners.emplace(id, std::move(handler));
        std::weak_ptr<LkLocalParticipant> weak = std::static_pointer_cast<LkLocalParticipant>(shared());
        return [weak, id]() { return cancel(weak, id); };
    }

    void setSpeaking(bool speaking)
    {
        if (speaking == m_speaking)
            return;
        m_speaking = speaking;
        const ParticipantEvent event{ParticipantEvent::Type::SpeakingChanged, speaking};
        auto listeners = m_listeners;
        for (const auto& [id, handler] : listeners)
            if (m_listeners.contains(id))
                handler(event);
    }

    void stopCapture()
    {
        auto core = m_core.lock();
        if (m_capturing && core && core->audio) {
            core->audio->stopCapture();
            if (m_tapped)
                core->audio->setPlayoutTap({});
        }
        m_capturing = false;
        m_tapped = false;
    }

    void teardown()
    {
        stopCapture();
        m_publication.reset();
        m_track.reset();
        m_source.reset();
        m_handle.reset();
        m_published = false;
    }

    void setSelf(std::weak_ptr<LocalParticipant> self) { m_self = std::move(self); }

    void setSubscriptionPermission(RoomCore& core, bool allowEveryone)
    {
        proto::FfiRequest request;
        auto* permissions = request.mutable_set_track_subscription_permissions();
        permissions->set_local_participant_handle(m_handle.id());
        permissions->set_all_participants_allowed(allowEveryone);
        core.client->request(request);
    }

    static QCoro::Task<> republish(std::shared_ptr<LkLocalParticipant> self)
    {
        auto core = self->m_core.lock();
        if (!core || !core->connected())
            throw notConnected();
        const bool wasCapturing = self->m_capturing || !self->m_published;
        self->stopCapture();
        if (self->m_published) {
            auto& client = core->client;
            const uint64_t asyncId = client->nextAsyncId();
            proto::FfiRequest request;
            auto* unpublish = request.mutable_unpublish_track();
            unpublish->set_local_participant_handle(self->m_handle.id());
            unpublish->set_track_sid(self->m_publicationSid.toStdString());
            unpublish->set_stop_on_unpublish(true);
            unpublish->set_request_async_id(asyncId);
            auto event = co_await client->send(request, asyncId);
            if (!event)
                throw ServiceError(QStringLiteral("withdrawing the microphone got no answer from the LiveKit engine"));
            if (event->unpublish_track().has_error())
                throw ServiceError(text(event->unpublish_track().error()));
            self->m_publication.reset();
            self->m_track.reset();
            self->m_source.reset();
            self->m_published = false;
        }
        co_await self->publish(core);
        if (wasCapturing)
            self->startCapture(*core);
    }

private:
    std::shared_ptr<LocalParticipant> shared() const { return m_self.lock(); }

    static QCoro::Task<> cancel(std::weak_ptr<LkLocalParticipant> weak, int id)
    {
        if (auto self = weak.lock())
            self->m_listeners.erase(id);
        co_return;
    }

    static QCoro::Task<> setMicrophone(std::shared_ptr<LkLocalParticipant> self, bool enabled)
    {
        auto core = self->m_core.lock();
        if (!core || !core->connected())
            throw notConnected();
        if (!enabled) {
            if (self->m_published)
                self->mute(*core, true);
            self->stopCapture();
            co_return;
        }
        if (self->m_publishing)
            throw ServiceError(QStringLiteral("the microphone is still being published"));
        if (!self->m_published) {
            self->m_publishing = true;
            try {
                co_await self->publish(core);
            } catch (...) {
                self->m_publishing = false;
                throw;
            }
            self->m_publishing = false;
        } else
            self->mute(*core, false);
        self->startCapture(*core);
    }

    void mute(RoomCore& core, bool muted)
    {
        proto::FfiRequest request;
        request.mutable_local_track_mute()->set_track_handle(m_track.id());
        request.mutable_local_track_mute()->set_mute(muted);
        core.client->request(request);
    }

    void startCapture(RoomCore& core)
    {
        if (m_capturing || !core.audio)
            return;
        auto processing = core.microphoneProcessing();
        if (processing) {
            // The far end of the echo canceller: what we play is what the microphone hears back.
            core.audio->setPlayoutTap([processing](std::span<const int16_t> frame) {
                try {
                    processing->processPlayout(frame);
                } catch (const ServiceError&) {
                    // A frame the canceller misses costs it a little precision, nothing more.
                }
            });
        }
        try {
            core.audio->startCapture(MicrophoneSender(core.client, m_source.id(), processing));
        } catch (...) {
            if (processing)
                core.audio->setPlayoutTap({});
            throw;
        }
        m_capturing = true;
        m_tapped = processing != nullptr;
    }

    QCoro::Task<> publish(std::shared_ptr<RoomCore> core)
    {
        auto& client = core->client;
        {
            proto::FfiRequest request;
            auto* source = request.mutable_new_audio_source();
            source->set_type(proto::AUDIO_SOURCE_NATIVE);
            // Frames arrive already processed (see microphoneProcessing); the engine adds nothing.
            source->mutable_options()->set_echo_cancellation(false);
            source->mutable_options()->set_noise_suppression(false);
            source->mutable_options()->set_auto_gain_control(false);
            source->set_sample_rate(media::kSampleRate);
            source->set_num_channels(media::kChannels);
            source->set_queue_size_ms(50);
            m_source = OwnedHandle(client, client->request(request).new_audio_source().source().handle().id());
        }
        {
            proto::FfiRequest request;
            request.mutable_create_audio_track()->set_name("microphone");
            request.mutable_create_audio_track()->set_source_handle(m_source.id());
            m_track = OwnedHandle(client, client->request(request).create_audio_track().track().handle().id());
        }
        const uint64_t asyncId = client->nextAsyncId();
        proto::FfiRequest request;
        auto* publish = request.mutable_publish_track();
        publish->set_local_participant_handle(m_handle.id());
        publish->set_track_handle(m_track.id());
        publish->set_request_async_id(asyncId);
        publish->mutable_options()->set_source(proto::SOURCE_MICROPHONE);
        publish->mutable_options()->set_dtx(true);
        publish->mutable_options()->set_red(true);
        auto event = co_await client->send(request, asyncId);
        if (!event)
            throw ServiceError(QStringLiteral("publishing the microphone got no answer from the LiveKit engine"));
        const auto& callback = event->publish_track();
        if (callback.has_error())
            throw ServiceError(text(callback.error()));
        if (!core->connected()) {
            // Left the room while publishing: the publication is of no use any more.
            client->dropHandle(callback.publication().handle().id());
            throw notConnected();
        }
        m_publication = OwnedHandle(client, callback.publication().handle().id());
        m_publicationSid = text(callback.publication().info().sid());
        m_published = true;
    }

    std::weak_ptr<RoomCore> m_core;
    std::weak_ptr<LocalParticipant> m_self;
    OwnedHandle m_handle;
    QString m_identity;
    OwnedHandle m_source;
    OwnedHandle m_track;
    OwnedHandle m_publication;
    QString m_publicationSid;
    bool m_published = false;
    bool m_publishing = false;
    bool m_capturing = false;
    bool m_tapped = false; // the playout tap is ours to clear
    bool m_speaking = false;
    std::map<int, std::function<void(const ParticipantEvent&)>> m_listeners;
    int m_nextListener = 1;
};

QCoro::Task<> LkPublication::unsubscribe()
{
    if (!m_track || !m_allowed)
        co_return;
    auto core = m_core.lock();
    if (core && core->connected() && m_handle)
        setSubscribed(*core, false);
    std::shared_ptr<RemoteTrack> dropped = dropTrack();
    if (core) {
        RoomEvent event{RoomEvent::Type::TrackUnsubscribed, core->participantOf(this), shared_from_this(),
                        std::move(dropped)};
        core->postEvent(std::move(event));
    }
}

// ---- RoomCore --------------------------------------------------------------------------------

QCoro::Task<> RoomCore::connect(std::shared_ptr<RoomCore> self, QString url, QString token, RoomOptions options)
{
    if (self->state != State::Idle)
        throw ServiceError(QStringLiteral("the room client is already in use"));
    self->client = FfiClient::acquire(self->options.libraryPath.isEmpty() ? FfiClient::defaultLibraryPath()
                                                                          : self->options.libraryPath);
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
        throw ServiceError(panic.isEmpty() ? QStringLiteral("the LiveKit engine gave no answer to the join") : panic);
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
        throw ServiceError(QStringLiteral("the room client was released while joining"));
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
    if (client && room)
        client->removeRoomHandler(room.id());
    if (local)
        local->teardown();
    local.reset();
    for (const auto& participant : remotes)
        participant->teardown();
    remotes.clear();
    room.reset();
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
        for (const auto& candidate : participant->publications)
            if (candidate.get() == publication)
                return participant;
    return nullptr;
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
            options.libraryPath);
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
            participant->publications.push_back(std::make_shared<LkPublication>(weak_from_this(), publication));
    remotes.push_back(std::move(participant));
}

void RoomCore::onRoomEvent(const proto::RoomEvent& event)
{
    if (state != State::Connected) {
        // After the session ended only its end matters; tracks that still arrive are let go.
        if (event.has_track_subscribed())
            client->dropHandle(event.track_subscribed().track().handle().id());
        if (event.has_participant_connected())
            client->dropHandle(event.participant_connected().info().handle().id());
        if (event.has_track_published())
            client->dropHandle(event.track_published().publication().handle().id());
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
        participant->teardown();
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
        // A publication that comes again starts over: allowed until the engine refuses it anew.
        if (auto previous = participant->find(text(published.publication().info().sid()))) {
            previous->teardown();
            std::erase(participant->publications, previous);
        }
        auto publication = std::make_shared<LkPublication>(weak_from_this(), published.publication());
        participant->publications.push_back(publication);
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
        std::erase(participant->publications, publication);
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
        if (publication)
            publication->refuse();
        out = {RoomEvent::Type::Other, participant, publication, nullptr};
        break;
    }
    case proto::RoomEvent::kActiveSpeakersChanged: {
        if (local) {
            const auto& speakers = event.active_speakers_changed().participant_identities();
            const std::string me = local->identity().toStdString();
            local->setSpeaking(std::find(speakers.begin(), speakers.end(), me) != speakers.end());
        }
        break;
    }
    case proto::RoomEvent::kLocalTrackSubscribed:
        if (localTrackSubscribed)
            localTrackSubscribed(text(event.local_track_subscribed().track_sid()));
        break;
    case proto::RoomEvent::kDisconnected:
    case proto::RoomEvent::kEos:
        state = State::Ended;
        if (local)
            local->stopCapture();
        out = {RoomEvent::Type::Disconnected, nullptr, nullptr, nullptr};
        break;
    default:
        break;
    }
    emitEvent(out);
}

// ---- LiveKitRoom -----------------------------------------------------------------------------

namespace {
ClientOptions withEnvironment(ClientOptions options)
{
    if (qEnvironmentVariable("TESSELVOICE_AUDIO_PROCESSING") == QLatin1String("off"))
        options.audioProcessing = false;
    return options;
}
} // namespace

LiveKitRoom::LiveKitRoom(std::shared_ptr<media::AudioEngine> audio, ClientOptions options)
    : m_core(std::make_shared<RoomCore>(std::move(audio), withEnvironment(std::move(options))))
{
}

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
    if (!audio)
        throw ServiceError(QStringLiteral("no audio engine is available"));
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
    requireAudio(m_core->audio).setInputDevice(deviceId);
    co_return;
}

QCoro::Task<> LiveKitRoom::switchAudioOutputDevice(QString deviceId)
{
    requireAudio(m_core->audio).setOutputDevice(deviceId);
    co_return;
}

void LiveKitRoom::setLocalTrackSubscribedHandler(std::function<void(const QString&)> handler)
{
    m_core->localTrackSubscribed = std::move(handler);
}

void LiveKitRoom::setSubscriptionPermission(bool allowEveryone)
{
    if (!m_core->connected() || !m_core->local)
        throw notConnected();
    m_core->local->setSubscriptionPermission(*m_core, allowEveryone);
}

QCoro::Task<> LiveKitRoom::republishMicrophone()
{
    if (!m_core->local)
        throw notConnected();
    return LkLocalParticipant::republish(m_core->local);
}

bool LiveKitRoom::isConnected() const
{
    return m_core->connected();
}

} // namespace tesselvoice::livekit
