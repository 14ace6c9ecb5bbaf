// The playout mix without a device: gains and their ramps, saturation, streams arriving and
// leaving, and the jitter buffer's depth, drift correction and discontinuities, sample by sample.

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

TEST(PlayoutMixer, VolumeIsClampedToSilenceAndTwiceTheStreamsLoudness)
{
    auto mixer = PlayoutMixer::create();
    auto stream = mixer->addStream();
    EXPECT_EQ(stream->volume(), 1.0);
    for (const auto& [asked, kept] :
         std::vector<std::pair<double, double>>{{0.5, 0.5},
                                                {-0.3, 0.0},
                                                {1.7, 1.7},
                                                {2.0, 2.0},
                                                {2.6, 2.0},
                                                {std::numeric_limits<double>::infinity(), 2.0},
                                                {std::numeric_limits<double>::quiet_NaN(), 0.0}}) {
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

TEST(PlayoutMixer, ADroppedStreamFadesOutOverTheRampAndLeaves)
{
    auto mixer = PlayoutMixer::create();
    int emptied = 0;
    mixer->setOnEmpty([&] { ++emptied; });
    auto kept = mixer->addStream();
    auto dropped = mixer->addStream();
    pushConstant(*kept, 1000, 4800);
    pushConstant(*dropped, 3000, 4800);
    mixSamples(*mixer, 480); // past the fade-in
    EXPECT_TRUE(allEqual(mixSamples(*mixer, 480), 4000));

    dropped.reset();
    EXPECT_EQ(mixer->streamCount(), 2U) << "left before its fade-out";
    const auto out = mixSamples(*mixer, 480);
    constexpr int kRamp = PlayoutMixer::kRampSamples;
    for (int i = 0; i < kRamp; ++i)
        ASSERT_NEAR(out[i], 1000 + 3000.0 * (kRamp - 1 - i) / kRamp, 1.0) << "sample " << i;
    EXPECT_TRUE(allEqual(std::span(out).subspan(kRamp), 1000));
    EXPECT_EQ(mixer->streamCount(), 1U);

    kept.reset();
    EXPECT_EQ(emptied, 0);
    const auto last = mixSamples(*mixer, 480);
    EXPECT_LE(largestStep(last), 1000.0 / kRamp + 1.0);
    EXPECT_EQ(last.back(), 0);
    EXPECT_EQ(emptied, 1);
}

TEST(PlayoutMixer, WhileNothingMixesADroppedStreamLeavesAtOnce)
{
    auto mixer = PlayoutMixer::create();
    int emptied = 0;
    mixer->setOnEmpty([&] { ++emptied; });
    auto a = mixer->addStream();
    auto b = mixer->addStream();
    a.reset();
    EXPECT_EQ(emptied, 0);
    EXPECT_EQ(mixer->streamCount(), 1U);
    mixSamples(*mixer, 480);
    mixer->pause(); // the output stopped
    b.reset();
    EXPECT_EQ(emptied, 1);
    EXPECT_EQ(mixer->streamCount(), 0U);
}

TEST(PlayoutMixer, ANewStreamStartsSilentAndRampsToItsFirstVolume)
{
    // A stream's volume is set a moment after it is made (the proximity pass runs on the main
    // loop); set to silence at once, nothing of it may be heard until then.
    auto mixer = PlayoutMixer::create();
    auto stream = mixer->addStream();
    stream->setVolume(0.0);
    pushConstant(*stream, 10000, 4800);
    EXPECT_TRUE(allEqual(mixSamples(*mixer, 1920), 0));
    stream->setVolume(0.5);
    const auto out = mixSamples(*mixer, 480);
    EXPECT_LE(largestStep(out), 5000.0 / PlayoutMixer::kRampSamples + 1.0);
    EXPECT_EQ(out.back(), 5000);
}

TEST(PlayoutMixer, AStreamOutlivingItsMixerOwnerStaysUsable)
{
    auto mixer = PlayoutMixer::create();
    auto stream = mixer->addStream();
    mixer.reset();
    pushConstant(*stream, 5, 480);
    stream->setVolume(0.5);
    EXPECT_EQ(stream->stats().played, 0U);
    stream.reset(); // must not touch freed memory (AddressSanitizer watches this)
}

// --- the jitter buffer, read as the playout thread reads it -------------------------------------

/// Reads `count` samples in the device's 5 ms blocks.
std::vector<int16_t> readSamples(JitterBuffer& buffer, size_t count)
{
    std::vector<int16_t> out(count);
    for (size_t at = 0; at < count; at += 240)
        buffer.read(std::span(out).subspan(at, std::min<size_t>(240, count - at)));
    return out;
}

void writeConstant(JitterBuffer& buffer, int16_t value, size_t count)
{
    const std::vector<int16_t> samples(count, value);
    buffer.write(samples);
}

/// 16-bit ramp of running indices, so a position in the stream can be read off a sample.
struct Counting {
    size_t next = 0;
    std::vector<int16_t> frame(size_t n = kFrameSamples)
    {
        std::vector<int16_t> out(n);
        for (auto& s : out)
            s = static_cast<int16_t>(next++ % 20000);
        return out;
    }
};

TEST(JitterBuffer, WaitsForItsTargetThenFadesIn)
{
    JitterBuffer buffer;
    writeConstant(buffer, 7000, JitterBuffer::kMinTarget - 1);
    EXPECT_TRUE(allEqual(readSamples(buffer, 480), 0));
    EXPECT_EQ(buffer.stats().concealed, 0U) << "waiting for the first samples is not a gap";
    writeConstant(buffer, 7000, 481);
    const auto out = readSamples(buffer, 480);
    EXPECT_LE(largestStep(out), 7000.0 / JitterBuffer::kFadeSamples + 1.0);
    EXPECT_TRUE(allEqual(std::span(out).subspan(JitterBuffer::kFadeSamples), 7000));
}

/// Plays a steady stream of `value` past its start-up, leaving the target's worth queued.
void playPastStartUp(JitterBuffer& buffer, int16_t value)
{
    writeConstant(buffer, value, JitterBuffer::kMinTarget);
    while (buffer.stats().played < JitterBuffer::kStartUp) {
        writeConstant(buffer, value, 480);
        readSamples(buffer, 480);
    }
}

TEST(JitterBuffer, RunningDryFadesOutCountsItAndWaitsLongerNextTime)
{
    JitterBuffer buffer;
    playPastStartUp(buffer, 7000);
    const auto before = buffer.stats();
    auto out = readSamples(buffer, buffer.queued() + 480);
    EXPECT_LE(largestStep(out), 7000.0 / JitterBuffer::kFadeSamples + 1.0) << "a cut at full level";
    EXPECT_TRUE(allEqual(std::span(out).last(480 - JitterBuffer::kFadeSamples), 0));
    auto stats = buffer.stats();
    EXPECT_EQ(stats.underruns - before.underruns, 1U);
    EXPECT_EQ(stats.crossfades - before.crossfades, 1U);
    EXPECT_EQ(stats.concealed - before.concealed, 480U);
    EXPECT_EQ(stats.played - before.played, out.size() - 480);
    EXPECT_EQ(stats.target, JitterBuffer::kMinTarget + JitterBuffer::kGrowStep);

    // The old target is no longer enough; the new one is, and the return fades in.
    writeConstant(buffer, 7000, JitterBuffer::kMinTarget);
    EXPECT_TRUE(allEqual(readSamples(buffer, 240), 0));
    writeConstant(buffer, 7000, JitterBuffer::kGrowStep);
    out = readSamples(buffer, 480);
    EXPECT_LE(largestStep(out), 7000.0 / JitterBuffer::kFadeSamples + 1.0);
    EXPECT_EQ(out.back(), 7000);
}

TEST(JitterBuffer, OneGapAsTheStreamStartsIsCoveredButLeavesTheTargetAlone)
{
    // The decoder finding its pace in the stream's first moments: covered and counted, but it
    // says nothing of the delivery's jitter, so the stream does not pay for it in delay.
    JitterBuffer buffer;
    writeConstant(buffer, 7000, JitterBuffer::kMinTarget);
    auto out = readSamples(buffer, JitterBuffer::kMinTarget + 480);
    EXPECT_LE(largestStep(out), 7000.0 / JitterBuffer::kFadeSamples + 1.0);
    EXPECT_EQ(buffer.stats().underruns, 1U);
    EXPECT_EQ(buffer.stats().concealed, 480U);
    EXPECT_EQ(buffer.stats().target, JitterBuffer::kMinTarget);

    // A second gap, still early, is the delivery's: the target grows.
    writeConstant(buffer, 7000, JitterBuffer::kMinTarget);
    readSamples(buffer, JitterBuffer::kMinTarget + 480);
    EXPECT_EQ(buffer.stats().underruns, 2U);
    EXPECT_EQ(buffer.stats().target, JitterBuffer::kMinTarget + JitterBuffer::kGrowStep);
}

// The device plays silence waiting for a stream: it ran dry and the late frames then come at
// once, the device was replaced while frames kept coming, or the first frames come late. Either
// way the stream goes on from its newest `target` samples, not from where it stopped, which would
// keep the whole wait as delay.
enum class Wait { RanDry, DeviceReplaced, FirstSamplesLate };

class JitterBufferStartsOver : public testing::TestWithParam<Wait> {};

TEST_P(JitterBufferStartsOver, FromItsNewestSamples)
{
    const Wait wait = GetParam();
    JitterBuffer buffer;
    Counting signal;
    if (wait == Wait::FirstSamplesLate) {
        readSamples(buffer, 480);
    } else {
        buffer.write(signal.frame(JitterBuffer::kMinTarget));
        if (wait == Wait::RanDry) {
            readSamples(buffer, JitterBuffer::kMinTarget + 480);
        } else {
            readSamples(buffer, 480);
            buffer.restart();
        }
    }
    const size_t target = buffer.stats().target;
    // The decoder catches up, or went on meanwhile: 50 ms more at once.
    for (int i = 0; i < 5; ++i)
        buffer.write(signal.frame());
    const size_t queued = buffer.queued();
    ASSERT_GT(queued, target + kFrameSamples);
    const auto out = readSamples(buffer, 480);
    const auto stats = buffer.stats();
    EXPECT_EQ(stats.caughtUp, queued - target);
    EXPECT_EQ(stats.dropped, 0U);
    EXPECT_EQ(stats.underruns, wait == Wait::RanDry ? 1U : 0U);
    // It plays from the newest `target` samples, faded in.
    EXPECT_EQ(out[JitterBuffer::kFadeSamples],
              static_cast<int16_t>((signal.next - target + JitterBuffer::kFadeSamples) % 20000));
    EXPECT_LE(std::abs(out[0]), 20000 / static_cast<int>(JitterBuffer::kFadeSamples) + 1) << "no fade-in";
    EXPECT_EQ(buffer.queued(), target - 480);
}
INSTANTIATE_TEST_SUITE_P(JitterBuffer, JitterBufferStartsOver,
                         testing::Values(Wait::RanDry, Wait::DeviceReplaced, Wait::FirstSamplesLate),
                         [](const testing::TestParamInfo<Wait>& row) {
                             switch (row.param) {
                             case Wait::RanDry:
                                 return std::string("AfterRunningDry");
                             case Wait::DeviceReplaced:
                                 return std::string("AfterTheDeviceWasReplaced");
                             case Wait::FirstSamplesLate:
                                 return std::string("WhenItsFirstSamplesComeLate");
                             }
                             return std::string();
                         });

TEST(JitterBuffer, ABacklogBeyondTheTargetIsSkippedWithACrossfade)
{
    JitterBuffer buffer;
    Counting signal;
    for (int i = 0; i < 4; ++i)
        buffer.write(signal.frame());
    readSamples(buffer, 480);
    // 200 ms arrive at once (a decoder that was held up), far past the target.
    for (int i = 0; i < 20; ++i)
        buffer.write(signal.frame());
    const size_t before = buffer.queued();
    const auto out = readSamples(buffer, 240);
    const auto stats = buffer.stats();
    EXPECT_EQ(stats.crossfades, 1U);
    EXPECT_EQ(stats.dropped, before - stats.target);
    EXPECT_EQ(stats.underruns, 0U);
    // After the crossfade the samples are the newest ones: the target's worth behind the writer.
    const size_t landed = signal.next - stats.target + JitterBuffer::kFadeSamples;
    EXPECT_EQ(out[JitterBuffer::kFadeSamples], static_cast<int16_t>(landed % 20000));
    EXPECT_EQ(buffer.queued(), stats.target - (240 - JitterBuffer::kFadeSamples) - JitterBuffer::kFadeSamples);
}

TEST(JitterBuffer, ABacklogThatStaysIsPlayedAwayWithinASecondWithOneCrossfade)
{
    // The device stopped taking samples for 60 ms while the decoder went on: that much stays
    // queued as delay once the device plays on, until it is skipped.
    JitterBuffer buffer;
    playPastStartUp(buffer, 0);
    Counting signal;
    const auto before = buffer.stats();
    for (int i = 0; i < 6; ++i)
        buffer.write(signal.frame());
    std::vector<int16_t> played;
    for (int i = 0; i < 100; ++i) { // a second of steady delivery and playing
        buffer.write(signal.frame());
        const auto out = readSamples(buffer, 480);
        played.insert(played.end(), out.begin(), out.end());
    }
    const auto after = buffer.stats();
    EXPECT_EQ(after.crossfades - before.crossfades, 1U);
    EXPECT_EQ(after.underruns, before.underruns);
    EXPECT_GE(after.dropped - before.dropped, 6U * kFrameSamples - JitterBuffer::kBandTop);
    EXPECT_LE(after.depth, after.target + kFrameSamples);
    // The counting signal steps by one a sample (wrapping at 20,000); the crossfade's steps are a
    // share of the jump.
    int largest = 0;
    for (size_t i = 1; i < played.size(); ++i) {
        const int d = std::abs(played[i] - played[i - 1]);
        largest = std::max(largest, std::min(d, 20000 - d));
    }
    EXPECT_LE(largest, double(after.dropped - before.dropped) / JitterBuffer::kFadeSamples + 2.0);
}

TEST(JitterBuffer, ABurstThatDoesNotFitIsRefusedAndPlayStartsOverAfterIt)
{
    JitterBuffer buffer;
    // Ten seconds arrive while nothing is read: the ring keeps its size and refuses the rest.
    for (int frame = 0; frame < 1000; ++frame)
        writeConstant(buffer, static_cast<int16_t>(frame + 1), kFrameSamples);
    // What was kept is older than anything still to come: none of it plays.
    EXPECT_TRUE(allEqual(readSamples(buffer, 480), 0));
    EXPECT_EQ(buffer.stats().dropped, 1000U * kFrameSamples);
    writeConstant(buffer, 5000, JitterBuffer::kMinTarget + 480);
    const auto out = readSamples(buffer, 480);
    EXPECT_EQ(out.back(), 5000);
}

struct DriftRun {
    PlayoutStats stats;
    int largestStep = 0;   // between two samples read
    size_t lowestLeft = 0; // queued right after a read, at its lowest after the first 30 s
};

/// A producer whose clock runs `ppm` parts per million fast (negative: slow) against the reader's,
/// in 10 ms frames of a 440 Hz tone, for `seconds` of reading `page` samples at a time.
DriftRun runDrift(double ppm, int seconds, size_t page = 240)
{
    JitterBuffer buffer;
    const auto tone = test::sine(440, 10000, kSampleRate);
    size_t toneAt = 0;
    double credit = JitterBuffer::kMinTarget + kFrameSamples;
    std::vector<int16_t> frame(kFrameSamples);
    std::vector<int16_t> out(page);
    int16_t previous = 0;
    DriftRun run;
    run.lowestLeft = JitterBuffer::kCapacity;
    for (int64_t read = 0; read < int64_t{seconds} * kSampleRate; read += static_cast<int64_t>(page)) {
        while (credit >= kFrameSamples) {
            for (auto& s : frame) {
                s = tone[toneAt];
                toneAt = (toneAt + 1) % tone.size();
            }
            buffer.write(frame);
            credit -= kFrameSamples;
        }
        credit += static_cast<double>(page) * (1.0 + ppm * 1e-6);
        buffer.read(out);
        if (read > 30 * kSampleRate)
            run.lowestLeft = std::min(run.lowestLeft, buffer.stats().depth - std::min(buffer.stats().depth, page));
        for (int16_t s : out) {
            run.largestStep = std::max(run.largestStep, std::abs(s - previous));
            previous = s;
        }
    }
    run.stats = buffer.stats();
    return run;
}

TEST(JitterBuffer, ClockDriftIsTakenUpOneSampleAtATimeWithoutAGap)
{
    // 200 ppm either way for ten minutes: 5,760 samples to make up or leave out.
    for (const double ppm : {200.0, -200.0}) {
        SCOPED_TRACE(testing::Message() << ppm << " ppm");
        const auto run = runDrift(ppm, 600);
        const auto& stats = run.stats;
        const int largest = run.largestStep;
        EXPECT_EQ(stats.underruns, 0U);
        EXPECT_EQ(stats.dropped, 0U);
        EXPECT_EQ(stats.crossfades, 0U);
        const double expected = std::abs(ppm) * 1e-6 * 600 * kSampleRate;
        EXPECT_NEAR(static_cast<double>(ppm > 0 ? stats.removed : stats.inserted), expected, expected * 0.1);
        EXPECT_EQ(ppm > 0 ? stats.inserted : stats.removed, 0U);
        EXPECT_LE(stats.depth, JitterBuffer::kMinTarget + 2 * kFrameSamples);
        // A 440 Hz tone at 10,000 steps at most 576 from one sample to the next; a sample left
        // out makes one step of one and a half, a sample made up two of a half. Anything larger
        // would be a cut.
        EXPECT_LE(largest, 866);
    }
}

TEST(JitterBuffer, WhicheverClockIsAheadAPageLeavesFiveMillisecondsInHand)
{
    // A sound card's 11 ms pages against the decoder's 10 ms frames. What is left queued after a
    // page, at its lowest, is how late a frame may come before the stream runs dry; the drift
    // correction must leave room for that whichever clock runs ahead (it once held a fast
    // device's average so low that 2 ms were left).
    for (const double ppm : {200.0, -200.0}) {
        SCOPED_TRACE(testing::Message() << ppm << " ppm");
        EXPECT_GE(runDrift(ppm, 600, 528).lowestLeft, 240U);
    }
}

TEST(JitterBuffer, AfterLateDeliveriesTheTargetGrowsThenShrinksBackSlowly)
{
    JitterBuffer buffer;
    playPastStartUp(buffer, 0);
    Counting signal;
    // Delivery stops for longer than what is queued, three times: each gap raises the target.
    for (int round = 0; round < 3; ++round) {
        readSamples(buffer, buffer.queued() + 480);
        while (buffer.queued() < buffer.stats().target + kFrameSamples)
            buffer.write(signal.frame());
    }
    const auto grown = buffer.stats();
    EXPECT_EQ(grown.underruns, 3U);
    EXPECT_EQ(grown.target, JitterBuffer::kMinTarget + grown.underruns * JitterBuffer::kGrowStep);
    // Steady delivery for long enough: one quarter-frame step back per period without a gap.
    for (uint64_t read = 0; read < 2 * JitterBuffer::kShrinkAfter; read += 480) {
        buffer.write(signal.frame());
        readSamples(buffer, 480);
    }
    const auto settled = buffer.stats();
    EXPECT_EQ(settled.underruns, grown.underruns);
    EXPECT_EQ(settled.target, grown.target - 2 * JitterBuffer::kShrinkStep);
}

TEST(JitterBuffer, SettlesAtTheDepthABurstyDeviceNeedsInsteadOfProbingBelowIt)
{
    // A device that takes 2,048 samples (43 ms) at a time, as a pipe takes a whole page, fed the
    // decoder's 10 ms frames on time: the first underruns show the depth it needs, and shrinking
    // must not keep probing below that depth, each probe a cut.
    JitterBuffer buffer;
    Counting signal;
    constexpr size_t kPage = 2048;
    uint64_t consumed = 0;
    uint64_t underrunsAfterSettling = 0;
    for (uint64_t ms = 0; ms < 10 * 60 * 1000; ++ms) {
        if (ms % 10 == 0)
            buffer.write(signal.frame());
        if (ms * 48 >= consumed + kPage) {
            readSamples(buffer, kPage);
            consumed += kPage;
        }
        if (ms == 60 * 1000)
            underrunsAfterSettling = buffer.stats().underruns;
    }
    EXPECT_EQ(buffer.stats().underruns, underrunsAfterSettling) << "target " << buffer.stats().target;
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
    mixer->pause(); // the last ones may still be fading out
    EXPECT_EQ(mixer->streamCount(), 0U);
}

} // namespace
} // namespace tesselvoice::media
