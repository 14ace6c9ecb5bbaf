#pragma once

// A proximity mixer over a fake room: the local player, the remote participants and the positions
// the feed reported, with the room's events routed to the mixer as the connect flow routes them.
// The clock stands still unless a test moves it.

#include "app/proximity/proximity_mixer.h"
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
        mixer = ProximityMixer::create([this] { return clock; });
        room = FakeRoom::create();
        mixer->setRoom(room, localId);
        std::weak_ptr<ProximityMixer> weak = mixer;
        cancelEvents = room->listen([weak](const RoomEvent& event) {
            if (auto m = weak.lock())
                m->handleRoomEvent(event);
        });
    }
    MixerScene(const MixerScene&) = delete;
    MixerScene& operator=(const MixerScene&) = delete;

    ~MixerScene()
    {
        room->stopHolding();
        room->releaseHeld();
        settle();
        (void)cancelEvents();
        mixer.reset();
        drainEvents(10ms);
    }

    /// The positions of one accepted feed message, received `age` ago.
    void setPositions(std::initializer_list<std::pair<QString, PlayerPosition>> players,
                      std::chrono::microseconds age = {})
    {
        PlayerPositions positions;
        for (const auto& [id, position] : players)
            positions.insertOrAssign(id, position);
        mixer->setPositions(std::move(positions), clock - age);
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
            EXPECT_TRUE(waitUntil([this] { return !mixer->reconcileRunning(); })) << "the mixer did not become idle";
            drainEvents(5ms);
        }
    }

    /// One requested pass and everything it leads to (arriving tracks and their passes).
    void pass()
    {
        mixer->apply();
        settle();
    }

    WallClock::time_point clock = WallClock::time_point(std::chrono::hours(24 * 365 * 56));
    std::shared_ptr<ProximityMixer> mixer;
    std::shared_ptr<FakeRoom> room;
    CancelListen cancelEvents;
};

} // namespace tesselvoice::test
