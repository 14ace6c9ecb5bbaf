/*
 * Moves the calling thread, or threads of this process found by name, to real-time scheduling.
 * Each attempt asks the kernel directly first and turns to RealtimeKit over the system bus only
 * when that is refused. Threads are handled by kernel thread id, which comes from gettid for the
 * caller and from the task directory under /proc for named threads. A refusal is not raised as an
 * error: it shows as a Normal result or a lower count.
 */
#include "plugins/webrtc_media/realtime_priority.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDir>
#include <QFile>
#include <QVariant>

#include <sched.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace tesselvoice::media {

namespace {

bool setFifo(pid_t tid, int priority)
{
    sched_param param{};
    param.sched_priority = priority;
    return sched_setscheduler(tid, SCHED_FIFO | SCHED_RESET_ON_FORK, &param) == 0;
}

bool isRealTime(pid_t tid)
{
    const int policy = sched_getscheduler(tid);
    // The kernel reports the reset-on-fork flag as part of the policy, so it is masked off before
    // comparing; a negative value is an error.
    return policy >= 0 &&
           ((policy & ~SCHED_RESET_ON_FORK) == SCHED_FIFO || (policy & ~SCHED_RESET_ON_FORK) == SCHED_RR);
}

// RealtimeKit grants real-time scheduling to ordinary users' threads, up to its own maximum
// priority, and only to processes that limit their real-time CPU time (so a runaway thread is
// stopped by the kernel instead of freezing the desktop).
bool askRealtimeKit(pid_t tid, int priority)
{
    rlimit limit{};
    if (getrlimit(RLIMIT_RTTIME, &limit) == 0 && (limit.rlim_max == RLIM_INFINITY || limit.rlim_max > 200000)) {
        limit.rlim_cur = limit.rlim_max = 200000; // microseconds of CPU without a blocking call
        if (setrlimit(RLIMIT_RTTIME, &limit) != 0)
            return false;
    }
    QDBusConnection bus = QDBusConnection::systemBus();
    if (!bus.isConnected())
        return false;
    const QString service = QStringLiteral("org.freedesktop.RealtimeKit1");
    const QString path = QStringLiteral("/org/freedesktop/RealtimeKit1");
    QDBusMessage call = QDBusMessage::createMethodCall(service, path, service, QStringLiteral("MakeThreadRealtime"));
    call << QVariant::fromValue(static_cast<qulonglong>(tid)) << QVariant::fromValue(static_cast<uint>(priority));
    // Blocks the caller for up to a second; an error or a timeout is not a ReplyMessage and counts
    // as refused.
    const QDBusMessage reply = bus.call(call, QDBus::Block, 1000);
    return reply.type() == QDBusMessage::ReplyMessage;
}

} // namespace

ThreadScheduling makeThisThreadRealTime(int priority)
{
    const auto tid = static_cast<pid_t>(syscall(SYS_gettid));
    if (setFifo(tid, priority) || askRealtimeKit(tid, priority))
        return ThreadScheduling::RealTime;
    return ThreadScheduling::Normal;
}

bool thisThreadIsRealTime()
{
    return isRealTime(static_cast<pid_t>(syscall(SYS_gettid)));
}

std::vector<int> threadsNamed(const char* name, int pid)
{
    const QString tasks = pid == 0 ? QStringLiteral("/proc/self/task") : QStringLiteral("/proc/%1/task").arg(pid);
    const QByteArray wanted(name);
    std::vector<int> found;
    for (const QString& entry : QDir(tasks).entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        QFile comm(tasks + QLatin1Char('/') + entry + QStringLiteral("/comm"));
        // The kernel ends the name with a newline, hence the trim. A thread that has exited
        // meanwhile fails to open and is skipped.
        if (comm.open(QIODevice::ReadOnly) && comm.readAll().trimmed() == wanted)
            found.push_back(entry.toInt());
    }
    return found;
}

int makeThreadsRealTime(const char* name, int priority)
{
    int count = 0;
    for (const int id : threadsNamed(name)) {
        const auto tid = static_cast<pid_t>(id);
        // A thread that is already real-time is counted but keeps the priority it has.
        if (isRealTime(tid) || setFifo(tid, priority) || askRealtimeKit(tid, priority))
            ++count;
    }
    return count;
}

} // namespace tesselvoice::media
