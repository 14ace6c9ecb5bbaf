// The Linux host's hotkey channel on a real X server (Xvfb): grabs on the root window seen from
// other X clients, key presses made with xdotool while another client has the focus, and the
// answers as the module reads them through the engine's messenger.
#include "engine/method_channel.h"
#include "host/linux/hotkey_bridge.h"
#include "tests/support/flow.h"

#include <QGuiApplication>
#include <QProcess>
#include <QTest>

#include <xcb/xcb.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>

using namespace tesselvoice;
using namespace tesselvoice::test;

namespace {

// Name of the channel the module side opens. HotkeyBridge is given only the messenger's host side,
// so this string must equal the name the bridge serves, or the calls below find no handler and
// come back as NotImplemented.
const QString kChannel = QStringLiteral("tesselvoice/windows_hotkey");
// X keysyms for printable Latin-1 characters equal their character codes, so 'g' can be compared
// directly with the server's keyboard mapping.
constexpr std::uint32_t kSymG = 'g';

/// Another X client: its own connection, a window it can focus, grabs of its own.
class OtherClient {
public:
    // A null display name makes xcb take the server from DISPLAY. The event mask set here is what
    // brings key preses into this connection's queue, where keyPresses() finds them.
    OtherClient() : m_connection(xcb_connect(nullptr, nullptr))
    {
        const xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(m_connection)).data;
        m_root = screen->root;
        m_window = xcb_generate_id(m_connection);
        const std::uint32_t events = XCB_EVENT_MASK_KEY_PRESS | XCB_EVENT_MASK_FOCUS_CHANGE;
        xcb_create_window(m_connection, XCB_COPY_FROM_PARENT, m_window, m_root, 0, 0, 300, 200, 0,
                          XCB_WINDOW_CLASS_INPUT_OUTPUT, screen->root_visual, XCB_CW_EVENT_MASK, &events);
        xcb_map_window(m_connection, m_window);
        // xcb buffers requests. The flush sends the create and map now instead of with the next
        // request that waits for a reply.
        xcb_flush(m_connection);
    }
    ~OtherClient() { xcb_disconnect(m_connection); }
    OtherClient(const OtherClient&) = delete;
    OtherClient& operator=(const OtherClient&) = delete;

    void focus()
    {
        // Mapping is not instant: wait for it to be viewable, then take the focus.
        waitUntil([&] {
            // The reply is allocated with malloc and belongs to the caller, hence std::free as the
            // deleter. A null reply counts as not viewable yet, so the wait goes on. Focusing a
            // window that is not viewable would be answered with BadMatch.
            const auto attributes = std::unique_ptr<xcb_get_window_attributes_reply_t, decltype(&std::free)>(
                xcb_get_window_attributes_reply(m_connection, xcb_get_window_attributes(m_connection, m_window),
                                                nullptr),
                &std::free);
            return attributes && attributes->map_state == XCB_MAP_STATE_VIEWABLE;
        });
        xcb_set_input_focus(m_connection, XCB_INPUT_FOCUS_POINTER_ROOT, m_window, XCB_CURRENT_TIME);
        // The server has handled the focus change once this returns. Without it, a key sent by
        // xdotool over its own connection could overtake the change.
        sync();
    }

    /// Grabs a key on the root window as another program would; false on BadAccess.
    bool grab(std::uint8_t keycode, std::uint16_t modifiers)
    {
        // The checked form hands the error to xcb_request_check instead of the event queue. That
        // call also waits for the server, so the grab is settled when grab() returns. The
        // asynchronous modes keep keyboard and pointer events flowing while the grab is active.
        const xcb_void_cookie_t cookie =
            xcb_grab_key_checked(m_connection, 1, m_root, modifiers, keycode, XCB_GRAB_MODE_ASYNC, XCB_GRAB_MODE_ASYNC);
        xcb_generic_error_t* error = xcb_request_check(m_connection, cookie);
        std::free(error);
        return error == nullptr;
    }
    /// Whether the combination could be grabbed now, released again straight away.
    bool canGrab(std::uint8_t keycode, std::uint16_t modifiers)
    {
        // Ask only about combinations this client does not hold itself: a client may repeat its
        // own grab without an error, and the ungrab below would then drop the real one.
        if (!grab(keycode, modifiers))
            return false;
        ungrab(keycode, modifiers);
        return true;
    }
    void ungrab(std::uint8_t keycode, std::uint16_t modifiers)
    {
        // An ungrab has no reply. The sync makes sure the server has released the key before
        // another connection, such as the host's, tries to grab it.
        xcb_ungrab_key(m_connection, keycode, m_root, modifiers);
        sync();
    }

