#include "plugins/webrtc_media/capture_input.h"

#include "app/platform/failure.h"
#include "plugins/webrtc_media/audio_devices.h"
#include "plugins/webrtc_media/audio_thread.h"
#include "plugins/webrtc_media/realtime_priority.h"

#include <QAudioSource>
#include <QIODevice>

namespace tesselvoice::media {

namespace {
// The device's period: Qt reads the source once per buffer's worth, so 10 ms here gives one frame
// per read and keeps capture latency at a frame.
constexpr qsizetype kCaptureBufferBytes = kFrameSamples * static_cast<qsizetype>(sizeof(int16_t));
} // namespace

CaptureInput::CaptureInput() = default;

CaptureInput::~CaptureInput()
{
    close();
}

void CaptureInput::start(const QAudioDevice& device, CaptureSink sink)
{
    m_sink = std::move(sink);
    if (m_source && device == m_device)
        return;
    close();
    open(device);
}

void CaptureInput::switchDevice(const QAudioDevice& device)
{
    if (!m_sink || (m_source && device == m_device))
        return;
    const QAudioDevice previous = m_source ? m_device : QAudioDevice();
    close();
    try {
        open(device);
    } catch (...) {
        try {
            if (!previous.isNull())
                open(previous);
        } catch (...) {
            // The previous device is gone too; capture stays stopped and the first error is the
            // one worth reporting.
        }
        throw;
    }
}

void CaptureInput::stop()
{
    close();
    m_sink = nullptr;
}

void CaptureInput::open(const QAudioDevice& device)
{
    auto source = std::make_unique<QAudioSource>(device, voiceFormat());
    source->setBufferSize(kCaptureBufferBytes);
    QIODevice* io = source->start();
    if (io == nullptr || source->error() != QAudio::NoError) {
        throw ServiceError(QStringLiteral("Không mở được thiết bị thu âm %1: %2")
                               .arg(describeDevice(device), audioErrorText(source->error())));
    }
    connect(source.get(), &QAudioSource::stateChanged, this, [this, raw = source.get()](QAudio::State state) {
        if (state != QAudio::StoppedState || raw != m_source.get() || raw->error() == QAudio::NoError)
            return;
        const QString reason =
            QStringLiteral("%1 đã dừng: %2").arg(describeDevice(m_device), audioErrorText(raw->error()));
        close();
        if (m_onFailure)
            m_onFailure(reason);
    });
    m_frames.reset();
    // The audio library's own thread brings the samples from the server: it must keep up too.
    makeThreadsRealTime("threaded-ml", AudioThread::kRealTimePriority);
    connect(io, &QIODevice::readyRead, this, &CaptureInput::readAvailable);
    m_source = std::move(source);
    m_io = io;
    m_device = device;
}

void CaptureInput::close()
{
    if (!m_source)
        return;
    // As with the sink, destroying a Qt audio object may run pending events of this thread, so the
    // members are cleared first.
    if (m_io)
        QObject::disconnect(m_io, nullptr, this, nullptr);
    const std::unique_ptr<QAudioSource> source = std::move(m_source);
    m_io = nullptr;
    source->stop();
}

void CaptureInput::readAvailable()
{
    // A sink that stops capture from inside its call closes m_io; the loop checks it each time.
    while (m_io != nullptr) {
        const qint64 got = m_io->read(m_readBuffer.data(), static_cast<qint64>(m_readBuffer.size()));
        if (got <= 0)
            return;
        m_frames.append(std::span<const char>(m_readBuffer.data(), static_cast<size_t>(got)),
                        [this](std::span<const int16_t> frame) {
                            if (m_sink)
                                m_sink(frame);
                        });
    }
}

} // namespace tesselvoice::media
