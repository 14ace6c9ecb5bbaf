/*
 * Runs a private PulseAudio server as a child process and drives its command line clients, so
 * tests can play into a sink and read back what a source gives. The server's address goes into
 * this process's PULSE_SERVER and into a saved environment with which pactl, parec and pacat are
 * started. Recorded bytes arrive through Qt's event loop, so a test has to let that loop run for
 * samples to come in. The server has to be up before a client is made; a process that does not
 * start is reported as std::runtime_error.
 */
#include "tests/support/pulse_server.h"

#include <QCoreApplication>
#include <QElapsedTimer>

#include <functional>

#include <csignal>
#include <cstring>
#include <filesystem>
#include <stdexcept>

#include <sys/prctl.h>
#include <unistd.h>

namespace tesselvoice::test {

namespace {

// Found beside this source by __FILE__, so the source tree must still be in place when the tests
// run; if the compiler was given a relative path, the working directory matters too.
QString sessionScript()
{
    return QString::fromStdString((std::filesystem::path(__FILE__).parent_path() / "pulse_session.sh").string());
}

// Shared by parec and pacat, and the same format as the sinks loaded below. Samples are int16_t in
// memory, two bytes each, and readAvailable counts on that size.
const QStringList kRawFormat{QStringLiteral("--raw"), QStringLiteral("--format=s16le"), QStringLiteral("--rate=48000"),
                             QStringLiteral("--channels=1")};

// Polls `done` while handling Qt events, which is what lets readAvailable run during a wait. The
// condition is tested before the clock, so one that already holds succeeds even with a time-out of
// zero.
bool spinUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout)
{
    QElapsedTimer clock;
    clock.start();
    while (!done()) {
        if (clock.elapsed() > timeout.count())
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    }
    return true;
}

} // namespace

PulseRecording::PulseRecording(const QProcessEnvironment& environment, const QString& source)
{
    m_process.setProcessEnvironment(environment);
    m_process.setProcessChannelMode(QProcess::SeparateChannels);
    m_process.setStandardErrorFile(QProcess::nullDevice());
    // Connected before the start, so the first output cannot be missed.
    QObject::connect(&m_process, &QProcess::readyReadStandardOutput, [this] { readAvailable(); });
    m_process.start(QStringLiteral("parec"),
                    QStringList{QStringLiteral("--device=") + source, QStringLiteral("--latency-msec=10")} +
                        kRawFormat);
    if (!m_process.waitForStarted())
        throw std::runtime_error("parec did not start");
}

PulseRecording::~PulseRecording()
{
    // Cut the signals first: waitForFinished may still take in output, and that must not call
    // readAvailable on an object being destroyed.
    m_process.disconnect();
    m_process.kill();
    m_process.waitForFinished();
}

// Turns the bytes that have come into samples. A read may end in the middle of a sample, so the
// odd byte is kept for the next one. With reads of 3 and then 5 bytes, the first gives one sample
// and keeps a byte; the second joins that byte to its first, then copies (5 - 1) / 2 = 2 more: 4
// samples from 8 bytes. clear() leaves the kept byte alone, so the pairing holds across it.
void PulseRecording::readAvailable()
{
    const QByteArray bytes = m_process.readAllStandardOutput();
    qsizetype at = 0;
    if (m_oddByte && !bytes.isEmpty()) {
        const char pair[2] = {m_pending, bytes[0]};
        int16_t sample = 0;
        std::memcpy(&sample, pair, 2);
        m_samples.push_back(sample);
        m_oddByte = false;
        at = 1;
    }
    const qsizetype whole = (bytes.size() - at) / 2;
    const size_t old = m_samples.size();
    m_samples.resize(old + static_cast<size_t>(whole));
    std::memcpy(m_samples.data() + old, bytes.constData() + at, static_cast<size_t>(whole) * 2);
    if ((bytes.size() - at) % 2 != 0) {
        m_pending = bytes.back();
        m_oddByte = true;
    }
}

bool PulseRecording::waitForSamples(size_t count, std::chrono::milliseconds timeout)
{
    return spinUntil([&] { return m_samples.size() >= count; }, timeout);
}

bool PulseRecording::waitUntilStarted(std::chrono::milliseconds timeout)
{
    return waitForSamples(1, timeout);
}

