// The QML screens driven for real on the offscreen platform: the theme's field and button shapes,
// and the home screen drawn from the state object alone, driven by key presses, pastes, clicks and
// accessible actions on the live items.
#include "app/screens/app_main.h"
#include "app/screens/voice_home_page.h"
#include "tests/support/fake_room.h"
#include "tests/support/flow.h"
#include "tests/support/qt_printers.h"
#include "tests/support/state_peer.h"

#include <QAccessible>
#include <QClipboard>
#include <QGuiApplication>
#include <QImage>
#include <QKeyEvent>
#include <QQmlComponent>
#include <QQmlContext>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickStyle>
#include <QQuickWindow>
#include <QTest>
#include <QtQuickTest/quicktest.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <string_view>
#include <vector>

using namespace tesselvoice;
using namespace tesselvoice::test;

namespace {

// Checks the screens through live items in a window. Screens opens the window and turns QML text
// into items; HomeScreen loads the whole application root and keeps the page's state object and a
// fake room; NearPlayersScreen joins that room and passes its events to the state. The tests work
// in two directions: they write the state's fields through StatePeer and read the items'
// properties, or they send input to the window and read the state and the fake room. Layout, focus
// and flows settle in the event loop, so tests wait for a polish or a condition before they check
// such results.
class Screens : public testing::Test {
protected:
    void SetUp() override
    {
        // Style and types have to be in place before load compiles any QML. SetUp runs once for
        // each test, so both calls have to bear being repeated in one process.
        QQuickStyle::setStyle(QStringLiteral("Material"));
        registerQmlTypes();
        window = std::make_unique<QQuickWindow>();
        window->resize(1280, 720);
        window->show();
        window->requestActivate();
        // Items get active focus only in an active window. The result of the wait is not checked
        // here; a window that stays inactive shows up later, in the tests that wait for focus.
        waitUntil([&] { return window->isActive(); }, 2s);
    }

    // Compiles the text, puts its root item into the window at the window's size and keeps it in
    // owned. On failure it records the QML error and returns null, so callers assert on the result
    // before they use the items.
    QQuickItem* load(const QByteArray& qml)
    {
        component = std::make_unique<QQmlComponent>(&engine);
        // The URL lies in the module's resource folder and serves as the base for relative names;
        // it does not have to exist.
        component->setData(qml, QUrl(QStringLiteral("qrc:/qt/qml/TesselVoice/test.qml")));
        auto* item = qobject_cast<QQuickItem*>(component->create());
        // EXPECT rather than ASSERT, because an ASSERT macro returns without a value and so cannot
        // stand in a function that returns a pointer.
        EXPECT_NE(item, nullptr) << component->errorString().toStdString();
        if (item) {
            // The visual parent alone; it does not take ownership. The item is deleted through
            // owned, and a second load in the same test deletes the first item there.
            item->setParentItem(window->contentItem());
            item->setSize(window->size());
            owned.reset(item);
        }
        return item;
    }

    // Searches the loaded root's children at all depths by object name. Gives null before a load,
    // after owned was reset, or when no child has both the name and the type; the root itself is
    // not among the candidates.
    template <class T = QQuickItem>
    T* find(const char* name) const
    {
        return owned ? owned->findChild<T*>(QString::fromLatin1(name)) : nullptr;
    }

    // Members are destroyed in reverse order: the item first, then its component, the window and
    // at last the engine. The engine has to outlive the QML objects made from it.
    QQmlEngine engine;
    std::unique_ptr<QQuickWindow> window;
    std::unique_ptr<QQmlComponent> component;
    std::unique_ptr<QQuickItem> owned;
};

// Two fields side by side show that the thick accent outline belongs to the focused one and moves
// with the focus.
TEST_F(Screens, TextFieldOutlineFollowsFocus)
{
    QQuickItem* root = load(R"(
        import QtQuick
        import TesselVoice
        Item {
            TvTextField { objectName: "first"; label: "Orvane ID"; width: 300 }
            TvTextField { objectName: "second"; label: "Mã xác minh trong game"; y: 100; width: 300 }
        })");
    ASSERT_NE(root, nullptr);
    auto* first = find("first");
    auto* second = find("second");
    ASSERT_TRUE(first && second);
    // The outline belongs to a child named fieldBox inside the field, so the checks read that
    // child and not the field itself.
    auto box = [](QQuickItem* field) { return field->findChild<QObject*>(QStringLiteral("fieldBox")); };

    first->forceActiveFocus();
    ASSERT_TRUE(waitUntil([&] { return first->hasActiveFocus(); }));
    EXPECT_EQ(box(first)->property("radius").toDouble(), 14.0);
    // The border is an object of its own that lives as long as its rectangle. Both pointers are
    // therefore read again after the focus has moved and then show the new widths.
    QObject* focusedBorder = box(first)->property("border").value<QObject*>();
    QObject* plainBorder = box(second)->property("border").value<QObject*>();
    EXPECT_EQ(focusedBorder->property("width").toDouble(), 2.0);
    EXPECT_EQ(focusedBorder->property("color").value<QColor>(), QColor("#41E6B0"));
    EXPECT_EQ(plainBorder->property("width").toDouble(), 1.0);
    EXPECT_EQ(plainBorder->property("color").value<QColor>(), QColor("#263244"));
    EXPECT_EQ(box(second)->property("color").value<QColor>(), QColor("#111827"));

    // The same two borders must now have changed places: 2 to 1 on the first field and 1 to 2 on
    // the second.
    second->forceActiveFocus();
    ASSERT_TRUE(waitUntil([&] { return second->hasActiveFocus(); }));
    EXPECT_EQ(focusedBorder->property("width").toDouble(), 1.0);
    EXPECT_EQ(plainBorder->property("width").toDouble(), 2.0);
}

// One long story in which each step starts from the text, selection and clipboard the step before
// has left. In short: 123-456-789, cut of "123-", leaves 456-789, and a paste of 9a9 makes
// 99456-789. Moving or removing a step changes what the later ones must expect.
TEST_F(Screens, TextFieldMenuCutsCopiesPastesAndSelectsAll)
{
    QQuickItem* root = load(R"(
        import QtQuick
        import TesselVoice
        Item {
            TvTextField { objectName: "field"; label: "Orvane ID"; allowedCharacters: "[0-9-]"; width: 300; y: 20 }
            TvTextField { objectName: "other"; label: "Mã"; width: 300; y: 120 }
        })");
    ASSERT_NE(root, nullptr);
    auto* field = find("field");
    auto* menu = field->findChild<QObject*>(QStringLiteral("fieldMenu"));
    ASSERT_NE(menu, nullptr);
    const auto menuItem = [&](const char* name) { return menu->findChild<QQuickItem*>(QString::fromLatin1(name)); };
    // Collects the enabled entries in the fixed order of this list, so a single comparison checks
    // both those that are offered and those that are not.
    const auto enabledItems = [&] {
        QStringList names;
        for (const char* name : {"cutItem", "copyItem", "pasteItem", "selectAllItem"}) {
            if (menuItem(name)->isEnabled())
                names << QString::fromLatin1(name);
        }
        return names;
    };
    // Waits for opened, which becomes true when the menu has finished opening. A click sent
    // earlier could meet entries that are still moving.
    const auto rightClick = [&](QPointF at) {
        QTest::mouseClick(window.get(), Qt::RightButton, {}, field->mapToScene(at).toPoint());
        return waitUntil([&] { return menu->property("opened").toBool(); }, 2s);
    };
    // Clicks the centre of the entry and waits until the menu is no longer visible, so the next
    // right click finds it closed.
    const auto choose = [&](const char* name) {
        QQuickItem* entry = menuItem(name);
        const QPointF centre = entry->mapToScene(QPointF(entry->width() / 2, entry->height() / 2));
        QTest::mouseClick(window.get(), Qt::LeftButton, {}, centre.toPoint());
        return waitUntil([&] { return !menu->property("visible").toBool(); }, 2s);
    };
    QClipboard* clipboard = QGuiApplication::clipboard();
    const QPointF middle(field->width() / 2, 28);

    // Nothing to act on: an empty field with an empty clipboard.
    clipboard->clear();
    // With no text there is nothing to cut, copy or select, and with an empty clipboard nothing to
    // paste: all four entries are off.
    ASSERT_TRUE(rightClick(middle));
    EXPECT_EQ(enabledItems(), QStringList());
    for (const char* name : {"cutItem", "copyItem", "pasteItem", "selectAllItem"}) {
        const auto* label = menuItem(name)->property("contentItem").value<QQuickItem*>();
        ASSERT_NE(label, nullptr);
        EXPECT_GT(label->property("color").value<QColor>().lightnessF(), 0.5)
            << name << ", offered or not, must read on the menu's dark surface";
    }
    auto* background = menu->findChild<QObject*>(QStringLiteral("fieldMenuBackground"));
    ASSERT_NE(background, nullptr);
    EXPECT_EQ(background->property("color").value<QColor>(), QColor("#111827"));
    EXPECT_EQ(background->property("border").value<QObject*>()->property("color").value<QColor>(), QColor("#263244"));
    QTest::keyClick(window.get(), Qt::Key_Escape);
    ASSERT_TRUE(waitUntil([&] { return !menu->property("visible").toBool(); }, 2s));

    field->setProperty("text", QStringLiteral("123-456-789"));
    // The end position is exclusive, so 0 to 4 selects the four characters "123-".
    QMetaObject::invokeMethod(field, "select", Q_ARG(int, 0), Q_ARG(int, 4));
    ASSERT_TRUE(rightClick(middle));
    EXPECT_EQ(field->property("selectedText").toString(), QStringLiteral("123-")) << "the right click keeps it";
    // Paste is missing because the clipboard is still empty at this point; the copy that follows
    // fills it.
    EXPECT_EQ(enabledItems(), (QStringList{"cutItem", "copyItem", "selectAllItem"}));
    ASSERT_TRUE(choose("copyItem"));
    EXPECT_EQ(clipboard->text(), QStringLiteral("123-"));
    EXPECT_EQ(field->property("text").toString(), QStringLiteral("123-456-789"));

    // Copying has left the selection in place, and the clipboard now holds text, so all four
    // entries are offered.
    ASSERT_TRUE(rightClick(middle));
    EXPECT_EQ(enabledItems(), (QStringList{"cutItem", "copyItem", "pasteItem", "selectAllItem"}));
    ASSERT_TRUE(choose("cutItem"));
    EXPECT_EQ(clipboard->text(), QStringLiteral("123-"));
    // The cut removes the first four characters and leaves the caret at the start of the text.
    EXPECT_EQ(field->property("editedText").toString(), QStringLiteral("456-789"));

    // A paste passes the field's rules like any other edit.
    clipboard->setText(QStringLiteral("9a9"));
    ASSERT_TRUE(rightClick(middle));
    EXPECT_EQ(enabledItems(), (QStringList{"pasteItem", "selectAllItem"})) << "nothing is selected";
    ASSERT_TRUE(choose("pasteItem"));
    // The letter is dropped by allowedCharacters, so 9a9 enters as 99. It lands in front of
    // 456-789, where the cut left the caret: the right click in the middle of the field has not
    // moved it.
    EXPECT_EQ(field->property("editedText").toString(), QStringLiteral("99456-789"));

    // From the keyboard, at the caret.
    EXPECT_TRUE(field->hasActiveFocus()) << "the field has the keyboard back";
    // Shift+F10 is the usual key for a context menu. It goes to the focused item, hence the focus
    // check just before.
    QTest::keyClick(window.get(), Qt::Key_F10, Qt::ShiftModifier);
    ASSERT_TRUE(waitUntil([&] { return menu->property("opened").toBool(); }, 2s));
    ASSERT_TRUE(choose("selectAllItem"));
    EXPECT_EQ(field->property("selectedText").toString(), QStringLiteral("99456-789"));
    EXPECT_TRUE(field->hasActiveFocus());

    // A click on another field while the menu is open closes it and leaves the focus there.
    ASSERT_TRUE(rightClick(middle));
    auto* other = find("other");
    // A single click has to do both things, close the menu and focus the field under the pointer.
    QTest::mouseClick(window.get(), Qt::LeftButton, {}, other->mapToScene(QPointF(100, 28)).toPoint());
    ASSERT_TRUE(waitUntil([&] { return !menu->property("visible").toBool(); }, 2s));
    // Gives a late focus change time to happen. Without it, a menu that handed the focus back to
    // its own field after closing would pass unnoticed.
    drainEvents();
    EXPECT_TRUE(other->hasActiveFocus());
}

// Compares the default variant with the outlined one. Fill, radius and border are read from the
// button's background item.
TEST_F(Screens, FilledButtonsAreRoundedRectanglesWithoutABorder)
{
    QQuickItem* root = load(R"(
        import QtQuick
        import TesselVoice
        Item {
            TvButton { objectName: "filled"; text: "Kết nối microphone"; width: 300 }
            TvButton { objectName: "outlined"; text: "Rời phòng voice"; variant: TvButton.Outlined; y: 80; width: 300 }
        })");
    ASSERT_NE(root, nullptr);
    QObject* filled = find("filled")->property("background").value<QObject*>();
    QObject* outlined = find("outlined")->property("background").value<QObject*>();
    EXPECT_EQ(filled->property("radius").toDouble(), 16.0);
    // A filled button is set off by its colour alone, so its border has width 0, while the
    // outlined one has a line of 1.
    EXPECT_EQ(filled->property("border").value<QObject*>()->property("width").toDouble(), 0.0);
    EXPECT_EQ(filled->property("color").value<QColor>(), QColor("#41E6B0"));
    EXPECT_EQ(outlined->property("border").value<QObject*>()->property("width").toDouble(), 1.0);
    // Material would capitalise the label; ours keeps the text as written.
    EXPECT_EQ(find("filled")->property("font").value<QFont>().capitalization(), QFont::MixedCase);
}

// Reads the texts of a newly loaded home screen and then changes the state to see the items
// follow, without any input or network.
TEST_F(Screens, HomeScreenIsDrawnFromTheState)
{
    QQuickItem* root = load(R"(
        import QtQuick
        import TesselVoice
        VoiceChatApp {})");
    ASSERT_NE(root, nullptr);
    auto* page = find<VoiceHomePage>("voiceHomePage");
    ASSERT_NE(page, nullptr);
    // Finding the page does not mean that its state object exists yet, so the test waits for it
    // before reading anything drawn from it.
    ASSERT_TRUE(waitUntil([&] { return page->state() != nullptr; }));
    EXPECT_EQ(window->title(), QStringLiteral("Tessel Voice")) << "the window shows the application's title";

    EXPECT_EQ(find("heading")->property("text").toString(), QStringLiteral("Voice chat cho Grimwold"));
    EXPECT_EQ(find("subtitle")->property("text").toString(),
              QStringLiteral("Kết nối nhanh với đồng đội và tập trung hoàn toàn vào cuộc chơi."));
    EXPECT_EQ(find("cardTitle")->property("text").toString(), QStringLiteral("Sẵn sàng kết nối"));
    EXPECT_EQ(find("statusLine")->property("text").toString(), QStringLiteral("Chưa kết nối"));
    EXPECT_FALSE(find("playerCount")->isVisible());

    auto state = page->state();
    StatePeer::setState(*state, [](StatePeer::Fields& s) {
        s.statusText = QStringLiteral("Lỗi kết nối: Exception: Token server HTTP 503");
        s.playerCount = 7; // not shown while not connected
    });
    // Read straight after setState, with no wait in between: the bindings have to be up to date
    // when that call returns.
    EXPECT_EQ(find("statusLine")->property("text").toString(),
              QStringLiteral("Lỗi kết nối: Exception: Token server HTTP 503"));
    EXPECT_FALSE(find("playerCount")->isVisible());
    EXPECT_TRUE(waitUntil([&] { return find("body")->hasActiveFocus(); }, 2s))
        << "the body takes focus when first shown";
}

// The page must not leave its state object behind. The test watches the object through a weak
// pointer while the page is destroyed.
TEST_F(Screens, TearingThePageDownDisposesItsState)
{
    ASSERT_NE(load("import QtQuick\nimport TesselVoice\nVoiceChatApp {}"), nullptr);
    auto* page = find<VoiceHomePage>("voiceHomePage");
    ASSERT_TRUE(waitUntil([&] { return page->state() != nullptr; }));
    // The shared pointer that state() returns ends with this statement. From here on the test
    // itself holds nothing that could keep the object alive.
    std::weak_ptr<VoiceHomePageState> weak = page->state();
    // Deletes the root item and the page with it; the page pointer must not be used after this
    // line.
    owned.reset();
    // Waits with the event loop running, because the last reference may be dropped a little after
    // the page is gone.
    EXPECT_TRUE(waitUntil([&] { return weak.expired(); }));
}

// ---- the home screen ------------------------------------------------------------------------

/// The whole application root on the offscreen window, with its page's real state object.
class HomeScreen : public Screens {
protected:
    // If an assertion fails here, gtest skips the test body but still calls TearDown. The room is
    // therefore made with the fixture itself and not in this method.
    void SetUp() override
    {
        Screens::SetUp();
        ASSERT_NE(load("import TesselVoice\nVoiceChatApp {}"), nullptr);
        auto* page = find<VoiceHomePage>("voiceHomePage");
        ASSERT_NE(page, nullptr);
        ASSERT_TRUE(waitUntil([&] { return page->state() != nullptr; }));
        // The fixture keeps its own reference, so the state can still be read when the page is
        // gone.
        state = page->state();
    }
    // Lets go of calls the fake room may still hold and runs the event loop for a moment, while
    // the page, the state and the room all exist. Flows that waited for those calls can end before
    // the members are destroyed.
    void TearDown() override
    {
        room->stopHolding();
        room->releaseHeld();
        drainEvents(10ms);
    }