    /// Key codes of the key presses this client's window received so far.
    std::vector<std::uint8_t> keyPresses()
    {
        // Replies and events arrive in order on one connection, so after this round trip the
        // events the server had already sent are in the local queue and the non-blocking poll can
        // drain them.
        sync();
        while (xcb_generic_event_t* event = xcb_poll_for_event(m_connection)) {
            // The top bit of response_type marks events made with SendEvent; masking it off leaves
            // the plain type. For a key press, detail holds the key code.
            if ((event->response_type & 0x7f) == XCB_KEY_PRESS)
                m_presses.push_back(reinterpret_cast<xcb_key_press_event_t*>(event)->detail);
            std::free(event);
        }
        // The list grows over the client's life and is never cleared, so callers compare totals,
        // not what is new since the last call.
        return m_presses;
    }

    // Finds the first key that carries the symbol in any of its columns, using the server's own
    // mapping, so the tests do not depend on fixed key codes.
    std::uint8_t keycodeOf(std::uint32_t symbol)
    {
        const xcb_setup_t* setup = xcb_get_setup(m_connection);
        // With the usual range of 8 to 255 this is 248, which still fits the protocol's 8-bit
        // count.
        const auto count = static_cast<std::uint8_t>(setup->max_keycode - setup->min_keycode + 1);
        const auto mapping = std::unique_ptr<xcb_get_keyboard_mapping_reply_t, decltype(&std::free)>(
            xcb_get_keyboard_mapping_reply(m_connection,
                                           xcb_get_keyboard_mapping(m_connection, setup->min_keycode, count), nullptr),
            &std::free);
        const xcb_keysym_t* symbols = xcb_get_keyboard_mapping_keysyms(mapping.get());
        const int length = xcb_get_keyboard_mapping_keysyms_length(mapping.get());
        // The symbols lie in one flat array, keysyms_per_keycode entries for each key, starting at
        // min_keycode. With 7 per key and a minimum of 8, indexes 238 to 244 belong to key code 8
        // + 34 = 42.
        for (int i = 0; i < length; ++i) {
            if (symbols[i] == symbol)
                return static_cast<std::uint8_t>(setup->min_keycode + i / mapping->keysyms_per_keycode);
        }
        // Zero is no real key code, as X key codes start at 8. In a grab request it means any key,
        // so a test must not pass it on.
        return 0;
    }

private:
    // The request itself does not matter, only that it has a reply: once that is here, the server
    // has processed everything sent earlier on this connection.
    void sync() { std::free(xcb_get_input_focus_reply(m_connection, xcb_get_input_focus(m_connection), nullptr)); }

    xcb_connection_t* m_connection;
    xcb_window_t m_root = 0;
    xcb_window_t m_window = 0;
    // Kept between calls because the event queue hands out each event once.
    std::vector<std::uint8_t> m_presses;
};

bool xdotool(const QStringList& arguments)
{
    // False when the program is missing, takes longer than 15 seconds or exits with an error. The
    // wait blocks without running the Qt event loop, so a test still has to wait for the host's
    // reaction afterwards.
    QProcess process;
    process.start(QStringLiteral("xdotool"), arguments);
    return process.waitForFinished(15000) && process.exitCode() == 0;
}

engine::EncodableValue registerArguments(const QString& key, engine::EncodableValue modifiers)
{
    return engine::EncodableMap{{QStringLiteral("keyCode"), key}, {QStringLiteral("modifiers"), std::move(modifiers)}};
}

/// The host's bridge and the module's end of the channel, on one messenger.
class X11Hotkeys : public testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_EQ(QGuiApplication::platformName(), u"xcb") << "run under with_xvfb.sh with QT_QPA_PLATFORM=xcb";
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

    /// Presses keys with xdotool and waits until `expected` presses have reached the module.
    bool pressAndCount(const QString& keys, int expected)
    {
        // `expected` is the total since the fixture was built, not the number of new presses.
        // Reaching more also passes, so tests that must rule out extra presses compare `presses`
        // exactly afterwards.
        if (!xdotool({QStringLiteral("key"), keys}))
            return false;
        return waitUntil([&] { return presses >= expected; }, 5s);
    }

    engine::Messenger messenger;
    std::unique_ptr<host::HotkeyBridge> bridge = std::make_unique<host::HotkeyBridge>(messenger.hostSide());
    engine::MethodChannel module{messenger.moduleSide(), kChannel};
    int presses = 0;
    int releases = 0;
};

