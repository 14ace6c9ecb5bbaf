#pragma once

// The scene of the benchmarks that run the handler and the mixer together: a positions message of
// N players, of whom the first is the local player and the next 200 are the room's remote
// participants, and a connected state over a fake room with those participants.

#include "app/connection/voice_home_page_state.h"
#include "tests/support/fake_room.h"
#include "tests/support/state_peer.h"

#include <QCoreApplication>
#include <QEventLoop>

#include <memory>
#include <string>

namespace benchmark_scene {

using tesselvoice::CancelListen;
using tesselvoice::RoomEvent;
using tesselvoice::VoiceHomePageState;
using tesselvoice::test::FakeRoom;

/// The 9-digit id of player `i`.
inline long sceneId(int i)
{
    return 100000000L + i * 7919L;
}

/// The id as a participant identity: "123-456-789".
inline QString dashedId(int i)
{
    const QString digits = QString::number(sceneId(i));
    return digits.left(3) + u'-' + digits.mid(3, 3) + u'-' + digits.right(3);
}

/// A message of `players` players: the local player (the first) at the origin, the others on a
/// line 60 units apart, so that the first 200 cover every step of the volume table and beyond
/// (players 1 to 166 are in range). Every other id is sent as dashed text, the others as numbers.
/// In round 1, one player in every `movedPercent` hundred has moved by one unit across the line,
/// which changes no one's volume step.
inline std::string sceneMessage(int players, int movedPercent, int round)
{
    std::string json = R"({"type":"player_positions","serverTime":1734520000123,"players":[)";
    const int movedEvery = movedPercent > 0 ? 100 / movedPercent : 0;
    for (int i = 0; i < players; ++i) {
        if (i)
            json += ',';
        json += R"({"id":)";
        if (i % 2)
            json += '"' + dashedId(i).toStdString() + '"';
        else
            json += std::to_string(sceneId(i));
        const bool moved = round == 1 && movedEvery > 0 && i > 0 && i % movedEvery == 0;
        json += R"(,"name":"Player)" + std::to_string(i) + R"(","location":{"x":)" + std::to_string(i * 60) +
                R"(.25,"y":)" + (moved ? "65.5" : "64.5") + R"(,"z":-15.75}})";
    }
    json += "]}";
    return json;
}

inline void processEvents(int rounds = 20)
{
    for (int i = 0; i < rounds; ++i)
        QCoreApplication::processEvents(QEventLoop::AllEvents);
}

/// A state connected to a fake room of `participants` remote players with one audio publication
/// each, joined as the scene's local player; the room's events go to the state's handler.
struct ConnectedScene {
    explicit ConnectedScene(int participants)
    {
        room = FakeRoom::create();
        for (int i = 1; i <= participants; ++i)
            room->addParticipant(dashedId(i))->addAudioPublication(QStringLiteral("TR_%1").arg(i));
        state = VoiceHomePageState::create({});
        std::weak_ptr<VoiceHomePageState> weak = state;
        CancelListen cancel = room->listen([weak](const RoomEvent& event) {
            if (auto s = weak.lock())
                s->_handleRoomEvent(event);
        });
        tesselvoice::VoiceHomePageStateTestPeer::setState(*state,
                                                          [&](tesselvoice::VoiceHomePageStateTestPeer::Fields& s) {
                                                              s.room = room;
                                                              s.roomIdentity = dashedId(0);
                                                              s.roomEventsCancel = std::move(cancel);
                                                          });
    }
    ConnectedScene(const ConnectedScene&) = delete;
    ConnectedScene& operator=(const ConnectedScene&) = delete;
    ~ConnectedScene()
    {
        state->dispose();
        processEvents();
    }

    /// Handles `message` until every track in range has arrived and has its volume; forgets the
    /// calls that took.
    void reachSteadyState(const QString& message)
    {
        for (int round = 0; round < 3; ++round) {
            state->_handlePositionsMessage(message);
            for (int i = 0; i < 100 && (i < 20 || state->reconcileRunning()); ++i)
                QCoreApplication::processEvents(QEventLoop::AllEvents);
        }
        room->clearCalls();
    }

    std::shared_ptr<FakeRoom> room;
    std::shared_ptr<VoiceHomePageState> state;
};

} // namespace benchmark_scene
