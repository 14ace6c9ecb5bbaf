/*
 * Runs simulated players as child processes and controls the LiveKit server they join. Server
 * settings come from the environment and are handed to each player on its command line. A player's
 * output is cut into lines that are kept in order, and a cursor marks how far the waits have read;
 * commands go the other way through its standard input. Output is collected both from the event
 * loop and inside the waits, so a test can drive everything from one thread.
 */
#include "sim_player_process.h"

#include "access_token.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QTcpSocket>
#include <QThread>
#include <QUrl>

#include <csignal>

namespace tesselvoice::devstack {

std::optional<LiveKitServerEnv> LiveKitServerEnv::fromEnvironment()
{
    LiveKitServerEnv env{qEnvironmentVariable("LIVEKIT_URL"), qEnvironmentVariable("LIVEKIT_API_KEY"),
                         qEnvironmentVariable("LIVEKIT_API_SECRET"), qEnvironmentVariable("LIVEKIT_SERVER_PID_FILE")};
    // The pid file is not required: without it only kill() and restart() fail, by returning false.
    if (env.url.isEmpty() || env.apiKey.isEmpty() || env.apiSecret.isEmpty())
        return std::nullopt;
    return env;
}

QString LiveKitServerEnv::token(const QString& identity, const QString& room) const
{
    return mintAccessToken({.identity = identity, .name = identity, .room = room}, apiKey, apiSecret);
}

bool LiveKitServerEnv::kill() const
{
    QFile file(pidFile);
    if (!file.open(QIODevice::ReadOnly))
        return false;
    const qint64 pid = file.readAll().trimmed().toLongLong();
    // Text that is no number gives 0. The check matters because ::kill() takes 0 as the caller's
    // own process group and negative values as other groups or everything.
    return pid > 0 && ::kill(static_cast<pid_t>(pid), SIGKILL) == 0;
}

bool LiveKitServerEnv::restart() const
{
    const QString program = qEnvironmentVariable("LIVEKIT_SERVER_BIN");
    const QString config = qEnvironmentVariable("LIVEKIT_SERVER_CONFIG");
    const QString log = qEnvironmentVariable("LIVEKIT_SERVER_LOG");
    if (program.isEmpty() || config.isEmpty())
        return false;
    QProcess server;
    server.setProgram(program);
    server.setArguments({QStringLiteral("--config"), config, QStringLiteral("--dev")});
    if (!log.isEmpty()) {
        server.setStandardOutputFile(log, QIODevice::Append);
        server.setStandardErrorFile(log, QIODevice::Append);
    }
    qint64 pid = 0;
    // Detached, so the server outlives the local QProcess and even this program; the pid is the
    // only handle left on it.
    if (!server.startDetached(&pid))
        return false;
    // The script that started the first one stops whichever pid the file names.
    QFile file(pidFile);
    // Replaces the old pid, so a later kill() hits the new server.
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate) || file.write(QByteArray::number(pid)) <= 0)
        return false;
    file.close();
    const QUrl address(url);
    QElapsedTimer clock;
    clock.start();
    while (clock.elapsed() < 15000) {
        QTcpSocket probe;
        // Port 7880 is used only when the address names none. Each attempt takes up to 200 ms plus
        // a 50 ms pause, until 15 seconds have passed.
        probe.connectToHost(address.host(), static_cast<quint16>(address.port(7880)));
        if (probe.waitForConnected(200))
            return true;
        QThread::msleep(50);
    }
    return false;
}

SimPlayerProcess::SimPlayerProcess(const LiveKitServerEnv& server, const QString& identity,
                                   const QStringList& arguments)
    : m_identity(identity), m_process(std::make_unique<QProcess>())
{
    QStringList all{QStringLiteral("--url"),        server.url,       QStringLiteral("--api-key"),  server.apiKey,
                    QStringLiteral("--api-secret"), server.apiSecret, QStringLiteral("--identity"), identity};
    all += arguments;
    // Connected before the start so that the first output is not missed.
    QObject::connect(m_process.get(), &QProcess::readyReadStandardOutput, [this] { readLines(); });
    m_process->start(QCoreApplication::applicationDirPath() + QStringLiteral("/tv_sim_player"), all);
}

// The process is ended here, while m_lines and m_partial still exist: they are destroyed before
// m_process, and its last output is written into them.
SimPlayerProcess::~SimPlayerProcess()
{
    if (m_process->state() != QProcess::NotRunning) {
        m_process->kill();
        m_process->waitForFinished(3000);
    }
}

// An unfinished line waits in m_partial: "joined bob\npubl" yields one line and keeps "publ".
// Decoding whole lines only also keeps a UTF-8 character split between two reads intact.
void SimPlayerProcess::readLines()
{
    m_partial += m_process->readAllStandardOutput();
    qsizetype newline;
    while ((newline = m_partial.indexOf('\n')) >= 0) {
        m_lines << QString::fromUtf8(m_partial.left(newline));
        m_partial.remove(0, newline + 1);
    }
}

std::optional<QString> SimPlayerProcess::waitForLine(const QString& prefix, std::chrono::milliseconds timeout)
{
    QElapsedTimer clock;
    clock.start();
    while (true) {
        // Lines passed over are used up too: with "joined", "published" and "ok mute" unread,
        // waiting for "ok" takes the third, and a later wait for "published" needs a new one. The
        // search comes before the exit check, so output read as the player ended still counts.
        for (; m_taken < m_lines.size(); ++m_taken)
            if (m_lines[m_taken].startsWith(prefix))
                return m_lines[m_taken++];
        if (clock.elapsed() > timeout.count() || m_process->state() == QProcess::NotRunning)
            return std::nullopt;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        m_process->waitForReadyRead(20);
        readLines();
    }
}

// Moves only the cursor; lines() keeps everything. A line still incomplete now counts as new once
// its end arrives.
void SimPlayerProcess::skipReported()
{
    QCoreApplication::processEvents();
    readLines();
    m_taken = m_lines.size();
}

void SimPlayerProcess::send(const QString& command)
{
    m_process->write((command + QLatin1Char('\n')).toUtf8());
}

// Allows 8 seconds for leaving the room. Exit code 1 after a failed join also gives false.
bool SimPlayerProcess::quit()
{
    if (m_process->state() != QProcess::NotRunning) {
        send(QStringLiteral("quit"));
        if (!m_process->waitForFinished(8000)) {
            m_process->kill();
            m_process->waitForFinished(2000);
            return false;
        }
    }
    return m_process->exitStatus() == QProcess::NormalExit && m_process->exitCode() == 0;
}

// Reading empties the buffer, so a second call returns only what was written since.
QString SimPlayerProcess::errorOutput() const
{
    return QString::fromUtf8(m_process->readAllStandardError());
}

} // namespace tesselvoice::devstack
