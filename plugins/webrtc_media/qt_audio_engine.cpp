#include "plugins/webrtc_media/qt_audio_engine.h"

#include "app/platform/failure.h"
#include "plugins/webrtc_media/audio_devices.h"
#include "plugins/webrtc_media/capture_input.h"
#include "plugins/webrtc_media/playout_output.h"

#include <QMediaDevices>

namespace tesselvoice::media {

QtAudioEngine::QtAudioEngine()
{
    m_captureThread.run([this] { m_capture = std::make_unique<CaptureInput>(); });
    m_playoutThread.run([this] { m_output = std::make_unique<PlayoutOutput>(m_mixer); });
    // The last stream can be dropped on any thread; closing the device is the playout thread's job.
    m_mixer->setOnEmpty([this] { m_playoutThread.post([output = m_output.get()] { output->stopIfIdle(); }); });
}

QtAudioEngine::~QtAudioEngine()
{
    // After this no drop posts to the playout thread; anything posted before runs ahead of the
    // reset below, while the output still exists.
    m_mixer->setOnEmpty({});
    m_playoutThread.run([this] { m_output.reset(); });
    m_captureThread.run([this] { m_capture.reset(); });
}

std::vector<AudioDevice> QtAudioEngine::inputDevices() const
{
    return toAudioDevices(QMediaDevices::audioInputs());
}

std::vector<AudioDevice> QtAudioEngine::outputDevices() const
{
    return toAudioDevices(QMediaDevices::audioOutputs());
}

void QtAudioEngine::setInputDevice(const QString& deviceId)
{
    const QAudioDevice device = findDevice(QMediaDevices::audioInputs(), deviceId);
    if (device.isNull())
        throw ServiceError(QStringLiteral("Unknown audio input device: %1").arg(deviceId));
    if (m_capturing)
        m_captureThread.run([&] { m_capture->switchDevice(device); });
    m_chosenInput = device;
}

void QtAudioEngine::setOutputDevice(const QString& deviceId)
{
    const QAudioDevice device = findDevice(QMediaDevices::audioOutputs(), deviceId);
    if (device.isNull())
        throw ServiceError(QStringLiteral("Unknown audio output device: %1").arg(deviceId));
    // With streams in the mix the output should be playing; this also retries one that failed.
    m_playoutThread.run([&] {
        if (m_output->running() || m_mixer->streamCount() > 0)
            m_output->start(device);
    });
    m_chosenOutput = device;
}

void QtAudioEngine::startCapture(CaptureSink sink)
{
    const QAudioDevice device = inputDevice();
    if (device.isNull())
        throw ServiceError(QStringLiteral("No audio input device"));
    m_captureThread.run([&] { m_capture->start(device, std::move(sink)); });
    m_capturing = true;
}

void QtAudioEngine::stopCapture()
{
    m_captureThread.run([this] { m_capture->stop(); });
    m_capturing = false;
}

std::shared_ptr<PlayoutStream> QtAudioEngine::addPlayoutStream()
{
    auto stream = m_mixer->addStream();
    const QAudioDevice device = outputDevice();
    if (!device.isNull()) {
        m_playoutThread.run([&] {
            if (m_output->running())
                return;
            try {
                m_output->start(device);
            } catch (const ServiceError&) {
                // No playout interface reports this; the stream stays in the mix, and choosing a
                // working output (setOutputDevice) starts playing it.
            }
        });
    }
    return stream;
}

void QtAudioEngine::setPlayoutTap(PlayoutTap tap)
{
    m_playoutThread.run([&] { m_output->setTap(std::move(tap)); });
}

QAudioDevice QtAudioEngine::inputDevice() const
{
    return m_chosenInput.isNull() ? QMediaDevices::defaultAudioInput() : m_chosenInput;
}

QAudioDevice QtAudioEngine::outputDevice() const
{
    return m_chosenOutput.isNull() ? QMediaDevices::defaultAudioOutput() : m_chosenOutput;
}

} // namespace tesselvoice::media
