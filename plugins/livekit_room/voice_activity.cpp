/*
 * Cuts samples into 10 ms frames, whatever the size of each call. A frame's peak feeds the level,
 * and its RMS feeds the loud and quiet runs that switch talking on and off. Readers on other
 * threads see only the two atomics.
 */
#include "voice_activity.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>

namespace tesselvoice::livekit {

bool VoiceActivity::feed(std::span<const int16_t> samples)
{
    bool changed = false;
    for (const int16_t sample : samples) {
        const int value = sample;
        // Widened to int first, since the magnitude of -32768 does not fit in 16 bits.
        m_framePeak = std::max(m_framePeak, std::abs(value));
        m_frameSquares += int64_t{value} * value;
        // Flips with each change, so a start and a stop within one call cancel out and feed()
        // returns false.
        if (++m_inFrame == kFrameSamples)
            changed = endFrame() != changed;
    }
    return changed;
}

bool VoiceActivity::endFrame()
{
    constexpr float kFullScale = 32768.0f;
    const float rms = std::sqrt(static_cast<float>(m_frameSquares) / static_cast<float>(kFrameSamples)) / kFullScale;
    m_peaks[m_nextPeak] = std::min(static_cast<float>(m_framePeak) / kFullScale, 1.0f);
    m_nextPeak = (m_nextPeak + 1) % kLevelFrames;
    m_level.store(*std::max_element(m_peaks.begin(), m_peaks.end()), std::memory_order_relaxed);
    m_inFrame = 0;
    m_framePeak = 0;
    m_frameSquares = 0;

    const bool wasSpeaking = m_speaking.load(std::memory_order_relaxed);
    bool speaking = wasSpeaking;
    if (rms >= kSpeechRms) {
        // A single loud frame restarts the quiet count, so talking ends only after 20 quiet frames
        // in a row.
        m_quietInARow = 0;
        if (++m_loudInARow >= kOnsetFrames)
            speaking = true;
    } else {
        m_loudInARow = 0;
        if (++m_quietInARow >= kHangoverFrames)
            speaking = false;
    }
    if (speaking == wasSpeaking)
        return false;
    m_speaking.store(speaking, std::memory_order_relaxed);
    return true;
}

// Drops a part-filled frame too. Talking that ends here is not reported by feed().
void VoiceActivity::reset()
{
    m_peaks.fill(0.0f);
    m_nextPeak = 0;
    m_inFrame = 0;
    m_framePeak = 0;
    m_frameSquares = 0;
    m_loudInARow = 0;
    m_quietInARow = 0;
    m_level.store(0.0, std::memory_order_relaxed);
    m_speaking.store(false, std::memory_order_relaxed);
}

} // namespace tesselvoice::livekit
