// What one block of the playout mix costs on the playout thread, with 1, 10 and 100 streams.
//
// A block is 960 samples, the 20 ms that the Qt sink asks for on each period. The counter
// `load` is the share of the playout thread the mix would take in real time (CPU seconds per
// second of audio): 0.001 is a tenth of a percent of one core.
//
//   steady:  every stream gets its two 10 ms frames and keeps its volume (the common case)
//   ramping: the same, and every stream's volume changes before every block, so every block ramps
// Both time the pushes (the decoder threads' side, a lock and a copy each) with the mix.

#include "plugins/webrtc_media/playout_mixer.h"

#include <benchmark/benchmark.h>

#include <cmath>
#include <numbers>
#include <vector>

namespace {

using tesselvoice::media::PlayoutMixer;
using tesselvoice::media::PlayoutStream;

constexpr size_t kBlock = 960;
constexpr double kBlockSeconds = 0.020;

struct Mix {
    explicit Mix(size_t streamCount) : frame(kBlock), out(kBlock)
    {
        for (size_t i = 0; i < kBlock; ++i)
            frame[i] =
                static_cast<int16_t>(8000 * std::sin(2 * std::numbers::pi * 440 * static_cast<double>(i) / 48000));
        for (size_t s = 0; s < streamCount; ++s) {
            streams.push_back(mixer->addStream());
            streams.back()->setVolume(0.8);
            refill(); // past the prebuffer, so every block mixes real samples
        }
        mixer->mix(out); // finish the first ramps
    }

    void refill()
    {
        const std::span<const int16_t> half(frame.data(), kBlock / 2);
        for (auto& stream : streams) {
            stream->push(half);
            stream->push(half);
        }
    }

    std::shared_ptr<PlayoutMixer> mixer = PlayoutMixer::create();
    std::vector<std::shared_ptr<PlayoutStream>> streams;
    std::vector<int16_t> frame;
    std::vector<int16_t> out;
};

void reportLoad(benchmark::State& state)
{
    state.counters["load"] = benchmark::Counter(static_cast<double>(state.iterations()) * kBlockSeconds,
                                                benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

// Every stream gets its 20 ms (two 10 ms frames, as the decoders push them) and the block is mixed.
void steady(benchmark::State& state)
{
    Mix mix(static_cast<size_t>(state.range(0)));
    for (auto _ : state) {
        mix.refill();
        mix.mixer->mix(mix.out);
        benchmark::DoNotOptimize(mix.out.data());
    }
    reportLoad(state);
}

void ramping(benchmark::State& state)
{
    Mix mix(static_cast<size_t>(state.range(0)));
    bool loud = false;
    for (auto _ : state) {
        mix.refill();
        loud = !loud;
        for (auto& stream : mix.streams)
            stream->setVolume(loud ? 0.9 : 0.3);
        mix.mixer->mix(mix.out);
        benchmark::DoNotOptimize(mix.out.data());
    }
    reportLoad(state);
}

} // namespace

BENCHMARK(steady)->Arg(1)->Arg(10)->Arg(100)->Unit(benchmark::kMicrosecond);
BENCHMARK(ramping)->Arg(1)->Arg(10)->Arg(100)->Unit(benchmark::kMicrosecond);
