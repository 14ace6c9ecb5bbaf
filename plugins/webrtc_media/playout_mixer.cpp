#include "plugins/webrtc_media/playout_mixer.h"

#include "plugins/webrtc_media/jitter_buffer.h"

#include <algorithm>
#include <atomic>
#include <cmath>

namespace tesselvoice::media {

/// One remote track's place in the mix: its jitter buffer, its target volume (written by the main
/// thread) and the gain ramp that the mixer walks towards that target. Owned by the mixer; the
/// caller's handle is an alias of it whose release retires it.
class MixerStream final : public PlayoutStream {
public:
    explicit MixerStream(const PlayoutMixer& mixer) : m_mixer(mixer) {}

    void push(std::span<const int16_t> samples) override
    {
        std::lock_guard lock(m_pushLock);
        m_buffer.write(samples);
    }

    void setVolume(double volume) override
    {
        // NaN and negatives mean silence; up to twice the stream's loudness, which the output's
        // limiter keeps from clipping when it adds up.
        const double clamped = volume > 0.0 ? std::min(volume, PlayoutMixer::kMaxVolume) : 0.0;
        m_targetGain.store(static_cast<float>(clamped), std::memory_order_relaxed);
    }

    [[nodiscard]] double volume() const override { return m_targetGain.load(std::memory_order_relaxed); }

    [[nodiscard]] PlayoutStats stats() const override
    {
        std::lock_guard lock(m_mixer.m_lock);
        return statsLocked();
    }

    [[nodiscard]] PlayoutStats statsLocked() const { return m_buffer.stats(); }

    /// Adds the next sum.size() samples of this stream, scaled, to `sum`. Called by the mixer with
    /// its lock held; `scratch` is at least as long as `sum`.
    void mixInto(std::span<float> sum, std::span<int16_t> scratch)
    {
        const size_t got = m_buffer.read(scratch.first(sum.size()));

        // The ramp runs on the mixer's clock whether or not samples are queued, so a volume set
        // before a stream's first samples arrive is already in place when they play.
        const float target = m_retiring ? 0.0f : m_targetGain.load(std::memory_order_relaxed);
        if (target != m_rampTarget) {
            m_rampTarget = target;
            m_rampLeft = PlayoutMixer::kRampSamples;
            m_rampStep = (target - m_gain) / static_cast<float>(PlayoutMixer::kRampSamples);
        }

        // Ramp first (the gain of each sample computed from the ramp's start, so the loop has no
        // chain from one sample to the next), then the rest at the settled gain. The buffer fills
        // all of scratch (silence where it has nothing), so every sample is mixed.
        const size_t ramp = std::min(sum.size(), static_cast<size_t>(m_rampLeft));
        const float start = m_gain;
        const float step = m_rampStep;
        const int rampMixed = static_cast<int>(ramp); // an int index vectorises
        for (int i = 0; i < rampMixed; ++i)
            sum[static_cast<size_t>(i)] +=
                static_cast<float>(scratch[static_cast<size_t>(i)]) * (start + step * static_cast<float>(i + 1));
        m_rampLeft -= static_cast<int>(ramp);
        m_gain = m_rampLeft == 0 ? m_rampTarget : start + step * static_cast<float>(ramp);

        const float gain = m_gain;
        if (gain == 0.0f || got == 0)
            return;
        for (size_t i = ramp; i < sum.size(); ++i)
            sum[i] += static_cast<float>(scratch[i]) * gain;
    }

