#include "plugins/webrtc_media/playout_output.h"

#include "app/platform/failure.h"
#include "plugins/webrtc_media/audio_devices.h"
#include "plugins/webrtc_media/audio_thread.h"
#include "plugins/webrtc_media/realtime_priority.h"

#include <QAudioSink>
#include <QIODevice>

#include <chrono>

namespace tesselvoice::media {

namespace {
// What the device holds ahead of the mix: every millisecond of it is a millisecond of delay on
// every voice. PulseAudio keeps three quarters of what is asked as the stream's buffer and the
// rest as device latency, so 30 ms asked is about 22 ms queued: four ticks of the timer below,
// which leaves a late tick room before the device runs dry (the thread runs in real time where
// the system allows it, so a busy machine does not hold it back). A tick per 10 ms cost this
// thread a third less CPU on an idle machine, but with a busy loop on every core it let the
// device run dry where this one did not.
constexpr qsizetype kPlayoutBufferBytes = 30 * kSampleRate / 1000 * static_cast<qsizetype>(sizeof(int16_t));
constexpr std::chrono::milliseconds kTopUpInterval{5};
} // namespace

PlayoutOutput::PlayoutOutput(std::shared_ptr<PlayoutMixer> mixer) : m_mixer(std::move(mixer))
{
    m_timer.setTimerType(Qt::PreciseTimer);
    m_timer.setInterval(kTopUpInterval);
    connect(&m_timer, &QTimer::timeout, this, &PlayoutOutput::topUp);
}

PlayoutOutput::~PlayoutOutput()
{
    stop();
}

void PlayoutOutput::start(const QAudioDevice& device)
{
    if (m_sink && device == m_device)
        return;
    const bool wasRunning = running();
    const QAudioDevice previous = m_device;
    stop();
    try {
        open(device);
    } catch (...) {
        if (wasRunning) {
            try {
                open(previous);
            } catch (...) {
                // Nothing left to play on; the error of the device asked for is the one to report.
            }
        }
        throw;
    }
}

void PlayoutOutput::stop()
{
    if (!m_sink)
        return;
    // Qt's sink runs this thread's pending events from its destructor, which can start another
    // sink right here: leave this object consistent before the old one goes.
    m_timer.stop();
    m_mixer->pause(); // nothing plays a fade-out now: dropped streams leave at once
    const std::unique_ptr<QAudioSink> sink = std::move(m_sink);
    m_io = nullptr;
    sink->stop();
}

void PlayoutOutput::stopIfIdle()
{
    if (m_mixer->streamCount() == 0)
        stop();
}

void PlayoutOutput::setTap(PlayoutTap tap)
{
    m_tap = std::move(tap);
    m_tapFrames.reset();
}

void PlayoutOutput::open(const QAudioDevice& device)
{
    auto sink = std::make_unique<QAudioSink>(device, voiceFormat());
    sink->setBufferSize(kPlayoutBufferBytes);
    QIODevice* io = sink->start();
    if (io == nullptr || sink->error() != QAudio::NoError) {
        throw ServiceError(QStringLiteral("Không mở được thiết bị phát âm %1: %2")
                               .arg(describeDevice(device), audioErrorText(sink->error())));
    }
    connect(sink.get(), &QAudioSink::stateChanged, this, [this, raw = sink.get()](QAudio::State state) {
        // Started (and connected here) once the sink is open, a sink we write to goes idle only
        // when the device played everything it had before the next top-up came: a gap in the
        // output, which the next write ends. (The state comes queued from the audio library's
        // thread; by then that write may already have cleared the sink's error.)
        if (state == QAudio::IdleState && raw == m_sink.get())
            m_mixer->countOutputUnderrun();
        // Our own stop() moves the sink out first, so only a device that stops by itself gets here.
        if (state != QAudio::StoppedState || raw != m_sink.get() || raw->error() == QAudio::NoError)
            return;
        const QString reason =
            QStringLiteral("%1 đã dừng: %2").arg(describeDevice(m_device), audioErrorText(raw->error()));
        stop();
        if (m_onFailure)
            m_onFailure(reason);
    });
    m_sink = std::move(sink);
    m_io = io;
    m_device = device;
    // What we write reaches the server through the audio library's own thread: it must keep up too.
    makeThreadsRealTime("threaded-ml", AudioThread::kRealTimePriority);
    m_tapFrames.reset(); // a part frame left from another device is not what this one plays
    topUp();             // a full buffer at once: the device starts playing only when it is primed
    m_timer.start();
}

void PlayoutOutput::topUp()
{
    if (m_io == nullptr)
        return;
    // Never more than the device has room for: what it accepts beyond that is only added delay.
    // A stream the audio server has dropped reports -1 here until the sink learns of it.
    const qsizetype room = m_sink->bytesFree();
    if (room <= 0)
        return;
    auto samples = static_cast<size_t>(room) / sizeof(int16_t);
    while (samples > 0) {
        const size_t n = std::min(samples, m_block.size());
        m_mixer->mix(std::span<int16_t>(m_block.data(), n));
        const std::span<const char> bytes(reinterpret_cast<const char*>(m_block.data()), n * sizeof(int16_t));
        if (m_io->write(bytes.data(), static_cast<qint64>(bytes.size())) <= 0)
            return; // the device refused it: its state change says why
        if (m_tap)
            m_tapFrames.append(bytes, m_tap);
        samples -= n;
    }
}

} // namespace tesselvoice::media
