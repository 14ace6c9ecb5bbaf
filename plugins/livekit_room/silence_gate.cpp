/*
 * Judges each frame's RMS against a moving floor, lets the verdict open or close the gate, and
 * while it is closed keeps frames in a ring that push() drains on opening.
 */
#include "silence_gate.h"

#include <algorithm>
#include <cmath>

namespace tesselvoice::livekit {

SilenceGate::SilenceGate(Options options) : m_options(options)
{
    m_options.lookBackFrames = std::clamp(m_options.lookBackFrames, 0, kMaxLookBackFrames);
    m_options.hangoverFrames = std::max(m_options.hangoverFrames, 0);
}

double SilenceGate::level(std::span<const int16_t> frame)
{
    if (frame.empty())
        return 0.0;
    double sum = 0.0;
    for (const int16_t sample : frame)
        sum += double(sample) * double(sample);
    return std::sqrt(sum / double(frame.size()));
}

bool SilenceGate::NoiseFloor::loud(double rms)
{
    // Compared before the floor takes this frame in: at a floor of 20, an RMS of 41 is loud and 40
    // is not.
    const bool above = rms > std::max(kQuietest, m_level * kAboveFloor);
    m_level = std::min({rms, m_level * kFloorRisePerFrame, kHighestFloor});
    return above;
}

bool SilenceGate::mayRest(std::span<const int16_t> captured)
{
    // Runs even while the gate is open, so the captured floor keeps following the room.
    const bool loud = m_capturedFloor.loud(level(captured));
    return !m_open && !loud && captured.size() == media::kFrameSamples;
}

void SilenceGate::rest()
{
    static constexpr std::array<int16_t, media::kFrameSamples> kSilence{};
    take(false);
    if (!m_open)
        hold(kSilence);
}

void SilenceGate::take(bool loud)
{
    if (loud) {
        m_open = true;
        m_quietFrames = 0;
    } else if (m_open && ++m_quietFrames > m_options.hangoverFrames)
        m_open = false;
}

void SilenceGate::hold(std::span<const int16_t> frame)
{
    if (m_options.lookBackFrames == 0)
        return;
    std::copy(frame.begin(), frame.end(), m_lookBack[m_next].begin());
    // The ring uses all its slots whatever the look-back: with m_next at 2 and 15 held, push()
    // starts reading at slot 17.
    m_next = (m_next + 1) % kMaxLookBackFrames;
    m_held = std::min(m_held + 1, m_options.lookBackFrames);
}

} // namespace tesselvoice::livekit
