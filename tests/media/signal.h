#pragma once

// Test signals and the measurements the audio tests make on recordings.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <complex>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <memory>
#include <numbers>
#include <pthread.h>
#include <sched.h>
#include <span>
#include <stop_token>
#include <thread>
#include <vector>

#include "app/platform/audio_engine.h"

#include <gtest/gtest.h>

namespace tesselvoice::test {

inline std::vector<int16_t> sine(double frequency, double amplitude, size_t samples, size_t phaseOffset = 0)
{
    std::vector<int16_t> out(samples);
    for (size_t i = 0; i < samples; ++i) {
        const double t = static_cast<double>(i + phaseOffset) / media::kSampleRate;
        out[i] = static_cast<int16_t>(std::lround(amplitude * std::sin(2.0 * std::numbers::pi * frequency * t)));
    }
    return out;
}

/// Amplitude of the component at `frequency` (a single-bin DFT); exact for whole cycles.
inline double toneAmplitude(std::span<const int16_t> x, double frequency)
{
    std::complex<double> sum;
    const double w = 2.0 * std::numbers::pi * frequency / media::kSampleRate;
    for (size_t n = 0; n < x.size(); ++n)
        sum += static_cast<double>(x[n]) * std::polar(1.0, -w * static_cast<double>(n));
    return 2.0 * std::abs(sum) / static_cast<double>(x.size());
}

/// Amplitude of a tone that went through playout, whose drift correction plays a stream up to
/// 1,000 ppm fast or slow: a window at exactly `frequency` would read that 1 Hz at 1 kHz as a
/// phase turning across it, up to 2 % low over 100 ms. The largest reading within ±2,000 ppm.
inline double playedToneAmplitude(std::span<const int16_t> x, double frequency)
{
    double largest = 0;
    for (int ppm = -2000; ppm <= 2000; ppm += 250)
        largest = std::max(largest, toneAmplitude(x, frequency * (1.0 + ppm * 1e-6)));
    return largest;
}

inline int peak(std::span<const int16_t> x)
{
    int result = 0;
    for (int16_t s : x)
        result = std::max(result, std::abs(static_cast<int>(s)));
    return result;
}

/// Largest difference between neighbouring samples.
inline int largestStep(std::span<const int16_t> x)
{
    int result = 0;
    for (size_t i = 1; i < x.size(); ++i)
        result = std::max(result, std::abs(static_cast<int>(x[i]) - static_cast<int>(x[i - 1])));
    return result;
}

/// True when every sample is `value`; otherwise says where the first one that is not sits.
inline ::testing::AssertionResult allEqual(std::span<const int16_t> x, int16_t value)
{
    const auto wrong = std::find_if(x.begin(), x.end(), [value](int16_t s) { return s != value; });
    if (wrong == x.end())
        return ::testing::AssertionSuccess();
    const auto different = std::count_if(x.begin(), x.end(), [value](int16_t s) { return s != value; });
    return ::testing::AssertionFailure() << "sample " << (wrong - x.begin()) << " of " << x.size() << " is " << *wrong
                                         << " (" << different << " differ from " << value << ")";
}

/// The last `count` samples of a recording (all of it when shorter).
inline std::span<const int16_t> tail(const std::vector<int16_t>& x, size_t count)
{
    const size_t n = std::min(count, x.size());
    return std::span<const int16_t>(x).last(n);
}

/// Pushes 10 ms frames into a stream in real time from its own thread, as the room client's
/// decoder thread does. The signal gets each sample's running index.
///
/// It starts 30 ms ahead, a little over the stream's jitter buffer target (the device is already
/// playing when a stream is fed: more would sit in the jitter buffer as extra depth, which its
/// drift correction then takes away a sample at a time while a test measures), and, where the
/// process may, runs in real time (as the engine's decoder thread keeps up in the program): a test
/// thread that a loaded machine leaves unscheduled for a while must not starve the stream and put
/// gaps into a measurement. How the mix handles a stream running dry is covered sample by sample
/// in the mixer's own tests.
class StreamFeeder {
public:
    StreamFeeder(std::shared_ptr<media::PlayoutStream> stream, std::function<int16_t(size_t)> signal)
        : m_thread([stream = std::move(stream), signal = std::move(signal)](std::stop_token stop) {
              constexpr int kLeadFrames = 3;
              sched_param param{};
              param.sched_priority = 4;
              pthread_setschedparam(pthread_self(), SCHED_FIFO, &param); // else it stays as it is
              std::vector<int16_t> frame(media::kFrameSamples);
              size_t index = 0;
              auto next = std::chrono::steady_clock::now() - kLeadFrames * std::chrono::milliseconds(10);
              while (!stop.stop_requested()) {
                  for (int16_t& s : frame)
                      s = signal(index++);
                  stream->push(frame);
                  next += std::chrono::milliseconds(10);
                  std::this_thread::sleep_until(next);
              }
          })
    {
    }

private:
    std::jthread m_thread;
};

} // namespace tesselvoice::test
