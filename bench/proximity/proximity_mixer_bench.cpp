// A steady mixer pass: every participant in range already subscribed at its volume, every one out
// of range already silent and unsubscribed, the positions unchanged. Such a pass must cost no
// media calls (counted) and grow linearly with the number of participants. And the pass after a
// feed message, which brings new positions (the same ones, or some moved) every time.

#include "app/proximity/positions_message.h"
#include "app/proximity/proximity_mixer.h"
#include "bench/proximity/proximity_scene.h"
#include "tests/support/fake_room.h"

#include <QCoreApplication>
#include <QEventLoop>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <vector>

namespace {

using namespace tesselvoice;
using tesselvoice::test::FakeRoom;

void settle(const ProximityMixer& mixer)
{
    for (int i = 0; i < 20 || mixer.reconcileRunning(); ++i)
        QCoreApplication::processEvents(QEventLoop::AllEvents);
}

void BM_SteadyMixerPass(benchmark::State& bench)
{
    const int participants = static_cast<int>(bench.range(0));
    const int positions = participants * 5;
    const auto now = WallClock::now();

    auto mixer = ProximityMixer::create([now] { return now; });
    auto room = FakeRoom::create();
    mixer->setRoom(room, QStringLiteral("100-000-000"));
    std::weak_ptr<ProximityMixer> weak = mixer;
    auto cancelEvents = room->listen([weak](const RoomEvent& event) {
        if (auto m = weak.lock())
            m->handleRoomEvent(event);
    });

    // Players on a line 150 units apart: the first ~66 are in range at one of the four volumes,
    // the rest are silent; every other id comes without dashes, as a feed sending numbers would.
    PlayerPositions feed;
    feed.insertOrAssign(QStringLiteral("100000000"), {0, 0, 0});
    for (int i = 1; i < positions; ++i) {
        const QString digits = QString::number(100000000 + i);
        const QString id = i % 2 ? digits : digits.left(3) + u'-' + digits.mid(3, 3) + u'-' + digits.right(3);
        feed.insertOrAssign(id, {i * 150.0, 0, 0});
    }
    for (int i = 1; i <= participants; ++i) {
        const QString digits = QString::number(100000000 + i);
        room->addParticipant(digits.left(3) + u'-' + digits.mid(3, 3) + u'-' + digits.right(3))
            ->addAudioPublication(QStringLiteral("TR_%1").arg(i));
    }
    mixer->setPositions(std::move(feed), now);

    // Reach the steady scene: subscribed tracks arrive and get their volumes.
    for (int round = 0; round < 3; ++round) {
        mixer->apply();
        settle(*mixer);
    }
    room->clearCalls();

    for (auto _ : bench) {
        auto pass = mixer->apply();
        if (!pass.isReady())
            bench.SkipWithError("a steady pass waited on the room");
    }

    bench.counters["media_calls_per_pass"] =
        benchmark::Counter(static_cast<double>(room->mixerCalls().size()) / static_cast<double>(bench.iterations()));
    bench.counters["audible"] = static_cast<double>(mixer->appliedVolumes().size());
    bench.counters["participants"] = participants;
    bench.counters["positions"] = positions;
    (void)cancelEvents();
}

/// The pass that follows a feed message: every message is decoded into new positions (outside the
/// time measured), then one pass is timed. 200 participants among the message's players, all at
/// their volumes already; the second argument is the share of players (in percent) that moved
/// since the message before, none across a volume step, so no pass should call the room.
void BM_MixerPassAfterMessage(benchmark::State& bench)
{
    const int players = static_cast<int>(bench.range(0));
    const int movedPercent = static_cast<int>(bench.range(1));
    constexpr int kParticipants = 200;
    auto mixer = ProximityMixer::create();
    auto room = FakeRoom::create();
    for (int i = 1; i <= kParticipants; ++i)
        room->addParticipant(benchmark_scene::dashedId(i))->addAudioPublication(QStringLiteral("TR_%1").arg(i));
    mixer->setRoom(room, benchmark_scene::dashedId(0));
    std::weak_ptr<ProximityMixer> weak = mixer;
    auto cancelEvents = room->listen([weak](const RoomEvent& event) {
        if (auto m = weak.lock())
            m->handleRoomEvent(event);
    });
    const std::string messages[2] = {benchmark_scene::sceneMessage(players, movedPercent, 0),
                                     benchmark_scene::sceneMessage(players, movedPercent, 1)};
    const auto receive = [&](int64_t round) {
        auto message = positions::decodePositionsMessage(std::string_view(messages[round % 2]));
        mixer->setPositions(std::move(message->players), WallClock::now());
    };
    for (int round = 0; round < 3; ++round) {
        receive(round);
        mixer->apply();
        settle(*mixer);
    }
    room->clearCalls();

    int64_t round = 0;
    for (auto _ : bench) {
        receive(++round);
        const auto start = std::chrono::steady_clock::now();
        auto pass = mixer->apply();
        const auto end = std::chrono::steady_clock::now();
        if (!pass.isReady()) {
            bench.SkipWithError("the pass waited on the room");
            break;
        }
        bench.SetIterationTime(std::chrono::duration<double>(end - start).count());
    }
    bench.counters["media_calls_per_pass"] =
        benchmark::Counter(static_cast<double>(room->mixerCalls().size()) / static_cast<double>(bench.iterations()));
    bench.counters["audible"] = static_cast<double>(mixer->appliedVolumes().size());
    bench.counters["participants"] = kParticipants;
    (void)cancelEvents();
}

} // namespace

static double minimum(const std::vector<double>& v)
{
    return *std::min_element(v.begin(), v.end());
}

BENCHMARK(BM_SteadyMixerPass)
    ->Arg(10)
    ->Arg(100)
    ->Arg(200)
    ->Arg(1000)
    ->Arg(10000)
    ->Unit(benchmark::kMicrosecond)
    ->ComputeStatistics("min", minimum);
BENCHMARK(BM_MixerPassAfterMessage)
    ->Args({1000, 0})
    ->Args({1000, 10})
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond)
    ->ComputeStatistics("min", minimum);
