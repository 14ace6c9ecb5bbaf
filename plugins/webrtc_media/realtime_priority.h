#pragma once

// Real-time scheduling for the audio threads. Under normal scheduling a thread that must wake
// every few milliseconds loses its turn to any busy process (a game, a build), and the device
// runs dry; a real-time thread is woken first. Where the system does not allow it the thread
// simply keeps its normal priority: nothing fails and nothing is reported.

#include <vector>

namespace tesselvoice::media {

/// How the calling thread ended up being scheduled.
enum class ThreadScheduling { RealTime, Normal };

/// Asks for real-time scheduling of the calling thread at `priority` (1 to 99; small numbers
/// are enough, they only rank real-time threads among themselves): directly where the process
/// may (SCHED_FIFO), else through RealtimeKit on the system bus. Children forked later do not
/// inherit it.
ThreadScheduling makeThisThreadRealTime(int priority);

/// Whether the calling thread runs under a real-time policy now.
[[nodiscard]] bool thisThreadIsRealTime();

/// The same for every thread of this process called `name` that is not real-time yet. The audio
/// system's client library moves our samples to the server on a thread of its own (PulseAudio's
/// "threaded-ml", which Qt's backend starts); left at normal priority it holds back a real-time
/// playout thread's every block. Returns how many threads now run in real time.
int makeThreadsRealTime(const char* name, int priority);

/// The ids of the threads of process `pid` (0: this one) called `name`; none where the system
/// does not say.
[[nodiscard]] std::vector<int> threadsNamed(const char* name, int pid = 0);

} // namespace tesselvoice::media
