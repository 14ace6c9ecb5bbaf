/*
 * Runs one cubeb stream from opening to teardown and does the audio work of its callbacks. Each
 * data callback works out whether this stream may play the mix, judging by the primary, owner and
 * timing values it shares with the other streams. The owner fills the device buffer from the
 * mixer, fades in after a takeover and passes played and captured samples on in 10 ms pairs; a
 * stream that is not the owner plays out its tail and then silence. Errors from the audio library
 * come through the state callback and are reported once.
 */
#include "plugins/webrtc_media/duplex_stream.h"

#include "app/platform/failure.h"

#include <cubeb/cubeb.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <span>
#include <thread>

namespace tesselvoice::media {

namespace {
// The device position running ahead of what was written by more than this is a gap in the
// output, not the audio library's interpolation of its clock.
constexpr uint64_t kDrySlack = 2 * kSampleRate / 1000;

// Used for both directions, so the sample format has to match the int16_t casts in dataCallback,
// and one frame is one sample throughout.
cubeb_stream_params voiceParams()
{
    cubeb_stream_params params{};
    params.format = CUBEB_SAMPLE_S16NE;
    params.rate = kSampleRate;
    params.channels = kChannels;
    params.layout = CUBEB_LAYOUT_MONO;
    params.prefs = CUBEB_STREAM_PREF_NONE;
    return params;
}

// The text follows the caller's `what` and a colon in the ServiceError; codes without a case of
// their own get the general "audio system unavailable" text.
QString cubebErrorText(int error)
{
    switch (error) {
    case CUBEB_ERROR_INVALID_FORMAT:
        return QStringLiteral("thiết bị không nhận 48 kHz mono");
    case CUBEB_ERROR_INVALID_PARAMETER:
        return QStringLiteral("hệ thống âm thanh từ chối thiết lập của luồng");
    case CUBEB_ERROR_NOT_SUPPORTED:
        return QStringLiteral("hệ thống âm thanh không làm được việc này");
    case CUBEB_ERROR_DEVICE_UNAVAILABLE:
        return QStringLiteral("thiết bị không khả dụng");
    default:
        return QStringLiteral("hệ thống âm thanh không khả dụng");
    }
}
} // namespace

DuplexStream::DuplexStream(const Config& config, StreamShared& shared, std::function<void()> onError)
    : m_config(config), m_shared(shared), m_onError(std::move(onError))
{
}

std::unique_ptr<DuplexStream> DuplexStream::open(cubeb* context, const Config& config, StreamShared& shared,
                                                 std::function<void()> onError, const QString& what)
{
    // The stream's own address is the callbacks' user pointer, so it lives on the heap and must
    // stay there; moving the unique_ptr does not move it. Ownership from here on also means a
    // throw below cleans up.
    std::unique_ptr<DuplexStream> stream(new DuplexStream(config, shared, std::move(onError)));
    cubeb_stream_params input = voiceParams();
    cubeb_stream_params output = voiceParams();
    int rv = cubeb_stream_init(context, &stream->m_stream, "Tessel Voice",
                               config.capture ? static_cast<cubeb_devid>(config.input) : nullptr,
                               config.capture ? &input : nullptr,
                               config.playout ? static_cast<cubeb_devid>(config.output) : nullptr,
                               config.playout ? &output : nullptr, config.latencyFrames, &DuplexStream::dataCallback,
                               &DuplexStream::stateCallback, stream.get());
    if (rv != CUBEB_OK) {
        // With no handle, the destructor neither stops nor destroys anything.
        stream->m_stream = nullptr;
        throw ServiceError(QStringLiteral("%1: %2").arg(what, cubebErrorText(rv)));
    }
    // Callbacks can run before this returns. Until the stream is named primary or owner, they only
    // write silence.
    rv = cubeb_stream_start(stream->m_stream);
    if (rv != CUBEB_OK)
        throw ServiceError(QStringLiteral("%1: %2").arg(what, cubebErrorText(rv)));
    return stream;
}

DuplexStream::~DuplexStream()
{
    // Callbacks use this object's members, so they must have ended before the handle and the
    // members go.
    stop();
    if (m_stream != nullptr)
        cubeb_stream_destroy(m_stream);
}

void DuplexStream::stop()
{
    if (m_stream == nullptr || m_stopped)
        return;
    m_stopped = true;
    cubeb_stream_stop(m_stream);
}

int64_t DuplexStream::now()
{
    // A steady clock, so times stored by one stream can be compared in another's callback and
    // changes of the wall clock do not matter.
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

uint32_t DuplexStream::outputLatency() const
{
    uint32_t latency = 0;
    if (m_stream == nullptr || !m_config.playout || cubeb_stream_get_latency(m_stream, &latency) != CUBEB_OK)
        return 0;
    return latency;
}

long DuplexStream::dataCallback(cubeb_stream* /*stream*/, void* user, const void* input, void* output, long frames)
{
    return static_cast<DuplexStream*>(user)->onData(static_cast<const int16_t*>(input), static_cast<int16_t*>(output),
                                                    frames);
}

void DuplexStream::stateCallback(cubeb_stream* /*stream*/, void* user, cubeb_state state)
{
    static_cast<DuplexStream*>(user)->onState(state);
}

void DuplexStream::onState(cubeb_state state)
{
    // The exchange lets only the first error through, so m_onError runs at most once per stream.
    if (state != CUBEB_STATE_ERROR || m_failed.exchange(true, std::memory_order_acq_rel))
        return;
    if (m_onError)
        m_onError();
}

long DuplexStream::onData(const int16_t* input, int16_t* output, long frames)
{
    const auto n = static_cast<size_t>(std::max(frames, 0L));
    const int64_t now = DuplexStream::now();
    const DuplexStream* owner = m_shared.owner.load(std::memory_order_acquire);
    const DuplexStream* previous = owner;
    const int64_t stall = std::chrono::nanoseconds(kStall).count();
    // The first callback, or one more than kStall (60 ms) after the last, starts a new run. With
    // callbacks every 10 ms the run reaches kSteady at the eleventh; a 70 ms gap sets it back to
    // zero.
    if (m_runStart == 0 || now - m_lastRun > stall)
        m_runStart = now;
    m_lastRun = now;
    if (m_shared.primary.load(std::memory_order_acquire) == this) {
        m_shared.primaryRan.store(now, std::memory_order_release);
        const bool othersPlay = owner != nullptr && owner != this &&
                                now - m_shared.mixedAt.load(std::memory_order_relaxed) < stall &&
                                !m_shared.mixedCapturing.load(std::memory_order_relaxed);
        // The local owner changes too, so the check below lets this same callback mix.
        if (owner != this && (!othersPlay || now - m_runStart >= std::chrono::nanoseconds(kSteady).count()))
            m_shared.owner.store(owner = this, std::memory_order_release);
    }
    // A stream that is not the owner never touches the flag, thanks to the short circuit. An owner
    // that finds it held, because the previous owner is still mixing, plays no mix this time and
    // tries again in its next callback.
    if (owner != this || m_shared.mixing.exchange(true, std::memory_order_acquire)) {
        if (output != nullptr) {
            playOutTail(output, n);
            // Silence counts as written too, or queued() and checkRunningDry() would compare the
            // device position with too small a total.
            m_written += n;
        }
        m_owned = false;
        // The full count is returned even for silence, since cubeb takes a smaller one as the end
        // of the stream and drains it.
        return frames;
    }
    if (!m_owned) {
        m_fadeInLeft = kFade; // taking the mix (again): fade in over the other's fade-out
        m_tailPlayed = 0;
        // What the previous owner still has queued plays first; this stream's own queue (its
        // silence so far) counts towards that.
        const int64_t othersLeft = m_shared.mixedUntil.load(std::memory_order_relaxed) - now;
        const auto othersSamples = othersLeft > 0 && previous != nullptr && previous != this
                                       ? static_cast<uint64_t>(othersLeft) * kSampleRate / 1'000'000'000
                                       : 0;
        const uint64_t own = output != nullptr ? queued() : 0;
        // If the other stream has 20 ms left (960 samples) and this one has 480 queued, 480
        // samples of silence go first, so the mix starts as the other's ends.
        m_leadLeft = othersSamples > own ? static_cast<size_t>(othersSamples - own) : 0;
    }

    if (const int late = m_shared.stallNextCallbackMs.exchange(0, std::memory_order_relaxed); late > 0)
        std::this_thread::sleep_for(std::chrono::milliseconds(late));

    if (output != nullptr) {
        checkRunningDry();
        // The lead may span callbacks: 700 samples with n = 480 give one silent callback, then 220
        // zeros and 260 samples of mix.
        const size_t lead = std::min(n, m_leadLeft);
        std::fill_n(output, lead, int16_t{0});
        m_leadLeft -= lead;
        const std::span<int16_t> out(output + lead, n - lead);
        m_shared.mixer->mix(out);
        // The first samples of a stream that took the mix over from another fade in over the
        // other's fade-out; a fresh start fades in as well (the streams in the mix do too).
        for (size_t i = 0; m_fadeInLeft > 0 && i < out.size(); ++i, --m_fadeInLeft) {
            // Rises from 1/144 on the first sample to 1 on the last; the count carries over when a
            // callback is shorter than the fade.
            const auto step = static_cast<float>(kFade - m_fadeInLeft + 1) / static_cast<float>(kFade);
            out[i] = static_cast<int16_t>(static_cast<float>(out[i]) * step);
        }
        // Keep the last kFade samples played.
        if (n >= kFade) {
            std::memcpy(m_tail.data(), output + n - kFade, kFade * sizeof(int16_t));
        } else {
            // With n = 100, the newest 44 old samples move to the front and the 100 new ones
            // follow. The ranges can overlap, hence memmove.
            std::memmove(m_tail.data(), m_tail.data() + n, (kFade - n) * sizeof(int16_t));
            std::memcpy(m_tail.data() + kFade - n, output, n * sizeof(int16_t));
        }
        m_written += n;
        const uint64_t ahead = queued();
        m_shared.mixedUntil.store(now + static_cast<int64_t>(ahead * 1'000'000'000 / kSampleRate),
                                  std::memory_order_relaxed);
        m_shared.mixedAt.store(now, std::memory_order_relaxed);
        m_shared.mixedCapturing.store(input != nullptr, std::memory_order_relaxed);
    }
    m_owned = true;
    m_hasPlayed = true;
    assemble(input, output, n);
    // Released only after assemble(), because the flag also keeps the hand-off ring to one
    // producer.
    m_shared.mixing.store(false, std::memory_order_release);
    return frames;
}

void DuplexStream::playOutTail(int16_t* output, size_t frames)
{
    // Before it owned the mix there is nothing to play out; after it gave the mix up, its last
    // samples played backwards (so the signal goes on from where it was) fade to silence.
    std::fill(output, output + frames, int16_t{0});
    if (!m_hasPlayed)
        return;
    // Reads m_tail from its newest sample back, with gain falling from 144/145 to 1/145.
    // m_tailPlayed persists, so a fade cut off by a short buffer continues in the next callback
    // and silence follows it.
    for (size_t i = 0; i < frames && m_tailPlayed < kFade; ++i, ++m_tailPlayed) {
        const float gain = static_cast<float>(kFade - m_tailPlayed) / static_cast<float>(kFade + 1);
        output[i] = static_cast<int16_t>(static_cast<float>(m_tail[kFade - 1 - m_tailPlayed]) * gain);
    }
}

uint64_t DuplexStream::queued() const
{
    // Written and not yet played, by the device's position.
    uint64_t position = 0;
    // A position at or past m_written would wrap the unsigned subtraction, so it counts as an
    // empty queue.
    if (cubeb_stream_get_position(m_stream, &position) != CUBEB_OK || position >= m_written)
        return 0;
    return m_written - position;
}

void DuplexStream::checkRunningDry()
{
    // The device's position passing what was written means it played silence of its own in
    // between: the mix came too late. Counted once per gap.
    uint64_t position = 0;
    if (cubeb_stream_get_position(m_stream, &position) != CUBEB_OK)
        return;
    // Runs before this callback's samples are added to m_written. The slack is 96 samples each
    // way: with 4800 written, position 4897 counts as a gap, and m_dry clears only once the
    // position is more than 96 behind, so jitter around the edge is not counted again.
    if (position > m_written + kDrySlack) {
        if (!m_dry)
            m_shared.outputUnderruns.fetch_add(1, std::memory_order_relaxed);
        m_dry = true;
    } else if (position + kDrySlack < m_written) {
        m_dry = false;
    }
}

void DuplexStream::assemble(const int16_t* captured, const int16_t* played, size_t frames)
{
    CaptureHandoff& handoff = *m_shared.handoff;
    bool published = false;
    size_t done = 0;
    while (done < frames) {
        // Device periods need not match 10 ms: with 100 samples gathered and 700 arriving, 380
        // complete a pair and 320 wait for the next callback.
        const size_t take = std::min(frames - done, kFrame - m_pairFill);
        if (played != nullptr)
            std::memcpy(m_played.data() + m_pairFill, played + done, take * sizeof(int16_t));
        else
            std::fill_n(m_played.data() + m_pairFill, take, int16_t{0});
        if (captured != nullptr)
            std::memcpy(m_captured.data() + m_pairFill, captured + done, take * sizeof(int16_t));
        m_pairFill += take;
        done += take;
        if (m_pairFill < kFrame)
            break;
        // Reset whether or not the ring has room, so a full ring costs this whole pair and the
        // next one still starts on a frame boundary.
        m_pairFill = 0;
        if (FramePair* slot = handoff.slot()) {
            slot->played = m_played;
            slot->captured = m_captured;
            // Without capture m_captured keeps old samples, so this flag tells whether they count.
            slot->hasCapture = captured != nullptr;
            handoff.publish();
            published = true;
        } else {
            handoff.countDropped();
        }
    }
    // One wake after the loop serves all pairs published in this callback.
    if (published)
        handoff.wake();
}

} // namespace tesselvoice::media
