// The level and speaking detector that both ends of the room client run on 48 kHz mono samples:
// when talking starts and stops, frame by frame, and what the level reads.

#include "plugins/livekit_room/voice_activity.h"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <vector>

namespace tesselvoice::livekit {
namespace {

constexpr size_t kFrame = VoiceActivity::kFrameSamples;

/// `frames` 10 ms frames of a 440 Hz sine at `amplitude` of full scale (0: silence).
std::vector<int16_t> tone(double amplitude, size_t frames, size_t phase = 0)
{
    std::vector<int16_t> out(frames * kFrame);
    for (size_t i = 0; i < out.size(); ++i)
        out[i] = static_cast<int16_t>(std::lround(amplitude * 32767.0 *
                                                  std::sin(2 * std::numbers::pi * 440.0 * double(i + phase) /
                                                           VoiceActivity::kSampleRate)));
    return out;
}

/// Feeds frame by frame; the frame indices at which talking changed.
std::vector<size_t> changesWhileFeeding(VoiceActivity& activity, const std::vector<int16_t>& samples,
                                        size_t chunk = kFrame)
{
    std::vector<size_t> changes;
    for (size_t at = 0; at < samples.size(); at += chunk) {
        const size_t n = std::min(chunk, samples.size() - at);
        if (activity.feed(std::span(samples).subspan(at, n)))
            changes.push_back((at + n) / kFrame - 1);
    }
    return changes;
}

std::vector<int16_t> joined(std::initializer_list<std::vector<int16_t>> parts)
{
    std::vector<int16_t> all;
    for (const auto& part : parts)
        all.insert(all.end(), part.begin(), part.end());
    return all;
}

TEST(VoiceActivity, TalkStartsOnTheSecondLoudFrameAndEndsAfterTheHangover)
{
    struct Case {
        const char* what;
        std::vector<int16_t> samples;
        std::vector<size_t> changes; // frames at which talking started or stopped
        size_t chunk = kFrame;
    };
    const std::vector<Case> cases = {
        {"silence", tone(0.0, 50), {}},
        {"a quiet room (-50 dBFS) is not talk", tone(0.0045, 50), {}},
        {"one loud frame is a click, not a voice", joined({tone(0.0, 5), tone(0.5, 1), tone(0.0, 30)}), {}},
        {"a voice starts on its second frame and ends 200 ms after its last",
         joined({tone(0.0, 5), tone(0.3, 30), tone(0.0, 30)}),
         {6, 34 + VoiceActivity::kHangoverFrames}},
        {"pauses between syllables shorter than the hangover do not end the talk",
         joined({tone(0.3, 25), tone(0.0, 15), tone(0.3, 25), tone(0.0, 15), tone(0.3, 25), tone(0.0, 40)}),
         {1, 104 + VoiceActivity::kHangoverFrames}},
        {"quiet speech (-30 dBFS) is talk", joined({tone(0.045, 10), tone(0.0, 30)}), {1, 9 + 20}},
        {"samples in pieces that are not whole frames count the same",
         joined({tone(0.0, 5), tone(0.3, 30), tone(0.0, 30)}),
         {6, 34 + VoiceActivity::kHangoverFrames},
         137},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        VoiceActivity activity;
        const auto changes = changesWhileFeeding(activity, c.samples, c.chunk);
        if (c.chunk == kFrame) {
            EXPECT_EQ(changes, c.changes);
        } else {
            // A change is reported with the piece that completes its frame.
            ASSERT_EQ(changes.size(), c.changes.size());
            for (size_t i = 0; i < changes.size(); ++i)
                EXPECT_LE(changes[i] - c.changes[i], 1U);
        }
        EXPECT_EQ(activity.speaking(), changes.size() % 2 == 1);
    }
}

TEST(VoiceActivity, TheLevelIsThePeakOfTheLast100MillisecondsAndFallsToTheFloor)
{
    VoiceActivity activity;
    EXPECT_EQ(activity.level(), 0.0);
    activity.feed(tone(0.3, 5));
    EXPECT_NEAR(activity.level(), 0.3, 0.01);

    std::vector<int16_t> fullScale(kFrame, -32768);
    activity.feed(fullScale);
    EXPECT_EQ(activity.level(), 1.0);

    // Nine frames later the full-scale frame is still within the window; on the tenth it is gone.
    activity.feed(tone(0.0, 9));
    EXPECT_EQ(activity.level(), 1.0);
    activity.feed(tone(0.0, 1));
    EXPECT_EQ(activity.level(), 0.0);

    activity.feed(tone(0.3, 5));
    activity.reset();
    EXPECT_EQ(activity.level(), 0.0);
    EXPECT_FALSE(activity.speaking());
}

} // namespace
} // namespace tesselvoice::livekit
