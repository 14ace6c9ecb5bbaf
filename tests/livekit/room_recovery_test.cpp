// Players in range are heard again after what breaks subscriptions: the media server killed and
// started again, subscriptions asked for and let go ten times a second, a feed flapping between
// garbage and messages that place nobody. Every part is real except the feed's socket: the
// proximity mixer over the room client, livekit-server, simulated players with a tone each, and
// the audio engine playing into PulseAudio, judged by the tones recorded from the sink's monitor.

#include "app/proximity/positions_message.h"
#include "app/proximity/proximity_mixer.h"
#include "plugins/livekit_room/livekit_room.h"
#include "plugins/webrtc_media/qt_audio_engine.h"
#include "room_test_support.h"
#include "tests/media/signal.h"
#include "tests/support/pulse_server.h"

#include <QTimer>

#include <array>

using namespace tesselvoice;
using namespace tesselvoice::test;

namespace {

const auto* const kPulse = ::testing::AddGlobalTestEnvironment(new PulseEnvironment);

constexpr size_t kMs = media::kSampleRate / 1000;
constexpr double kFullScale = 32767.0;
constexpr double kToneAmplitude = 0.2; // three of them together stay well below full scale
constexpr std::array kPlayers{std::pair{"alice", 440.0}, std::pair{"bob", 550.0}, std::pair{"carol", 660.0}};

const QString kMe = QStringLiteral("me");

class RoomRecoveryTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        server = requireServer();
        const QString roomName = testRoomName();
        for (const auto& [identity, frequency] : kPlayers)
            players.push_back(std::make_unique<devstack::SimPlayerProcess>(
                server, QString::fromLatin1(identity),
                QStringList{"--sine", QString::number(frequency), "--amplitude", QString::number(kToneAmplitude),
                            "--room", roomName}));
        for (const auto& player : players)
            ASSERT_TRUE(player->waitForLine("published")) << player->errorOutput().toStdString();

        livekit::ClientOptions options;
        options.audioProcessing = false;
        room = std::make_shared<livekit::LiveKitRoom>(audio, options);
        runFlow(room->connect(server.url, server.token(kMe, roomName), RoomOptions{}), 20s);
        log = std::make_unique<EventLog>(*room);
        cancel = room->listen([this](const RoomEvent& event) { mixer->handleRoomEvent(event); });
        mixer->setRoom(room, kMe);

        // As the program runs it: fresh positions ten times a second, each asking for a pass, and
        // a pass every second besides.
        QObject::connect(&feedTimer, &QTimer::timeout, [this] { sendPositions(everyoneNear()); });
        feedTimer.start(100);
        QObject::connect(&tick, &QTimer::timeout, [this] { mixer->apply(); });
        tick.start(1000);

        recording = PulseEnvironment::server().record(QStringLiteral("tv_out.monitor"));
        ASSERT_TRUE(recording->waitUntilStarted());
    }

    void TearDown() override
    {
        feedTimer.stop();
        tick.stop();
        if (cancel)
            runFlow(cancel());
        log.reset();
        if (room) {
            runFlow(room->disconnect(), 15s);
            room->release();
        }
        for (const auto& player : players)
            player->quit();
    }

    static PlayerPositions positionsAt(double distance)
    {
        PlayerPositions positions;
        positions.insertOrAssign(kMe, PlayerPosition{0, 0, 0});
        for (const auto& [identity, frequency] : kPlayers)
            positions.insertOrAssign(QString::fromLatin1(identity), PlayerPosition{distance, 0, 0});
        return positions;
    }
    static PlayerPositions everyoneNear() { return positionsAt(300); }
    static PlayerPositions everyoneFar() { return positionsAt(50'000); }

    void sendPositions(PlayerPositions positions)
    {
        mixer->setPositions(std::move(positions), WallClock::now());
        mixer->apply();
    }

    /// The players not heard at their full level in the newest 100 ms at the sink, waiting until
    /// every one of them is or `timeout` has passed.
    std::vector<std::string> unheardAfter(std::chrono::milliseconds timeout)
    {
        constexpr size_t kWindow = 100 * kMs;
        std::vector<std::string> unheard;
        QElapsedTimer clock;
        clock.start();
        recording->clear();
        while (true) {
            recording->waitForSamples(recording->size() + kWindow, 3s);
            unheard.clear();
            if (recording->size() >= kWindow) {
                const auto window = std::span(recording->samples()).last(kWindow);
                for (const auto& [identity, frequency] : kPlayers)
                    if (playedToneAmplitude(window, frequency) / kFullScale < kToneAmplitude * 0.7)
                        unheard.emplace_back(identity);
            } else {
                unheard.emplace_back("anyone (nothing recorded)");
            }
            if (unheard.empty() || clock.elapsed() > timeout.count())
                return unheard;
        }
    }

    devstack::LiveKitServerEnv server;
    std::vector<std::unique_ptr<devstack::SimPlayerProcess>> players;
    std::shared_ptr<media::QtAudioEngine> audio = std::make_shared<media::QtAudioEngine>();
    std::shared_ptr<livekit::LiveKitRoom> room;
    std::shared_ptr<ProximityMixer> mixer = ProximityMixer::create();
    std::unique_ptr<EventLog> log;
    CancelListen cancel;
    QTimer feedTimer;
    QTimer tick;
    std::unique_ptr<PulseRecording> recording;
};

TEST_F(RoomRecoveryTest, EveryPlayerInRangeIsHeardAgainAfterEachOfThreeServerRestarts)
{
    ASSERT_EQ(unheardAfter(20s), std::vector<std::string>{}) << "before any restart";
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE("restart " + std::to_string(round + 1));
        const int reconnected = log->count(RoomEvent::Type::Reconnected);
        ASSERT_TRUE(server.kill());
        ASSERT_TRUE(log->waitFor(RoomEvent::Type::Reconnecting, round, 5s));
        drainEvents(1500ms); // the server stays away for a moment, well within the 5 s
        ASSERT_TRUE(server.restart());
        ASSERT_TRUE(log->waitFor(RoomEvent::Type::Reconnected, reconnected, 60s));
        EXPECT_EQ(unheardAfter(10s), std::vector<std::string>{})
            << "asked again " << mixer->resubscriptions() << " times so far";
    }
    EXPECT_EQ(log->count(RoomEvent::Type::Disconnected), 0);
}

