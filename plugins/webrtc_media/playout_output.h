#pragma once

// The one QAudioSink that plays the mix, on the playout thread. A precise 5 ms timer tops the
// device's buffer up with fresh blocks of the mix, exactly as much as the device has consumed, so
// the mix runs at the device's clock and the buffer stays short. (Qt's own pull mode refills only
// in whole 20 ms periods and needs a buffer of three of them to start: 20 ms more delay.)
// What is written also goes, cut into 10 ms frames, to the tap when there is one.
// Every method must be called on the thread the object lives on.

#include "plugins/webrtc_media/frame_assembler.h"
#include "plugins/webrtc_media/playout_mixer.h"

#include <QAudioDevice>
#include <QIODevice>
#include <QObject>
#include <QPointer>
#include <QTimer>

#include <array>
#include <functional>
#include <memory>

class QAudioSink;

namespace tesselvoice::media {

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
    /// Replaces the tap (empty: none). Called on this thread, so no tap call is running meanwhile.
    void setTap(PlayoutTap tap);
    /// Called on this thread when the device stops playing with an error (it went away, or the
    /// audio system gave up on it); the output is closed by then.
    void setOnFailure(std::function<void(const QString& reason)> onFailure) { m_onFailure = std::move(onFailure); }

    [[nodiscard]] bool running() const { return m_sink != nullptr; }
    [[nodiscard]] const QAudioDevice& device() const { return m_device; }

private:
    void open(const QAudioDevice& device);
    void topUp();

    std::shared_ptr<PlayoutMixer> m_mixer;
    std::unique_ptr<QAudioSink> m_sink;
    // Owned by m_sink, whose backend may delete it on its own when the audio server goes away.
    QPointer<QIODevice> m_io;
    QAudioDevice m_device;
    QTimer m_timer;
    std::array<int16_t, PlayoutMixer::kMaxBlock> m_block{};
    PlayoutTap m_tap;
    FrameAssembler m_tapFrames;
    std::function<void(const QString&)> m_onFailure;
};

} // namespace tesselvoice::media
