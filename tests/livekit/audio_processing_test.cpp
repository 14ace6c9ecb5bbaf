// The engine library's audio processing on our frames: what noise suppression and echo
// cancellation do to a known signal, against the same module with the feature off.

#include "app/platform/audio_engine.h"
#include "plugins/livekit_room/engine_audio_processing.h"

#include <gtest/gtest.h>

#include <cmath>
#include <deque>
#include <random>

using namespace tesselvoice;
using tesselvoice::livekit::EngineAudioProcessing;

namespace {

constexpr size_t kFrame = media::kFrameSamples;

double rms(std::span<const int16_t> x)
{
    double sum = 0;
    for (int16_t s : x)
        sum += double(s) * s;
    return x.empty() ? 0.0 : std::sqrt(sum / double(x.size()));
}

std::vector<int16_t> whiteNoise(size_t samples, double level, unsigned seed)
{
    std::mt19937 random(seed);
    std::normal_distribution<double> normal(0.0, level);
    std::vector<int16_t> out(samples);
    for (auto& s : out)
        s = static_cast<int16_t>(std::clamp(normal(random), -32767.0, 32767.0));
    return out;
}

/// Level of the last second after running `seconds` of `capture` through the module, relative
/// to the level that went in; `playout` (if given) is the far end, frame by frame alongside.
double remainingLevel(EngineAudioProcessing& apm, std::vector<int16_t> capture, const std::vector<int16_t>* playout)
{
    for (size_t at = 0; at + kFrame <= capture.size(); at += kFrame) {
        if (playout)
            apm.processPlayout(std::span<const int16_t>(*playout).subspan(at, kFrame));
        apm.processCapture(std::span<int16_t>(capture).subspan(at, kFrame));
    }
    const auto lastSecond = std::span<const int16_t>(capture).last(media::kSampleRate);
    return rms(lastSecond);
}

TEST(EngineAudioProcessing, NoiseSuppressionTakesSteadyNoiseDownAndOffLeavesItAlone)
{
    const auto noise = whiteNoise(4 * media::kSampleRate, 3000, 1);
    const double in = rms(std::span<const int16_t>(noise).last(media::kSampleRate));
    auto plain = EngineAudioProcessing::create({});
    auto suppressing = EngineAudioProcessing::create({.noiseSuppression = true});
    EXPECT_NEAR(remainingLevel(*plain, noise, nullptr) / in, 1.0, 0.05);
    // WebRTC's suppressor settles on steady noise within a second or two; 10 dB is well inside
    // what it reaches and far from what a feature left off would do.
    EXPECT_LT(remainingLevel(*suppressing, noise, nullptr) / in, 0.32);
}

TEST(EngineAudioProcessing, EchoCancellationRemovesTheEchoOfWhatIsPlayed)
{
    // The far end is broadband noise; the microphone hears it back 20 ms later at half level.
    const auto farEnd = whiteNoise(6 * media::kSampleRate, 4000, 2);
    std::vector<int16_t> echo(farEnd.size(), 0);
    const size_t delay = 20 * media::kSampleRate / 1000;
    for (size_t i = delay; i < echo.size(); ++i)
        echo[i] = static_cast<int16_t>(farEnd[i - delay] / 2);
    const double in = rms(std::span<const int16_t>(echo).last(media::kSampleRate));

    auto plain = EngineAudioProcessing::create({});
    auto cancelling = EngineAudioProcessing::create({.echoCancellation = true});
    cancelling->setStreamDelay(20);
    EXPECT_NEAR(remainingLevel(*plain, echo, &farEnd) / in, 1.0, 0.05);
    EXPECT_LT(remainingLevel(*cancelling, echo, &farEnd) / in, 0.32);

    // The player's own voice (here a tone over the echo) is not what it takes away.
    auto talking = echo;
    for (size_t i = 0; i < talking.size(); ++i)
        talking[i] =
            static_cast<int16_t>(talking[i] +
                                 std::lround(3000 * std::sin(2 * M_PI * 1000.0 * double(i) / media::kSampleRate)));
    auto again = EngineAudioProcessing::create({.echoCancellation = true});
    again->setStreamDelay(20);
    const double withVoice = remainingLevel(*again, talking, &farEnd);
    EXPECT_GT(withVoice, 0.5 * 3000 / std::sqrt(2.0));
}

TEST(EngineAudioProcessing, AMissingLibraryIsAClearError)
{
    try {
        EngineAudioProcessing::create({}, QStringLiteral("/nonexistent/liblivekit_ffi.so"));
        ADD_FAILURE() << "created";
    } catch (const ServiceError& e) {
        EXPECT_TRUE(e.text().contains("không tìm thấy")) << e.text().toStdString();
    }
}

} // namespace
