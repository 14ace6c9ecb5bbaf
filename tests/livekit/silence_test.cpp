// The program's microphone while its player says nothing, end to end: the real capture from
// PulseAudio's virtual microphone, the room's audio processing and the engine, through
// livekit-server to a far side on LiveKit's own Python SDK that times each syllable it hears and
// counts what it receives.

#include "devstack/livekit/signal_audio.h"
#include "plugins/livekit_room/livekit_room.h"
#include "plugins/webrtc_media/qt_audio_engine.h"
#include "room_test_support.h"
#include "tests/support/pulse_server.h"

#include <QProcess>

#include <cmath>
#include <numbers>

using namespace tesselvoice;
using namespace tesselvoice::test;

namespace {

const auto* const kPulse = ::testing::AddGlobalTestEnvironment(new PulseEnvironment);

constexpr double kAmplitude = 0.3;

struct Syllable {
    double onset = 0; // RMS of its first five loud 10 ms frames, of full scale
    double level = 0; // RMS of its loud frames
    int frames = 0;   // how many 10 ms frames of it were loud
};

/// The far side: bench/livekit/onset_listener.py.
class Listener {
public:
    Listener(const devstack::LiveKitServerEnv& server, const QString& room, const QString& from)
    {
        m_process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        m_process.start(QStringLiteral(TV_PEER_PYTHON),
                        {QStringLiteral(TV_ONSET_LISTENER), server.url, server.token("far-side", room), from});
    }
    ~Listener()
    {
        m_process.closeWriteChannel();
        if (!m_process.waitForFinished(10000))
            m_process.kill();
        m_process.waitForFinished(2000);
    }
    Listener(const Listener&) = delete;
    Listener& operator=(const Listener&) = delete;

    std::optional<QString> waitForLine(const QString& prefix, std::chrono::milliseconds timeout = 10s)
    {
        std::optional<QString> found;
        waitUntil(
            [&] {
                while (m_process.canReadLine()) {
                    const QString line = QString::fromUtf8(m_process.readLine()).trimmed();
                    if (line.startsWith(QStringLiteral("syllable ")))
                        m_syllables.push_back(line);
                    if (line.startsWith(prefix)) {
                        found = line;
                        return true;
                    }
                }
                return m_process.state() == QProcess::NotRunning;
            },
            timeout);
        return found;
    }

    /// Audio packets received so far, from the next statistics line printed from now on.
    std::optional<long long> packets()
    {
        waitForLine(QStringLiteral("never"), 0s); // what it printed so far
        const auto line = waitForLine(QStringLiteral("bytes "), 5s);
        if (!line)
            return std::nullopt;
        return line->section(QLatin1Char(' '), 3, 3).toLongLong();
    }

    /// The syllables heard since the last call, after waiting `wait` for more to come.
    std::vector<Syllable> syllables(std::chrono::milliseconds wait)
    {
        waitForLine(QStringLiteral("never"), wait);
        std::vector<Syllable> out;
        for (const QString& line : m_syllables)
            out.push_back({line.section(' ', 2, 2).toDouble(), line.section(' ', 3, 3).toDouble(),
                           line.section(' ', 4, 4).toInt()});
        m_syllables.clear();
        return out;
    }

private:
    QProcess m_process;
    QStringList m_syllables;
};

std::string describe(const std::vector<Syllable>& heard)
{
    std::string out;
    for (const auto& s : heard)
        out += " {onset " + std::to_string(s.onset) + ", level " + std::to_string(s.level) + ", " +
               std::to_string(s.frames) + " frames}";
    return out;
}

/// What the far side reports for one whole syllable of toneSyllables(): the loud frames at the tone's
/// RMS within 2.5 dB (the processing takes some 1 dB), all of them there give or take four frames
/// (the jitter buffer stretches and shrinks a little), and its first five loud frames as loud as
/// the attack makes them within 6 dB (a frame that the jitter buffer concealed among them, on a
/// loaded machine, does not count).
void expectWhole(const std::vector<Syllable>& heard, size_t count)
{
    SCOPED_TRACE("heard:" + describe(heard));
    ASSERT_EQ(heard.size(), count);
    constexpr double kToneRms = kAmplitude / std::numbers::sqrt2;
    for (const auto& s : heard) {
        EXPECT_NEAR(s.level, kToneRms, kToneRms * 0.25);
        EXPECT_GE(s.frames, devstack::kToneSyllableMs / 10 - 4);
        EXPECT_GT(s.onset, kToneRms * 0.5);
    }
}

class SilenceTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        server = requireServer();
        roomName = testRoomName();
    }

    devstack::LiveKitServerEnv server;
    QString roomName;
    std::shared_ptr<media::QtAudioEngine> audio = std::make_shared<media::QtAudioEngine>();
};

TEST_F(SilenceTest, ASilentMicrophoneSendsNothingAndSpeechAfterALongSilenceArrivesWholeMutedOrNot)
{
    livekit::LiveKitRoom room(audio, livekit::ClientOptions{}); // with the audio processing, as the program
    runFlow(room.connect(server.url, server.token("player-1", roomName), RoomOptions{}), 20s);
    runFlow(room.localParticipant()->setMicrophoneEnabled(true), 15s);
    Listener far(server, roomName, QStringLiteral("player-1"));
    ASSERT_TRUE(far.waitForLine(QStringLiteral("subscribed"), 30s)) << "run scripts/setup for the Python SDK";
    // The processing holds back the first syllable it ever hears by some 5 dB, with every frame
    // sent as much as with silence held back: the player says a few first.
    {
        const auto speaking =
            PulseEnvironment::server().play(QStringLiteral("tv_mic_feed"), devstack::toneSyllables(500, 2, 1000));
        EXPECT_EQ(far.syllables(5s).size(), 2U);
    }

    // The microphone hears nothing: after the gate's hang-over, no frame goes to the engine and
    // nothing reaches the far side (with every frame sent, the encoder's DTX still sends a packet
    // every 400 ms and the engine takes a hundred frames a second).
    drainEvents(3s);
    const auto sentBefore = livekit::sentMicrophoneFrames();
    const auto packetsBefore = far.packets();
    drainEvents(10s);
    const auto sent = livekit::sentMicrophoneFrames();
    const auto packets = far.packets();
    EXPECT_LE(sent.sent - sentBefore.sent, 5U);
    ASSERT_TRUE(packetsBefore && packets);
    EXPECT_LE(*packets - *packetsBefore, 2) << "packets received over ten silent seconds";

    // After fifteen seconds of silence, the first syllable is heard whole, as are the next.
    {
        const auto speaking =
            PulseEnvironment::server().play(QStringLiteral("tv_mic_feed"), devstack::toneSyllables(500, 3, 2000));
        expectWhole(far.syllables(8s), 3);
    }

    // Muted, nothing is heard; unmuted, the first syllable is whole again.
    runFlow(room.localParticipant()->setMicrophoneEnabled(false));
    {
        const auto speaking =
            PulseEnvironment::server().play(QStringLiteral("tv_mic_feed"), devstack::toneSyllables(500, 2, 2000));
        EXPECT_TRUE(far.syllables(5s).empty());
    }
    runFlow(room.localParticipant()->setMicrophoneEnabled(true), 15s);
    drainEvents(5s); // capture starts, and the gate closes again
    far.syllables(0s);
    {
        const auto speaking =
            PulseEnvironment::server().play(QStringLiteral("tv_mic_feed"), devstack::toneSyllables(500, 2, 2000));
        expectWhole(far.syllables(6s), 2);
    }
    runFlow(room.disconnect(), 10s);
}

} // namespace
