// The hotkey on the real QML, offscreen: the settings button opens the dialog, which is driven by
// clicks and key events as a player drives it; the remember button writes the settings file; the
// bound key pressed over the home screen toggles the microphone. The page gets its services as
// the module entry gives them: a temporary APPDATA, and a messenger whose host side the test
// plays.

#include "app/hotkeys/key_table.h"
#include "app/screens/app_main.h"
#include "app/screens/voice_home_page.h"
#include "engine/binary_messenger.h"
#include "engine/method_channel.h"
#include "tests/support/fake_room.h"
#include "tests/support/flow.h"
#include "tests/support/qt_printers.h"
#include "tests/support/state_peer.h"

#include <QAccessible>
#include <QFile>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickStyle>
#include <QQuickWindow>
#include <QTemporaryDir>
#include <QTest>
#include <QtQuickTest/quicktest.h>

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

namespace tesselvoice::test {
namespace {

using engine::EncodableValue;
using engine::MethodResult;
using Json = nlohmann::ordered_json;

// X11 key codes of the keys pressed here (input event codes + 8).
constexpr quint32 kX11G = 34 + 8;
constexpr quint32 kX11H = 35 + 8;
constexpr quint32 kX11ControlLeft = 29 + 8;
constexpr quint32 kX11ShiftLeft = 42 + 8;
constexpr quint32 kX11Escape = 1 + 8;
constexpr quint32 kX11Tab = 15 + 8;
constexpr quint32 kX11Enter = 28 + 8;
constexpr quint32 kX11Space = 57 + 8;
constexpr quint32 kX11Up = 103 + 8;

class HotKeyScreen : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(appData.isValid());
        // Installed before the page exists, so the registration made at start-up is recorded too
        // and not just the ones a test causes.
        host.setMethodCallHandler([this](const engine::MethodCall& call, engine::MethodChannel::Reply reply) {
            if (call.method == QLatin1String("register"))
                registrations.push_back(call.arguments);
            // registerAnswer is read at the time of each call, so a test can change it after SetUp
            // and have a later registration refused.
            reply(call.method == QLatin1String("register") ? registerAnswer : MethodResult::success());
        });
        // Qt Quick Controls takes its style before the first QML that imports it is loaded. The
        // static runs this once, though SetUp runs for every test.
        static const bool styled = [] {
            QQuickStyle::setStyle(QStringLiteral("Material"));
            return true;
        }();
        (void)styled;
        registerQmlTypes();
        window = std::make_unique<QQuickWindow>();
        window->resize(900, 720);
        window->show();
        window->requestActivate();
        waitUntil([&] { return window->isActive(); }, 2s);

        // As the module entry does: services handed to the page before it completes.
        component = std::make_unique<QQmlComponent>(&engine);
        // The source is given inline; the URL serves as its base for relative lookups and as the
        // name shown in errors.
        component->setData("import TesselVoice\nVoiceChatApp {}",
                           QUrl(QStringLiteral("qrc:/qt/qml/TesselVoice/t.qml")));
        // beginCreate builds the objects but holds back completion until completeCreate. The
        // services have to be set in that gap, since start-up work run on completion needs the
        // messenger and the settings path.
        QObject* created = component->beginCreate(engine.rootContext());
        ASSERT_NE(created, nullptr) << component->errorString().toStdString();
        root.reset(qobject_cast<QQuickItem*>(created));
        auto* page = root->findChild<VoiceHomePage*>(QStringLiteral("voiceHomePage"));
        ASSERT_NE(page, nullptr);
        VoiceHomePageServices services;
        services.messenger = &messenger.moduleSide();
        services.settingsLocation.appData = appData.path();
        page->setServices(services);
        component->completeCreate();
        // This sets the visual parent only. Ownership stays with the root pointer, which has to be
        // released while the window still exists.
        root->setParentItem(window->contentItem());
        root->setSize(window->size());
        state = page->state();
        ASSERT_NE(state, nullptr);
        // The start-up load has set the binding and the body has the focus.
        ASSERT_TRUE(waitUntil([&] { return state->hotKey().has_value() && item("body")->hasActiveFocus(); }));
    }
    void TearDown() override
    {
        // Lets go of whatever the fake room still holds before the state and the page are dropped.
        // The closing drain runs while the window, engine and messenger are still alive, as they
        // are destroyed only with the fixture.
        room->stopHolding();
        room->releaseHeld();
        state.reset();
        root.reset();
        drainEvents(20ms);
    }

