// The whole audio path of the room client: a simulated player's tone through livekit-server, the
// engine library's decoder and the real audio engine into a PulseAudio null sink, recorded from
// its monitor; and the virtual microphone through the real capture into a simulated player.

#include "app/platform/service_keys.h"
#include "engine/binary_messenger.h"
#include "engine/plugin_registrar.h"
#include "plugins/livekit_room/livekit_room.h"
#include "plugins/livekit_room/livekit_room_plugin.h"
#include "plugins/webrtc_media/qt_audio_engine.h"
#include "plugins/webrtc_media/realtime_priority.h"
#include "plugins/webrtc_media/webrtc_media_plugin.h"
#include "room_test_support.h"
#include "tests/media/signal.h"
#include "tests/support/pulse_server.h"
#include "tests/support/stall_watch.h"

#include <sched.h>

#include <array>

using namespace tesselvoice;
using namespace tesselvoice::test;

namespace {

const auto* const kPulse = ::testing::AddGlobalTestEnvironment(new PulseEnvironment);

constexpr size_t kMs = media::kSampleRate / 1000;
constexpr double kFullScale = 32767.0;
constexpr double kToneAmplitude = 0.3;

/// A window of the recording after everything queued before a change has played out: the
/// output's buffer, the jitter buffer and the volume ramp.
std::vector<int16_t> recordAfterSettling(PulseRecording& recording, size_t length)
{
    constexpr size_t kSettle = 300 * kMs;
    recording.clear();
    EXPECT_TRUE(recording.waitForSamples(kSettle + length)) << "only " << recording.size() << " samples came";
    const auto& all = recording.samples();
    return {all.begin() + static_cast<std::ptrdiff_t>(std::min(kSettle, all.size())), all.end()};
}

class LiveKitAudioTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        server = requireServer();
        roomName = testRoomName();
        // The microphone's tone is measured as it was captured (a noise suppressor would take a
        // steady tone down).
        livekit::ClientOptions options;
        options.audioProcessing = false;
        room = std::make_unique<livekit::LiveKitRoom>(audio, options);
    }

    void join() { runFlow(room->connect(server.url, server.token("player-1", roomName), RoomOptions{}), 20s); }

    devstack::LiveKitServerEnv server;
    QString roomName;
    std::shared_ptr<media::QtAudioEngine> audio = std::make_shared<media::QtAudioEngine>();
    std::unique_ptr<livekit::LiveKitRoom> room;
};

/// The 440 Hz amplitude (of full scale) of `windows` consecutive 100 ms windows after settling,
/// the median of them: a glitch in one window (which the stream's counters report on their own)
/// does not move it.
double medianToneAmplitude(PulseRecording& recording, size_t windows)
{
    constexpr size_t kWindow = 100 * kMs; // 44 whole cycles of 440 Hz
    const auto all = recordAfterSettling(recording, windows * kWindow);
    std::vector<double> amplitudes;
    for (size_t at = 0; at + kWindow <= all.size(); at += kWindow)
        amplitudes.push_back(playedToneAmplitude(std::span(all).subspan(at, kWindow), 440) / kFullScale);
    if (amplitudes.empty())
        return 0;
    const auto middle = amplitudes.begin() + static_cast<std::ptrdiff_t>(amplitudes.size() / 2);
    std::nth_element(amplitudes.begin(), middle, amplitudes.end());
    return amplitudes[amplitudes.size() / 2];
}

std::string describe(const media::PlayoutStats& s)
{
    return ::testing::PrintToString(std::vector<uint64_t>{s.played, s.concealed, s.dropped, s.underruns, s.crossfades,
                                                          s.inserted, s.removed, s.target}) +
           " (played, concealed, dropped, underruns, crossfades, inserted, removed, target)";
}

