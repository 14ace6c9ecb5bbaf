// A steady mixer pass: every participant in range already subscribed at its volume, every one out
// of range already silent and unsubscribed, the positions unchanged. Such a pass must cost no
// media calls (counted) and grow linearly with the number of participants.

#include "app/proximity/proximity_mixer.h"
#include "tests/support/fake_room.h"

#include <QCoreApplication>
#include <QEventLoop>

#include <benchmark/benchmark.h>

#include <algorithm>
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
