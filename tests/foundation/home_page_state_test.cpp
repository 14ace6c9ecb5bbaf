#include "app/connection/voice_home_page_state.h"
#include "tests/support/fake_room.h"
#include "tests/support/flow.h"
#include "tests/support/state_peer.h"
#include "tests/support/teardown.h"

#include <QSignalSpy>

#include <gtest/gtest.h>

using namespace tesselvoice;
using namespace tesselvoice::engine;
using namespace tesselvoice::test;

namespace {

/// A state attached to a messenger whose host side the test plays.
struct HostedState {
    Messenger messenger;
    MethodChannel hotkey{messenger.hostSide(), QStringLiteral("tesselvoice/windows_hotkey")};
    MethodChannel backgroundAudio{messenger.hostSide(), QStringLiteral("tesselvoice/background_audio")};
    std::shared_ptr<VoiceHomePageState> state;

    HostedState()
    {
        VoiceHomePageServices services;
        services.messenger = &messenger.moduleSide();
        state = VoiceHomePageState::create(std::move(services));
        state->initState();
    }
    HostedState(const HostedState&) = delete;
    HostedState& operator=(const HostedState&) = delete;
    // The page disposes its state when it goes; so does this stand-in for it. A call the state
    // made to the host just before (the hotkey's registration, once the binding is read while
    // connected) is answered on the loop: the messenger stays until that answer has come, or
    // the flow waiting for it is otherwise left hanging, and the state with it.
    ~HostedState()
    {
        if (state)
            state->dispose();
        drainEvents();
    }
};

TEST(HomePageState, StartsWithTheInitialValues)
{
    auto state = VoiceHomePageState::create({});
    EXPECT_EQ(state->identityController().text(), QString());
    EXPECT_EQ(state->codeController().text(), QString());
    EXPECT_EQ(state->room(), nullptr);
    EXPECT_EQ(state->positionsChannel(), nullptr);
    EXPECT_FALSE(state->hasRoomEventsCancel());
    EXPECT_FALSE(state->hasLocalEventsCancel());
    EXPECT_EQ(state->reconcileTimer(), nullptr);
    EXPECT_TRUE(state->playerPositions().isEmpty());
    EXPECT_TRUE(state->appliedVolumes().isEmpty());
    EXPECT_TRUE(state->requestedSubscriptions().isEmpty());
    EXPECT_FALSE(state->positionsUpdatedAt().has_value());
    EXPECT_TRUE(state->audioInputs().empty());
    EXPECT_TRUE(state->audioOutputs().empty());
    EXPECT_FALSE(state->selectedInputId().has_value());
    EXPECT_FALSE(state->selectedOutputId().has_value());
    EXPECT_EQ(state->statusText(), QStringLiteral("Chưa kết nối"));
    EXPECT_EQ(state->playerCount(), 0);
    for (bool flag : {state->reconcileRunning(), state->reconcileAgain(), state->microphoneEnabled(),
                      state->microphoneBusy(), state->connecting(), state->requestingCode(), state->codeSent(),
                      state->rememberIdentity(), state->hasVerifiedDevice()})
        EXPECT_FALSE(flag);
    EXPECT_FALSE(state->hotKey().has_value());
    EXPECT_TRUE(state->attached());
}

TEST(HomePageState, AStateUpdateIsOneNotificationAfterAllItsChanges)
{
    auto state = VoiceHomePageState::create({});
    QSignalSpy spy(state.get(), &VoiceHomePageState::changed);
    QString seenStatus;
    QObject::connect(state.get(), &VoiceHomePageState::changed, state.get(), [&] {
        seenStatus = state->property("statusText").toString() + "|" + state->property("playerCount").toString();
    });
    StatePeer::setState(*state, [](StatePeer::Fields& s) {
        s.statusText = QStringLiteral("Đã kết nối phòng voice");
        s.playerCount = 3;
    });
    EXPECT_EQ(spy.count(), 1);
    EXPECT_EQ(seenStatus, QStringLiteral("Đã kết nối phòng voice|3"));
}

struct HostCall {
    const char* channel;
    const char* method;
};

class HostCallWhileNotConnected : public testing::TestWithParam<HostCall> {};

TEST_P(HostCallWhileNotConnected, IsAnsweredWithSuccessAndChangesNothing)
{
    HostedState hosted;
    // The start-up load of the hotkey is a state update of its own.
    ASSERT_TRUE(waitUntil([&] { return hosted.state->hotKey().has_value(); }));
    QSignalSpy spy(hosted.state.get(), &VoiceHomePageState::changed);
    MethodChannel& channel =
        QLatin1String(GetParam().channel) == QLatin1String("hotkey") ? hosted.hotkey : hosted.backgroundAudio;
    const MethodResult result = runFlow(channel.call(QString::fromLatin1(GetParam().method), EncodableMap{{"x", 1}}));
    EXPECT_EQ(result.kind, MethodResult::Kind::Success);
    EXPECT_TRUE(result.value.isNull());
    EXPECT_EQ(spy.count(), 0);
    EXPECT_FALSE(hosted.state->microphoneEnabled());
    EXPECT_EQ(hosted.state->statusText(), QStringLiteral("Chưa kết nối"));
}

INSTANTIATE_TEST_SUITE_P(Calls, HostCallWhileNotConnected,
                         testing::Values(HostCall{"hotkey", "hotkeyPressed"}, HostCall{"hotkey", "register"},
                                         HostCall{"hotkey", "somethingElse"},
                                         HostCall{"background", "overlayMicToggle"},
                                         HostCall{"background", "hotkeyPressed"}, HostCall{"background", ""}));

TEST(HomePageState, DisposeSendsUnregisterWithoutWaitingAndDetaches)
{
    HostedState hosted;
    QStringList received;
    bool answer = false;
    hosted.hotkey.setMethodCallHandler([&](const MethodCall& call, MethodChannel::Reply reply) {
        received << call.method;
        // The host answers late; dispose has long returned by then.
        QTimer::singleShot(100, [reply, &answer] {
            answer = true;
            reply(MethodResult::success());
        });
    });
    hosted.state->dispose();
    EXPECT_FALSE(hosted.state->attached());
    EXPECT_TRUE(received.isEmpty()); // delivered later on the loop, not inside dispose
    ASSERT_TRUE(waitUntil([&] { return !received.isEmpty(); }));
    EXPECT_EQ(received, QStringList{QStringLiteral("unregister")});
    ASSERT_TRUE(waitUntil([&] { return answer; }));
}

TEST(HomePageState, HostCallsAfterTheStateIsGoneAreStillAnswered)
{
    HostedState hosted;
    hosted.state->dispose();
    hosted.state.reset();
    drainEvents();
    EXPECT_EQ(runFlow(hosted.hotkey.call(QStringLiteral("hotkeyPressed"))).kind, MethodResult::Kind::Success);
}

/// A connected state: the room is set as the connect flow leaves it.
struct ConnectedState : HostedState {
    std::shared_ptr<FakeRoom> room = FakeRoom::create();
    ConnectedState()
    {
        StatePeer::setState(*state, [this](StatePeer::Fields& s) {
            s.room = room;
            s.roomIdentity = QStringLiteral("123-456-789");
            s.microphoneEnabled = true;
        });
    }
    [[nodiscard]] std::vector<MediaCall> micCalls() const
    {
        return room->calls({MediaCall::Kind::SetMicrophoneEnabled});
    }
};

TEST(HomePageState, HotkeyPressedTogglesTheMicrophoneBeforeAnswering)
{
    ConnectedState connected;
    connected.room->holdCalls(MediaCall::Kind::SetMicrophoneEnabled);
    bool answered = false;
    connected.hotkey.invokeMethod(QStringLiteral("hotkeyPressed"), {},
                                  [&](MethodResult r) { answered = r.kind == MethodResult::Kind::Success; });
    ASSERT_TRUE(waitUntil([&] { return connected.room->heldCount() == 1; }));
    EXPECT_TRUE(connected.state->microphoneBusy());
    drainEvents();
    EXPECT_FALSE(answered) << "the handler answers once the toggle is done";

    connected.room->stopHolding();
    connected.room->releaseHeld();
    ASSERT_TRUE(waitUntil([&] { return answered; }));
    EXPECT_FALSE(connected.state->microphoneEnabled());
    EXPECT_FALSE(connected.state->microphoneBusy());
    EXPECT_EQ(connected.state->statusText(), QStringLiteral("Microphone đang tắt"));

    EXPECT_EQ(runFlow(connected.backgroundAudio.call(QStringLiteral("overlayMicToggle"))).kind,
              MethodResult::Kind::Success);
    EXPECT_TRUE(connected.state->microphoneEnabled());
    EXPECT_EQ(connected.state->statusText(), QStringLiteral("Microphone đang bật"));
    EXPECT_EQ(connected.micCalls(), (std::vector<MediaCall>{{MediaCall::Kind::SetMicrophoneEnabled, {}, 0},
                                                            {MediaCall::Kind::SetMicrophoneEnabled, {}, 1}}));
}

TEST(HomePageState, HotkeyPressedDuringAToggleIsAnsweredAndDoesNothing)
{
    ConnectedState connected;
    connected.room->holdCalls(MediaCall::Kind::SetMicrophoneEnabled);
    connected.state->_toggleMicrophone();
    ASSERT_TRUE(waitUntil([&] { return connected.room->heldCount() == 1; }));

    EXPECT_EQ(runFlow(connected.hotkey.call(QStringLiteral("hotkeyPressed"))).kind, MethodResult::Kind::Success);
    EXPECT_EQ(runFlow(connected.backgroundAudio.call(QStringLiteral("overlayMicToggle"))).kind,
              MethodResult::Kind::Success);
    EXPECT_EQ(connected.micCalls().size(), 1u);
    connected.room->releaseHeld();
    ASSERT_TRUE(waitUntil([&] { return !connected.state->microphoneBusy(); }));
}

TEST(HomePageState, AFailedToggleKeepsTheMicrophoneAndShowsTheError)
{
    ConnectedState connected;
    connected.room->failCalls(MediaCall::Kind::SetMicrophoneEnabled, QStringLiteral("track not published"));
    EXPECT_EQ(runFlow(connected.hotkey.call(QStringLiteral("hotkeyPressed"))).kind, MethodResult::Kind::Success);
    EXPECT_TRUE(connected.state->microphoneEnabled());
    EXPECT_FALSE(connected.state->microphoneBusy());
    EXPECT_EQ(connected.state->statusText(), QStringLiteral("Không đổi được microphone: track not published"));
}

TEST(HomePageState, DisposeWhileConnectedReleasesTheRoomAndCancelsEverything)
{
    ConnectedState connected;
    int roomCancels = 0;
    int localCancels = 0;
    StatePeer::setState(*connected.state, [&](StatePeer::Fields& s) {
        s.roomEventsCancel = [&]() -> QCoro::Task<> {
            ++roomCancels;
            co_return;
        };
        s.localEventsCancel = [&]() -> QCoro::Task<> {
            ++localCancels;
            co_return;
        };
        s.reconcileTimer = std::make_unique<QTimer>();
        s.reconcileTimer->start(1000);
    });
    QStringList received;
    connected.hotkey.setMethodCallHandler([&](const MethodCall& call, MethodChannel::Reply reply) {
        received << call.method;
        reply(MethodResult::success());
    });

    connected.state->dispose();
    EXPECT_TRUE(connected.room->released());
    EXPECT_FALSE(connected.state->reconcileTimer()->isActive());
    EXPECT_EQ(roomCancels, 1);
    EXPECT_EQ(localCancels, 1);
    ASSERT_TRUE(waitUntil([&] { return !received.isEmpty(); }));
    EXPECT_EQ(received, QStringList{QStringLiteral("unregister")});
}

TEST(HomePageState, TearDownWhileAToggleWaitsIsSafe)
{
    ConnectedState connected;
    connected.room->holdCalls(MediaCall::Kind::SetMicrophoneEnabled);
    bool answered = false;
    connected.hotkey.invokeMethod(QStringLiteral("hotkeyPressed"), {}, [&](MethodResult) { answered = true; });
    ASSERT_TRUE(waitUntil([&] { return connected.room->heldCount() == 1; }));

    tearDownWhileWaiting(connected.state, [&] { connected.room->releaseHeld(); });
    EXPECT_TRUE(waitUntil([&] { return answered; })) << "the host's call is still answered";
}

} // namespace
