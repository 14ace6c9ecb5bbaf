// Resident memory of the whole program: the engine with the real application module (data/app.so)
// in a window on a private X server and the plug-ins registered as the host registers them, first
// idle on the home screen (before anything of the world is made in this process), then signed in
// to the devstack world (token service and feed in this process) with simulated players speaking,
// all within hearing range and so all subscribed.
//
//   tests/livekit/with_livekit_server.sh .tools/bin/server devstack/livekit/livekit.yaml --
//       bash tests/support/with_keyring.sh build/release/app_memory_bench [players]
//
// The sign-in goes through the page's own properties and invokables, as the screen's controls do.
// With TV_MEMORY_SPLIT set, each span also lists the largest mappings by file.

#include "bench/app/composed_program.h"
#include "bench/support/xvfb.h"
#include "devstack/livekit/sim_player_process.h"
#include "devstack/world/world.h"
#include "host/linux/allocator_arenas.h"
#include "tests/support/flow.h"
#include "tests/support/pulse_server.h"
#include "tests/support/test_ca.h"

#include <QFile>
#include <QGuiApplication>
#include <QHash>
#include <QHostAddress>
#include <QQuickWindow>
#include <QSGRendererInterface>
#include <QTcpServer>
#include <QTemporaryDir>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <optional>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

using namespace tesselvoice;
using namespace std::chrono_literals;

namespace {

/// VmRSS of this process, in MiB.
double residentMiB()
{
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray& line : status.readAll().split('\n')) {
        if (line.startsWith("VmRSS:"))
            return line.mid(6).trimmed().split(' ').value(0).toDouble() / 1024.0;
    }
    return -1;
}

/// Of the resident size: anonymous memory (the program's own heap and stacks), and the pages of
/// the software OpenGL stack (Mesa's llvmpipe and its LLVM), which a machine with a graphics
/// driver does not load.
struct Breakdown {
    double anonymousMiB = 0;
    double softwareGlMiB = 0;
};
Breakdown breakdown()
{
    Breakdown b;
    QFile smaps(QStringLiteral("/proc/self/smaps"));
    if (!smaps.open(QIODevice::ReadOnly))
        return b;
    bool softwareGl = false;
    for (const QByteArray& line : smaps.readAll().split('\n')) {
        if (!line.isEmpty() && QByteArray("0123456789abcdef").contains(line.front()) && line.contains('-')) {
            softwareGl = line.contains("libLLVM") || line.contains("/dri/");
        } else if (line.startsWith("Rss:") && softwareGl) {
            b.softwareGlMiB += line.mid(4).trimmed().split(' ').value(0).toDouble() / 1024.0;
        } else if (line.startsWith("Anonymous:")) {
            b.anonymousMiB += line.mid(10).trimmed().split(' ').value(0).toDouble() / 1024.0;
        }
    }
    return b;
}

/// The process's proportional set size (its share of every shared page), in MiB.
double proportionalMiB()
{
    QFile rollup(QStringLiteral("/proc/self/smaps_rollup"));
    if (!rollup.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray& line : rollup.readAll().split('\n')) {
        if (line.startsWith("Pss:"))
            return line.mid(4).trimmed().split(' ').value(0).toDouble() / 1024.0;
    }
    return -1;
}

