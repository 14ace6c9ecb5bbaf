// The Linux host's hotkey channel in a Wayland session, through the real desktop portal frontend
// (xdg-desktop-portal) on a private session bus, with a desktop of the test's own behind it
// (portal_test_backend.py) that stands where the compositor's portal backend would be. There is no
// Wayland compositor here: WAYLAND_DISPLAY names one, which is all the bridge looks at, while Qt
// itself runs offscreen.
#include "engine/method_channel.h"
#include "host/linux/hotkey_bridge.h"
#include "tests/host/portal_world.h"
#include "tests/support/flow.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>

using namespace tesselvoice;
using namespace tesselvoice::test;
using namespace std::chrono_literals;

namespace {

const QString kChannel = QStringLiteral("tesselvoice/windows_hotkey");
const QString kNoX11 = QStringLiteral(
    "System-wide hotkeys need an X11 session; this session has none (the hotkey still works inside the window)");

engine::EncodableValue registerArguments(const QString& key, engine::EncodableValue modifiers)
{
    return engine::EncodableMap{{QStringLiteral("keyCode"), key}, {QStringLiteral("modifiers"), std::move(modifiers)}};
}

const engine::EncodableValue kCtrlH =
    registerArguments(QStringLiteral("keyH"), engine::EncodableList{QStringLiteral("control")});

class PortalHotkeys : public testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_FALSE(qEnvironmentVariableIsEmpty("WAYLAND_DISPLAY"))
            << "the test's environment names a Wayland display";
        ASSERT_TRUE(world.startDesktop());
        module.setMethodCallHandler([this](const engine::MethodCall& call, const engine::MethodChannel::Reply& reply) {
            if (call.method == u"hotkeyPressed" && call.arguments.isNull())
                ++presses;
            if (call.method == u"hotkeyReleased" && call.arguments.isNull())
                ++releases;
            reply(engine::MethodResult::success());
        });
    }

    engine::MethodResult call(const QString& method, engine::EncodableValue arguments = {})
    {
        return runFlow(module.call(method, std::move(arguments)));
    }
    /// A press by the desktop, and whether the module had `expected` presses by then. The press
    /// that must not arrive is judged after one that must, sent after it on the same bus.
    bool pressReaches(int expected)
    {
        world.press();
        return waitUntil([&] { return presses >= expected; }, 5s) && presses == expected;
    }

    PortalWorld world;
    engine::Messenger messenger;
    std::unique_ptr<host::HotkeyBridge> bridge;
    engine::MethodChannel module{messenger.moduleSide(), kChannel};
    int presses = 0;
    int releases = 0;
};

TEST_F(PortalHotkeys, RegisterIsAnsweredAfterTheDesktopsResponseAndPressesReachTheModule)
{
    ASSERT_TRUE(world.startFrontend());
    bridge = std::make_unique<host::HotkeyBridge>(messenger.hostSide());

    // The desktop holds its answer, as while it asks the player to confirm.
    world.control(QStringLiteral("HoldBindAnswers"), {true});
    std::optional<engine::MethodResult> answer;
    module.invokeMethod(QStringLiteral("register"), kCtrlH,
                        [&](engine::MethodResult result) { answer = std::move(result); });
    ASSERT_TRUE(waitUntil([&] {
        return world.control(QStringLiteral("HeldBindCount")).arguments().value(0).toUInt() == 1;
    }));
    EXPECT_FALSE(waitUntil([&] { return answer.has_value(); }, 300ms)) << "answered before the desktop did";
    world.control(QStringLiteral("ReleaseBindAnswers"));
    ASSERT_TRUE(waitUntil([&] { return answer.has_value(); }));
    EXPECT_EQ(answer->kind, engine::MethodResult::Kind::Success);
    EXPECT_TRUE(answer->value.isNull()) << "the trigger given is the one asked for: nothing to tell";
    EXPECT_TRUE(bridge->registered());
    ASSERT_EQ(world.logged(QStringLiteral("BindShortcuts")).size(), 1);
    EXPECT_TRUE(
        world.logged(QStringLiteral("BindShortcuts")).front().endsWith(u" microphone|Bật/tắt microphone|CTRL+h"))
        << world.log().join(u'\n').toStdString();

    EXPECT_TRUE(pressReaches(1));
    EXPECT_TRUE(pressReaches(2));

    // Another combination is bound in the same session.
    world.control(QStringLiteral("HoldBindAnswers"), {false});
    ASSERT_EQ(call(QStringLiteral("register"),
                   registerArguments(QStringLiteral("f5"),
                                     engine::EncodableList{QStringLiteral("shift"), QStringLiteral("alt")}))
                  .kind,
              engine::MethodResult::Kind::Success);
    EXPECT_TRUE(world.logged(QStringLiteral("BindShortcuts")).back().endsWith(u"|ALT+SHIFT+F5"));
    EXPECT_EQ(world.logged(QStringLiteral("CreateSession")).size(), 1);
    EXPECT_TRUE(pressReaches(3));

    // Argument checks are answered before the portal is asked, and keep the binding.
    EXPECT_EQ(call(QStringLiteral("register"), registerArguments(QStringLiteral("arrowUp"), {})).errorCode,
              u"unsupported_key");
    EXPECT_EQ(call(QStringLiteral("register"), engine::EncodableMap{}).errorMessage,
              u"Hotkey keyCode or modifiers are missing");
    EXPECT_EQ(world.logged(QStringLiteral("BindShortcuts")).size(), 2);
    EXPECT_TRUE(pressReaches(4));
}