    QQuickItem* item(const char* name) const
    {
        // Found by the object tree: the dialog's items are drawn in the window's overlay.
        auto* found = root->findChild<QQuickItem*>(QString::fromLatin1(name));
        EXPECT_NE(found, nullptr) << "no item named " << name;
        return found;
    }
    /// An item by name in the visual tree under `under`: a repeater's items are found only there.
    static QQuickItem* visualChild(QQuickItem* under, const QString& name)
    {
        for (QQuickItem* child : under->childItems()) {
            if (child->objectName() == name)
                return child;
            if (QQuickItem* found = visualChild(child, name))
                return found;
        }
        return nullptr;
    }
    QQuickItem* option(int index) const
    {
        QQuickItem* found = visualChild(item("modeChoice"), QStringLiteral("choice%1").arg(index));
        EXPECT_NE(found, nullptr) << "no option " << index;
        return found;
    }
    QObject* dialog() const { return root->findChild<QObject*>(QStringLiteral("hotKeyDialog")); }
    bool dialogOpen() const { return dialog() && dialog()->property("opened").toBool(); }
    /// Closed and gone from the screen, its closing transition over.
    bool dialogGone() const { return dialog() && !dialog()->property("visible").toBool(); }
    QString text(const char* name) const { return item(name)->property("text").toString(); }

    void click(QQuickItem* target)
    {
        ASSERT_TRUE(QQuickTest::qWaitForPolish(window.get()));
        const QPointF centre = target->mapToScene(QPointF(target->width() / 2, target->height() / 2));
        QTest::mouseClick(window.get(), Qt::LeftButton, {}, centre.toPoint());
    }
    /// A key press as the X11 platform delivers it: Qt's key, the modifiers and the key code.
    bool press(int key, Qt::KeyboardModifiers modifiers, quint32 scanCode, bool autoRepeat = false)
    {
        const bool accepted = keyDown(key, modifiers, scanCode, autoRepeat);
        keyUp(key, modifiers, scanCode);
        return accepted;
    }
    /// One half of a press, for a key held while others are pressed.
    bool keyDown(int key, Qt::KeyboardModifiers modifiers, quint32 scanCode, bool autoRepeat = false,
                 const QString& text = {})
    {
        QKeyEvent event(QEvent::KeyPress, key, modifiers, scanCode, 0, 0, text, autoRepeat);
        QGuiApplication::sendEvent(window.get(), &event);
        return event.isAccepted();
    }
    void keyUp(int key, Qt::KeyboardModifiers modifiers, quint32 scanCode)
    {
        QKeyEvent release(QEvent::KeyRelease, key, modifiers, scanCode, 0, 0);
        QGuiApplication::sendEvent(window.get(), &release);
    }
    bool capturing() const { return text("captureCaption") == QStringLiteral("ĐANG CHỜ PHÍM..."); }
    void openDialog()
    {
        click(item("settingsButton"));
        ASSERT_TRUE(waitUntil([&] { return dialogOpen(); }));
    }
    void startCapture()
    {
        click(item("captureBox"));
        ASSERT_TRUE(waitUntil([&] { return item("captureBox")->hasActiveFocus(); }));
    }
    [[nodiscard]] QByteArray settingsFile() const
    {
        QFile file(appData.path() + QStringLiteral("/TesselVoice/settings.json"));
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
    }

    // Members are destroyed in reverse order, so the folder declared first is removed last, after
    // everything that might write to it.
    QTemporaryDir appData;
    engine::Messenger messenger;
    // Built from the messenger's host side, so it must stay declared after the messenger.
    engine::MethodChannel host{messenger.hostSide(), QStringLiteral("tesselvoice/windows_hotkey")};
    MethodResult registerAnswer = MethodResult::success();
    // Arguments of each "register" call in order of arrival, the start-up one included.
    std::vector<EncodableValue> registrations;
    QQmlEngine engine;
    std::unique_ptr<QQuickWindow> window;
    std::unique_ptr<QQmlComponent> component;
    std::unique_ptr<QQuickItem> root;
    std::shared_ptr<VoiceHomePageState> state;
    std::shared_ptr<FakeRoom> room = FakeRoom::create();
};

