#pragma once

// Audio tests whose whole run is the measurement: what a test sets up, plays or captures and
// judges at once, run again when the machine stalled in it (see StallWatch).

#include "tests/support/stall_watch.h"

#include <functional>

namespace tesselvoice::test {

/// Runs `body`, the whole of a test (it sets up, measures and judges with the usual EXPECT and
/// ASSERT macros, and may be run more than once), until one run of it has no stall of the machine
/// in it, at most `attempts` times. The failures of a run the machine stalled in are set aside
/// with it and logged; those of the run that counts are reported as the test's own, with the
/// stalls it had. When that run stalled too while the host took the machine, the test is skipped,
/// saying why: call this as the test's last statement.
///
/// Only failures on the calling thread are set aside; one on another thread counts at once.
void judgeUnstalled(const std::function<void()>& body, int attempts = 3);

} // namespace tesselvoice::test
