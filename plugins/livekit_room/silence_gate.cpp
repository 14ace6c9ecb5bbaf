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

void SilenceGate::take(std::span<const int16_t> frame)
{
    const double rms = level(frame);
    const bool loud = rms > std::max(kQuietest, m_floor * kAboveFloor);
    // The floor follows the quiet frames down at once and creeps up under louder ones, never past
    // the highest a floor can be.
    m_floor = std::min({rms, m_floor * kFloorRisePerFrame, kHighestFloor});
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
    m_next = (m_next + 1) % kMaxLookBackFrames;
    m_held = std::min(m_held + 1, m_options.lookBackFrames);
}

} // namespace tesselvoice::livekit