TEST_F(HotKeyScreen, CtrlHIsCapturedSavedRegisteredAndAnnounced)
{
    openDialog();
    EXPECT_EQ(text("dialogTitle"), QStringLiteral("Cài đặt phím tắt"));
    EXPECT_EQ(item("dialogIcon")->property("color").value<QColor>(), QColor("#41E6B0"));
    EXPECT_EQ(text("captureCaption"), QStringLiteral("PHÍM ĐÃ CHỌN"));
    EXPECT_EQ(text("captureLabel"), QStringLiteral("G"));
    EXPECT_EQ(item("captureBox")->property("color").value<QColor>(), QColor("#0B1320"));

    startCapture();
    EXPECT_EQ(text("captureCaption"), QStringLiteral("ĐANG CHỜ PHÍM..."));
    EXPECT_EQ(text("captureLabel"), QStringLiteral("Nhấn một phím trên bàn phím"));
    EXPECT_EQ(item("captureBox")->property("color").value<QColor>(), QColor("#102A2D"));
    EXPECT_FALSE(item("saveButton")->isEnabled()) << "Lưu waits for the capture";
    EXPECT_TRUE(item("cancelButton")->isEnabled());

    // Pressed as people press it: Control first, then H. The modifiers show while they are held;
    // the capture ends at H.
    EXPECT_TRUE(keyDown(Qt::Key_Control, Qt::ControlModifier, kX11ControlLeft));
    EXPECT_TRUE(capturing());
    EXPECT_EQ(text("captureLabel"), QStringLiteral("Ctrl + ..."));
    EXPECT_TRUE(keyDown(Qt::Key_Shift, Qt::ControlModifier | Qt::ShiftModifier, kX11ShiftLeft));
    EXPECT_EQ(text("captureLabel"), QStringLiteral("Ctrl + Shift + ..."));
    keyUp(Qt::Key_Shift, Qt::ControlModifier | Qt::ShiftModifier, kX11ShiftLeft); // still counted held here
    EXPECT_EQ(text("captureLabel"), QStringLiteral("Ctrl + ..."));
    EXPECT_TRUE(keyDown(Qt::Key_Control, Qt::ControlModifier, kX11ControlLeft, /*autoRepeat=*/true));
    EXPECT_TRUE(capturing());
    EXPECT_TRUE(press(Qt::Key_H, Qt::ControlModifier, kX11H));
    keyUp(Qt::Key_Control, Qt::ControlModifier, kX11ControlLeft);
    EXPECT_EQ(text("captureLabel"), QStringLiteral("Ctrl + H"));
    EXPECT_EQ(text("captureCaption"), QStringLiteral("PHÍM ĐÃ CHỌN"));
    ASSERT_TRUE(item("saveButton")->isEnabled());
    click(item("saveButton"));
    ASSERT_TRUE(waitUntil([&] { return dialogGone(); }));

    EXPECT_TRUE(item("notice")->isVisible());
    EXPECT_EQ(text("noticeText"), QStringLiteral("Đã lưu phím tắt Ctrl + H"));
    const Json stored =
        Json::parse(Json::parse(settingsFile().toStdString())["tesselvoice.desktop_hotkey"].get<std::string>());
    EXPECT_EQ(stored["modifiers"], Json::array({"control"}));
    ASSERT_FALSE(registrations.empty());
    EXPECT_EQ(registrations.back()[QStringLiteral("keyCode")], EncodableValue("keyH"));
    EXPECT_TRUE(waitUntil([&] { return item("body")->hasActiveFocus(); })) << "the focus returns to the body";
}

