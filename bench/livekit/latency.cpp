// Mouth-to-ear latency through a local livekit-server: a simulated player publishes a click every
// 500 ms; this program, on the real room client and the real audio engine, subscribes and plays
// it on PulseAudio's null sink, whose monitor it records. Each click is timed from when it entered
// the player's source to when it came out of the monitor: the jitter buffer, the mix and the
// device buffer included. Both sides take monotonic timestamps themselves (the null sink's clock
// is not trusted): a block read from the monitor is stamped when it arrives, a click inside it
// dated back from there by the samples that follow it, so the monitor's own read latency (a few
// milliseconds) counts against us.
//
//   tests/livekit/with_livekit_server.sh .tools/bin/server devstack/livekit/livekit.yaml --
//       tests/support/pulse_session.sh run -- build/release/livekit_latency_bench [clicks]
//
// Prints the count, median, 95th percentile and worst, with the playout stream's counters.

#include "bench/livekit/first_publication.h"
#include "devstack/livekit/signal_audio.h"
#include "devstack/livekit/sim_player_process.h"
#include "plugins/livekit_room/livekit_room.h"
#include "plugins/livekit_room/livekit_room_plugin.h"
#include "plugins/webrtc_media/qt_audio_engine.h"
#include "tests/support/flow.h"
#include "tests/support/processor_time.h"

#include <QCoreApplication>
#include <QProcess>

#include <algorithm>
#include <cstdio>
#include <mutex>

using namespace tesselvoice;

namespace {

double percentile(std::vector<double> values, double p)
{
    std::sort(values.begin(), values.end());
    const double rank = p * double(values.size() - 1);
    const auto low = static_cast<size_t>(rank);
    const size_t high = std::min(low + 1, values.size() - 1);
    return values[low] + (values[high] - values[low]) * (rank - double(low));
}

/// Click onsets in a run of samples, each dated back from when its block arrived: a rise above an
/// eighth of full scale after 50 ms under a thirtieth.
class OnsetDetector {
public:
    void feed(std::span<const int16_t> samples, int64_t arrivedNanos)
    {
        for (size_t i = 0; i < samples.size(); ++i) {
            const int level = std::abs(static_cast<int>(samples[i]));
            m_loudest = std::max(m_loudest, level);
            if (level > 4000 && m_armed) {
                const auto after = static_cast<int64_t>(samples.size() - i);
                m_onsets.push_back(arrivedNanos - after * 1'000'000'000 / media::kSampleRate);
                m_armed = false;
            }
            m_quiet = level > 1000 ? 0 : m_quiet + 1;
            if (m_quiet >= 2400)
                m_armed = true;
        }
    }
    [[nodiscard]] const std::vector<int64_t>& onsets() const { return m_onsets; }
    [[nodiscard]] int loudest() const { return m_loudest; }

private:
    size_t m_quiet = 0;
    bool m_armed = false; // after enough quiet, the next loud sample is an onset
    int m_loudest = 0;
    std::vector<int64_t> m_onsets;
};

/// Dates each click's onset as it reaches our playout stream (what the engine hands us), to split
/// the total into the engine's part (encoder, network, decoder and its jitter buffer, its 10 ms
/// pull) and ours (jitter buffer, mix, device buffer). Any thread.
class ArrivalClicks {
public:
    void push(std::span<const int16_t> samples)
    {
        const int64_t now = devstack::monotonicNanos();
        std::lock_guard lock(m_mutex);
        m_detector.feed(samples, now);
    }
    [[nodiscard]] std::vector<int64_t> onsets() const
    {
        std::lock_guard lock(m_mutex);
        return m_detector.onsets();
    }

private:
    mutable std::mutex m_mutex;
    OnsetDetector m_detector;
};

/// The real audio engine, with every playout stream's input seen by an ArrivalClicks on the way.
class StampingEngine final : public media::AudioEngine {
public:
    StampingEngine(std::shared_ptr<media::QtAudioEngine> inner, std::shared_ptr<ArrivalClicks> arrivals)
        : m_inner(std::move(inner)), m_arrivals(std::move(arrivals))
    {
    }
    std::vector<AudioDevice> inputDevices() const override { return m_inner->inputDevices(); }
    std::vector<AudioDevice> outputDevices() const override { return m_inner->outputDevices(); }
    void setInputDevice(const QString& id) override { m_inner->setInputDevice(id); }
    void setOutputDevice(const QString& id) override { m_inner->setOutputDevice(id); }
    void startCapture(media::CaptureSink sink) override { m_inner->startCapture(std::move(sink)); }
    void stopCapture() override { m_inner->stopCapture(); }
    void setPlayoutTap(media::PlayoutTap tap) override { m_inner->setPlayoutTap(std::move(tap)); }
    void setDeviceLostHandler(media::DeviceLostHandler handler) override
    {
        m_inner->setDeviceLostHandler(std::move(handler));
    }
    std::shared_ptr<media::PlayoutStream> addPlayoutStream() override
    {
        return std::make_shared<Stream>(m_inner->addPlayoutStream(), m_arrivals);
    }

private:
    class Stream final : public media::PlayoutStream {
    public:
        Stream(std::shared_ptr<media::PlayoutStream> inner, std::shared_ptr<ArrivalClicks> arrivals)
            : m_inner(std::move(inner)), m_arrivals(std::move(arrivals))
        {
        }
        void push(std::span<const int16_t> samples) override
        {
            m_arrivals->push(samples);
            m_inner->push(samples);
        }
        void setVolume(double volume) override { m_inner->setVolume(volume); }
        double volume() const override { return m_inner->volume(); }
        media::PlayoutStats stats() const override { return m_inner->stats(); }

