// A playout device whose clock is off: a simulated player's 440 Hz tone through livekit-server,
// the room client and the real audio engine into a PulseAudio pipe sink, whose far end this
// program reads at 48 kHz plus or minus some parts per million of the machine's clock. The pipe
// sink writes only as fast as its reader reads, so to the audio engine it is a device running
// that much fast or slow against the engine library's 10 ms decoding timer: the stream's jitter
// buffer has to take the difference up, and nothing else does it.
//
//   tests/livekit/with_livekit_server.sh .tools/bin/server devstack/livekit/livekit.yaml --
//       tests/support/pulse_session.sh run -- build/release/livekit_drift_bench [seconds] [ppm]
//
// Every minute, and at the end, it prints the stream's counters and what the device played:
// 10 ms blocks without the tone (cuts) and sample-to-sample steps larger than the tone makes
// (clicks), counted after the first seconds.

#include "bench/livekit/first_publication.h"
#include "devstack/livekit/sim_player_process.h"
#include "plugins/livekit_room/livekit_room.h"
#include "plugins/livekit_room/livekit_room_plugin.h"
#include "plugins/webrtc_media/audio_thread.h"
#include "plugins/webrtc_media/qt_audio_engine.h"
#include "plugins/webrtc_media/realtime_priority.h"
#include "tests/support/flow.h"
#include "tests/support/processor_time.h"

#include <QCoreApplication>
#include <QDir>
#include <QProcess>
#include <QTemporaryDir>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <numbers>
#include <thread>

#include <fcntl.h>
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace tesselvoice;
using namespace std::chrono_literals;

namespace {

constexpr double kAmplitude = 0.5 * 32767;
constexpr size_t kBlock = media::kSampleRate / 100;

/// What the device played, as its reader saw it. Reader thread writes, the main thread reads.
struct Played {
    std::atomic<int64_t> samples{0};
    std::atomic<int64_t> cuts{0};   // 10 ms blocks whose peak is under half the tone's
    std::atomic<int64_t> clicks{0}; // steps over twice the tone's largest
    std::atomic<int> loudest{0};
    // Reads that waited over 20 ms on an empty pipe: the audio server wrote nothing meanwhile (it
    // writes silence when our stream has none, so an empty pipe is the server itself stalling).
    std::atomic<int64_t> serverStalls{0};
    std::atomic<int64_t> longestStallMs{0};
};

/// Reads the pipe at `rate` frames per second of the steady clock, in small pieces, and judges
/// what it reads once `judgeFrom` frames have gone by. The sink writes 32-bit stereo: a pipe takes
/// writes a page at a time, and a page of 16-bit mono would be 43 ms, a coarser device than any
/// sound card; of 32-bit stereo it is 11 ms. Both channels carry the stream; the left is judged,
/// back at its 16 bits (the conversion is exact).
void readPaced(int fd, double rate, int64_t judgeFrom, Played& played, const std::atomic<bool>& stop)
{
    // The reader stands for a sound card's clock, which a busy machine does not hold back.
    media::makeThisThreadRealTime(media::AudioThread::kRealTimePriority + 1);
    constexpr size_t kFrameBytes = 2 * sizeof(int32_t);
    const double largestStep = kAmplitude * 2.0 * std::numbers::pi * 440.0 / media::kSampleRate;
    std::vector<char> bytes(4096 * kFrameBytes);
    size_t carried = 0; // bytes of a frame a read cut short
    std::vector<int16_t> block;
    block.reserve(kBlock);
    int16_t previous = 0;
    const auto start = std::chrono::steady_clock::now();
    int64_t read = 0;
    while (!stop.load()) {
        std::this_thread::sleep_for(2ms);
        const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        auto due = static_cast<int64_t>(elapsed * rate) - read;
        while (due > 0) {
            const auto want = static_cast<size_t>(std::min<int64_t>(due, static_cast<int64_t>(4096)));
            const auto before = std::chrono::steady_clock::now();
            const ssize_t got = ::read(fd, bytes.data() + carried, want * kFrameBytes - carried);
            const auto waited =
                std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - before)
                    .count();
            if (waited > 20) {
                played.serverStalls.fetch_add(1);
                played.longestStallMs.store(std::max<int64_t>(played.longestStallMs.load(), waited));
            }
            if (got <= 0)
                break;
            const size_t available = carried + static_cast<size_t>(got);
            const size_t n = available / kFrameBytes;
            for (size_t i = 0; i < n; ++i) {
                int32_t left = 0;
                std::memcpy(&left, bytes.data() + i * kFrameBytes, sizeof(left));
                const auto s = static_cast<int16_t>(left >> 16);
                const bool judged = read + static_cast<int64_t>(i) >= judgeFrom;
                if (judged) {
                    played.loudest.store(std::max(played.loudest.load(), std::abs(static_cast<int>(s))));
                    if (std::abs(s - previous) > 2.0 * largestStep)
                        played.clicks.fetch_add(1);
                    block.push_back(s);
                    if (block.size() == kBlock) {
                        int peak = 0;
                        for (const int16_t b : block)
                            peak = std::max(peak, std::abs(static_cast<int>(b)));
                        if (peak < kAmplitude / 2)
                            played.cuts.fetch_add(1);
                        block.clear();
                    }
                }
                previous = s;
            }
            carried = available - n * kFrameBytes;
            std::memmove(bytes.data(), bytes.data() + n * kFrameBytes, carried);
            read += static_cast<int64_t>(n);
            due -= static_cast<int64_t>(n);
            played.samples.store(read);
        }
    }
}

