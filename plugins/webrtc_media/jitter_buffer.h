#pragma once

// The per-stream buffer between a remote track's decoder (producer, any thread) and the playout
// mixer (consumer, the playout thread). A fixed ring: nothing is allocated after construction, so a
// consumer that stalls cannot make it grow.
//
// The consumer side evens out delivery jitter and clock drift, and never lets a discontinuity
// through as a step:
// - It plays once `target` samples are queued. The target starts at kMinTarget, grows by a frame
//   after each underrun and shrinks by a quarter frame after each kShrinkAfter without one, so a
//   stream settles at the depth its delivery needs. One underrun in a stream's first kStartUp of
//   playing is the decoder finding its pace, not the network's jitter: it is covered and counted
//   like any other but leaves the target alone (grown, it would cost ten milliseconds of delay
//   for the next half minute).
// - The decoder runs on the engine's 10 ms timer and the device on its own clock; a 100 ppm
//   difference is a sample every 10,000. A slow average of the depth is held just over the target
//   by dropping or inserting single samples (each one the mean of its neighbours, inaudible), at
//   most one per kCorrectionSpacing samples.
// - Running dry plays the last kFadeSamples played again backwards (so the signal goes on from its
//   very last value) fading to silence, and fades in again after the refill; whenever the device
//   has been waiting for the stream (dry, a device change, its first samples) it starts from the
//   newest `target` samples (a late burst would otherwise keep the wait as delay); a depth more than
//   kOverflowAbove over the target (a stalled consumer), or one whose slow average stays
//   kLingerAbove over the drift band (a backlog left behind by a device that stopped taking
//   samples for a while, which the drift correction would take most of a minute to play away),
//   skips to the target with a crossfade between the old position and the new; a burst the ring
//   cannot hold is refused, and the consumer then fades out the same way and starts over from
//   what came after it.
// Counters (samples, except `crossfades`) say what happened, for tests and benchmarks.
//
// One producer and one consumer at a time: callers serialise their pushes (MixerStream holds a
// lock for that); the consumer is lock-free.

#include "app/platform/audio_engine.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <span>

namespace tesselvoice::media {

class JitterBuffer {
public:
    static constexpr size_t kCapacity = 16384;         // 341 ms at 48 kHz, a power of two
    static constexpr size_t kMinTarget = 960;          // 20 ms
    static constexpr size_t kMaxTarget = 7200;         // 150 ms
    static constexpr size_t kGrowStep = kFrameSamples; // 10 ms after each underrun
    static constexpr size_t kShrinkStep = kFrameSamples / 4;
    static constexpr uint64_t kShrinkAfter = 10 * kSampleRate; // played without an underrun
    static constexpr uint64_t kStartUp = kSampleRate;          // a second played
    static constexpr size_t kOverflowAbove = 4800;             // 100 ms
    static constexpr double kLingerAbove = 960;                // 20 ms
    static constexpr size_t kFadeSamples = 144;                // 3 ms
    static constexpr uint64_t kCorrectionSpacing = 1000;       // at most 1,000 ppm of correction
    // Where the drift correction holds the depth's slow average, over the target (samples).
    static constexpr double kBandBottom = 120;
    static constexpr double kBandMiddle = 360;
    static constexpr double kBandTop = 720;
    static_assert((kCapacity & (kCapacity - 1)) == 0);
    static_assert(kMaxTarget + kOverflowAbove + kFrameSamples < kCapacity);

    using Stats = PlayoutStats;

    /// Producer side. Returns how many samples were stored; a burst that does not fit whole is
    /// refused whole (it is counted, and the consumer starts over after it).
    size_t write(std::span<const int16_t> samples)
    {
        const size_t w = m_write.load(std::memory_order_relaxed);
        const size_t r = m_read.load(std::memory_order_acquire);
        if (samples.size() > kCapacity - (w - r)) {
            m_refused.fetch_add(samples.size(), std::memory_order_relaxed);
            m_gapAt.store(w, std::memory_order_release);
            return 0;
        }
        copyIn(w, samples);
        m_write.store(w + samples.size(), std::memory_order_release);
        return samples.size();
    }

