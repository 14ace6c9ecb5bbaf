#pragma once

// The one QAudioSink that plays the mix, on the playout thread. The sink pulls from a QIODevice
// that asks the mixer for each block, so the mix is computed on the sink's own timer, exactly as
// fast as the device consumes it. Every method must be called on the thread the object lives on.

#include "plugins/webrtc_media/playout_mixer.h"

#include <QAudioDevice>
#include <QIODevice>

#include <array>
#include <memory>

class QAudioSink;

namespace tesselvoice::media {

/// The pull side of the sink: every read is a fresh block of the mix, silence when nothing plays.
/// It never reports an end, so the sink never goes idle while it runs.
class MixerDevice final : public QIODevice {
    Q_OBJECT
public:
    explicit MixerDevice(std::shared_ptr<PlayoutMixer> mixer);
    [[nodiscard]] bool isSequential() const override { return true; }
    [[nodiscard]] qint64 bytesAvailable() const override;

protected:
    qint64 readData(char* data, qint64 maxSize) override;
    qint64 writeData(const char* data, qint64 maxSize) override;

private:
    std::shared_ptr<PlayoutMixer> m_mixer;
    std::array<int16_t, PlayoutMixer::kMaxBlock> m_block{};
};

class PlayoutOutput : public QObject {
    Q_OBJECT
public:
    explicit PlayoutOutput(std::shared_ptr<PlayoutMixer> mixer);
    ~PlayoutOutput() override;

    /// Plays the mix on `device`, moving there if it plays elsewhere. Throws ServiceError when the
    /// device cannot be opened; a running output then goes back to its previous device.
    void start(const QAudioDevice& device);
    void stop();
    /// Stops when the mixer has no streams left (queued here when the last one is dropped).
    void stopIfIdle();

    [[nodiscard]] bool running() const { return m_sink != nullptr; }
    [[nodiscard]] const QAudioDevice& device() const { return m_device; }

private:
    void open(const QAudioDevice& device);

    std::shared_ptr<PlayoutMixer> m_mixer;
    MixerDevice m_source;
    std::unique_ptr<QAudioSink> m_sink;
    QAudioDevice m_device;
};

} // namespace tesselvoice::media
