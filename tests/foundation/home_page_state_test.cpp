#include "app/connection/voice_home_page_state.h"
#include "app/hotkeys/key_table.h"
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
    // Must stay the first member: the channels below are built from it and the state keeps using
    // its module side, so it has to be destroyed last.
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
    // Created with no services and without initState, so nothing has been loaded and the fields
    // show their bare defaults.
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

// A call as the host sends it. The channel "hotkey" selects the hotkey channel, and anything else
// the background audio one.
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
    // Set up only after the hotkey has loaded, since the notification from that load would
    // otherwise be counted.
    QSignalSpy spy(hosted.state.get(), &VoiceHomePageState::changed);
    MethodChannel& channel =
        QLatin1String(GetParam().channel) == QLatin1String("hotkey") ? hosted.hotkey : hosted.backgroundAudio;
    const MethodResult result = runFlow(channel.call(QString::fromLatin1(GetParam().method), EncodableMap{{"x", 1}}));
    // Holds for unknown and empty method names too, and for a name that belongs to the other
    // channel: the state answers success with a null value, not "not implemented".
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
    // Puts the test in the host's place, recording what the state sends.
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
    // dispose returns before the host has seen anything, so the state can't be waiting for an
    // answer.
    EXPECT_TRUE(received.isEmpty()); // delivered later on the loop, not inside dispose
    ASSERT_TRUE(waitUntil([&] { return !received.isEmpty(); }));
    EXPECT_EQ(received, QStringList{QStringLiteral("unregister")});
    // The timer writes to the local variable answer, so the test must not end before it has fired.
    ASSERT_TRUE(waitUntil([&] { return answer; }));
}

TEST(HomePageState, HostCallsAfterTheStateIsGoneAreStillAnswered)
{
    HostedState hosted;
    hosted.state->dispose();
    // Drops the fixture's reference too, so the handler on the module side has to answer without
    // relying on the state.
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
    // Keeps the room's answer back, so the toggle can be examined while it is still under way.
    connected.room->holdCalls(MediaCall::Kind::SetMicrophoneEnabled);
    bool answered = false;
    // Uses a callback instead of runFlow, which would wait for an answer that can't come while the
    // room's call is held.
    connected.hotkey.invokeMethod(QStringLiteral("hotkeyPressed"), {},
                                  [&](MethodResult r) { answered = r.kind == MethodResult::Kind::Success; });
    ASSERT_TRUE(waitUntil([&] { return connected.room->heldCount() == 1; }));
    EXPECT_TRUE(connected.state->microphoneBusy());
    // Gives an answer sent too early the chance to arrive, so that the next check means something.
    drainEvents();
    EXPECT_FALSE(answered) << "the handler answers once the toggle is done";

    // Holding ends before the release, so the second toggle further down goes straight through.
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
    // The last number is the requested setting: 0 for the toggle that switched off, then 1 for the
    // one that switched on again.
    EXPECT_EQ(connected.micCalls(), (std::vector<MediaCall>{{MediaCall::Kind::SetMicrophoneEnabled, {}, 0},
                                                            {MediaCall::Kind::SetMicrophoneEnabled, {}, 1}}));
}

TEST(HomePageState, HotkeyPressedDuringAToggleIsAnsweredAndDoesNothing)
{
    ConnectedState connected;
    connected.room->holdCalls(MediaCall::Kind::SetMicrophoneEnabled);
    // Starts a toggle directly; the room holds it, so the state is busy when the host's calls
    // arrive.
    connected.state->_toggleMicrophone();
    ASSERT_TRUE(waitUntil([&] { return connected.room->heldCount() == 1; }));

    // runFlow returns although the first toggle is still held, so a call that finds the state busy
    // is answered at once and does not queue behind it.
    EXPECT_EQ(runFlow(connected.hotkey.call(QStringLiteral("hotkeyPressed"))).kind, MethodResult::Kind::Success);
    EXPECT_EQ(runFlow(connected.backgroundAudio.call(QStringLiteral("overlayMicToggle"))).kind,
              MethodResult::Kind::Success);
    // Only the first toggle reached the room; the two host calls added none.
    EXPECT_EQ(connected.micCalls().size(), 1u);
    connected.room->releaseHeld();
    ASSERT_TRUE(waitUntil([&] { return !connected.state->microphoneBusy(); }));
}

