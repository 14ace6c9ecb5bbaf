#include "plugins/webrtc_media/output_limiter.h"

#include <algorithm>
#include <cmath>

namespace tesselvoice::media {

OutputLimiter::OutputLimiter(int sampleRate, double releaseMs)
    : m_release(static_cast<float>(1.0 - std::exp(-1000.0 / (releaseMs * sampleRate))))
{
}

size_t OutputLimiter::process(std::span<float> samples)
{
    if (m_gain == 1.0f) {
        // At rest, a block that stays within full scale passes untouched. The scan vectorises.
        float low = 0.0f;
        float high = 0.0f;
        for (const float sample : samples) {
            low = std::min(low, sample);
            high = std::max(high, sample);
        }
        if (high <= kPositiveCeiling && low >= -kNegativeCeiling)
            return 0;
    }

    // The gain recovers towards 1.0 each sample, and drops at once to whatever keeps this sample
    // within full scale: a loud sample sets the gain, the following ones inherit it.
    constexpr float kSettled = 0.9999f; // within 0.01 dB of no gain: rest (and count nothing)
    size_t changed = 0;
    float gain = m_gain;
    for (float& sample : samples) {
        gain += (1.0f - gain) * m_release;
        if (gain >= kSettled)
            gain = 1.0f;
        const float ceiling = sample >= 0.0f ? kPositiveCeiling : kNegativeCeiling;
        const float magnitude = std::abs(sample);
        if (magnitude * gain > ceiling)
            gain = ceiling / magnitude;
        if (gain < 1.0f) {
            sample *= gain;
            ++changed;
        }
    }
    m_gain = gain;
    return changed;
}

} // namespace tesselvoice::media