// Push-to-talk: Activated is the press and Deactivated the release; a binding that goes while the
// shortcut is held ends the hold too, since its Deactivated will not come.
TEST_F(PortalHotkeys, DeactivatedIsTheReleaseAndAnEndedBindingReleasesAHeldShortcut)
{
    ASSERT_TRUE(world.startFrontend());
    bridge = std::make_unique<host::HotkeyBridge>(messenger.hostSide());
    ASSERT_EQ(call(QStringLiteral("register"), kCtrlH).kind, engine::MethodResult::Kind::Success);
    const auto hold = [&](bool down) {
        return world.control(QStringLiteral("Hold"), {QStringLiteral("microphone"), down})
            .arguments()
            .value(0)
            .toUInt();
    };

    ASSERT_EQ(hold(true), 1u);
    ASSERT_TRUE(waitUntil([&] { return presses == 1; }, 5s));
    // Another activation after it on the same bus: a release of the first would be in by then.
    ASSERT_EQ(hold(true), 1u);
    ASSERT_TRUE(waitUntil([&] { return presses == 2; }, 5s));
    EXPECT_EQ(releases, 0) << "held: no release yet";
    ASSERT_EQ(hold(false), 1u);
    EXPECT_TRUE(waitUntil([&] { return releases == 1; }, 5s));
    // A press and release as one: both reach the module.
    world.press();
    EXPECT_TRUE(waitUntil([&] { return presses == 3 && releases == 2; }, 5s));

    // Held when the module lets the hotkey go: released at once.
    ASSERT_EQ(hold(true), 1u);
    ASSERT_TRUE(waitUntil([&] { return presses == 4; }, 5s));
    EXPECT_EQ(call(QStringLiteral("unregister")).kind, engine::MethodResult::Kind::Success);
    EXPECT_TRUE(waitUntil([&] { return releases == 3; }, 5s));
    // Its Deactivated, should the desktop still send it, is not a second release.
    hold(false);
    EXPECT_FALSE(waitUntil([&] { return releases > 3; }, 300ms));
}

TEST_F(PortalHotkeys, ATriggerTheDesktopChangedIsInTheAnswer)
{
    ASSERT_TRUE(world.startFrontend());
    bridge = std::make_unique<host::HotkeyBridge>(messenger.hostSide());
    struct Case {
        const char* given;
        const char* told; // nullptr: the same combination, nothing told
    };
    for (const Case& c : {Case{"Ctrl+Shift+H", "Ctrl+Shift+H"}, Case{"Ctrl + H", nullptr}, Case{"Control+h", nullptr},
                          Case{"Ctrl+J", "Ctrl+J"}, Case{"H", "H"}}) {
        world.setBindAnswer(0, QString::fromUtf8(c.given));
        const engine::MethodResult answer = call(QStringLiteral("register"), kCtrlH);
        ASSERT_EQ(answer.kind, engine::MethodResult::Kind::Success) << c.given;
        if (!c.told) {
            EXPECT_TRUE(answer.value.isNull()) << c.given;
            continue;
        }
        const engine::EncodableMap told{{QStringLiteral("systemTrigger"), QString::fromUtf8(c.told)}};
        EXPECT_EQ(answer.value, engine::EncodableValue(told)) << c.given;
    }
}

TEST_F(PortalHotkeys, ADeniedOrCancelledBindingIsRefusedAndHoldsNothing)
{
    ASSERT_TRUE(world.startFrontend());
    bridge = std::make_unique<host::HotkeyBridge>(messenger.hostSide());
    ASSERT_EQ(call(QStringLiteral("register"), kCtrlH).kind, engine::MethodResult::Kind::Success);
    ASSERT_TRUE(pressReaches(1));

    struct Case {
        uint response;
        const char* message;
    };
    for (const Case& c : {Case{1, "The desktop did not bind this hotkey: the request was cancelled"},
                          Case{2, "The desktop did not bind this hotkey: the request was refused"}}) {
        world.setBindAnswer(c.response);
        const engine::MethodResult refused = call(QStringLiteral("register"), kCtrlH);
        EXPECT_EQ(refused.kind, engine::MethodResult::Kind::Error);
        EXPECT_EQ(refused.errorCode, u"register_failed");
        EXPECT_EQ(refused.errorMessage, QString::fromUtf8(c.message));
        EXPECT_FALSE(bridge->registered());
    }
    // The desktop still has the first binding in the session and presses it: the module is not
    // told, since it was told that none is held. A binding made afterwards is pressed once.
    EXPECT_EQ(world.press(), 1U);
    world.setBindAnswer(0);
    ASSERT_EQ(call(QStringLiteral("register"), kCtrlH).kind, engine::MethodResult::Kind::Success);
    EXPECT_TRUE(pressReaches(2));
}