    private:
        std::shared_ptr<media::PlayoutStream> m_inner;
        std::shared_ptr<ArrivalClicks> m_arrivals;
    };

    std::shared_ptr<media::QtAudioEngine> m_inner;
    std::shared_ptr<ArrivalClicks> m_arrivals;
};

/// The null sink's monitor, read by parec in small blocks, each stamped on arrival; keeps the
/// dates of the click onsets it hears.
class MonitorClicks : public QObject {
public:
    MonitorClicks()
    {
        m_parec.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        QObject::connect(&m_parec, &QProcess::readyReadStandardOutput, this, [this] { read(); });
        m_parec.start(QStringLiteral("parec"), {QStringLiteral("--device=tv_out.monitor"), QStringLiteral("--raw"),
                                                QStringLiteral("--format=s16le"), QStringLiteral("--rate=48000"),
                                                QStringLiteral("--channels=1"), QStringLiteral("--latency-msec=5")});
    }
    ~MonitorClicks() override
    {
        m_parec.kill();
        m_parec.waitForFinished();
    }
    MonitorClicks(const MonitorClicks&) = delete;
    MonitorClicks& operator=(const MonitorClicks&) = delete;

    [[nodiscard]] const std::vector<int64_t>& onsets() const { return m_detector.onsets(); }
    [[nodiscard]] int loudest() const { return m_detector.loudest(); }
    [[nodiscard]] int64_t samplesRead() const { return m_read; }

private:
    void read()
    {
        const int64_t now = devstack::monotonicNanos();
        m_bytes += m_parec.readAllStandardOutput();
        const auto samples = static_cast<size_t>(m_bytes.size() / 2);
        m_detector.feed(std::span(reinterpret_cast<const int16_t*>(m_bytes.constData()), samples), now);
        m_bytes.remove(0, static_cast<qsizetype>(samples) * 2);
        m_read += static_cast<int64_t>(samples);
    }

