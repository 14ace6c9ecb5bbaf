// The microphone's silence, held back or sent, beside each other in one run: calls alternate
// between the two ways (every frame to the engine, as before; silence held back), each one
// connected with nobody talking and then speaking in syllables after silences, to a far side on
// LiveKit's Python SDK (onset_listener.py) that times every syllable it hears.
//
//   tests/livekit/with_livekit_server.sh .tools/bin/server devstack/livekit/livekit.yaml --
//       tests/support/pulse_session.sh run -- build/release/livekit_onset_bench [calls] [idle seconds]
//
// For each call: CPU of the whole process over the idle span (our microphone hears nothing, nobody
// else talks) as a percentage of one core, by thread; the frames handed to the engine and the
// audio packets and bytes the far side received meanwhile. Then eight syllables (a 500 Hz tone
// at 0.3 of full scale, 300 ms, rising over 40 ms), one every 2.5 s, played into the virtual
// microphone: the time from each syllable's start entering the virtual microphone's sink to its
// first loud frame at the far side (this includes pacat's and the null sinks' buffering, the same
// in both ways), the RMS of its first five loud 10 ms frames and of the whole syllable there.

#include "bench/livekit/process_cpu.h"
#include "devstack/livekit/signal_audio.h"
#include "devstack/livekit/sim_player_process.h"
#include "plugins/livekit_room/livekit_room.h"
#include "plugins/livekit_room/livekit_room_plugin.h"
#include "plugins/webrtc_media/qt_audio_engine.h"
#include "tests/support/flow.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QProcess>
#include <QTemporaryFile>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <map>
#include <numbers>
#include <stdexcept>

using namespace tesselvoice;

namespace {

constexpr int kLeadMs = 1000;
constexpr int kPeriodMs = 2500;
constexpr int kSyllables = 8;

double median(std::vector<double> x)
{
    if (x.empty())
        return 0;
    std::sort(x.begin(), x.end());
    return x[x.size() / 2];
}

/// pacat playing raw 48 kHz mono samples into a sink of the PulseAudio server that
/// pulse_session.sh started; it stops when this is destroyed.
class Playback {
public:
    Playback(const QString& sink, const std::vector<int16_t>& samples)
    {
        if (!m_file.open() ||
            m_file.write(reinterpret_cast<const char*>(samples.data()),
                         qint64(samples.size()) * qint64(sizeof(int16_t))) !=
                qint64(samples.size()) * qint64(sizeof(int16_t)) ||
            !m_file.flush())
            throw std::runtime_error("cannot write the samples to play");
        m_process.setStandardOutputFile(QProcess::nullDevice());
        m_process.start(QStringLiteral("pacat"), {QStringLiteral("--playback"), QStringLiteral("--device=") + sink,
                                                  QStringLiteral("--latency-msec=100"), QStringLiteral("--raw"),
                                                  QStringLiteral("--format=s16le"), QStringLiteral("--rate=48000"),
                                                  QStringLiteral("--channels=1"), m_file.fileName()});
        if (!m_process.waitForStarted())
            throw std::runtime_error("pacat did not start");
    }
    ~Playback()
    {
        m_process.kill();
        m_process.waitForFinished(2000);
    }
    Playback(const Playback&) = delete;
    Playback& operator=(const Playback&) = delete;

private:
    QTemporaryFile m_file;
    QProcess m_process;
};

class Listener {
public:
    Listener(const devstack::LiveKitServerEnv& server, const QString& room, const QString& from)
    {
        m_process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        m_process.start(QStringLiteral(TV_PEER_PYTHON),
                        {QStringLiteral(TV_ONSET_LISTENER), server.url, server.token("far-side", room), from});
    }
    ~Listener()
    {
        m_process.closeWriteChannel();
        if (!m_process.waitForFinished(10000))
            m_process.kill();
    }
    Listener(const Listener&) = delete;
    Listener& operator=(const Listener&) = delete;