TEST_F(LiveKitAudioTest, APlayersToneIsHeardAtEachVolumeAndNotAfterUnsubscribing)
{
    devstack::SimPlayerProcess alice(server, "alice", {"--sine", "440", "--room", roomName});
    ASSERT_TRUE(alice.waitForLine("published"));
    join();
    EventLog log(*room);
    auto publication = waitForPublication(*room, "alice");
    ASSERT_TRUE(publication);
    auto recording = PulseEnvironment::server().record(QStringLiteral("tv_out.monitor"));
    ASSERT_TRUE(recording->waitUntilStarted());

    runFlow(publication->subscribe());
    ASSERT_TRUE(log.waitFor(RoomEvent::Type::TrackSubscribed));
    const auto track = publication->track();
    // A new track is silent until its volume is set.
    EXPECT_LT(peak(recordAfterSettling(*recording, 200 * kMs)), 50);
    runFlow(track->setVolume(1.0));
    // The first half second after a subscription still fills the jitter buffers; wait for the
    // tone to be steady before judging levels.
    ASSERT_TRUE(waitUntil(
        [&] { return std::abs(medianToneAmplitude(*recording, 3) - kToneAmplitude) < kToneAmplitude * 0.05; }, 10s));
    ASSERT_EQ(audio->playoutStats().size(), 1U);
    // The engine's threads that decode the frames and carry them to us run in real time (the
    // tests run as root, which may): a busy machine would otherwise hold every frame back.
    for (const char* name : {"SyntheticAudioD", "tokio-rt-worker"}) {
        SCOPED_TRACE(name);
        const std::vector<int> threads = media::threadsNamed(name);
        for (const int tid : threads)
            EXPECT_EQ(sched_getscheduler(tid) & ~SCHED_RESET_ON_FORK, SCHED_FIFO) << "thread " << tid;
        EXPECT_FALSE(threads.empty()) << "the engine has no thread of that name any more";
    }

    // Opus keeps a steady sine's level to a fraction of a per cent from window to window, and the
    // mix scales it exactly; 3 % of each level still tells 0.7 from 0.49 (a squared law) or 0.71
    // (-3 dB), and 0.1 from anything near it. A run of the levels that the machine itself stalled
    // in (its host held a processor up, which starves any stream) is done again.
    constexpr std::array kVolumes{1.0, 0.7, 0.4, 0.1};
    struct Levels {
        std::vector<double> measured;
        media::PlayoutStats before, after;
        uint64_t outputRanDry = 0;
    };
    StallWatch::Verdict verdict;
    const Levels levels = machineStallWatch().untilUnstalled(
        [&] {
            Levels out;
            out.before = audio->playoutStats().front();
            const uint64_t outputUnderruns = audio->outputUnderruns();
            for (const double volume : kVolumes) {
                runFlow(track->setVolume(volume));
                out.measured.push_back(medianToneAmplitude(*recording, 5));
            }
            out.after = audio->playoutStats().front();
            out.outputRanDry = audio->outputUnderruns() - outputUnderruns;
            return out;
        },
        3, &verdict);
    if (verdict.hostTookTheMachine())
        GTEST_SKIP() << "the machine stalled in every run of the levels: " << verdict.describe();
    SCOPED_TRACE("the run judged: " + verdict.describe());
    const double full = levels.measured.front();
    EXPECT_NEAR(full, kToneAmplitude, kToneAmplitude * 0.05);
    ASSERT_GT(full, 0);
    for (size_t i = 0; i < kVolumes.size(); ++i)
        EXPECT_NEAR(levels.measured[i] / full, kVolumes[i], kVolumes[i] * 0.03) << "volume " << kVolumes[i];

    // Gaps are counted where they happen: while the levels were measured, the stream ran dry for
    // under 1 % of what it played, it was never so deep that anything was skipped, and the
    // device was never left without the mix.
    const media::PlayoutStats& before = levels.before;
    const media::PlayoutStats& after = levels.after;
    const uint64_t played = after.played - before.played;
    const uint64_t concealed = after.concealed - before.concealed;
    EXPECT_GT(played, 5U * media::kSampleRate / 2) << describe(after); // four levels, 0.8 s each
    EXPECT_LE(concealed, played / 100) << describe(after);
    EXPECT_EQ(after.dropped, before.dropped) << describe(after);
    EXPECT_EQ(levels.outputRanDry, 0U);

    runFlow(publication->unsubscribe());
    const auto gone = recordAfterSettling(*recording, 300 * kMs);
    EXPECT_LT(toneAmplitude(gone, 440) / kFullScale, 0.001);
    EXPECT_LT(peak(gone), 50);
    EXPECT_TRUE(audio->playoutStats().empty());
}