    /// Consumer side: fills all of `out`, with silence where the stream has nothing to play.
    /// Returns how many samples came from the stream.
    size_t read(std::span<int16_t> out)
    {
        const size_t w = m_write.load(std::memory_order_acquire);
        size_t r = m_read.load(std::memory_order_relaxed);
        size_t filled = 0;
        size_t fromStream = 0;

        // A refused burst: everything before it is stale. Fade out, start over after it.
        if (const size_t gap = m_gapAt.load(std::memory_order_acquire); gap != kNoGap) {
            size_t seen = gap; // a newer refusal, if one came meanwhile, stays for the next read
            m_gapAt.compare_exchange_strong(seen, kNoGap, std::memory_order_acq_rel);
            if (m_playing)
                stopPlaying();
            m_stats.dropped += gap - r;
            r = gap;
        }

        size_t queued = w - r;
        m_stats.depth = queued;
        if (!m_playing) {
            if (queued < m_target) {
                std::fill(out.begin(), out.end(), int16_t{0});
                addTail(out);
                if (m_started)
                    m_stats.concealed += out.size();
                m_waited = true;
                finish(r);
                return 0;
            }
            // When the device has been playing silence waiting for this stream (after it ran dry,
            // after a device change, or before its first samples), what came in over the target
            // meanwhile is late already: playing it would keep the whole wait as added delay. It
            // starts from the newest `target` samples instead (the fade-in covers the jump).
            if (const size_t late = queued - m_target; (m_started || m_waited) && late > kFrameSamples / 2) {
                r += late;
                queued = m_target;
                m_stats.caughtUp += late;
            }
            m_playing = true;
            m_started = true;
            m_waited = false;
            m_fadeInLeft = kFadeSamples;
            m_average = static_cast<double>(m_target) + kFrameSamples / 2.0;
        }

        // Too deep, at once or for a second: jump to the target, crossfading from where we are to
        // where we land.
        const bool lingering =
            m_average > static_cast<double>(m_target) + kBandTop + kLingerAbove && queued > m_target + kFadeSamples;
        if ((queued > m_target + kOverflowAbove || lingering) && out.size() >= kFadeSamples) {
            const size_t skip = queued - m_target;
            std::array<int16_t, kFadeSamples> from{};
            copyOut(r, from);
            const auto to = out.first(kFadeSamples);
            copyOut(r + skip, to);
            for (size_t i = 0; i < kFadeSamples; ++i) {
                const float t = static_cast<float>(i + 1) / static_cast<float>(kFadeSamples + 1);
                to[i] = static_cast<int16_t>(static_cast<float>(from[i]) * (1.0f - t) + static_cast<float>(to[i]) * t);
            }
            fadeIn(to);
            r += skip + kFadeSamples;
            m_stats.dropped += skip;
            ++m_stats.crossfades;
            filled = kFadeSamples;
            fromStream = kFadeSamples;
            queued = w - r;
            m_average = static_cast<double>(m_target) + kFrameSamples / 2.0;
        }

        // The slow average of the depth steers the drift correction, with hysteresis. A device
        // faster than the decoder takes the average down to kBandBottom over the target, and
        // samples are made up until it is back at kBandMiddle; a slower one lets it rise to
        // kBandTop, and samples are left out down to kBandMiddle. Even at the bottom, a device's
        // page and the decoder's jitter must fit between the depth and empty.
        const double alpha = static_cast<double>(out.size()) / kSampleRate; // about a second
        m_average += (static_cast<double>(queued) - m_average) * std::min(alpha, 1.0);
        const auto target = static_cast<double>(m_target);
        if (m_average > target + kBandTop)
            m_correction = -1;
        else if (m_average < target + kBandBottom)
            m_correction = +1;
        else if ((m_correction < 0 && m_average < target + kBandMiddle) ||
                 (m_correction > 0 && m_average > target + kBandMiddle))
            m_correction = 0;

        const size_t want = out.size() - filled;
        const auto rest = out.subspan(filled);
        if (m_correction != 0 && m_sinceCorrection >= kCorrectionSpacing && want >= 4 && queued >= want + 1) {
            const size_t at = want / 2;
            if (m_correction < 0) {
                // One sample left out: the two at `at` become their mean.
                copyOut(r, rest.first(at));
                std::array<int16_t, 2> pair{};
                copyOut(r + at, pair);
                rest[at] = mean(pair[0], pair[1]);
                copyOut(r + at + 2, rest.subspan(at + 1));
                r += want + 1;
                ++m_stats.removed;
            } else {
                // One sample made up between `at - 1` and `at`.
                copyOut(r, rest.first(at));
                copyOut(r + at, rest.subspan(at + 1));
                rest[at] = mean(rest[at - 1], rest[at + 1]);
                r += want - 1;
                ++m_stats.inserted;
            }
            m_sinceCorrection = 0;
            fadeIn(rest);
            fromStream += want;
        } else if (queued >= want) {
            copyOut(r, rest);
            fadeIn(rest);
            r += want;
            fromStream += want;
        } else {
            // Ran dry: what there is plays, then the fade-out continuation, then silence.
            const auto got = rest.first(queued);
            copyOut(r, got);
            fadeIn(got);
            r += queued;
            fromStream += queued;
            remember(out.first(filled + queued));
            stopPlaying();
            const auto silent = rest.subspan(queued);
            std::fill(silent.begin(), silent.end(), int16_t{0});
            addTail(silent);
            m_stats.concealed += silent.size();
            ++m_stats.underruns;
            // Only the stream's very first underrun can be its start-up's.
            if (m_stats.played + fromStream >= kStartUp || m_stats.underruns > 1)
                m_target = std::min(kMaxTarget, m_target + kGrowStep);
            m_sinceUnderrun = 0;
            m_stats.played += fromStream;
            finish(r);
            return fromStream;
        }

        // The end of an earlier fade-out, if there is one left, overlaps this fade-in.
        addTail(out);
        remember(out);
        m_sinceCorrection += want;
        m_sinceUnderrun += want;
        if (m_sinceUnderrun >= kShrinkAfter) {
            m_sinceUnderrun = 0;
            m_target = std::max(kMinTarget, m_target - std::min(m_target, kShrinkStep));
        }
        m_stats.played += fromStream;
        finish(r);
        return fromStream;
    }

