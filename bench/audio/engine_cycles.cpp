// The audio engine opened and closed over and over, and its audio server killed and started again
// during a call: prints whether every cycle played and captured, and the process's resident memory
// and threads before and after (after a first round, so that what is allocated once is not counted
// as a leak).
//
//   build/release/bench_engine_cycles [CYCLES [RESTARTS]]
//
// It starts a private PulseAudio server of its own (tests/support/pulse_session.sh) and kills it
// with SIGKILL, as a crash would, to restart it.

#include "plugins/webrtc_media/cubeb_audio_engine.h"
#include "tests/media/signal.h"
#include "tests/support/flow.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>

#include <atomic>
#include <csignal>
#include <cstdio>
#include <stdexcept>
#include <unistd.h>

using namespace tesselvoice;
using namespace std::chrono_literals;

namespace {

/// The private server, and a tone played into its microphone while it runs.
class Pulse {
public:
    Pulse()
    {
        const auto tone = test::sine(440, 8000, 60 * media::kSampleRate);
        QFile file(m_dir.filePath(QStringLiteral("tone.raw")));
        const auto bytes = std::as_bytes(std::span(tone));
        if (!file.open(QIODevice::WriteOnly) ||
            file.write(reinterpret_cast<const char*>(bytes.data()), static_cast<qint64>(bytes.size())) <= 0)
            throw std::runtime_error("cannot write the tone");
        start();
    }
    ~Pulse()
    {
        stopSpeaking();
        session({QStringLiteral("stop"), m_dir.path()});
    }
    Pulse(const Pulse&) = delete;
    Pulse& operator=(const Pulse&) = delete;

    /// Kills the server, as a crash would, and starts it again at the same address.
    void crashAndRestart()
    {
        crash();
        start();
    }

    /// Kills the server, as a crash would.
    void crash()
    {
        stopSpeaking();
        QFile pidFile(m_dir.filePath(QStringLiteral("runtime/pulse/pid")));
        if (pidFile.open(QIODevice::ReadOnly)) {
            const auto pid = static_cast<pid_t>(pidFile.readAll().trimmed().toInt());
            pidFile.close();
            ::kill(pid, SIGKILL);
            // Gone, and its pid file with it: a new server refuses to start beside a live one's.
            test::waitUntil([&] { return ::kill(pid, 0) != 0; }, std::chrono::seconds(5));
            pidFile.remove();
        }
    }

private:
    void start()
    {
        const QString out = session({QStringLiteral("start"), m_dir.path()});
        const qsizetype at = out.indexOf(QStringLiteral("PULSE_SERVER="));
        if (at < 0)
            throw std::runtime_error("the PulseAudio server did not start");
        qputenv("PULSE_SERVER", out.mid(at + 13).trimmed().toUtf8());
        m_speaking = std::make_unique<QProcess>();
        m_speaking->start(QStringLiteral("pacat"),
                          {QStringLiteral("--playback"), QStringLiteral("-d"), QStringLiteral("tv_mic_feed"),
                           QStringLiteral("--raw"), QStringLiteral("--rate=48000"), QStringLiteral("--channels=1"),
                           QStringLiteral("--format=s16le"), m_dir.filePath(QStringLiteral("tone.raw"))});
    }
    void stopSpeaking()
    {
        if (!m_speaking)
            return;
        m_speaking->kill();
        m_speaking->waitForFinished();
        m_speaking.reset();
    }
    static QString session(const QStringList& arguments)
    {
        QProcess process;
        process.start(QStringLiteral("bash"), QStringList{QStringLiteral(TV_PULSE_SESSION)} + arguments);
        process.waitForFinished(30000);
        return QString::fromUtf8(process.readAllStandardOutput());
    }

