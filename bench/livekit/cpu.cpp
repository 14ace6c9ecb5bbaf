// CPU of the program's media path with ten simulated players speaking and all of them subscribed,
// plus our own microphone published: the room client, the engine library decoding ten streams and
// encoding one, and the real audio engine (capture from PulseAudio's virtual microphone, the
// echo canceller fed from the playout tap, the mix played on a null sink). Beside it, in the same
// room at the same time, a listener on LiveKit's own Python SDK (the same engine library) that
// subscribes to the same ten tracks, consumes their frames and publishes a microphone: the peer.
// The players run in processes of their own and are not counted.
//
//   tests/livekit/with_livekit_server.sh .tools/bin/server devstack/livekit/livekit.yaml --
//       tests/support/pulse_session.sh run -- build/release/livekit_cpu_bench [players] [seconds] [tones|speech]
//       [always-on]
//
// "speech" says each tone in syllables, 300 ms of 1 s (about 30 % talk; the players send with DTX).
// Our microphone hears nothing (the private PulseAudio server's virtual microphone); "always-on"
// hands every frame of that silence to the engine, as the client did before it held silence back.
// With 0 players it measures a call with nobody talking.
// Prints each side's CPU over the same span as a percentage of one core, ours by thread, and the
// playout counters of our streams.

#include "bench/livekit/process_cpu.h"
#include "devstack/livekit/sim_player_process.h"
#include "plugins/livekit_room/livekit_room.h"
#include "plugins/livekit_room/livekit_room_plugin.h"
#include "plugins/webrtc_media/qt_audio_engine.h"
#include "tests/support/flow.h"
#include "tests/support/processor_time.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QProcess>

#include <cstdio>
#include <string_view>

using namespace tesselvoice;