    // Like find, but a name that matches nothing is recorded as a failure with that name; null is
    // still returned. Used wherever the item is expected to exist, even if it is hidden.
    QQuickItem* item(const char* name) const
    {
        auto* found = find(name);
        EXPECT_NE(found, nullptr) << "no item named " << name;
        return found;
    }
    QString text(const char* name) const { return item(name)->property("text").toString(); }
    QString iconOf(const char* button) const
    {
        // Compares the icon by its name property, not by its pixels.
        return item(button)->findChild<QObject*>(QStringLiteral("buttonIcon"))->property("name").toString();
    }
    bool ringShown(const char* button) const
    {
        // isVisible takes the ancestors into account, so this is also false for a ring inside a
        // hidden button. The same holds for iconShown.
        return item(button)->findChild<QQuickItem*>(QStringLiteral("progressRing"))->isVisible();
    }
    bool iconShown(const char* button) const
    {
        return item(button)->findChild<QQuickItem*>(QStringLiteral("buttonIcon"))->isVisible();
    }

    // Writes the room straight into the state. No connect flow runs, so no call reaches the room
    // through this and its events are not passed on to the state; NearPlayersScreen adds that link
    // itself. The microphone counts as on, which makes the first press of the main button switch
    // it off.
    void joinRoom()
    {
        StatePeer::setState(*state, [this](StatePeer::Fields& s) {
            s.room = room;
            s.roomIdentity = QStringLiteral("123-456-789");
            s.microphoneEnabled = true;
        });
    }
    /// A click in the middle of a live item, as the user makes it.
    void click(QQuickItem* target)
    {
        // A state update moves items only when the layout is polished, before the next frame.
        ASSERT_TRUE(QQuickTest::qWaitForPolish(window.get()));
        // The centre is computed after the polish, because an earlier one could be the item's old
        // place. Scene coordinates serve as window coordinates for the click.
        const QPointF centre = target->mapToScene(QPointF(target->width() / 2, target->height() / 2));
        QTest::mouseClick(window.get(), Qt::LeftButton, {}, centre.toPoint());
    }
    /// Types `text` key by key into the focused item.
    void typeText(const QString& text)
    {
        // Each character is turned into Latin-1, and one that has no such form becomes 0. Text
        // with other letters has to be set through a controller or pasted.
        for (QChar c : text)
            QTest::keyClick(window.get(), c.toLatin1());
    }
    void focus(QQuickItem* target)
    {
        target->forceActiveFocus();
        // A failed assertion leaves this helper but not the test that called it; the test goes on
        // with the failure recorded.
        ASSERT_TRUE(waitUntil([&] { return target->hasActiveFocus(); }));
    }

