// Qt on X11 inside a Wayland session (XWayland: DISPLAY and WAYLAND_DISPLAY both set; here a
// private Xvfb and a name for the Wayland display): the desktop portal is preferred when it offers
// GlobalShortcuts, since an X11 grab sees no key typed into a Wayland window, and the X11 grab is
// what is left without it.
#include "engine/method_channel.h"
#include "host/linux/hotkey_bridge.h"
#include "tests/host/portal_world.h"
#include "tests/support/flow.h"

#include <QGuiApplication>

#include <gtest/gtest.h>

using namespace tesselvoice;
using namespace tesselvoice::test;
using namespace std::chrono_literals;

TEST(PortalOrX11, ThePortalIsPreferredAndTheX11GrabIsWhatIsLeftWithoutIt)
{
    ASSERT_EQ(QGuiApplication::platformName(), u"xcb");
    ASSERT_FALSE(qEnvironmentVariableIsEmpty("WAYLAND_DISPLAY"));
    PortalWorld world;
    ASSERT_TRUE(world.startDesktop());
    engine::Messenger messenger;
    engine::MethodChannel module(messenger.moduleSide(), QStringLiteral("tesselvoice/windows_hotkey"));
    int presses = 0;
    module.setMethodCallHandler([&](const engine::MethodCall& call, const engine::MethodChannel::Reply& reply) {
        if (call.method == u"hotkeyPressed")
            ++presses;
        reply(engine::MethodResult::success());
    });
    const engine::EncodableValue ctrlH =
        engine::EncodableMap{{QStringLiteral("keyCode"), QStringLiteral("keyH")},
                             {QStringLiteral("modifiers"), engine::EncodableList{QStringLiteral("control")}}};

    for (const bool portal : {false, true}) {
        if (portal) {
            ASSERT_TRUE(world.startFrontend());
        }
        host::HotkeyBridge bridge(messenger.hostSide());
        ASSERT_EQ(runFlow(module.call(QStringLiteral("register"), ctrlH)).kind, engine::MethodResult::Kind::Success)
            << portal;
        EXPECT_TRUE(bridge.grabbed()) << portal;
        EXPECT_EQ(world.logged(QStringLiteral("BindShortcuts")).size(), portal ? 1 : 0);
        if (portal) {
            EXPECT_EQ(world.press(), 1U);
            EXPECT_TRUE(waitUntil([&] { return presses == 1; }, 5s));
        }
    }
}
