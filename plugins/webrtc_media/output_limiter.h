#pragma once

// A peak limiter for the summed playout: players turned up to twice their loudness add up past
// what 16 bits hold, and saturating that sum is heard as harsh clipping. The limiter brings the
// gain down at once for a sample that would go past full scale (so none ever does), holds it for
// 10 ms after the last sample that needed it, and lets it come back up over about 50 ms (a third
// of a second to all of it), so that a loud passage is turned down as a whole instead of having
// its peaks cut off.
//
// While nothing has come near full scale it changes nothing, sample for sample. It runs on the
// playout thread inside the mix: no allocation, no lock, a few multiplies and compares per sample
// while it works, a vectorised peak scan of the block while it rests.

#include <cstddef>
#include <span>

namespace tesselvoice::media {

class OutputLimiter {
public:
    /// The largest and smallest values a limited sample reaches: 16-bit full scale.
    static constexpr float kPositiveCeiling = 32767.0f;
    static constexpr float kNegativeCeiling = 32768.0f;

    explicit OutputLimiter(int sampleRate = 48000, double releaseMs = 50.0, double holdMs = 30.0);

    /// Limits 48 kHz mono samples in 16-bit units (full scale ±32768), in place; returns how many
    /// of them it changed.
    size_t process(std::span<float> samples);

    /// The gain now applied, 1.0 at rest.
    [[nodiscard]] float gain() const { return m_gain; }

private:
    float m_release; // share of the distance to 1.0 the gain recovers per sample
    int m_holdSamples;
    float m_gain = 1.0f;
    int m_holdLeft = 0;
};

} // namespace tesselvoice::media
