// The speech check's near end: the program's media path as the host composes it (the audio
// engine's and the room client's plug-ins, with the room client's processing of the microphone)
// in a room on a local livekit-server, with a far player on LiveKit's Python SDK
// (far_player.py, which runs the call: see there). This side joins as "near", turns its
// microphone on, subscribes to the far player at full volume and stays until the far player has
// run its script; bench/speech/judge.py then reads what was recorded.
//
//   tests/livekit/with_livekit_server.sh .tools/bin/server devstack/livekit/livekit.yaml --
//       tests/support/pulse_session.sh run -- build/release/speech_bench SPEECH_DIR OUT_DIR
//
// Prints the host's share of the machine over the call and the load average at each phase.

#include "app/platform/media_room.h"
#include "app/platform/service_keys.h"
#include "devstack/livekit/sim_player_process.h"
#include "engine/binary_messenger.h"
#include "engine/plugin_registrar.h"
#include "engine/service_registry.h"
#include "plugins/livekit_room/livekit_room_plugin.h"
#include "plugins/webrtc_media/webrtc_media_plugin.h"
#include "tests/support/flow.h"
#include "tests/support/processor_time.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>

#include <cstdio>

using namespace tesselvoice;
using namespace std::chrono_literals;

namespace {

QString loadAverage()
{
    QFile file(QStringLiteral("/proc/loadavg"));
    if (!file.open(QIODevice::ReadOnly))
        return QStringLiteral("?");
    return QString::fromLatin1(file.readAll()).section(QLatin1Char(' '), 0, 0);
}

int run(const QString& speechDir, const QString& outDir)
{
    auto server = devstack::LiveKitServerEnv::fromEnvironment();
    if (!server) {
        std::fprintf(stderr, "run through tests/livekit/with_livekit_server.sh\n");
        return 2;
    }
    const QString roomName = QStringLiteral("speech-bench");

    engine::Messenger messenger;
    engine::ServiceRegistry services;
    engine::PluginRegistrar media(QStringLiteral("webrtc_media"), messenger.hostSide(), services);
    RegisterWebrtcMediaPlugin(&media);
    engine::PluginRegistrar livekit(QStringLiteral("livekit_room"), messenger.hostSide(), services);
    RegisterLivekitRoomPlugin(&livekit);
    const auto room = services.find(kRoomFactoryService)->createRoom();

    QProcess far;
    far.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    far.start(QStringLiteral(TV_PEER_PYTHON), {QStringLiteral(TV_FAR_PLAYER), server->url,
                                               server->token(QStringLiteral("far"), roomName), speechDir, outDir});
    const auto farLine = [&](const QString& prefix, std::chrono::milliseconds timeout) -> QString {
        QElapsedTimer clock;
        clock.start();
        while (clock.elapsed() < timeout.count() && far.state() != QProcess::NotRunning) {
            if (far.canReadLine()) {
                const QString line = QString::fromUtf8(far.readLine()).trimmed();
                if (line.startsWith(prefix))
                    return line;
                continue;
            }
            test::drainEvents(20ms);
        }
        return far.canReadLine() ? QString::fromUtf8(far.readLine()).trimmed() : QString();
    };
    if (farLine(QStringLiteral("published"), 30s).isEmpty()) {
        std::fprintf(stderr, "the far player (%s) did not publish; run scripts/setup\n", TV_PEER_PYTHON);
        return 1;
    }

    test::runFlow(room->connect(server->url, server->token(QStringLiteral("near"), roomName), RoomOptions{}), 20s);
    std::shared_ptr<RemoteTrackPublication> publication;
    test::waitUntil([&] {
        for (const auto& participant : room->remoteParticipants())
            if (participant->identity() == QLatin1String("far") && !participant->audioTrackPublications().empty())
                publication = participant->audioTrackPublications().front();
        return publication != nullptr;
    });
    if (!publication) {
        std::fprintf(stderr, "the far player's track was not published to us\n");
        return 1;
    }
    test::runFlow(publication->subscribe());
    if (!test::waitUntil([&] { return publication->track() != nullptr; }, 20s)) {
        std::fprintf(stderr, "the far player's track did not arrive\n");
        return 1;
    }
    test::runFlow(publication->track()->setVolume(1.0));
    test::runFlow(room->localParticipant()->setMicrophoneEnabled(true), 15s);
    far.write("subscribed\n");

    const auto processorsBefore = test::ProcessorTime::now();
    QString loads = loadAverage();
    QElapsedTimer wall;
    wall.start();
    bool done = false;
    for (;;) {
        const QString line = farLine(QString(), 180s);
        if (line.isEmpty())
            break;
        if (line.startsWith(QLatin1String("phase ")))
            loads += QLatin1Char(' ') + loadAverage();
        if (line == QLatin1String("done")) {
            done = true;
            break;
        }
    }
    const double stolen = test::ProcessorTime::now().stolenShareSince(processorsBefore);
    far.waitForFinished(15000);
    test::runFlow(room->disconnect(), 10s);
    if (!done) {
        std::fprintf(stderr, "the far player stopped before the end of its script\n");
        return 1;
    }

    std::printf("call of %.0f s; the host took %.1f %% of the processors' time meanwhile; load average at "
                "each phase: %s\n",
                double(wall.elapsed()) / 1000.0, 100.0 * stolen, qPrintable(loads));
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    // Line by line: the report must not wait in a buffer if the audio engine ends the process
    // while it shuts down.
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    QCoreApplication app(argc, argv);
    if (argc != 3) {
        std::fprintf(stderr, "usage: speech_bench SPEECH_DIR OUT_DIR\n");
        return 2;
    }
    try {
        return run(QString::fromLocal8Bit(argv[1]), QString::fromLocal8Bit(argv[2]));
    } catch (const std::exception& e) {
        std::fprintf(stderr, "speech_bench: %s\n", e.what());
        return 1;
    }
}
