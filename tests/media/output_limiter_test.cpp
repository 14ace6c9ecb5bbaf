// The limiter on the summed playout, on its own and where the mix calls it: loud sums stay within
// full scale without being clipped flat, and a mix that stays clear of full scale is not touched.

#include "plugins/webrtc_media/output_limiter.h"
#include "plugins/webrtc_media/playout_mixer.h"
#include "tests/media/signal.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <numbers>
#include <vector>

namespace tesselvoice::media {
namespace {

/// `streams` sines of 300 + 37·k Hz, each at `amplitude` of full scale and played at `volume`.
std::vector<float> loudSum(int streams, double amplitude, double volume, size_t samples)
{
    std::vector<float> sum(samples, 0.0f);
    for (int k = 0; k < streams; ++k) {
        const double frequency = 300.0 + 37.0 * k;
        for (size_t i = 0; i < samples; ++i)
            sum[i] += static_cast<float>(volume * amplitude * 32767.0 *
                                         std::sin(2.0 * std::numbers::pi * frequency * double(i) / kSampleRate));
    }
    return sum;
}

/// Samples in runs of three or more at full scale (within one step of it): the flat tops that
/// clipping cuts, which a limited signal has none of.
template <class Sample>
size_t flatTopSamples(std::span<const Sample> x)
{
    size_t flat = 0;
    size_t run = 0;
    for (size_t i = 0; i <= x.size(); ++i) {
        const bool atFullScale = i < x.size() && (double(x[i]) >= 32766.0 || double(x[i]) <= -32767.0);
        if (atFullScale) {
            ++run;
            continue;
        }
        if (run >= 3)
            flat += run;
        run = 0;
    }
    return flat;
}

TEST(OutputLimiter, KeepsEverySampleWithinFullScaleAndLeavesAQuietSumAlone)
{
    struct Case {
        const char* what;
        int streams;
        double amplitude;
        double volume;
        bool limited; // whether it has anything to do
    };
    for (const Case c : {Case{"ten full-scale voices at 200 %", 10, 1.0, 2.0, true},
                         Case{"one full-scale voice at 200 %", 1, 1.0, 2.0, true},
                         Case{"three voices just over full scale", 3, 0.34, 1.0, true},
                         Case{"two voices well under full scale", 2, 0.2, 1.0, false},
                         Case{"one voice at full scale", 1, 1.0, 1.0, false}, Case{"silence", 0, 0.0, 1.0, false}}) {
        SCOPED_TRACE(c.what);
        OutputLimiter limiter;
        const auto in = loudSum(c.streams, c.amplitude, c.volume, 2 * kSampleRate);
        auto out = in;
        size_t changed = 0;
        for (size_t at = 0; at < out.size(); at += PlayoutMixer::kMaxBlock)
            changed += limiter.process(std::span(out).subspan(at, std::min(PlayoutMixer::kMaxBlock, out.size() - at)));

        const auto [low, high] = std::minmax_element(out.begin(), out.end());
        EXPECT_LE(*high, OutputLimiter::kPositiveCeiling);
        EXPECT_GE(*low, -OutputLimiter::kNegativeCeiling);
        EXPECT_EQ(limiter.gain() < 1.0f, c.limited);
        if (!c.limited) {
            EXPECT_EQ(changed, 0U);
            EXPECT_EQ(out, in) << "changed a sum that had room";
            continue;
        }
        EXPECT_GT(changed, 0U);
        // Turned down as a whole, not clipped: next to the same sum saturated, next to no flat
        // tops (a new peak louder than all before it is held at full scale while it rises).
        std::vector<float> saturated(in.size());
        std::transform(in.begin(), in.end(), saturated.begin(),
                       [](float s) { return std::clamp(s, -32768.0f, 32767.0f); });
        EXPECT_LT(flatTopSamples<float>(out) * 10, flatTopSamples<float>(saturated))
            << flatTopSamples<float>(out) << " flat-topped samples";
    }
}

TEST(OutputLimiter, AfterALoudPassageTheGainComesBackWithinAFewHundredMilliseconds)
{
    OutputLimiter limiter;
    auto loud = loudSum(4, 1.0, 2.0, kSampleRate / 2);
    limiter.process(loud);
    ASSERT_LT(limiter.gain(), 0.5f);

    // A quiet voice afterwards: turned down at first, then back to itself, exactly.
    auto quiet = loudSum(1, 0.1, 1.0, kSampleRate);
    const auto asSent = quiet;
    limiter.process(quiet);
    EXPECT_EQ(limiter.gain(), 1.0f);
    const size_t settled = kSampleRate / 2;
    EXPECT_TRUE(std::equal(quiet.begin() + settled, quiet.end(), asSent.begin() + settled))
        << "still turned down half a second after the loud passage";
    EXPECT_LT(std::abs(quiet[100]), std::abs(asSent[100])) << "the release is not instant";
}

TEST(OutputLimiter, InTheMixTenLoudPlayersAt200PercentAreLimitedNotClippedAndCounted)
{
    constexpr size_t kPushed = 4800;
    auto mixer = PlayoutMixer::create();
    std::vector<std::shared_ptr<PlayoutStream>> streams;
    for (int k = 0; k < 10; ++k) {
        auto stream = mixer->addStream();
        stream->setVolume(2.0);
        stream->push(test::sine(300.0 + 37.0 * k, 32767.0, kPushed));
        streams.push_back(std::move(stream));
    }
    std::vector<int16_t> out(kPushed / 2);
    mixer->mix(out);
    ASSERT_GT(test::peak(out), 30000) << "the streams did not play";
    // The same sum saturated, as the mix was before it had a limiter.
    std::vector<float> saturated = loudSum(10, 1.0, 2.0, out.size());
    for (float& sample : saturated)
        sample = std::clamp(sample, -32768.0f, 32767.0f);
    EXPECT_LT(flatTopSamples<int16_t>(out) * 10, flatTopSamples<float>(saturated))
        << flatTopSamples<int16_t>(out) << " flat-topped samples";
    EXPECT_GT(mixer->limitedSamples(), out.size() / 2);
    EXPECT_LE(mixer->limitedSamples(), out.size());

    // A mix with room to spare counts nothing (that it is played as summed, the table above says).
    auto quietMixer = PlayoutMixer::create();
    auto quiet = quietMixer->addStream();
    quiet->setVolume(2.0);
    quiet->push(test::sine(440.0, 8000.0, kPushed));
    std::vector<int16_t> quietOut(kPushed / 2);
    quietMixer->mix(quietOut);
    ASSERT_GT(test::peak(quietOut), 15000);
    EXPECT_EQ(quietMixer->limitedSamples(), 0U);
}

} // namespace
} // namespace tesselvoice::media
