// The LiveKit room client against a real livekit-server and simulated players, all inside the
// network namespace that with_livekit_server.sh made for this run.

#include "devstack/livekit/access_token.h"
#include "devstack/livekit/signal_audio.h"
#include "devstack/livekit/sim_player_room.h"
#include "plugins/livekit_room/livekit_room.h"
#include "room_test_support.h"
#include "tests/support/qt_printers.h"

#include <QTemporaryDir>

using namespace tesselvoice;
using namespace tesselvoice::test;
using devstack::SimPlayerProcess;

namespace {

constexpr double kToneAmplitude = 0.3;
// Opus at the engine's default bit rate keeps a steady sine within a few per cent; a muted or
// unsubscribed track measures below a thousandth.
constexpr double kToneTolerance = 0.03;
constexpr double kSilence = 0.01;

// A noise suppressor takes a steady tone for noise, as it should: the tests that measure our own
// microphone's tone send it as it was captured.
livekit::ClientOptions asCaptured()
{
    livekit::ClientOptions options;
    options.audioProcessing = false;
    return options;
}

class LiveKitRoomTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        server = requireServer();
        roomName = testRoomName();
    }

    std::unique_ptr<SimPlayerProcess> startPlayer(const QString& identity, QStringList arguments)
    {
        arguments << QStringLiteral("--room") << roomName;
        auto player = std::make_unique<SimPlayerProcess>(server, identity, arguments);
        EXPECT_TRUE(player->waitForLine(QStringLiteral("published"))) << player->errorOutput().toStdString();
        return player;
    }

    /// The program's room client, joined; as the simulated players have it, so that a test can
    /// also see who subscribed to it and whether it still holds the session.
    std::unique_ptr<devstack::SimPlayerRoom> joinedRoom(const QString& identity,
                                                        std::shared_ptr<devstack::SignalAudioEngine> engine = nullptr,
                                                        livekit::ClientOptions options = asCaptured())
    {
        audio = engine ? engine : std::make_shared<devstack::SignalAudioEngine>();
        auto room = std::make_unique<devstack::SimPlayerRoom>(audio, std::move(options));
        runFlow(room->connect(server.url, server.token(identity, roomName), RoomOptions{}), 20s);
        return room;
    }

    devstack::LiveKitServerEnv server;
    QString roomName;
    std::shared_ptr<devstack::SignalAudioEngine> audio;
};

TEST_F(LiveKitRoomTest, JoinsWithTheRoomAsItIsAndLeaves)
{
    auto alice = startPlayer("alice", {"--sine", "440"});
    auto room = joinedRoom("player-1");

    ASSERT_TRUE(room->localParticipant());
    EXPECT_EQ(room->localParticipant()->identity(), "player-1");
    // Someone already in the room is there with their publication (which the server may pass on
    // just after the join), not subscribed.
    ASSERT_TRUE(waitForPublication(*room, "alice"));
    const auto participants = room->remoteParticipants();
    ASSERT_EQ(participants.size(), 1u);
    EXPECT_EQ(participants[0]->identity(), "alice");
    EXPECT_FALSE(participants[0]->sid().isEmpty());
    const auto publications = participants[0]->audioTrackPublications();
    ASSERT_EQ(publications.size(), 1u);
    EXPECT_TRUE(publications[0]->sid().startsWith("TR_"));
    EXPECT_TRUE(publications[0]->subscriptionAllowed());
    EXPECT_EQ(publications[0]->track(), nullptr);

    // Automatic subscription is off: nothing arrives unasked.
    EventLog log(*room);
    drainEvents(1500ms);
    EXPECT_EQ(log.count(RoomEvent::Type::TrackSubscribed), 0);

    // Someone joining later raises its events.
    auto bob = startPlayer("bob", {"--sine", "550"});
    ASSERT_TRUE(log.waitFor(RoomEvent::Type::ParticipantConnected));
    auto published = log.waitFor(RoomEvent::Type::TrackPublished);
    ASSERT_TRUE(published);
    EXPECT_EQ(published->participant->identity(), "bob");
    EXPECT_EQ(room->remoteParticipants().size(), 2u);

    runFlow(room->disconnect(), 10s);
    EXPECT_EQ(room->localParticipant(), nullptr);
    EXPECT_TRUE(room->remoteParticipants().empty());
    runFlow(room->disconnect()); // a second leave does nothing
    // Entries held from before the leave stay safe to call and say why they fail.
    EXPECT_THROW(runFlow(publications[0]->subscribe()), ServiceError);
    room->release();
}