    QTemporaryDir m_dir;
    std::unique_ptr<QProcess> m_speaking;
};

struct Footprint {
    double rssMiB = 0;
    int threads = 0;
};

Footprint footprint()
{
    Footprint f;
    QFile statm(QStringLiteral("/proc/self/statm"));
    if (statm.open(QIODevice::ReadOnly)) {
        const QList<QByteArray> fields = statm.readAll().split(' ');
        if (fields.size() > 1)
            f.rssMiB = fields[1].toDouble() * static_cast<double>(sysconf(_SC_PAGESIZE)) / (1024.0 * 1024.0);
    }
    f.threads =
        static_cast<int>(QDir(QStringLiteral("/proc/self/task")).entryList(QDir::Dirs | QDir::NoDotAndDotDot).size());
    return f;
}

/// One call's worth of audio: a stream played and the microphone captured until both have moved.
struct Call {
    std::atomic<int> frames{0};
    std::atomic<int> taps{0};
};

bool playAndCapture(Call& call, std::chrono::milliseconds timeout)
{
    const int frames = call.frames.load();
    const int taps = call.taps.load();
    return test::waitUntil([&] { return call.frames.load() > frames + 2 && call.taps.load() > taps + 2; }, timeout);
}

int cycles(int count)
{
    media::CubebAudioEngine engine;
    Call call;
    engine.setPlayoutTap([&](std::span<const int16_t>) { call.taps.fetch_add(1); });
    int failed = 0;
    Footprint before;
    for (int i = 0; i <= count; ++i) {
        if (i == 1)
            before = footprint(); // after the first cycle: what is made once is made by then
        auto stream = engine.addPlayoutStream();
        test::StreamFeeder feeder(stream, [](size_t n) { return static_cast<int16_t>(n % 200 * 50); });
        engine.startCapture([&](std::span<const int16_t>) { call.frames.fetch_add(1); });
        if (!playAndCapture(call, 5s))
            ++failed;
        engine.stopCapture();
    }
    test::drainEvents(500ms); // the last stream's close
    const Footprint after = footprint();
    std::printf("start/stop: %d cycles of playout and capture, %d that did not play and capture; resident %.1f -> %.1f "
                "MiB, threads %d -> %d\n",
                count, failed, before.rssMiB, after.rssMiB, before.threads, after.threads);
    return failed;
}

int restarts(Pulse& pulse, int count)
{
    media::CubebAudioEngine engine;
    Call call;
    engine.setPlayoutTap([&](std::span<const int16_t>) { call.taps.fetch_add(1); });
    auto stream = engine.addPlayoutStream();
    test::StreamFeeder feeder(stream, [](size_t n) { return static_cast<int16_t>(n % 200 * 50); });
    engine.startCapture([&](std::span<const int16_t>) { call.frames.fetch_add(1); });
    int failed = 0;
    Footprint before;
    for (int i = 0; i <= count; ++i) {
        if (i == 1)
            before = footprint();
        pulse.crashAndRestart();
        if (!playAndCapture(call, 20s))
            ++failed;
    }
    const Footprint after = footprint();
    std::printf("audio server killed and started again during a call: %d times, %d after which the call did not play "
                "and capture again; resident %.1f -> %.1f MiB, threads %d -> %d\n",
                count, failed, before.rssMiB, after.rssMiB, before.threads, after.threads);
    engine.stopCapture();
    return failed;
}

/// A call whose audio server goes away for good: the engine is let go while it is gone.
int quitWhileGone(Pulse& pulse)
{
    auto engine = std::make_unique<media::CubebAudioEngine>();
    auto stream = engine->addPlayoutStream();
    engine->startCapture([](std::span<const int16_t>) {});
    test::drainEvents(300ms);
    pulse.crash();
    test::drainEvents(1500ms); // it has noticed, and tries again every half second
    const auto started = std::chrono::steady_clock::now();
    engine.reset();
    std::printf("a call let go while its audio server was gone: the engine was gone in %.1f ms\n",
                std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started).count());
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    QCoreApplication app(argc, argv);
    const int cycleCount = argc > 1 ? std::atoi(argv[1]) : 1000;
    const int restartCount = argc > 2 ? std::atoi(argv[2]) : 50;
    try {
        Pulse pulse;
        const int failed = cycles(cycleCount) + restarts(pulse, restartCount) + quitWhileGone(pulse);
        return failed == 0 ? 0 : 1;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "bench_engine_cycles: %s\n", e.what());
        return 1;
    }
}
