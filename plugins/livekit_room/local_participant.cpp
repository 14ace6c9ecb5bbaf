#include "local_participant.h"

#include "app/platform/audio_engine.h"
#include "engine_audio_processing.h"
#include "ffi_client.h"
#include "room_core.h"
#include "silence_gate.h"

#include <QCoreApplication>

#include <algorithm>
#include <array>
#include <atomic>

namespace tesselvoice::livekit {

namespace {

/// What the mix played, on its way from the playout thread to the echo canceller. The playout
/// thread must not wait or allocate, and the canceller's far-end call takes the lock that the
/// capture thread holds while it processes a microphone frame: so the playout tap only copies each
/// frame into this fixed single-producer ring, and the capture thread feeds what has come to the
/// canceller before each microphone frame. A frame with no room (capture stalled for 320 ms) is
/// left out, which costs the canceller a little precision.
class FarEndFeed {
public:
    /// Playout thread.
    void push(std::span<const int16_t> frame)
    {
        const size_t w = m_write.load(std::memory_order_relaxed);
        if (frame.size() != media::kFrameSamples || w - m_read.load(std::memory_order_acquire) == kFrames)
            return;
        std::copy(frame.begin(), frame.end(), m_frames[w % kFrames].begin());
        const auto [low, high] = std::minmax_element(frame.begin(), frame.end());
        if (std::max(-int{*low}, int{*high}) > kSilentPeak)
            m_heard.fetch_add(1, std::memory_order_relaxed);
        m_write.store(w + 1, std::memory_order_release);
    }

    /// How many frames have been played that were not silent: when this stays as it was, nothing
    /// has been heard meanwhile (also when nothing plays at all).
    [[nodiscard]] size_t heardFrames() const { return m_heard.load(std::memory_order_relaxed); }

    /// Capture thread: hands every frame that has come, oldest first, to `feed`.
    template <class Feed>
    void drain(Feed&& feed)
    {
        const size_t w = m_write.load(std::memory_order_acquire);
        size_t r = m_read.load(std::memory_order_relaxed);
        for (; r != w; ++r)
            feed(std::span<int16_t>(m_frames[r % kFrames]));
        m_read.store(r, std::memory_order_release);
    }

private:
    static constexpr size_t kFrames = 32;
    static constexpr int kSilentPeak = 8; // about -72 dBFS
    std::array<std::array<int16_t, media::kFrameSamples>, kFrames> m_frames{};
    alignas(64) std::atomic<size_t> m_write{0};
    alignas(64) std::atomic<size_t> m_read{0};
    std::atomic<size_t> m_heard{0};
};

/// What the capture thread does with each microphone frame: feeds the canceller what was played
/// meanwhile, cleans the frame up, when there is audio processing, measures it and hands it to the
/// engine's audio source unless the gate holds it back as silence. A frame the processing fails on
/// goes out as it was captured: a call with some echo beats a silent microphone.
class MicrophoneSender {
public:
    MicrophoneSender(std::weak_ptr<FfiClient> client, uint64_t source,
                     std::shared_ptr<EngineAudioProcessing> processing, std::shared_ptr<FarEndFeed> farEnd,
                     std::shared_ptr<VoiceActivity> activity, std::function<void()> speakingChanged,
                     std::shared_ptr<SilenceGate> gate)
        : m_client(std::move(client)), m_source(source), m_processing(std::move(processing)),
          m_farEnd(std::move(farEnd)), m_activity(std::move(activity)), m_speakingChanged(std::move(speakingChanged)),
          m_gate(std::move(gate))
    {
    }

