#pragma once

// The playout mix: every live PlayoutStream, each scaled by its own gain (up to kMaxVolume), summed,
// limited so that the sum never goes past full scale (output_limiter.h), and rounded to 16 bits. It knows nothing of
// devices; the playout output pulls blocks from it on the playout thread, and the benchmark drives it directly.
//
// Locking: the list of streams is guarded by one mutex that mix() holds while it sums a block
// (tens of microseconds for a hundred streams). Adding a stream (main thread), dropping one
// (whichever thread lets go of the last reference) and reading counters take the same mutex.
// Pushing samples never touches that mutex.
//
// A dropped stream is not cut: it fades out over one volume ramp and then leaves the mix (at once
// when nothing is mixing). Streams that left are freed by the next caller that is not the mixing
// thread, so mix() never frees memory.

#include "app/platform/audio_engine.h"
#include "plugins/webrtc_media/output_limiter.h"

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <vector>

namespace tesselvoice::media {

class MixerStream;

class PlayoutMixer : public std::enable_shared_from_this<PlayoutMixer> {
public:
    /// Largest block summed under one hold of the lock; mix() splits longer requests.
    static constexpr size_t kMaxBlock = 1024;
    /// Length of a volume ramp: 5 ms. A step in gain multiplies the signal by a rectangle edge,
    /// which is heard as a click; spread over 240 samples the change is a fade whose spectrum stays
    /// below a few hundred hertz, while still finishing well inside one 10 ms frame, so a volume
    /// set by the proximity mixer is in effect by the next frame.
    static constexpr int kRampSamples = 240;
    /// The loudest a stream is played: twice as loud as it came.
    static constexpr double kMaxVolume = 2.0;

    [[nodiscard]] static std::shared_ptr<PlayoutMixer> create();

    PlayoutMixer(const PlayoutMixer&) = delete;
    PlayoutMixer& operator=(const PlayoutMixer&) = delete;
    ~PlayoutMixer();

    /// A new stream at volume 1.0, mixed until its last reference is dropped and then faded out.
    /// The stream keeps the mixer alive, so it may outlive whoever created it.
    [[nodiscard]] std::shared_ptr<PlayoutStream> addStream();

    /// Fills `out` with the next samples of the mix. Playout thread (one consumer) only.
    void mix(std::span<int16_t> out);
    /// Nothing mixes until the next mix(): streams dropped meanwhile leave at once, without a fade,
    /// and the others start again from their newest samples (what piled up while nothing played
    /// would only be delay).
    void pause();

    /// Streams in the mix, those fading out included.
    [[nodiscard]] size_t streamCount() const;
    /// The counters of each stream not yet dropped, in the order they were added.
    [[nodiscard]] std::vector<PlayoutStats> streamStats() const;

    /// Times the output device ran out of the mix (the playout thread came too late): every stream
    /// in it broke off there, so the count is the mix's, not a stream's. Counted by the output.
    [[nodiscard]] uint64_t outputUnderruns() const { return m_outputUnderruns.load(std::memory_order_relaxed); }
    void countOutputUnderrun() { m_outputUnderruns.fetch_add(1, std::memory_order_relaxed); }
    /// Samples of the mix that the limiter turned down so far (the sum would have gone past full
    /// scale, or was still recovering from a sum that did). Any thread.
    [[nodiscard]] uint64_t limitedSamples() const { return m_limitedSamples.load(std::memory_order_relaxed); }

    /// Called (under the mixer's lock, so it must only post work elsewhere) when the last stream
    /// leaves. Pass an empty function to stop the calls.
    void setOnEmpty(std::function<void()> onEmpty);

private:
    friend class MixerStream;
    PlayoutMixer();
    void retire(const std::shared_ptr<MixerStream>& stream);
    void removeLocked(size_t index);
    void freeRemoved();

    mutable std::mutex m_lock;
    std::vector<std::shared_ptr<MixerStream>> m_streams;
    std::vector<std::shared_ptr<MixerStream>> m_removed; // left the mix, not yet freed
    bool m_mixing = false;
    std::function<void()> m_onEmpty;
    std::atomic<uint64_t> m_outputUnderruns{0};
    std::atomic<uint64_t> m_limitedSamples{0};
    OutputLimiter m_limiter{kSampleRate}; // the consumer's
    // Scratch of the consumer, kept here so a block needs no allocation.
    std::array<float, kMaxBlock> m_sum{};
    std::array<int16_t, kMaxBlock> m_samples{};
};

} // namespace tesselvoice::media
