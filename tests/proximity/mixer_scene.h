#pragma once

// A connected home page state over a fake room: the local player, the remote participants and the
// positions the feed reported, with the room's events routed to the mixer as the connect flow
// routes them. The clock stands still unless a test moves it.

#include "app/connection/voice_home_page_state.h"
#include "tests/support/fake_room.h"
#include "tests/support/flow.h"

#include <chrono>
#include <initializer_list>
#include <memory>
#include <utility>

namespace tesselvoice::test {

class MixerScene {
public:
    explicit MixerScene(const QString& localId = QStringLiteral("123-456-789"))
    {
        VoiceHomePageServices services;
        services.clock = [this] { return clock; };
        state = VoiceHomePageState::create(std::move(services));
        state->identityController.setText(localId);
        room = FakeRoom::create();
        state->room = room;
        std::weak_ptr<VoiceHomePageState> weak = state;
        state->roomEventsCancel = room->listen([weak](const RoomEvent& event) {
            if (auto s = weak.lock())
                s->_handleRoomEvent(event);
        });
    }
    MixerScene(const MixerScene&) = delete;
    MixerScene& operator=(const MixerScene&) = delete;

    ~MixerScene()
    {
        room->stopHolding();
        room->releaseHeld();
        settle();
        state->dispose();
        state.reset();
        drainEvents(10ms);
    }

    /// The positions of one accepted feed message, received `age` ago.
    void setPositions(std::initializer_list<std::pair<QString, PlayerPosition>> players,
                      std::chrono::microseconds age = {})
    {
        PlayerPositions positions;
        for (const auto& [id, position] : players)
            positions.insertOrAssign(id, position);
        state->playerPositions = std::move(positions);
        state->playerCount = static_cast<int>(players.size());
        state->positionsUpdatedAt = clock - age;
    }

    /// A remote participant with one audio publication named `sid`.
    std::shared_ptr<FakePublication> addSpeaker(const QString& identity, const QString& sid, bool allowed = true)
    {
        return room->addParticipant(identity)->addAudioPublication(sid, allowed);
    }

    /// Runs the event loop until the mixer is idle and the room's queued events are delivered.
    void settle()
    {
        for (int round = 0; round < 3; ++round) {
            EXPECT_TRUE(waitUntil([this] { return !state->reconcileRunning; })) << "the mixer did not become idle";
            drainEvents(5ms);
        }
    }

    /// One requested pass and everything it leads to (arriving tracks and their passes).
    void pass()
    {
        state->_applyProximityAudio();
        settle();
    }

    WallClock::time_point clock = WallClock::time_point(std::chrono::hours(24 * 365 * 56));
    std::shared_ptr<VoiceHomePageState> state;
    std::shared_ptr<FakeRoom> room;
};

} // namespace tesselvoice::test
