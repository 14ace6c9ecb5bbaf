#pragma once

// A home page state connected to a fake room the way the connect flow leaves it: the room and the
// player ID it was joined as, the room's events routed to the state's room event handler and the
// microphone on. The clock stands still unless a test moves it.

#include "app/connection/voice_home_page_state.h"
#include "tests/support/fake_room.h"
#include "tests/support/flow.h"
#include "tests/support/state_peer.h"

#include <chrono>
#include <memory>

namespace tesselvoice::test {

class ConnectedState {
public:
    explicit ConnectedState(VoiceHomePageServices services = {},
                            const QString& identity = QStringLiteral("123-456-789"))
    {
        services.clock = [this] { return clock; };
        state = VoiceHomePageState::create(std::move(services));
        state->initState();
        std::weak_ptr<VoiceHomePageState> weak = state;
        auto cancel = room->listen([weak](const RoomEvent& event) {
            if (auto s = weak.lock())
                s->_handleRoomEvent(event);
        });
        StatePeer::setState(*state, [&](StatePeer::Fields& s) {
            s.room = room;
            s.roomIdentity = identity;
            s.roomEventsCancel = std::move(cancel);
            s.microphoneEnabled = true;
        });
    }
    ConnectedState(const ConnectedState&) = delete;
    ConnectedState& operator=(const ConnectedState&) = delete;

    ~ConnectedState()
    {
        room->stopHolding();
        room->releaseHeld();
        settle();
        state->dispose();
        state.reset();
        drainEvents(10ms);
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
            EXPECT_TRUE(waitUntil([this] { return !state->reconcileRunning(); })) << "the mixer did not become idle";
            drainEvents(5ms);
        }
    }

    WallClock::time_point clock = WallClock::time_point(std::chrono::hours(24 * 365 * 56));
    std::shared_ptr<FakeRoom> room = FakeRoom::create();
    std::shared_ptr<VoiceHomePageState> state;
};

} // namespace tesselvoice::test