TEST_F(HotKeyScreen, ARefusedSaveKeepsTheDialogOpenAndSaysWhyUntilTheNextCaptureOrSave)
{
    registerAnswer = MethodResult::error("unsupported_key", "This key is not supported on Windows yet");
    openDialog();
    EXPECT_FALSE(item("dialogError")->isVisible());
    startCapture();
    EXPECT_TRUE(press(Qt::Key_Up, Qt::NoModifier, kX11Up));
    EXPECT_EQ(text("captureLabel"), QStringLiteral("Phím đã chọn"));
    click(item("saveButton"));
    ASSERT_TRUE(waitUntil([&] { return item("dialogError")->isVisible(); })) << "the refusal is shown";
    EXPECT_TRUE(text("dialogError").contains(QStringLiteral("This key is not supported on Windows yet")))
        << text("dialogError").toStdString();
    EXPECT_TRUE(dialogOpen());
    EXPECT_FALSE(item("notice")->isVisible());
    // Read out as an alert, with its text.
    QAccessibleInterface* alert = QAccessible::queryAccessibleInterface(item("dialogError"));
    ASSERT_NE(alert, nullptr);
    EXPECT_EQ(alert->role(), QAccessible::AlertMessage);
    EXPECT_EQ(alert->text(QAccessible::Name), text("dialogError"));

    // A new capture clears it; so does a new save, which here succeeds and closes the dialog.
    startCapture();
    EXPECT_FALSE(item("dialogError")->isVisible());
    EXPECT_TRUE(press(Qt::Key_Escape, Qt::NoModifier, kX11Escape));
    click(item("saveButton"));
    ASSERT_TRUE(waitUntil([&] { return item("dialogError")->isVisible(); }));
    registerAnswer = MethodResult::success();
    startCapture();
    EXPECT_TRUE(press(Qt::Key_H, Qt::NoModifier, kX11H));
    click(item("saveButton"));
    ASSERT_TRUE(waitUntil([&] { return dialogGone(); }));
    EXPECT_EQ(text("noticeText"), QStringLiteral("Đã lưu phím tắt H"));
}

// Without a mouse: Tab reaches the capture box, Space or Enter starts a capture there, and a
// modifier alone never ends one.
TEST_F(HotKeyScreen, TheKeyboardAloneStartsACaptureAndEscapeStillCancelsWithAModifierHeld)
{
    openDialog();
    for (int i = 0; i < 8 && !item("captureBox")->hasActiveFocus(); ++i)
        press(Qt::Key_Tab, Qt::NoModifier, kX11Tab);
    ASSERT_TRUE(item("captureBox")->hasActiveFocus());
    EXPECT_FALSE(capturing());

    for (const auto& [key, code] : {std::pair{Qt::Key_Space, kX11Space}, std::pair{Qt::Key_Return, kX11Enter}}) {
        EXPECT_TRUE(press(key, Qt::NoModifier, code)) << key;
        EXPECT_TRUE(capturing()) << key;
        EXPECT_TRUE(press(Qt::Key_Shift, Qt::ShiftModifier, kX11ShiftLeft));
        EXPECT_TRUE(capturing()) << "Shift alone is not the key";
        EXPECT_TRUE(keyDown(Qt::Key_Control, Qt::ControlModifier, kX11ControlLeft));
        EXPECT_TRUE(press(Qt::Key_Escape, Qt::ControlModifier, kX11Escape));
        keyUp(Qt::Key_Control, Qt::ControlModifier, kX11ControlLeft);
        EXPECT_FALSE(capturing());
        EXPECT_EQ(text("captureLabel"), QStringLiteral("G")) << "Escape keeps the pending binding";
        EXPECT_TRUE(dialogOpen());
    }
}

TEST_F(HotKeyScreen, EscapeEndsTheCaptureAndCancelChangesNothing)
{
    ASSERT_TRUE(waitUntil([&] { return state->hotKey().has_value(); }));
    const HotKeyBinding before = *state->hotKey();
    openDialog();
    startCapture();
    EXPECT_TRUE(press(Qt::Key_H, Qt::ControlModifier, kX11H));
    startCapture();
    EXPECT_TRUE(press(Qt::Key_Escape, Qt::NoModifier, kX11Escape));
    EXPECT_EQ(text("captureLabel"), QStringLiteral("Ctrl + H")) << "Escape keeps the pending binding";
    EXPECT_TRUE(dialogOpen()) << "Escape during a capture does not close the dialog";

    click(item("cancelButton"));
    ASSERT_TRUE(waitUntil([&] { return dialogGone(); }));
    drainEvents(50ms);
    EXPECT_EQ(*state->hotKey(), before);
    EXPECT_TRUE(settingsFile().isEmpty());
    EXPECT_TRUE(registrations.empty()) << "cancelling asks the host nothing";

    // Opened again, it starts from the current binding.
    openDialog();
    EXPECT_EQ(text("captureLabel"), QStringLiteral("G"));
}

