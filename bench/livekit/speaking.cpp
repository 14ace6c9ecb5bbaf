// How soon the room client knows that a remote participant started or stopped talking: from the
// first frame of a tone that a talker on LiveKit's Python SDK hands its engine to the
// ActiveSpeakersChanged event on our main thread (our own detector on the decoded audio), beside
// the server's active-speaker report reaching the same thread, in the same run. Also how often
// each changes its mind while the talker holds a tone, keeps silent, or talks in syllables.
//
//   tests/livekit/with_livekit_server.sh .tools/bin/server devstack/livekit/livekit.yaml --
//       build/release/livekit_speaking_bench [rounds]
//
// Both sides stamp CLOCK_MONOTONIC themselves. Prints, for each source, the median, 95th
// percentile and worst of the start and stop delays, and the changes counted in each phase.

#include "devstack/livekit/access_token.h"
#include "devstack/livekit/signal_audio.h"
#include "devstack/livekit/sim_player_process.h"
#include "plugins/livekit_room/livekit_room.h"
#include "plugins/livekit_room/room_core.h"
#include "tests/livekit/talker_process.h"
#include "tests/support/flow.h"

#include <QCoreApplication>

#include <algorithm>
#include <cstdio>
#include <optional>
#include <vector>

using namespace tesselvoice;
using namespace std::chrono_literals;

