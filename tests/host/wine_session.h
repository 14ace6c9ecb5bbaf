#pragma once

// Running Windows programs under wine for the host's tests: one wine prefix and one wineserver
// for the whole test program, on a private X server, and programs that take commands on their
// standard input and print a transcript on their standard output.

#include <QProcess>
#include <QProcessEnvironment>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

#include <chrono>
#include <functional>
#include <memory>

namespace tesselvoice::test {

class Xvfb;

/// A wine prefix of the test program's own with its wineserver kept running between programs.
class WinePrefix {
public:
    explicit WinePrefix(QString display);
    ~WinePrefix();
    WinePrefix(const WinePrefix&) = delete;
    WinePrefix& operator=(const WinePrefix&) = delete;

    [[nodiscard]] bool ready() const { return m_ready; }
    [[nodiscard]] const QString& error() const { return m_error; }
    [[nodiscard]] QProcessEnvironment environment() const;
    [[nodiscard]] const QString& display() const { return m_display; }

    /// Sets the DPI that wine reports for the screen (HKCU\Control Panel\Desktop\LogPixels).
    bool setLogPixels(int dpi);

private:
    bool runWine(const QStringList& arguments, std::chrono::milliseconds timeout);

    QString m_display;
    QTemporaryDir m_dir;
    QProcess m_server;
    bool m_ready = false;
    QString m_error;
};

/// One Windows program under wine, with its transcript.
class WineProgram {
public:
    WineProgram(const WinePrefix& prefix, const QString& program, const QStringList& arguments,
                const QString& workingDirectory);
    ~WineProgram();
    WineProgram(const WineProgram&) = delete;
    WineProgram& operator=(const WineProgram&) = delete;

    void send(const QString& line);
    /// The next transcript line (after those already taken) that starts with `prefix`; empty
    /// on time-out. Lines before it are taken too.
    QString take(const QString& prefix, std::chrono::milliseconds timeout = std::chrono::seconds(30));
    /// Every line so far.
    [[nodiscard]] QStringList transcript();
    /// The lines not taken yet.
    [[nodiscard]] QStringList untaken();
    /// The exit code, or -1 when it did not end in time.
    int waitForExit(std::chrono::milliseconds timeout = std::chrono::seconds(30));
    [[nodiscard]] QString diagnostics();
    /// What the program wrote to its standard error so far.
    [[nodiscard]] QString errorOutput();

private:
    void readAvailable();

    QProcess m_process;
    QStringList m_lines;
    QByteArray m_partial;
    QByteArray m_errors;
    qsizetype m_taken = 0;
};

} // namespace tesselvoice::test
