// The positions feed in the whole program: the engine with the real application module
// (data/app.so) in a window on a private X server, signed in to the devstack world, whose feed
// lists a crowd of players (10,000 by default) ten times a second. The world runs on a thread of
// its own, so that the main thread's processor time is the program's alone; it is measured over
// a span while connected, beside the same span idle on the home screen before signing in.
//
//   tests/livekit/with_livekit_server.sh .tools/bin/server devstack/livekit/livekit.yaml --
//       bash tests/support/with_keyring.sh build/release/app_feed_cpu_bench [players] [seconds]

#include "bench/app/composed_program.h"
#include "bench/support/xvfb.h"
#include "devstack/livekit/sim_player_process.h"
#include "devstack/world/world.h"
#include "host/linux/allocator_arenas.h"
#include "tests/support/flow.h"
#include "tests/support/pulse_server.h"
#include "tests/support/test_ca.h"

#include <QElapsedTimer>
#include <QGuiApplication>
#include <QMutex>
#include <QThread>

#include <cstdio>
#include <ctime>
#include <memory>
#include <string>

using namespace tesselvoice;
using namespace std::chrono_literals;

namespace {

double threadSeconds()
{
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return double(t.tv_sec) + double(t.tv_nsec) * 1e-9;
}

double processSeconds()
{
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return double(t.tv_sec) + double(t.tv_nsec) * 1e-9;
}

struct Span {
    double mainShare = 0;    // of one core
    double processShare = 0; // of one core, every thread (the world's included)
};

Span measure(std::chrono::milliseconds span)
{
    const double main0 = threadSeconds();
    const double process0 = processSeconds();
    QElapsedTimer wall;
    wall.start();
    test::drainEvents(span);
    const double seconds = double(wall.nsecsElapsed()) * 1e-9;
    return {(threadSeconds() - main0) / seconds, (processSeconds() - process0) / seconds};
}

int run(int argc, char** argv, const std::string& display)
{
    const int crowd = argc > 1 ? std::atoi(argv[1]) : 10000;
    const auto span = std::chrono::milliseconds(argc > 2 ? std::atoi(argv[2]) * 1000 : 15000);
    setenv("DISPLAY", display.c_str(), 1);
    QGuiApplication app(argc, argv);
    QGuiApplication::setApplicationName(QStringLiteral("TesselVoice"));
    bench::ComposedProgram::chooseSceneGraph();

    const auto server = devstack::LiveKitServerEnv::fromEnvironment();
    if (!server) {
        std::fprintf(stderr, "run through tests/livekit/with_livekit_server.sh\n");
        return 2;
    }
    test::PulseServer pulse;

    // The world on its own thread: a crowd standing and walking far and near.
    QString whispered;
    devstack::WorldOptions options;
    options.port = 0;
    options.tls = test::TestCa::instance().serverConfiguration();
    options.livekitUrl = server->url;
    options.apiKey = server->apiKey;
    options.apiSecret = server->apiSecret;
    QMutex codeLock;
    options.onCode = [&](const QString&, const QString& code) {
        const QMutexLocker locked(&codeLock);
        whispered = code;
    };
    std::vector<devstack::Walker> walkers;
    walkers.reserve(static_cast<size_t>(crowd));
    for (int i = 0; i < crowd; ++i)
        walkers.push_back(
            {QStringLiteral("%1-%2-%3").arg(300 + i / 1000000).arg(100 + i / 1000 % 900).arg(100 + i % 1000),
             i % 2 == 0, 100.0 + 3 * i, 400.0 + 3 * i, 20.0 + i % 40});
    QThread worldThread;
    QObject worldContext;
    worldContext.moveToThread(&worldThread);
    worldThread.start();
    devstack::World* world = nullptr;
    bool started = false;
    QMetaObject::invokeMethod(
        &worldContext,
        [&] {
            world = new devstack::World(options, walkers);
            started = world->start();
        },
        Qt::BlockingQueuedConnection);
    if (!started) {
        std::fprintf(stderr, "the world cannot listen\n");
        return 1;
    }

    qputenv("TESSELVOICE_SERVICE_HOST", QStringLiteral("127.0.0.1:%1").arg(world->port()).toUtf8());
    qputenv("TESSELVOICE_CA_FILE", test::TestCa::instance().caFile().toUtf8());
    bench::ComposedProgram program;
    if (!program.start(QStringLiteral(TV_DATA_DIR))) {
        std::fprintf(stderr, "%s\n", qPrintable(program.error()));
        return 1;
    }
    test::drainEvents(3s);
    const Span idle = measure(span);

    const auto code = [&] {
        const QMutexLocker locked(&codeLock);
        return whispered;
    };
    if (!program.signIn(code)) {
        std::fprintf(stderr, "%s\n", qPrintable(program.error()));
        return 1;
    }
    test::drainEvents(3s);
    const Span feed = measure(span);
    const int listed = program.playerCount();

    std::printf("%-44s %12s %14s\n", "", "main thread", "whole process");
    std::printf("%-44s %11.2f%% %13.2f%%\n", "idle on the home screen", idle.mainShare * 100, idle.processShare * 100);
    const QByteArray label = QStringLiteral("connected, feed lists %1 players at 10 Hz").arg(listed).toUtf8();
    std::printf("%-44s %11.2f%% %13.2f%%\n", label.constData(), feed.mainShare * 100, feed.processShare * 100);
    std::printf("(the whole process includes the world's own thread, which builds and sends the messages)\n");
    program.leave();
    QMetaObject::invokeMethod(
        &worldContext, [&] { delete world; }, Qt::BlockingQueuedConnection);
    worldThread.quit();
    worldThread.wait();
    return listed == crowd + 1 ? 0 : 1;
}

} // namespace

int main(int argc, char** argv)
{
    tesselvoice::host::limitAllocatorArenas(); // as the host does
    tesselvoice::bench::Xvfb xvfb;
    if (xvfb.display.empty()) {
        std::fprintf(stderr, "Xvfb did not start\n");
        return 1;
    }
    return run(argc, argv, xvfb.display);
}