TEST_F(HotKeyScreen, TheBoundKeyOverTheScreenTogglesTheMicrophoneWhenConnected)
{
    EXPECT_FALSE(press(Qt::Key_G, Qt::NoModifier, kX11G)) << "not connected: the key travels on";
    // Signed in from the code field, which goes with the sign-in form: the body takes the focus.
    item("codeField")->forceActiveFocus();
    StatePeer::setState(*state, [this](StatePeer::Fields& s) {
        s.room = room;
        s.roomIdentity = QStringLiteral("123-456-789");
        s.microphoneEnabled = true;
    });
    ASSERT_TRUE(QQuickTest::qWaitForPolish(window.get()));
    ASSERT_TRUE(waitUntil([&] { return item("body")->hasActiveFocus(); }));

    EXPECT_FALSE(press(Qt::Key_G, Qt::ShiftModifier, kX11G));
    EXPECT_FALSE(press(Qt::Key_G, Qt::NoModifier, kX11G, /*autoRepeat=*/true));
    EXPECT_TRUE(room->calls({MediaCall::Kind::SetMicrophoneEnabled}).empty());
    EXPECT_TRUE(press(Qt::Key_G, Qt::NoModifier, kX11G));
    ASSERT_TRUE(waitUntil([&] { return !state->microphoneBusy() && !state->microphoneEnabled(); }));
    EXPECT_EQ(text("mainButton"), QStringLiteral("Bật microphone"));
    EXPECT_EQ(room->calls({MediaCall::Kind::SetMicrophoneEnabled}).size(), 1u);

    // Still connected: a letter typed into a text field of the body is the field's, not the
    // hotkey's. (The connected view has no field of its own; this one stands for any.)
    QQmlComponent fieldComponent(&engine);
    fieldComponent.setData("import TesselVoice\nTvTextField {}", QUrl(QStringLiteral("qrc:/qt/qml/TesselVoice/f.qml")));
    std::unique_ptr<QQuickItem> field(qobject_cast<QQuickItem*>(fieldComponent.create()));
    ASSERT_NE(field, nullptr) << fieldComponent.errorString().toStdString();
    field->setParentItem(item("content"));
    field->forceActiveFocus();
    ASSERT_TRUE(field->hasActiveFocus());
    EXPECT_TRUE(keyDown(Qt::Key_G, Qt::NoModifier, kX11G, false, QStringLiteral("g")));
    keyUp(Qt::Key_G, Qt::NoModifier, kX11G);
    EXPECT_EQ(field->property("text").toString(), QStringLiteral("g"));
    drainEvents(20ms);
    EXPECT_FALSE(state->microphoneBusy());
    EXPECT_EQ(room->calls({MediaCall::Kind::SetMicrophoneEnabled}).size(), 1u);
}

