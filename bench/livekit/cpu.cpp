// CPU of the program's side with ten simulated players speaking (a tone each) and all of them
// subscribed, plus our own microphone published: the room client and the engine library, decoding
// ten streams into playout streams and encoding one. The players run in processes of their own
// and are not counted.
//
//   tests/livekit/with_livekit_server.sh .tools/bin/server devstack/livekit/livekit.yaml
//       -- build/release/livekit_cpu_bench [players] [seconds]
//
// Prints the process's CPU time over the measured span as a percentage of one core.

#include "devstack/livekit/signal_audio.h"
#include "devstack/livekit/sim_player_process.h"
#include "plugins/livekit_room/livekit_room.h"
#include "plugins/livekit_room/livekit_room_plugin.h"
#include "tests/support/flow.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>

#include <map>
#include <unistd.h>

#include <sys/resource.h>

#include <cstdio>

using namespace tesselvoice;

namespace {

double cpuSeconds()
{
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// CPU seconds per thread name, from /proc/self/task/*/stat, to see where the time goes.
std::map<QString, double> threadSeconds()
{
    std::map<QString, double> byName;
    const double ticks = double(sysconf(_SC_CLK_TCK));
    for (const QString& tid : QDir("/proc/self/task").entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        QFile stat("/proc/self/task/" + tid + "/stat");
        if (!stat.open(QIODevice::ReadOnly))
            continue;
        const QString line = QString::fromLatin1(stat.readAll());
        const qsizetype open = line.indexOf('('), close = line.lastIndexOf(')');
        const QString name = line.mid(open + 1, close - open - 1);
        const QStringList rest = line.mid(close + 2).split(' ');
        // After the name: state is field 3, utime 14 and stime 15 (1-based over the whole line).
        byName[name] += (rest.value(11).toDouble() + rest.value(12).toDouble()) / ticks;
    }
    return byName;
}

int run(int playerCount, int seconds)
{
    auto server = devstack::LiveKitServerEnv::fromEnvironment();
    if (!server) {
        std::fprintf(stderr, "run through tests/livekit/with_livekit_server.sh\n");
        return 2;
    }
    const QString roomName = QStringLiteral("cpu-bench");
    std::vector<std::unique_ptr<devstack::SimPlayerProcess>> players;
    players.reserve(static_cast<size_t>(playerCount));
    for (int i = 0; i < playerCount; ++i)
        players.push_back(std::make_unique<devstack::SimPlayerProcess>(
            *server, QStringLiteral("player-%1").arg(i),
            QStringList{"--sine", QString::number(300 + 50 * i), "--room", roomName}));
    for (auto& player : players)
        if (!player->waitForLine("published")) {
            std::fprintf(stderr, "%s did not publish\n", qPrintable(player->identity()));
            return 1;
        }

    auto audio = std::make_shared<devstack::SignalAudioEngine>(
        devstack::Signal{.kind = devstack::Signal::Kind::Sine, .frequency = 880, .amplitude = 0.3});
    livekit::LiveKitRoom room(audio, livekit::clientOptionsFromEnvironment());
    test::runFlow(room.connect(server->url, server->token("measured", roomName), RoomOptions{}),
                  std::chrono::seconds(20));
    test::runFlow(room.localParticipant()->setMicrophoneEnabled(true), std::chrono::seconds(15));
    const bool allPublished = test::waitUntil([&] {
        int count = 0;
        for (const auto& p : room.remoteParticipants())
            count += int(p->audioTrackPublications().size());
        return count == playerCount;
    });
    if (!allPublished)
        return 1;
    for (const auto& p : room.remoteParticipants())
        for (const auto& publication : p->audioTrackPublications())
            test::runFlow(publication->subscribe());
    const bool allSubscribed =
        test::waitUntil([&] { return int(audio->streams().size()) == playerCount; }, std::chrono::seconds(20));
    if (!allSubscribed) {
        std::fprintf(stderr, "only %zu of %d tracks arrived\n", audio->streams().size(), playerCount);
        return 1;
    }

    test::drainEvents(std::chrono::seconds(3)); // warm-up
    QElapsedTimer wall;
    wall.start();
    const double cpuBefore = cpuSeconds();
    const auto threadsBefore = threadSeconds();
    int64_t samplesBefore = 0;
    for (const auto& s : audio->streams())
        samplesBefore += s->samplesReceived();
    test::drainEvents(std::chrono::seconds(seconds));
    const double cpu = cpuSeconds() - cpuBefore;
    const auto threadsAfter = threadSeconds();
    const double elapsed = double(wall.elapsed()) / 1000.0;
    int64_t samples = -samplesBefore;
    for (const auto& s : audio->streams())
        samples += s->samplesReceived();

    std::printf("%d players speaking and subscribed, own microphone published, %.1f s measured\n", playerCount,
                elapsed);
    std::printf("  CPU %.2f %% of one core (%.2f s of CPU)\n", 100.0 * cpu / elapsed, cpu);
    std::printf("  decoded %.1f s of audio per stream on average (real time would be %.1f s)\n",
                double(samples) / playerCount / 48000.0, elapsed);
    std::printf("  by thread (%% of one core):");
    for (const auto& [name, after] : threadsAfter) {
        const auto before = threadsBefore.find(name);
        const double share = 100.0 * (after - (before == threadsBefore.end() ? 0.0 : before->second)) / elapsed;
        if (share >= 0.1)
            std::printf("  %s %.1f", qPrintable(name), share);
    }
    std::printf("\n");
    test::runFlow(room.disconnect());
    for (auto& player : players)
        player->quit();
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    const int players = argc > 1 ? std::atoi(argv[1]) : 10;
    const int seconds = argc > 2 ? std::atoi(argv[2]) : 20;
    try {
        return run(players, seconds);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "livekit_cpu_bench: %s\n", e.what());
        return 1;
    }
}
