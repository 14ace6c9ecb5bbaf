// The engine client's own bookkeeping, against the real engine library with no server: callbacks
// that never come.

#include "plugins/livekit_room/ffi_client.h"
#include "tests/support/flow.h"

#include <gtest/gtest.h>

namespace {

namespace lk = tesselvoice::livekit;
using namespace std::chrono_literals;

QCoro::Task<bool> waitForAnswer(lk::CallbackAwaiter answer)
{
    const auto event = co_await answer;
    co_return event.has_value();
}

TEST(FfiClient, ACallbackThatTimesOutLeavesThePendingTable)
{
    const auto client = lk::FfiClient::acquire(lk::FfiClient::defaultLibraryPath(), false);
    const size_t before = client->pendingCalls();
    // Ids the engine never answers: a call that waits for each one gives up after its time-out.
    for (int i = 0; i < 3; ++i) {
        auto answer = client->expect(client->nextAsyncId(), 50);
        EXPECT_EQ(client->pendingCalls(), before + 1);
        EXPECT_FALSE(tesselvoice::test::runFlow(waitForAnswer(std::move(answer)), 5s));
        EXPECT_EQ(client->pendingCalls(), before) << "a timed-out call stayed in the table";
    }
}

} // namespace
