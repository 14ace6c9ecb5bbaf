// The watch that audio tests use to tell a stall of the machine from a glitch of their own: a
// process that is held up is seen as stalled, and a measurement it falls in is made again.

#include "tests/support/judged_unstalled.h"
#include "tests/support/stall_watch.h"

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <ctime>
#include <sys/wait.h>
#include <unistd.h>

using namespace tesselvoice::test;
using namespace std::chrono_literals;

namespace {

/// Stops this whole process for `ms` milliseconds, as a host that deschedules the machine does:
/// no thread of it runs until a child process lets it go on.
void holdThisProcessUp(int ms)
{
    const pid_t self = getpid();
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        kill(self, SIGSTOP);
        const timespec pause{0, long{ms} * 1'000'000};
        nanosleep(&pause, nullptr);
        kill(self, SIGCONT);
        _exit(0);
    }
    int status = 0;
    waitpid(child, &status, 0);
}

TEST(StallWatch, AProcessHeldUpIsAStallAndAMeasurementItFallsInIsMadeAgain)
{
    StallWatch watch;
    ASSERT_TRUE(watch.watching()) << "the tests run where threads may run in real time";

    int runs = 0;
    StallWatch::Verdict verdict;
    const int judged = watch.untilUnstalled(
        [&] {
            if (++runs == 1)
                holdThisProcessUp(80);
            std::this_thread::sleep_for(20ms); // the watch's threads notice on their next tick
            return runs;
        },
        3, &verdict);
    // The held-up run was voided; the next was judged (or, if the host held this machine up
    // just then too, the one after it).
    EXPECT_GE(runs, 2);
    EXPECT_EQ(judged, runs);
    EXPECT_TRUE(verdict.stalls.empty() || verdict.hostTookTheMachine()) << verdict.describe();

    // The watch saw the hold-up at about its length.
    const auto seen = watch.stallsSince(StallWatch::Clock::now() - 1s);
    const auto longest =
        std::max_element(seen.begin(), seen.end(), [](const auto& a, const auto& b) { return a.length < b.length; });
    ASSERT_NE(longest, seen.end());
    EXPECT_GE(longest->length, 60ms) << StallWatch::describe(seen);
    EXPECT_LT(longest->length, 1s) << StallWatch::describe(seen);

    // A measurement held up every time is given back as it is, its stalls described.
    runs = 0;
    watch.untilUnstalled(
        [&] {
            ++runs;
            holdThisProcessUp(30);
            std::this_thread::sleep_for(20ms);
            return 0;
        },
        2, &verdict);
    EXPECT_EQ(runs, 2);
    EXPECT_NE(verdict.stalls.find("stopped"), std::string::npos) << verdict.describe();
    // The verdict also gives the share of the time the host took.
    EXPECT_NE(verdict.describe().find("the host took"), std::string::npos) << verdict.describe();
}

/// What a call of judgeUnstalled reported: its failures, or its skip.
std::vector<::testing::TestPartResult> reportedBy(const std::function<void()>& body)
{
    ::testing::TestPartResultArray results;
    {
        const ::testing::ScopedFakeTestPartResultReporter intercept(
            ::testing::ScopedFakeTestPartResultReporter::INTERCEPT_ONLY_CURRENT_THREAD, &results);
        judgeUnstalled(body);
    }
    std::vector<::testing::TestPartResult> reported;
    for (int i = 0; i < results.size(); ++i)
        reported.push_back(results.GetTestPartResult(i));
    return reported;
}

/// Whether `reported` is only a skip because the host took the machine in every run: the one
/// outcome a test cannot rule out on a machine whose host is overloaded.
bool onlyTheHostsSkip(const std::vector<::testing::TestPartResult>& reported)
{
    return reported.size() == 1 && reported.front().skipped() &&
           std::string_view(reported.front().message()).find("the host took") != std::string_view::npos;
}

TEST(JudgeUnstalled, AFailureInARunTheMachineStalledInIsSetAsideAndOneInTheJudgedRunIsReported)
{
    ASSERT_TRUE(machineStallWatch().watching());

    int runs = 0;
    const auto heldUp = reportedBy([&] {
        if (++runs == 1) {
            holdThisProcessUp(80);
            ADD_FAILURE() << "a failure the hold-up caused";
        }
        std::this_thread::sleep_for(20ms);
    });
    EXPECT_GE(runs, 2);
    EXPECT_TRUE(heldUp.empty() || onlyTheHostsSkip(heldUp)) << heldUp.front().message();

    // A fault of ours, in a run the machine did not stall in, is the test's: reported once, with
    // what it said, where it was found.
    runs = 0;
    int line = 0;
    const auto ours = reportedBy([&] {
        ++runs;
        std::this_thread::sleep_for(20ms);
        line = __LINE__ + 1;
        ADD_FAILURE() << "a fault of ours";
    });
    if (!onlyTheHostsSkip(ours)) {
        ASSERT_EQ(ours.size(), 1U);
        EXPECT_EQ(ours.front().type(), ::testing::TestPartResult::kNonFatalFailure);
        EXPECT_NE(std::string_view(ours.front().message()).find("a fault of ours"), std::string_view::npos);
        EXPECT_EQ(ours.front().line_number(), line);
        EXPECT_NE(std::string_view(ours.front().file_name()).find("stall_watch_test.cpp"), std::string_view::npos);
        EXPECT_GE(runs, 1);
    }
}

} // namespace
