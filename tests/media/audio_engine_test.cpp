// The audio engine against a real PulseAudio server: what it plays is recorded from the null
// sink's monitor, what it captures comes from tones played into the virtual microphone.

#include "app/platform/service_keys.h"
#include "engine/binary_messenger.h"
#include "engine/plugin_registrar.h"
#include "plugins/webrtc_media/qt_audio_engine.h"
#include "plugins/webrtc_media/realtime_priority.h"
#include "plugins/webrtc_media/webrtc_media_plugin.h"
#include "tests/media/signal.h"
#include "tests/support/flow.h"
#include "tests/support/judged_unstalled.h"
#include "tests/support/pulse_server.h"
#include "tests/support/stall_watch.h"

#include <QDir>
#include <QFile>
#include <QMediaDevices>
#include <QScopeGuard>
#include <QThread>
#include <algorithm>
#include <iterator>
#include <set>

#include <linux/capability.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <mutex>

namespace tesselvoice::media {
namespace {

using namespace std::chrono_literals;
using test::PulseEnvironment;

const auto* const kPulse = ::testing::AddGlobalTestEnvironment(new PulseEnvironment);

constexpr size_t kMs = kSampleRate / 1000; // samples per millisecond

/// What reaches the monitor lags the mix by the device buffer and the server's own latency; this
/// much of a recording is skipped after every change before the result is judged.
constexpr size_t kSettle = 150 * kMs;

std::unique_ptr<test::PulseRecording> recordFrom(const QString& source)
{
    auto recording = PulseEnvironment::server().record(source);
    EXPECT_TRUE(recording->waitUntilStarted());
    return recording;
}

/// Records `length` samples from now on, after the settling time, and returns them.
std::vector<int16_t> recordAfterSettling(test::PulseRecording& recording, size_t length)
{
    recording.clear();
    EXPECT_TRUE(recording.waitForSamples(kSettle + length)) << "only " << recording.size() << " samples came";
    const auto& all = recording.samples();
    return {all.begin() + static_cast<std::ptrdiff_t>(std::min(kSettle, all.size())), all.end()};
}

/// The tone's level in the steady state: the median of five 100 ms pieces after settling, so a
/// single concealed or crossfaded moment on a loaded machine does not decide it.
double steadyToneAmplitude(test::PulseRecording& recording, double frequency)
{
    const std::vector<int16_t> samples = recordAfterSettling(recording, 500 * kMs);
    std::vector<double> pieces;
    for (size_t start = 0; start + 100 * kMs <= samples.size() && pieces.size() < 5; start += 100 * kMs)
        pieces.push_back(test::playedToneAmplitude(std::span(samples).subspan(start, 100 * kMs), frequency));
    if (pieces.empty())
        return 0.0;
    std::nth_element(pieces.begin(), pieces.begin() + static_cast<std::ptrdiff_t>(pieces.size() / 2), pieces.end());
    return pieces[pieces.size() / 2];
}

std::function<int16_t(size_t)> constant(std::shared_ptr<std::atomic<int>> level)
{
    return [level = std::move(level)](size_t) { return static_cast<int16_t>(level->load()); };
}

std::function<int16_t(size_t)> tone(double frequency, double amplitude)
{
    return [=](size_t i) {
        return static_cast<int16_t>(std::lround(amplitude * std::sin(2.0 * std::numbers::pi * frequency *
                                                                     static_cast<double>(i) / kSampleRate)));
    };
}

/// Frames the engine delivers, with the threads it delivered them on.
class FrameCollector {
public:
    CaptureSink sink()
    {
        return [this](std::span<const int16_t> frame) {
            std::lock_guard lock(m_lock);
            m_sizes.push_back(frame.size());
            m_samples.insert(m_samples.end(), frame.begin(), frame.end());
            m_threads.push_back(QThread::currentThread());
        };
    }

    bool waitForFrames(size_t count, std::chrono::milliseconds timeout = 20s)
    {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (std::chrono::steady_clock::now() < deadline) {
            {
                std::lock_guard lock(m_lock);
                if (m_sizes.size() >= count)
                    return true;
            }
            std::this_thread::sleep_for(10ms);
        }
        return false;
    }

    void clear()
    {
        std::lock_guard lock(m_lock);
        m_sizes.clear();
        m_samples.clear();
        m_threads.clear();
    }

    std::vector<size_t> sizes() const
    {
        std::lock_guard lock(m_lock);
        return m_sizes;
    }

    std::vector<int16_t> samples() const
    {
        std::lock_guard lock(m_lock);
        return m_samples;
    }