TEST(HomePageState, AFailedToggleKeepsTheMicrophoneAndShowsTheError)
{
    ConnectedState connected;
    connected.room->failCalls(MediaCall::Kind::SetMicrophoneEnabled, QStringLiteral("track not published"));
    // The host gets success even though the toggle failed; the failure is shown to the user in the
    // status text instead.
    EXPECT_EQ(runFlow(connected.hotkey.call(QStringLiteral("hotkeyPressed"))).kind, MethodResult::Kind::Success);
    // The microphone was on before the attempt and the flag must still say so, because the room
    // did not change.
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

    // The held call is handed over as the thing to release, so that the toggle gets its result
    // while the state is being torn down.
    tearDownWhileWaiting(connected.state, [&] { connected.room->releaseHeld(); });
    EXPECT_TRUE(waitUntil([&] { return answered; })) << "the host's call is still answered";
}

// ---- push-to-talk ---------------------------------------------------------------------------

// X11 key codes (input event codes + 8), as the window's key events carry them.
constexpr quint32 kX11G = 34 + 8;

/// Connected in push-to-talk with Ctrl + G, the microphone off as the connect leaves it.
struct PushToTalkState : ConnectedState {
    PushToTalkState()
    {
        StatePeer::setState(*state, [](StatePeer::Fields& s) {
            s.hotKey = HotKeyBinding::onPhysicalKey(usage::kKeyG, QStringList{QStringLiteral("control")});
            s.hotKeyMode = HotKeyMode::PushToTalk;
            s.microphoneEnabled = false;
        });
    }
    [[nodiscard]] std::vector<double> switches() const
    {
        std::vector<double> values;
        for (const MediaCall& call : micCalls())
            values.push_back(call.value);
        return values;
    }
};

/// Where the key is pressed and let go, and how.
struct KeySource {
    const char* name;
    std::function<void(PushToTalkState&)> press;
    std::function<void(PushToTalkState&)> repeat; ///< what the keyboard sends while the key stays down
    std::function<void(PushToTalkState&)> release;
};
void PrintTo(const KeySource& source, std::ostream* out)
{
    *out << source.name;
}

const int kControl = Qt::ControlModifier;

const KeySource kKeySources[] = {
    {"host", [](PushToTalkState& p) { p.hotkey.invokeMethod(QStringLiteral("hotkeyPressed")); },
     [](PushToTalkState& p) { p.hotkey.invokeMethod(QStringLiteral("hotkeyPressed")); },
     [](PushToTalkState& p) { p.hotkey.invokeMethod(QStringLiteral("hotkeyReleased")); }},
    {"window", [](PushToTalkState& p) { EXPECT_TRUE(p.state->handleLocalHotKey(Qt::Key_G, kX11G, kControl, false)); },
     [](PushToTalkState& p) {
         // Qt's repeats of a held key, a release and a press each, both marked as repeats.
         EXPECT_TRUE(p.state->handleLocalHotKeyRelease(Qt::Key_G, kX11G, kControl, true));
         EXPECT_TRUE(p.state->handleLocalHotKey(Qt::Key_G, kX11G, kControl, true));
     },
     // Control let go first: the release of G alone still ends it.
     [](PushToTalkState& p) { EXPECT_TRUE(p.state->handleLocalHotKeyRelease(Qt::Key_G, kX11G, 0, false)); }},
    {"windowRepeatsNotMarked",
     [](PushToTalkState& p) { EXPECT_TRUE(p.state->handleLocalHotKey(Qt::Key_G, kX11G, kControl, false)); },
     [](PushToTalkState& p) {
         // On X11 Qt does not always know a repeat's pair for what it is: a plain release and
         // press, one right after the other.
         EXPECT_TRUE(p.state->handleLocalHotKeyRelease(Qt::Key_G, kX11G, kControl, false));
         EXPECT_TRUE(p.state->handleLocalHotKey(Qt::Key_G, kX11G, kControl, false));
     },
     [](PushToTalkState& p) { EXPECT_TRUE(p.state->handleLocalHotKeyRelease(Qt::Key_G, kX11G, kControl, false)); }},
};

class PushToTalkKeys : public testing::TestWithParam<KeySource> {};

