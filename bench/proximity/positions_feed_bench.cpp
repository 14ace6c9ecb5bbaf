// One positions message of N players: what the feed's message handler costs (UTF-16 text as the
// socket delivers it, decoded, validated and built into the positions map, then the state update),
// measured beside a raw simdjson DOM parse of the same UTF-8 bytes in the same run; the handler
// with the mixer pass it runs in a connected state; and messages whose ids collide in an
// unseeded hash table.

#include "app/connection/voice_home_page_state.h"
#include "app/proximity/positions_message.h"
#include "bench/proximity/proximity_scene.h"
#include "tests/support/colliding_ids.h"

#include <QCoreApplication>

#include <benchmark/benchmark.h>
#include <simdjson.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

namespace {

using tesselvoice::VoiceHomePageState;

/// A message as a game server would send it: ids as numbers and as dashed text, coordinates with
/// fractions, and a field the program does not read.
std::string positionsMessage(int players)
{
    std::string json = R"({"type":"player_positions","serverTime":1734520000123,"players":[)";
    for (int i = 0; i < players; ++i) {
        const long id = 100000000L + i * 7919L;
        if (i)
            json += ',';
        json += R"({"id":)";
        if (i % 2)
            json += '"' + std::to_string(id / 1000000) + '-' + std::to_string(id / 1000 % 1000 + 100) + '-' +
                    std::to_string(id % 1000 + 100) + '"';
        else
            json += std::to_string(id);
        json += R"(,"name":"Player)" + std::to_string(i) + R"(","location":{"x":)" +
                std::to_string(-20000.0 + i * 13.37) + R"(,"y":)" + std::to_string(64 + i % 17) + R"(.5,"z":)" +
                std::to_string(15000.25 - i * 7.5) + "}}";
    }
    json += "]}";
    return json;
}

void BM_FeedMessageHandler(benchmark::State& bench)
{
    const int players = static_cast<int>(bench.range(0));
    const QString text = QString::fromStdString(positionsMessage(players));
    auto state = VoiceHomePageState::create({});
    state->_handlePositionsMessage(text); // warm the decoder's buffers
    for (auto _ : bench) {
        state->_handlePositionsMessage(text);
        benchmark::DoNotOptimize(state->playerCount());
    }
    if (state->playerCount() != players || state->playerPositions().size() != players)
        bench.SkipWithError("the message was not accepted whole");
    bench.SetBytesProcessed(bench.iterations() * text.toUtf8().size());
    bench.counters["players"] = players;
}

void BM_DecodeUtf8(benchmark::State& bench)
{
    const int players = static_cast<int>(bench.range(0));
    const std::string json = positionsMessage(players);
    for (auto _ : bench) {
        auto message = tesselvoice::positions::decodePositionsMessage(std::string_view(json));
        benchmark::DoNotOptimize(message);
    }
    bench.SetBytesProcessed(bench.iterations() * static_cast<int64_t>(json.size()));
}

void BM_RawSimdjsonDomParse(benchmark::State& bench)
{
    const int players = static_cast<int>(bench.range(0));
    const simdjson::padded_string json(positionsMessage(players));
    simdjson::dom::parser parser;
    (void)parser.parse(json);
    for (auto _ : bench) {
        simdjson::dom::element root;
        if (parser.parse(json).get(root) != simdjson::SUCCESS)
            bench.SkipWithError("simdjson refused the message");
        benchmark::DoNotOptimize(root);
    }
    bench.SetBytesProcessed(bench.iterations() * static_cast<int64_t>(json.size()));
}

/// Both in one loop, alternating, so that load from elsewhere on the machine falls on both alike:
/// the counters give the mean time of each and their ratio.
void BM_HandlerOverRawParse(benchmark::State& bench)
{
    const int players = static_cast<int>(bench.range(0));
    const std::string json = positionsMessage(players);
    const simdjson::padded_string padded(json);
    const QString text = QString::fromStdString(json);
    simdjson::dom::parser parser;
    (void)parser.parse(padded);
    auto state = VoiceHomePageState::create({});
    state->_handlePositionsMessage(text);
    using Clock = std::chrono::steady_clock;
    Clock::duration raw{}, handler{};
    for (auto _ : bench) {
        const auto t0 = Clock::now();
        simdjson::dom::element root;
        if (parser.parse(padded).get(root) != simdjson::SUCCESS)
            bench.SkipWithError("simdjson refused the message");
        benchmark::DoNotOptimize(root);
        const auto t1 = Clock::now();
        state->_handlePositionsMessage(text);
        benchmark::DoNotOptimize(state->playerCount());
        const auto t2 = Clock::now();
        raw += t1 - t0;
        handler += t2 - t1;
    }
    if (state->playerPositions().size() != players)
        bench.SkipWithError("the message was not accepted whole");
    const double n = static_cast<double>(bench.iterations());
    bench.counters["raw_us"] = std::chrono::duration<double, std::micro>(raw).count() / n;
    bench.counters["handler_us"] = std::chrono::duration<double, std::micro>(handler).count() / n;
    bench.counters["ratio"] = static_cast<double>(handler.count()) / static_cast<double>(raw.count());
}

/// The handler in a connected state, with the mixer pass it runs before it returns: 200 remote
/// participants among the message's players, every one already at its volume. The second argument
/// is the share of players (in percent) that moved since the message before, none of them across
/// a step of the volume table, so a message costs no media calls.
void BM_FeedHandlerWithPass(benchmark::State& bench)
{
    const int players = static_cast<int>(bench.range(0));
    const int movedPercent = static_cast<int>(bench.range(1));
    constexpr int kParticipants = 200;
    benchmark_scene::ConnectedScene scene(kParticipants);
    const QString messages[2] = {QString::fromStdString(benchmark_scene::sceneMessage(players, movedPercent, 0)),
                                 QString::fromStdString(benchmark_scene::sceneMessage(players, movedPercent, 1))};
    scene.reachSteadyState(messages[0]);

    int64_t round = 0;
    for (auto _ : bench) {
        scene.state->_handlePositionsMessage(messages[++round % 2]);
        if (scene.state->reconcileRunning()) {
            bench.SkipWithError("the pass waited on the room");
            break;
        }
    }
    if (scene.state->playerPositions().size() != players)
        bench.SkipWithError("the message was not accepted whole");
    bench.counters["media_calls_per_message"] =
        benchmark::Counter(static_cast<double>(scene.room->mixerCalls().size()) /
                           static_cast<double>(bench.iterations()));
    bench.counters["audible"] = static_cast<double>(scene.state->appliedVolumes().size());
    bench.counters["participants"] = kParticipants;
}

/// A message of N string ids that collide in the low 46 bits of an unseeded FNV-1a hash, beside
/// one of N ids of the same length that do not (with the same positions).
std::string idsMessage(const std::vector<std::string>& ids)
{
    std::string json = R"({"type":"player_positions","players":[)";
    for (size_t i = 0; i < ids.size(); ++i) {
        json += i ? "," : "";
        json += R"({"id":")" + ids[i] + R"(","location":{"x":)" + std::to_string(i) + R"(,"y":1.5,"z":-2}})";
    }
    return json + "]}";
}

void decodeIds(benchmark::State& bench, const std::vector<std::string>& ids)
{
    // The ids in their order and reversed, by turns: no id is where it was in the message before,
    // so each one is looked up in the key table by its hash.
    const std::string json = idsMessage(ids);
    const std::string reversed = idsMessage(std::vector<std::string>(ids.rbegin(), ids.rend()));
    bool turn = false;
    for (auto _ : bench) {
        turn = !turn;
        auto message = tesselvoice::positions::decodePositionsMessage(std::string_view(turn ? json : reversed));
        if (!message || message->players.size() != static_cast<qsizetype>(ids.size()))
            bench.SkipWithError("the message was not accepted whole");
        benchmark::DoNotOptimize(message);
    }
    bench.SetBytesProcessed(bench.iterations() * static_cast<int64_t>(json.size()));
    bench.counters["ids"] = static_cast<double>(ids.size());
}

void BM_DecodeCollidingIds(benchmark::State& bench)
{
    decodeIds(bench, tesselvoice::test::fnvCollidingIds(static_cast<int>(bench.range(0))));
}

void BM_DecodeOrdinaryIds(benchmark::State& bench)
{
    // The same length and alphabet as the colliding ids, but counting in base 62.
    std::vector<std::string> ids;
    const int count = static_cast<int>(bench.range(0));
    constexpr std::string_view kDigits = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    for (int n = 0; n < count; ++n) {
        std::string id(160, 'a');
        for (int v = n, at = 159; v > 0; v /= 62, --at)
            id[static_cast<size_t>(at)] = kDigits[static_cast<size_t>(v % 62)];
        ids.push_back(std::move(id));
    }
    decodeIds(bench, ids);
}

} // namespace

// The machines these run on are shared: with --benchmark_repetitions, the minimum is the figure
// least disturbed by other work.
static double minimum(const std::vector<double>& v)
{
    return *std::min_element(v.begin(), v.end());
}

BENCHMARK(BM_RawSimdjsonDomParse)->Arg(10)->Arg(100)->Arg(1000)->Arg(10000)->ComputeStatistics("min", minimum);
BENCHMARK(BM_DecodeUtf8)->Arg(10)->Arg(100)->Arg(1000)->Arg(10000)->ComputeStatistics("min", minimum);
BENCHMARK(BM_HandlerOverRawParse)->Arg(10)->Arg(100)->Arg(1000)->Arg(10000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_FeedMessageHandler)->Arg(10)->Arg(100)->Arg(1000)->Arg(10000)->ComputeStatistics("min", minimum);
BENCHMARK(BM_FeedHandlerWithPass)
    ->Args({1000, 0})
    ->Args({1000, 10})
    ->Unit(benchmark::kMicrosecond)
    ->ComputeStatistics("min", minimum);
BENCHMARK(BM_DecodeOrdinaryIds)->Arg(1 << 16)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DecodeCollidingIds)->Arg(1 << 16)->Unit(benchmark::kMillisecond);