    // Shared with the state while joined. Tests change its participants and devices and read back
    // the calls it has received.
    std::shared_ptr<FakeRoom> room = FakeRoom::create();
    std::shared_ptr<VoiceHomePageState> state;
};

// Goes through all four combinations of the two flags. A running request wins over a code already
// sent: both of those rows show the busy label and the ring.
TEST_F(HomeScreen, SendCodeButtonFollowsItsTable)
{
    struct Row {
        bool requesting, codeSent;
        bool enabled, ring;
        const char* label;
    };
    const Row rows[] = {
        {true, false, false, true, "Đang gửi mã..."},
        {true, true, false, true, "Đang gửi mã..."},
        {false, true, true, false, "Gửi lại mã vào trong game"},
        {false, false, true, false, "Gửi mã vào trong game"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(testing::Message() << "requesting " << row.requesting << ", code sent " << row.codeSent);
        StatePeer::setState(*state, [&](StatePeer::Fields& s) {
            s.requestingCode = row.requesting;
            s.codeSent = row.codeSent;
        });
        EXPECT_EQ(text("sendCodeButton"), QString::fromUtf8(row.label));
        EXPECT_EQ(item("sendCodeButton")->isEnabled(), row.enabled);
        EXPECT_EQ(ringShown("sendCodeButton"), row.ring);
        // Ring and icon take turns, so exactly one of them shows in each row.
        EXPECT_EQ(iconShown("sendCodeButton"), !row.ring);
        // The icon keeps its name even while the ring hides it.
        EXPECT_EQ(iconOf("sendCodeButton"), QStringLiteral("mark_email_read"));
    }
}

// Connecting decides the main button's label, ring and enabled state; the verified device alone
// decides whether the reconnect button shows. The four rows prove that the two do not influence
// each other.
TEST_F(HomeScreen, ConnectButtonAndReconnectButtonFollowTheirTable)
{
    struct Row {
        bool connecting, verifiedDevice;
        bool mainEnabled;
        const char* mainLabel;
        bool reconnectShown;
    };
    const Row rows[] = {
        {false, false, true, "Kết nối microphone", false},
        {true, false, false, "Đang kết nối...", false},
        {false, true, true, "Kết nối microphone", true},
        {true, true, false, "Đang kết nối...", true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(testing::Message() << "connecting " << row.connecting << ", verified " << row.verifiedDevice);
        StatePeer::setState(*state, [&](StatePeer::Fields& s) {
            s.connecting = row.connecting;
            s.hasVerifiedDevice = row.verifiedDevice;
        });
        EXPECT_EQ(text("mainButton"), QString::fromUtf8(row.mainLabel));
        EXPECT_EQ(item("mainButton")->isEnabled(), row.mainEnabled);
        EXPECT_EQ(ringShown("mainButton"), row.connecting);
        EXPECT_EQ(iconShown("mainButton"), !row.connecting);
        EXPECT_EQ(iconOf("mainButton"), QStringLiteral("login"));
        EXPECT_EQ(item("reconnectButton")->isVisible(), row.reconnectShown);
        // Shown means enabled, also while a connect runs.
        EXPECT_TRUE(item("reconnectButton")->isEnabled());
        EXPECT_EQ(text("reconnectButton"), QStringLiteral("Kết nối lại thiết bị đã xác minh"));
        EXPECT_FALSE(item("leaveButton")->isVisible());
    }
    // Without the reconnect button, the code field comes straight after the send-code button.
    StatePeer::setState(*state, [](StatePeer::Fields& s) { s.hasVerifiedDevice = false; });
    // The table ends with the reconnect button on screen. It is hidden again here to see that the
    // layout closes the space it took.
    ASSERT_TRUE(waitUntil([&] { return !item("reconnectButton")->isVisible(); }));
    // Hiding an item does not move its neighbours at once. The positions below are right only
    // after the layout has been polished.
    ASSERT_TRUE(QQuickTest::qWaitForPolish(window.get()));
    // The two y values are compared directly, which needs both items to be placed by the same
    // parent.
    const QQuickItem* send = item("sendCodeButton");
    const QQuickItem* code = item("codeField");
    EXPECT_LT(send->y() + send->height(), code->y());
    // Between 0 and 20 there is room for the usual spacing but not for a whole button left as a
    // hole.
    EXPECT_LT(code->y() - (send->y() + send->height()), 20.0) << "no gap left where the reconnect button was";
}

// The same main button in its connected role. The label follows busy first and then on or off,
// while the icon follows on or off alone: busy with the microphone off still shows mic_off.
TEST_F(HomeScreen, MicrophoneButtonFollowsItsTable)
{
    joinRoom();
    struct Row {
        bool busy, on;
        bool enabled;
        const char* icon;
        const char* label;
    };
    const Row rows[] = {
        {true, true, false, "mic", "Đang xử lý..."},
        {true, false, false, "mic_off", "Đang xử lý..."},
        {false, true, true, "mic", "Tắt microphone"},
        {false, false, true, "mic_off", "Bật microphone"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(testing::Message() << "busy " << row.busy << ", on " << row.on);
        StatePeer::setState(*state, [&](StatePeer::Fields& s) {
            s.microphoneBusy = row.busy;
            s.microphoneEnabled = row.on;
            s.connecting = true; // belongs to the sign-in form; no ring here
        });
        EXPECT_EQ(text("mainButton"), QString::fromUtf8(row.label));
        EXPECT_EQ(item("mainButton")->isEnabled(), row.enabled);
        EXPECT_EQ(iconOf("mainButton"), QString::fromLatin1(row.icon));
        EXPECT_TRUE(iconShown("mainButton"));
        // The state has connecting set in each row, so a ring here would mean that the flag of the
        // sign-in form leaks into the connected view.
        EXPECT_FALSE(ringShown("mainButton"));
        EXPECT_TRUE(item("leaveButton")->isVisible());
        EXPECT_TRUE(item("leaveButton")->isEnabled());
        EXPECT_EQ(text("leaveButton"), QStringLiteral("Rời phòng voice"));
    }
}

// A room in the state is what makes the screen connected. From that one fact follow the heading,
// the card, the icon with its colour and the sections shown.
TEST_F(HomeScreen, ModeDecidesHeadingCardAndSections)
{
    struct Mode {
        bool connected;
        int players;
        const char* heading;
        const char* subtitle;
        const char* cardTitle;
        const char* stateIcon;
        QColor stateColor;
    };
    // The counts are picked for their edges: 7 while not connected must stay hidden, and 0 while
    // connected must be shown as 0 and not be left out.
    const Mode modes[] = {
        {false, 7, "Voice chat cho Grimwold", "Kết nối nhanh với đồng đội và tập trung hoàn toàn vào cuộc chơi.",
         "Sẵn sàng kết nối", "wifi_tethering", QColor("#B7791F")},
        {true, 0, "Bạn đang online", "Voice đang hoạt động. Bạn có thể chuyển sang game bất cứ lúc nào.",
         "Đang kết nối", "graphic_eq", QColor("#41E6B0")},
        {true, 12, "Bạn đang online", "Voice đang hoạt động. Bạn có thể chuyển sang game bất cứ lúc nào.",
         "Đang kết nối", "graphic_eq", QColor("#41E6B0")},
    };
    for (const Mode& mode : modes) {
        SCOPED_TRACE(testing::Message() << "connected " << mode.connected << ", players " << mode.players);
        StatePeer::setState(*state, [&](StatePeer::Fields& s) {
            s.room = mode.connected ? std::shared_ptr<Room>(room) : nullptr;
            s.playerCount = mode.players;
        });
        EXPECT_EQ(text("heading"), QString::fromUtf8(mode.heading));
        EXPECT_EQ(text("subtitle"), QString::fromUtf8(mode.subtitle));
        EXPECT_EQ(text("cardTitle"), QString::fromUtf8(mode.cardTitle));
        EXPECT_EQ(item("stateIcon")->property("name").toString(), QString::fromLatin1(mode.stateIcon));
        EXPECT_EQ(item("stateIcon")->property("color").value<QColor>(), mode.stateColor);
        // The count shows only while connected, whatever it holds otherwise.
        EXPECT_EQ(item("playerCount")->isVisible(), mode.connected);
        if (mode.connected) {
            EXPECT_EQ(text("playerCount"), QString::number(mode.players));
        }
        // The sign-in form and the server card show exactly when the device section and the leave
        // button do not.
        EXPECT_EQ(item("signInSection")->isVisible(), !mode.connected);
        EXPECT_EQ(item("serverCard")->isVisible(), !mode.connected);
        EXPECT_EQ(item("deviceSection")->isVisible(), mode.connected);
        EXPECT_EQ(item("leaveButton")->isVisible(), mode.connected);
    }
}

// Checks the fixed look of the cards while not connected, so the state icon and its tile have
// their waiting colour.
TEST_F(HomeScreen, CardsHaveTheirColoursRadiiAndTexts)
{
    QQuickItem* card = item("connectionCard");
    EXPECT_EQ(card->property("color").value<QColor>(), QColor("#111827"));
    EXPECT_EQ(card->property("radius").toDouble(), 20.0);
    QObject* border = card->property("border").value<QObject*>();
    EXPECT_EQ(border->property("width").toDouble(), 1.0);
    EXPECT_EQ(border->property("color").value<QColor>(), QColor("#263244"));
    // The tile is reached as the icon's parent, so an extra item placed between the two would make
    // this read the wrong one.
    QQuickItem* tile = item("stateIcon")->parentItem();
    EXPECT_EQ(tile->width(), 46.0);
    EXPECT_EQ(tile->height(), 46.0);
    EXPECT_EQ(tile->property("radius").toDouble(), 15.0);
    const QColor waitingTile = tile->property("color").value<QColor>();
    // rgb() leaves the transparency out, so the hue is compared here and the alpha on its own
    // below: 24 of 255, about 9 %, a faint wash of the icon's colour.
    EXPECT_EQ(waitingTile.rgb(), QColor("#B7791F").rgb());
    EXPECT_EQ(waitingTile.alpha(), 24);

    QQuickItem* server = item("serverCard");
    EXPECT_EQ(server->property("color").value<QColor>(), QColor("#0F1E2A"));
    EXPECT_EQ(server->property("radius").toDouble(), 16.0);
    EXPECT_EQ(server->property("border").value<QObject*>()->property("color").value<QColor>(), QColor("#1E3A4B"));
    EXPECT_EQ(text("serverName"), QStringLiteral("Grimwold"));

    QQuickItem* logo = item("logoTile");
    EXPECT_EQ(logo->width(), 36.0);
    EXPECT_EQ(logo->height(), 36.0);
    EXPECT_EQ(logo->property("radius").toDouble(), 11.0);
    EXPECT_EQ(logo->property("color").value<QColor>(), QColor("#41E6B0"));
    // Size and colour of the tile would be right even without the picture, so the loading is
    // checked separately.
    EXPECT_TRUE(item("logoImage")->property("loaded").toBool()) << "the logo asset was not read";
    EXPECT_EQ(text("appTitle"), QStringLiteral("Tessel Voice"));
    EXPECT_EQ(item("appTitle")->property("font").value<QFont>().weight(), QFont::ExtraBold);
}

// Writes a rectangle for failure messages, for example (10,20 30x40) for x 10, y 20, width 30 and
// height 40. Integer rectangles convert to this type by themselves.
std::string describe(const QRectF& r)
{
    return QStringLiteral("(%1,%2 %3x%4)").arg(r.x()).arg(r.y()).arg(r.width()).arg(r.height()).toStdString();
}

/// The tooltip the screen shows now, if any (the attached tooltips share one, owned by the engine).
QObject* shownToolTip(QQmlEngine& engine)
{
    // The tooltip is not a child of the loaded screen, so the engine's objects are searched. The
    // class is compared by name because Qt does not publish its header.
    for (QObject* object : engine.findChildren<QObject*>()) {
        if (object->inherits("QQuickToolTip") && object->property("visible").toBool())
            return object;
    }
    return nullptr;
}

// Takes two texts of different length through the same status line: one that fits in two lines and
// one that does not. The second text is then still in place for the hover part.
TEST_F(HomeScreen, StatusWrapsToASecondLineThenElidesAndIsWholeOnHoverAndForAssistiveTechnology)
{
    QQuickItem* line = item("statusLine");
    QQuickItem* card = item("connectionCard");
    const QString twoLines =
        QStringLiteral("Lỗi gửi mã: Exception: Mã xác minh đã hết hạn hoặc không đúng, hãy gửi mã mới");
    const QString tooLong = QStringLiteral("Lỗi kết nối: ") + QString(QStringLiteral("không phản hồi ")).repeated(20);
    struct Case {
        // A reference is enough, because both strings are locals of the test and outlive the loop.
        const QString& text;
        bool truncated;
    };
    for (const Case& c : {Case{twoLines, false}, Case{tooLong, true}}) {
        SCOPED_TRACE(c.text.toStdString());
        StatePeer::setState(*state, [&](StatePeer::Fields& s) { s.statusText = c.text; });
        ASSERT_TRUE(QQuickTest::qWaitForPolish(window.get()));
        // Two lines is the result for both texts; what tells them apart is whether the second line
        // was cut.
        EXPECT_EQ(line->property("lineCount").toInt(), 2);
        EXPECT_EQ(line->property("truncated").toBool(), c.truncated);
        // Inside the card, both lines.
        const QRectF inScene = line->mapRectToScene(QRectF(0, 0, line->width(), line->height()));
        // Line and card are nested at different depths, so both rectangles are brought into scene
        // coordinates before one is tested for lying in the other.
        const QRectF cardInScene = card->mapRectToScene(QRectF(0, 0, card->width(), card->height()));
        EXPECT_TRUE(cardInScene.contains(inScene)) << describe(inScene) << " in " << describe(cardInScene);
        QAccessibleInterface* accessible = QAccessible::queryAccessibleInterface(line);
        // Assistive technology has to get the whole status, also when the drawn text ends in an
        // ellipsis.
        EXPECT_EQ(accessible->text(QAccessible::Name), c.text);
        EXPECT_EQ(accessible->text(QAccessible::Description), c.text);
    }

    // Hovering a cut status shows all of it; leaving hides it again.
    QTest::mouseMove(window.get(), line->mapToScene(QPointF(20, line->height() / 2)).toPoint());
    QObject* tip = nullptr;
    // The lambda stores the tooltip it finds in tip, so the text can be checked once the wait has
    // succeeded.
    ASSERT_TRUE(waitUntil([&] { return (tip = shownToolTip(engine)) != nullptr; }, 3s));
    EXPECT_EQ(tip->property("text").toString(), tooLong);
    // A point near the lower left corner of the 1280 by 720 window, away from the status line.
    QTest::mouseMove(window.get(), QPoint(4, 700));
    EXPECT_TRUE(waitUntil([&] { return shownToolTip(engine) == nullptr; }, 3s));
    // A status that shows whole needs no tooltip.
    StatePeer::setState(*state, [&](StatePeer::Fields& s) { s.statusText = twoLines; });
    QTest::mouseMove(window.get(), line->mapToScene(QPointF(20, line->height() / 2)).toPoint());
    // No event tells that a tooltip will not come, so the test gives it 600 ms to appear and then
    // checks that there is none.
    drainEvents(600ms);
    EXPECT_EQ(shownToolTip(engine), nullptr);
}

// Each case sets the text through the controller, types, pastes, and then compares the field, the
// controller and the counter. This covers both directions between the item and the state object.
TEST_F(HomeScreen, IdentityFieldKeepsDigitsAndHyphensUpToEleven)
{
    QQuickItem* field = item("identityField");
    QQuickItem* counter = field->findChild<QQuickItem*>(QStringLiteral("counter"));
    ASSERT_NE(counter, nullptr);
    struct Case {
        const char* name;
        const char* before; // the field's text first
        const char* typed;  // typed key by key
        const char* pasted; // then pasted at the caret
        const char* after;
    };
    // The order of filter and limit matters. 123 456 789 012 becomes twelve digits and is then cut
    // to 12345678901; cut first, it would end as 123456789. In the last row seven characters are
    // there already, so four of the pasted eight fit: 7890.
    const Case cases[] = {
        {"a letter, a space or a slash changes nothing", "12", "a /", "", "12"},
        {"digits and hyphens are typed", "", "123-456-789", "", "123-456-789"},
        {"a twelfth character is refused", "123-456-789", "0", "", "123-456-789"},
        {"a paste keeps its digits and drops the spaces", "", "", "123 456 789", "123456789"},
        {"a paste keeps its allowed characters in order", "", "", "ID: 12a3-45/6!", "123-456"},
        {"the paste is filtered before it is cut at eleven", "", "", "123 456 789 012", "12345678901"},
        {"a paste into a full field is refused", "12345678901", "", "9", "12345678901"},
        {"a paste that does not fit is cut at eleven", "123-456", "", "78901234", "123-4567890"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        state->identityController().setText(QString::fromUtf8(c.before));
        ASSERT_EQ(field->property("text").toString(), QString::fromUtf8(c.before));
        focus(field);
        // Setting the text from outside need not leave the caret at the end, and typing and
        // pasting happen at the caret.
        field->setProperty("cursorPosition", field->property("length"));
        if (*c.typed)
            typeText(QString::fromUtf8(c.typed));
        if (*c.pasted) {
            QGuiApplication::clipboard()->setText(QString::fromUtf8(c.pasted));
            // Uses the platform's own key for paste, so the clipboard text takes the same way into
            // the field as a user's.
            QTest::keySequence(window.get(), QKeySequence::Paste);
        }
        EXPECT_EQ(field->property("text").toString(), QString::fromUtf8(c.after));
        EXPECT_EQ(state->identityController().text(), QString::fromUtf8(c.after));
        // qstrlen counts bytes, which equals the number of characters because the expected texts
        // are plain ASCII.
        EXPECT_EQ(counter->property("text").toString(), QStringLiteral("%1/11").arg(qstrlen(c.after)));
    }
    // The caret stays behind what was typed when a character in the middle is dropped.
    state->identityController().setText(QStringLiteral("123456"));
    // With the caret after 123, the hyphen goes in and moves it from 3 to 4. The x is dropped and
    // must leave it at 4, not push it on or send it to the end.
    field->setProperty("cursorPosition", 3);
    typeText(QStringLiteral("-x"));
    EXPECT_EQ(field->property("text").toString(), QStringLiteral("123-456"));
    EXPECT_EQ(field->property("cursorPosition").toInt(), 4);
    EXPECT_TRUE(field->property("inputMethodHints").toInt() & Qt::ImhFormattedNumbersOnly);
}

// Unlike the ID field, this one takes letters, spaces and hyphens and keeps their case.
TEST_F(HomeScreen, CodeFieldKeepsWhatIsTyped)
{
    QQuickItem* field = item("codeField");
    focus(field);
    typeText(QStringLiteral("ab-12 xY"));
    EXPECT_EQ(field->property("text").toString(), QStringLiteral("ab-12 xY"));
    EXPECT_EQ(state->codeController().text(), QStringLiteral("ab-12 xY"));
    // The hint is advice for on-screen keyboards and changes no text, as the lower-case letters
    // just checked show.
    EXPECT_TRUE(field->property("inputMethodHints").toInt() & Qt::ImhPreferUppercase);
    EXPECT_EQ(field->property("counter"), QVariant()) << "no counter on the code field";
}

// The typed text has to survive the time in which the form is hidden, so it must not be cleared
// when a room is joined or left.
TEST_F(HomeScreen, TypedTextIsShownAgainAfterADisconnect)
{
    focus(item("identityField"));
    typeText(QStringLiteral("987-654-321"));
    focus(item("codeField"));
    typeText(QStringLiteral("k3y"));
    joinRoom();
    EXPECT_FALSE(item("identityField")->isVisible());
    // Only the room is removed; the other fields stay as they are, and the form comes back.
    StatePeer::setState(*state, [](StatePeer::Fields& s) { s.room.reset(); });
    EXPECT_TRUE(item("identityField")->isVisible());
    EXPECT_EQ(text("identityField"), QStringLiteral("987-654-321"));
    EXPECT_EQ(text("codeField"), QStringLiteral("k3y"));
}

TEST_F(HomeScreen, RememberButtonShowsTheRememberedState)
{
    QQuickItem* remember = item("rememberButton");
    // The list ends with false again, so the way back from the remembered look is checked too.
    for (bool remembered : {false, true, false}) {
        StatePeer::setState(*state, [&](StatePeer::Fields& s) { s.rememberIdentity = remembered; });
        QObject* icon = remember->findChild<QObject*>(QStringLiteral("buttonIcon"));
        EXPECT_EQ(icon->property("name").toString(),
                  remembered ? QStringLiteral("check_circle") : QStringLiteral("check_circle_outline"));
        EXPECT_EQ(icon->property("color").value<QColor>(), remembered ? QColor("#41E6B0") : QColor("#9AA9B8"));
        EXPECT_TRUE(remember->isEnabled());
        // It sits inside the ID field, at its end.
        EXPECT_EQ(remember->parentItem(), item("identityField"));
        // The x is relative to the field, its parent, so this compares it with the middle of the
        // field.
        EXPECT_GT(remember->x(), item("identityField")->width() / 2);
    }
}

// Calls the drop-down's own textAt through the meta-object system. The type given for the result
// has to be the one the method declares, or the call fails and the expectation reports it.
QString textAt(QQuickItem* box, int index)
{
    QString result;
    EXPECT_TRUE(QMetaObject::invokeMethod(box, "textAt", Q_RETURN_ARG(QString, result), Q_ARG(int, index)));
    return result;
}
// The same for valueAt, which returns a variant and not a string; the conversion comes afterwards.
// The value is the device id, where the text is what the user reads.
QString valueAt(QQuickItem* box, int index)
{
    QVariant result;
    EXPECT_TRUE(QMetaObject::invokeMethod(box, "valueAt", Q_RETURN_ARG(QVariant, result), Q_ARG(int, index)));
    return result.toString();
}
// What the closed drop-down shows, which can differ from the state's selection after a choice that
// failed.
QString shownText(QQuickItem* box)
{
    return box->property("displayText").toString();
}

// The second microphone has an empty label and the output a very long one. These are the two cases
// in which the shown text is not simply the label in full.
TEST_F(HomeScreen, DropDownsListTheDevicesInOrderUnderTheirLabelOrId)
{
    joinRoom();
    const QString longLabel = QStringLiteral("Tai nghe ") + QString(QStringLiteral("rất dài ")).repeated(30);
    StatePeer::setState(*state, [&](StatePeer::Fields& s) {
        s.audioInputs = {{QStringLiteral("mic-a"), QStringLiteral("Microphone A")},
                         {QStringLiteral("mic-b"), QString()},
                         {QStringLiteral("mic-c"), QStringLiteral("Microphone C")}};
        s.audioOutputs = {{QStringLiteral("out-long"), longLabel}};
        s.selectedInputId = QStringLiteral("mic-b");
        s.selectedOutputId = QStringLiteral("out-long");
    });
    QQuickItem* inputs = item("inputDevices");
    QQuickItem* outputs = item("outputDevices");
    EXPECT_EQ(inputs->property("label").toString(), QStringLiteral("Microphone"));
    EXPECT_EQ(outputs->property("label").toString(), QStringLiteral("Loa / tai nghe"));
    ASSERT_EQ(inputs->property("count").toInt(), 3);
    // All rows are read in index order, so the comparison proves the order and not just the
    // content.
    const QStringList texts{textAt(inputs, 0), textAt(inputs, 1), textAt(inputs, 2)};
    const QStringList values{valueAt(inputs, 0), valueAt(inputs, 1), valueAt(inputs, 2)};
    EXPECT_EQ(texts,
              (QStringList{QStringLiteral("Microphone A"), QStringLiteral("mic-b"), QStringLiteral("Microphone C")}));
    EXPECT_EQ(values, (QStringList{QStringLiteral("mic-a"), QStringLiteral("mic-b"), QStringLiteral("mic-c")}));
    EXPECT_EQ(shownText(inputs), QStringLiteral("mic-b"));
    EXPECT_TRUE(inputs->isEnabled());

    // A long label is shown on one line, cut with an ellipsis inside the field.
    auto* shown = outputs->findChild<QQuickItem*>(QStringLiteral("shownText"));
    ASSERT_NE(shown, nullptr);
    EXPECT_EQ(shown->property("text").toString(), longLabel);
    EXPECT_TRUE(shown->property("truncated").toBool());
    // The right edge of the text must stay inside the box; the ellipsis alone would not show that.
    EXPECT_LE(shown->x() + shown->width(), outputs->width());

    // The open list draws the same entries, in order.
    click(inputs);
    // The open list is a separate popup object of the drop-down, and its content item is the list
    // that draws the entries.
    QObject* popup = inputs->property("popup").value<QObject*>();
    ASSERT_TRUE(waitUntil([&] { return popup->property("opened").toBool(); }));
    auto* list = popup->property("contentItem").value<QQuickItem*>();
    // The count is waited for, because the list need not be filled at the moment the popup reports
    // itself open.
    ASSERT_TRUE(waitUntil([&] { return list->property("count").toInt() == 3; }));
    QTest::keyClick(window.get(), Qt::Key_Escape);
    EXPECT_TRUE(waitUntil([&] { return !popup->property("visible").toBool(); }));
}

// joinRoom sets no devices, so both lists in the state are empty here.
TEST_F(HomeScreen, EmptyDeviceListHasNoEntriesAndDoesNotOpen)
{
    joinRoom();
    QQuickItem* inputs = item("inputDevices");
    EXPECT_EQ(inputs->property("count").toInt(), 0);
    EXPECT_FALSE(inputs->isEnabled());
    EXPECT_EQ(shownText(inputs), QString());
    click(inputs);
    // Leaves time for a popup to open before the check that none did.
    drainEvents(100ms);
    EXPECT_FALSE(inputs->property("popup").value<QObject*>()->property("visible").toBool());
}

// Follows one selection through three sources: the state, a choice the room accepts and a choice
// it refuses. The shown entry goes A, C, B, A and C again.
TEST_F(HomeScreen, DropDownFollowsTheSelectionAndShowsAChoiceAtOnce)
{
    joinRoom();
    // The room gets the same devices as the state, since a choice made on the screen is handed on
    // to it.
    room->setAudioDevices({{QStringLiteral("mic-a"), QStringLiteral("A")},
                           {QStringLiteral("mic-b"), QStringLiteral("B")},
                           {QStringLiteral("mic-c"), QStringLiteral("C")}},
                          {});
    StatePeer::setState(*state, [](StatePeer::Fields& s) {
        s.audioInputs = {{QStringLiteral("mic-a"), QStringLiteral("A")},
                         {QStringLiteral("mic-b"), QStringLiteral("B")},
                         {QStringLiteral("mic-c"), QStringLiteral("C")}};
        s.selectedInputId = QStringLiteral("mic-a");
    });
    QQuickItem* inputs = item("inputDevices");
    EXPECT_EQ(shownText(inputs), QStringLiteral("A"));

    // The state's selection moves: the drop-down follows.
    StatePeer::setState(*state, [](StatePeer::Fields& s) { s.selectedInputId = QStringLiteral("mic-c"); });
    EXPECT_EQ(shownText(inputs), QStringLiteral("C"));

    // A choice that the room takes: shown at once, handed to the room, then the state follows.
    focus(inputs);
    // On the closed drop-down the Up key chooses the entry before the current one, so C becomes B
    // without opening the list.
    QTest::keyClick(window.get(), Qt::Key_Up);
    EXPECT_EQ(shownText(inputs), QStringLiteral("B"));
    // The switch runs as a flow of its own: the drop-down shows B at once, while the state's id
    // follows when the room has taken it.
    ASSERT_TRUE(waitUntil([&] { return state->selectedInputId() == QStringLiteral("mic-b"); }));
    EXPECT_EQ(room->selectedInput(), QStringLiteral("mic-b"));

    // A choice that fails: the state keeps its id, the drop-down keeps the chosen entry, also
    // through other state updates, until the selection next changes.
    room->failCalls(MediaCall::Kind::SwitchAudioInput, QStringLiteral("device busy"));
    QTest::keyClick(window.get(), Qt::Key_Up);
    // From B up to A. The room will refuse this one, but the display does not wait for the answer.
    EXPECT_EQ(shownText(inputs), QStringLiteral("A"));
    ASSERT_TRUE(waitUntil([&] {
        return state->statusText().startsWith(QStringLiteral("Không chọn được microphone: "));
    }));
    EXPECT_EQ(state->selectedInputId(), QStringLiteral("mic-b"));
    // Changes fields that have nothing to do with the devices. The drop-down must not take this as
    // a reason to return to mic-b.
    StatePeer::setState(*state, [](StatePeer::Fields& s) {
        s.statusText = QStringLiteral("Đã kết nối phòng voice");
        s.playerCount = 3;
    });
    EXPECT_EQ(shownText(inputs), QStringLiteral("A"));
    // The id in the state goes from mic-b to mic-c. This change of the selection is what brings
    // the drop-down back in line with the state.
    StatePeer::setState(*state, [](StatePeer::Fields& s) { s.selectedInputId = QStringLiteral("mic-c"); });
    EXPECT_EQ(shownText(inputs), QStringLiteral("C"));
}

// The counterpart for the output, this time with the mouse and the open list. The second device
// has no label, so its id is shown after the choice.
TEST_F(HomeScreen, OutputDropDownHandsItsChoiceToTheRoom)
{
    joinRoom();
    room->setAudioDevices({}, {{QStringLiteral("out-a"), QStringLiteral("Loa")}, {QStringLiteral("out-b"), QString()}});
    StatePeer::setState(*state, [](StatePeer::Fields& s) {
        s.audioOutputs = {{QStringLiteral("out-a"), QStringLiteral("Loa")}, {QStringLiteral("out-b"), QString()}};
        s.selectedOutputId = QStringLiteral("out-a");
    });
    QQuickItem* outputs = item("outputDevices");
    EXPECT_EQ(shownText(outputs), QStringLiteral("Loa"));
    // Chosen from the open list with the mouse.
    click(outputs);
    QObject* popup = outputs->property("popup").value<QObject*>();
    ASSERT_TRUE(waitUntil([&] { return popup->property("opened").toBool(); }));
    auto* list = popup->property("contentItem").value<QQuickItem*>();
    QQuickItem* second = nullptr;
    // The list makes its row items when it needs them, so row 1 may not exist yet when the popup
    // opens. The lookup is repeated until it does.
    ASSERT_TRUE(waitUntil([&] {
        QMetaObject::invokeMethod(list, "itemAtIndex", Q_RETURN_ARG(QQuickItem*, second), Q_ARG(int, 1));
        return second != nullptr;
    }));
    click(second);
    EXPECT_EQ(shownText(outputs), QStringLiteral("out-b"));
    ASSERT_TRUE(waitUntil([&] { return state->selectedOutputId() == QStringLiteral("out-b"); }));
    EXPECT_EQ(room->selectedOutput(), QStringLiteral("out-b"));
    // An input chosen by mistake, for example through mixed-up kinds of device, would show up
    // here.
    EXPECT_TRUE(room->selectedInput().isEmpty()) << "the microphone was left alone";
}

// Presses the buttons with the mouse and checks that the right flow has started. Without a service
// the sign-in flows end in an error, and the first words of the status tell which one ran.
TEST_F(HomeScreen, ButtonsStartTheirFlows)
{
    // The ID is checked first by both flows of the sign-in form.
    click(item("sendCodeButton"));
    // Checked without a wait: the form of the ID is tested during the click itself. The field is
    // still empty at this point.
    EXPECT_EQ(state->statusText(), QStringLiteral("Orvane ID phải có dạng 123-456-789"));
    state->identityController().setText(QStringLiteral("123-456-789"));
    // No token service is configured: the code request starts and fails.
    click(item("sendCodeButton"));
    ASSERT_TRUE(waitUntil([&] { return state->statusText().startsWith(QStringLiteral("Lỗi gửi mã: ")); }))
        << state->statusText().toStdString();
    // The busy flag must be down by the time the error is shown, or the button would stay
    // disabled.
    EXPECT_FALSE(state->requestingCode());
    // No secure store: both connect buttons reach the stored token and fail there.
    for (const char* button : {"mainButton", "reconnectButton"}) {
        SCOPED_TRACE(button);
        // The status is cleared before each button. Otherwise the second wait would be satisfied
        // by the error the first button has left.
        StatePeer::setState(*state, [](StatePeer::Fields& s) {
            s.hasVerifiedDevice = true;
            s.statusText.clear();
        });
        click(item(button));
        ASSERT_TRUE(waitUntil([&] { return state->statusText().startsWith(QStringLiteral("Lỗi kết nối: ")); }))
            << state->statusText().toStdString();
    }

    joinRoom();
    click(item("mainButton"));
    // joinRoom left the microphone on, so this press switches it off. Both conditions are needed,
    // because the press first starts a switch that takes time.
    ASSERT_TRUE(waitUntil([&] { return !state->microphoneBusy() && !state->microphoneEnabled(); }));
    EXPECT_EQ(text("mainButton"), QStringLiteral("Bật microphone"));
    EXPECT_EQ(room->calls({MediaCall::Kind::SetMicrophoneEnabled}).size(), 1u);
    click(item("leaveButton"));
    // Leaving is a flow too; the status text and the return of the sign-in form are checked after
    // the state reports the end of the connection.
    ASSERT_TRUE(waitUntil([&] { return !state->connected(); }));
    EXPECT_EQ(state->statusText(), QStringLiteral("Đã ngắt kết nối"));
    EXPECT_TRUE(item("signInSection")->isVisible());
}

// Checks what a screen reader is told, first in the sign-in form as it starts, then after state
// changes and at last in the connected view.
TEST_F(HomeScreen, AccessibleNamesRolesAndStates)
{
    struct Expected {
        const char* item;
        QAccessible::Role role;
        const char* name;
    };
    const Expected controls[] = {
        {"settingsButton", QAccessible::Button, "Cài đặt phím tắt"},
        {"rememberButton", QAccessible::Button, "Ghi nhớ ID"},
        {"identityField", QAccessible::EditableText, "Orvane ID"},
        {"sendCodeButton", QAccessible::Button, "Gửi mã vào trong game"},
        {"codeField", QAccessible::EditableText, "Mã xác minh trong game"},
        {"mainButton", QAccessible::Button, "Kết nối microphone"},
        {"statusLine", QAccessible::StaticText, "Chưa kết nối"},
    };
    for (const Expected& control : controls) {
        SCOPED_TRACE(control.item);
        QAccessibleInterface* accessible = QAccessible::queryAccessibleInterface(item(control.item));
        ASSERT_NE(accessible, nullptr);
        EXPECT_EQ(accessible->role(), control.role);
        EXPECT_EQ(accessible->text(QAccessible::Name), QString::fromUtf8(control.name));
        EXPECT_FALSE(accessible->state().invisible);
    }
    // The same interface is asked again after the state has changed, so its answer has to come
    // from the live item.
    QAccessibleInterface* remember = QAccessible::queryAccessibleInterface(item("rememberButton"));
    EXPECT_TRUE(remember->state().checkable);
    EXPECT_FALSE(remember->state().checked);
    StatePeer::setState(*state, [](StatePeer::Fields& s) {
        s.rememberIdentity = true;
        s.requestingCode = true;
        s.statusText = QStringLiteral("Đang gửi mã vào trong game...");
    });
    EXPECT_TRUE(remember->state().checked);
    // Qt 6.4 reports no disabled state for a Quick item; a busy button says so in its name.
    QAccessibleInterface* send = QAccessible::queryAccessibleInterface(item("sendCodeButton"));
    EXPECT_EQ(send->text(QAccessible::Name), QStringLiteral("Đang gửi mã..."));
    EXPECT_EQ(QAccessible::queryAccessibleInterface(item("statusLine"))->text(QAccessible::Name),
              QStringLiteral("Đang gửi mã vào trong game..."));

    joinRoom();
    // An input is given but no output. The output drop-down must have its name even with nothing
    // in it.
    StatePeer::setState(*state, [](StatePeer::Fields& s) {
        s.audioInputs = {{QStringLiteral("mic-a"), QStringLiteral("Microphone A")}};
        s.selectedInputId = QStringLiteral("mic-a");
    });
    for (const auto& [name, label] :
         {std::pair{"inputDevices", "Microphone"}, std::pair{"outputDevices", "Loa / tai nghe"}}) {
        QAccessibleInterface* box = QAccessible::queryAccessibleInterface(item(name));
        EXPECT_EQ(box->role(), QAccessible::ComboBox);
        EXPECT_EQ(box->text(QAccessible::Name), QString::fromUtf8(label));
    }
    // The name tells which drop-down it is, and the description tells which device is chosen.
    EXPECT_EQ(QAccessible::queryAccessibleInterface(item("inputDevices"))->text(QAccessible::Description),
              QStringLiteral("Microphone A"));
    EXPECT_EQ(QAccessible::queryAccessibleInterface(item("leaveButton"))->text(QAccessible::Name),
              QStringLiteral("Rời phòng voice"));
}

// Goes through the accessible press action and not through mouse or keys. It has to behave like a
// click: once, and not at all on a disabled button.
TEST_F(HomeScreen, AccessiblePressActivatesAnEnabledButtonOnce)
{
    joinRoom();
    // An assertion that fails in here ends the lambda and not the test, which goes on with the
    // failure recorded.
    auto press = [&](const char* name) {
        QAccessibleInterface* accessible = QAccessible::queryAccessibleInterface(item(name));
        ASSERT_NE(accessible, nullptr);
        QAccessibleActionInterface* actions = accessible->actionInterface();
        ASSERT_NE(actions, nullptr);
        ASSERT_TRUE(actions->actionNames().contains(QAccessibleActionInterface::pressAction()));
        actions->doAction(QAccessibleActionInterface::pressAction());
    };
    press("mainButton");
    ASSERT_TRUE(waitUntil([&] { return !state->microphoneBusy() && !state->microphoneEnabled(); }));
    // A second toggle from the same press would arrive later, so the event loop runs a little
    // longer before the calls are counted.
    drainEvents(50ms);
    EXPECT_EQ(room->calls({MediaCall::Kind::SetMicrophoneEnabled}).size(), 1u) << "one press, one toggle";

    // A disabled button ignores the action.
    StatePeer::setState(*state, [](StatePeer::Fields& s) { s.microphoneBusy = true; });
    press("mainButton");
    drainEvents(50ms);
    // Still 1: the call from the first press. The disabled button has added none.
    EXPECT_EQ(room->calls({MediaCall::Kind::SetMicrophoneEnabled}).size(), 1u);
    StatePeer::setState(*state, [](StatePeer::Fields& s) { s.microphoneBusy = false; });

    press("leaveButton");
    ASSERT_TRUE(waitUntil([&] { return !state->connected(); }));
    // The ID is empty, so the complaint about its form is proof enough that the button has acted.
    press("sendCodeButton");
    EXPECT_EQ(state->statusText(), QStringLiteral("Orvane ID phải có dạng 123-456-789"));
}

// Keys the body has no use for must not be accepted by the screen, so that whoever comes next can
// still have them.
TEST_F(HomeScreen, BodyHasFocusAtStartAndLetsKeysTravelOn)
{
    ASSERT_TRUE(waitUntil([&] { return item("body")->hasActiveFocus(); }, 2s));
    for (int key : {Qt::Key_G, Qt::Key_F9, Qt::Key_M}) {
        // The event is built here and delivered with sendEvent, which returns after the handling.
        // Its accepted flag can then be read; the key helpers of QTest would not give it back.
        QKeyEvent press(QEvent::KeyPress, key, Qt::ControlModifier | Qt::ShiftModifier);
        QGuiApplication::sendEvent(window.get(), &press);
        EXPECT_FALSE(press.isAccepted()) << "key " << key << " was consumed";
    }
}

// A hidden control that kept the focus would go on taking keys and the hotkey would not work. The
// test covers both directions of the mode switch and a control that stays.
TEST_F(HomeScreen, AControlTheModeSwitchHidesGivesTheFocusBackToTheBody)
{
    // Clicked into while connecting: once the room is joined, the field is gone from the screen.
    focus(item("codeField"));
    joinRoom();
    ASSERT_TRUE(waitUntil([&] { return !item("codeField")->hasActiveFocus(); }, 2s));
    EXPECT_TRUE(item("body")->hasActiveFocus());
    typeText(QStringLiteral("x"));
    // The x has to be lost: the code field no longer has the focus, although it still exists.
    EXPECT_EQ(state->codeController().text(), QString()) << "typed into a field no one sees";
    StatePeer::setState(*state, [](StatePeer::Fields& s) { s.hotKey = HotKeyBinding::defaultBinding(); });
    // The default binding answers to G without modifiers. The call on the room proves that the key
    // reached the body and not just that the body has the focus.
    QTest::keyClick(window.get(), Qt::Key_G, {}, 0);
    EXPECT_TRUE(waitUntil([&] { return room->calls({MediaCall::Kind::SetMicrophoneEnabled}).size() == 1; }))
        << "the hotkey switches the microphone";

    // The leave button, pressed with the keyboard, goes with the connected view.
    focus(item("leaveButton"));
    StatePeer::setState(*state, [](StatePeer::Fields& s) { s.room.reset(); });
    ASSERT_TRUE(waitUntil([&] { return !item("leaveButton")->hasActiveFocus(); }, 2s));
    EXPECT_TRUE(item("body")->hasActiveFocus());

    // A control both views show keeps the focus.
    focus(item("mainButton"));
    // The main button belongs to both views, so the focus has to stay on it through the switch.
    joinRoom();
    drainEvents(50ms);
    EXPECT_TRUE(item("mainButton")->hasActiveFocus());
}

// The content follows the window up to 560 and then stops, with 48 taken off for the margins: 1280
// gives 560 - 48 = 512, 420 gives 420 - 48 = 372, and 560 gives 512 again.
TEST_F(HomeScreen, ContentIsAtMost560WideCentredAndScrollsWhenTall)
{
    QQuickItem* content = item("content");
    QQuickItem* scroller = item("scroller");
    struct Size {
        int width, height;
        double contentWidth;
    };
    for (const Size& size : {Size{1280, 900, 512}, Size{420, 900, 372}, Size{560, 900, 512}}) {
        SCOPED_TRACE(testing::Message() << size.width << "x" << size.height);
        window->resize(size.width, size.height);
        // The loaded root does not follow the window by itself, so both are resized together.
        owned->setSize(QSizeF(size.width, size.height));
        ASSERT_TRUE(waitUntil([&] { return scroller->width() == size.width; }));
        ASSERT_TRUE(QQuickTest::qWaitForPolish(window.get()));
        EXPECT_EQ(content->width(), size.contentWidth);
        // The content's middle must be the window's middle: for a width of 420 that is 24 + 372 /
        // 2 = 210.
        EXPECT_DOUBLE_EQ(content->x() + content->width() / 2, size.width / 2.0);
        // Shorter than the body: in the middle, nothing to scroll.
        EXPECT_LT(content->height(), scroller->height());
        // One pixel of play is left for rounding in the vertical centring.
        EXPECT_NEAR(content->y() + content->height() / 2, scroller->height() / 2, 1.0);
        EXPECT_LE(scroller->property("contentHeight").toDouble(), scroller->height());
        EXPECT_FALSE(item("scrollBar")->isVisible());
    }
    // Taller than the body: from the top, with a scroll bar before any scrolling, and it scrolls
    // to the last control.
    window->resize(800, 360);
    owned->setSize(QSizeF(800, 360));
    // The scroller is lower than the window, because the bar at the top takes part of the height.
    // The wait ends when the new size has reached it.
    ASSERT_TRUE(waitUntil([&] { return scroller->height() < 360; }));
    ASSERT_TRUE(QQuickTest::qWaitForPolish(window.get()));
    EXPECT_GT(scroller->property("contentHeight").toDouble(), scroller->height());
    // Centring would give a negative y here and put the top out of reach, so tall content starts
    // at a fixed margin of 16.
    EXPECT_EQ(content->y(), 16.0);
    QQuickItem* bar = item("scrollBar");
    EXPECT_TRUE(bar->isVisible());
    EXPECT_GT(bar->opacity(), 0.0);
    EXPECT_GT(bar->height(), 0.0);
    // A negative vertical speed moves the content up, towards its end.
    QMetaObject::invokeMethod(scroller, "flick", Q_ARG(qreal, 0), Q_ARG(qreal, -4000));
    // Both conditions are needed: not moving is also true before the flick has begun, and a
    // contentY above 0 is also true halfway.
    ASSERT_TRUE(waitUntil([&] {
        return !scroller->property("moving").toBool() && scroller->property("contentY").toDouble() > 0;
    }));
    QQuickItem* last = item("mainButton");
    // Mapped into the scroller, the position includes the scrolling done so far, so it shows where
    // the button's lower edge now stands in the view.
    const double bottom = last->mapToItem(scroller, QPointF(0, last->height())).y();
    EXPECT_LE(bottom, scroller->height());
}

// At 1280 by 720 nothing may be cut off or need scrolling. The modes are chosen for height: the
// second shows the reconnect button and a status of two lines on top of the sign-in form.
TEST_F(HomeScreen, EveryControlOfEveryModeIsWholeInTheDefaultWindow)
{
    const QString longStatus = QStringLiteral("Lỗi kết nối: Exception: Token server HTTP 503: dịch vụ xác minh tạm "
                                              "thời không phản hồi, vui lòng thử lại sau ít phút nữa nhé");
    struct Mode {
        const char* name;
        std::function<void(StatePeer::Fields&)> set;
        std::vector<const char*> controls;
    };
    const std::vector<const char*> signIn = {"settingsButton", "connectionCard", "identityField", "rememberButton",
                                             "sendCodeButton", "codeField",      "serverCard",    "mainButton"};
    const Mode modes[] = {
        {"sign-in", [](auto&) {}, signIn},
        {"sign-in, verified device, connecting, a status of two lines",
         [&](StatePeer::Fields& s) {
             s.hasVerifiedDevice = true;
             s.codeSent = true;
             s.connecting = true;
             s.statusText = longStatus;
         },
         [&] {
             // Takes a copy of the sign-in list and adds what this mode shows in addition, leaving
             // the shared list as it is.
             auto all = signIn;
             all.insert(all.end(), {"reconnectButton", "progressRing"});
             return all;
         }()},
        {"connected, a status of two lines",
         [&](StatePeer::Fields& s) {
             s.room = room;
             s.roomIdentity = QStringLiteral("123-456-789");
             s.statusText = longStatus;
             s.playerCount = 12;
             s.audioInputs = {{QStringLiteral("mic-a"), QStringLiteral("Microphone A")}};
             s.audioOutputs = {{QStringLiteral("out-a"), QStringLiteral("Loa A")}};
         },
         {"settingsButton", "connectionCard", "playerCount", "inputDevices", "outputDevices", "mainButton",
          "leaveButton"}},
    };
    QQuickItem* scroller = item("scroller");
    for (const Mode& mode : modes) {
        SCOPED_TRACE(mode.name);
        StatePeer::setState(*state, [&](StatePeer::Fields& s) {
            // Sets all fields back to their defaults first, so nothing from the mode before, such
            // as a verified device, is left in this one.
            s = {};
            mode.set(s);
        });
        ASSERT_TRUE(QQuickTest::qWaitForPolish(window.get()));
        EXPECT_LE(scroller->property("contentHeight").toDouble(), scroller->height()) << "nothing to scroll";
        EXPECT_EQ(scroller->property("contentY").toDouble(), 0.0);
        const QRectF view = scroller->mapRectToScene(QRectF(0, 0, scroller->width(), scroller->height()));
        const QRectF windowRect(QPointF(0, 0), window->size());
        for (const char* name : mode.controls) {
            SCOPED_TRACE(name);
            QQuickItem* control = find(name);
            // Other buttons have a child of this name too, and a search from the root could give
            // one of theirs. The ring that matters is the one in the main button.
            if (std::string_view(name) == "progressRing")
                control = item("mainButton")->findChild<QQuickItem*>(QStringLiteral("progressRing"));
            ASSERT_NE(control, nullptr);
            EXPECT_TRUE(control->isVisible());
            const QRectF rect = control->mapRectToScene(QRectF(0, 0, control->width(), control->height()));
            EXPECT_TRUE(windowRect.contains(rect)) << describe(rect);
            // The settings button is tested against the window alone, because it does not lie in
            // the scrolling part; the other controls must be inside the visible part of the
            // scroller as well.
            if (std::string_view(name) != "settingsButton") {
                EXPECT_TRUE(view.contains(rect)) << describe(rect) << " outside " << describe(view);
            }
        }
    }
}

// Enter in the code field has to act like a press of the main button, including doing nothing
// while that button is disabled.
TEST_F(HomeScreen, EnterInTheCodeFieldPressesTheEnabledMainButton)
{
    focus(item("codeField"));
    typeText(QStringLiteral("ab12"));
    // Two different keys: Return on the main block and Enter on the number pad.
    for (Qt::Key key : {Qt::Key_Return, Qt::Key_Enter}) {
        SCOPED_TRACE(key);
        // Cleared in each round, so the wait below sees the text of this key press and not that of
        // the one before.
        StatePeer::setState(*state, [](StatePeer::Fields& s) { s.statusText.clear(); });
        QTest::keyClick(window.get(), key);
        // The connect flow ran: it checks the (empty) ID first.
        ASSERT_TRUE(waitUntil([&] { return !state->statusText().isEmpty(); }));
        EXPECT_EQ(state->statusText(), QStringLiteral("Orvane ID phải có dạng 123-456-789"));
        // The key must start the flow without changing or clearing what was typed.
        EXPECT_EQ(state->codeController().text(), QStringLiteral("ab12"));
    }
    // While connecting, the main button is disabled and Enter presses nothing.
    StatePeer::setState(*state, [](StatePeer::Fields& s) {
        s.connecting = true;
        s.statusText = QStringLiteral("Đang kết nối...");
    });
    QTest::keyClick(window.get(), Qt::Key_Return);
    // Nothing is expected to happen, so there is nothing to wait for; after 100 ms an unchanged
    // status counts as proof.
    drainEvents(100ms);
    EXPECT_EQ(state->statusText(), QStringLiteral("Đang kết nối..."));
}

// The ring is tied to focus that came from the keyboard, which is why the focus is given with the
// Tab reason.
TEST_F(HomeScreen, ButtonsShowTheFieldsFocusRingOnlyWithKeyboardFocus)
{
    const QColor accent(QStringLiteral("#41E6B0"));
    for (const char* name : {"sendCodeButton", "mainButton", "settingsButton", "rememberButton"}) {
        SCOPED_TRACE(name);
        QQuickItem* button = item(name);
        auto* ring = button->findChild<QQuickItem*>(QStringLiteral("focusRing"));
        ASSERT_NE(ring, nullptr);
        EXPECT_FALSE(ring->isVisible());
        button->forceActiveFocus(Qt::TabFocusReason);
        ASSERT_TRUE(waitUntil([&] { return ring->isVisible(); }));
        EXPECT_EQ(ring->property("border").value<QObject*>()->property("width").toDouble(), 2.0);
        EXPECT_EQ(ring->property("border").value<QObject*>()->property("color").value<QColor>(), accent);
        // Around the whole button, never inside its fill.
        const QRectF ringRect = ring->mapRectToItem(button, QRectF(0, 0, ring->width(), ring->height()));
        // Brought into the button's coordinates, the ring's rectangle has to contain the button's
        // own. A ring drawn inside would be lost on a fill of the same colour.
        EXPECT_TRUE(ringRect.contains(QRectF(0, 0, button->width(), button->height()))) << describe(ringRect);
        // Focus elsewhere takes it away again.
        item("keySink")->forceActiveFocus();
        // The ring must be gone as soon as the focus has moved, with no wait in between.
        EXPECT_FALSE(ring->isVisible());
    }
    // On a filled button, whose fill is accent itself, the ring stands off its edge.
    QQuickItem* main = item("mainButton");
    main->forceActiveFocus(Qt::TabFocusReason);
    auto* ring = main->findChild<QQuickItem*>(QStringLiteral("focusRing"));
    // More than 4 wider in all. With a line of 2 on both sides, a ring right at the edge would add
    // just 4, so this demands a gap as well.
    EXPECT_GT(ring->width(), main->width() + 4);
}

// The busy ring is drawn whole, at every scale: the pixels it paints reach across most of its box
// both ways (a three-quarter arc, at any angle of its turn, spans at least 85 % of it).
TEST_F(HomeScreen, BusyRingIsDrawnWholeAtTheWindowsScale)
{
    StatePeer::setState(*state, [](StatePeer::Fields& s) { s.connecting = true; });
    auto* ring = item("mainButton")->findChild<QQuickItem*>(QStringLiteral("progressRing"));
    ASSERT_TRUE(ring->isVisible());
    // The layout has to be final before the frame is taken, because the ring's position is used to
    // find its pixels.
    ASSERT_TRUE(QQuickTest::qWaitForPolish(window.get()));
    drainEvents(50ms);
    const QImage frame = window->grabWindow();
    const qreal ratio = window->effectiveDevicePixelRatio();
    // The frame is in device pixels: a window 1280 wide at a scale of 1.5 gives 1920. The ring's
    // box needs the same factor to match it.
    ASSERT_EQ(frame.width(), qRound(window->width() * ratio));
    // Rounds outwards to whole pixels, so a ring that starts between two pixels is not cut by the
    // box itself.
    const QRect box = QRectF(ring->mapToScene(QPointF(0, 0)) * ratio, ring->size() * ratio).toAlignedRect();
    // The button's disabled fill, and what differs from it clearly.
    const QColor fill = frame.pixelColor(box.left() - 2, box.center().y());
    // Starts as an empty rectangle; joining it with single pixels makes it grow to the smallest
    // box around all that differ.
    QRect painted;
    for (int y = box.top(); y <= box.bottom(); ++y) {
        // right() and bottom() of an integer rectangle are its last column and row, not one past
        // them, hence the <= in both loops.
        for (int x = box.left(); x <= box.right(); ++x) {
            const QColor c = frame.pixelColor(x, y);
            if (std::abs(c.red() - fill.red()) + std::abs(c.green() - fill.green()) + std::abs(c.blue() - fill.blue()) >
                60)
                painted |= QRect(x, y, 1, 1);
        }
    }
    SCOPED_TRACE(testing::Message() << "scale " << ratio);
    // The limit is set at 80 %, a little under the 85 % an unbroken arc reaches, which leaves room
    // for faint pixels at its edge.
    EXPECT_GE(painted.width(), 0.8 * box.width()) << describe(painted) << " of " << describe(box);
    EXPECT_GE(painted.height(), 0.8 * box.height()) << describe(painted) << " of " << describe(box);
}

// ---- the players near you -------------------------------------------------------------------

/// The connected view with remote players at the given distances from the local player.
class NearPlayersScreen : public HomeScreen {
protected:
    // The base fixture comes first, since it makes the state that joinRoom fills and that the
    // listener refers to.
    void SetUp() override
    {
        HomeScreen::SetUp();
        joinRoom();
        // The room's events reach the state as the connect flow routes them.
        std::weak_ptr<VoiceHomePageState> weak = state;
        // The listener holds the state weakly. The room keeps the listener, and with a shared
        // pointer it would keep the state alive as well.
        cancelEvents = room->listen([weak](const RoomEvent& event) {
            if (auto s = weak.lock())
                s->_handleRoomEvent(event);
        });
    }
    void TearDown() override
    {
        (void)cancelEvents();
        // The base part runs after the listener is removed, so events that come up while held
        // calls are let go no longer reach the state.
        HomeScreen::TearDown();
    }
    // Sends one positions message: the own player at the origin and each given one at x, so x is
    // the distance. The id is given without hyphens. Each call is a full picture, and a player
    // left out counts as no longer near. It returns after the pass over the players and the layout
    // are done.
    void place(std::initializer_list<std::pair<const char*, int>> players)
    {
        QString message = QStringLiteral(
            R"({"type":"player_positions","players":[{"id":"123456789","location":{"x":0,"y":0,"z":0}})");
        for (const auto& [id, x] : players)
            message += QStringLiteral(R"(,{"id":"%1","location":{"x":%2,"y":0,"z":0}})").arg(QLatin1String(id)).arg(x);
        state->_handlePositionsMessage(message + QStringLiteral("]}"));
        // Handling the message starts work that can go on after the call returns; rows and volumes
        // are right when this pass has ended.
        ASSERT_TRUE(waitUntil([&] { return !state->reconcileRunning(); }));
        ASSERT_TRUE(QQuickTest::qWaitForPolish(window.get()));
    }
    /// The rows as drawn, top to bottom.
    std::vector<QQuickItem*> rows() const
    {
        std::vector<QQuickItem*> found;
        for (QQuickItem* child : item("nearPlayersSection")->childItems()) {
            if (child->objectName() == QLatin1String("nearPlayerRow") && child->isVisible())
                found.push_back(child);
        }
        // Child items come in no promised visual order, above all after rows have changed places,
        // so they are sorted by their position. That needs a finished layout, which place takes
        // care of.
        std::sort(found.begin(), found.end(), [](QQuickItem* a, QQuickItem* b) { return a->y() < b->y(); });
        return found;
    }
    // Rows have parts of the same names, so the search starts at one row and not at the root.
    static QQuickItem* part(QQuickItem* row, const char* name)
    {
        auto* found = row->findChild<QQuickItem*>(QString::fromLatin1(name));
        EXPECT_NE(found, nullptr) << "no " << name << " in the row";
        return found;
    }
    static QString nameOf(QQuickItem* row) { return part(row, "playerName")->property("text").toString(); }

    // What listen returned; calling it ends the listening.
    CancelListen cancelEvents;
};

// Starts with nobody, then places three players given out of order: at 200 and 6000 they are
// listed, nearest first, and at 15000 the third is not.
TEST_F(NearPlayersScreen, ListsThePlayersInRangeNearestFirstRingsTheOneTalkingAndSaysWhenNobodyIsNear)
{
    EXPECT_TRUE(item("nearPlayersSection")->isVisible());
    EXPECT_TRUE(item("nobodyNear")->isVisible());
    // Participants are not needed for this line: the joined room is empty and no positions have
    // arrived.
    EXPECT_EQ(text("nobodyNear"), QStringLiteral("Chưa có ai ở gần"));

    auto talker = room->addParticipant(QStringLiteral("222-222-222"));
    talker->setName(QStringLiteral("Thảo"));
    room->addParticipant(QStringLiteral("333-333-333"));
    room->addParticipant(QStringLiteral("444-444-444"));
    place({{"222222222", 6000}, {"333333333", 200}, {"444444444", 15000}});

    EXPECT_FALSE(item("nobodyNear")->isVisible());
    auto shown = rows();
    ASSERT_EQ(shown.size(), 2u) << "the far player is not listed";
    EXPECT_EQ(nameOf(shown[0]), QStringLiteral("333-333-333")) << "no name: the ID as the room knows it";
    EXPECT_EQ(nameOf(shown[1]), QStringLiteral("Thảo"));
    // The level falls with the distance: four steps lit at 200, three at 6000.
    EXPECT_EQ(part(shown[0], "stepLevel")->property("lit").toInt(), 4);
    EXPECT_EQ(part(shown[1], "stepLevel")->property("lit").toInt(), 3);
    EXPECT_EQ(part(shown[0], "gainText")->property("text").toString(), QStringLiteral("100 %"));

    // The ring follows the room's speaking state, between passes too.
    EXPECT_FALSE(part(shown[1], "speakingRing")->isVisible());
    // No positions message follows, so the ring has to react to the room's event alone.
    talker->setSpeaking(true);
    ASSERT_TRUE(waitUntil([&] { return part(shown[1], "speakingRing")->isVisible(); }));
    EXPECT_FALSE(part(shown[0], "speakingRing")->isVisible());
    auto* speaking = QAccessible::queryAccessibleInterface(part(shown[1], "playerName"));
    // The ring is a visual sign, so the accessible name says in words that the player is speaking.
    EXPECT_EQ(speaking->text(QAccessible::Name), QStringLiteral("Thảo (đang nói)"));
    talker->setSpeaking(false);
    ASSERT_TRUE(waitUntil([&] { return !part(shown[1], "speakingRing")->isVisible(); }));

    // Walking past each other: the same rows, in the new order.
    place({{"222222222", 100}, {"333333333", 7000}, {"444444444", 15000}});
    auto reordered = rows();
    ASSERT_EQ(reordered.size(), 2u);
    // Compares the item pointers and not the names. Keeping the row is what lets a focus or a drag
    // inside it go on while players move.
    EXPECT_EQ(reordered[0], shown[1]) << "a row moves; it is not made anew";
    EXPECT_EQ(reordered[1], shown[0]);

    // With the own player alone in the message, both rows go and the empty text is back.
    place({});
    EXPECT_TRUE(rows().empty());
    EXPECT_TRUE(item("nobodyNear")->isVisible());
}

// Two sides of one rule: while the pointer holds the handle it decides the value, and each value
// goes to the track at once, not at release.
TEST_F(NearPlayersScreen, ASliderBeingDraggedIsNotResetByAPassAndIsHeardAtOnce)
{
    auto publication = room->addParticipant(QStringLiteral("333-333-333"))->addAudioPublication(QStringLiteral("TR_a"));
    place({{"333333333", 200}});
    // The volume of 1.0 shows that at a distance of 200 nothing is taken off. The track's volume
    // can therefore be compared directly with the slider's value later on.
    ASSERT_TRUE(waitUntil([&] { return publication->fakeTrack() && publication->fakeTrack()->volume() == 1.0; }));
    QQuickItem* slider = part(rows().at(0), "gainSlider");

    // Grab the handle in the middle (100 %) and drag it to the left quarter.
    const QPointF from = slider->mapToScene(QPointF(slider->width() / 2, slider->height() / 2));
    const QPointF to = slider->mapToScene(QPointF(slider->width() / 4, slider->height() / 2));
    QTest::mousePress(window.get(), Qt::LeftButton, {}, from.toPoint());
    // Moves in five equal steps, as a real drag does, since a single jump might not be taken as a
    // drag.
    for (int i = 1; i <= 5; ++i)
        QTest::mouseMove(window.get(), (from + (to - from) * i / 5.0).toPoint());
    // Read back and not computed, because the width of the handle and the slider's steps affect
    // where a pointer position ends up.
    const double dragged = slider->property("value").toDouble();
    ASSERT_LT(dragged, 0.8);
    ASSERT_TRUE(waitUntil([&] { return publication->fakeTrack()->volume() == dragged; })) << "heard while dragging";

    // Passes meanwhile, with the player moving a little: the handle stays where the pointer put it.
    place({{"333333333", 250}});
    // Two passes are made during the drag, so one that wrote the old gain back into the slider
    // would be noticed.
    place({{"333333333", 300}});
    EXPECT_EQ(slider->property("value").toDouble(), dragged);
    EXPECT_TRUE(slider->property("pressed").toBool());
    QTest::mouseRelease(window.get(), Qt::LeftButton, {}, to.toPoint());
    EXPECT_EQ(state->playerAudio(QStringLiteral("333333333")).gain, dragged);
    room->clearCalls();
    // After the release a pass writes the stored gain again, which is the dragged one, so the
    // handle must stay put.
    place({{"333333333", 350}});
    EXPECT_EQ(slider->property("value").toDouble(), dragged);
}

// The first row is the player without a name, at 200, and the second is Thảo, at 6000. The
// controls are checked for their names, then for the Tab order, and then worked with the keyboard.
TEST_F(NearPlayersScreen, TabReachesEveryNewControlInOrderAndSpaceWorksOnThem)
{
    room->addParticipant(QStringLiteral("333-333-333"));
    room->addParticipant(QStringLiteral("222-222-222"))->setName(QStringLiteral("Thảo"));
    place({{"333333333", 200}, {"222222222", 6000}});
    auto shown = rows();
    ASSERT_EQ(shown.size(), 2u);

    // Accessible names and roles of the new controls.
    struct Expected {
        QQuickItem* item;
        QAccessible::Role role;
        QString name;
    };
    const Expected controls[] = {
        {part(shown[0], "gainSlider"), QAccessible::Slider, QStringLiteral("Âm lượng của 333-333-333")},
        {part(shown[0], "muteButton"), QAccessible::Button, QStringLiteral("Tắt tiếng")},
        {part(shown[1], "gainSlider"), QAccessible::Slider, QStringLiteral("Âm lượng của Thảo")},
        {part(shown[1], "muteButton"), QAccessible::Button, QStringLiteral("Tắt tiếng")},
        {item("deafenButton"), QAccessible::Button, QStringLiteral("Tắt âm thanh")},
    };
    for (const Expected& control : controls) {
        SCOPED_TRACE(control.name.toStdString());
        QAccessibleInterface* accessible = QAccessible::queryAccessibleInterface(control.item);
        ASSERT_NE(accessible, nullptr);
        EXPECT_EQ(accessible->role(), control.role);
        EXPECT_EQ(accessible->text(QAccessible::Name), control.name);
    }

    // Tab from the first slider visits the row's controls, then the next row's, in order; the
    // deafen button comes right after the microphone button.
    focus(part(shown[0], "gainSlider"));
    const std::vector<QQuickItem*> order = {part(shown[0], "muteButton"), part(shown[1], "gainSlider"),
                                            part(shown[1], "muteButton")};
    // Each Tab starts from the control reached before, so one that is out of order makes the
    // following checks fail as well.
    for (QQuickItem* next : order) {
        QTest::keyClick(window.get(), Qt::Key_Tab);
        EXPECT_TRUE(waitUntil([&] { return next->hasActiveFocus(); }, 2s)) << next->objectName().toStdString();
    }
    // The deafen button is outside the rows, so its place in the order is tested from its
    // neighbour.
    focus(item("mainButton"));
    QTest::keyClick(window.get(), Qt::Key_Tab);
    EXPECT_TRUE(waitUntil([&] { return item("deafenButton")->hasActiveFocus(); }, 2s));

    // Space: the mute toggle, the deafen button; the arrow keys move a slider.
    focus(part(shown[1], "muteButton"));
    QTest::keyClick(window.get(), Qt::Key_Space);
    // The state keeps the setting under the id without hyphens, while the room knows the player as
    // 222-222-222.
    ASSERT_TRUE(waitUntil([&] { return state->playerAudio(QStringLiteral("222222222")).muted; }));
    EXPECT_EQ(part(shown[1], "muteButton")->property("text").toString(), QStringLiteral("Bật tiếng"));
    EXPECT_TRUE(QAccessible::queryAccessibleInterface(part(shown[1], "muteButton"))->state().checked);
    // Muting one player must leave the other alone.
    EXPECT_FALSE(state->playerAudio(QStringLiteral("333333333")).muted);

    focus(part(shown[0], "gainSlider"));
    QTest::keyClick(window.get(), Qt::Key_Right);
    // One key press is one step of 0.05, from 1.0 to 1.05. The comparison is exact, so the slider
    // must not gather rounding errors.
    EXPECT_EQ(state->playerAudio(QStringLiteral("333333333")).gain, 1.05);
    EXPECT_EQ(part(shown[0], "gainText")->property("text").toString(), QStringLiteral("105 %"));

    // Assistive technology sets a value without moving the handle: it is heard all the same.
    QAccessibleInterface* slider = QAccessible::queryAccessibleInterface(part(shown[1], "gainSlider"));
    ASSERT_NE(slider->valueInterface(), nullptr);
    // This way changes the value without a drag or a key press, so the screen must not rely on the
    // user's input events alone to pass the gain on.
    slider->valueInterface()->setCurrentValue(0.5);
    EXPECT_EQ(state->playerAudio(QStringLiteral("222222222")).gain, 0.5);
    QAccessibleInterface* entry = QAccessible::queryAccessibleInterface(shown[1]);
    EXPECT_EQ(entry->role(), QAccessible::ListItem);
    EXPECT_EQ(entry->text(QAccessible::Name), QStringLiteral("Thảo"));

    focus(item("deafenButton"));
    QTest::keyClick(window.get(), Qt::Key_Space);
    // Deafening switches the microphone off as well, and that takes a call to the room. The wait
    // therefore covers all three conditions.
    ASSERT_TRUE(waitUntil([&] {
        return state->deafened() && !state->microphoneEnabled() && !state->microphoneBusy();
    }));
    EXPECT_EQ(text("deafenButton"), QStringLiteral("Bật âm thanh"));
    EXPECT_EQ(text("mainButton"), QStringLiteral("Bật microphone"));
    // The focus is still on the deafen button, so the same key undoes it. The microphone comes
    // back on because it was on before.
    QTest::keyClick(window.get(), Qt::Key_Space);
    ASSERT_TRUE(waitUntil([&] {
        return !state->deafened() && state->microphoneEnabled() && !state->microphoneBusy();
    }));
    EXPECT_EQ(text("deafenButton"), QStringLiteral("Tắt âm thanh"));
}

} // namespace
