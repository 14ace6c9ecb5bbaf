// The program's own share of the speaking indicator's latency: from the room client reporting
// that a player started (or stopped) talking, to the first frame drawn with that row's ring shown
// (or gone). The home screen runs on the offscreen platform with the program's own scene graph,
// connected to a fake room with two players near; the fake raises ActiveSpeakersChanged as the
// LiveKit client does, and each frame the window draws is checked for the ring's state. What the
// client itself takes to notice speech (its active-speaker detection) comes on top and is not
// measured here. Prints every figure in milliseconds: median, 95th percentile and maximum.
//   speaking_ring_latency_bench [ROUNDS]   (default 200)

#include "app/screens/app_main.h"
#include "app/screens/voice_home_page.h"
#include "engine/view_controller.h"
#include "tests/support/fake_room.h"
#include "tests/support/state_peer.h"

#include <QElapsedTimer>
#include <QEventLoop>
#include <QGuiApplication>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickStyle>
#include <QQuickWindow>
#include <QTimer>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <vector>

using namespace tesselvoice;

namespace {

// The rows are the section's child items (a repeater's delegates are not its QObject children).
QQuickItem* ringOf(QQuickItem* root, const QString& name)
{
    auto* section = root->findChild<QQuickItem*>(QStringLiteral("nearPlayersSection"));
    if (!section)
        return nullptr;
    for (auto* row : section->childItems()) {
        if (row->objectName() == QLatin1String("nearPlayerRow") && row->property("name").toString() == name)
            return row->findChild<QQuickItem*>(QStringLiteral("speakingRing"));
    }
    return nullptr;
}

void printFigures(const char* what, std::vector<double> ms)
{
    std::sort(ms.begin(), ms.end());
    const auto at = [&](double share) {
        return ms[std::min(ms.size() - 1, static_cast<size_t>(share * static_cast<double>(ms.size())))];
    };
    std::printf("%-40s median %6.2f ms   p95 %6.2f ms   max %6.2f ms   (%zu rounds)\n", what, at(0.5), at(0.95),
                ms.back(), ms.size());
}

} // namespace

int main(int argc, char** argv)
{
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QGuiApplication app(argc, argv);
    engine::ViewController::selectSceneGraph(!qEnvironmentVariableIsEmpty("QT_QUICK_BACKEND") ||
                                             !qEnvironmentVariableIsEmpty("QSG_RHI_BACKEND"));
    const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 200;
    QQuickStyle::setStyle(QStringLiteral("Material"));
    registerQmlTypes();
    QQmlEngine engine;
    QQuickWindow window;
    window.resize(1280, 1000);
    QQmlComponent component(&engine);
    component.setData("import TesselVoice\nVoiceChatApp {}", QUrl(QStringLiteral("qrc:/qt/qml/TesselVoice/bench.qml")));
    std::unique_ptr<QQuickItem> root(qobject_cast<QQuickItem*>(component.create()));
    if (!root) {
        std::fprintf(stderr, "speaking_ring_latency_bench: %s\n", qPrintable(component.errorString()));
        return 1;
    }
    root->setParentItem(window.contentItem());
    root->setSize(window.size());
    window.show();
    auto* page = root->findChild<VoiceHomePage*>(QStringLiteral("voiceHomePage"));
    const auto drain = [](int ms) {
        QElapsedTimer t;
        t.start();
        while (t.elapsed() < ms)
            QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    };
    for (int i = 0; i < 100 && (!page || !page->state()); ++i)
        drain(10);
    if (!page || !page->state())
        return 1;
    auto state = page->state();

    auto room = test::FakeRoom::create();
    auto talker = room->addParticipant(QStringLiteral("987-654-321"));
    talker->setName(QStringLiteral("Thảo"));
    room->addParticipant(QStringLiteral("234-567-891"))->setName(QStringLiteral("Minh"));
    std::weak_ptr<VoiceHomePageState> weak = state;
    auto cancel = room->listen([weak](const RoomEvent& event) {
        if (auto s = weak.lock())
            s->_handleRoomEvent(event);
    });
    VoiceHomePageStateTestPeer::setState(*state, [&](VoiceHomePageStateTestPeer::Fields& f) {
        f.room = room;
        f.roomIdentity = QStringLiteral("123-456-789");
        f.microphoneEnabled = true;
    });
    state->_handlePositionsMessage(QStringLiteral(
        R"({"type":"player_positions","players":[{"id":"123456789","location":{"x":0,"y":0,"z":0}},)"
        R"({"id":"987654321","location":{"x":1800,"y":0,"z":0}},{"id":"234567891","location":{"x":0,"y":7000,"z":0}}]})"));
    drain(400);
    QQuickItem* ring = ringOf(root.get(), QStringLiteral("Thảo"));
    if (!ring) {
        std::fprintf(stderr, "speaking_ring_latency_bench: the talking player's row is not listed\n");
        return 1;
    }

    // Each frame drawn says whether the ring was in it: its visibility when the frame was synced.
    bool wanted = false;
    bool seen = false;
    QElapsedTimer since;
    QObject::connect(
        &window, &QQuickWindow::afterSynchronizing, &window, [&] { seen = seen || ring->isVisible() == wanted; },
        Qt::DirectConnection);
    bool drawn = false;
    QObject::connect(
        &window, &QQuickWindow::frameSwapped, &window, [&] { drawn = drawn || seen; }, Qt::DirectConnection);

    std::vector<double> start, stop;
    for (int round = 0; round < rounds; ++round) {
        for (bool speaking : {true, false}) {
            wanted = speaking;
            seen = drawn = false;
            since.start();
            talker->setSpeaking(speaking);
            while (!drawn && since.elapsed() < 2000)
                QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents, 1);
            const double ms = static_cast<double>(since.nsecsElapsed()) / 1e6;
            (speaking ? start : stop).push_back(drawn ? ms : 2000.0);
            drain(20); // the next change comes after a pause, as speech does
        }
    }
    printFigures("event to ring drawn, start of speech", start);
    printFigures("event to ring gone, end of speech", stop);
    (void)cancel();
    VoiceHomePageStateTestPeer::setState(*state, [](VoiceHomePageStateTestPeer::Fields& f) { f.room.reset(); });
    return 0;
}