    std::vector<QThread*> threads() const
    {
        std::lock_guard lock(m_lock);
        return m_threads;
    }

private:
    mutable std::mutex m_lock;
    std::vector<size_t> m_sizes;
    std::vector<int16_t> m_samples;
    std::vector<QThread*> m_threads;
};

class AudioEngineTest : public ::testing::Test {
protected:
    // Declared before the engine, so they outlive it: the engine stops every capture and tap it
    // has when it goes, and nothing it was handed may be gone before that.
    FrameCollector frames;
    FrameCollector tapped;
    QtAudioEngine engine;
};

// --- devices ------------------------------------------------------------------------------------

TEST_F(AudioEngineTest, ListsTheServersDevicesWithTheirDescriptionsInQtsOrder)
{
    const auto outputs = engine.outputDevices();
    const auto inputs = engine.inputDevices();
    EXPECT_NE(std::find(outputs.begin(), outputs.end(), AudioDevice{"tv_out", "Tessel Voice Out"}), outputs.end());
    EXPECT_NE(std::find(inputs.begin(), inputs.end(), AudioDevice{"tv_mic", "Tessel Voice Mic"}), inputs.end());

    const auto qtOutputs = QMediaDevices::audioOutputs();
    ASSERT_EQ(outputs.size(), static_cast<size_t>(qtOutputs.size()));
    for (size_t i = 0; i < outputs.size(); ++i)
        EXPECT_EQ(outputs[i].deviceId, QString::fromUtf8(qtOutputs[static_cast<qsizetype>(i)].id()));
    const auto qtInputs = QMediaDevices::audioInputs();
    ASSERT_EQ(inputs.size(), static_cast<size_t>(qtInputs.size()));
    for (size_t i = 0; i < inputs.size(); ++i)
        EXPECT_EQ(inputs[i].deviceId, QString::fromUtf8(qtInputs[static_cast<qsizetype>(i)].id()));
}

TEST_F(AudioEngineTest, RejectsUnknownDeviceIdsNamingThem)
{
    struct Case {
        std::function<void()> choose;
        const char* expected;
    };
    for (const Case& c :
         {Case{[&] { engine.setInputDevice(QStringLiteral("no_such_mic")); },
               "Không tìm thấy thiết bị thu âm: no_such_mic"},
          Case{[&] { engine.setOutputDevice(QStringLiteral("no_such_speaker")); },
               "Không tìm thấy thiết bị phát âm: no_such_speaker"},
          // An output id is not an input, and the other way round.
          Case{[&] { engine.setInputDevice(QStringLiteral("tv_out")); }, "Không tìm thấy thiết bị thu âm: tv_out"},
          Case{[&] { engine.setOutputDevice(QStringLiteral("tv_mic")); }, "Không tìm thấy thiết bị phát âm: tv_mic"}}) {
        try {
            c.choose();
            ADD_FAILURE() << "accepted; expected: " << c.expected;
        } catch (const ServiceError& e) {
            EXPECT_EQ(e.text().toStdString(), c.expected);
        }
    }
}

TEST(WebrtcMediaPlugin, ProvidesTheAudioEngine)
{
    engine::Messenger messenger;
    engine::ServiceRegistry services;
    engine::PluginRegistrar registrar(QStringLiteral("webrtc_media"), messenger.hostSide(), services);
    RegisterWebrtcMediaPlugin(&registrar);
    const auto audio = services.find(kAudioEngineService);
    ASSERT_NE(audio, nullptr);
    EXPECT_FALSE(audio->outputDevices().empty());
}

// --- scheduling ---------------------------------------------------------------------------------

/// The scheduling policy of each of this process's threads called `name` (from /proc).
std::vector<int> policiesOfThreads(const QString& name)
{
    std::vector<int> policies;
    for (const QString& tid : QDir(QStringLiteral("/proc/self/task")).entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        QFile comm(QStringLiteral("/proc/self/task/%1/comm").arg(tid));
        if (!comm.open(QIODevice::ReadOnly) || QString::fromLatin1(comm.readAll()).trimmed() != name)
            continue;
        policies.push_back(sched_getscheduler(tid.toInt()) & ~SCHED_RESET_ON_FORK);
    }
    return policies;
}

TEST_F(AudioEngineTest, TheAudioThreadsRunInRealTimeWhereTheSystemAllowsIt)
{
    // The tests run as root, which may.
    ASSERT_EQ(geteuid(), 0U);
    EXPECT_TRUE(engine.realTimeScheduling());
    auto stream = engine.addPlayoutStream(); // opens the output, which starts the audio library's thread
    for (const char* name : {"tv-capture", "tv-playout", "threaded-ml"}) {
        SCOPED_TRACE(name);
        const auto policies = policiesOfThreads(QString::fromLatin1(name));
        ASSERT_FALSE(policies.empty());
        for (const int policy : policies)
            EXPECT_EQ(policy, SCHED_FIFO);
    }
}

TEST(RealTimeScheduling, WithoutThePermissionAThreadKeepsItsNormalPriorityQuietly)
{
    // Capabilities belong to a thread: this one gives up the right to raise its priority, and the
    // process's real-time limit is 0 meanwhile (as for an ordinary user without RealtimeKit).
    rlimit saved{};
    ASSERT_EQ(getrlimit(RLIMIT_RTPRIO, &saved), 0);
    ThreadScheduling got = ThreadScheduling::RealTime;
    bool realTime = true;
    std::thread([&] {
        __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
        std::array<__user_cap_data_struct, 2> caps{};
        ASSERT_EQ(syscall(SYS_capget, &header, caps.data()), 0);
        caps[0].effective &= ~(1U << CAP_SYS_NICE);
        ASSERT_EQ(syscall(SYS_capset, &header, caps.data()), 0);
        const rlimit none{0, saved.rlim_max};
        ASSERT_EQ(setrlimit(RLIMIT_RTPRIO, &none), 0);
        got = makeThisThreadRealTime(6);
        realTime = thisThreadIsRealTime();
        setrlimit(RLIMIT_RTPRIO, &saved);
    }).join();
    EXPECT_EQ(got, ThreadScheduling::Normal);
    EXPECT_FALSE(realTime);
}

// --- playout ------------------------------------------------------------------------------------

TEST_F(AudioEngineTest, PlaysEachVolumeAtTheMatchingAmplitude)
{
    test::judgeUnstalled([&] {
        // The path from the mix to the monitor is bit-exact (s16, 48 kHz mono throughout, no
        // resampling, server volume 100 %), so the only error is the mix's rounding, ±0.5 of a step:
        // 0.03 % of the 0.1 level. 1 % leaves room for that and still tells 0.7 from any other law
        // (0.7² = 0.49, -3 dB = 0.71 is the nearest).
        constexpr double kAmplitude = 20000;
        auto recording = recordFrom(QStringLiteral("tv_out.monitor"));
        auto stream = engine.addPlayoutStream();
        test::StreamFeeder feeder(stream, tone(1000, kAmplitude));

        double full = 0;
        for (const double volume : {1.0, 0.7, 0.4, 0.1}) {
            SCOPED_TRACE(testing::Message() << "volume " << volume);
            stream->setVolume(volume);
            // A 1 kHz tone has a sample on every crest, so the peak is the amplitude itself.
            const int measured = test::peak(recordAfterSettling(*recording, 200 * kMs));
            if (volume == 1.0)
                full = measured;
            EXPECT_NEAR(measured, kAmplitude * volume, kAmplitude * volume * 0.01);
            EXPECT_NEAR(measured / full, volume, volume * 0.01);
        }
    });
}

TEST_F(AudioEngineTest, AVolumeChangeRampsWithoutAStep)
{
    test::judgeUnstalled([&] {
        auto recording = recordFrom(QStringLiteral("tv_out.monitor"));
        auto stream = engine.addPlayoutStream();
        auto level = std::make_shared<std::atomic<int>>(12000);
        test::StreamFeeder feeder(stream, constant(level));
        ASSERT_TRUE(test::allEqual(test::tail(recordAfterSettling(*recording, 50 * kMs), 20 * kMs), 12000));

        recording->clear();
        stream->setVolume(0.25);
        ASSERT_TRUE(recording->waitForSamples(kSettle + 100 * kMs));
        const auto& heard = recording->samples();
        const auto start = std::find_if(heard.begin(), heard.end(), [](int16_t s) { return s != 12000; });
        ASSERT_NE(start, heard.end()) << "the volume change never reached the output";
        const auto from = start - std::min<std::ptrdiff_t>(start - heard.begin(), 10);
        const std::span<const int16_t> change(from, heard.end());

        // 12000 down to 3000 over the ramp: each step at most a ramp's share of the change.
        const double allowed = 9000.0 / PlayoutMixer::kRampSamples + 1.0;
        EXPECT_LE(test::largestStep(change), allowed);
        EXPECT_TRUE(test::allEqual(change.subspan(10 + PlayoutMixer::kRampSamples), 3000));
    });
}

TEST_F(AudioEngineTest, ADroppedStreamFadesOutOfTheMix)
{
    test::judgeUnstalled([&] {
        auto recording = recordFrom(QStringLiteral("tv_out.monitor"));
        auto kept = engine.addPlayoutStream();
        auto dropped = engine.addPlayoutStream();
        auto keptFeeder =
            std::make_unique<test::StreamFeeder>(kept, constant(std::make_shared<std::atomic<int>>(5000)));
        auto droppedFeeder = std::make_unique<test::StreamFeeder>(dropped, tone(1000, 8000));
        const auto both = recordAfterSettling(*recording, 100 * kMs);
        EXPECT_NEAR(test::playedToneAmplitude(both, 1000), 8000, 80);

        droppedFeeder.reset();
        dropped.reset();
        // Only what the device had queued (40 ms) and the 5 ms fade can still carry it.
        EXPECT_TRUE(test::allEqual(recordAfterSettling(*recording, 200 * kMs), 5000));

        keptFeeder.reset();
        kept.reset();
        EXPECT_TRUE(test::allEqual(recordAfterSettling(*recording, 200 * kMs), 0));
    });
}

// A sum past full scale is turned down by the output's limiter to full scale, the same either way
// (the limiter's ceiling is symmetric), rather than wrapping round or clipping.
TEST_F(AudioEngineTest, TwoStreamsAreLimitedToFullScaleInsteadOfWrapping)
{
    test::judgeUnstalled([&] {
        auto recording = recordFrom(QStringLiteral("tv_out.monitor"));
        auto a = engine.addPlayoutStream();
        auto b = engine.addPlayoutStream();
        auto levelA = std::make_shared<std::atomic<int>>(0);
        auto levelB = std::make_shared<std::atomic<int>>(0);
        test::StreamFeeder feedA(a, constant(levelA));
        test::StreamFeeder feedB(b, constant(levelB));
        struct Case {
            int a;
            int b;
            int16_t expected;
        };
        for (const Case c : {Case{25000, 25000, 32767}, Case{-25000, -25000, -32767}, Case{20000, -5000, 15000}}) {
            SCOPED_TRACE(testing::Message() << c.a << " + " << c.b);
            levelA->store(c.a);
            levelB->store(c.b);
            // Let the backlog of the previous levels play out first.
            recordAfterSettling(*recording, 100 * kMs);
            const auto heard = recordAfterSettling(*recording, 100 * kMs);
            EXPECT_TRUE(test::allEqual(heard, c.expected)) << "first sample " << heard.front();
        }
    });
}

// --- capture ------------------------------------------------------------------------------------

/// Frames captured after the first `skip` ones (which may still be silence or the old device).
std::vector<int16_t> capturedAfter(FrameCollector& frames, size_t skip, size_t count)
{
    frames.clear();
    EXPECT_TRUE(frames.waitForFrames(skip + count));
    const auto all = frames.samples();
    return {all.begin() + static_cast<std::ptrdiff_t>(std::min(all.size(), skip * kFrameSamples)), all.end()};
}

TEST_F(AudioEngineTest, CapturesTheMicrophoneInTenMillisecondFramesOnAnAudioThread)
{
    test::judgeUnstalled([&] {
        const auto tone440 = test::sine(440, 10000, 20 * kSampleRate);
        auto speaking = PulseEnvironment::server().play(QStringLiteral("tv_mic_feed"), tone440);
        engine.startCapture(frames.sink());

        const auto heard = capturedAfter(frames, 10, 50);
        engine.stopCapture();
        for (const size_t size : frames.sizes())
            ASSERT_EQ(size, static_cast<size_t>(kFrameSamples));
        for (QThread* thread : frames.threads())
            ASSERT_NE(thread, QThread::currentThread());
        EXPECT_NEAR(test::toneAmplitude(heard, 440), 10000, 100);
        EXPECT_LT(test::toneAmplitude(heard, 1000), 100);

        // Nothing arrives after stopCapture has returned.
        frames.clear();
        std::this_thread::sleep_for(100ms);
        EXPECT_TRUE(frames.sizes().empty());
    });
}

// --- playout tap --------------------------------------------------------------------------------

TEST_F(AudioEngineTest, ThePlayoutTapSeesWhatIsPlayedInTenMillisecondFramesUntilCleared)
{
    test::judgeUnstalled([&] {
        // A sawtooth over every sample value: each sample says where in the signal it sits, so a
        // stretch of the tap can be found in the recording and compared sample for sample.
        const auto sawtooth = [](size_t i) { return static_cast<int16_t>(static_cast<uint16_t>(i)); };
        auto recording = recordFrom(QStringLiteral("tv_out.monitor"));
        engine.setPlayoutTap(tapped.sink());
        tapped.clear(); // from a run before this one
        auto stream = engine.addPlayoutStream();
        test::StreamFeeder feeder(stream, sawtooth);

        ASSERT_TRUE(tapped.waitForFrames(60));
        // What the tap saw has reached the monitor once the device's buffer has played out.
        ASSERT_TRUE(recording->waitForSamples(recording->size() + kSettle));
        for (const size_t size : tapped.sizes())
            ASSERT_EQ(size, static_cast<size_t>(kFrameSamples));
        for (QThread* thread : tapped.threads())
            ASSERT_NE(thread, QThread::currentThread());
        const auto seen = tapped.samples();
        const auto stretch = std::span<const int16_t>(seen).subspan(40 * kFrameSamples, 10 * kFrameSamples);
        // Sample for sample, but with zeros left out on both sides: on a loaded machine the audio
        // server may play silence between two of our writes (its own underrun), which is not the tap's
        // business. The sawtooth itself is zero once in 65,536 samples.
        const auto withoutZeros = [](auto&& samples) {
            std::vector<int16_t> kept;
            std::copy_if(samples.begin(), samples.end(), std::back_inserter(kept), [](int16_t v) { return v != 0; });
            return kept;
        };
        const auto wanted = withoutZeros(stretch);
        const auto played = withoutZeros(recording->samples());
        const auto at = std::search(played.begin(), played.end(), wanted.begin(), wanted.end());
        EXPECT_NE(at, played.end()) << "100 ms the tap saw, from sample " << stretch.front() << ", were not played";

        // Cleared, it is not called again, while the mix goes on playing.
        engine.setPlayoutTap({});
        const size_t taps = tapped.sizes().size();
        recording->clear();
        ASSERT_TRUE(recording->waitForSamples(100 * kMs));
        EXPECT_EQ(tapped.sizes().size(), taps);
    });
}

TEST_F(AudioEngineTest, AnOutputThePlayoutThreadIsTooLateForIsCountedAsRunningDry)
{
    // The tap is called on the playout thread between two top-ups: holding it there once keeps
    // the device's buffer (about 22 ms) from being topped up for 100 ms.
    std::atomic<int> tapCalls{0};
    std::atomic<bool> holdUp{false};
    engine.setPlayoutTap([&](std::span<const int16_t>) {
        ++tapCalls;
        if (holdUp.exchange(false))
            std::this_thread::sleep_for(100ms);
    });
    auto stream = engine.addPlayoutStream();
    test::StreamFeeder feeder(stream, tone(1000, 10000));
    ASSERT_TRUE(test::waitUntil([&] { return tapCalls > 50; }));

    // Topped up on time, the device never runs dry (a second the machine itself stalled in is
    // watched again).
    test::StallWatch::Verdict verdict;
    const uint64_t steady = test::machineStallWatch().untilUnstalled(
        [&] {
            const uint64_t before = engine.outputUnderruns();
            std::this_thread::sleep_for(1s);
            return engine.outputUnderruns() - before;
        },
        3, &verdict);
    if (!verdict.hostTookTheMachine()) {
        EXPECT_EQ(steady, 0U) << verdict.describe();
    }

    const uint64_t before = engine.outputUnderruns();
    holdUp = true;
    EXPECT_TRUE(test::waitUntil([&] { return engine.outputUnderruns() > before; }, 2s));
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(engine.outputUnderruns() - before, 1U) << "one gap, counted once";
    engine.setPlayoutTap({});
}

// --- switching devices --------------------------------------------------------------------------

/// A second output and a second microphone, present for one test.
class SwitchingTest : public AudioEngineTest {
protected:
    void SetUp() override
    {
        const auto& pulse = PulseEnvironment::server();
        m_modules.push_back(pulse.loadNullSink(QStringLiteral("tv_out2"), QStringLiteral("Tessel Voice Out 2")));
        for (const int module :
             pulse.loadVirtualMicrophone(QStringLiteral("tv_mic2"), QStringLiteral("Tessel Voice Mic 2")))
            m_modules.push_back(module);
        // Qt learns of new devices from the server's events, shortly after they appear.
        ASSERT_TRUE(test::waitUntil([&] {
            const auto outputs = engine.outputDevices();
            const auto inputs = engine.inputDevices();
            return std::find(outputs.begin(), outputs.end(), AudioDevice{"tv_out2", "Tessel Voice Out 2"}) !=
                       outputs.end() &&
                   std::find(inputs.begin(), inputs.end(), AudioDevice{"tv_mic2", "Tessel Voice Mic 2"}) !=
                       inputs.end();
        }));
    }

