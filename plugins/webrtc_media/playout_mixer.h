#pragma once

// The playout mix: every live PlayoutStream, each scaled by its own gain, summed and saturated to
// 16 bits. It knows nothing of devices; the playout output pulls blocks from it on the playout
// thread, and the benchmark drives it directly.
//
// Locking: the list of streams is guarded by one mutex that mix() holds while it sums a block
// (tens of microseconds for a hundred streams). Adding a stream (main thread) and dropping one
// (whichever thread lets go of the last reference) take the same mutex, which is what makes a
// dropped stream leave the mix at once: when its destructor returns, no later block contains it.
// Pushing samples never touches that mutex.

#include "app/platform/audio_engine.h"

#include <array>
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

    [[nodiscard]] static std::shared_ptr<PlayoutMixer> create();

    PlayoutMixer(const PlayoutMixer&) = delete;
    PlayoutMixer& operator=(const PlayoutMixer&) = delete;
    ~PlayoutMixer();

    /// A new stream at volume 1.0, mixed until its last reference is dropped. The stream keeps the
    /// mixer alive, so it may outlive whoever created it.
    [[nodiscard]] std::shared_ptr<PlayoutStream> addStream();

    /// Fills `out` with the next samples of the mix. Playout thread (one consumer) only.
    void mix(std::span<int16_t> out);

    [[nodiscard]] size_t streamCount() const;

    /// Called (under the mixer's lock, so it must only post work elsewhere) when the last stream
    /// leaves. Pass an empty function to stop the calls.
    void setOnEmpty(std::function<void()> onEmpty);

private:
    friend class MixerStream;
    PlayoutMixer();
    void attach(MixerStream* stream);
    void detach(MixerStream* stream);

    mutable std::mutex m_lock;
    std::vector<MixerStream*> m_streams;
    std::function<void()> m_onEmpty;
    // Scratch of the consumer, kept here so a block needs no allocation.
    std::array<float, kMaxBlock> m_sum{};
    std::array<int16_t, kMaxBlock> m_samples{};
};

} // namespace tesselvoice::media
