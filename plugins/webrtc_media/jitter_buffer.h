#pragma once

// The per-stream buffer between a remote track's decoder (producer, any thread) and the playout
// mixer (consumer, the playout thread). A fixed ring: nothing is allocated after construction, so a
// consumer that stalls cannot make it grow; samples that do not fit are dropped on arrival.
//
// The consumer side also evens out delivery jitter: after it runs dry it waits until
// kPrebufferSamples are queued before it plays again, and when more than kMaxQueuedSamples pile up
// (a producer clock running faster than the device's, or a device switch that paused playout) it
// skips the oldest samples down to the prebuffer level, so the delay stays bounded.
//
// One producer and one consumer at a time: callers serialise their pushes (MixerStream holds a
// lock for that); the consumer is lock-free.

#include <algorithm>
#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <span>

namespace tesselvoice::media {

class JitterBuffer {
public:
    static constexpr size_t kCapacity = 8192;         // 170 ms at 48 kHz, a power of two
    static constexpr size_t kPrebufferSamples = 1440; // 30 ms
    static constexpr size_t kMaxQueuedSamples = 4800; // 100 ms
    static_assert((kCapacity & (kCapacity - 1)) == 0);
    static_assert(kPrebufferSamples < kMaxQueuedSamples && kMaxQueuedSamples < kCapacity);

    /// Producer side. Returns how many samples were stored; the rest did not fit and are lost.
    size_t write(std::span<const int16_t> samples)
    {
        const size_t w = m_write.load(std::memory_order_relaxed);
        const size_t r = m_read.load(std::memory_order_acquire);
        const size_t count = std::min(samples.size(), kCapacity - (w - r));
        copyIn(w, samples.first(count));
        m_write.store(w + count, std::memory_order_release);
        return count;
    }

    /// Consumer side: fills at most out.size() samples and returns how many it filled. Fewer than
    /// asked means the stream is priming or ran dry; the caller treats the rest as silence.
    size_t read(std::span<int16_t> out)
    {
        const size_t w = m_write.load(std::memory_order_acquire);
        size_t r = m_read.load(std::memory_order_relaxed);
        size_t queued = w - r;
        if (!m_playing) {
            if (queued < kPrebufferSamples)
                return 0;
            m_playing = true;
        }
        if (queued > kMaxQueuedSamples) {
            r += queued - kPrebufferSamples;
            queued = kPrebufferSamples;
        }
        const size_t count = std::min(out.size(), queued);
        copyOut(r, out.first(count));
        m_read.store(r + count, std::memory_order_release);
        if (count < out.size())
            m_playing = false;
        return count;
    }

    /// Samples waiting, as the consumer would see them now.
    [[nodiscard]] size_t queued() const
    {
        return m_write.load(std::memory_order_acquire) - m_read.load(std::memory_order_acquire);
    }

private:
    void copyIn(size_t at, std::span<const int16_t> from)
    {
        const size_t start = at & (kCapacity - 1);
        const size_t first = std::min(from.size(), kCapacity - start);
        std::copy_n(from.begin(), first, m_samples.begin() + static_cast<std::ptrdiff_t>(start));
        std::copy(from.begin() + static_cast<std::ptrdiff_t>(first), from.end(), m_samples.begin());
    }

    void copyOut(size_t at, std::span<int16_t> to) const
    {
        const size_t start = at & (kCapacity - 1);
        const size_t first = std::min(to.size(), kCapacity - start);
        std::copy_n(m_samples.begin() + static_cast<std::ptrdiff_t>(start), first, to.begin());
        std::copy_n(m_samples.begin(), to.size() - first, to.begin() + static_cast<std::ptrdiff_t>(first));
    }

    std::array<int16_t, kCapacity> m_samples{};
    // Running counters; only their difference and their low bits (the ring position) matter.
    alignas(64) std::atomic<size_t> m_write{0};
    alignas(64) std::atomic<size_t> m_read{0};
    bool m_playing = false; // consumer only
};

} // namespace tesselvoice::media
