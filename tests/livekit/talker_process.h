#pragma once

// Driving tests/livekit/talker.py, a talker on LiveKit's own Python SDK, from a test or a
// benchmark. The target defines TV_PEER_PYTHON (the interpreter that scripts/setup installs the
// SDK into) and TV_TALKER_SCRIPT.

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QProcess>
#include <QString>
#include <QStringList>

#include <chrono>
#include <memory>
#include <optional>

namespace tesselvoice::test {

class TalkerProcess {
public:
    TalkerProcess(const QString& url, const QString& token, double amplitude = 0.3)
        : m_process(std::make_unique<QProcess>())
    {
        QObject::connect(m_process.get(), &QProcess::readyReadStandardOutput, [this] { readLines(); });
        m_process->start(QStringLiteral(TV_PEER_PYTHON),
                         {QStringLiteral(TV_TALKER_SCRIPT), url, token, QString::number(amplitude)});
    }
    ~TalkerProcess()
    {
        if (m_process->state() != QProcess::NotRunning) {
            m_process->write("quit\n");
            if (!m_process->waitForFinished(3000)) {
                m_process->kill();
                m_process->waitForFinished(2000);
            }
        }
    }
    TalkerProcess(const TalkerProcess&) = delete;
    TalkerProcess& operator=(const TalkerProcess&) = delete;

    void send(const QString& command) { m_process->write((command + QLatin1Char('\n')).toUtf8()); }

    /// Runs the event loop until a line starting with `prefix` comes after the last one taken;
    /// nothing when the time-out passes first or the talker ends.
    std::optional<QString> waitForLine(const QString& prefix,
                                       std::chrono::milliseconds timeout = std::chrono::seconds(20))
    {
        QElapsedTimer clock;
        clock.start();
        while (true) {
            for (; m_taken < m_lines.size(); ++m_taken)
                if (m_lines[m_taken].startsWith(prefix))
                    return m_lines[m_taken++];
            if (clock.elapsed() > timeout.count() || m_process->state() == QProcess::NotRunning)
                return std::nullopt;
            QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
            m_process->waitForReadyRead(5);
            readLines();
        }
    }

    /// The CLOCK_MONOTONIC time in a "spoke NS" or "silent NS" line.
    static qint64 timeOf(const QString& line) { return line.section(QLatin1Char(' '), 1, 1).toLongLong(); }

    [[nodiscard]] QString errorOutput() const { return QString::fromUtf8(m_process->readAllStandardError()); }

private:
    void readLines()
    {
        m_partial += m_process->readAllStandardOutput();
        qsizetype newline;
        while ((newline = m_partial.indexOf('\n')) >= 0) {
            m_lines << QString::fromUtf8(m_partial.left(newline));
            m_partial.remove(0, newline + 1);
        }
    }

    std::unique_ptr<QProcess> m_process;
    QStringList m_lines;
    qsizetype m_taken = 0;
    QByteArray m_partial;
};

} // namespace tesselvoice::test