namespace {

const QString kTalker = QStringLiteral("talker");

/// The program's room client, with a look at the server's word on who talks.
class WatchedRoom final : public tesselvoice::livekit::LiveKitRoom {
public:
    explicit WatchedRoom(std::shared_ptr<media::AudioEngine> audio)
        : WatchedRoom(SharedCore{std::make_shared<tesselvoice::livekit::RoomCore>(
              std::move(audio), tesselvoice::livekit::ClientOptions{})})
    {
    }
    std::shared_ptr<tesselvoice::livekit::RoomCore> core;

private:
    explicit WatchedRoom(const SharedCore& shared) : LiveKitRoom(shared), core(shared.core) {}
};

/// One source's view: when it said "talking" and "not talking", in order.
struct Changes {
    std::vector<std::pair<int64_t, bool>> seen;
    bool state = false;
    void note(bool speaking)
    {
        if (speaking == state)
            return;
        state = speaking;
        seen.emplace_back(devstack::monotonicNanos(), speaking);
    }
    /// The first change to `speaking` at or after `since`, in milliseconds after it.
    [[nodiscard]] std::optional<double> delayAfter(int64_t since, bool speaking) const
    {
        for (const auto& [at, value] : seen)
            if (at >= since && value == speaking)
                return double(at - since) / 1e6;
        return std::nullopt;
    }
    [[nodiscard]] size_t countBetween(int64_t from, int64_t to) const
    {
        return static_cast<size_t>(std::count_if(seen.begin(), seen.end(),
                                                 [&](const auto& c) { return c.first >= from && c.first < to; }));
    }
};

double percentile(std::vector<double> values, double p)
{
    if (values.empty())
        return 0.0;
    std::sort(values.begin(), values.end());
    const double rank = p * double(values.size() - 1);
    const auto low = static_cast<size_t>(rank);
    const size_t high = std::min(low + 1, values.size() - 1);
    return values[low] + (values[high] - values[low]) * (rank - double(low));
}

void report(const char* what, const std::vector<double>& delays, size_t rounds)
{
    std::printf("  %-28s n=%zu/%zu  median %6.1f ms  p95 %6.1f ms  worst %6.1f ms\n", what, delays.size(), rounds,
                percentile(delays, 0.5), percentile(delays, 0.95),
                delays.empty() ? 0.0 : *std::max_element(delays.begin(), delays.end()));
}

int run(size_t rounds)
{
    const auto server = devstack::LiveKitServerEnv::fromEnvironment();
    if (!server) {
        std::fprintf(stderr, "run through tests/livekit/with_livekit_server.sh\n");
        return 2;
    }
    const QString roomName = QStringLiteral("speaking-bench");
    auto audio = std::make_shared<devstack::SignalAudioEngine>();
    WatchedRoom room(audio);
    Changes ours;
    Changes theirs;
    room.core->serverActiveSpeakers = [&](const std::vector<QString>& identities) {
        theirs.note(std::find(identities.begin(), identities.end(), kTalker) != identities.end());
    };
    auto cancel = room.listen([&](const RoomEvent& event) {
        if (event.type == RoomEvent::Type::ActiveSpeakersChanged && event.participant &&
            event.participant->identity() == kTalker)
            ours.note(event.participant->isSpeaking());
    });
    test::runFlow(room.connect(server->url, server->token(QStringLiteral("listener"), roomName), RoomOptions{}), 20s);

    test::TalkerProcess talker(server->url,
                               devstack::mintAccessToken({.identity = kTalker, .name = kTalker, .room = roomName},
                                                         server->apiKey, server->apiSecret));
    if (!talker.waitForLine(QStringLiteral("published"))) {
        std::fprintf(stderr, "the talker did not publish: %s\n", qPrintable(talker.errorOutput()));
        return 1;
    }
    std::shared_ptr<RemoteTrackPublication> publication;
    test::waitUntil(
        [&] {
            for (const auto& participant : room.remoteParticipants())
                if (participant->identity() == kTalker && !participant->audioTrackPublications().empty())
                    publication = participant->audioTrackPublications().front();
            return publication != nullptr;
        },
        15s);
    if (!publication) {
        std::fprintf(stderr, "no publication of the talker\n");
        return 1;
    }
    test::runFlow(publication->subscribe());
    test::waitUntil([&] { return publication->track() != nullptr; }, 15s);
    test::runFlow(publication->track()->setVolume(1.0));
    test::drainEvents(2s);

    std::vector<double> ourStarts, ourStops, theirStarts, theirStops;
    size_t ourFlicker = 0, theirFlicker = 0; // changes while the tone held or silence lasted
    constexpr auto kHold = 1500ms;
    for (size_t round = 0; round < rounds; ++round) {
        talker.send(QStringLiteral("speak"));
        const auto spoke = talker.waitForLine(QStringLiteral("spoke "));
        if (!spoke)
            break;
        const int64_t spokeAt = test::TalkerProcess::timeOf(*spoke);
        test::drainEvents(kHold);
        if (auto d = ours.delayAfter(spokeAt, true))
            ourStarts.push_back(*d);
        if (auto d = theirs.delayAfter(spokeAt, true))
            theirStarts.push_back(*d);
        // Beyond the one change that started the talk, any change within the held tone is wrong.
        const int64_t holdEnd = devstack::monotonicNanos();
        ourFlicker += ours.countBetween(spokeAt, holdEnd) - std::min<size_t>(1, ours.countBetween(spokeAt, holdEnd));
        theirFlicker +=
            theirs.countBetween(spokeAt, holdEnd) - std::min<size_t>(1, theirs.countBetween(spokeAt, holdEnd));

        talker.send(QStringLiteral("silence"));
        const auto silent = talker.waitForLine(QStringLiteral("silent "));
        if (!silent)
            break;
        const int64_t silentAt = test::TalkerProcess::timeOf(*silent);
        test::drainEvents(kHold);
        if (auto d = ours.delayAfter(silentAt, false))
            ourStops.push_back(*d);
        if (auto d = theirs.delayAfter(silentAt, false))
            theirStops.push_back(*d);
        const int64_t quietEnd = devstack::monotonicNanos();
        ourFlicker +=
            ours.countBetween(silentAt, quietEnd) - std::min<size_t>(1, ours.countBetween(silentAt, quietEnd));
        theirFlicker +=
            theirs.countBetween(silentAt, quietEnd) - std::min<size_t>(1, theirs.countBetween(silentAt, quietEnd));
    }

    // Speech-like: 250 ms syllables with 150 ms pauses for 8 s; a steady indicator changes once.
    talker.send(QStringLiteral("syllables 250 150"));
    const auto syllablesFrom = talker.waitForLine(QStringLiteral("spoke "));
    test::drainEvents(8s);
    const int64_t syllablesTo = devstack::monotonicNanos();
    talker.send(QStringLiteral("silence"));
    const int64_t from = syllablesFrom ? test::TalkerProcess::timeOf(*syllablesFrom) : syllablesTo;

    std::printf("speaking detection, %zu rounds of a 440 Hz tone at 0.3 of full scale held %lld ms, then "
                "silence as long\n",
                rounds, static_cast<long long>(kHold.count()));
    std::printf(" our detector on the decoded audio (ActiveSpeakersChanged):\n");
    report("start (first syllable)", ourStarts, rounds);
    report("stop (first silent frame)", ourStops, rounds);
    std::printf("  false changes while held or silent: %zu; in 8 s of 250/150 ms syllables: %zu changes\n", ourFlicker,
                ours.countBetween(from, syllablesTo));
    std::printf(" the server's active speakers (its event on our main thread):\n");
    report("start (first syllable)", theirStarts, rounds);
    report("stop (first silent frame)", theirStops, rounds);
    std::printf("  false changes while held or silent: %zu; in 8 s of 250/150 ms syllables: %zu changes\n",
                theirFlicker, theirs.countBetween(from, syllablesTo));
    std::fflush(stdout);

    test::runFlow(cancel());
    test::runFlow(room.disconnect(), 15s);
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    const size_t rounds = argc > 1 ? static_cast<size_t>(std::max(1, std::atoi(argv[1]))) : 20;
    try {
        return run(rounds);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "livekit_speaking_bench: %s\n", e.what());
        return 1;
    }
}
