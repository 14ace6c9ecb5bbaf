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
        host.setMethodCallHandler([this](const engine::MethodCall& call, engine::MethodChannel::Reply reply) {
            if (call.method == QLatin1String("register"))
                registrations.push_back(call.arguments);
            reply(call.method == QLatin1String("register") ? registerAnswer : MethodResult::success());
        });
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
        component->setData("import TesselVoice\nVoiceChatApp {}",
                           QUrl(QStringLiteral("qrc:/qt/qml/TesselVoice/t.qml")));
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
        root->setParentItem(window->contentItem());
        root->setSize(window->size());
        state = page->state();
        ASSERT_NE(state, nullptr);
        // The start-up load has set the binding and the body has the focus.
        ASSERT_TRUE(waitUntil([&] { return state->hotKey().has_value() && item("body")->hasActiveFocus(); }));
    }
    void TearDown() override
    {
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

    QTemporaryDir appData;
    engine::Messenger messenger;
    engine::MethodChannel host{messenger.hostSide(), QStringLiteral("tesselvoice/windows_hotkey")};
    MethodResult registerAnswer = MethodResult::success();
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

TEST_F(HotKeyScreen, TheRememberButtonWritesTheIdIntoTheSettingsFile)
{
    state->identityController().setText(QStringLiteral("123-456-789"));
    click(item("rememberButton"));
    ASSERT_TRUE(waitUntil([&] { return state->rememberIdentity(); }));
    EXPECT_EQ(settingsFile(), R"({"tesselvoice.saved_identity":"123-456-789"})");
    click(item("rememberButton"));
    ASSERT_TRUE(waitUntil([&] { return !state->rememberIdentity(); }));
    EXPECT_EQ(settingsFile(), "{}");
}

} // namespace
} // namespace tesselvoice::test
