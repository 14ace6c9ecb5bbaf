#pragma once

#include "app/platform/media_room.h"
#include "tests/support/flow.h"

#include <memory>

namespace tesselvoice::bench {

/// Waits until a remote participant of `room` has an audio publication and returns the first one
/// seen, or none when none comes.
inline std::shared_ptr<RemoteTrackPublication> firstAudioPublication(const Room& room)
{
    std::shared_ptr<RemoteTrackPublication> publication;
    test::waitUntil([&] {
        for (const auto& p : room.remoteParticipants())
            if (!p->audioTrackPublications().empty())
                publication = p->audioTrackPublications().front();
        return publication != nullptr;
    });
    return publication;
}

} // namespace tesselvoice::bench
