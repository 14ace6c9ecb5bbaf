// Echo cancellation and noise suppression on the program's microphone, end to end. A simulated
// player's tone plays through the room client and the real audio engine into PulseAudio, where a
// loopback carries the output back into the microphone as a loudspeaker carries it into a real
// one; two more simulated players hear what the microphone sends, one listening for that echo
// and one for the near end's own voice. The same call runs with the processing off and on.

#include "devstack/livekit/signal_audio.h"
#include "plugins/livekit_room/livekit_room.h"
#include "plugins/webrtc_media/qt_audio_engine.h"
#include "room_test_support.h"
#include "tests/media/signal.h"
#include "tests/support/pulse_server.h"
#include "tests/support/stall_watch.h"

#include <algorithm>
#include <cmath>
#include <iostream>
#include <ostream>
#include <sstream>

using namespace tesselvoice;
using namespace tesselvoice::test;

namespace {

const auto* const kPulse = ::testing::AddGlobalTestEnvironment(new PulseEnvironment);

constexpr double kFarTone = 440;  // what alice says, played by us and echoed
constexpr double kNearTone = 660; // what our player says
constexpr double kAmplitude = 0.3;
constexpr double kFullScale = 32767.0;

/// Both ends talk in syllables, 125 ms of tone then 125 ms of pause, so a listener's half-second
/// window holds exactly two of them. A steady tone is what a noise suppressor is made to take
/// away (it is how a fan hums), echo or not; a voice comes and goes.
constexpr int kSyllableMs = 125;

/// The near end's voice, played into the microphone.
std::vector<int16_t> syllables(int seconds)
{
    auto out = sine(kNearTone, kAmplitude * kFullScale, static_cast<size_t>(seconds) * media::kSampleRate);
    constexpr int64_t kSyllable = int64_t{kSyllableMs} * media::kSampleRate / 1000;
    for (size_t i = 0; i < out.size(); ++i)
        out[i] =
            static_cast<int16_t>(std::lround(out[i] * devstack::syllableEnvelope(static_cast<int64_t>(i), kSyllable)));
    return out;
}

/// The next `count` levels (of full scale, half a second each) that `player` reports for `from`.
std::vector<double> levels(devstack::SimPlayerProcess& player, const QString& from, int count)
{
    player.skipReported();
    std::vector<double> out;
    while (static_cast<int>(out.size()) < count) {
        const auto line =
            player.waitForLine(QStringLiteral("heard ") + from + QLatin1Char(' '), std::chrono::seconds(3));
        if (!line)
            break;
        out.push_back(line->split(QLatin1Char(' ')).value(2).toDouble());
    }
    return out; // fewer when the player stopped reporting: the test checks the counts
}

/// The median of the last `count` levels: one reading that caught a hiccup of the network or of
/// the null sinks does not decide.
double settled(std::vector<double> x, size_t count)
{
    x.erase(x.begin(), x.end() - static_cast<std::ptrdiff_t>(std::min(count, x.size())));
    if (x.empty())
        return 0;
    std::sort(x.begin(), x.end());
    return x[x.size() / 2];
}

/// What a listener reports for a syllable train of kAmplitude: the tone's amplitude times the
/// envelope's mean (a little under half: the pauses and the fades).
double syllableLevel()
{
    constexpr int64_t kPeriod = 2 * int64_t{kSyllableMs} * media::kSampleRate / 1000;
    double sum = 0;
    for (int64_t i = 0; i < kPeriod; ++i)
        sum += devstack::syllableEnvelope(i, kPeriod / 2);
    return kAmplitude * sum / double(kPeriod);
}

struct Heard {
    std::vector<double> echo;     // of alice's tone, while our player is silent
    std::vector<double> bothTalk; // of our player's own tone, while alice goes on
    std::vector<double> voice;    // of our player's own tone, with alice silent
};

std::ostream& operator<<(std::ostream& out, const std::vector<double>& levels)
{
    for (const double level : levels)
        out << ' ' << level;
    return out;
}

std::ostream& operator<<(std::ostream& out, const Heard& heard)
{
    return out << "echo" << heard.echo << "; both talking" << heard.bothTalk << "; voice" << heard.voice;
}

class EchoCancellationTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        server = requireServer();
        roomName = testRoomName();
        // The acoustic path: everything played on tv_out comes back into the microphone at full
        // level, a few tens of milliseconds later.
        loopback = PulseEnvironment::server()
                       .pactl({QStringLiteral("load-module"), QStringLiteral("module-loopback"),
                               QStringLiteral("source=tv_out.monitor"), QStringLiteral("sink=tv_mic_feed"),
                               QStringLiteral("latency_msec=20"), QStringLiteral("source_dont_move=true"),
                               QStringLiteral("sink_dont_move=true")})
                       .trimmed()
                       .toInt();
    }

    void TearDown() override { PulseEnvironment::server().unloadModule(loopback); }

    /// One call as `identity`, subscribed to alice with the microphone on: ten seconds of alice
    /// alone (played, so echoed), six of both talking at once, then four of our player alone.
    Heard call(const QString& identity, bool processing)
    {
        livekit::ClientOptions options;
        options.audioProcessing = processing;
        livekit::LiveKitRoom room(audio, options);

        runFlow(room.connect(server.url, server.token(identity, roomName), RoomOptions{}), 20s);
        EventLog log(room);
        const auto publication = waitForPublication(room, QStringLiteral("alice"));
        EXPECT_TRUE(publication);
        if (!publication)
            return {};
        runFlow(publication->subscribe());
        EXPECT_TRUE(log.waitFor(RoomEvent::Type::TrackSubscribed));
        if (const auto track = publication->track())
            runFlow(track->setVolume(1.0)); // a new track is silent until then
        runFlow(room.localParticipant()->setMicrophoneEnabled(true), 15s);
        EXPECT_TRUE(echoEar->waitForLine(QStringLiteral("receiving ") + identity));
        EXPECT_TRUE(voiceEar->waitForLine(QStringLiteral("receiving ") + identity));

        Heard heard;
        heard.echo = levels(*echoEar, identity, 20);
        {
            const auto speaking = PulseEnvironment::server().play(QStringLiteral("tv_mic_feed"), syllables(30));
            heard.bothTalk = levels(*voiceEar, identity, 12);
            alice->send(QStringLiteral("mute"));
            EXPECT_TRUE(alice->waitForLine(QStringLiteral("ok mute")));
            heard.voice = levels(*voiceEar, identity, 8);
        }
        alice->send(QStringLiteral("unmute"));
        EXPECT_TRUE(alice->waitForLine(QStringLiteral("ok unmute")));
        runFlow(room.disconnect(), 10s);
        return heard;
    }

    devstack::LiveKitServerEnv server;
    QString roomName;
    int loopback = -1;
    std::shared_ptr<media::QtAudioEngine> audio = std::make_shared<media::QtAudioEngine>();
    std::unique_ptr<devstack::SimPlayerProcess> alice;
    std::unique_ptr<devstack::SimPlayerProcess> echoEar;
    std::unique_ptr<devstack::SimPlayerProcess> voiceEar;
};

