#include "plugins/webrtc_media/output_limiter.h"

#include <algorithm>
#include <cmath>

namespace tesselvoice::media {

OutputLimiter::OutputLimiter(int sampleRate, double releaseMs, double holdMs)
    : m_release(static_cast<float>(1.0 - std::exp(-1000.0 / (releaseMs * sampleRate)))),
      m_holdSamples(static_cast<int>(holdMs * sampleRate / 1000.0))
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

    // A sample that needs a lower gain gets it at once, and the gain holds for a while after any
    // sample that needed it (longer than a period of the lowest voice, so that a loud tone is
    // turned down evenly instead of having each peak flattened), then recovers towards 1.0.
    constexpr float kSettled = 0.999f; // within 0.01 dB of no gain: rest (and count nothing)
    constexpr float kNeeded = 1.001f;  // a sample this close to the ceiling keeps the gain held
    size_t changed = 0;
    float gain = m_gain;
    int hold = m_holdLeft;
    for (float& sample : samples) {
        const float ceiling = sample >= 0.0f ? kPositiveCeiling : kNegativeCeiling;
        const float magnitude = std::abs(sample);
        if (magnitude * gain > ceiling) {
            gain = ceiling / magnitude;
            hold = m_holdSamples;
        } else if (magnitude * gain * kNeeded > ceiling) {
            hold = m_holdSamples;
        } else if (hold > 0) {
            --hold;
        } else if (gain < 1.0f) {
            gain += (1.0f - gain) * m_release;
            if (gain >= kSettled)
                gain = 1.0f;
        }
        if (gain < 1.0f) {
            // The product can round a hair past the ceiling.
            sample = std::clamp(sample * gain, -kNegativeCeiling, kPositiveCeiling);
            ++changed;
        }
    }
    m_holdLeft = hold;
    m_gain = gain;
    return changed;
}

} // namespace tesselvoice::media