std::chrono::milliseconds untilNow(std::chrono::steady_clock::time_point then)
{
    return std::max(0ms,
                    std::chrono::duration_cast<std::chrono::milliseconds>(then - std::chrono::steady_clock::now()));
}

/// The pipe sink's thread in the audio server stands in for a sound card's driver thread, which
/// runs in real time; the module leaves it at normal priority. Needs the right to raise it (root
/// or CAP_SYS_NICE); without it the run goes on, and a loaded machine can stall the device.
void makePipeSinkThreadRealTime()
{
    for (const QString& pid : QDir(QStringLiteral("/proc")).entryList(QDir::Dirs)) {
        QFile comm(QStringLiteral("/proc/%1/comm").arg(pid));
        if (!comm.open(QIODevice::ReadOnly) || comm.readAll().trimmed() != "pulseaudio")
            continue;
        for (const int tid : media::threadsNamed("pipe-sink", pid.toInt())) {
            sched_param param{};
            param.sched_priority = media::AudioThread::kRealTimePriority + 1;
            if (sched_setscheduler(tid, SCHED_FIFO, &param) != 0)
                std::fprintf(stderr, "the pipe sink's thread stays at normal priority\n");
        }
    }
}

bool pactl(const QStringList& arguments)
{
    QProcess p;
    p.start(QStringLiteral("pactl"), arguments);
    return p.waitForFinished(10000) && p.exitStatus() == QProcess::NormalExit && p.exitCode() == 0;
}

void report(double seconds, const media::PlayoutStats& s, uint64_t outputUnderruns, const Played& played, double stolen)
{
    std::printf("%6.0f s  played %.1f s: %lld cuts, %lld clicks, %lld server stalls (longest %lld ms) | stream: %llu "
                "inserted, %llu removed, %llu underruns, "
                "%llu concealed, %llu dropped, %llu caught up, %llu crossfades, depth %zu, target %zu | output ran "
                "dry %llu times | host took %.1f %%\n",
                seconds, double(played.samples.load()) / media::kSampleRate, static_cast<long long>(played.cuts.load()),
                static_cast<long long>(played.clicks.load()), static_cast<long long>(played.serverStalls.load()),
                static_cast<long long>(played.longestStallMs.load()), static_cast<unsigned long long>(s.inserted),
                static_cast<unsigned long long>(s.removed), static_cast<unsigned long long>(s.underruns),
                static_cast<unsigned long long>(s.concealed), static_cast<unsigned long long>(s.dropped),
                static_cast<unsigned long long>(s.caughtUp), static_cast<unsigned long long>(s.crossfades), s.depth,
                s.target, static_cast<unsigned long long>(outputUnderruns), 100.0 * stolen);
    std::fflush(stdout);
}