// The choice between toggle and push-to-talk: two radio buttons with their texts as names, one
// Tab stop (the chosen one), the arrows choosing the next or previous, Space keeping the choice;
// "Lưu" stores it beside the key and the next opening starts from it.
TEST_F(HotKeyScreen, TheModeIsChosenWithTheKeyboardAndSavedWithTheKey)
{
    openDialog();
    for (const auto& [index, label, checked] :
         {std::tuple{0, "Bật/tắt microphone", true}, std::tuple{1, "Nhấn để nói", false}}) {
        QAccessibleInterface* readOut = QAccessible::queryAccessibleInterface(option(index));
        ASSERT_NE(readOut, nullptr);
        EXPECT_EQ(readOut->role(), QAccessible::RadioButton) << index;
        EXPECT_EQ(readOut->text(QAccessible::Name), QString::fromUtf8(label));
        EXPECT_EQ(readOut->state().checked, checked) << index;
    }
    QAccessibleInterface* group = QAccessible::queryAccessibleInterface(item("modeChoice"));
    ASSERT_NE(group, nullptr);
    EXPECT_EQ(group->text(QAccessible::Name), QStringLiteral("Chế độ phím tắt"));

    QStringList stops;
    for (int i = 0; i < 8 && !option(0)->hasActiveFocus(); ++i) {
        press(Qt::Key_Tab, Qt::NoModifier, kX11Tab);
        stops << window->activeFocusItem()->objectName();
    }
    ASSERT_TRUE(option(0)->hasActiveFocus()) << stops.join(u',').toStdString();
    EXPECT_FALSE(stops.contains(QStringLiteral("choice1"))) << "the option not chosen is no Tab stop";
    EXPECT_TRUE(press(Qt::Key_Right, Qt::NoModifier, 106 + 8));
    EXPECT_TRUE(option(1)->hasActiveFocus());
    EXPECT_TRUE(option(1)->property("checked").toBool());
    EXPECT_FALSE(option(0)->property("checked").toBool());
    press(Qt::Key_Space, Qt::NoModifier, kX11Space);
    EXPECT_TRUE(option(1)->property("checked").toBool()) << "Space keeps the option chosen";
    EXPECT_TRUE(press(Qt::Key_Left, Qt::NoModifier, 105 + 8));
    EXPECT_TRUE(option(0)->property("checked").toBool());
    EXPECT_TRUE(press(Qt::Key_Up, Qt::NoModifier, kX11Up)) << "round to the last";
    EXPECT_TRUE(option(1)->property("checked").toBool());
    EXPECT_TRUE(option(1)->findChild<QQuickItem*>(QStringLiteral("focusRing"))->isVisible());
    EXPECT_FALSE(state->pushToTalk()) << "nothing changes before Lưu";

    click(item("saveButton"));
    ASSERT_TRUE(waitUntil([&] { return dialogGone(); }));
    EXPECT_TRUE(state->pushToTalk());
    EXPECT_EQ(Json::parse(settingsFile().toStdString())["tesselvoice.desktop_hotkey_mode"], "push_to_talk");
    openDialog();
    EXPECT_TRUE(option(1)->property("checked").toBool()) << "opened again on the saved choice";
    click(option(0));
    EXPECT_TRUE(option(0)->property("checked").toBool()) << "a click chooses too";
    click(item("cancelButton"));
    ASSERT_TRUE(waitUntil([&] { return dialogGone(); }));
    EXPECT_TRUE(state->pushToTalk()) << "cancelled: the choice is not saved";
}

// Push-to-talk over the screen: the key held is the microphone on, its release (and the window
// losing the keyboard while it is held) the microphone off.
TEST_F(HotKeyScreen, InPushToTalkTheMicrophoneIsOnWhileTheKeyIsHeldOverTheScreen)
{
    StatePeer::setState(*state, [this](StatePeer::Fields& s) {
        s.room = room;
        s.roomIdentity = QStringLiteral("123-456-789");
        s.hotKeyMode = HotKeyMode::PushToTalk;
    });
    ASSERT_TRUE(waitUntil([&] { return item("body")->hasActiveFocus(); }));
    const auto switches = [&] { return room->calls({MediaCall::Kind::SetMicrophoneEnabled}).size(); };

    EXPECT_TRUE(keyDown(Qt::Key_G, Qt::NoModifier, kX11G));
    ASSERT_TRUE(waitUntil([&] { return state->microphoneEnabled() && !state->microphoneBusy(); }));
    EXPECT_EQ(text("mainButton"), QStringLiteral("Tắt microphone"));
    EXPECT_TRUE(keyDown(Qt::Key_G, Qt::NoModifier, kX11G, /*autoRepeat=*/true));
    drainEvents(20ms);
    EXPECT_EQ(switches(), 1u);
    keyUp(Qt::Key_G, Qt::NoModifier, kX11G);
    ASSERT_TRUE(waitUntil([&] { return !state->microphoneEnabled() && !state->microphoneBusy(); }));

    EXPECT_TRUE(keyDown(Qt::Key_G, Qt::NoModifier, kX11G));
    ASSERT_TRUE(waitUntil([&] { return state->microphoneEnabled() && !state->microphoneBusy(); }));
    QQuickWindow other;
    other.show();
    other.requestActivate();
    ASSERT_TRUE(waitUntil([&] { return !window->isActive(); }, 2s)) << "another window has the keyboard";
    EXPECT_TRUE(waitUntil([&] { return !state->microphoneEnabled() && !state->microphoneBusy(); }));
    EXPECT_EQ(switches(), 4u);
}

