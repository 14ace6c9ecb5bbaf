/*
 * Runs a test body with its gtest results captured instead of reported, so that a run spoiled by a
 * machine stall need not fail the test. The results of the run that counts are replayed into gtest
 * at their original file and line; failures set aside go to stderr only.
 */
#include "tests/support/judged_unstalled.h"

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <memory>

namespace tesselvoice::test {

namespace {
using Results = std::unique_ptr<::testing::TestPartResultArray>;

void logSetAside(const char* run, const Results& results)
{
    for (int i = 0; i < results->size(); ++i) {
        const ::testing::TestPartResult& result = results->GetTestPartResult(i);
        if (result.failed())
            std::fprintf(stderr, "stall watch: set aside with %s: %s:%d: %s\n", run,
                         result.file_name() != nullptr ? result.file_name() : "?", result.line_number(),
                         result.message());
    }
}
} // namespace

void judgeUnstalled(const std::function<void()>& body, int attempts)
{
    StallWatch::Verdict verdict;
    const Results judged = machineStallWatch().untilUnstalled(
        [&] {
            auto results = std::make_unique<::testing::TestPartResultArray>();
            {
                // Must end before the results are returned: its destructor puts the previous
                // reporter back. Assertions on other threads bypass it and are reported at once,
                // even from a run later set aside.
                const ::testing::ScopedFakeTestPartResultReporter intercept(
                    ::testing::ScopedFakeTestPartResultReporter::INTERCEPT_ONLY_CURRENT_THREAD, results.get());
                body();
            }
            return results;
        },
        attempts, &verdict, [](const Results& results) { logSetAside("the run the machine stalled in", results); });

    // GTEST_SKIP returns from this function, so the replay below is not reached and the captured
    // failures do not count.
    if (verdict.hostTookTheMachine()) {
        logSetAside("the last run, skipped", judged);
        GTEST_SKIP() << "the machine stalled in every run: " << verdict.describe();
    }
    const std::string stalls = verdict.stalls.empty() ? std::string() : "\nThe run judged: " + verdict.describe();
    for (int i = 0; i < judged->size(); ++i) {
        const ::testing::TestPartResult& result = judged->GetTestPartResult(i);
        // Only failures carry the stall note; successes and skips keep their text.
        const std::string message = result.message() + (result.failed() ? stalls : std::string());
        GTEST_MESSAGE_AT_(result.file_name() != nullptr ? result.file_name() : "unknown file", result.line_number(),
                          message.c_str(), result.type());
    }
}

} // namespace tesselvoice::test
