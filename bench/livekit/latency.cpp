// Mouth-to-ear latency through a local livekit-server: a simulated player publishes a click every
// 500 ms; this program, on the real room client, subscribes and notes when each click's decoded
// audio reaches the playout stream. Both sides take monotonic timestamps themselves (the null
// sink's clock runs slow on these machines, so no time is read from the audio server).
//
//   tests/livekit/with_livekit_server.sh .tools/bin/server devstack/livekit/livekit.yaml
//       -- build/release/livekit_latency_bench [clicks]
//
// Prints the count, median, 95th percentile and worst of capture-to-playout-stream latency.
// Not included: the output device's own buffer after the mixer (see the audio engine's figure).

#include "devstack/livekit/signal_audio.h"
#include "devstack/livekit/sim_player_process.h"
#include "plugins/livekit_room/livekit_room.h"
#include "plugins/livekit_room/livekit_room_plugin.h"
#include "tests/support/flow.h"

#include <QCoreApplication>

#include <algorithm>
#include <cstdio>

using namespace tesselvoice;

namespace {

double percentile(std::vector<double> values, double p)
{
    std::sort(values.begin(), values.end());
    const double rank = p * double(values.size() - 1);
    const auto low = static_cast<size_t>(rank);
    const size_t high = std::min(low + 1, values.size() - 1);
    return values[low] + (values[high] - values[low]) * (rank - double(low));
}

int run(int wantedClicks)
{
    auto server = devstack::LiveKitServerEnv::fromEnvironment();
    if (!server) {
        std::fprintf(stderr, "run through tests/livekit/with_livekit_server.sh\n");
        return 2;
    }
    const QString roomName = QStringLiteral("latency-bench");
    devstack::SimPlayerProcess clicker(*server, "clicker",
                                       {"--clicks", "500", "--amplitude", "0.5", "--room", roomName});
    if (!clicker.waitForLine("published")) {
        std::fprintf(stderr, "the simulated player did not publish: %s\n", qPrintable(clicker.errorOutput()));
        return 1;
    }
    auto audio = std::make_shared<devstack::SignalAudioEngine>();
    livekit::LiveKitRoom room(audio, livekit::clientOptionsFromEnvironment());
    test::runFlow(room.connect(server->url, server->token("listener", roomName), RoomOptions{}),
                  std::chrono::seconds(20));
    std::shared_ptr<RemoteTrackPublication> publication;
    test::waitUntil([&] {
        for (const auto& p : room.remoteParticipants())
            if (!p->audioTrackPublications().empty())
                publication = p->audioTrackPublications().front();
        return publication != nullptr;
    });
    if (!publication)
        return 1;
    test::runFlow(publication->subscribe());
    if (!test::waitUntil([&] { return publication->track() != nullptr; }) || audio->streams().empty())
        return 1;
    const auto stream = audio->streams().back();

    // Let the jitter buffer settle, then measure from the clicks that follow.
    test::drainEvents(std::chrono::seconds(2));
    clicker.skipReported();
    std::vector<int64_t> clicks;
    while (int(clicks.size()) < wantedClicks + 1) {
        auto line = clicker.waitForLine("click ", std::chrono::seconds(5));
        if (!line)
            break;
        clicks.push_back(line->section(' ', 1).toLongLong());
    }
    test::drainEvents(std::chrono::milliseconds(600));
    const auto onsets = stream->onsets();

    std::vector<double> latencies;
    for (int64_t click : clicks) {
        auto it = std::lower_bound(onsets.begin(), onsets.end(), click);
        if (it != onsets.end() && *it - click < 400'000'000)
            latencies.push_back(double(*it - click) / 1e6);
    }
    test::runFlow(room.disconnect());
    clicker.quit();
    if (latencies.empty()) {
        std::fprintf(stderr, "no click came through\n");
        return 1;
    }
    std::printf("mouth-to-ear (capture handoff -> decoded at the playout stream), %zu of %zu clicks\n",
                latencies.size(), clicks.size());
    std::printf("  median %.1f ms   p95 %.1f ms   max %.1f ms\n", percentile(latencies, 0.5),
                percentile(latencies, 0.95), *std::max_element(latencies.begin(), latencies.end()));
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    const int clicks = argc > 1 ? std::atoi(argv[1]) : 40;
    try {
        return run(clicks);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "livekit_latency_bench: %s\n", e.what());
        return 1;
    }
}
