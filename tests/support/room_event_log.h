#pragma once

// Every event a room raised, in order, for tests of any room implementation.

#include "app/platform/media_room.h"
#include "tests/support/flow.h"

#include <algorithm>
#include <optional>
#include <vector>

namespace tesselvoice::test {

class RoomEventLog {
public:
    explicit RoomEventLog(Room& room)
    {
        m_cancel = room.listen([this](const RoomEvent& event) { events.push_back(event); });
    }
    ~RoomEventLog()
    {
        try {
            cancel();
        } catch (...) {
            ADD_FAILURE() << "ending the room event subscription failed";
        }
    }
    RoomEventLog(const RoomEventLog&) = delete;
    RoomEventLog& operator=(const RoomEventLog&) = delete;

    /// Ends the subscription now; later events are not recorded.
    void cancel()
    {
        if (auto c = std::exchange(m_cancel, {}))
            runFlow(c());
    }
    [[nodiscard]] int count(RoomEvent::Type type) const
    {
        return static_cast<int>(std::count_if(events.begin(), events.end(),
                                              [type](const RoomEvent& e) { return e.type == type; }));
    }
    /// The first event of `type` after the first `skip` of them, waiting for it on the loop.
    std::optional<RoomEvent> waitFor(RoomEvent::Type type, int skip = 0,
                                     std::chrono::milliseconds timeout = std::chrono::seconds(15))
    {
        if (!waitUntil([&] { return count(type) > skip; }, timeout))
            return std::nullopt;
        int seen = 0;
        for (const auto& e : events)
            if (e.type == type && seen++ == skip)
                return e;
        return std::nullopt;
    }

    std::vector<RoomEvent> events;

private:
    CancelListen m_cancel;
};

} // namespace tesselvoice::test