TEST_F(EchoCancellationTest, TheEchoOfWhatIsPlayedIsCancelledAndTheVoiceGetsThrough)
{
    alice = std::make_unique<devstack::SimPlayerProcess>(server, "alice",
                                                         QStringList{"--sine", QString::number(kFarTone), "--syllables",
                                                                     QString::number(kSyllableMs), "--room", roomName});
    echoEar = std::make_unique<devstack::SimPlayerProcess>(
        server, "echo-ear", QStringList{"--listen", QString::number(kFarTone), "--room", roomName});
    voiceEar = std::make_unique<devstack::SimPlayerProcess>(
        server, "voice-ear", QStringList{"--listen", QString::number(kNearTone), "--room", roomName});
    ASSERT_TRUE(alice->waitForLine("published"));
    ASSERT_TRUE(echoEar->waitForLine("published"));
    ASSERT_TRUE(voiceEar->waitForLine("published"));

    // A call the machine itself stalled in (its host held a processor up, which scatters every
    // level for seconds, even on the microphone's path) is made again, under another name.
    const auto callUnstalled = [&](const QString& identity, bool processing, StallWatch::Verdict& verdict) {
        int attempt = 0;
        return machineStallWatch().untilUnstalled(
            [&] { return call(identity + QString::number(++attempt), processing); }, 3, &verdict);
    };
    StallWatch::Verdict plainVerdict, processedVerdict;
    const Heard plain = callUnstalled(QStringLiteral("player-plain-"), false, plainVerdict);
    if (plainVerdict.hostTookTheMachine())
        GTEST_SKIP() << "the machine stalled in every call without processing: " << plainVerdict.describe();
    const Heard processed = callUnstalled(QStringLiteral("player-processed-"), true, processedVerdict);
    if (processedVerdict.hostTookTheMachine())
        GTEST_SKIP() << "the machine stalled in every call with processing: " << processedVerdict.describe();
    SCOPED_TRACE(::testing::Message() << "without processing: " << plain << "\nwith: " << processed
                                      << "\nthe calls judged: " << plainVerdict.describe() << "; "
                                      << processedVerdict.describe());
    for (const Heard* heard : {&plain, &processed}) {
        EXPECT_EQ(heard->echo.size(), 20U) << "the echo's listener stopped reporting";
        EXPECT_EQ(heard->bothTalk.size(), 12U) << "the voice's listener stopped reporting";
        EXPECT_EQ(heard->voice.size(), 8U) << "the voice's listener stopped reporting";
    }

    // Capture takes up to two seconds to start and the canceller a few more to converge, so the
    // echo is judged on the last three of its ten seconds, the voice on the last three seconds of
    // each part.
    const double plainEcho = settled(plain.echo, 6);
    const double processedEcho = settled(processed.echo, 6);
    const double plainVoice = settled(plain.voice, 6);
    const double bothTalk = settled(processed.bothTalk, 6);
    const double processedVoice = settled(processed.voice, 6);
    std::cout << "echo " << plainEcho << " -> " << processedEcho << "; voice " << plainVoice << " -> " << processedVoice
              << " alone, " << bothTalk << " with alice talking (levels of full scale)" << std::endl;

    // Without processing the loopback returns alice's syllables at the level they are played, and
    // our player's voice goes out as it is said, alone or not.
    EXPECT_NEAR(plainEcho, syllableLevel(), syllableLevel() * 0.1);
    EXPECT_NEAR(settled(plain.bothTalk, 6), syllableLevel(), syllableLevel() * 0.1);
    EXPECT_NEAR(plainVoice, syllableLevel(), syllableLevel() * 0.1);
    // Cancelled: at least 10 dB down (it measures some 60 dB here, below what the listener can
    // tell from nothing). Noise suppression alone leaves syllables alone, so this needs the
    // playout tap's far end.
    EXPECT_LT(processedEcho, plainEcho / std::sqrt(10.0));
    // Our player alone is heard as without processing, give or take 3 dB.
    EXPECT_GT(processedVoice, plainVoice / std::sqrt(2.0));
    // Both talking at once, with an echo as loud as the voice (the hardest case a canceller meets),
    // the canceller holds the voice back some (2 to 7 dB here, varying from run to run) but never
    // mutes it the way a half-duplex gate would.
    EXPECT_GT(bothTalk, plainVoice / 4);
}