TEST_F(X11Hotkeys, APressWhileAnotherClientHasTheFocusReachesTheModuleAndNotThatClient)
{
    OtherClient other;
    other.focus();
    const std::uint8_t g = other.keycodeOf(kSymG);
    const std::uint8_t h = other.keycodeOf('h');
    ASSERT_NE(g, 0);

    ASSERT_EQ(call(QStringLiteral("register"),
                   registerArguments(QStringLiteral("keyG"), engine::EncodableList{QStringLiteral("control")}))
                  .kind,
              engine::MethodResult::Kind::Success);
    // A grab on the root window can be seen from outside only by trying the same one: the server
    // answers BadAccess while another client holds it.
    EXPECT_FALSE(other.canGrab(g, XCB_MOD_MASK_CONTROL)) << "the host holds control+G on the root window";

    // A plain H first proves that xdotool's keys arrive at the focused client. Otherwise a missing
    // G later could just mean that nothing arrived there.
    ASSERT_TRUE(xdotool({QStringLiteral("key"), QStringLiteral("h")}));
    ASSERT_TRUE(waitUntil([&] { return !other.keyPresses().empty(); }, 5s)) << "the other client has the keyboard";

    EXPECT_TRUE(pressAndCount(QStringLiteral("ctrl+g"), 1));
    EXPECT_TRUE(pressAndCount(QStringLiteral("ctrl+g"), 2));
    // Without control, G is an ordinary key of the focused client.
    ASSERT_TRUE(xdotool({QStringLiteral("key"), QStringLiteral("g"), QStringLiteral("h")}));
    // The H after the G is a marker: keys are delivered in order, so when it shows up the G before
    // it has been delivered as well.
    ASSERT_TRUE(waitUntil([&] { return other.keyPresses().size() >= 3; }, 5s));
    const std::vector<std::uint8_t> seen = other.keyPresses();
    // Counted by key code rather than by list size, because the Control key's own press is not
    // part of the grab and can be in the list too. One H came before the hotkey and one after it,
    // which gives two.
    EXPECT_EQ(std::count(seen.begin(), seen.end(), g), 1) << "only the G without control";
    EXPECT_EQ(std::count(seen.begin(), seen.end(), h), 2);
    // pressAndCount accepts more than it asks for, so this is what shows that the plain G did not
    // fire the hotkey.
    EXPECT_EQ(presses, 2);
}

// An X grab matches the modifier state exactly, and the lock keys are part of that state. One grab
// on Shift+Alt would go silent as soon as Caps Lock or Num Lock is on, so this test goes through
// all four lock states.
TEST_F(X11Hotkeys, CapsLockAndNumLockDoNotBlockTheHotkey)
{
    OtherClient other;
    other.focus();
    ASSERT_EQ(call(QStringLiteral("register"),
                   registerArguments(QStringLiteral("f5"),
                                     engine::EncodableList{QStringLiteral("shift"), QStringLiteral("alt")}))
                  .kind,
              engine::MethodResult::Kind::Success);
    // The counter is not reset between rounds, so the expected total goes 1, 2, 3, 4.
    int expected = 0;
    for (const QStringList& locks :
         {QStringList{}, QStringList{QStringLiteral("Caps_Lock")}, QStringList{QStringLiteral("Num_Lock")},
          QStringList{QStringLiteral("Caps_Lock"), QStringLiteral("Num_Lock")}}) {
        for (const QString& lock : locks)
            ASSERT_TRUE(xdotool({QStringLiteral("key"), lock})); // on
        EXPECT_TRUE(pressAndCount(QStringLiteral("shift+alt+F5"), ++expected)) << locks.join(u'+').toStdString();
        // A lock key toggles, and its state lives in the server. Without the second press it would
        // carry over into the next round and the next tests.
        for (const QString& lock : locks)
            ASSERT_TRUE(xdotool({QStringLiteral("key"), lock})); // off again
    }
    // Another modifier held as well is another combination.
    ASSERT_TRUE(xdotool({QStringLiteral("key"), QStringLiteral("ctrl+shift+alt+F5")}));
    // This press is a marker behind the one with Control: had that one fired, it would have been
    // counted first and the total would be 6 instead of 5.
    EXPECT_TRUE(pressAndCount(QStringLiteral("shift+alt+F5"), expected + 1));
    EXPECT_EQ(presses, expected + 1);
}