PulsePlayback::PulsePlayback(const QProcessEnvironment& environment, const QString& sink,
                             std::span<const int16_t> samples)
{
    // From a file rather than a pipe: the test's thread may wait without running the event loop
    // that a pipe write would need.
    if (!m_file.open() ||
        m_file.write(reinterpret_cast<const char*>(samples.data()), static_cast<qint64>(samples.size_bytes())) !=
            static_cast<qint64>(samples.size_bytes()) ||
        !m_file.flush())
        throw std::runtime_error("cannot write the samples to play");
    // The samples are flushed by now, which matters because pacat opens the file itself by name.
    // The file is declared before the process, so it is removed only after pacat has gone.
    m_process.setProcessEnvironment(environment);
    m_process.setStandardOutputFile(QProcess::nullDevice());
    m_process.setStandardErrorFile(QProcess::nullDevice());
    // A short buffer makes pacat itself run dry now and then on a slow machine, which puts phase
    // jumps into the tone; 100 ms keeps it continuous. On a machine loaded to every core even that
    // runs out, as a real microphone would not: where it may (as root) pacat runs in real time,
    // below the server's own threads.
    QStringList arguments{QStringLiteral("--playback"), QStringLiteral("--device=") + sink,
                          QStringLiteral("--latency-msec=100")};
    arguments += kRawFormat;
    arguments += m_file.fileName();
    // The command becomes "chrt -f 4 pacat --playback ... file". chrt replaces itself with pacat,
    // so the kill in the destructor reaches pacat.
    if (geteuid() == 0) {
        arguments.prepend(QStringLiteral("pacat"));
        arguments = QStringList{QStringLiteral("-f"), QStringLiteral("4")} + arguments;
        m_process.start(QStringLiteral("chrt"), arguments);
    } else {
        m_process.start(QStringLiteral("pacat"), arguments);
    }
    if (!m_process.waitForStarted())
        throw std::runtime_error("pacat did not start");
}

PulsePlayback::~PulsePlayback()
{
    m_process.kill();
    m_process.waitForFinished();
}

PulseServer::PulseServer()
{
    if (!m_dir.isValid())
        throw std::runtime_error("no temporary folder for PulseAudio");
    // The daemon comes first: if it fails to start, the constructor throws with PULSE_SERVER
    // untouched, and no destructor would run to restore it.
    const QByteArray address = startDaemon();
    if (qEnvironmentVariableIsSet("PULSE_SERVER"))
        m_savedServer = qgetenv("PULSE_SERVER");
    qputenv("PULSE_SERVER", address);
    m_environment = QProcessEnvironment::systemEnvironment();
    m_environment.insert(QStringLiteral("PULSE_SERVER"), QString::fromUtf8(address));
}

// Starts the daemon and blocks until it can be used. One run of the script serves; a second one,
// given the same folder, waits and prints the address. Linux ties the death signal to the thread
// that starts the child, so call this from a thread that outlives the server.
QByteArray PulseServer::startDaemon()
{
    // The server is this process's child and dies with it, even when a test crashes.
    m_daemon.setChildProcessModifier([] { ::prctl(PR_SET_PDEATHSIG, SIGKILL); });
    m_daemon.setProcessChannelMode(QProcess::ForwardedChannels);
    m_daemon.start(QStringLiteral("bash"), {sessionScript(), QStringLiteral("serve"), m_dir.path()});
    if (!m_daemon.waitForStarted())
        throw std::runtime_error("cannot run pulse_session.sh serve");

    QProcess start;
    // Only the error channel is forwarded; standard output stays readable here for the address.
    start.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    start.start(QStringLiteral("bash"), {sessionScript(), QStringLiteral("wait"), m_dir.path()});
    if (!start.waitForFinished(30000) || start.exitStatus() != QProcess::NormalExit || start.exitCode() != 0)
        throw std::runtime_error("PulseAudio did not start (pulse_session.sh wait failed)");
    const QByteArray line = start.readAllStandardOutput().trimmed();
    if (!line.startsWith("PULSE_SERVER="))
        throw std::runtime_error("pulse_session.sh start printed no server address");
    // For "PULSE_SERVER=abc" this skips 13 characters and returns "abc".
    return line.mid(static_cast<qsizetype>(std::strlen("PULSE_SERVER=")));
}

