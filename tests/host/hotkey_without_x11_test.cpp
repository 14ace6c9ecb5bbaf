// Without an X11 connection (a Wayland session; here the offscreen platform), the hotkey channel
// still answers every call, and "register" says why it cannot work.
#include "engine/method_channel.h"
#include "host/linux/hotkey_bridge.h"
#include "tests/support/flow.h"

#include <QGuiApplication>

#include <gtest/gtest.h>

using namespace tesselvoice;
using namespace tesselvoice::test;

TEST(HotkeysWithoutX11, RegisterIsRefusedWithAReasonAndTheRestIsAnswered)
{
    ASSERT_NE(QGuiApplication::platformName(), u"xcb");
    engine::Messenger messenger;
    host::HotkeyBridge bridge(messenger.hostSide());
    engine::MethodChannel module(messenger.moduleSide(), QStringLiteral("tesselvoice/windows_hotkey"));

    const engine::MethodResult refused = runFlow(module.call(
        QStringLiteral("register"), engine::EncodableMap{{QStringLiteral("keyCode"), QStringLiteral("keyG")},
                                                         {QStringLiteral("modifiers"), engine::EncodableList{QStringLiteral("control")}}}));
    EXPECT_EQ(refused.kind, engine::MethodResult::Kind::Error);
    EXPECT_EQ(refused.errorCode, u"register_failed");
    EXPECT_EQ(refused.errorMessage,
              u"System-wide hotkeys need an X11 session; this session has none (the hotkey still works inside the window)");
    EXPECT_FALSE(bridge.registered());

    // Argument checks come first, as everywhere.
    EXPECT_EQ(runFlow(module.call(QStringLiteral("register"))).errorMessage, u"Hotkey settings are missing");
    EXPECT_EQ(runFlow(module.call(QStringLiteral("unregister"))).kind, engine::MethodResult::Kind::Success);
    EXPECT_EQ(runFlow(module.call(QStringLiteral("hotkeyPressed"))).kind, engine::MethodResult::Kind::NotImplemented);
}