// F13 to F24 are X key codes 191 to 202, under whatever symbols the keymap gives them (XF86Tools,
// XF86Launch5 and so on in the default one): the grab is on the physical key.
TEST_F(X11Hotkeys, F13ToF24AreGrabbedByTheirKeyCodes)
{
    OtherClient other;
    other.focus();
    for (int n = 13; n <= 24; ++n) {
        const auto keycode = static_cast<std::uint8_t>(191 + n - 13);
        const engine::MethodResult answer =
            call(QStringLiteral("register"), registerArguments(QStringLiteral("f%1").arg(n), {}));
        EXPECT_EQ(answer.kind, engine::MethodResult::Kind::Success)
            << "f" << n << ": " << answer.errorCode.toStdString() << " " << answer.errorMessage.toStdString();
        EXPECT_FALSE(other.canGrab(keycode, 0)) << "f" << n << " is held on key code " << int(keycode);
    }

    // F14 pressed by the symbol the keymap puts on key code 192 (and on no other).
    ASSERT_EQ(call(QStringLiteral("register"),
                   registerArguments(QStringLiteral("f14"), engine::EncodableList{QStringLiteral("shift")}))
                  .kind,
              engine::MethodResult::Kind::Success);
    ASSERT_EQ(other.keycodeOf(0x1008ff45), 192) << "XF86Launch5";
    EXPECT_TRUE(pressAndCount(QStringLiteral("shift+XF86Launch5"), 1));
    ASSERT_TRUE(xdotool({QStringLiteral("key"), QStringLiteral("XF86Launch5"), QStringLiteral("h")}));
    const std::uint8_t h = other.keycodeOf('h');
    ASSERT_TRUE(waitUntil(
        [&] {
            const std::vector<std::uint8_t> seen = other.keyPresses();
            return std::count(seen.begin(), seen.end(), h) == 1;
        },
        5s));
    const std::vector<std::uint8_t> seen = other.keyPresses();
    EXPECT_EQ(std::count(seen.begin(), seen.end(), 192), 1) << "only F14 without shift is the focused window's";
    EXPECT_EQ(presses, 1);
}

// Push-to-talk needs the end of a press. X repeats a held key as a release and a press each time
// (25 a second after 660 ms here); one hold is still one press and one release, whichever of the
// key and its modifier is let go first, and a tap is one of each too.
TEST_F(X11Hotkeys, OneHoldOfTheCombinationIsOnePressAndOneRelease)
{
    OtherClient other;
    other.focus();
    ASSERT_EQ(call(QStringLiteral("register"),
                   registerArguments(QStringLiteral("space"), engine::EncodableList{QStringLiteral("control")}))
                  .kind,
              engine::MethodResult::Kind::Success);
    struct Case {
        const char* name;
        QStringList up; // the keys let go, in order; none: a tap
    };
    int holds = 0;
    for (const Case& c :
         {Case{"the key first", {QStringLiteral("space"), QStringLiteral("ctrl")}},
          Case{"the modifier first", {QStringLiteral("ctrl"), QStringLiteral("space")}}, Case{"a tap", {}}}) {
        SCOPED_TRACE(c.name);
        ++holds;
        if (c.up.isEmpty()) {
            ASSERT_TRUE(xdotool({QStringLiteral("key"), QStringLiteral("ctrl+space")}));
        } else {
            ASSERT_TRUE(xdotool({QStringLiteral("keydown"), QStringLiteral("ctrl"), QStringLiteral("space")}));
            ASSERT_TRUE(waitUntil([&] { return presses == holds; }, 5s));
            // Held for a few dozen of the keyboard's repeats, with the modifier let go on the way
            // when it goes first.
            QTest::qWait(1200);
            if (c.up.front() == u"ctrl") {
                ASSERT_TRUE(xdotool({QStringLiteral("keyup"), QStringLiteral("ctrl")}));
                QTest::qWait(400);
            }
            EXPECT_EQ(releases, holds - 1) << "released while held";
            ASSERT_TRUE(xdotool(QStringList{QStringLiteral("keyup")} + c.up));
        }
        EXPECT_TRUE(waitUntil([&] { return releases == holds; }, 5s));
        QTest::qWait(300); // a repeat's press arriving late would show by now
        EXPECT_EQ(presses, holds);
        EXPECT_EQ(releases, holds);
    }
    const std::vector<std::uint8_t> seen = other.keyPresses();
    EXPECT_EQ(std::count(seen.begin(), seen.end(), other.keycodeOf(' ')), 0) << "the focused client saw no space";
}