    /// The next line starting with `prefix` that the listener prints from now on.
    QString nextLine(const QString& prefix, int timeoutMs)
    {
        waitForLine(QStringLiteral("never"), 0); // what it printed so far
        return waitForLine(prefix, timeoutMs);
    }

    QString waitForLine(const QString& prefix, int timeoutMs)
    {
        QElapsedTimer clock;
        clock.start();
        do {
            while (m_process.canReadLine()) {
                const QString line = QString::fromUtf8(m_process.readLine()).trimmed();
                if (line.startsWith(QLatin1String("syllable ")))
                    syllables << line;
                if (line.startsWith(prefix))
                    return line;
            }
            test::drainEvents(std::chrono::milliseconds(10));
        } while (clock.elapsed() < timeoutMs && m_process.state() != QProcess::NotRunning);
        return {};
    }

    QStringList syllables;

private:
    QProcess m_process;
};

struct Call {
    double cpu = 0;
    std::map<QString, double> threads;
    double framesPerSecond = 0;
    double processedPerSecond = 0; // microphone frames through the echo canceller and noise suppressor
    double processingCpu = 0;      // their share of one core
    double packetsPerSecond = 0, bytesPerSecond = 0;
    std::vector<double> latencyMs, onset, level, frames;
};

Call call(const devstack::LiveKitServerEnv& server, std::shared_ptr<media::QtAudioEngine> audio, bool alwaysOn,
          int index, int idleSeconds)
{
    Call out;
    const QString roomName = QStringLiteral("onset-%1").arg(index);
    const QString identity = QStringLiteral("measured-%1").arg(index);
    auto options = livekit::clientOptionsFromEnvironment();
    options.sendSilence = alwaysOn;
    livekit::LiveKitRoom room(std::move(audio), options);
    test::runFlow(room.connect(server.url, server.token(identity, roomName), RoomOptions{}), std::chrono::seconds(20));
    test::runFlow(room.localParticipant()->setMicrophoneEnabled(true), std::chrono::seconds(15));
    Listener far(server, roomName, identity);
    if (far.waitForLine("subscribed", 30000).isEmpty())
        throw std::runtime_error("the far side did not subscribe; run scripts/setup");
    {
        // The processing's first syllable is quieter whichever way: the player says two first.
        const Playback warmUp(QStringLiteral("tv_mic_feed"), devstack::toneSyllables(300, 2, 1000));
        test::drainEvents(std::chrono::seconds(3));
    }
    test::drainEvents(std::chrono::seconds(3));

    const auto packets = [&] {
        const QString line = far.nextLine("bytes ", 3000);
        return std::pair{line.section(' ', 3, 3).toDouble(), line.section(' ', 1, 1).toDouble()};
    };
    const auto packetsBefore = packets();
    QElapsedTimer wall;
    wall.start();
    const double cpuBefore = bench::processCpuSeconds();
    const auto threadsBefore = bench::threadCpuSeconds();
    const auto sentBefore = livekit::sentMicrophoneFrames();
    const uint64_t processedBefore = livekit::processedMicrophoneFrames();
    const double processingBefore = livekit::audioProcessingCpuSeconds();
    test::drainEvents(std::chrono::seconds(idleSeconds));
    const double elapsed = double(wall.elapsed()) / 1000.0;
    out.processedPerSecond = double(livekit::processedMicrophoneFrames() - processedBefore) / elapsed;
    out.processingCpu = 100.0 * (livekit::audioProcessingCpuSeconds() - processingBefore) / elapsed;
    out.cpu = 100.0 * (bench::processCpuSeconds() - cpuBefore) / elapsed;
    for (const auto& [name, after] : bench::threadCpuSeconds()) {
        const auto before = threadsBefore.find(name);
        out.threads[name] = 100.0 * (after - (before == threadsBefore.end() ? 0.0 : before->second)) / elapsed;
    }
    out.framesPerSecond = double(livekit::sentMicrophoneFrames().sent - sentBefore.sent) / elapsed;
    const auto packetsAfter = packets();
    const double statsElapsed = double(wall.elapsed()) / 1000.0;
    out.packetsPerSecond = (packetsAfter.first - packetsBefore.first) / statsElapsed;
    out.bytesPerSecond = (packetsAfter.second - packetsBefore.second) / statsElapsed;

    far.syllables.clear();
    {
        const int64_t start = devstack::monotonicNanos();
        const Playback speaking(QStringLiteral("tv_mic_feed"), devstack::toneSyllables(kLeadMs, kSyllables, kPeriodMs));
        far.waitForLine("never", kLeadMs + kSyllables * kPeriodMs + 1500);
        for (const QString& line : far.syllables) {
            const int64_t at = line.section(' ', 1, 1).toLongLong();
            const double sinceStart = double(at - start) / 1e6 - kLeadMs;
            const double nearest = std::round(sinceStart / kPeriodMs);
            out.latencyMs.push_back(sinceStart - nearest * kPeriodMs);
            if (qEnvironmentVariableIsSet("ONSET_DEBUG"))
                std::printf("    %s (%.1f ms from the start)\n", qPrintable(line), sinceStart);
            out.onset.push_back(line.section(' ', 2, 2).toDouble());
            out.level.push_back(line.section(' ', 3, 3).toDouble());
            out.frames.push_back(line.section(' ', 4, 4).toDouble());
        }
    }
    test::runFlow(room.disconnect(), std::chrono::seconds(10));
    return out;
}

void print(const Call& c, bool alwaysOn)
{
    std::printf("  %-22s CPU %.2f %% of one core; ", alwaysOn ? "every frame sent:" : "silence held back:", c.cpu);
    std::printf("%.1f frames/s to the engine, the far side received %.2f packets/s (%.0f B/s)\n", c.framesPerSecond,
                c.packetsPerSecond, c.bytesPerSecond);
    std::printf("    echo canceller and noise suppressor: %.1f frames/s, %.2f %% of one core\n", c.processedPerSecond,
                c.processingCpu);
    std::printf("    by thread (%% of one core):");
    for (const auto& [name, share] : c.threads)
        if (share >= 0.1)
            std::printf("  %s %.1f", qPrintable(name), share);
    std::printf(
        "\n    %zu of %d syllables heard: feed to far side median %.1f ms (min %.1f, max %.1f); first 5 loud frames "
        "RMS %.3f, whole %.3f, %.0f frames loud (medians)\n",
        c.latencyMs.size(), kSyllables, median(c.latencyMs),
        c.latencyMs.empty() ? 0.0 : *std::min_element(c.latencyMs.begin(), c.latencyMs.end()),
        c.latencyMs.empty() ? 0.0 : *std::max_element(c.latencyMs.begin(), c.latencyMs.end()), median(c.onset),
        median(c.level), median(c.frames));
}

int run(int calls, int idleSeconds)
{
    auto server = devstack::LiveKitServerEnv::fromEnvironment();
    if (!server) {
        std::fprintf(stderr, "run through tests/livekit/with_livekit_server.sh\n");
        return 2;
    }
    auto audio = std::make_shared<media::QtAudioEngine>();
    (void)livekit::audioProcessingCpuSeconds(); // counting starts with the first call
    std::printf("connected with nobody talking, %d s each, then %d syllables after silences of 2.2 s; calls "
                "alternate:\n",
                idleSeconds, kSyllables);
    for (int i = 0; i < calls; ++i) {
        const bool alwaysOn = i % 2 == 0;
        print(call(*server, audio, alwaysOn, i, idleSeconds), alwaysOn);
    }
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    QCoreApplication app(argc, argv);
    const int calls = argc > 1 ? std::atoi(argv[1]) : 4;
    const int idle = argc > 2 ? std::atoi(argv[2]) : 20;
    try {
        return run(calls, idle);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "livekit_onset_bench: %s\n", e.what());
        return 1;
    }
}
