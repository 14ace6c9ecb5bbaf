#pragma once

// Tearing the home page down while one of its flows waits. The page disposes its state and drops
// its reference; the waiting flow must keep the object alive, find it detached when it resumes,
// and let it go when it ends. Run under AddressSanitizer, a flow that touches freed memory fails.

#include "app/connection/voice_home_page_state.h"
#include "tests/support/flow.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>

namespace tesselvoice::test {

/// `endTheWait` lets the flow's wait finish (release a held call, answer a request...).
inline void tearDownWhileWaiting(std::shared_ptr<VoiceHomePageState>& state, const std::function<void()>& endTheWait)
{
    std::weak_ptr<VoiceHomePageState> weak = state;
    state->dispose();
    state.reset();
    drainEvents(20ms);
    ASSERT_FALSE(weak.expired()) << "a waiting flow must keep the state alive";
    EXPECT_FALSE(weak.lock()->attached());
    endTheWait();
    EXPECT_TRUE(waitUntil([&] { return weak.expired(); })) << "the state outlived its last flow";
}

} // namespace tesselvoice::test
