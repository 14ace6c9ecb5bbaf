/*
 * Starts one wineserver on a private prefix in a temporary folder, then runs Windows programs
 * against it and collects their output as lines. The prefix must outlive its programs, because its
 * destructor stops the server and removes the folder. Program output goes from the pipe through a
 * byte buffer into a list of whole lines, where a cursor marks how far callers have consumed it.
 * Calls wait with time-outs and drive QProcess themselves, so they need no event loop.
 */
#include "tests/host/wine_session.h"

#include <QDeadlineTimer>
#include <QDir>

namespace tesselvoice::test {
namespace {
const QString kWine = QStringLiteral("/usr/lib/wine/wine64");
const QString kWineServer = QStringLiteral("/usr/lib/wine/wineserver");
} // namespace

WinePrefix::WinePrefix(QString display) : m_display(std::move(display))
{
    // Failures here don't throw: they leave m_ready false and a reason in m_error, so callers must
    // check ready() first.
    if (!m_dir.isValid()) {
        m_error = QStringLiteral("no temporary folder");
        return;
    }
    QDir(m_dir.path()).mkpath(QStringLiteral("prefix"));
    QDir(m_dir.path()).mkpath(QStringLiteral("home"));
    // A persistent server: each program then starts in about a second instead of several.
    m_server.setProcessEnvironment(environment());
    m_server.setProcessChannelMode(QProcess::MergedChannels);
    // In the foreground the server stays our direct child, so the destructor can wait for its real
    // end.
    m_server.start(kWineServer, {QStringLiteral("--foreground"), QStringLiteral("--persistent")});
    if (!m_server.waitForStarted(10000)) {
        m_error = QStringLiteral("wineserver did not start");
        return;
    }
    // The first program creates the prefix (about ten seconds, more under load).
    if (!setLogPixels(96)) {
        m_error = QStringLiteral("wine could not create its prefix");
        return;
    }
    m_ready = true;
}

WinePrefix::~WinePrefix()
{
    // A second wineserver with -k stops the one serving the same WINEPREFIX, hence the same
    // environment. The server must be gone before m_dir, declared ahead of m_server and so
    // destroyed after it, deletes the folder.
    QProcess kill;
    kill.setProcessEnvironment(environment());
    kill.start(kWineServer, {QStringLiteral("-k")});
    kill.waitForFinished(10000);
    if (!m_server.waitForFinished(10000)) {
        m_server.kill();
        m_server.waitForFinished(5000);
    }
}

QProcessEnvironment WinePrefix::environment() const
{
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("WINEPREFIX"), m_dir.filePath(QStringLiteral("prefix")));
    env.insert(QStringLiteral("HOME"), m_dir.filePath(QStringLiteral("home")));
    env.insert(QStringLiteral("WINEDEBUG"), QStringLiteral("-all"));
    // No Mono or Gecko installer dialogs while the prefix is made.
    env.insert(QStringLiteral("WINEDLLOVERRIDES"), QStringLiteral("mscoree,mshtml="));
    env.insert(QStringLiteral("DISPLAY"), m_display);
    return env;
}

bool WinePrefix::setLogPixels(int dpi)
{
    // /f overwrites an existing value without a prompt that nobody would answer. The long limit
    // covers the constructor's call, which also creates the prefix.
    return runWine({QStringLiteral("reg"), QStringLiteral("add"), QStringLiteral("HKCU\\Control Panel\\Desktop"),
                    QStringLiteral("/v"), QStringLiteral("LogPixels"), QStringLiteral("/t"),
                    QStringLiteral("REG_DWORD"), QStringLiteral("/d"), QString::number(dpi), QStringLiteral("/f")},
                   std::chrono::seconds(120));
}

bool WinePrefix::runWine(const QStringList& arguments, std::chrono::milliseconds timeout)
{
    QProcess wine;
    wine.setProcessEnvironment(environment());
    wine.setProcessChannelMode(QProcess::MergedChannels);
    wine.start(kWine, arguments);
    if (!wine.waitForFinished(static_cast<int>(timeout.count()))) {
        wine.kill();
        wine.waitForFinished(5000);
        return false;
    }
    return wine.exitStatus() == QProcess::NormalExit && wine.exitCode() == 0;
}

WineProgram::WineProgram(const WinePrefix& prefix, const QString& program, const QStringList& arguments,
                         const QString& workingDirectory)
{
    // Standard error stays a separate channel, so it can't break up transcript lines.
    m_process.setProcessEnvironment(prefix.environment());
    m_process.setWorkingDirectory(workingDirectory);
    m_process.start(kWine, QStringList{program} + arguments);
    m_process.waitForStarted(10000);
}

WineProgram::~WineProgram()
{
    if (m_process.state() != QProcess::NotRunning) {
        m_process.kill();
        m_process.waitForFinished(5000);
    }
}

void WineProgram::send(const QString& line)
{
    m_process.write((line + QLatin1Char('\n')).toUtf8());
    m_process.waitForBytesWritten(5000);
}

void WineProgram::readAvailable()
{
    // Bytes are decoded only once a line is complete, so a character split between reads survives.
    // From "ready\r\nva", "ready" is stored and "va" waits for its newline; trimming drops the
    // "\r" and outer spaces.
    m_partial += m_process.readAllStandardOutput();
    for (qsizetype end = m_partial.indexOf('\n'); end >= 0; end = m_partial.indexOf('\n')) {
        m_lines << QString::fromUtf8(m_partial.left(end)).trimmed();
        m_partial.remove(0, end + 1);
    }
}

QString WineProgram::take(const QString& prefix, std::chrono::milliseconds timeout)
{
    // With lines "a", "b 1", "b 2", taking "b" returns "b 1" and sets m_taken to 2. A time-out
    // leaves m_taken alone, so the same lines can still match another prefix.
    const QDeadlineTimer deadline(timeout);
    for (;;) {
        readAvailable();
        for (qsizetype i = m_taken; i < m_lines.size(); ++i) {
            if (m_lines[i].startsWith(prefix)) {
                m_taken = i + 1;
                return m_lines[i];
            }
        }
        // Tested after reading, so output that arrived with the program's exit is still searched.
        if (deadline.hasExpired() || m_process.state() == QProcess::NotRunning)
            return {};
        m_process.waitForReadyRead(static_cast<int>(std::min<qint64>(deadline.remainingTime(), 200)));
    }
}

QStringList WineProgram::transcript()
{
    readAvailable();
    return m_lines;
}

QStringList WineProgram::untaken()
{
    readAvailable();
    return m_lines.mid(m_taken);
}

int WineProgram::waitForExit(std::chrono::milliseconds timeout)
{
    // waitForFinished also returns false for a process that has already ended; the state tells
    // that from a time-out. A crash gives -1 too.
    if (!m_process.waitForFinished(static_cast<int>(timeout.count())) && m_process.state() != QProcess::NotRunning)
        return -1;
    readAvailable();
    return m_process.exitStatus() == QProcess::NormalExit ? m_process.exitCode() : -1;
}

QString WineProgram::diagnostics()
{
    readAvailable();
    return QStringLiteral("transcript:\n  ") + m_lines.join(QStringLiteral("\n  ")) + QStringLiteral("\nstderr:\n") +
           errorOutput();
}

QString WineProgram::errorOutput()
{
    // Reading drains the channel, so the bytes are accumulated and each call returns the full
    // text.
    m_errors += m_process.readAllStandardError();
    return QString::fromUtf8(m_errors);
}

} // namespace tesselvoice::test
