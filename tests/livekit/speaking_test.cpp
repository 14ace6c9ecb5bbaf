// Who talks, as the real room client hears it, beyond what the room contract asks of every room:
// a talker on LiveKit's Python SDK whose track we let go of, or who mutes mid-sentence, must not
// stay marked as talking.

#include "devstack/livekit/access_token.h"
#include "devstack/livekit/signal_audio.h"
#include "plugins/livekit_room/livekit_room.h"
#include "room_test_support.h"
#include "tests/livekit/talker_process.h"

using namespace tesselvoice;
using namespace tesselvoice::test;

namespace {

// Puts a scripted talker process and a room client into one server room and checks when the
// client's participant object turns speaking on and off. The fixture leaves each test with the
// talker already marked as speaking and one ActiveSpeakersChanged in the log. The tests therefore
// wait by index: 0 was the start during setup, 1 is the stop, 2 is the restart.
const QString kTalker = QStringLiteral("talker");

class SpeakingTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        server = requireServer();
        const QString roomName = testRoomName();
        talker = std::make_unique<TalkerProcess>(
            server.url, devstack::mintAccessToken({.identity = kTalker, .name = kTalker, .room = roomName},
                                                  server.apiKey, server.apiSecret));
        ASSERT_TRUE(talker->waitForLine(QStringLiteral("published"))) << talker->errorOutput().toStdString();
        room = std::make_unique<livekit::LiveKitRoom>(std::make_shared<devstack::SignalAudioEngine>());
        runFlow(room->connect(server.url, server.token(QStringLiteral("listener"), roomName), RoomOptions{}), 20s);
        publication = waitForPublication(*room, kTalker);
        ASSERT_TRUE(publication);
        // The log has to exist before the subscription starts, because the waits below look for
        // events it recorded.
        log = std::make_unique<EventLog>(*room);
        runFlow(publication->subscribe());
        ASSERT_TRUE(log->waitFor(RoomEvent::Type::TrackSubscribed));
        participant = log->events.back().participant;

        talker->send(QStringLiteral("speak"));
        ASSERT_TRUE(log->waitFor(RoomEvent::Type::ActiveSpeakersChanged, 0, 5s));
        ASSERT_TRUE(participant->isSpeaking());
    }
    void TearDown() override
    {
        // The log is built on the room, so it goes first, and nothing raised by the disconnect is
        // recorded.
        log.reset();
        // A failed assertion in SetUp skips the test body but still runs TearDown, possibly before
        // the room was made.
        if (room)
            runFlow(room->disconnect(), 15s);
    }

    devstack::LiveKitServerEnv server;
    std::unique_ptr<TalkerProcess> talker;
    std::unique_ptr<livekit::LiveKitRoom> room;
    std::unique_ptr<EventLog> log;
    std::shared_ptr<RemoteTrackPublication> publication;
    std::shared_ptr<RemoteParticipant> participant;
};

TEST_F(SpeakingTest, LettingGoOfATalkersTrackEndsTheirTalkWithAnEventOnTheLoop)
{
    runFlow(publication->unsubscribe());
    EXPECT_FALSE(participant->isSpeaking()) << "nothing of them is heard any more";
    // Read before the wait below lets the pending event in: the speaking state has already changed
    // while the log still holds only the event from setup.
    EXPECT_EQ(log->count(RoomEvent::Type::ActiveSpeakersChanged), 1) << "the event comes later on the loop";
    const auto stopped = log->waitFor(RoomEvent::Type::ActiveSpeakersChanged, 1, 2s);
    ASSERT_TRUE(stopped);
    EXPECT_EQ(stopped->participant, participant);

    // Heard again, talking again.
    runFlow(publication->subscribe());
    // The talker got no command since "speak", so subscribing again is enough to bring event 2.
    EXPECT_TRUE(log->waitFor(RoomEvent::Type::ActiveSpeakersChanged, 2, 10s));
    EXPECT_TRUE(participant->isSpeaking());
}

TEST_F(SpeakingTest, ATalkerWhoMutesMidSentenceStopsTalkingAndStartsAgainUnmuted)
{
    talker->send(QStringLiteral("mute"));
    ASSERT_TRUE(log->waitFor(RoomEvent::Type::ActiveSpeakersChanged, 1, 2s)) << "still marked as talking";
    EXPECT_FALSE(participant->isSpeaking());
    talker->send(QStringLiteral("unmute"));
    // Index 2 keeps the stop at index 1 from being taken for the restart.
    ASSERT_TRUE(log->waitFor(RoomEvent::Type::ActiveSpeakersChanged, 2, 5s));
    EXPECT_TRUE(participant->isSpeaking());
}

} // namespace