TEST_P(PushToTalkKeys, TheMicrophoneIsOnOnlyWhileTheKeyIsHeld)
{
    PushToTalkState ptt;
    const KeySource& source = GetParam();
    for (int hold = 1; hold <= 2; ++hold) {
        source.press(ptt);
        ASSERT_TRUE(waitUntil([&] { return ptt.state->microphoneEnabled() && !ptt.state->microphoneBusy(); }));
        for (int i = 0; i < 3; ++i)
            source.repeat(ptt);
        drainEvents(20ms);
        EXPECT_TRUE(ptt.state->microphoneEnabled()) << "still held";
        source.release(ptt);
        ASSERT_TRUE(waitUntil([&] { return !ptt.state->microphoneEnabled() && !ptt.state->microphoneBusy(); }));
    }
    EXPECT_EQ(ptt.switches(), (std::vector<double>{1, 0, 1, 0}));
    EXPECT_EQ(ptt.state->statusText(), QStringLiteral("Chưa kết nối")) << "the status line is left alone";
}

INSTANTIATE_TEST_SUITE_P(From, PushToTalkKeys, testing::ValuesIn(kKeySources),
                         [](const auto& row) { return std::string(row.param.name); });

// A tap is quicker than the microphone switches: the press and release that come meanwhile are
// followed when it is done, so the tap ends with the microphone off, and a press after it on.
TEST(PushToTalk, KeysMovedWhileTheMicrophoneSwitchesAreFollowedInOrder)
{
    PushToTalkState ptt;
    ptt.room->holdCalls(MediaCall::Kind::SetMicrophoneEnabled);
    ptt.hotkey.invokeMethod(QStringLiteral("hotkeyPressed"));
    ASSERT_TRUE(waitUntil([&] { return ptt.room->heldCount() == 1; }));
    ptt.hotkey.invokeMethod(QStringLiteral("hotkeyReleased"));
    ptt.hotkey.invokeMethod(QStringLiteral("hotkeyPressed"));
    ptt.hotkey.invokeMethod(QStringLiteral("hotkeyReleased"));
    drainEvents(20ms);
    EXPECT_EQ(ptt.room->heldCount(), 1) << "one switch at a time";
    ptt.room->stopHolding();
    ptt.room->releaseHeld();
    ASSERT_TRUE(waitUntil([&] { return !ptt.state->microphoneBusy(); }));
    EXPECT_FALSE(ptt.state->microphoneEnabled());
    EXPECT_EQ(ptt.switches(), (std::vector<double>{1, 0}));

    // Pressed while a click of the button switches it on: the key's release still turns it off.
    ptt.room->holdCalls(MediaCall::Kind::SetMicrophoneEnabled);
    ptt.state->toggleMicrophone();
    ASSERT_TRUE(waitUntil([&] { return ptt.room->heldCount() == 1; }));
    ptt.hotkey.invokeMethod(QStringLiteral("hotkeyPressed"));
    ptt.hotkey.invokeMethod(QStringLiteral("hotkeyReleased"));
    drainEvents(20ms);
    ptt.room->stopHolding();
    ptt.room->releaseHeld();
    ASSERT_TRUE(waitUntil([&] { return !ptt.state->microphoneBusy() && ptt.switches().size() == 4; }));
    EXPECT_FALSE(ptt.state->microphoneEnabled());
    EXPECT_EQ(ptt.switches(), (std::vector<double>{1, 0, 1, 0}));
}

