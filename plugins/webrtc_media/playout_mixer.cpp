#include "plugins/webrtc_media/playout_mixer.h"

#include "plugins/webrtc_media/jitter_buffer.h"

#include <algorithm>
#include <atomic>
#include <cmath>

namespace tesselvoice::media {

/// One remote track's place in the mix: its jitter buffer, its target volume (written by the main
/// thread) and the gain ramp that the mixer walks towards that target.
class MixerStream final : public PlayoutStream {
public:
    explicit MixerStream(std::shared_ptr<PlayoutMixer> mixer) : m_mixer(std::move(mixer)) {}

    ~MixerStream() override { m_mixer->detach(this); }

    void push(std::span<const int16_t> samples) override
    {
        std::lock_guard lock(m_pushLock);
        m_buffer.write(samples);
    }

    void setVolume(double volume) override
    {
        // NaN and negatives mean silence; above 1.0 would only push the mix into saturation.
        const double clamped = volume > 0.0 ? std::min(volume, 1.0) : 0.0;
        m_targetGain.store(static_cast<float>(clamped), std::memory_order_relaxed);
    }

    [[nodiscard]] double volume() const override { return m_targetGain.load(std::memory_order_relaxed); }

    /// Adds the next sum.size() samples of this stream, scaled, to `sum`. Called by the mixer with
    /// its lock held; `scratch` is at least as long as `sum`.
    void mixInto(std::span<float> sum, std::span<int16_t> scratch)
    {
        const size_t got = m_buffer.read(scratch.first(sum.size()));

        // The ramp runs on the mixer's clock whether or not samples are queued, so a volume set
        // before a stream's first samples arrive is already in place when they play.
        const float target = m_targetGain.load(std::memory_order_relaxed);
        if (target != m_rampTarget) {
            m_rampTarget = target;
            m_rampLeft = PlayoutMixer::kRampSamples;
            m_rampStep = (target - m_gain) / static_cast<float>(PlayoutMixer::kRampSamples);
        }

        // Ramp first (the gain of each sample computed from the ramp's start, so the loop has no
        // chain from one sample to the next), then the rest at the settled gain.
        const size_t ramp = std::min(sum.size(), static_cast<size_t>(m_rampLeft));
        const float start = m_gain;
        const float step = m_rampStep;
        const int rampMixed = static_cast<int>(std::min(ramp, got)); // an int index vectorises
        for (int i = 0; i < rampMixed; ++i)
            sum[static_cast<size_t>(i)] +=
                static_cast<float>(scratch[static_cast<size_t>(i)]) * (start + step * static_cast<float>(i + 1));
        m_rampLeft -= static_cast<int>(ramp);
        m_gain = m_rampLeft == 0 ? m_rampTarget : start + step * static_cast<float>(ramp);

        const float gain = m_gain;
        if (gain == 0.0f)
            return;
        for (size_t i = ramp; i < got; ++i)
            sum[i] += static_cast<float>(scratch[i]) * gain;
    }

private:
    std::shared_ptr<PlayoutMixer> m_mixer;
    std::mutex m_pushLock;
    JitterBuffer m_buffer;
    std::atomic<float> m_targetGain{1.0f};
    // Ramp state: consumer only.
    float m_gain = 1.0f;
    float m_rampTarget = 1.0f;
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
}

PlayoutMixer::~PlayoutMixer() = default;

std::shared_ptr<PlayoutStream> PlayoutMixer::addStream()
{
    auto stream = std::make_shared<MixerStream>(shared_from_this());
    attach(stream.get());
    return stream;
}

void PlayoutMixer::attach(MixerStream* stream)
{
    std::lock_guard lock(m_lock);
    m_streams.push_back(stream);
}

void PlayoutMixer::detach(MixerStream* stream)
{
    std::lock_guard lock(m_lock);
    std::erase(m_streams, stream);
    if (m_streams.empty() && m_onEmpty)
        m_onEmpty();
}

size_t PlayoutMixer::streamCount() const
{
    std::lock_guard lock(m_lock);
    return m_streams.size();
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
            for (MixerStream* stream : m_streams)
                stream->mixInto(sum, m_samples);
        }
        // Round half away from zero, then saturate; in this form the compiler vectorises it. The sum
        // fits an int: it is at most 32768 for each stream.
        for (size_t i = 0; i < n; ++i) {
            const int rounded = static_cast<int>(sum[i] + std::copysign(0.5f, sum[i]));
            out[i] = static_cast<int16_t>(std::clamp(rounded, -32768, 32767));
        }
        out = out.subspan(n);
    }
}

} // namespace tesselvoice::media
