// The playout mix without a device: gains and their ramps, saturation, streams leaving, and the
// jitter buffer's bounds, checked sample by sample.

#include "plugins/webrtc_media/jitter_buffer.h"
#include "plugins/webrtc_media/playout_mixer.h"
#include "tests/media/signal.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <limits>
#include <thread>

namespace tesselvoice::media {
namespace {

using test::allEqual;
using test::largestStep;

std::vector<int16_t> mixSamples(PlayoutMixer& mixer, size_t count)
{
    std::vector<int16_t> out(count);
    mixer.mix(out);
    return out;
}

void pushConstant(PlayoutStream& stream, int16_t value, size_t count)
{
    const std::vector<int16_t> samples(count, value);
    stream.push(samples);
}

TEST(PlayoutMixer, VolumeChangesRampLinearlyOverTheRampLength)
{
    struct Case {
        double from;
        double to;
    };
    constexpr int16_t kLevel = 12000;
    constexpr int kRamp = PlayoutMixer::kRampSamples;
    for (const Case c : {Case{1.0, 0.2}, Case{0.1, 1.0}, Case{0.7, 0.0}, Case{0.0, 0.4}}) {
        SCOPED_TRACE(testing::Message() << c.from << " -> " << c.to);
        auto mixer = PlayoutMixer::create();
        auto stream = mixer->addStream();
        stream->setVolume(c.from);
        pushConstant(*stream, kLevel, 4800);
        mixSamples(*mixer, 960); // the first ramp, to `from`, is over

        stream->setVolume(c.to);
        const auto out = mixSamples(*mixer, 960);
        const double delta = kLevel * (c.to - c.from);
        for (int i = 0; i < kRamp; ++i)
            ASSERT_NEAR(out[i], kLevel * c.from + delta * (i + 1) / kRamp, 1.0) << "sample " << i;
        EXPECT_TRUE(allEqual(std::span(out).subspan(kRamp), static_cast<int16_t>(std::lround(kLevel * c.to))));
        EXPECT_LE(largestStep(out), std::abs(delta) / kRamp + 1.0);
    }
}

TEST(PlayoutMixer, AVolumeChangedMidRampHeadsForTheNewTargetWithoutAJump)
{
    auto mixer = PlayoutMixer::create();
    auto stream = mixer->addStream();
    pushConstant(*stream, 10000, 4800);
    mixSamples(*mixer, 480);
    stream->setVolume(0.0);
    auto out = mixSamples(*mixer, 100); // part way down
    stream->setVolume(1.0);
    const auto rest = mixSamples(*mixer, 480);
    out.insert(out.end(), rest.begin(), rest.end());
    EXPECT_LE(largestStep(out), 10000.0 / PlayoutMixer::kRampSamples + 1.0);
    EXPECT_EQ(out.back(), 10000);
}

TEST(PlayoutMixer, VolumeIsClampedToSilenceAndFullLoudness)
{
    auto mixer = PlayoutMixer::create();
    auto stream = mixer->addStream();
    EXPECT_EQ(stream->volume(), 1.0);
    for (const auto& [asked, kept] : std::vector<std::pair<double, double>>{
             {0.5, 0.5}, {-0.3, 0.0}, {1.7, 1.0}, {std::numeric_limits<double>::quiet_NaN(), 0.0}}) {
        stream->setVolume(asked);
        EXPECT_FLOAT_EQ(static_cast<float>(stream->volume()), static_cast<float>(kept)) << asked;
    }
}

TEST(PlayoutMixer, TheSumSaturatesInsteadOfWrapping)
{
    struct Case {
        int16_t a;
        int16_t b;
        double volume;
        int16_t expected;
    };
    for (const Case c :
         {Case{25000, 25000, 1.0, 32767}, Case{-25000, -25000, 1.0, -32768}, Case{32767, 32767, 0.5, 32767},
          Case{20000, -5000, 1.0, 15000}, Case{30000, 30000, 0.25, 15000}}) {
        SCOPED_TRACE(testing::Message() << c.a << " + " << c.b << " at " << c.volume);
        auto mixer = PlayoutMixer::create();
        auto a = mixer->addStream();
        auto b = mixer->addStream();
        a->setVolume(c.volume);
        b->setVolume(c.volume);
        pushConstant(*a, c.a, 4000);
        pushConstant(*b, c.b, 4000);
        const auto out = mixSamples(*mixer, 2000);
        EXPECT_TRUE(allEqual(std::span(out).subspan(PlayoutMixer::kRampSamples), c.expected))
            << "first sample after the ramp: " << out[PlayoutMixer::kRampSamples];
    }
}

TEST(PlayoutMixer, ADroppedStreamIsGoneFromTheVeryNextBlock)
{
    auto mixer = PlayoutMixer::create();
    auto kept = mixer->addStream();
    auto dropped = mixer->addStream();
    pushConstant(*kept, 1000, 4800);
    pushConstant(*dropped, 3000, 4800);
    EXPECT_TRUE(allEqual(mixSamples(*mixer, 480), 4000));

    dropped.reset();
    EXPECT_EQ(mixer->streamCount(), 1U);
    EXPECT_TRUE(allEqual(mixSamples(*mixer, 480), 1000));
    kept.reset();
    EXPECT_TRUE(allEqual(mixSamples(*mixer, 480), 0));
}

TEST(PlayoutMixer, TheLastStreamLeavingIsReported)
{
    auto mixer = PlayoutMixer::create();
    int emptied = 0;
    mixer->setOnEmpty([&] { ++emptied; });
    auto a = mixer->addStream();
    auto b = mixer->addStream();
    a.reset();
    EXPECT_EQ(emptied, 0);
    b.reset();
    EXPECT_EQ(emptied, 1);
}

TEST(PlayoutMixer, AStreamOutlivingItsMixerOwnerStaysUsable)
{
    auto mixer = PlayoutMixer::create();
    auto stream = mixer->addStream();
    mixer.reset();
    pushConstant(*stream, 5, 480);
    stream->setVolume(0.5);
    stream.reset(); // must not touch freed memory (AddressSanitizer watches this)
}

// Jitter buffer behaviour as the mixer plays it: nothing until enough is queued, silence and a
// fresh wait after running dry, and a bounded backlog after a stall.
TEST(PlayoutMixer, AStreamWaitsForItsPrebufferBeforePlaying)
{
    auto mixer = PlayoutMixer::create();
    auto stream = mixer->addStream();
    pushConstant(*stream, 7000, JitterBuffer::kPrebufferSamples - 1);
    EXPECT_TRUE(allEqual(mixSamples(*mixer, 480), 0));
    pushConstant(*stream, 7000, 1);
    EXPECT_TRUE(allEqual(mixSamples(*mixer, 480), 7000));
}

TEST(PlayoutMixer, AStreamThatRunsDryPlaysSilenceThenWaitsForThePrebufferAgain)
{
    auto mixer = PlayoutMixer::create();
    auto stream = mixer->addStream();
    pushConstant(*stream, 7000, JitterBuffer::kPrebufferSamples);
    const auto out = mixSamples(*mixer, JitterBuffer::kPrebufferSamples + 480);
    EXPECT_TRUE(allEqual(std::span(out).first(JitterBuffer::kPrebufferSamples), 7000));
    EXPECT_TRUE(allEqual(std::span(out).last(480), 0));

    pushConstant(*stream, 7000, 480); // one frame is not enough to start again
    EXPECT_TRUE(allEqual(mixSamples(*mixer, 480), 0));
    pushConstant(*stream, 7000, JitterBuffer::kPrebufferSamples);
    EXPECT_TRUE(allEqual(mixSamples(*mixer, 480), 7000));
}

TEST(PlayoutMixer, AfterAStallTheBacklogIsCutToThePrebuffer)
{
    auto mixer = PlayoutMixer::create();
    auto stream = mixer->addStream();
    // Ten seconds arrive while nothing is mixed: the buffer keeps its fixed size and drops the rest.
    std::vector<int16_t> ramp(480);
    for (int frame = 0; frame < 1000; ++frame) {
        std::fill(ramp.begin(), ramp.end(), static_cast<int16_t>(frame));
        stream->push(ramp);
    }
    // On resuming, at most the prebuffer of old audio is left before the stream runs dry.
    const auto out = mixSamples(*mixer, JitterBuffer::kPrebufferSamples + 480);
    EXPECT_NE(out.front(), 0);
    EXPECT_TRUE(allEqual(std::span(out).last(480), 0));
    // What is left is the newest of what was kept, not the oldest.
    EXPECT_EQ(out.front(), static_cast<int16_t>((JitterBuffer::kCapacity - JitterBuffer::kPrebufferSamples) / 480));
}

TEST(PlayoutMixer, PushesMixesAndDropsOnManyThreadsAtOnce)
{
    auto mixer = PlayoutMixer::create();
    std::atomic<bool> stop{false};
    std::jthread consumer([&] {
        std::vector<int16_t> out(960);
        while (!stop)
            mixer->mix(out);
    });
    std::vector<std::jthread> producers;
    for (int t = 0; t < 4; ++t) {
        producers.emplace_back([&, t] {
            const std::vector<int16_t> frame(480, static_cast<int16_t>(100 * t));
            for (int round = 0; round < 200; ++round) {
                auto stream = mixer->addStream();
                for (int i = 0; i < 5; ++i) {
                    stream->push(frame);
                    stream->setVolume(0.1 * i);
                }
                // dropped here, while the consumer may be mixing it
            }
        });
    }
    producers.clear();
    stop = true;
    consumer.join();
    EXPECT_EQ(mixer->streamCount(), 0U);
}

} // namespace
} // namespace tesselvoice::media
