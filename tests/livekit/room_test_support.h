#pragma once

// What the LiveKit room tests share: the server the test run started, a room per test, and a
// record of the room events a client raised.

#include "app/platform/media_room.h"
#include "devstack/livekit/sim_player_process.h"
#include "tests/support/flow.h"
#include "tests/support/room_event_log.h"

#include <QElapsedTimer>

#include <gtest/gtest.h>

#include <functional>

#include <vector>

namespace tesselvoice::test {

inline devstack::LiveKitServerEnv requireServer()
{
    auto env = devstack::LiveKitServerEnv::fromEnvironment();
    if (!env)
        ADD_FAILURE() << "no LiveKit server: run this test through tests/livekit/with_livekit_server.sh (ctest does)";
    return env.value_or(devstack::LiveKitServerEnv{});
}

/// A room name of the running test's own, so tests never see each other's participants.
inline QString testRoomName()
{
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    return QStringLiteral("%1-%2")
        .arg(QString::fromLatin1(info->test_suite_name()), QString::fromLatin1(info->name()))
        .replace(QLatin1Char('/'), QLatin1Char('-'));
}

using EventLog = RoomEventLog;

/// The audio publication of `identity`, once the room knows of it.
inline std::shared_ptr<RemoteTrackPublication> waitForPublication(
    Room& room, const QString& identity, std::chrono::milliseconds timeout = std::chrono::seconds(15))
{
    std::shared_ptr<RemoteTrackPublication> found;
    waitUntil(
        [&] {
            for (const auto& participant : room.remoteParticipants())
                if (participant->identity() == identity && !participant->audioTrackPublications().empty())
                    found = participant->audioTrackPublications().front();
            return found != nullptr;
        },
        timeout);
    return found;
}

/// The amplitude that a player's "heard" lines (each measuring the last half second) report once
/// `settled` holds for one of them; the last one reported when it never does within `timeout`.
/// Only lines reported after the call count.
inline std::optional<double> heardAmplitude(devstack::SimPlayerProcess& player, const QString& from,
                                            const std::function<bool(double)>& settled,
                                            std::chrono::milliseconds timeout = std::chrono::seconds(10))
{
    player.skipReported();
    std::optional<double> amplitude;
    QElapsedTimer clock;
    clock.start();
    while (clock.elapsed() < timeout.count()) {
        auto line = player.waitForLine(QStringLiteral("heard ") + from + QLatin1Char(' '), std::chrono::seconds(3));
        if (!line)
            break;
        amplitude = line->split(QLatin1Char(' ')).value(2).toDouble();
        if (settled(*amplitude))
            break;
    }
    return amplitude;
}

} // namespace tesselvoice::test
