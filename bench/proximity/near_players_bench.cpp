// The pass after a feed message with the list of players near you kept up to date, as the
// connected view has it: the mixer publishes the players in range after working out their
// volumes, and the list model takes them in place. 200 participants among the message's players,
// 166 of them in range, all at their volumes already; the second argument is the share of players
// (in percent) that moved since the message before, none across a volume step. Beside it, the same
// pass without a list, to show what the list costs.

#include "app/connection/near_players_model.h"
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

void BM_PassAfterMessageWithNearList(benchmark::State& bench)
{
    const int players = static_cast<int>(bench.range(0));
    const int movedPercent = static_cast<int>(bench.range(1));
    const bool withList = bench.range(2) != 0;
    constexpr int kParticipants = 200;
    auto mixer = ProximityMixer::create();
    auto room = FakeRoom::create();
    for (int i = 1; i <= kParticipants; ++i) {
        auto participant = room->addParticipant(benchmark_scene::dashedId(i));
        participant->setName(QStringLiteral("Player%1").arg(i));
        participant->addAudioPublication(QStringLiteral("TR_%1").arg(i));
    }
    mixer->setRoom(room, benchmark_scene::dashedId(0));
    // A few players with their own settings, as a player who has used the sliders has.
    for (int i = 1; i <= 20; ++i)
        mixer->setPlayerAudio(QString::number(benchmark_scene::sceneId(i)), {0.5 + i * 0.05, i % 7 == 0});
    NearPlayersModel model;
    if (withList)
        mixer->setNearPlayersObserver([&model](const std::vector<NearPlayer>& near) { model.update(near); });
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
        for (int i = 0; i < 20 || mixer->reconcileRunning(); ++i)
            QCoreApplication::processEvents(QEventLoop::AllEvents);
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
    bench.counters["listed"] = withList ? model.rowCount() : static_cast<double>(mixer->nearPlayers().size());
    bench.counters["participants"] = kParticipants;
    (void)cancelEvents();
}

double minimum(const std::vector<double>& v)
{
    return *std::min_element(v.begin(), v.end());
}

} // namespace

BENCHMARK(BM_PassAfterMessageWithNearList)
    ->ArgNames({"players", "moved_percent", "list"})
    ->Args({1000, 0, 0})
    ->Args({1000, 0, 1})
    ->Args({1000, 10, 0})
    ->Args({1000, 10, 1})
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond)
    ->ComputeStatistics("min", minimum);