// The microphone button's ring shows that the microphone hears the player talk; the meter beside
// it shows the level, read out as "Mức microphone" with the level as its value, and rests at the
// floor when the microphone goes off.
TEST_F(HotKeyScreen, TheMeterShowsTheMicrophonesLevelAndTheRingItsSpeech)
{
    EXPECT_FALSE(item("microphoneMeter")->isVisible()) << "only while connected";
    // The room's microphone is on, as the state says below: only then does it hear a level.
    runFlow(room->fakeLocalParticipant()->setMicrophoneEnabled(true));
    room->fakeLocalParticipant()->setAudioLevel(0.6);
    StatePeer::setState(*state, [this](StatePeer::Fields& s) {
        s.room = room;
        s.roomIdentity = QStringLiteral("123-456-789");
        s.microphoneEnabled = true;
    });
    ASSERT_TRUE(QQuickTest::qWaitForPolish(window.get()));
    QQuickItem* meter = item("microphoneMeter");
    EXPECT_TRUE(meter->isVisible());
    ASSERT_TRUE(waitUntil([&] { return meter->property("value").toDouble() == 0.6; }, 2s));
    QQuickItem* fill = meter->findChild<QQuickItem*>(QStringLiteral("meterFill"));
    ASSERT_NE(fill, nullptr);
    ASSERT_TRUE(QQuickTest::qWaitForPolish(window.get()));
    EXPECT_NEAR(fill->height(), 0.6 * (meter->height() - 4), 1.0);
    QAccessibleInterface* readOut = QAccessible::queryAccessibleInterface(meter);
    ASSERT_NE(readOut, nullptr);
    EXPECT_EQ(readOut->role(), QAccessible::ProgressBar);
    EXPECT_EQ(readOut->text(QAccessible::Name), QStringLiteral("Mức microphone"));
    EXPECT_EQ(readOut->text(QAccessible::Description), QStringLiteral("60 %"));

    EXPECT_FALSE(item("speakingRing")->isVisible());
    StatePeer::setState(*state, [](StatePeer::Fields& s) { s.microphoneSpeaking = true; });
    EXPECT_TRUE(item("speakingRing")->isVisible());

    click(item("mainButton"));
    ASSERT_TRUE(waitUntil([&] { return !state->microphoneEnabled() && !state->microphoneBusy(); }));
    EXPECT_FALSE(item("speakingRing")->isVisible());
    EXPECT_EQ(meter->property("value").toDouble(), 0.0);
    EXPECT_FALSE(fill->isVisible());
    EXPECT_EQ(readOut->text(QAccessible::Description), QStringLiteral("0 %"));
}

TEST_F(HotKeyScreen, TheRememberButtonWritesTheIdIntoTheSettingsFile)
{
    state->identityController().setText(QStringLiteral("123-456-789"));
    click(item("rememberButton"));
    ASSERT_TRUE(waitUntil([&] { return state->rememberIdentity(); }));
    // Compared byte for byte, so it also shows that start-up did not write the default hotkey into
    // the file.
    EXPECT_EQ(settingsFile(), R"({"tesselvoice.saved_identity":"123-456-789"})");
    click(item("rememberButton"));
    ASSERT_TRUE(waitUntil([&] { return !state->rememberIdentity(); }));
    // Switching off removes the key but leaves the file as an empty object. The file is read as
    // soon as the flag flips, so the write must be done by then.
    EXPECT_EQ(settingsFile(), "{}");
}

} // namespace
} // namespace tesselvoice::test