    /// Consumer side: the device this stream played on has stopped (another takes its place).
    /// What it held is gone with it, so there is nothing to fade from; the next read starts over
    /// like a refill, from the newest `target` samples, fading in.
    void restart()
    {
        if (!m_playing)
            return;
        m_playing = false;
        m_tailLeft = 0;
        m_fadeInLeft = 0;
    }

    /// Samples waiting, as the consumer would see them now.
    [[nodiscard]] size_t queued() const
    {
        return m_write.load(std::memory_order_acquire) - m_read.load(std::memory_order_acquire);
    }

    /// What the consumer has counted so far; consumer side (or while no read runs).
    [[nodiscard]] Stats stats() const
    {
        Stats s = m_stats;
        s.dropped += m_refused.load(std::memory_order_relaxed);
        s.target = m_target;
        return s;
    }

private:
    static constexpr size_t kNoGap = ~size_t{0};

    static int16_t mean(int16_t a, int16_t b)
    {
        return static_cast<int16_t>((static_cast<int>(a) + static_cast<int>(b)) / 2);
    }

    /// Applies what is left of the fade-in that follows every start.
    void fadeIn(std::span<int16_t> samples)
    {
        const size_t n = std::min(samples.size(), m_fadeInLeft);
        for (size_t i = 0; i < n; ++i) {
            const size_t at = kFadeSamples - m_fadeInLeft + i + 1;
            samples[i] = static_cast<int16_t>(static_cast<float>(samples[i]) * static_cast<float>(at) /
                                              static_cast<float>(kFadeSamples + 1));
        }
        m_fadeInLeft -= n;
    }

    /// Keeps the last kFadeSamples played: what a fade-out continues from.
    void remember(std::span<const int16_t> played)
    {
        if (played.size() >= kFadeSamples) {
            std::copy(played.end() - static_cast<std::ptrdiff_t>(kFadeSamples), played.end(), m_tail.begin());
            return;
        }
        std::copy(m_tail.begin() + static_cast<std::ptrdiff_t>(played.size()), m_tail.end(), m_tail.begin());
        std::copy(played.begin(), played.end(), m_tail.end() - static_cast<std::ptrdiff_t>(played.size()));
    }

    /// The stream stops with nothing more to play: its last samples, mirrored in time, continue
    /// from the very last value and fade to silence over kFadeSamples (addTail plays them).
    void stopPlaying()
    {
        m_playing = false;
        m_tailLeft = kFadeSamples;
        ++m_stats.crossfades;
    }

    void addTail(std::span<int16_t> out)
    {
        const size_t n = std::min(out.size(), m_tailLeft);
        for (size_t i = 0; i < n; ++i) {
            const size_t k = kFadeSamples - m_tailLeft + i; // 0 at the first sample of the fade
            const float gain = static_cast<float>(kFadeSamples - k) / static_cast<float>(kFadeSamples + 1);
            const int sum = out[i] + static_cast<int>(static_cast<float>(m_tail[kFadeSamples - 1 - k]) * gain);
            out[i] = static_cast<int16_t>(std::clamp(sum, -32768, 32767));
        }
        m_tailLeft -= n;
    }

    void finish(size_t r) { m_read.store(r, std::memory_order_release); }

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
    std::atomic<size_t> m_refused{0};
    std::atomic<size_t> m_gapAt{kNoGap}; // where a refused burst would have gone
    alignas(64) std::atomic<size_t> m_read{0};
    // Consumer only.
    bool m_playing = false;
    bool m_started = false;
    bool m_waited = false; // a read found too little since the stream last stopped playing
    size_t m_target = kMinTarget;
    size_t m_fadeInLeft = 0;
    size_t m_tailLeft = 0;
    std::array<int16_t, kFadeSamples> m_tail{};
    double m_average = 0;
    int m_correction = 0; // -1 leave samples out, +1 make samples up
    uint64_t m_sinceCorrection = 0;
    uint64_t m_sinceUnderrun = 0;
    Stats m_stats;
};

} // namespace tesselvoice::media