TEST_F(EchoCancellationTest, WhileNobodyTalksTheProcessingRestsAndTheEchoIsCancelledWhenAliceTalksAgain)
{
    alice = std::make_unique<devstack::SimPlayerProcess>(server, "alice",
                                                         QStringList{"--sine", QString::number(kFarTone), "--syllables",
                                                                     QString::number(kSyllableMs), "--room", roomName});
    echoEar = std::make_unique<devstack::SimPlayerProcess>(
        server, "echo-ear", QStringList{"--listen", QString::number(kFarTone), "--room", roomName});
    ASSERT_TRUE(alice->waitForLine("published"));
    ASSERT_TRUE(echoEar->waitForLine("published"));

    livekit::LiveKitRoom room(audio, livekit::ClientOptions{});
    runFlow(room.connect(server.url, server.token("player-resting", roomName), RoomOptions{}), 20s);
    const auto publication = waitForPublication(room, QStringLiteral("alice"));
    ASSERT_TRUE(publication);
    runFlow(publication->subscribe());
    ASSERT_TRUE(waitUntil([&] { return publication->track() != nullptr; }));
    runFlow(publication->track()->setVolume(1.0));
    runFlow(room.localParticipant()->setMicrophoneEnabled(true), 15s);
    ASSERT_TRUE(echoEar->waitForLine(QStringLiteral("receiving player-resting")));

    // Alice talks for ten seconds (the canceller converges), then nobody does for twenty: the
    // processing rests after the gate's hang-over and the echo's tail.
    const auto talking = levels(*echoEar, QStringLiteral("player-resting"), 20);
    alice->send(QStringLiteral("mute"));
    ASSERT_TRUE(alice->waitForLine(QStringLiteral("ok mute")));
    drainEvents(3s);
    const uint64_t processedBefore = livekit::processedMicrophoneFrames();
    drainEvents(15s);
    const uint64_t processedSilent = livekit::processedMicrophoneFrames() - processedBefore;
    drainEvents(2s);

    // Alice talks again: from the first half second on, what the far side hears of her echo is
    // at least 10 dB under what the microphone picks up (the level of her syllables).
    alice->send(QStringLiteral("unmute"));
    ASSERT_TRUE(alice->waitForLine(QStringLiteral("ok unmute")));
    const auto again = levels(*echoEar, QStringLiteral("player-resting"), 8);
    std::ostringstream heard;
    heard << "echo while alice talked first:" << talking << "; after the silence:" << again;
    SCOPED_TRACE(heard.str());
    EXPECT_LT(processedSilent, 15U * 100 / 10) << "frames processed in fifteen silent seconds";
    ASSERT_EQ(again.size(), 8U);
    for (const double level : again)
        EXPECT_LT(level, syllableLevel() / std::sqrt(10.0));
    runFlow(room.disconnect(), 10s);
}

} // namespace