TEST_F(RoomRecoveryTest, EveryPlayerInRangeIsHeardWithinTwoSecondsOfTheEndOfSubscriptionChurn)
{
    ASSERT_EQ(unheardAfter(20s), std::vector<std::string>{});
    feedTimer.stop();
    // Fifteen seconds of everyone walking in and out of range ten times a second: each message
    // subscribes or unsubscribes every player.
    bool near = false;
    QTimer churn;
    QObject::connect(&churn, &QTimer::timeout, [&] {
        near = !near;
        sendPositions(near ? everyoneNear() : everyoneFar());
    });
    churn.start(100);
    drainEvents(15s);
    churn.stop();
    feedTimer.start(100);
    sendPositions(everyoneNear());
    EXPECT_EQ(unheardAfter(2s), std::vector<std::string>{}) << "asked again " << mixer->resubscriptions() << " times";
}

TEST_F(RoomRecoveryTest, EveryPlayerInRangeIsHeardAgainAfterAFeedFlappingWithGarbage)
{
    ASSERT_EQ(unheardAfter(20s), std::vector<std::string>{});
    feedTimer.stop();
    // Fifteen seconds of a garbage frame alternating with a message that places everyone, ten
    // frames a second; among the garbage, messages that decode but place nobody (silencing
    // everyone for that message). As the feed handler takes them: a message that decodes replaces
    // the positions, whose entries the decoder gets back to write the next message into, and asks
    // for a pass.
    const QString valid = QStringLiteral(
        R"({"type":"player_positions","players":[{"id":"me","location":{"x":0,"y":0,"z":0}},)"
        R"({"id":"alice","location":{"x":300,"y":0,"z":0}},{"id":"bob","location":{"x":300,"y":0,"z":0}},)"
        R"({"id":"carol","location":{"x":300,"y":0,"z":0}}]})");
    const QString nobody = QStringLiteral(R"({"type":"player_positions","players":[{"id":null}]})");
    const std::array garbage{nobody,
                             QStringLiteral("{\"type\":\"player_pos"),
                             QStringLiteral(R"({"type":"player_positions","players":[{"id":"alice"}]})"),
                             nobody,
                             QStringLiteral(R"({"type":"player_positions","players":"nobody"})"),
                             QStringLiteral("\u00ff not json")};
    int frame = 0;
    QTimer flapping;
    QObject::connect(&flapping, &QTimer::timeout, [&] {
        const QString& text = frame % 2 == 0 ? valid : garbage[static_cast<size_t>(frame / 2) % garbage.size()];
        ++frame;
        if (auto message = positions::decodePositionsMessage(QStringView(text))) {
            positions::recycleEntries(mixer->setPositions(std::move(message->players), WallClock::now()));
            mixer->apply();
        }
    });
    flapping.start(100);
    drainEvents(15s);
    flapping.stop();
    feedTimer.start(100);
    EXPECT_EQ(unheardAfter(3s), std::vector<std::string>{}) << "asked again " << mixer->resubscriptions() << " times";
}

} // namespace