void PulseServer::crashAndRestart()
{
    m_daemon.kill();
    // The same QProcess is started again, which it refuses while the old process still runs.
    m_daemon.waitForFinished();
    // Clients and m_environment hold the first address, so a server at another one would be out of
    // their reach.
    if (startDaemon() != qgetenv("PULSE_SERVER"))
        throw std::runtime_error("the restarted PulseAudio server is at another address");
}

PulseServer::~PulseServer()
{
    // Asks politely first, and kills after 5 seconds so that a hanging server cannot hold up the
    // test program.
    m_daemon.terminate();
    if (!m_daemon.waitForFinished(5000)) {
        m_daemon.kill();
        m_daemon.waitForFinished();
    }
    // The optional tells a variable that was unset from one that was set but empty, and each is
    // put back as it was.
    if (m_savedServer)
        qputenv("PULSE_SERVER", *m_savedServer);
    else
        qunsetenv("PULSE_SERVER");
}

// Blocks for up to 10 seconds. A start that fails, a time-out, a crash and a nonzero exit code all
// end in the same exception, with pactl's error output in its text.
QString PulseServer::pactl(const QStringList& arguments) const
{
    QProcess process;
    process.setProcessEnvironment(m_environment);
    process.start(QStringLiteral("pactl"), arguments);
    if (!process.waitForFinished(10000) || process.exitStatus() != QProcess::NormalExit || process.exitCode() != 0) {
        throw std::runtime_error("pactl " + arguments.join(QLatin1Char(' ')).toStdString() +
                                 " failed: " + process.readAllStandardError().toStdString());
    }
    return QString::fromUtf8(process.readAllStandardOutput());
}

// load-module prints the new module's index, which is parsed here. No shell is involved, so the
// quotes reach PulseAudio and keep a description with spaces in one piece; the description itself
// must not contain quotes.
int PulseServer::loadNullSink(const QString& name, const QString& description) const
{
    return pactl({QStringLiteral("load-module"), QStringLiteral("module-null-sink"),
                  QStringLiteral("sink_name=") + name, QStringLiteral("rate=48000"), QStringLiteral("channels=1"),
                  QStringLiteral("format=s16le"),
                  QStringLiteral("sink_properties='device.description=\"%1\"'").arg(description)})
        .trimmed()
        .toInt();
}

// For the name "mic2", what is played into the sink "mic2_feed" is heard at the source "mic2". The
// sink is loaded first because the source names its monitor as master. The result holds the sink's
// module index, then the source's.
std::vector<int> PulseServer::loadVirtualMicrophone(const QString& name, const QString& description) const
{
    const int feed = loadNullSink(name + QStringLiteral("_feed"), description + QStringLiteral(" Feed"));
    const int source =
        pactl({QStringLiteral("load-module"), QStringLiteral("module-remap-source"),
               QStringLiteral("source_name=") + name, QStringLiteral("master=%1_feed.monitor").arg(name),
               QStringLiteral("rate=48000"), QStringLiteral("channels=1"), QStringLiteral("format=s16le"),
               QStringLiteral("source_properties='device.description=\"%1\"'").arg(description)})
            .trimmed()
            .toInt();
    return {feed, source};
}

void PulseServer::unloadModule(int index) const
{
    pactl({QStringLiteral("unload-module"), QString::number(index)});
}

// Uses the environment saved at construction, so the client finds this server even if PULSE_SERVER
// is changed later.
std::unique_ptr<PulseRecording> PulseServer::record(const QString& source) const
{
    return std::make_unique<PulseRecording>(m_environment, source);
}

std::unique_ptr<PulsePlayback> PulseServer::play(const QString& sink, std::span<const int16_t> samples) const
{
    return std::make_unique<PulsePlayback>(m_environment, sink, samples);
}

std::unique_ptr<PulseServer> PulseEnvironment::s_server;

void PulseEnvironment::SetUp()
{
    s_server = std::make_unique<PulseServer>();
}

// Stops the server and restores PULSE_SERVER here, not during the destruction of static objects at
// exit.
void PulseEnvironment::TearDown()
{
    s_server.reset();
}

PulseServer& PulseEnvironment::server()
{
    if (!s_server)
        throw std::logic_error("PulseEnvironment is not set up: register it with AddGlobalTestEnvironment");
    return *s_server;
}

} // namespace tesselvoice::test