    void operator()(std::span<const int16_t> frame)
    {
        const auto client = m_client.lock();
        if (!client)
            return;
        std::span<const int16_t> out = frame;
        // Nothing to say and nothing played for half a second (longer than a room's echo lasts):
        // neither direction of the processing has anything to do.
        if (m_farEnd) {
            const size_t heard = m_farEnd->heardFrames();
            m_quietTicks = heard == m_heardBefore ? m_quietTicks + 1 : 0;
            m_heardBefore = heard;
        }
        const bool rest =
            m_gate && m_processing && m_farEnd && m_gate->mayRest(frame) && m_quietTicks > kEchoTailFrames;
        if (m_processing && m_farEnd) {
            m_farEnd->drain([this, rest](std::span<const int16_t> played) {
                if (rest)
                    return;
                try {
                    m_processing->processPlayout(played);
                } catch (const ServiceError&) {
                    // A frame the canceller misses costs it a little precision, nothing more.
                }
            });
        }
        if (rest) {
            m_gate->rest();
            measure(frame); // as quiet as the room: the level falls and speech ends
            return;
        }
        if (m_processing && frame.size() == m_frame.size()) {
            std::copy(frame.begin(), frame.end(), m_frame.begin());
            try {
                m_processing->processCapture(m_frame);
                out = m_frame;
            } catch (const ServiceError&) {
                // sent unprocessed
            }
        }
        measure(out);
        const auto send = [&](std::span<const int16_t> samples) {
            client->captureFrame(m_source, samples, media::kSampleRate, media::kChannels);
        };
        if (m_gate)
            m_gate->push(out, send);
        else
            send(out);
    }

private:
    /// The level and the speaking state of what the others hear; a change goes to the main thread
    /// (a few times a second at most, when someone starts or stops talking).
    void measure(std::span<const int16_t> frame)
    {
        if (m_activity->feed(frame)) {
            if (auto* app = QCoreApplication::instance()) // none once the program is on its way out
                QMetaObject::invokeMethod(app, m_speakingChanged, Qt::QueuedConnection);
        }
    }

    static constexpr size_t kEchoTailFrames = 50;