    QProcess m_parec;
    QByteArray m_bytes;
    OnsetDetector m_detector;
    int64_t m_read = 0;
};

int run(int wantedClicks)
{
    auto server = devstack::LiveKitServerEnv::fromEnvironment();
    if (!server) {
        std::fprintf(stderr, "run through tests/livekit/with_livekit_server.sh\n");
        return 2;
    }
    const QString roomName = QStringLiteral("latency-bench");
    devstack::SimPlayerProcess clicker(*server, "clicker",
                                       {"--clicks", "500", "--amplitude", "0.5", "--room", roomName});
    if (!clicker.waitForLine("published")) {
        std::fprintf(stderr, "the simulated player did not publish: %s\n", qPrintable(clicker.errorOutput()));
        return 1;
    }
    auto audio = std::make_shared<media::QtAudioEngine>();
    auto arrivals = std::make_shared<ArrivalClicks>();
    livekit::LiveKitRoom room(std::make_shared<StampingEngine>(audio, arrivals),
                              livekit::clientOptionsFromEnvironment());
    test::runFlow(room.connect(server->url, server->token("listener", roomName), RoomOptions{}),
                  std::chrono::seconds(20));
    const std::shared_ptr<RemoteTrackPublication> publication = bench::firstAudioPublication(room);
    if (!publication)
        return 1;
    MonitorClicks monitor;
    test::runFlow(publication->subscribe());
    if (!test::waitUntil([&] { return publication->track() != nullptr; }))
        return 1;
    test::runFlow(publication->track()->setVolume(1.0));

    // Let the jitter buffer settle, then measure from the clicks that follow.
    test::drainEvents(std::chrono::seconds(2));
    const auto statsBefore = audio->playoutStats();
    const uint64_t outputUnderrunsBefore = audio->outputUnderruns();
    clicker.skipReported();
    const auto processorsBefore = test::ProcessorTime::now();
    std::vector<int64_t> clicks;
    while (int(clicks.size()) < wantedClicks + 1) {
        auto line = clicker.waitForLine("click ", std::chrono::seconds(5));
        if (!line)
            break;
        clicks.push_back(line->section(' ', 1).toLongLong());
    }
    test::drainEvents(std::chrono::milliseconds(600));
    const double stolen = test::ProcessorTime::now().stolenShareSince(processorsBefore);
    const auto statsAfter = audio->playoutStats();
    const uint64_t outputUnderruns = audio->outputUnderruns() - outputUnderrunsBefore;
    const auto& onsets = monitor.onsets();

    const std::vector<int64_t> arrived = arrivals->onsets();

    // Each click's total, and its split at the arrival in our stream where that was seen too.
    std::vector<double> latencies, engineParts, ourParts;
    for (int64_t click : clicks) {
        auto it = std::lower_bound(onsets.begin(), onsets.end(), click);
        if (it == onsets.end() || *it - click >= 400'000'000)
            continue;
        latencies.push_back(double(*it - click) / 1e6);
        auto at = std::lower_bound(arrived.begin(), arrived.end(), click);
        if (at != arrived.end() && *at <= *it) {
            engineParts.push_back(double(*at - click) / 1e6);
            ourParts.push_back(double(*it - *at) / 1e6);
        }
    }
    test::runFlow(room.disconnect());
    clicker.quit();
    if (latencies.empty()) {
        std::fprintf(stderr, "no click came through (%zu clicks sent, %zu heard in %lld samples, loudest %d)\n",
                     clicks.size(), onsets.size(), static_cast<long long>(monitor.samplesRead()), monitor.loudest());
        return 1;
    }
    std::printf("mouth-to-ear (player's source -> out of our playout device), %zu of %zu clicks; the host took "
                "%.1f %% of the processors' time meanwhile\n",
                latencies.size(), clicks.size(), 100.0 * stolen);
    std::printf("  median %.1f ms   p95 %.1f ms   max %.1f ms\n", percentile(latencies, 0.5),
                percentile(latencies, 0.95), *std::max_element(latencies.begin(), latencies.end()));
    if (!engineParts.empty()) {
        std::printf("  engine (source -> our stream): median %.1f ms   p95 %.1f ms\n", percentile(engineParts, 0.5),
                    percentile(engineParts, 0.95));
        std::printf("  ours (our stream -> out of the device): median %.1f ms   p95 %.1f ms\n",
                    percentile(ourParts, 0.5), percentile(ourParts, 0.95));
    }
    if (!statsBefore.empty() && !statsAfter.empty()) {
        const auto& a = statsAfter.front();
        const auto& b = statsBefore.front();
        std::printf("  playout: %llu underruns, %llu samples concealed, %llu dropped, %llu caught up, %llu crossfades, "
                    "depth %zu, target %zu; the output device ran dry %llu times\n",
                    static_cast<unsigned long long>(a.underruns - b.underruns),
                    static_cast<unsigned long long>(a.concealed - b.concealed),
                    static_cast<unsigned long long>(a.dropped - b.dropped),
                    static_cast<unsigned long long>(a.caughtUp - b.caughtUp),
                    static_cast<unsigned long long>(a.crossfades - b.crossfades), a.depth, a.target,
                    static_cast<unsigned long long>(outputUnderruns));
        // Before the measured clicks: the stream's first two seconds, in which it started.
        std::printf("  before them, while the stream started: %llu underruns, %llu caught up, %.2f s played; target "
                    "then %zu\n",
                    static_cast<unsigned long long>(b.underruns), static_cast<unsigned long long>(b.caughtUp),
                    double(b.played) / media::kSampleRate, b.target);
    }
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    // Figures go out line by line: Qt 6.4's PulseAudio engine can abort the process while it
    // shuts down (QTBUG-125213), and a buffered report would go with it.
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    QCoreApplication app(argc, argv);
    const int clicks = argc > 1 ? std::atoi(argv[1]) : 40;
    try {
        return run(clicks);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "livekit_latency_bench: %s\n", e.what());
        return 1;
    }
}
