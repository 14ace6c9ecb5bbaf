// A steady mixer pass: every participant in range already subscribed at its volume, every one out
// of range already silent and unsubscribed, the positions unchanged. Such a pass must cost no
// media calls (counted) and grow linearly with the number of participants.

#include "app/connection/voice_home_page_state.h"
#include "tests/support/fake_room.h"

#include <QCoreApplication>
#include <QEventLoop>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <vector>

namespace {

using namespace tesselvoice;
using tesselvoice::test::FakeRoom;

void settle(VoiceHomePageState& state)
{
    for (int i = 0; i < 20 || state.reconcileRunning; ++i)
        QCoreApplication::processEvents(QEventLoop::AllEvents);
}

void BM_SteadyMixerPass(benchmark::State& bench)
{
    const int participants = static_cast<int>(bench.range(0));
    const int positions = participants * 5;
    const auto now = WallClock::now();

    VoiceHomePageServices services;
    services.clock = [now] { return now; };
    auto state = VoiceHomePageState::create(std::move(services));
    state->identityController.setText(QStringLiteral("100-000-000"));
    auto room = FakeRoom::create();
    state->room = room;
    std::weak_ptr<VoiceHomePageState> weak = state;
    state->roomEventsCancel = room->listen([weak](const RoomEvent& event) {
        if (auto s = weak.lock())
            s->_handleRoomEvent(event);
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
    state->playerPositions = feed;
    state->playerCount = positions;
    state->positionsUpdatedAt = now;

    // Reach the steady scene: subscribed tracks arrive and get their volumes.
    for (int round = 0; round < 3; ++round) {
        state->_applyProximityAudio();
        settle(*state);
    }
    room->clearCalls();

    for (auto _ : bench) {
        auto pass = state->_applyProximityAudio();
        if (!pass.isReady())
            bench.SkipWithError("a steady pass waited on the room");
    }

    bench.counters["media_calls_per_pass"] =
        benchmark::Counter(static_cast<double>(room->mixerCalls().size()) / static_cast<double>(bench.iterations()));
    bench.counters["audible"] = static_cast<double>(state->appliedVolumes.size());
    bench.counters["participants"] = participants;
    bench.counters["positions"] = positions;
    state->dispose();
}

} // namespace

static double minimum(const std::vector<double>& v) { return *std::min_element(v.begin(), v.end()); }

BENCHMARK(BM_SteadyMixerPass)
    ->Arg(10)
    ->Arg(100)
    ->Arg(200)
    ->Arg(1000)
    ->Arg(10000)
    ->Unit(benchmark::kMicrosecond)
    ->ComputeStatistics("min", minimum);