    void TearDown() override
    {
        engine.setDeviceLostHandler({});
        engine.stopCapture();
        // Last loaded, first unloaded.
        std::for_each(m_modules.rbegin(), m_modules.rend(),
                      [](int module) { PulseEnvironment::server().unloadModule(module); });
    }

    /// The server was started again without the devices loaded here: nothing to unload.
    void forgetModules() { m_modules.clear(); }

    /// Takes tv_out2 away, as an unplugged headset goes.
    void unplugSecondOutput()
    {
        PulseEnvironment::server().unloadModule(m_modules.front());
        m_modules.erase(m_modules.begin());
    }
    /// Takes tv_mic2 (and what feeds it) away.
    void unplugSecondMicrophone()
    {
        std::for_each(m_modules.rbegin(), m_modules.rend() - 1,
                      [](int module) { PulseEnvironment::server().unloadModule(module); });
        m_modules.resize(1);
    }

    /// 440 Hz into tv_mic, 1 kHz into tv_mic2, for as long as the test runs.
    void speakIntoBothMicrophones()
    {
        const auto& pulse = PulseEnvironment::server();
        m_speaking.push_back(pulse.play(QStringLiteral("tv_mic_feed"), test::sine(440, 10000, 30 * kSampleRate)));
        m_speaking.push_back(pulse.play(QStringLiteral("tv_mic2_feed"), test::sine(1000, 10000, 30 * kSampleRate)));
    }

private:
    std::vector<int> m_modules;
    std::vector<std::unique_ptr<test::PulsePlayback>> m_speaking;
};

/// Which of the two microphones' tones a capture carries: 440 (tv_mic), 1000 (tv_mic2) or 0.
double heardTone(std::span<const int16_t> samples)
{
    const double low = test::toneAmplitude(samples, 440);
    const double high = test::toneAmplitude(samples, 1000);
    if (std::abs(low - 10000) < 100 && high < 100)
        return 440;
    if (std::abs(high - 10000) < 100 && low < 100)
        return 1000;
    std::string peaks;
    for (size_t f = 0; f + kFrameSamples <= samples.size(); f += kFrameSamples)
        peaks += std::to_string(test::peak(samples.subspan(f, kFrameSamples))) + " ";
    ADD_FAILURE() << "neither tone alone: 440 Hz at " << low << ", 1 kHz at " << high << "; frame peaks: " << peaks;
    return 0;
}

TEST_F(SwitchingTest, AMicrophoneChosenBeforeCaptureIsTheOneCaptureStartsOn)
{
    speakIntoBothMicrophones();
    test::judgeUnstalled([&] {
        engine.stopCapture(); // from a run before this one
        engine.setInputDevice(QStringLiteral("tv_mic2"));
        engine.startCapture(frames.sink());
        EXPECT_EQ(heardTone(capturedAfter(frames, 10, 30)), 1000);
    });
}

TEST_F(SwitchingTest, SwitchingTheMicrophoneWhileCapturingMovesTheFrames)
{
    speakIntoBothMicrophones();
    test::judgeUnstalled([&] {
        engine.stopCapture(); // from a run before this one
        engine.setInputDevice(QStringLiteral("tv_mic"));
        engine.startCapture(frames.sink());
        EXPECT_EQ(heardTone(capturedAfter(frames, 10, 30)), 440);

        engine.setInputDevice(QStringLiteral("tv_mic2"));
        EXPECT_EQ(heardTone(capturedAfter(frames, 10, 30)), 1000);
        engine.setInputDevice(QStringLiteral("tv_mic"));
        EXPECT_EQ(heardTone(capturedAfter(frames, 10, 30)), 440);
        for (const size_t size : frames.sizes())
            ASSERT_EQ(size, static_cast<size_t>(kFrameSamples));
    });
}

/// A sink that notes every call, and any call made after it was retired (replaced or stopped),
/// and whose captured state tells whether the engine still holds a copy of it.
struct RetiringSink {
    std::shared_ptr<std::atomic<int>> calls = std::make_shared<std::atomic<int>>(0);
    std::shared_ptr<std::atomic<bool>> retired = std::make_shared<std::atomic<bool>>(false);
    std::shared_ptr<std::atomic<int>> lateCalls = std::make_shared<std::atomic<int>>(0);

