// What the output limiter costs in the playout mix: ten players at 200 % talking at full scale
// (the limiter at work on every sample), beside the same ten streams at a volume that leaves the
// sum clear of full scale (the limiter resting: one peak scan per block), and the limiter alone on
// the same two kinds of block. The difference between the two mixes is the limiter's share.
//
// Before timing, each loud run mixes a second and counts what a listener would hear as clipping:
// samples in runs of three or more at full scale (`flat`, which a saturated sum is full of), and
// the share of samples the limiter turned down (`limited`).
//
// A block is 960 samples (20 ms); `load` is CPU seconds per second of audio, as in
// bench_playout_mixer. Build it in the release preset.

#include "plugins/webrtc_media/output_limiter.h"
#include "plugins/webrtc_media/playout_mixer.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <numbers>
#include <vector>

namespace {

using tesselvoice::media::OutputLimiter;
using tesselvoice::media::PlayoutMixer;
using tesselvoice::media::PlayoutStream;

constexpr size_t kBlock = 960;
constexpr double kBlockSeconds = 0.020;
constexpr int kPlayers = 10;

/// One period-aligned block of a full-scale voice-band tone for player `k`: 50 Hz steps from
/// 200 Hz, so each fits 960 samples whole and the blocks join without a seam.
std::vector<int16_t> fullScaleTone(int k)
{
    std::vector<int16_t> frame(kBlock);
    const double frequency = 200.0 + 50.0 * k;
    for (size_t i = 0; i < kBlock; ++i)
        frame[i] = static_cast<int16_t>(std::lround(32767.0 * std::sin(2 * std::numbers::pi * frequency *
                                                                       static_cast<double>(i) / 48000)));
    return frame;
}

size_t flatTopSamples(std::span<const int16_t> x)
{
    size_t flat = 0;
    size_t run = 0;
    for (size_t i = 0; i <= x.size(); ++i) {
        if (i < x.size() && (x[i] >= 32766 || x[i] <= -32767)) {
            ++run;
            continue;
        }
        flat += run >= 3 ? run : 0;
        run = 0;
    }
    return flat;
}

struct Mix {
    explicit Mix(double volume) : out(kBlock)
    {
        for (int k = 0; k < kPlayers; ++k) {
            frames.push_back(fullScaleTone(k));
            streams.push_back(mixer->addStream());
            streams.back()->setVolume(volume);
        }
        refill();
        refill();
        mixer->mix(out); // the first ramps
    }

    void refill()
    {
        for (size_t s = 0; s < streams.size(); ++s) {
            const std::span<const int16_t> frame(frames[s]);
            streams[s]->push(frame.first(kBlock / 2));
            streams[s]->push(frame.last(kBlock / 2));
        }
    }

    /// A second of the mix, counted.
    void check(benchmark::State& state)
    {
        const uint64_t before = mixer->limitedSamples();
        size_t flat = 0;
        for (int block = 0; block < 50; ++block) {
            refill();
            mixer->mix(out);
            flat += flatTopSamples(out);
        }
        state.counters["flat"] = static_cast<double>(flat);
        state.counters["limited"] = static_cast<double>(mixer->limitedSamples() - before) / (50.0 * kBlock);
    }

    std::shared_ptr<PlayoutMixer> mixer = PlayoutMixer::create();
    std::vector<std::vector<int16_t>> frames;
    std::vector<std::shared_ptr<PlayoutStream>> streams;
    std::vector<int16_t> out;
};

void reportLoad(benchmark::State& state)
{
    state.counters["load"] = benchmark::Counter(static_cast<double>(state.iterations()) * kBlockSeconds,
                                                benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

// Ten players at 200 %, each at full scale: a sum of up to 20 times full scale, limited.
void mixTenAt200Percent(benchmark::State& state)
{
    Mix mix(2.0);
    mix.check(state);
    for (auto _ : state) {
        mix.refill();
        mix.mixer->mix(mix.out);
        benchmark::DoNotOptimize(mix.out.data());
    }
    reportLoad(state);
}

// The same ten streams turned down to a tenth of that: the sum stays within full scale and the
// limiter only scans each block's peak.
void mixTenClearOfFullScale(benchmark::State& state)
{
    Mix mix(2.0 / (2.0 * kPlayers));
    mix.check(state);
    for (auto _ : state) {
        mix.refill();
        mix.mixer->mix(mix.out);
        benchmark::DoNotOptimize(mix.out.data());
    }
    reportLoad(state);
}

std::vector<float> tenPlayersSum(double volume)
{
    std::vector<float> sum(kBlock, 0.0f);
    for (int k = 0; k < kPlayers; ++k) {
        const auto tone = fullScaleTone(k);
        for (size_t i = 0; i < kBlock; ++i)
            sum[i] += static_cast<float>(volume * tone[i]);
    }
    return sum;
}

void limiterAloneAtWork(benchmark::State& state)
{
    const auto sum = tenPlayersSum(2.0);
    std::vector<float> block(kBlock);
    OutputLimiter limiter;
    for (auto _ : state) {
        std::copy(sum.begin(), sum.end(), block.begin());
        benchmark::DoNotOptimize(limiter.process(block));
    }
    reportLoad(state);
}

void limiterAloneResting(benchmark::State& state)
{
    const auto sum = tenPlayersSum(0.1);
    std::vector<float> block(kBlock);
    OutputLimiter limiter;
    for (auto _ : state) {
        std::copy(sum.begin(), sum.end(), block.begin());
        benchmark::DoNotOptimize(limiter.process(block));
    }
    reportLoad(state);
}

} // namespace

BENCHMARK(mixTenAt200Percent)->Unit(benchmark::kMicrosecond);
BENCHMARK(mixTenClearOfFullScale)->Unit(benchmark::kMicrosecond);
BENCHMARK(limiterAloneAtWork)->Unit(benchmark::kMicrosecond);
BENCHMARK(limiterAloneResting)->Unit(benchmark::kMicrosecond);
