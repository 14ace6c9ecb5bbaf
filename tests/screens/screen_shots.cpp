// Renders the home screen in each of its modes to PNG files for the README, on the offscreen
// platform with the program's own scene graph: the sign-in form, the connected view (a fake room
// stands in for the joined one), the players near you, a status text too long for its card, the main button with the
// keyboard focus, and the hotkey dialog showing its binding, capturing a key,
// and the notice after a save.
//   tv_screen_shots OUTPUT_FOLDER
#include "app/hotkeys/hot_key_dialog.h"
#include "app/hotkeys/key_table.h"
#include "app/screens/app_main.h"
#include "app/screens/voice_home_page.h"
#include "engine/view_controller.h"
#include "tests/support/fake_room.h"
#include "tests/support/flow.h"
#include "tests/support/state_peer.h"

#include <QDir>
#include <QFontDatabase>
#include <QGuiApplication>
#include <QImage>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickStyle>
#include <QQuickWindow>

#include <cstdio>
#include <functional>
#include <memory>

using namespace tesselvoice;
using namespace std::chrono_literals;

namespace {

// Each picture is one row of a table in main: a file name, a window size, a callback that puts the
// page's state object into the wanted mode and, for some, a control to focus. main prepares the
// platform, style and QML types once and then passes the rows in turn to render, which builds a
// new window and page, runs the callback, waits, grabs the window and saves the image. The rows
// share one QML engine and the two fake rooms made in main. A picture that fails does not stop the
// later ones; it turns the exit code to 1.
struct Shot {
    const char* file;
    QSize size;
    std::function<void(VoiceHomePageState&)> prepare;
    /// The control that has the keyboard focus, as after Tab; none for the body's own.
    const char* focused = nullptr;
};

// Returns true just when the file was written. A QML error, a page without its state object and an
// image that cannot be saved all give false, and main goes on with the next row.
bool render(QQmlEngine& engine, const Shot& shot, const QDir& out)
{
    QQuickWindow window;
    window.resize(shot.size);
    window.setColor(Qt::black);
    QQmlComponent component(&engine);
    // The QML is compiled from this string. The URL gives it a place inside the module's resource
    // folder, against which relative names resolve; no file of that name has to exist.
    component.setData("import TesselVoice\nVoiceChatApp {}", QUrl(QStringLiteral("qrc:/qt/qml/TesselVoice/shot.qml")));
    // Declared after the window and the component, so it is destroyed before them, while the
    // window's content item it hangs from still exists.
    std::unique_ptr<QQuickItem> root(qobject_cast<QQuickItem*>(component.create()));
    // Null when the component did not compile and also when its root is not an Item; in the second
    // case the error string is empty.
    if (!root) {
        std::fprintf(stderr, "tv_screen_shots: %s\n", qPrintable(component.errorString()));
        return false;
    }
    // This sets the visual parent, which makes the item part of the window's scene. Ownership
    // stays with the unique_ptr.
    root->setParentItem(window.contentItem());
    // The root does not take the window's size by itself, so it gets the same size by hand.
    root->setSize(shot.size);
    window.show();
    auto* page = root->findChild<VoiceHomePage*>(QStringLiteral("voiceHomePage"));
    if (!page || !page->state())
        return false;
    // Comes before the focus step, because the callback decides which controls the page shows and
    // which of them are enabled.
    shot.prepare(*page->state());
    if (shot.focused) {
        // The Tab reason matters: the buttons draw their focus ring for keyboard focus. If no item
        // has the name, the focus stays where it is and the picture is still taken.
        if (auto* control = root->findChild<QQuickItem*>(QString::fromLatin1(shot.focused)))
            control->forceActiveFocus(Qt::TabFocusReason);
    }
    // Let the layout settle and the label animations end.
    test::drainEvents(400ms);
    const QImage image = window.grabWindow();
    const QString path = out.filePath(QString::fromLatin1(shot.file));
    // The format follows from the file's suffix, here png. The output folder is not created by
    // this program, so a missing one makes the save fail.
    const bool saved = image.save(path);
    std::printf("%s %s\n", saved ? "wrote" : "could not write", qPrintable(path));
    // Takes the fake room out of the state before the page is destroyed. The room itself lives on,
    // since main and the row's callback hold it too. Rows that set no room are not changed by
    // this.
    VoiceHomePageStateTestPeer::setState(*page->state(), [](VoiceHomePageStateTestPeer::Fields& s) { s.room.reset(); });
    return saved;
}

} // namespace