int run(int seconds, double ppm)
{
    auto server = devstack::LiveKitServerEnv::fromEnvironment();
    if (!server || qEnvironmentVariableIsEmpty("PULSE_SERVER")) {
        std::fprintf(stderr, "run through tests/livekit/with_livekit_server.sh and tests/support/pulse_session.sh\n");
        return 2;
    }
    QTemporaryDir folder;
    const QString fifo = folder.filePath(QStringLiteral("device"));
    if (mkfifo(QFile::encodeName(fifo).constData(), 0600) != 0)
        return 1;
    // Opened first, without waiting for a writer: the sink opens its end when it loads.
    const int fd = ::open(QFile::encodeName(fifo).constData(), O_RDONLY | O_NONBLOCK);
    if (fd < 0 ||
        !pactl({QStringLiteral("load-module"), QStringLiteral("module-pipe-sink"), QStringLiteral("file=") + fifo,
                QStringLiteral("sink_name=tv_drift"), QStringLiteral("format=s32le"), QStringLiteral("rate=48000"),
                QStringLiteral("channels=2")}) ||
        !pactl({QStringLiteral("set-default-sink"), QStringLiteral("tv_drift")})) {
        std::fprintf(stderr, "could not make the pipe sink\n");
        return 1;
    }
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    makePipeSinkThreadRealTime();

    const QString roomName = QStringLiteral("drift-bench");
    devstack::SimPlayerProcess singer(*server, "singer", {"--sine", "440", "--amplitude", "0.5", "--room", roomName});
    if (!singer.waitForLine("published")) {
        std::fprintf(stderr, "the simulated player did not publish: %s\n", qPrintable(singer.errorOutput()));
        return 1;
    }
    auto audio = std::make_shared<media::QtAudioEngine>();
    livekit::LiveKitRoom room(audio, livekit::clientOptionsFromEnvironment());
    test::runFlow(room.connect(server->url, server->token("listener", roomName), RoomOptions{}), 20s);
    const std::shared_ptr<RemoteTrackPublication> publication = bench::firstAudioPublication(room);
    if (!publication)
        return 1;

    Played played;
    std::atomic<bool> stop{false};
    const double rate = media::kSampleRate * (1.0 + ppm * 1e-6);
    // Judged after 5 s: the subscription, the volume and the first fill come first.
    std::thread reader([&] { readPaced(fd, rate, static_cast<int64_t>(5 * rate), played, stop); });
    test::runFlow(publication->subscribe());
    if (!test::waitUntil([&] { return publication->track() != nullptr; }))
        return 1;
    test::runFlow(publication->track()->setVolume(1.0));
    std::printf("drift run: device at %+.0f ppm for %d s (judged from 5 s on)\n", ppm, seconds);

    const auto start = std::chrono::steady_clock::now();
    const auto processorsAtStart = test::ProcessorTime::now();
    auto processorsBefore = processorsAtStart;
    for (int minute = 1; minute * 60 <= seconds; ++minute) {
        test::drainEvents(untilNow(start + minute * 60s));
        const auto stats = audio->playoutStats();
        const auto processorsNow = test::ProcessorTime::now();
        if (!stats.empty())
            report(minute * 60.0, stats.front(), audio->outputUnderruns(), played,
                   processorsNow.stolenShareSince(processorsBefore));
        processorsBefore = processorsNow;
    }
    test::drainEvents(untilNow(start + std::chrono::seconds(seconds)));
    const auto stats = audio->playoutStats();
    stop.store(true);
    reader.join();
    ::close(fd);
    if (stats.empty()) {
        std::fprintf(stderr, "the stream is gone\n");
        return 1;
    }
    std::printf("end:\n");
    report(seconds, stats.front(), audio->outputUnderruns(), played,
           test::ProcessorTime::now().stolenShareSince(processorsAtStart));
    const double expected = std::abs(ppm) * 1e-6 * seconds * media::kSampleRate;
    std::printf("  %s to take up: about %.0f samples; loudest sample %d (tone peak %.0f)\n",
                ppm > 0 ? "samples made up" : "samples left out", expected, played.loudest.load(), kAmplitude);
    test::runFlow(room.disconnect());
    singer.quit();
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    // Figures go out line by line: Qt 6.4's PulseAudio engine can abort the process while it
    // shuts down (QTBUG-125213), and a buffered report would go with it.
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    QCoreApplication app(argc, argv);
    const int seconds = argc > 1 ? std::atoi(argv[1]) : 600;
    const double ppm = argc > 2 ? std::atof(argv[2]) : 200.0;
    try {
        return run(seconds, ppm);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "livekit_drift_bench: %s\n", e.what());
        return 1;
    }
}