// Deafened, the player is not heard: the key does not open the microphone, and when deafen ends
// the microphone does what the key says then (on while held, off once let go).
TEST(PushToTalk, DeafenKeepsTheKeyFromOpeningTheMicrophoneUntilItEnds)
{
    PushToTalkState ptt;
    ptt.hotkey.invokeMethod(QStringLiteral("hotkeyPressed"));
    ASSERT_TRUE(waitUntil([&] { return ptt.state->microphoneEnabled() && !ptt.state->microphoneBusy(); }));
    runFlow(ptt.state->_toggleDeafen());
    ASSERT_TRUE(ptt.state->deafened());
    EXPECT_FALSE(ptt.state->microphoneEnabled()) << "deafen mutes the microphone even while the key is held";
    ptt.hotkey.invokeMethod(QStringLiteral("hotkeyReleased"));
    ptt.hotkey.invokeMethod(QStringLiteral("hotkeyPressed"));
    drainEvents(20ms);
    EXPECT_FALSE(ptt.state->microphoneEnabled()) << "a press while deafened";
    runFlow(ptt.state->_toggleDeafen());
    ASSERT_TRUE(waitUntil([&] { return !ptt.state->microphoneBusy(); }));
    EXPECT_TRUE(ptt.state->microphoneEnabled()) << "deafen ended with the key held";

    ptt.hotkey.invokeMethod(QStringLiteral("hotkeyReleased"));
    ASSERT_TRUE(waitUntil([&] { return !ptt.state->microphoneEnabled() && !ptt.state->microphoneBusy(); }));
    runFlow(ptt.state->_toggleDeafen());
    runFlow(ptt.state->_toggleDeafen());
    ASSERT_TRUE(waitUntil([&] { return !ptt.state->microphoneBusy(); }));
    EXPECT_FALSE(ptt.state->microphoneEnabled()) << "deafen ended with the key let go";
    EXPECT_EQ(ptt.switches(), (std::vector<double>{1, 0, 1, 0}));
}

// The release of a key held while the window loses the keyboard goes to another window, and a
// connection that ends takes the hold with it: the microphone is not left on waiting for either.
TEST(PushToTalk, LosingTheKeyboardOrTheConnectionLetsGoOfTheKey)
{
    PushToTalkState ptt;
    EXPECT_TRUE(ptt.state->handleLocalHotKey(Qt::Key_G, kX11G, kControl, false));
    ASSERT_TRUE(waitUntil([&] { return ptt.state->microphoneEnabled() && !ptt.state->microphoneBusy(); }));
    ptt.state->windowDeactivated();
    ASSERT_TRUE(waitUntil([&] { return !ptt.state->microphoneEnabled() && !ptt.state->microphoneBusy(); }));
    EXPECT_FALSE(ptt.state->handleLocalHotKeyRelease(Qt::Key_G, kX11G, kControl, false))
        << "the key's late release is nobody's";

    ptt.hotkey.invokeMethod(QStringLiteral("hotkeyPressed"));
    ASSERT_TRUE(waitUntil([&] { return ptt.state->microphoneEnabled() && !ptt.state->microphoneBusy(); }));
    runFlow(ptt.state->_disconnect());
    EXPECT_FALSE(ptt.state->microphoneEnabled());
    // Connected again: the key held in the last connection is not held in this one.
    StatePeer::setState(*ptt.state, [&](StatePeer::Fields& s) {
        s.room = ptt.room;
        s.roomIdentity = QStringLiteral("123-456-789");
    });
    EXPECT_FALSE(ptt.state->handleLocalHotKey(Qt::Key_G, kX11G, kControl, true)) << "a repeat of no hold";
    EXPECT_FALSE(ptt.state->handleLocalHotKeyRelease(Qt::Key_G, kX11G, kControl, false));
    drainEvents(20ms);
    EXPECT_EQ(ptt.switches(), (std::vector<double>{1, 0, 1}));
}

// Toggle mode is as it was: a release does nothing, from the host or in the window.
TEST(PushToTalk, InToggleModeReleasesAndFocusLossDoNothing)
{
    ConnectedState connected;
    StatePeer::setState(*connected.state, [](StatePeer::Fields& s) { s.hotKey = HotKeyBinding::defaultBinding(); });
    EXPECT_EQ(runFlow(connected.hotkey.call(QStringLiteral("hotkeyReleased"))).kind, MethodResult::Kind::Success);
    EXPECT_FALSE(connected.state->handleLocalHotKeyRelease(Qt::Key_G, kX11G, 0, false));
    connected.state->windowDeactivated();
    drainEvents(20ms);
    EXPECT_TRUE(connected.state->microphoneEnabled());
    EXPECT_TRUE(connected.micCalls().empty());
    EXPECT_TRUE(connected.state->handleLocalHotKey(Qt::Key_G, kX11G, 0, false));
    ASSERT_TRUE(waitUntil([&] { return !connected.state->microphoneBusy(); }));
    EXPECT_FALSE(connected.state->microphoneEnabled());
    EXPECT_EQ(connected.state->statusText(), QStringLiteral("Microphone đang tắt"));
}

} // namespace