/// Where the resident memory is, by mapped file (anonymous memory and the heap under their own
/// names): the largest `count`, in MiB, resident and proportional.
void printSplit(const char* what, int count)
{
    QFile smaps(QStringLiteral("/proc/self/smaps"));
    if (!smaps.open(QIODevice::ReadOnly))
        return;
    QHash<QByteArray, std::pair<double, double>> byName;
    QByteArray name;
    for (const QByteArray& line : smaps.readAll().split('\n')) {
        if (!line.isEmpty() && QByteArray("0123456789abcdef").contains(line.front()) && line.contains('-')) {
            const QList<QByteArray> fields = line.simplified().split(' ');
            name = fields.size() > 5 ? fields.mid(5).join(' ') : QByteArray("[anonymous]");
            if (name.contains("/"))
                name = name.mid(name.lastIndexOf('/') + 1);
        } else if (line.startsWith("Rss:")) {
            byName[name].first += line.mid(4).trimmed().split(' ').value(0).toDouble() / 1024.0;
        } else if (line.startsWith("Pss:")) {
            byName[name].second += line.mid(4).trimmed().split(' ').value(0).toDouble() / 1024.0;
        }
    }
    std::vector<std::pair<double, QByteArray>> order;
    for (auto it = byName.cbegin(); it != byName.cend(); ++it)
        order.emplace_back(it->first, it.key());
    std::sort(order.begin(), order.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
    std::printf("  %s, the largest mappings (MiB resident / proportional):\n", what);
    for (int i = 0; i < count && i < static_cast<int>(order.size()); ++i)
        std::printf("    %6.1f %6.1f  %s\n", order[static_cast<size_t>(i)].first,
                    byName.value(order[static_cast<size_t>(i)].second).second,
                    order[static_cast<size_t>(i)].second.constData());
}

struct Sample {
    double residentMiB = 0;
    double proportionalMiB = 0;
    Breakdown parts;
};

/// The sample with the largest resident size over `span`, taken twice a second while the loop runs.
Sample peakOver(std::chrono::milliseconds span)
{
    Sample peak{residentMiB(), proportionalMiB(), breakdown()};
    for (auto waited = 0ms; waited < span; waited += 500ms) {
        test::drainEvents(500ms);
        if (const double now = residentMiB(); now > peak.residentMiB)
            peak = {now, proportionalMiB(), breakdown()};
    }
    return peak;
}

void print(const char* what, const Sample& sample)
{
    std::printf("  %-54s %6.1f MiB resident (%5.1f proportional): %5.1f anonymous, %5.1f software OpenGL, "
                "%5.1f without it\n",
                what, sample.residentMiB, sample.proportionalMiB, sample.parts.anonymousMiB, sample.parts.softwareGlMiB,
                sample.residentMiB - sample.parts.softwareGlMiB);
}

int run(int argc, char** argv, const std::string& display)
{
    using bench::ComposedProgram;
    const int playerCount = argc > 1 ? std::atoi(argv[1]) : 10;
    setenv("DISPLAY", display.c_str(), 1);
    QGuiApplication app(argc, argv);
    QGuiApplication::setApplicationName(QStringLiteral("TesselVoice"));
    ComposedProgram::chooseSceneGraph();

    const auto server = devstack::LiveKitServerEnv::fromEnvironment();
    if (!server) {
        std::fprintf(stderr, "run through tests/livekit/with_livekit_server.sh\n");
        return 2;
    }
    test::PulseServer pulse;

    // The idle figure is the program's alone: the world, its TLS and the test CA (made with
    // OpenSSL in this process) come after it. The program is told now where they will be: a port
    // taken and given back, and the CA file it reads when it first connects.
    quint16 port = 0;
    {
        QTcpServer probe;
        if (!probe.listen(QHostAddress::LocalHost, 0)) {
            std::fprintf(stderr, "no free port\n");
            return 1;
        }
        port = probe.serverPort();
    }
    QTemporaryDir folder;
    const QString caFile = folder.filePath(QStringLiteral("ca.pem"));
    qputenv("TESSELVOICE_SERVICE_HOST", QStringLiteral("127.0.0.1:%1").arg(port).toUtf8());
    qputenv("TESSELVOICE_CA_FILE", caFile.toUtf8());
    ComposedProgram program;
    if (!program.start(QStringLiteral(TV_DATA_DIR))) {
        std::fprintf(stderr, "%s\n", qPrintable(program.error()));
        return 1;
    }
    test::drainEvents(3s);
    const Sample idle = peakOver(5s);
    const bool split = !qEnvironmentVariableIsEmpty("TV_MEMORY_SPLIT");
    if (split)
        printSplit("idle", 24);

    // The world, with every walker a few hundred units from the players who sign in.
    if (!QFile::copy(test::TestCa::instance().caFile(), caFile)) {
        std::fprintf(stderr, "cannot write the CA file\n");
        return 1;
    }
    QString whispered;
    devstack::WorldOptions options;
    options.port = port;
    options.tls = test::TestCa::instance().serverConfiguration();
    options.livekitUrl = server->url;
    options.apiKey = server->apiKey;
    options.apiSecret = server->apiSecret;
    options.onCode = [&](const QString&, const QString& code) { whispered = code; };
    std::vector<devstack::Walker> walkers;
    std::vector<std::unique_ptr<devstack::SimPlayerProcess>> players;
    for (int i = 0; i < playerCount; ++i) {
        const QString identity = QStringLiteral("%1-000-000").arg(200 + i);
        walkers.push_back({identity, false, 100.0 + 20 * i, 300.0 + 20 * i, 30.0 + i});
        players.push_back(std::make_unique<devstack::SimPlayerProcess>(
            *server, identity, QStringList{"--sine", QString::number(300 + 40 * i), "--room", "gwd-production-main"}));
    }
    devstack::World world(options, walkers);
    if (!world.start()) {
        std::fprintf(stderr, "the world cannot listen on port %u\n", unsigned(port));
        return 1;
    }
    for (auto& player : players) {
        if (!player->waitForLine(QStringLiteral("published"))) {
            std::fprintf(stderr, "a simulated player did not publish: %s\n", qPrintable(player->errorOutput()));
            return 1;
        }
    }

    if (!program.signIn([&] { return whispered; })) {
        std::fprintf(stderr, "%s\n", qPrintable(program.error()));
        return 1;
    }
    test::drainEvents(5s); // every player subscribed and its stream playing
    const Sample connected = peakOver(15s);
    if (split)
        printSplit("connected", 24);
    const int heard = program.playerCount();

    const bool software =
        program.controller().view()->rendererInterface()->graphicsApi() == QSGRendererInterface::Software;
    std::printf("resident memory of the whole program in one process (engine, module, plug-ins, X11 window),\n"
                "drawn with the %s scene graph%s, the largest sample of each span; idle before the\n"
                "world and the test CA are made in this process, connected with them:\n",
                software ? "software" : "OpenGL",
                ComposedProgram::sceneGraphChosenInEnvironment() ? " (chosen in the environment)" : "");
    print("idle on the home screen (5 s):", idle);
    const QByteArray label =
        QStringLiteral("connected, %1 players speaking, feed lists %2 (15 s):").arg(playerCount).arg(heard).toUtf8();
    print(label.constData(), connected);
    program.leave();
    for (auto& player : players)
        player->quit();
    return 0;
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
