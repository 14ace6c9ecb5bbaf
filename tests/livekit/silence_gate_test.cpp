// The microphone's silence gate on known signals: what it hands on, in which order, and when it
// holds back.

#include "plugins/livekit_room/silence_gate.h"
#include "tests/media/signal.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <vector>

using namespace tesselvoice;
using tesselvoice::livekit::SilenceGate;

namespace {

constexpr size_t kFrame = media::kFrameSamples;
constexpr int kFramesPerSecond = media::kSampleRate / int(kFrame);

using Frame = std::vector<int16_t>;

Frame noiseFrame(double rms, std::mt19937& random)
{
    std::normal_distribution<double> normal(0.0, rms);
    Frame out(kFrame);
    for (auto& s : out)
        s = static_cast<int16_t>(std::clamp(normal(random), -32767.0, 32767.0));
    return out;
}

Frame toneFrame(double amplitude, size_t index)
{
    return test::sine(440, amplitude, kFrame, index * kFrame);
}

/// Pushes `frames` through `gate`; returns every frame it handed on, in order.
std::vector<Frame> pushAll(SilenceGate& gate, const std::vector<Frame>& frames)
{
    std::vector<Frame> sent;
    for (const auto& frame : frames)
        gate.push(frame, [&](std::span<const int16_t> out) { sent.emplace_back(out.begin(), out.end()); });
    return sent;
}

TEST(SilenceGateTest, SilenceIsHeldBackAfterTheHangoverAndTheLookBackGoesOutAheadOfTheWordInOrder)
{
    SilenceGate gate({.lookBackFrames = 5, .hangoverFrames = 20});
    std::vector<Frame> frames(10 * kFramesPerSecond, Frame(kFrame, 0));
    // Ten seconds of digital silence: the hang-over goes out (the gate starts open), then nothing.
    auto sent = pushAll(gate, frames);
    EXPECT_EQ(sent.size(), 20U);
    EXPECT_FALSE(gate.isOpen());

    // A word's soft beginning, each frame marked by its first sample and under the level that
    // opens the gate, then the word: the last five soft frames go out first, oldest first.
    std::vector<Frame> word;
    for (int i = 0; i < 8; ++i) {
        word.emplace_back(kFrame, 2);
        word.back()[0] = int16_t(i);
    }
    const Frame loud = toneFrame(3000, 0);
    word.push_back(loud);
    sent = pushAll(gate, word);
    ASSERT_EQ(sent.size(), 6U);
    for (int i = 0; i < 5; ++i)
        EXPECT_EQ(sent[size_t(i)][0], i + 3) << "look-back frame " << i;
    EXPECT_EQ(sent[5], loud);
    EXPECT_TRUE(gate.isOpen());
}

TEST(SilenceGateTest, WhatIsLoudAndWhatIsNot)
{
    struct Case {
        const char* what;
        double background; // RMS of the noise the gate settles on first
        double signal;     // RMS of what follows
        bool opens;
    };
    const Case cases[] = {
        {"a voice over digital silence", 0, 300, true},
        {"a whisper over digital silence", 0, 20, true},
        {"dither under the quietest level", 0, 6, false},
        {"steady room noise that stays as it was", 60, 60, false},
        {"a voice 12 dB over room noise", 60, 240, true},
        {"noise 3 dB louder than the room's", 60, 85, false},
        // A floor is never taken to be higher than -50 dBFS: in a loud room the voice still opens.
        {"a voice in a loud room", 1000, 3000, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::mt19937 random(7);
        SilenceGate gate({.lookBackFrames = 0, .hangoverFrames = 10});
        std::vector<Frame> background;
        for (int i = 0; i < 5 * kFramesPerSecond; ++i)
            background.push_back(noiseFrame(c.background, random));
        pushAll(gate, background);
        if (c.background <= SilenceGate::kHighestFloor) {
            EXPECT_FALSE(gate.isOpen()) << "the background alone kept the gate open";
        }
        std::vector<Frame> signal;
        for (int i = 0; i < 3; ++i)
            signal.push_back(noiseFrame(c.signal, random));
        pushAll(gate, signal);
        EXPECT_EQ(gate.isOpen(), c.opens);
    }
}

TEST(SilenceGateTest, ASteadyToneAndTheShortPausesOfSpeechGoOutWhole)
{
    // A tone held for a minute never becomes the floor.
    SilenceGate gate({.lookBackFrames = 5, .hangoverFrames = 40});
    std::vector<Frame> tone;
    for (size_t i = 0; i < 60 * size_t(kFramesPerSecond); ++i)
        tone.push_back(toneFrame(0.3 * 32767, i));
    EXPECT_EQ(pushAll(gate, tone).size(), tone.size());

    // Syllables of 200 ms with pauses of 300 ms (under the hang-over): every frame goes out, once.
    std::vector<Frame> speech;
    for (size_t i = 0; i < 20 * size_t(kFramesPerSecond); ++i)
        speech.push_back(i % 50 < 20 ? toneFrame(3000, i) : Frame(kFrame, 0));
    const auto sent = pushAll(gate, speech);
    EXPECT_EQ(sent, speech);
}

TEST(SilenceGateTest, TheProcessingMayRestOnlyWhileClosedOnFramesAsQuietAsTheRoom)
{
    std::mt19937 random(3);
    SilenceGate gate({.lookBackFrames = 3, .hangoverFrames = 5});
    std::vector<bool> rests;
    const auto capture = [&](const Frame& captured, const Frame& processed) {
        const bool rest = gate.mayRest(captured);
        rests.push_back(rest);
        std::vector<Frame> sent;
        if (rest)
            gate.rest();
        else
            gate.push(processed, [&](std::span<const int16_t> out) { sent.emplace_back(out.begin(), out.end()); });
        return sent;
    };
    // Room noise as captured, nothing left of it after processing: while the gate is open (its
    // hang-over) the processing runs, then it rests.
    for (int i = 0; i < 20; ++i)
        capture(noiseFrame(60, random), Frame(kFrame, 0));
    EXPECT_EQ(std::count(rests.begin(), rests.begin() + 6, true), 0);
    EXPECT_EQ(std::count(rests.begin() + 7, rests.end(), true), 13);
    // A word as captured: no rest, and what goes out is the look-back (silence for the frames it
    // rested on) and then the processed word.
    const Frame word = toneFrame(3000, 0);
    const auto sent = capture(word, word);
    EXPECT_FALSE(rests.back());
    ASSERT_EQ(sent.size(), 4U);
    EXPECT_EQ(sent[0], Frame(kFrame, 0));
    EXPECT_EQ(sent[3], word);
}

TEST(SilenceGateTest, AFrameOfAnotherSizePassesThroughAndChangesNothing)
{
    SilenceGate gate({.lookBackFrames = 5, .hangoverFrames = 0});
    pushAll(gate, {Frame(kFrame, 0), Frame(kFrame, 0)});
    ASSERT_FALSE(gate.isOpen());
    const auto sent = pushAll(gate, {Frame(kFrame / 2, 5000)});
    ASSERT_EQ(sent.size(), 1U);
    EXPECT_EQ(sent[0].size(), kFrame / 2);
    EXPECT_FALSE(gate.isOpen());
}

} // namespace
