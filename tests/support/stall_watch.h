#pragma once

// Tells a stall of the machine from a glitch of the program under test. Audio tests judge what
// real-time threads did over a window of seconds; when the virtual machine they run in is held up
// by its host (or the kernel sits on a processor), every thread on that processor stops, and a
// window with such a stop in it says nothing about the program.
//
// The watch runs one thread per processor the process may use, pinned to it at the highest
// real-time priority, waking every few milliseconds. No thread of the machine can keep such a
// thread from running: only the kernel or the host can, so a wake-up late by more than `kStall`
// means the processor itself did not run. A busy machine (a busy loop per core) is not a stall.
//
// Where real-time scheduling is not allowed the watch cannot tell, sees nothing and says so.

#include "tests/support/processor_time.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace tesselvoice::test {

class StallWatch {
public:
    using Clock = std::chrono::steady_clock;

    /// Late wake-ups below this are a busy kernel's ordinary latency; anything longer is more than
    /// an audio frame and can starve a stream.
    static constexpr std::chrono::milliseconds kStall{10};

    struct Stall {
        Clock::time_point at; // when the processor should have run
        std::chrono::microseconds length;
        int cpu;
    };

    StallWatch();
    ~StallWatch();
    StallWatch(const StallWatch&) = delete;
    StallWatch& operator=(const StallWatch&) = delete;

    /// Whether the watch runs (the system let its threads run in real time).
    [[nodiscard]] bool watching() const { return m_watching; }
    /// Stalls that overlapped the time from `since` on.
    [[nodiscard]] std::vector<Stall> stallsSince(Clock::time_point since) const;
    /// A line for a test's log: the stalls, or "none".
    [[nodiscard]] static std::string describe(const std::vector<Stall>& stalls);

    /// What became of the run that was judged.
    struct Verdict {
        std::string stalls; // empty: the machine did not stall in it
        double stolen = 0;  // the share of all processors' time the host took during it

        /// The run stalled while the host took so much of the machine that no measurement of
        /// real-time audio holds (this machine takes under 1 % on an ordinary day, and 15 to 80 %
        /// while its host is overloaded): a test skips it, saying why, rather than judge it.
        /// Only the host's time counts, so a thread of ours that stalls the machine is judged.
        [[nodiscard]] bool hostTookTheMachine() const { return !stalls.empty() && stolen >= 0.05; }
        [[nodiscard]] std::string describe() const;
    };

    /// The default for what a voided run's result is given to: nothing.
    struct IgnoreVoided {
        template <class Result>
        void operator()(const Result&) const
        {
        }
    };

    /// Runs `measure` until one run has no stall in it, at most `attempts` times, and returns that
    /// run's result (or the last one's) with what became of it in `*verdict`. `measure` must judge
    /// nothing itself: the caller checks the result it returns. `onVoided` sees the result of each
    /// run that was voided.
    template <class Measure, class OnVoided = IgnoreVoided>
    auto untilUnstalled(Measure&& measure, int attempts, Verdict* verdict = nullptr, OnVoided&& onVoided = {})
    {
        for (int attempt = 1;; ++attempt) {
            const auto start = Clock::now();
            const ProcessorTime before = ProcessorTime::now();
            auto result = measure();
            const auto stalls = stallsSince(start);
            if (stalls.empty() || attempt >= attempts) {
                if (verdict != nullptr) {
                    verdict->stalls = stalls.empty() ? std::string() : describe(stalls);
                    verdict->stolen = ProcessorTime::now().stolenShareSince(before);
                }
                return result;
            }
            noteVoided(attempt, stalls);
            onVoided(result);
        }
    }

private:
    void watch(int cpu);
    static void noteVoided(int attempt, const std::vector<Stall>& stalls);

    bool m_watching = false;
    std::atomic<bool> m_stop{false};
    mutable std::mutex m_mutex;
    std::vector<Stall> m_stalls;
    std::vector<std::thread> m_threads;
};

/// The test program's one watch, started on first use.
StallWatch& machineStallWatch();

} // namespace tesselvoice::test