TEST_F(PortalHotkeys, UnregisterClosesTheSessionAndTheNextRegisterMakesANewOne)
{
    ASSERT_TRUE(world.startFrontend());
    bridge = std::make_unique<host::HotkeyBridge>(messenger.hostSide());
    ASSERT_EQ(call(QStringLiteral("register"), kCtrlH).kind, engine::MethodResult::Kind::Success);
    EXPECT_EQ(call(QStringLiteral("unregister")).kind, engine::MethodResult::Kind::Success);
    EXPECT_FALSE(bridge->registered());
    ASSERT_TRUE(waitUntil([&] { return world.logged(QStringLiteral("Close ")).size() == 1; }));
    EXPECT_EQ(world.press(), 0U) << "the desktop's session is gone";

    ASSERT_EQ(call(QStringLiteral("register"), kCtrlH).kind, engine::MethodResult::Kind::Success);
    EXPECT_EQ(world.logged(QStringLiteral("CreateSession")).size(), 2);
    EXPECT_TRUE(pressReaches(1));

    // The desktop ending the session itself (the player revoked the shortcut) ends the
    // registration; the next register makes a session again.
    ASSERT_EQ(world.control(QStringLiteral("EndSessions")).arguments().value(0).toUInt(), 1U);
    EXPECT_TRUE(waitUntil([&] { return !bridge->registered(); }));
    ASSERT_EQ(call(QStringLiteral("register"), kCtrlH).kind, engine::MethodResult::Kind::Success);
    EXPECT_EQ(world.logged(QStringLiteral("CreateSession")).size(), 3);
    EXPECT_TRUE(pressReaches(2));

    // Closing the window closes the session too.
    bridge.reset();
    EXPECT_TRUE(waitUntil([&] { return world.logged(QStringLiteral("Close ")).size() == 2; }));
}

TEST_F(PortalHotkeys, TheFrontendGoingAwayEndsTheRegistrationUntilItIsBack)
{
    ASSERT_TRUE(world.startFrontend());
    bridge = std::make_unique<host::HotkeyBridge>(messenger.hostSide());
    ASSERT_EQ(call(QStringLiteral("register"), kCtrlH).kind, engine::MethodResult::Kind::Success);

    ASSERT_TRUE(world.stopFrontend());
    EXPECT_TRUE(waitUntil([&] { return !bridge->registered(); }));
    const engine::MethodResult whileGone = call(QStringLiteral("register"), kCtrlH);
    EXPECT_EQ(whileGone.errorCode, u"register_failed");
    EXPECT_EQ(whileGone.errorMessage, u"The desktop portal is not running");

    // Back: a new session, and its presses arrive.
    ASSERT_TRUE(world.startFrontend());
    ASSERT_EQ(call(QStringLiteral("register"), kCtrlH).kind, engine::MethodResult::Kind::Success);
    EXPECT_EQ(world.logged(QStringLiteral("CreateSession")).size(), 2);
    EXPECT_TRUE(pressReaches(1));

    // Going away while the desktop has not answered yet: that registration is answered too.
    world.control(QStringLiteral("HoldBindAnswers"), {true});
    std::optional<engine::MethodResult> answer;
    module.invokeMethod(QStringLiteral("register"), kCtrlH,
                        [&](engine::MethodResult result) { answer = std::move(result); });
    ASSERT_TRUE(waitUntil([&] {
        return world.control(QStringLiteral("HeldBindCount")).arguments().value(0).toUInt() == 1;
    }));
    ASSERT_TRUE(world.stopFrontend());
    ASSERT_TRUE(waitUntil([&] { return answer.has_value(); }));
    EXPECT_EQ(answer->errorCode, u"register_failed");
    EXPECT_EQ(answer->errorMessage, u"The desktop portal stopped before it answered");
}

// Without a portal, or with one that offers no GlobalShortcuts, the answer is the one a session
// without X11 has always had.
TEST_F(PortalHotkeys, WithoutTheInterfaceTheAnswerIsAsBefore)
{
    for (const bool frontend : {false, true}) {
        if (frontend) {
            ASSERT_TRUE(world.startFrontend(/*withDesktop=*/false));
        }
        bridge = std::make_unique<host::HotkeyBridge>(messenger.hostSide());
        const engine::MethodResult refused = call(QStringLiteral("register"), kCtrlH);
        EXPECT_EQ(refused.errorCode, u"register_failed") << frontend;
        EXPECT_EQ(refused.errorMessage, kNoX11) << frontend;
        EXPECT_EQ(call(QStringLiteral("unregister")).kind, engine::MethodResult::Kind::Success);
        EXPECT_EQ(call(QStringLiteral("register"), kCtrlH).errorMessage, kNoX11) << "asked again";
        EXPECT_TRUE(world.logged(QStringLiteral("CreateSession")).isEmpty());
        bridge.reset();
    }
}

} // namespace
