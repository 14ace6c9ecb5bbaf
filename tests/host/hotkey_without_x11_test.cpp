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
    // On xcb the registration could succeed, and the refusal expected below would say nothing
    // about a session without X11.
    ASSERT_NE(QGuiApplication::platformName(), u"xcb");
    engine::Messenger messenger;
    // The bridge takes the host's end and the channel below the module's end of one messenger,
    // which is declared first so that it outlives both.
    host::HotkeyBridge bridge(messenger.hostSide());
    engine::MethodChannel module(messenger.moduleSide(), QStringLiteral("tesselvoice/windows_hotkey"));

    // These arguments are valid, so the refusal has to come from the missing X11 connection and
    // not from the argument checks.
    const engine::MethodResult refused = runFlow(module.call(
        QStringLiteral("register"),
        engine::EncodableMap{{QStringLiteral("keyCode"), QStringLiteral("keyG")},
                             {QStringLiteral("modifiers"), engine::EncodableList{QStringLiteral("control")}}}));
    EXPECT_EQ(refused.kind, engine::MethodResult::Kind::Error);
    EXPECT_EQ(refused.errorCode, u"register_failed");
    EXPECT_EQ(
        refused.errorMessage,
        u"System-wide hotkeys need an X11 session; this session has none (the hotkey still works inside the window)");
    EXPECT_FALSE(bridge.registered());

    // Succeeds although nothing is registered, so a module may call it without tracking its state.
    EXPECT_EQ(runFlow(module.call(QStringLiteral("unregister"))).kind, engine::MethodResult::Kind::Success);
    // "hotkeyPressed" is a call the host makes to the module; sent the other way it is unknown,
    // yet it still gets an answer.
    EXPECT_EQ(runFlow(module.call(QStringLiteral("hotkeyPressed"))).kind, engine::MethodResult::Kind::NotImplemented);
}

// The checks of the arguments come before the system is asked, as on Windows: every one of them is
// answered the same here, where the system would refuse anything.
TEST(HotkeysWithoutX11, ReadsTheRegisterArgumentsFromTheEngineValues)
{
    using engine::EncodableList;
    using engine::EncodableMap;
    using engine::EncodableValue;
    struct Case {
        EncodableValue arguments;
        const char* code;
        const char* message;
    };
    const QString keyCode = QStringLiteral("keyCode");
    const QString modifiers = QStringLiteral("modifiers");
    const char* kMissing = "Hotkey settings are missing";
    const char* kLacking = "Hotkey keyCode or modifiers are missing";
    // The cases follow the order of the checks: a map at all, both entries present, keyCode a
    // string, a known key name, and last the system. The number 71 therefore fails on its type,
    // while "keyg" has the right type and fails on its spelling. In the last case the 3 among the
    // modifiers raises no argument error, so the call gets as far as the system.
    const std::vector<Case> cases{
        {EncodableValue(), "invalid_arguments", kMissing},
        {EncodableList{QStringLiteral("keyG")}, "invalid_arguments", kMissing},
        {EncodableMap{{keyCode, QStringLiteral("keyG")}}, "invalid_arguments", kLacking},
        {EncodableMap{{modifiers, EncodableValue()}}, "invalid_arguments", kLacking},
        {EncodableMap{{1, QStringLiteral("keyG")}, {modifiers, EncodableValue()}}, "invalid_arguments", kLacking},
        {EncodableMap{{keyCode, 71}, {modifiers, EncodableValue()}}, "invalid_arguments", "Hotkey keyCode is invalid"},
        {EncodableMap{{keyCode, QStringLiteral("keyg")}, {modifiers, EncodableValue()}}, "unsupported_key",
         "This key is not supported here"},
        // a null "modifiers" entry is there, and counts as none
        {EncodableMap{{keyCode, QStringLiteral("keyG")}, {modifiers, EncodableValue()}}, "register_failed", nullptr},
        {EncodableMap{{keyCode, QStringLiteral("f24")}, {modifiers, EncodableList{QStringLiteral("alt"), 3}}},
         "register_failed", nullptr},
    };
    engine::Messenger messenger;
    host::HotkeyBridge bridge(messenger.hostSide());
    engine::MethodChannel module(messenger.moduleSide(), QStringLiteral("tesselvoice/windows_hotkey"));
    // One bridge serves all the cases, so a refusal must leave nothing behind that changes the
    // next answer.
    for (const Case& c : cases) {
        const engine::MethodResult answer = runFlow(module.call(QStringLiteral("register"), c.arguments));
        EXPECT_EQ(answer.kind, engine::MethodResult::Kind::Error);
        EXPECT_EQ(answer.errorCode, QLatin1String(c.code));
        // A null message means that only the error code matters for this case.
        if (c.message) {
            EXPECT_EQ(answer.errorMessage, QLatin1String(c.message));
        }
    }
}
