#pragma once

// The CPU time of the benchmark's own process, whole and by thread name.

#include <QDir>
#include <QFile>
#include <QString>
#include <QStringList>

#include <map>
#include <unistd.h>

#include <sys/resource.h>

namespace tesselvoice::bench {

inline double processCpuSeconds()
{
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

/// CPU seconds per thread name, from /proc/self/task/*/stat, to see where the time goes.
inline std::map<QString, double> threadCpuSeconds()
{
    std::map<QString, double> byName;
    const double ticks = double(sysconf(_SC_CLK_TCK));
    for (const QString& tid : QDir("/proc/self/task").entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        QFile stat("/proc/self/task/" + tid + "/stat");
        if (!stat.open(QIODevice::ReadOnly))
            continue;
        const QString line = QString::fromLatin1(stat.readAll());
        const qsizetype open = line.indexOf('('), close = line.lastIndexOf(')');
        const QString name = line.mid(open + 1, close - open - 1);
        const QStringList rest = line.mid(close + 2).split(' ');
        // After the name: state is field 3, utime 14 and stime 15 (1-based over the whole line).
        byName[name] += (rest.value(11).toDouble() + rest.value(12).toDouble()) / ticks;
    }
    return byName;
}

} // namespace tesselvoice::bench
