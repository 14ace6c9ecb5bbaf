#include "app/connection/voice_home_page_state.h"
#include "tests/support/flow.h"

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
};

TEST(HomePageState, StartsWithTheInitialValues)
{
    auto state = VoiceHomePageState::create({});
    EXPECT_EQ(state->identityController.text(), QString());
    EXPECT_EQ(state->codeController.text(), QString());
    EXPECT_EQ(state->room, nullptr);
    EXPECT_EQ(state->positionsChannel, nullptr);
    EXPECT_FALSE(state->roomEventsCancel);
    EXPECT_FALSE(state->localEventsCancel);
    EXPECT_EQ(state->reconcileTimer, nullptr);
    EXPECT_TRUE(state->playerPositions.isEmpty());
    EXPECT_TRUE(state->appliedVolumes.isEmpty());
    EXPECT_TRUE(state->requestedSubscriptions.isEmpty());
    EXPECT_FALSE(state->positionsUpdatedAt.has_value());
    EXPECT_TRUE(state->audioInputs.empty());
    EXPECT_TRUE(state->audioOutputs.empty());
    EXPECT_FALSE(state->selectedInputId.has_value());
    EXPECT_FALSE(state->selectedOutputId.has_value());
    EXPECT_EQ(state->statusText, QStringLiteral("Chưa kết nối"));
    EXPECT_EQ(state->playerCount, 0);
    for (bool flag : {state->reconcileRunning, state->reconcileAgain, state->microphoneEnabled, state->microphoneBusy,
                      state->connecting, state->requestingCode, state->codeSent, state->rememberIdentity,
                      state->hasVerifiedDevice})
        EXPECT_FALSE(flag);
    EXPECT_FALSE(state->hotKey.has_value());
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
    state->setState([&] {
        state->statusText = QStringLiteral("Đã kết nối phòng voice");
        state->playerCount = 3;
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
    QSignalSpy spy(hosted.state.get(), &VoiceHomePageState::changed);
    MethodChannel& channel =
        QLatin1String(GetParam().channel) == QLatin1String("hotkey") ? hosted.hotkey : hosted.backgroundAudio;
    const MethodResult result = runFlow(channel.call(QString::fromLatin1(GetParam().method), EncodableMap{{"x", 1}}));
    EXPECT_EQ(result.kind, MethodResult::Kind::Success);
    EXPECT_TRUE(result.value.isNull());
    EXPECT_EQ(spy.count(), 0);
    EXPECT_FALSE(hosted.state->microphoneEnabled);
    EXPECT_EQ(hosted.state->statusText, QStringLiteral("Chưa kết nối"));
}

INSTANTIATE_TEST_SUITE_P(Calls, HostCallWhileNotConnected,
                         testing::Values(HostCall{"hotkey", "hotkeyPressed"}, HostCall{"hotkey", "register"},
                                         HostCall{"hotkey", "somethingElse"}, HostCall{"background", "overlayMicToggle"},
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

} // namespace