namespace {

int run(int playerCount, int seconds, bool speech, bool alwaysOn)
{
    auto server = devstack::LiveKitServerEnv::fromEnvironment();
    if (!server) {
        std::fprintf(stderr, "run through tests/livekit/with_livekit_server.sh\n");
        return 2;
    }
    const QString roomName = QStringLiteral("cpu-bench");
    std::vector<std::unique_ptr<devstack::SimPlayerProcess>> players;
    players.reserve(static_cast<size_t>(playerCount));
    for (int i = 0; i < playerCount; ++i) {
        QStringList arguments{"--sine", QString::number(300 + 50 * i), "--room", roomName};
        if (speech)
            arguments << "--syllables"
                      << "300"
                      << "--pauses"
                      << "700";
        players.push_back(std::make_unique<devstack::SimPlayerProcess>(*server, QStringLiteral("player-%1").arg(i),
                                                                       arguments));
    }
    for (auto& player : players)
        if (!player->waitForLine("published")) {
            std::fprintf(stderr, "%s did not publish\n", qPrintable(player->identity()));
            return 1;
        }

    auto audio = std::make_shared<media::QtAudioEngine>();
    auto options = livekit::clientOptionsFromEnvironment();
    options.sendSilence = alwaysOn;
    livekit::LiveKitRoom room(audio, options);
    test::runFlow(room.connect(server->url, server->token("measured", roomName), RoomOptions{}),
                  std::chrono::seconds(20));
    test::runFlow(room.localParticipant()->setMicrophoneEnabled(true), std::chrono::seconds(15));
    const bool allPublished = test::waitUntil([&] {
        int count = 0;
        for (const auto& p : room.remoteParticipants())
            count += int(p->audioTrackPublications().size());
        return count >= playerCount;
    });
    if (!allPublished)
        return 1;
    for (const auto& p : room.remoteParticipants())
        for (const auto& publication : p->audioTrackPublications())
            test::runFlow(publication->subscribe());
    const bool allSubscribed = test::waitUntil(
        [&] {
            int count = 0;
            for (const auto& p : room.remoteParticipants())
                for (const auto& publication : p->audioTrackPublications())
                    count += publication->track() ? 1 : 0;
            return count >= playerCount;
        },
        std::chrono::seconds(20));
    if (!allSubscribed) {
        std::fprintf(stderr, "not every track arrived\n");
        return 1;
    }
    for (const auto& p : room.remoteParticipants())
        for (const auto& publication : p->audioTrackPublications())
            if (auto track = publication->track())
                test::runFlow(track->setVolume(0.5));

    // The peer joins the same room and takes the same tracks.
    QProcess peer;
    peer.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    peer.start(QStringLiteral(TV_PEER_PYTHON),
               {QStringLiteral(TV_PEER_LISTENER), server->url, server->token("peer", roomName),
                QString::number(playerCount), QString::number(seconds), QStringLiteral("--microphone")});
    const auto peerLine = [&](const char* prefix, int timeoutMs) -> QString {
        QElapsedTimer clock;
        clock.start();
        while (clock.elapsed() < timeoutMs) {
            if (peer.canReadLine()) {
                const QString line = QString::fromUtf8(peer.readLine()).trimmed();
                if (line.startsWith(QLatin1String(prefix)))
                    return line;
                continue;
            }
            test::drainEvents(std::chrono::milliseconds(20));
        }
        return {};
    };
    if (peerLine("ready", 30000).isEmpty()) {
        std::fprintf(stderr, "the peer (%s) did not get ready; run scripts/setup\n", TV_PEER_PYTHON);
        return 1;
    }

    test::drainEvents(std::chrono::seconds(3)); // warm-up, as the peer's
    QElapsedTimer wall;
    wall.start();
    const double cpuBefore = bench::processCpuSeconds();
    const auto threadsBefore = bench::threadCpuSeconds();
    const auto statsBefore = audio->playoutStats();
    const uint64_t outputUnderrunsBefore = audio->outputUnderruns();
    const auto sentBefore = livekit::sentMicrophoneFrames();
    const double processingBefore = livekit::audioProcessingCpuSeconds();
    const auto processorsBefore = test::ProcessorTime::now();
    test::drainEvents(std::chrono::seconds(seconds));
    const double stolen = test::ProcessorTime::now().stolenShareSince(processorsBefore);
    const double processing = livekit::audioProcessingCpuSeconds() - processingBefore;
    const auto sentAfter = livekit::sentMicrophoneFrames();
    const double cpu = bench::processCpuSeconds() - cpuBefore;
    const auto threadsAfter = bench::threadCpuSeconds();
    const double elapsed = double(wall.elapsed()) / 1000.0;
    const auto statsAfter = audio->playoutStats();
    const QString peerResult = peerLine("cpu ", 20000);

    std::printf("%d players %s, all subscribed, own microphone published (silent, %s), %.1f s measured; the host "
                "took %.1f %% of the processors' time meanwhile\n",
                playerCount, speech ? "speaking in syllables (30 % talk, DTX)" : "each sending a steady tone",
                alwaysOn ? "every frame sent" : "silence held back", elapsed, 100.0 * stolen);
    const double ours = 100.0 * cpu / elapsed;
    std::printf("  ours: CPU %.2f %% of one core (%.2f s of CPU)\n", ours, cpu);
    std::printf("    by thread (%% of one core):");
    double ownThreads = 0;
    for (const auto& [name, after] : threadsAfter) {
        const auto before = threadsBefore.find(name);
        const double share = 100.0 * (after - (before == threadsBefore.end() ? 0.0 : before->second)) / elapsed;
        if (name == QLatin1String("tv-capture") || name == QLatin1String("tv-playout") ||
            name == QLatin1String("livekit_cpu_ben"))
            ownThreads += share;
        if (share >= 0.1)
            std::printf("  %s %.1f", qPrintable(name), share);
    }
    std::printf("\n    our own threads (main, tv-capture, tv-playout): %.2f %% of one core\n", ownThreads);
    const double processingShare = 100.0 * processing / elapsed;
    std::printf("      of which the engine's echo canceller and noise suppressor, run on tv-capture: %.2f %%; "
                "our own code: %.2f %%\n",
                processingShare, ownThreads - processingShare);
    uint64_t played = 0, concealed = 0, dropped = 0, underruns = 0;
    for (size_t i = 0; i < statsAfter.size() && i < statsBefore.size(); ++i) {
        played += statsAfter[i].played - statsBefore[i].played;
        concealed += statsAfter[i].concealed - statsBefore[i].concealed;
        dropped += statsAfter[i].dropped - statsBefore[i].dropped;
        underruns += statsAfter[i].underruns - statsBefore[i].underruns;
    }
    std::printf("    playout: %.1f s played per stream, %.3f %% concealed, %llu dropped, %llu underruns; the output "
                "device ran dry %llu times\n",
                double(played) / double(std::max<size_t>(1, statsAfter.size())) / media::kSampleRate,
                played ? 100.0 * double(concealed) / double(played) : 0.0, static_cast<unsigned long long>(dropped),
                static_cast<unsigned long long>(underruns),
                static_cast<unsigned long long>(audio->outputUnderruns() - outputUnderrunsBefore));
    std::printf("    microphone: %llu frames sent (%.1f per second), %llu refused\n",
                static_cast<unsigned long long>(sentAfter.sent - sentBefore.sent),
                double(sentAfter.sent - sentBefore.sent) / elapsed,
                static_cast<unsigned long long>(sentAfter.refused - sentBefore.refused));
    if (peerResult.isEmpty()) {
        std::printf("  peer: no figure\n");
    } else {
        const double theirs = peerResult.section(' ', 1, 1).toDouble();
        std::printf("  peer (LiveKit Python SDK, same engine): CPU %.2f %% of one core, %s frames/s consumed\n", theirs,
                    qPrintable(peerResult.section(' ', 3, 3)));
        std::printf("  ours / peer: %.2f\n", theirs > 0 ? ours / theirs : 0.0);
    }
    peer.waitForFinished(10000);
    if (peer.exitStatus() == QProcess::CrashExit || peer.exitCode() != 0)
        std::printf("  (the peer ended with %s %d after its figure was taken)\n",
                    peer.exitStatus() == QProcess::CrashExit ? "a crash, signal" : "exit code", peer.exitCode());
    test::runFlow(room.disconnect());
    for (auto& player : players) {
        if (!player->quit())
            std::printf("  (%s did not end cleanly: %s)\n", qPrintable(player->identity()),
                        qPrintable(player->errorOutput().section('\n', 0, 1).simplified()));
    }
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    // Figures go out line by line: Qt 6.4's PulseAudio engine can abort the process while it
    // shuts down (QTBUG-125213), and a buffered report would go with it.
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    QCoreApplication app(argc, argv);
    const int players = argc > 1 ? std::atoi(argv[1]) : 10;
    const int seconds = argc > 2 ? std::atoi(argv[2]) : 20;
    const bool speech = argc > 3 && std::string_view(argv[3]) == "speech";
    const bool alwaysOn = argc > 4 && std::string_view(argv[4]) == "always-on";
    try {
        return run(players, seconds, speech, alwaysOn);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "livekit_cpu_bench: %s\n", e.what());
        return 1;
    }
}