    CaptureSink sink() const
    {
        return [calls = calls, retired = retired, late = lateCalls](std::span<const int16_t>) {
            calls->fetch_add(1);
            if (retired->load())
                late->fetch_add(1);
        };
    }
    /// Whether anything still holds the function sink() made.
    [[nodiscard]] bool held() const { return calls.use_count() > 1; }
};

TEST_F(SwitchingTest, AReplacedOrStoppedSinkIsLetGoAndNeverCalledAgain)
{
    speakIntoBothMicrophones();
    RetiringSink first;
    RetiringSink second;
    engine.startCapture(first.sink());
    ASSERT_TRUE(test::waitUntil([&] { return first.calls->load() >= 5; }, 20s));

    // Called while capturing, startCapture only swaps the sink: once it returns, the old one is
    // gone and cannot be called, while frames keep coming to the new one.
    engine.startCapture(second.sink());
    first.retired->store(true);
    EXPECT_FALSE(first.held());
    ASSERT_TRUE(test::waitUntil([&] { return second.calls->load() >= 5; }, 20s));

    // A device switch keeps the sink and moves it to the new device.
    engine.setInputDevice(QStringLiteral("tv_mic2"));
    const int beforeSwitch = second.calls->load();
    EXPECT_TRUE(test::waitUntil([&] { return second.calls->load() >= beforeSwitch + 5; }, 20s));

    engine.stopCapture();
    second.retired->store(true);
    EXPECT_FALSE(second.held());
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(first.lateCalls->load(), 0);
    EXPECT_EQ(second.lateCalls->load(), 0);
}

TEST_F(SwitchingTest, SwitchingTheOutputWhilePlayingMovesTheMix)
{
    test::judgeUnstalled([&] {
        engine.setOutputDevice(QStringLiteral("tv_out")); // a run before this one ended on tv_out2
        auto first = recordFrom(QStringLiteral("tv_out.monitor"));
        auto second = recordFrom(QStringLiteral("tv_out2.monitor"));
        auto stream = engine.addPlayoutStream();
        test::StreamFeeder feeder(stream, tone(1000, 8000));
        EXPECT_NEAR(steadyToneAmplitude(*first, 1000), 8000, 80);

        engine.setOutputDevice(QStringLiteral("tv_out2"));
        second->clear();
        // The new device's first moments on a loaded machine may still be filling up: the mix has
        // moved once the new device plays the tone at its level, measured again until it does.
        double level = 0;
        EXPECT_TRUE(test::waitUntil(
            [&] {
                level = steadyToneAmplitude(*second, 1000);
                return std::abs(level - 8000) <= 80;
            },
            10s))
            << "the second device's level stayed at " << level;
        EXPECT_TRUE(test::allEqual(recordAfterSettling(*first, 100 * kMs), 0));
    });
}

/// What the engine's device-lost handler was told.
struct LostDevices {
    std::vector<std::pair<DeviceDirection, QString>> reports;
    DeviceLostHandler handler()
    {
        return [this](DeviceDirection direction, const QString& reason) { reports.emplace_back(direction, reason); };
    }
};

TEST_F(SwitchingTest, AnOutputThatGoesAwayIsReportedAndPlayoutFallsBackToTheDefault)
{
    LostDevices lost;
    engine.setDeviceLostHandler(lost.handler());
    engine.setOutputDevice(QStringLiteral("tv_out2"));
    auto first = recordFrom(QStringLiteral("tv_out.monitor"));
    auto stream = engine.addPlayoutStream();
    test::StreamFeeder feeder(stream, tone(1000, 8000));
    auto second = recordFrom(QStringLiteral("tv_out2.monitor"));
    EXPECT_NEAR(steadyToneAmplitude(*second, 1000), 8000, 80);

    unplugSecondOutput();
    ASSERT_TRUE(test::waitUntil([&] { return !lost.reports.empty(); }, 10s));
    EXPECT_EQ(lost.reports.size(), 1U);
    EXPECT_EQ(lost.reports.front().first, DeviceDirection::Output);
    EXPECT_TRUE(lost.reports.front().second.contains(QStringLiteral("tv_out2")))
        << lost.reports.front().second.toStdString();
    EXPECT_NEAR(steadyToneAmplitude(*first, 1000), 8000, 80);
}

TEST_F(SwitchingTest, AMicrophoneThatGoesAwayIsReportedAndCaptureFallsBackToTheDefault)
{
    speakIntoBothMicrophones();
    LostDevices lost;
    engine.setDeviceLostHandler(lost.handler());
    engine.setInputDevice(QStringLiteral("tv_mic2"));
    engine.startCapture(frames.sink());
    EXPECT_EQ(heardTone(capturedAfter(frames, 10, 30)), 1000);

    unplugSecondMicrophone();
    ASSERT_TRUE(test::waitUntil([&] { return !lost.reports.empty(); }, 10s));
    EXPECT_EQ(lost.reports.size(), 1U);
    EXPECT_EQ(lost.reports.front().first, DeviceDirection::Input);
    EXPECT_TRUE(lost.reports.front().second.contains(QStringLiteral("tv_mic2")))
        << lost.reports.front().second.toStdString();
    EXPECT_EQ(heardTone(capturedAfter(frames, 10, 30)), 440);
}

bool listsOutput(const std::vector<AudioDevice>& devices, const QString& id)
{
    return std::any_of(devices.begin(), devices.end(), [&](const AudioDevice& d) { return d.deviceId == id; });
}

TEST_F(SwitchingTest, ASinkThatGoesAndComesBackIsReportedAsAChangeOfTheListsEachTime)
{
    int changes = 0;
    bool listedAtLastChange = true;
    engine.setDevicesChangedHandler([&] {
        ++changes;
        listedAtLastChange = listsOutput(engine.outputDevices(), QStringLiteral("tv_out2"));
    });
    test::drainEvents(1200ms); // the devices this test loaded before it watched
    changes = 0;

    unplugSecondOutput();
    ASSERT_TRUE(test::waitUntil([&] { return changes > 0 && !listedAtLastChange; }, 10s));
    const int afterUnplug = changes;
    const int module =
        PulseEnvironment::server().loadNullSink(QStringLiteral("tv_out2"), QStringLiteral("Tessel Voice Out 2"));
    auto unload = qScopeGuard([module] { PulseEnvironment::server().unloadModule(module); });
    ASSERT_TRUE(test::waitUntil([&] { return changes > afterUnplug && listedAtLastChange; }, 10s))
        << "the sink that came back is reported, and listed when it is";
    engine.setDevicesChangedHandler({});
}

TEST_F(SwitchingTest, AnOutputChosenBeforePlayoutIsTheOnePlayoutStartsOn)
{
    test::judgeUnstalled([&] {
        engine.setOutputDevice(QStringLiteral("tv_out2"));
        auto first = recordFrom(QStringLiteral("tv_out.monitor"));
        auto second = recordFrom(QStringLiteral("tv_out2.monitor"));
        for (int round = 0; round < 2; ++round) { // the choice outlives the streams that played on it
            SCOPED_TRACE(testing::Message() << "round " << round);
            auto stream = engine.addPlayoutStream();
            test::StreamFeeder feeder(stream, tone(1000, 8000));
            EXPECT_NEAR(steadyToneAmplitude(*second, 1000), 8000, 80);
            EXPECT_TRUE(test::allEqual(recordAfterSettling(*first, 100 * kMs), 0));
        }
    });
}

// --- the audio server going away ---------------------------------------------------------------

// Run on its own (its CTest entry): the server it crashes is the whole program's, and Qt tries to
// reconnect to it only once, three seconds after it went.
TEST_F(SwitchingTest, AnAudioServerThatCrashesIsReportedAndTheCallPlaysAndCapturesAgainWhenItIsBack)
{
    LostDevices lost;
    engine.setDeviceLostHandler(lost.handler());
    bool outputListed = true;
    int changes = 0;
    engine.setDevicesChangedHandler([&] {
        ++changes;
        outputListed = listsOutput(engine.outputDevices(), QStringLiteral("tv_out"));
    });
    auto stream = engine.addPlayoutStream();
    test::StreamFeeder feeder(stream, tone(1000, 8000));
    engine.startCapture(frames.sink());
    ASSERT_TRUE(frames.waitForFrames(10));

    test::drainEvents(1200ms); // the devices this test loaded before it watched
    const int changesBefore = changes;
    PulseEnvironment::server().crashAndRestart();
    forgetModules(); // the restarted server has only the devices it starts with
    // Both directions are reported, each with its reason; nothing hangs or crashes meanwhile.
    ASSERT_TRUE(test::waitUntil([&] { return lost.reports.size() >= 2; }, 10s)) << lost.reports.size();
    std::set<DeviceDirection> directions;
    for (const auto& [direction, reason] : lost.reports) {
        directions.insert(direction);
        EXPECT_FALSE(reason.isEmpty());
    }
    EXPECT_EQ(directions, (std::set<DeviceDirection>{DeviceDirection::Input, DeviceDirection::Output}));

    // Back on the new server: the microphone's frames come again, and the mix plays on tv_out.
    const auto speaking =
        PulseEnvironment::server().play(QStringLiteral("tv_mic_feed"), test::sine(440, 10000, 30 * kSampleRate));
    frames.clear();
    ASSERT_TRUE(test::waitUntil([&] { return !frames.sizes().empty(); }, 20s)); // the engine retries on its loop
    EXPECT_EQ(heardTone(capturedAfter(frames, 10, 30)), 440);
    auto output = recordFrom(QStringLiteral("tv_out.monitor"));
    EXPECT_NEAR(steadyToneAmplitude(*output, 1000), 8000, 80);
    // Its coming back is a change of the devices (Qt 6.4 keeps its lists as they were).
    EXPECT_TRUE(test::waitUntil([&] { return changes > changesBefore && outputListed; }, 10s)) << changes;
    engine.setDevicesChangedHandler({});
}

} // namespace
} // namespace tesselvoice::media