    std::weak_ptr<FfiClient> m_client;
    uint64_t m_source;
    std::shared_ptr<EngineAudioProcessing> m_processing;
    std::shared_ptr<FarEndFeed> m_farEnd;
    std::shared_ptr<VoiceActivity> m_activity;
    std::function<void()> m_speakingChanged;             // posted to the main thread
    std::shared_ptr<SilenceGate> m_gate;                 // none: every frame goes out
    size_t m_heardBefore = 0;                            // the far end's heardFrames() at the last frame
    size_t m_quietTicks = 0;                             // microphone frames since something was heard played
    std::array<int16_t, media::kFrameSamples> m_frame{}; // processed in place, so no allocation per frame
};

} // namespace

LkLocalParticipant::LkLocalParticipant(std::weak_ptr<RoomCore> core, OwnedHandle handle, QString identity)
    : m_core(std::move(core)), m_handle(std::move(handle)), m_identity(std::move(identity))
{
}

QCoro::Task<> LkLocalParticipant::setMicrophoneEnabled(bool enabled)
{
    return setMicrophone(std::static_pointer_cast<LkLocalParticipant>(shared()), enabled);
}

CancelListen LkLocalParticipant::listen(std::function<void(const ParticipantEvent&)> handler)
{
    const int id = m_nextListener++;
    m_listeners.emplace(id, std::move(handler));
    std::weak_ptr<LkLocalParticipant> weak = std::static_pointer_cast<LkLocalParticipant>(shared());
    return [weak, id]() { return cancel(weak, id); };
}

void LkLocalParticipant::setSpeaking(bool speaking)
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

void LkLocalParticipant::stopCapture()
{
    auto core = m_core.lock();
    if (m_capturing && core && core->audio) {
        core->audio->stopCapture();
        if (m_tapped)
            core->audio->setPlayoutTap({});
    }
    m_capturing = false;
    m_tapped = false;
    // No frame comes any more: the level falls to the floor and nobody talks (said on the event
    // loop, as the capture thread says it, not in the middle of whoever stopped the capture).
    m_activity->reset();
    postSpeaking();
}

void LkLocalParticipant::postSpeaking()
{
    if (auto* app = QCoreApplication::instance())
        QMetaObject::invokeMethod(app, speakingCheck(), Qt::QueuedConnection);
}

std::function<void()> LkLocalParticipant::speakingCheck()
{
    std::weak_ptr<LkLocalParticipant> weak = std::static_pointer_cast<LkLocalParticipant>(shared());
    return [weak] {
        if (auto self = weak.lock())
            self->setSpeaking(self->m_capturing && self->m_activity->speaking());
    };
}

void LkLocalParticipant::teardown()
{
    stopCapture();
    m_publication.reset();
    m_track.reset();
    m_source.reset();
    m_handle.reset();
    m_published = false;
}

void LkLocalParticipant::setSubscriptionPermission(RoomCore& core, bool allowEveryone)
{
    proto::FfiRequest request;
    auto* permissions = request.mutable_set_track_subscription_permissions();
    permissions->set_local_participant_handle(m_handle.id());
    permissions->set_all_participants_allowed(allowEveryone);
    core.client->request(request);
}

QCoro::Task<> LkLocalParticipant::republish(std::shared_ptr<LkLocalParticipant> self)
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
            throw ServiceError(QStringLiteral("thư viện LiveKit không trả lời khi gỡ microphone"));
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

QCoro::Task<> LkLocalParticipant::cancel(std::weak_ptr<LkLocalParticipant> weak, int id)
{
    if (auto self = weak.lock())
        self->m_listeners.erase(id);
    co_return;
}

QCoro::Task<> LkLocalParticipant::setMicrophone(std::shared_ptr<LkLocalParticipant> self, bool enabled)
{
    auto core = self->m_core.lock();
    if (!core || !core->connected())
        throw notConnected();
    if (!enabled) {
        // Also while the first publish is on its way: it then ends muted, without capture.
        self->m_wanted = false;
        if (self->m_published)
            self->mute(*core, true);
        self->stopCapture();
        co_return;
    }
    if (self->m_publishing)
        throw ServiceError(QStringLiteral("microphone vẫn đang được phát lên phòng"));
    self->m_wanted = true;
    if (!self->m_published) {
        self->m_publishing = true;
        try {
            co_await self->publish(core);
        } catch (...) {
            self->m_publishing = false;
            throw;
        }
        self->m_publishing = false;
        if (!self->m_wanted) {
            self->mute(*core, true); // turned off meanwhile
            co_return;
        }
    } else
        self->mute(*core, false);
    self->startCapture(*core);
}

void LkLocalParticipant::mute(RoomCore& core, bool muted)
{
    proto::FfiRequest request;
    request.mutable_local_track_mute()->set_track_handle(m_track.id());
    request.mutable_local_track_mute()->set_mute(muted);
    core.client->request(request);
}

void LkLocalParticipant::startCapture(RoomCore& core)
{
    if (m_capturing || !core.audio)
        return;
    auto processing = core.microphoneProcessing();
    std::shared_ptr<FarEndFeed> farEnd;
    if (processing) {
        // The far end of the echo canceller: what we play is what the microphone hears back.
        farEnd = std::make_shared<FarEndFeed>();
        core.audio->setPlayoutTap([farEnd](std::span<const int16_t> frame) { farEnd->push(frame); });
    }
    try {
        core.audio->startCapture(
            MicrophoneSender(core.client, m_source.id(), processing, farEnd, m_activity, speakingCheck(),
                             core.options.sendSilence ? nullptr : std::make_shared<SilenceGate>()));
    } catch (...) {
        if (processing)
            core.audio->setPlayoutTap({});
        throw;
    }
    m_capturing = true;
    m_tapped = processing != nullptr;
    postSpeaking(); // a change the capture thread saw before this was told to nobody
}

QCoro::Task<> LkLocalParticipant::publish(std::shared_ptr<RoomCore> core)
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
        // No queue: each frame goes straight to the encoder on the capture device's clock. With a
        // queue the engine runs a 10 ms timer of its own and sends silence whenever our frame is
        // a moment late, which puts holes in the microphone on a loaded machine.
        source->set_queue_size_ms(0);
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
        throw ServiceError(QStringLiteral("thư viện LiveKit không trả lời khi phát microphone lên phòng"));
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

} // namespace tesselvoice::livekit
