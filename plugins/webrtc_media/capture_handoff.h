#pragma once

// Carries each 10 ms of audio out of the device callback, which must not wait, lock or allocate,
// to a thread of its own ("tv-capture") that hands it on: first the frame the mix played to the
// playout tap (the echo canceller's far end), then the microphone frame captured in the same
// device period to the capture sink (the near end, on its way to the LiveKit engine, whose call
// allocates and may wait). Both ends of a pair leave the callback together, so the canceller sees
// them exactly as the device did.
//
// The callback fills slots of a fixed single-producer ring and wakes the thread with a semaphore;
// a slot with no room (the thread stalled for 640 ms) is dropped and counted. The thread also
// carries the callback's other news to the main thread (the mix went empty).

#include "app/platform/audio_engine.h"

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <semaphore>
#include <thread>

namespace tesselvoice::media {

struct FramePair {
    std::array<int16_t, kFrameSamples> played{};
    std::array<int16_t, kFrameSamples> captured{};
    bool hasCapture = false;
};

class CaptureHandoff {
public:
    /// `onMixEmpty` runs on the hand-off thread when the callback said the mix went empty.
    explicit CaptureHandoff(std::function<void()> onMixEmpty);
    ~CaptureHandoff();
    CaptureHandoff(const CaptureHandoff&) = delete;
    CaptureHandoff& operator=(const CaptureHandoff&) = delete;

    // --- the device callback (one producer at a time) ---
    /// The slot to fill next, or nullptr when the ring is full.
    [[nodiscard]] FramePair* slot();
    /// Publishes the slot slot() gave.
    void publish();
    /// Counts a pair that found no room.
    void countDropped() { m_dropped.fetch_add(1, std::memory_order_relaxed); }
    /// Wakes the thread; call once per callback that published something.
    void wake() { m_wake.release(); }
    /// The mix went empty (called under the mixer's lock, from any thread).
    void noteMixEmpty()
    {
        m_mixEmpty.store(true, std::memory_order_release);
        m_wake.release();
    }

    // --- any other thread ---
    /// Replaces the sink or the tap (empty: none). Once these return, the previous one is not
    /// called again and no copy of it is kept.
    void setSink(CaptureSink sink);
    void setTap(PlayoutTap tap);
    [[nodiscard]] uint64_t dropped() const { return m_dropped.load(std::memory_order_relaxed); }
    [[nodiscard]] bool realTime() const { return m_realTime.load(std::memory_order_relaxed); }

private:
    void run();

    static constexpr size_t kSlots = 64; // 640 ms
    std::array<FramePair, kSlots> m_slots{};
    alignas(64) std::atomic<size_t> m_write{0};
    alignas(64) std::atomic<size_t> m_read{0};
    std::atomic<uint64_t> m_dropped{0};
    std::atomic<bool> m_mixEmpty{false};
    std::atomic<bool> m_stop{false};
    std::atomic<bool> m_realTime{false};
    std::counting_semaphore<> m_wake{0};

    std::mutex m_callLock; // held while the sink or the tap runs, and while either is replaced
    CaptureSink m_sink;
    PlayoutTap m_tap;
    std::function<void()> m_onMixEmpty;
    std::thread m_thread; // last: it starts once everything above exists
};

} // namespace tesselvoice::media