TEST_F(LiveKitAudioTest, TheVirtualMicrophoneReachesAPlayerUntilMuted)
{
    devstack::SimPlayerProcess bob(server, "bob", {"--listen", "660", "--room", roomName});
    ASSERT_TRUE(bob.waitForLine("published"));
    // The microphone says a 660 Hz tone for longer than the test runs.
    auto speaking = PulseEnvironment::server().play(QStringLiteral("tv_mic_feed"),
                                                    sine(660, kToneAmplitude * kFullScale, 60 * media::kSampleRate));
    join();
    const auto inputs = runFlow(room->audioInputDevices());
    const auto outputs = runFlow(room->audioOutputDevices());
    EXPECT_FALSE(inputs.empty());
    EXPECT_FALSE(outputs.empty());

    const auto sentBefore = livekit::sentMicrophoneFrames();
    runFlow(room->localParticipant()->setMicrophoneEnabled(true), 15s);
    ASSERT_TRUE(bob.waitForLine("receiving player-1"));
    // The capture device takes a moment (up to about two seconds here) to deliver its first frames.
    auto heard = heardAmplitude(bob, "player-1", [](double a) { return std::abs(a - kToneAmplitude) < 0.03; });
    ASSERT_TRUE(heard);
    EXPECT_NEAR(*heard, kToneAmplitude, 0.03);

    runFlow(room->localParticipant()->setMicrophoneEnabled(false));
    // Every frame captured went to the encoder: none refused, each one reported done.
    const auto sent = livekit::sentMicrophoneFrames();
    EXPECT_GT(sent.sent - sentBefore.sent, 20U);
    EXPECT_EQ(sent.refused, sentBefore.refused);
    EXPECT_TRUE(waitUntil([&] {
        const auto now = livekit::sentMicrophoneFrames();
        return now.completed - sentBefore.completed == now.sent - sentBefore.sent;
    }));
    heard = heardAmplitude(bob, "player-1", [](double a) { return a < 0.005; });
    ASSERT_TRUE(heard);
    EXPECT_LT(*heard, 0.005);
}

TEST(LiveKitRoomPlugin, ProvidesRoomsThatUseTheAudioEngineRegisteredBeforeIt)
{
    const auto server = requireServer();
    engine::Messenger messenger;
    engine::ServiceRegistry services;
    for (auto [name, registerPlugin] : {std::pair{"webrtc_media", &RegisterWebrtcMediaPlugin},
                                        std::pair{"livekit_room", &RegisterLivekitRoomPlugin}}) {
        engine::PluginRegistrar registrar(QString::fromLatin1(name), messenger.hostSide(), services);
        registerPlugin(&registrar);
    }
    const auto factory = services.find(kRoomFactoryService);
    ASSERT_NE(factory, nullptr);
    const auto registered = std::dynamic_pointer_cast<media::QtAudioEngine>(services.find(kAudioEngineService));
    ASSERT_NE(registered, nullptr);
    // Another engine of the same kind, which the rooms must not use: device lists cannot tell the
    // two apart (both come from the same server), what each one captures can.
    media::QtAudioEngine other;

    auto room = factory->createRoom();
    EXPECT_EQ(runFlow(room->audioOutputDevices()), registered->outputDevices());
    runFlow(room->connect(server.url, server.token("player-1", testRoomName()), RoomOptions{}), 20s);
    ASSERT_TRUE(room->localParticipant());
    runFlow(room->localParticipant()->setMicrophoneEnabled(true), 15s);
    EXPECT_TRUE(registered->capturing());
    EXPECT_FALSE(other.capturing());
    runFlow(room->disconnect(), 10s);
    EXPECT_FALSE(registered->capturing());
    room->release();
}

} // namespace