// Exit codes: 0 when all pictures were written, 1 when at least one failed, 2 for a wrong number
// of arguments.
int main(int argc, char** argv)
{
    // Has to run before QGuiApplication is built, because its constructor loads the platform
    // plugin. A platform the caller has already set is kept.
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QGuiApplication app(argc, argv);
    // Drawn as the program draws them.
    engine::ViewController::selectSceneGraph(!qEnvironmentVariableIsEmpty("QT_QUICK_BACKEND") ||
                                             !qEnvironmentVariableIsEmpty("QSG_RHI_BACKEND"));
    // Counted after QGuiApplication has taken out the options it knows: with "-platform offscreen
    // out", argc falls from 4 to 2 and the call is accepted.
    if (argc != 2) {
        std::fprintf(stderr, "usage: tv_screen_shots OUTPUT_FOLDER\n");
        return 2;
    }
    const QDir out(QString::fromLocal8Bit(argv[1]));
    QFontDatabase::addApplicationFont(QStringLiteral(TV_ICON_FONT));
    // The style has to be chosen before the first QML that uses Quick Controls is loaded, so this
    // stands before the engine and the first render.
    QQuickStyle::setStyle(QStringLiteral("Material"));
    registerQmlTypes();
    QQmlEngine engine;

    auto room = test::FakeRoom::create();
    auto nearRoom = test::FakeRoom::create();
    // The identities carry hyphens, while the positions message further down names the same
    // players by digits alone: 987-654-321 here is 987654321 there.
    for (const auto& [identity, name] :
         {std::pair{"987-654-321", "Thảo Nguyên"}, std::pair{"234-567-891", "Minh"}, std::pair{"345-678-912", "Lan"}}) {
        auto participant = nearRoom->addParticipant(QString::fromLatin1(identity));
        participant->setName(QString::fromUtf8(name));
        participant->addAudioPublication(QString::fromLatin1(identity) + QStringLiteral("-mic"));
    }
    nearRoom->participants().front()->setSpeaking(true);
    const Shot shots[] = {
        {"signin.png",
         {1280, 720},
         [](VoiceHomePageState& s) {
             s.identityController().setText(QStringLiteral("123-456-789"));
             VoiceHomePageStateTestPeer::setState(s, [](VoiceHomePageStateTestPeer::Fields& f) {
                 // A sent code turns the button's label into the one for sending again, and the
                 // verified device brings up the reconnect button.
                 f.codeSent = true;
                 f.hasVerifiedDevice = true;
                 f.statusText = QStringLiteral("Đã gửi mã vào trong game");
             });
         }},
        {"connected.png",
         {1280, 720},
         [room](VoiceHomePageState& s) {
             // The player talking: the button's ring, and the level on the meter beside it.
             // The room's microphone is on too: a fake room hears a level only then.
             test::runFlow(room->fakeLocalParticipant()->setMicrophoneEnabled(true));
             room->fakeLocalParticipant()->setAudioLevel(0.55);
             VoiceHomePageStateTestPeer::setState(s, [room](VoiceHomePageStateTestPeer::Fields& f) {
                 f.room = room;
                 f.roomIdentity = QStringLiteral("123-456-789");
                 f.statusText = QStringLiteral("Đã kết nối phòng voice");
                 f.playerCount = 4;
                 f.microphoneEnabled = true;
                 f.microphoneSpeaking = true;
                 // The second device has no label. The drop-down lists such an entry under its id.
                 f.audioInputs = {{QStringLiteral("tv_mic"), QStringLiteral("Microphone (USB Audio Device)")},
                                  {QStringLiteral("alsa_input.pci-0000_00_1f.3.analog-stereo"), QString()}};
                 f.audioOutputs = {
                     {QStringLiteral("tv_out"), QStringLiteral("Tai nghe chơi game không dây có micro khử tiếng ồn, "
                                                               "kết nối qua bộ thu USB 2,4 GHz")}};
                 f.selectedInputId = QStringLiteral("tv_mic");
                 f.selectedOutputId = QStringLiteral("tv_out");
             });
         }},
        {"near-players.png",
         {1280, 1000},
         [nearRoom](VoiceHomePageState& s) {
             // The room and the own identity are put into the state first, so that they are there
             // when the positions message is handled.
             VoiceHomePageStateTestPeer::setState(s, [nearRoom](VoiceHomePageStateTestPeer::Fields& f) {
                 f.room = nearRoom;
                 f.roomIdentity = QStringLiteral("123-456-789");
                 f.statusText = QStringLiteral("Đã kết nối phòng voice");
                 f.playerCount = 3;
                 f.microphoneEnabled = true;
                 f.audioInputs = {{QStringLiteral("tv_mic"), QStringLiteral("Microphone (USB Audio Device)")}};
                 f.audioOutputs = {{QStringLiteral("tv_out"), QStringLiteral("Tai nghe (USB Audio Device)")}};
                 f.selectedInputId = QStringLiteral("tv_mic");
                 f.selectedOutputId = QStringLiteral("tv_out");
             });
             // Two players in range, the nearer one talking and the other turned down to 50 %; a
             // third too far away to be listed.
             s.setPlayerGain(QStringLiteral("234-567-891"), 0.5);
             // The first entry is the own player, at the origin. The others are about 2012 (the
             // root of 1800² + 900²), 7200 and 30000 units away.
             s._handlePositionsMessage(QStringLiteral(
                 R"({"type":"player_positions","players":[{"id":"123456789","location":{"x":0,"y":0,"z":0}},)"
                 R"({"id":"987654321","location":{"x":1800,"y":0,"z":900}},)"
                 R"({"id":"234567891","location":{"x":0,"y":7200,"z":0}},)"
                 R"({"id":"345678912","location":{"x":30000,"y":0,"z":0}}]})"));
         }},
        {"long-status.png",
         {1280, 720},
         [](VoiceHomePageState& s) {
             s.identityController().setText(QStringLiteral("123-456-789"));
             VoiceHomePageStateTestPeer::setState(s, [](VoiceHomePageStateTestPeer::Fields& f) {
                 f.statusText = QStringLiteral("Lỗi kết nối: Exception: Token server HTTP 503: dịch vụ xác minh "
                                               "tạm thời không phản hồi trong lúc này, vui lòng thử lại sau ít "
                                               "phút hoặc kiểm tra kết nối mạng của bạn");
                 f.hasVerifiedDevice = true;
                 // Connecting gives the main button its progress ring and disables it, so this
                 // picture shows the busy form as well.
                 f.connecting = true;
             });
         }},
        {"keyboard-focus.png",
         {1280, 720},
         [](VoiceHomePageState& s) {
             s.identityController().setText(QStringLiteral("123-456-789"));
             s.codeController().setText(QStringLiteral("K7Q2"));
             VoiceHomePageStateTestPeer::setState(s, [](VoiceHomePageStateTestPeer::Fields& f) {
                 // Connecting stays false here, which keeps the main button enabled while it holds
                 // the focus.
                 f.codeSent = true;
                 f.statusText = QStringLiteral("Đã gửi mã vào trong game");
             });
         },
         "mainButton"},
        {"hotkey-dialog.png",
         {900, 720},
         [](VoiceHomePageState& s) {
             VoiceHomePageStateTestPeer::setState(s, [](VoiceHomePageStateTestPeer::Fields& f) {
                 f.hotKey = HotKeyBinding::onPhysicalKey(usage::kKeyH, QStringList{QStringLiteral("control")});
             });
             s._showHotKeySettings();
         }},
        {"hotkey-capturing.png",
         {900, 720},
         [](VoiceHomePageState& s) {
             // Connected before the dialog is asked for, so the signal cannot be missed even if it
             // is emitted during that call. The single-shot connection ends after the first
             // dialog.
             QObject::connect(
                 &s, &VoiceHomePageState::hotKeyDialogOpened, &s,
                 [](QObject* dialog) { qobject_cast<HotKeyDialog*>(dialog)->startCapture(); },
                 Qt::SingleShotConnection);
             s._showHotKeySettings();
         }},
        {"hotkey-saved.png",
         {900, 720},
         [](VoiceHomePageState& s) { emit s.noticeShown(QStringLiteral("Đã lưu phím tắt Ctrl + H")); }},
    };
    bool ok = true;
    // In the loop body render stands to the left of &&, so it runs even when ok is already false.
    // The other way round, the first failure would skip the remaining pictures.
    for (const Shot& shot : shots)
        ok = render(engine, shot, out) && ok;
    return ok ? 0 : 1;
}
