#pragma once

// How loud a stream of 48 kHz mono samples is and whether someone is talking in it, measured on
// the thread that hands the samples over (the capture thread for the microphone, an engine thread
// for a decoded remote track) and read from any other.
//
// The level is the peak of the last 100 ms, of full scale. Talking starts when two 10 ms frames in
// a row are above the speech threshold (one loud frame is a click, not a voice) and ends when none
// has been for the hangover, which bridges the pauses between syllables and words. The threshold
// sits well above what the noise suppressor leaves of a quiet room and what the decoder makes of
// a muted or silent sender (its comfort noise), and well below quiet speech.
//
// feed() is for one thread at a time; it takes no lock and allocates nothing.

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <span>

namespace tesselvoice::livekit {

class VoiceActivity {
public:
    static constexpr int kSampleRate = 48000;
    static constexpr size_t kFrameSamples = kSampleRate / 100;
    /// Frames the level looks back over: 100 ms.
    static constexpr size_t kLevelFrames = 10;
    /// RMS of a frame, of full scale, above which it counts as speech: -42 dBFS.
    static constexpr float kSpeechRms = 0.0079f;
    /// Frames above the threshold in a row that start talking.
    static constexpr int kOnsetFrames = 2;
    /// Frames without speech that end talking: 200 ms.
    static constexpr int kHangoverFrames = 20;

    /// Takes samples of any count, measured in whole 10 ms frames (the rest waits for the next
    /// call). True when talking started or stopped with them.
    bool feed(std::span<const int16_t> samples);

    /// Peak of the last 100 ms, 0.0 to 1.0. Any thread.
    [[nodiscard]] double level() const { return m_level.load(std::memory_order_relaxed); }
    /// Any thread.
    [[nodiscard]] bool speaking() const { return m_speaking.load(std::memory_order_relaxed); }
    /// Back to silence, not talking. Only while nobody feeds it.
    void reset();

private:
    /// True when talking changed.
    bool endFrame();

    std::array<float, kLevelFrames> m_peaks{};
    size_t m_nextPeak = 0;
    size_t m_inFrame = 0;
    int m_framePeak = 0;
    int64_t m_frameSquares = 0;
    int m_loudInARow = 0;
    int m_quietInARow = 0;
    std::atomic<double> m_level{0.0};
    std::atomic<bool> m_speaking{false};
};

} // namespace tesselvoice::livekit
