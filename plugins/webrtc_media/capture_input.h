#pragma once

// Microphone capture on the capture thread: a QAudioSource in push mode whose reads are cut into
// 10 ms frames and handed to the sink right there, on the capture thread. Every method must be
// called on the thread the object lives on (the engine runs them through AudioThread::run).

#include "app/platform/audio_engine.h"
#include "plugins/webrtc_media/frame_assembler.h"

#include <QAudioDevice>
#include <QIODevice>
#include <QObject>
#include <QPointer>

#include <array>
#include <functional>
#include <memory>

class QAudioSource;

namespace tesselvoice::media {

class CaptureInput : public QObject {
    Q_OBJECT
public:
    CaptureInput();
    ~CaptureInput() override;

    /// Opens `device` and delivers frames to `sink`. Throws ServiceError when it cannot be opened.
    void start(const QAudioDevice& device, CaptureSink sink);
    /// Moves capture to `device` (nothing to do when not capturing); when that fails the previous
    /// device is reopened and ServiceError is thrown.
    void switchDevice(const QAudioDevice& device);
    /// Closes the device; the sink is not called again afterwards.
    void stop();

    /// Called on this thread when the device stops delivering with an error; capture is closed by
    /// then and the sink is kept, for a restart on another device.
    void setOnFailure(std::function<void(const QString& reason)> onFailure) { m_onFailure = std::move(onFailure); }

    [[nodiscard]] bool running() const { return m_source != nullptr; }
    [[nodiscard]] const QAudioDevice& device() const { return m_device; }

private:
    void open(const QAudioDevice& device);
    void close();
    void readAvailable();

    std::unique_ptr<QAudioSource> m_source;
    // Owned by m_source, whose backend may delete it on its own when the audio server goes away.
    QPointer<QIODevice> m_io;
    QAudioDevice m_device;
    CaptureSink m_sink;
    std::function<void(const QString&)> m_onFailure;
    FrameAssembler m_frames;
    std::array<char, 8192> m_readBuffer{};
};

} // namespace tesselvoice::media