TEST_F(X11Hotkeys, ACombinationAnotherClientHoldsIsRefusedAndLeavesNoneGrabbed)
{
    OtherClient other;
    const std::uint8_t g = other.keycodeOf(kSymG);
    const std::uint8_t j = other.keycodeOf('j');
    // The other client holds control+G with Num Lock on only: one of the host's variants collides.
    ASSERT_TRUE(other.grab(g, XCB_MOD_MASK_CONTROL | XCB_MOD_MASK_2));

    // A working hotkey on another key comes first, so the test can tell whether a refused attempt
    // gives up the old one.
    ASSERT_EQ(call(QStringLiteral("register"), registerArguments(QStringLiteral("keyJ"), {})).kind,
              engine::MethodResult::Kind::Success);
    EXPECT_FALSE(other.canGrab(j, 0));

    const engine::MethodResult refused =
        call(QStringLiteral("register"),
             registerArguments(QStringLiteral("keyG"), engine::EncodableList{QStringLiteral("control")}));
    EXPECT_EQ(refused.kind, engine::MethodResult::Kind::Error);
    EXPECT_EQ(refused.errorCode, u"register_failed");
    EXPECT_EQ(refused.errorMessage, u"The X server could not register this hotkey: another program holds it");
    EXPECT_TRUE(other.canGrab(j, 0)) << "the earlier hotkey was released before the attempt";
    EXPECT_TRUE(other.canGrab(g, XCB_MOD_MASK_CONTROL)) << "no variant of the refused one is kept";
    // The Num Lock variant is left out here because this client holds it itself: the probe would
    // succeed and then release it.
    EXPECT_TRUE(other.canGrab(g, XCB_MOD_MASK_CONTROL | XCB_MOD_MASK_LOCK));
    EXPECT_FALSE(bridge->registered());

    other.ungrab(g, XCB_MOD_MASK_CONTROL | XCB_MOD_MASK_2);
    // The same arguments now succeed, so the refusal left nothing behind that blocks a later
    // attempt.
    EXPECT_EQ(call(QStringLiteral("register"),
                   registerArguments(QStringLiteral("keyG"), engine::EncodableList{QStringLiteral("control")}))
                  .kind,
              engine::MethodResult::Kind::Success);
    EXPECT_FALSE(other.canGrab(g, XCB_MOD_MASK_CONTROL | XCB_MOD_MASK_2));
}

// Bad arguments are turned down before the current hotkey is touched, unlike a refusal by the X
// server, which comes after the old one has been released.
TEST_F(X11Hotkeys, RefusedArgumentsKeepTheHotkeyAndUnregisterOrClosingReleasesIt)
{
    OtherClient other;
    const std::uint8_t g = other.keycodeOf(kSymG);
    ASSERT_EQ(call(QStringLiteral("register"), registerArguments(QStringLiteral("keyG"), {})).kind,
              engine::MethodResult::Kind::Success);

    // Key names are case-sensitive: "keyG" is known, "keyg" is not.
    const engine::MethodResult unsupported =
        call(QStringLiteral("register"), registerArguments(QStringLiteral("keyg"), {}));
    EXPECT_EQ(unsupported.errorCode, u"unsupported_key");
    // A number where the key's name belongs is an error of its own, told apart from an unknown
    // name.
    EXPECT_EQ(call(QStringLiteral("register"),
                   engine::EncodableMap{{QStringLiteral("keyCode"), 71}, {QStringLiteral("modifiers"), {}}})
                  .errorMessage,
              u"Hotkey keyCode is invalid");
    EXPECT_EQ(call(QStringLiteral("other")).kind, engine::MethodResult::Kind::NotImplemented);
    EXPECT_FALSE(other.canGrab(g, 0)) << "still the host's";
    // The variant with both locks stands in for the extra grabs: they have to be kept and released
    // together with the plain one.
    EXPECT_FALSE(other.canGrab(g, XCB_MOD_MASK_LOCK | XCB_MOD_MASK_2));

    EXPECT_EQ(call(QStringLiteral("unregister")).kind, engine::MethodResult::Kind::Success);
    EXPECT_TRUE(other.canGrab(g, 0));
    EXPECT_TRUE(other.canGrab(g, XCB_MOD_MASK_LOCK | XCB_MOD_MASK_2));

    ASSERT_EQ(call(QStringLiteral("register"), registerArguments(QStringLiteral("keyG"), {})).kind,
              engine::MethodResult::Kind::Success);
    // Destroying the bridge must release the grabs and also take its handler off the channel; the
    // two checks below cover one each.
    bridge.reset();
    EXPECT_TRUE(other.canGrab(g, 0)) << "released when the window closes";
    EXPECT_EQ(call(QStringLiteral("register"), registerArguments(QStringLiteral("keyG"), {})).kind,
              engine::MethodResult::Kind::NotImplemented)
        << "nobody serves the channel any more";
}

} // namespace