TEST_F(LiveKitRoomTest, RefusedJoinsFailWithTheEnginesText)
{
    struct Case {
        const char* name;
        QString url;
        QString token;
    };
    const Case cases[] = {
        {"wrong secret", server.url,
         devstack::mintAccessToken({.identity = "p", .room = roomName}, server.apiKey,
                                   "not-the-secret-0123456789abcdef")},
        {"unknown key", server.url,
         devstack::mintAccessToken({.identity = "p", .room = roomName}, "nobody", server.apiSecret)},
        {"expired", server.url,
         devstack::mintAccessToken({.identity = "p", .room = roomName, .validFor = -1h}, server.apiKey,
                                   server.apiSecret)},
        {"not a token", server.url, "garbage"},
        {"nothing listening", "ws://10.77.0.1:7999", server.token("p", roomName)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        livekit::LiveKitRoom room(nullptr);
        try {
            runFlow(room.connect(c.url, c.token, RoomOptions{}), 30s);
            ADD_FAILURE() << "joined";
        } catch (const ServiceError& e) {
            // The engine's own words, not ours.
            EXPECT_FALSE(e.text().isEmpty());
            EXPECT_FALSE(e.text().startsWith("Exception: "));
            EXPECT_FALSE(e.text().contains("không trả lời")) << e.text().toStdString();
        }
        EXPECT_EQ(room.localParticipant(), nullptr);
    }
}

TEST_F(LiveKitRoomTest, MissingOrBrokenEngineLibraryFailsTheJoinWithItsName)
{
    QTemporaryDir dir;
    QFile broken(dir.filePath("liblivekit_ffi.so"));
    ASSERT_TRUE(broken.open(QIODevice::WriteOnly));
    broken.write("not a shared library");
    broken.close();

    const struct {
        QString path;
        const char* expected;
    } cases[] = {
        {dir.filePath("missing/liblivekit_ffi.so"), "không tìm thấy"},
        {broken.fileName(), "không nạp được"},
    };
    for (const auto& c : cases) {
        livekit::LiveKitRoom room(nullptr, {.libraryPath = c.path});
        try {
            runFlow(room.connect(server.url, server.token("p", roomName), RoomOptions{}));
            ADD_FAILURE() << "joined with " << c.path.toStdString();
        } catch (const ServiceError& e) {
            EXPECT_TRUE(e.text().contains(c.expected)) << e.text().toStdString();
            EXPECT_TRUE(e.text().contains(c.path)) << e.text().toStdString();
        }
    }
}

TEST_F(LiveKitRoomTest, SubscribeCompletesFirstAndTheTrackComesWithItsEvent)
{
    auto alice = startPlayer("alice", {"--sine", "440"});
    auto room = joinedRoom("player-1");
    EventLog log(*room);
    auto publication = waitForPublication(*room, "alice");
    ASSERT_TRUE(publication);

    runFlow(publication->subscribe());
    EXPECT_EQ(publication->track(), nullptr);
    EXPECT_EQ(log.count(RoomEvent::Type::TrackSubscribed), 0);

    auto subscribed = log.waitFor(RoomEvent::Type::TrackSubscribed);
    ASSERT_TRUE(subscribed);
    EXPECT_EQ(subscribed->participant->identity(), "alice");
    EXPECT_EQ(subscribed->publication, publication);
    ASSERT_TRUE(publication->track());
    EXPECT_EQ(subscribed->track, publication->track());
    EXPECT_EQ(subscribed->track->kind(), TrackKind::Audio);
    EXPECT_EQ(subscribed->track->sid(), publication->sid());
    EXPECT_FALSE(subscribed->track->mediaStreamTrackId().isEmpty());
    EXPECT_TRUE(alice->waitForLine("subscribed-by"));

    // A second subscribe while subscribed changes nothing.
    runFlow(publication->subscribe());
    drainEvents(500ms);
    EXPECT_EQ(log.count(RoomEvent::Type::TrackSubscribed), 1);

    // The sine arrives decoded at 48 kHz in the playout stream, at the level it was sent. The
    // level is read over half a second: one the engine had to conceal part of (a sender held up on
    // a busy machine) reads low, so the stream must reach the level, not hold it at one reading.
    ASSERT_EQ(audio->streams().size(), 1u);
    const auto stream = audio->streams().back();
    ASSERT_TRUE(waitUntil([&] { return stream->samplesReceived() > media::kSampleRate; }, 10s));
    EXPECT_TRUE(waitUntil([&] { return std::abs(stream->toneAmplitude(440) - kToneAmplitude) < kToneTolerance; }, 5s))
        << stream->toneAmplitude(440);
    EXPECT_LT(stream->toneAmplitude(660), kSilence);

    // Volume goes to the stream; the audio engine applies it.
    runFlow(publication->track()->setVolume(0.4));
    EXPECT_DOUBLE_EQ(stream->volume(), 0.4);
}

TEST_F(LiveKitRoomTest, UnsubscribeDropsTheTrackAtOnceAndRaisesItsEventLater)
{
    auto alice = startPlayer("alice", {"--sine", "440"});
    auto room = joinedRoom("player-1");
    EventLog log(*room);
    auto publication = waitForPublication(*room, "alice");
    ASSERT_TRUE(publication);
    runFlow(publication->subscribe());
    ASSERT_TRUE(log.waitFor(RoomEvent::Type::TrackSubscribed));
    const auto track = publication->track();
    const auto stream = audio->streams().back();
    ASSERT_TRUE(waitUntil([&] { return stream->samplesReceived() > 0; }));

    runFlow(publication->unsubscribe());
    EXPECT_EQ(publication->track(), nullptr);
    EXPECT_EQ(log.count(RoomEvent::Type::TrackUnsubscribed), 0);
    auto unsubscribed = log.waitFor(RoomEvent::Type::TrackUnsubscribed);
    ASSERT_TRUE(unsubscribed);
    EXPECT_EQ(unsubscribed->publication, publication);
    EXPECT_EQ(unsubscribed->track, track);
    EXPECT_EQ(unsubscribed->participant->identity(), "alice");

    // Nothing more reaches the dropped stream, the engine's own report of the unsubscription
    // raises no second event, and the dropped track refuses a volume.
    const auto received = stream->samplesReceived();
    drainEvents(1s);
    EXPECT_LE(stream->samplesReceived() - received, media::kFrameSamples);
    EXPECT_EQ(log.count(RoomEvent::Type::TrackUnsubscribed), 1);
    EXPECT_THROW(runFlow(track->setVolume(1.0)), ServiceError);
    // Without a track, unsubscribe does nothing.
    runFlow(publication->unsubscribe());
    drainEvents(200ms);
    EXPECT_EQ(log.count(RoomEvent::Type::TrackUnsubscribed), 1);

    // Coming back: a new track, a new stream, the tone again.
    runFlow(publication->subscribe());
    auto again = log.waitFor(RoomEvent::Type::TrackSubscribed, 1);
    ASSERT_TRUE(again);
    EXPECT_NE(again->track, track);
    ASSERT_EQ(audio->streams().size(), 2u);
    const auto second = audio->streams().back();
    ASSERT_TRUE(waitUntil([&] { return second->samplesReceived() > media::kSampleRate / 2; }, 10s));
    EXPECT_TRUE(waitUntil([&] { return std::abs(second->toneAmplitude(440, 250) - kToneAmplitude) < kToneTolerance; },
                          5s))
        << second->toneAmplitude(440, 250);
}

TEST_F(LiveKitRoomTest, ASubscriptionThePublisherWithholdsWaitsForItsPermission)
{
    auto alice = startPlayer("alice", {"--sine", "440"});
    alice->send("deny");
    ASSERT_TRUE(alice->waitForLine("ok deny"));
    auto room = joinedRoom("player-1");
    EventLog log(*room);
    auto publication = waitForPublication(*room, "alice");
    ASSERT_TRUE(publication);

    // The server holds the request back and the engine reports nothing: no track arrives.
    runFlow(publication->subscribe());
    drainEvents(3s);
    EXPECT_EQ(publication->track(), nullptr);
    EXPECT_EQ(log.count(RoomEvent::Type::TrackSubscribed), 0);

    // Once allowed, the standing request is served without asking again.
    alice->send("allow");
    ASSERT_TRUE(alice->waitForLine("ok allow"));
    auto subscribed = log.waitFor(RoomEvent::Type::TrackSubscribed);
    ASSERT_TRUE(subscribed);
    EXPECT_EQ(subscribed->publication, publication);
    EXPECT_TRUE(publication->subscriptionAllowed());

    // A publication made anew is a new entry, allowed and unsubscribed; the old one is gone.
    alice->send("republish");
    ASSERT_TRUE(alice->waitForLine("published"));
    // (The first publication may itself have come as an event, just after the join.)
    std::optional<RoomEvent> republished;
    ASSERT_TRUE(waitUntil([&] {
        for (const auto& e : log.events)
            if (e.type == RoomEvent::Type::TrackPublished && e.publication->sid() != publication->sid())
                republished = e;
        return republished.has_value();
    }));
    EXPECT_TRUE(republished->publication->subscriptionAllowed());
    EXPECT_EQ(republished->publication->track(), nullptr);
    ASSERT_TRUE(waitUntil([&] { return republished->participant->audioTrackPublications().size() == 1; }));
    EXPECT_EQ(republished->participant->audioTrackPublications()[0], republished->publication);
    EXPECT_TRUE(log.waitFor(RoomEvent::Type::TrackUnsubscribed)); // the withdrawn one's track
    runFlow(republished->publication->subscribe());
    auto again = log.waitFor(RoomEvent::Type::TrackSubscribed, 1);
    ASSERT_TRUE(again);
    EXPECT_EQ(again->publication, republished->publication);
}

TEST_F(LiveKitRoomTest, ASubscriptionTheEngineGivesUpOnEndsAndPausesThePublication)
{
    auto alice = startPlayer("alice", {"--sine", "440"});
    auto room = joinedRoom("player-1");
    EventLog log(*room);
    auto publication = waitForPublication(*room, "alice");
    ASSERT_TRUE(publication);

    // A word of failure for a publication nobody asked for ends nothing.
    room->reportSubscriptionFailure(QStringLiteral("alice"), publication->sid());
    drainEvents(200ms);
    EXPECT_EQ(log.count(RoomEvent::Type::TrackUnsubscribed), 0);
    EXPECT_TRUE(publication->subscriptionAllowed());

    // The engine could not match the track of a request to its publication: the request is over,
    // and the publication is not asked for again at once. When the track comes after all, it
    // ends the pause, so that it can be let go.
    runFlow(publication->subscribe());
    room->reportSubscriptionFailure(QStringLiteral("alice"), publication->sid()); // before any answer
    auto ended = log.waitFor(RoomEvent::Type::TrackUnsubscribed);
    ASSERT_TRUE(ended);
    EXPECT_EQ(ended->publication, publication);
    EXPECT_EQ(ended->track, nullptr);
    EXPECT_FALSE(publication->subscriptionAllowed());
    auto subscribed = log.waitFor(RoomEvent::Type::TrackSubscribed);
    ASSERT_TRUE(subscribed);
    EXPECT_EQ(subscribed->publication, publication);
    EXPECT_TRUE(publication->subscriptionAllowed());

    // A late word of failure for a track that came changes nothing.
    room->reportSubscriptionFailure(QStringLiteral("alice"), publication->sid());
    drainEvents(200ms);
    EXPECT_EQ(log.count(RoomEvent::Type::TrackUnsubscribed), 1);
    EXPECT_TRUE(publication->subscriptionAllowed());
    EXPECT_NE(publication->track(), nullptr);

    // Nor does one for a request withdrawn before its answer.
    runFlow(publication->unsubscribe());
    ASSERT_TRUE(log.waitFor(RoomEvent::Type::TrackUnsubscribed, 1));
    runFlow(publication->subscribe());
    runFlow(publication->unsubscribe());
    room->reportSubscriptionFailure(QStringLiteral("alice"), publication->sid());
    drainEvents(200ms);
    EXPECT_EQ(log.count(RoomEvent::Type::TrackUnsubscribed), 2);
    EXPECT_TRUE(publication->subscriptionAllowed());
}

TEST_F(LiveKitRoomTest, ASubscriptionAskedForRightAfterLettingGoWaitsASecondAndItsTrackComes)
{
    auto alice = startPlayer("alice", {"--sine", "440"});
    auto room = joinedRoom("player-1");
    EventLog log(*room);
    auto publication = waitForPublication(*room, "alice");
    ASSERT_TRUE(publication);
    runFlow(publication->subscribe());
    ASSERT_TRUE(log.waitFor(RoomEvent::Type::TrackSubscribed));

    // Let go and asked for again at once: the server would lose such a request. It goes out once
    // a second has passed since the unsubscribe, and its track comes.
    runFlow(publication->unsubscribe());
    runFlow(publication->subscribe());
    drainEvents(300ms);
    EXPECT_EQ(publication->track(), nullptr) << "asked for again within the second";
    ASSERT_TRUE(log.waitFor(RoomEvent::Type::TrackSubscribed, 1, 5s));
    EXPECT_TRUE(waitUntil([&] {
        return std::abs(audio->streams().back()->toneAmplitude(440) - kToneAmplitude) < kToneTolerance;
    }));
}

TEST_F(LiveKitRoomTest, APublicationSaysWhetherItsPublisherMutedItAndItsTrackCountsWhatItDelivers)
{
    auto alice = startPlayer("alice", {"--sine", "440"});
    auto room = joinedRoom("player-1");
    EventLog log(*room);
    auto publication = waitForPublication(*room, "alice");
    ASSERT_TRUE(publication);
    EXPECT_FALSE(publication->muted());
    runFlow(publication->subscribe());
    ASSERT_TRUE(log.waitFor(RoomEvent::Type::TrackSubscribed));
    const auto track = publication->track();
    ASSERT_TRUE(track && track->samplesReceived());
    const auto delivering = [&] {
        const auto before = track->samplesReceived().value_or(0);
        drainEvents(300ms);
        return track->samplesReceived().value_or(0) > before;
    };
    EXPECT_TRUE(waitUntil(delivering, 5s));

    alice->send("mute");
    ASSERT_TRUE(alice->waitForLine("ok mute"));
    EXPECT_TRUE(waitUntil([&] { return publication->muted(); }, 5s));
    alice->send("unmute");
    ASSERT_TRUE(alice->waitForLine("ok unmute"));
    EXPECT_TRUE(waitUntil([&] { return !publication->muted(); }, 5s));
    EXPECT_TRUE(waitUntil(delivering, 5s));

    // A publisher who was muted when we joined is said to be muted from the start.
    alice->send("mute");
    ASSERT_TRUE(alice->waitForLine("ok mute"));
    auto later = joinedRoom("player-2");
    auto seen = waitForPublication(*later, "alice");
    ASSERT_TRUE(seen);
    EXPECT_TRUE(waitUntil([&] { return seen->muted(); }, 5s));
    runFlow(later->disconnect(), 10s);
    later->release();
}

TEST_F(LiveKitRoomTest, OwnMicrophoneReachesAPlayerAndMuteSilencesIt)
{
    auto bob = startPlayer("bob", {"--listen", "660"});
    auto engine = std::make_shared<devstack::SignalAudioEngine>(
        devstack::Signal{.kind = devstack::Signal::Kind::Sine, .frequency = 660, .amplitude = kToneAmplitude});
    auto room = joinedRoom("player-1", engine);
    QStringList subscribedBy;
    room->setLocalTrackSubscribedHandler([&](const QString& sid) { subscribedBy << sid; });
    auto local = room->localParticipant();
    ASSERT_TRUE(local);

    runFlow(local->setMicrophoneEnabled(true), 15s);
    EXPECT_TRUE(engine->capturing());
    ASSERT_TRUE(bob->waitForLine("receiving player-1"));
    const auto tone = [](double a) { return std::abs(a - kToneAmplitude) < kToneTolerance; };
    const auto silent = [](double a) { return a < kSilence; };
    auto heard = heardAmplitude(*bob, "player-1", tone);
    ASSERT_TRUE(heard);
    EXPECT_NEAR(*heard, kToneAmplitude, kToneTolerance);
    EXPECT_TRUE(waitUntil([&] { return !subscribedBy.isEmpty(); }));

    runFlow(local->setMicrophoneEnabled(false));
    EXPECT_FALSE(engine->capturing());
    heard = heardAmplitude(*bob, "player-1", silent);
    ASSERT_TRUE(heard);
    EXPECT_LT(*heard, kSilence);

    // Unmuting reuses the publication: the same listener hears it again without resubscribing.
    runFlow(local->setMicrophoneEnabled(true));
    heard = heardAmplitude(*bob, "player-1", tone);
    ASSERT_TRUE(heard);
    EXPECT_NEAR(*heard, kToneAmplitude, kToneTolerance);
    EXPECT_EQ(bob->lines().filter("receiving player-1").size(), 1);
}

TEST_F(LiveKitRoomTest, AMicrophoneTurnedOffWhileItsFirstPublishIsOnItsWayStaysOff)
{
    auto bob = startPlayer("bob", {"--listen", "660"});
    auto engine = std::make_shared<devstack::SignalAudioEngine>(
        devstack::Signal{.kind = devstack::Signal::Kind::Sine, .frequency = 660, .amplitude = kToneAmplitude});
    auto room = joinedRoom("player-1", engine);
    auto local = room->localParticipant();
    ASSERT_TRUE(local);

    auto turningOn = local->setMicrophoneEnabled(true); // runs until it waits for the publish
    runFlow(local->setMicrophoneEnabled(false));
    runFlow(std::move(turningOn), 15s);
    EXPECT_FALSE(engine->capturing());
    ASSERT_TRUE(bob->waitForLine("receiving player-1"));
    const auto silent = [](double a) { return a < kSilence; };
    auto heard = heardAmplitude(*bob, "player-1", silent);
    ASSERT_TRUE(heard);
    EXPECT_LT(*heard, kSilence);

    // Turned on afterwards, the same publication carries it.
    runFlow(local->setMicrophoneEnabled(true));
    EXPECT_TRUE(engine->capturing());
    heard = heardAmplitude(*bob, "player-1", [](double a) { return std::abs(a - kToneAmplitude) < kToneTolerance; });
    ASSERT_TRUE(heard);
    EXPECT_NEAR(*heard, kToneAmplitude, kToneTolerance);
}

/// An engine without devices whose device notices the test gives, as a system's audio would.
class NoticingEngine final : public media::AudioEngine {
public:
    [[nodiscard]] std::vector<AudioDevice> inputDevices() const override { return m_inner.inputDevices(); }
    [[nodiscard]] std::vector<AudioDevice> outputDevices() const override { return m_inner.outputDevices(); }
    void setInputDevice(const QString& deviceId) override { m_inner.setInputDevice(deviceId); }
    void setOutputDevice(const QString& deviceId) override { m_inner.setOutputDevice(deviceId); }
    void startCapture(media::CaptureSink sink) override { m_inner.startCapture(std::move(sink)); }
    void stopCapture() override { m_inner.stopCapture(); }
    [[nodiscard]] std::shared_ptr<media::PlayoutStream> addPlayoutStream() override
    {
        return m_inner.addPlayoutStream();
    }
    void setDeviceLostHandler(media::DeviceLostHandler handler) override { deviceLost = std::move(handler); }
    void setDevicesChangedHandler(std::function<void()> handler) override { devicesChanged = std::move(handler); }

    media::DeviceLostHandler deviceLost;
    std::function<void()> devicesChanged;

private:
    devstack::SignalAudioEngine m_inner;
};

TEST_F(LiveKitRoomTest, TheSystemsDeviceNoticesAreRoomEventsWhileInTheRoom)
{
    auto engine = std::make_shared<NoticingEngine>();
    livekit::LiveKitRoom room(engine, asCaptured());
    runFlow(room.connect(server.url, server.token("player-1", roomName), RoomOptions{}), 20s);
    EventLog log(room);
    ASSERT_TRUE(engine->deviceLost);
    ASSERT_TRUE(engine->devicesChanged);

    engine->devicesChanged();
    engine->deviceLost(media::DeviceDirection::Output, QStringLiteral("unplugged"));
    ASSERT_EQ(log.events.size(), 2U);
    EXPECT_EQ(log.events[0].type, RoomEvent::Type::AudioDevicesChanged);
    EXPECT_EQ(log.events[1].type, RoomEvent::Type::OutputDeviceLost);
    EXPECT_EQ(log.events[1].reason, QStringLiteral("unplugged"));

    // Once the room is left, the engine's notices are nobody's business here.
    runFlow(room.disconnect(), 10s);
    EXPECT_FALSE(engine->deviceLost);
    EXPECT_FALSE(engine->devicesChanged);
    room.release();
}

TEST_F(LiveKitRoomTest, AServerThatStopsMidCallIsReportedAsReconnectingThenAsTheEndOfTheSession)
{
    auto alice = startPlayer("alice", {"--sine", "440"});
    auto engine = std::make_shared<devstack::SignalAudioEngine>(
        devstack::Signal{.kind = devstack::Signal::Kind::Sine, .frequency = 660, .amplitude = kToneAmplitude});
    // The microphone's processing runs, as in the program: it too must let go when the call ends.
    auto room = joinedRoom("player-1", engine, livekit::ClientOptions{});
    EventLog log(*room);
    runFlow(room->localParticipant()->setMicrophoneEnabled(true), 15s);
    auto publication = waitForPublication(*room, "alice");
    ASSERT_TRUE(publication);
    runFlow(publication->subscribe());
    ASSERT_TRUE(log.waitFor(RoomEvent::Type::TrackSubscribed));

    ASSERT_TRUE(server.kill());
    // The engine sees the signalling connection drop at once and says so.
    EXPECT_TRUE(log.waitFor(RoomEvent::Type::Reconnecting, 0, 2s));
    // While it tries to get the session back, every operation still answers.
    auto local = room->localParticipant();
    ASSERT_TRUE(local);
    try {
        runFlow(local->setMicrophoneEnabled(false), 5s);
    } catch (const ServiceError&) {
        // refused: the session is over
    }
    try {
        runFlow(publication->unsubscribe(), 5s);
    } catch (const ServiceError&) {
    }
    // With no server to come back to, it gives up, and the room takes everything down itself.
    const auto ended = log.waitFor(RoomEvent::Type::Disconnected, 0, 90s);
    ASSERT_TRUE(ended);
    // Said in the program's own words: the engine gives a code, not a text.
    EXPECT_EQ(ended->reason, QStringLiteral("máy chủ voice đã kết thúc phiên"));
    EXPECT_EQ(log.count(RoomEvent::Type::Reconnected), 0);
    EXPECT_FALSE(room->isConnected());
    EXPECT_FALSE(engine->capturing());

    runFlow(room->disconnect(), 12s);
    EXPECT_EQ(room->localParticipant(), nullptr);
    room->release();
}

TEST_F(LiveKitRoomTest, AServerThatStopsAndComesBackInTimeGivesTheSessionBackWithItsAudio)
{
    auto alice = startPlayer("alice", {"--sine", "440"});
    auto room = joinedRoom("player-1");
    EventLog log(*room);
    auto publication = waitForPublication(*room, "alice");
    ASSERT_TRUE(publication);
    runFlow(publication->subscribe());
    ASSERT_TRUE(log.waitFor(RoomEvent::Type::TrackSubscribed));
    ASSERT_TRUE(waitUntil([&] {
        return std::abs(audio->streams().back()->toneAmplitude(440) - kToneAmplitude) < kToneTolerance;
    }));

    ASSERT_TRUE(server.kill());
    ASSERT_TRUE(log.waitFor(RoomEvent::Type::Reconnecting, 0, 2s));
    ASSERT_TRUE(server.restart());
    ASSERT_TRUE(log.waitFor(RoomEvent::Type::Reconnected, 0, 60s));
    EXPECT_EQ(log.count(RoomEvent::Type::Disconnected), 0);
    EXPECT_TRUE(room->isConnected());

    // The new server knows nothing of the old session: alice joins it again and publishes anew,
    // and her tone comes through a new subscription.
    ASSERT_TRUE(waitUntil(
        [&] {
            for (const auto& participant : room->remoteParticipants())
                for (const auto& p : participant->audioTrackPublications())
                    if (participant->identity() == QStringLiteral("alice") && p->track())
                        return true;
            publication = waitForPublication(*room, "alice", 1s);
            if (publication)
                runFlow(publication->subscribe());
            return false;
        },
        60s));
    const auto stream = audio->streams().back();
    EXPECT_TRUE(waitUntil([&] { return std::abs(stream->toneAmplitude(440) - kToneAmplitude) < kToneTolerance; }, 15s))
        << stream->toneAmplitude(440);
    runFlow(room->disconnect(), 12s);
    room->release();
}

} // namespace
