/*
 * Finds times when a processor ran nothing, by measuring how late a pinned real-time thread wakes
 * from a short sleep. The constructor starts one thread for each allowed processor and keeps them
 * only if all got real-time priority. They append late wake-ups to one list under the mutex;
 * stallsSince copies from it what a run overlapped, and describe turns that into text. The stop
 * flag must be set before the threads are joined, or the join never returns.
 */
#include "tests/support/stall_watch.h"

#include <pthread.h>
#include <sched.h>

#include <algorithm>
#include <cstdio>
#include <iomanip>
#include <sstream>

namespace tesselvoice::test {

namespace {
// Often enough that a stall shows within a few milliseconds of its length, seldom enough that the
// watch costs nothing worth counting (a few microseconds per processor per tick).
constexpr std::chrono::milliseconds kTick{4};

// Reads the affinity mask, so processors withheld from the process get no thread. The list is
// empty off Linux or when the call fails, which the constructor takes as a watch that cannot run.
std::vector<int> allowedCpus()
{
    std::vector<int> cpus;
#ifdef __linux__
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof(set), &set) == 0) {
        for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
            if (CPU_ISSET(cpu, &set))
                cpus.push_back(cpu);
        }
    }
#endif
    return cpus;
}

bool pinInRealTime(std::thread& thread, int cpu)
{
#ifdef __linux__
    cpu_set_t set;
    CPU_ZERO(&set);
    CPU_SET(cpu, &set);
    sched_param param{};
    param.sched_priority = sched_get_priority_max(SCHED_FIFO);
    return pthread_setaffinity_np(thread.native_handle(), sizeof(set), &set) == 0 &&
           pthread_setschedparam(thread.native_handle(), SCHED_FIFO, &param) == 0;
#else
    (void)thread;
    (void)cpu;
    return false;
#endif
}
} // namespace

StallWatch::StallWatch()
{
    const std::vector<int> cpus = allowedCpus();
    // An empty list has to count as a failure, or a watch without threads would claim to run.
    bool allRealTime = !cpus.empty();
    for (const int cpu : cpus) {
        m_threads.emplace_back([this, cpu] { watch(cpu); });
        // The call stands before && so that it runs for every thread; the other way round, one
        // refusal would skip the rest.
        allRealTime = pinInRealTime(m_threads.back(), cpu) && allRealTime;
    }
    if (!allRealTime) {
        // A thread that may be held back by the load cannot tell a stall from a busy machine.
        m_stop = true;
        for (auto& thread : m_threads)
            thread.join();
        // The destructor joins whatever is left here, and joining a thread twice throws.
        m_threads.clear();
        std::fprintf(stderr, "stall watch: real-time scheduling is not allowed here; stalls go unseen\n");
        return;
    }
    m_watching = true;
}

StallWatch::~StallWatch()
{
    m_stop = true;
    for (auto& thread : m_threads)
        thread.join();
}

void StallWatch::watch(int cpu)
{
    auto next = Clock::now() + kTick;
    while (!m_stop.load(std::memory_order_relaxed)) {
        std::this_thread::sleep_until(next);
        const auto now = Clock::now();
        if (const auto late = now - next; late > kStall) {
            const std::lock_guard lock(m_mutex);
            m_stalls.push_back({next, std::chrono::duration_cast<std::chrono::microseconds>(late), cpu});
        }
        // Counted from the wake-up, not the missed deadline, so one stop gives one entry. After a
        // deadline at 100 ms met at 125 ms, deadlines of 104, 108 and 112 ms would each be over 10
        // ms late and be noted again.
        next = now + kTick;
    }
}

std::vector<StallWatch::Stall> StallWatch::stallsSince(Clock::time_point since) const
{
    const std::lock_guard lock(m_mutex);
    std::vector<Stall> out;
    for (const Stall& stall : m_stalls) {
        // A stall that began earlier but reached past `since` counts: one at 90 ms lasting 20 ms
        // is kept for a start at 100 ms.
        if (stall.at + stall.length >= since)
            out.push_back(stall);
    }
    return out;
}

std::string StallWatch::describe(const std::vector<Stall>& stalls)
{
    if (stalls.empty())
        return "none";
    // A stall of the whole machine shows on every processor at once: one entry for each time the
    // processors stopped together, and only the five longest of many.
    struct Event {
        size_t processors;
        std::chrono::microseconds longest;
    };
    std::vector<Stall> sorted = stalls;
    std::sort(sorted.begin(), sorted.end(), [](const Stall& a, const Stall& b) { return a.at < b.at; });
    std::vector<Event> events;
    for (size_t i = 0; i < sorted.size();) {
        auto end = sorted[i].at + sorted[i].length;
        auto longest = sorted[i].length;
        size_t j = i + 1;
        // Overlapping stalls join, also through a chain; this needs the order by start. Of stalls
        // at 0 ms for 20, at 15 ms for 30 and at 60 ms for 12, the first two form one event of up
        // to 30 ms and the third its own.
        for (; j < sorted.size() && sorted[j].at <= end; ++j) {
            end = std::max(end, sorted[j].at + sorted[j].length);
            longest = std::max(longest, sorted[j].length);
        }
        events.push_back({j - i, longest});
        i = j;
    }
    constexpr size_t kShown = 5;
    std::ostringstream out;
    if (events.size() > kShown) {
        out << events.size() << " stops, the longest: ";
        // Five or fewer events stay in order of time; of more, the longest come first.
        std::partial_sort(events.begin(), events.begin() + kShown, events.end(),
                          [](const Event& a, const Event& b) { return a.longest > b.longest; });
        events.resize(kShown);
    }
    for (const Event& event : events) {
        if (&event != &events.front())
            out << "; ";
        out << event.processors << (event.processors == 1 ? " processor" : " processors") << " stopped up to "
            << double(event.longest.count()) / 1000.0 << " ms";
    }
    return out.str();
}

std::string StallWatch::Verdict::describe() const
{
    std::ostringstream out;
    // `stolen` is a fraction: 0.153 prints as 15.3 %.
    out << "the host took " << std::fixed << std::setprecision(1) << stolen * 100
        << " % of the processors' time; stalls: " << (stalls.empty() ? std::string("none") : stalls);
    return out.str();
}

StallWatch& machineStallWatch()
{
    static StallWatch watch;
    return watch;
}

void StallWatch::noteVoided(int attempt, const std::vector<Stall>& stalls)
{
    std::fprintf(stderr, "stall watch: attempt %d voided, the machine stalled: %s\n", attempt,
                 describe(stalls).c_str());
}

} // namespace tesselvoice::test