    /// Mixer's lock held.
    void restart() { m_buffer.restart(); }
    void retire() { m_retiring = true; }
    [[nodiscard]] bool retiring() const { return m_retiring; }
    /// Retired and faded out: nothing more of it can be heard.
    [[nodiscard]] bool finished() const { return m_retiring && m_gain == 0.0f && m_rampLeft == 0; }

private:
    const PlayoutMixer& m_mixer;
    std::mutex m_pushLock;
    JitterBuffer m_buffer;
    std::atomic<float> m_targetGain{1.0f};
    // Mixer's lock held.
    bool m_retiring = false;
    float m_gain = 0.0f; // a new stream starts silent and ramps to its volume
    float m_rampTarget = 0.0f;
    float m_rampStep = 0.0f;
    int m_rampLeft = 0;
};

std::shared_ptr<PlayoutMixer> PlayoutMixer::create()
{
    return std::shared_ptr<PlayoutMixer>(new PlayoutMixer());
}

PlayoutMixer::PlayoutMixer()
{
    m_streams.reserve(128);
    m_removed.reserve(128);
}

PlayoutMixer::~PlayoutMixer() = default;

std::shared_ptr<PlayoutStream> PlayoutMixer::addStream()
{
    freeRemoved();
    auto stream = std::make_shared<MixerStream>(*this);
    {
        std::lock_guard lock(m_lock);
        m_streams.push_back(stream);
    }
    // The caller's handle: the same object, whose last release retires it instead of freeing it.
    MixerStream* raw = stream.get();
    return {raw, [mixer = shared_from_this(), stream = std::move(stream)](PlayoutStream*) { mixer->retire(stream); }};
}

void PlayoutMixer::retire(const std::shared_ptr<MixerStream>& stream)
{
    {
        std::lock_guard lock(m_lock);
        stream->retire();
        if (!m_mixing) {
            const auto it = std::find(m_streams.begin(), m_streams.end(), stream);
            if (it != m_streams.end())
                removeLocked(static_cast<size_t>(it - m_streams.begin()));
        }
    }
    freeRemoved();
}

void PlayoutMixer::removeLocked(size_t index)
{
    m_removed.push_back(std::move(m_streams[index]));
    m_streams.erase(m_streams.begin() + static_cast<std::ptrdiff_t>(index));
    if (m_streams.empty() && m_onEmpty)
        m_onEmpty();
}

void PlayoutMixer::freeRemoved()
{
    std::vector<std::shared_ptr<MixerStream>> gone;
    {
        std::lock_guard lock(m_lock);
        if (m_removed.empty())
            return;
        gone.assign(std::make_move_iterator(m_removed.begin()), std::make_move_iterator(m_removed.end()));
        m_removed.clear();
    }
}

void PlayoutMixer::pause()
{
    {
        std::lock_guard lock(m_lock);
        m_mixing = false;
        for (size_t i = m_streams.size(); i-- > 0;) {
            if (m_streams[i]->retiring())
                removeLocked(i);
            else
                m_streams[i]->restart(); // what came meanwhile is late: the next device starts anew
        }
    }
    freeRemoved();
}

size_t PlayoutMixer::streamCount() const
{
    std::lock_guard lock(m_lock);
    return m_streams.size();
}

std::vector<PlayoutStats> PlayoutMixer::streamStats() const
{
    std::lock_guard lock(m_lock);
    std::vector<PlayoutStats> stats;
    for (const auto& stream : m_streams)
        if (!stream->retiring())
            stats.push_back(stream->statsLocked());
    return stats;
}

void PlayoutMixer::setOnEmpty(std::function<void()> onEmpty)
{
    std::lock_guard lock(m_lock);
    m_onEmpty = std::move(onEmpty);
}

void PlayoutMixer::mix(std::span<int16_t> out)
{
    while (!out.empty()) {
        const size_t n = std::min(out.size(), kMaxBlock);
        const std::span<float> sum(m_sum.data(), n);
        std::fill(sum.begin(), sum.end(), 0.0f);
        {
            std::lock_guard lock(m_lock);
            m_mixing = true;
            for (const auto& stream : m_streams)
                stream->mixInto(sum, m_samples);
            // Faded-out streams leave; their memory is freed later, off this thread.
            for (size_t i = m_streams.size(); i-- > 0;)
                if (m_streams[i]->finished())
                    removeLocked(i);
        }
        if (const size_t limited = m_limiter.process(sum))
            m_limitedSamples.fetch_add(limited, std::memory_order_relaxed);
        // Round half away from zero, then saturate (the limiter leaves nothing to saturate but a
        // rounding's worth); in this form the compiler vectorises it.
        for (size_t i = 0; i < n; ++i) {
            const int rounded = static_cast<int>(sum[i] + std::copysign(0.5f, sum[i]));
            out[i] = static_cast<int16_t>(std::clamp(rounded, -32768, 32767));
        }
        out = out.subspan(n);
    }
}

} // namespace tesselvoice::media
