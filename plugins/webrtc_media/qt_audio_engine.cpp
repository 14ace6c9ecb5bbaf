#include "plugins/webrtc_media/qt_audio_engine.h"

#include "app/platform/failure.h"
#include "plugins/webrtc_media/audio_devices.h"
#include "plugins/webrtc_media/audio_thread.h"
#include "plugins/webrtc_media/capture_input.h"
#include "plugins/webrtc_media/playout_output.h"
#include "plugins/webrtc_media/realtime_priority.h"

#include <QMediaDevices>

namespace tesselvoice::media {

QtAudioEngine::QtAudioEngine()
{
    m_captureThread.run([this] { m_capture = std::make_unique<CaptureInput>(); });
    m_playoutThread.run([this] { m_output = std::make_unique<PlayoutOutput>(m_mixer); });
    // The last stream can be dropped on any thread; closing the device is the playout thread's job.
    m_mixer->setOnEmpty([this] { m_playoutThread.post([output = m_output.get()] { output->stopIfIdle(); }); });
    m_captureThread.run([this] {
        m_capture->setOnFailure([this](const QString& reason) {
            QMetaObject::invokeMethod(
                &m_watch, [this, reason] { inputLost(reason); }, Qt::QueuedConnection);
        });
    });
    m_playoutThread.run([this] {
        m_output->setOnFailure([this](const QString& reason) {
            QMetaObject::invokeMethod(
                &m_watch, [this, reason] { outputLost(reason); }, Qt::QueuedConnection);
        });
    });
    // Qt 6.4 does not reliably tell a QMediaDevices of changes to the lists (they are kept up to
    // date all the same), so they are looked at twice a second.
    m_seenInputs = inputDevices();
    m_seenOutputs = outputDevices();
    m_watch.setInterval(kWatchInterval);
    QObject::connect(&m_watch, &QTimer::timeout, &m_watch, [this] {
        checkInputs();
        checkOutputs();
        checkDeviceLists(resumeStopped());
    });
    QObject::connect(&m_mediaDevices, &QMediaDevices::audioInputsChanged, &m_watch, [this] { checkDeviceLists(); });
    QObject::connect(&m_mediaDevices, &QMediaDevices::audioOutputsChanged, &m_watch, [this] { checkDeviceLists(); });
    m_watch.start();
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
        throw ServiceError(QStringLiteral("Không tìm thấy thiết bị thu âm: %1").arg(deviceId));
    if (m_capturing)
        m_captureThread.run([&] { m_capture->switchDevice(device); });
    m_chosenInput = device;
}

void QtAudioEngine::setOutputDevice(const QString& deviceId)
{
    const QAudioDevice device = findDevice(QMediaDevices::audioOutputs(), deviceId);
    if (device.isNull())
        throw ServiceError(QStringLiteral("Không tìm thấy thiết bị phát âm: %1").arg(deviceId));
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
        throw ServiceError(QStringLiteral("Không có thiết bị thu âm nào"));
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
    // The LiveKit engine decodes every remote stream on its own 10 ms timer thread, and its async
    // workers carry each frame on to us; at normal priority a busy machine delays either by more
    // than a jitter buffer of a few frames can hide (the workers only wait for events between
    // their short tasks). Just below our own threads: they feed them.
    makeThreadsRealTime("SyntheticAudioD", AudioThread::kRealTimePriority - 1);
    makeThreadsRealTime("tokio-rt-worker", AudioThread::kRealTimePriority - 2);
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

void QtAudioEngine::checkInputs()
{
    QAudioDevice inUse;
    m_captureThread.run([&] {
        if (m_capture->running())
            inUse = m_capture->device();
    });
    const QAudioDevice watched = inUse.isNull() ? m_chosenInput : inUse;
    if (watched.isNull() || !findDevice(QMediaDevices::audioInputs(), QString::fromUtf8(watched.id())).isNull())
        return;
    inputLost(QStringLiteral("%1 không còn trong hệ thống").arg(describeDevice(watched)));
}

void QtAudioEngine::checkOutputs()
{
    QAudioDevice inUse;
    m_playoutThread.run([&] {
        if (m_output->running())
            inUse = m_output->device();
    });
    const QAudioDevice watched = inUse.isNull() ? m_chosenOutput : inUse;
    if (watched.isNull() || !findDevice(QMediaDevices::audioOutputs(), QString::fromUtf8(watched.id())).isNull())
        return;
    outputLost(QStringLiteral("%1 không còn trong hệ thống").arg(describeDevice(watched)));
}

bool QtAudioEngine::resumeStopped()
{
    bool resumed = false;
    // A device that failed with nothing to fall back on (the audio server went away, say) leaves
    // capture or playout stopped; each is tried again while it should run, so a call plays and
    // captures again by itself once the system has a device. Opening fails quietly until then.
    if (m_capturing) {
        const QAudioDevice device = inputDevice();
        m_captureThread.run([&] {
            if (device.isNull() || m_capture->running())
                return;
            try {
                m_capture->switchDevice(device);
                resumed = true;
            } catch (const ServiceError&) {
                // reported when it was lost
            }
        });
    }
    const QAudioDevice device = outputDevice();
    m_playoutThread.run([&] {
        if (device.isNull() || m_output->running() || m_mixer->streamCount() == 0)
            return;
        try {
            m_output->start(device);
            resumed = true;
        } catch (const ServiceError&) {
            // reported when it was lost
        }
    });
    return resumed;
}

void QtAudioEngine::checkDeviceLists(bool serverBack)
{
    std::vector<AudioDevice> inputs = inputDevices();
    std::vector<AudioDevice> outputs = outputDevices();
    if (!serverBack && inputs == m_seenInputs && outputs == m_seenOutputs)
        return;
    m_seenInputs = std::move(inputs);
    m_seenOutputs = std::move(outputs);
    if (m_devicesChanged)
        m_devicesChanged();
}

void QtAudioEngine::inputLost(const QString& reason)
{
    m_chosenInput = {};
    QString error;
    if (m_capturing) {
        const QAudioDevice fallback = QMediaDevices::defaultAudioInput();
        try {
            if (fallback.isNull())
                throw ServiceError(QStringLiteral("không có thiết bị thu âm nào khác"));
            m_captureThread.run([&] { m_capture->switchDevice(fallback); });
        } catch (const ServiceError& e) {
            error = e.text(); // capture stays stopped; the report says so
        }
    }
    if (m_deviceLost)
        m_deviceLost(DeviceDirection::Input, error.isEmpty() ? reason : reason + QStringLiteral("; ") + error);
}

void QtAudioEngine::outputLost(const QString& reason)
{
    m_chosenOutput = {};
    QString error;
    const QAudioDevice fallback = QMediaDevices::defaultAudioOutput();
    m_playoutThread.run([&] {
        if (m_mixer->streamCount() == 0)
            return;
        try {
            if (fallback.isNull())
                throw ServiceError(QStringLiteral("không có thiết bị phát âm nào khác"));
            m_output->start(fallback);
        } catch (const ServiceError& e) {
            error = e.text();
        }
    });
    if (m_deviceLost)
        m_deviceLost(DeviceDirection::Output, error.isEmpty() ? reason : reason + QStringLiteral("; ") + error);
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
