/*
 * Runs the shared room contract tests against the real LiveKit client.
 */
#include "livekit_room_harness.h"

namespace tesselvoice::test {
INSTANTIATE_TYPED_TEST_SUITE_P(LiveKit, RoomContract, LiveKitRoomHarness);
} // namespace tesselvoice::test
