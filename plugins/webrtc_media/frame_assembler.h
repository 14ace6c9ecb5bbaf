#pragma once

// Cuts a byte stream of samples into whole 10 ms frames. Reads from a capture device come in
// whatever sizes its period gives (and a read can end inside a sample), and the playout output
// writes blocks of whatever the device has room for, so the bytes are gathered here and a frame is
// handed on each time kFrameSamples samples are complete.

#include "app/platform/audio_engine.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>

namespace tesselvoice::media {

class FrameAssembler {
public:
    /// Appends `bytes` (native-endian int16 samples) and calls `onFrame` for every frame completed.
    template <class OnFrame>
    void append(std::span<const char> bytes, OnFrame&& onFrame)
    {
        while (!bytes.empty()) {
            const size_t take = std::min(bytes.size(), kFrameBytes - m_filled);
            std::memcpy(reinterpret_cast<char*>(m_frame.data()) + m_filled, bytes.data(), take);
            m_filled += take;
            bytes = bytes.subspan(take);
            if (m_filled == kFrameBytes) {
                m_filled = 0;
                onFrame(std::span<const int16_t>(m_frame));
            }
        }
    }

    /// Forgets a partly gathered frame (the device changed; its tail belongs to nothing).
    void reset() { m_filled = 0; }

private:
    static constexpr size_t kFrameBytes = kFrameSamples * sizeof(int16_t);
    std::array<int16_t, kFrameSamples> m_frame{};
    size_t m_filled = 0;
};

} // namespace tesselvoice::media
