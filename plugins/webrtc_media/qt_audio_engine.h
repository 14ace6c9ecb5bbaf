#pragma once

// The audio engine over Qt Multimedia: capture on a thread of its own, the playout mixer and its
// sink on another, device lists straight from QMediaDevices.
//
// The main thread only chooses: it validates device ids, then runs the open, switch and close
// steps on the audio thread concerned and waits for them (a few milliseconds), so failures come
// back to it as ServiceError. Audio data never passes through the main thread.
//
// It also watches the devices: when the system's lists change and a device in use is gone, or a
// device stops with an error, capture or playout moves to the system default, the choice is
// forgotten, and the device-lost handler hears why. Any change of the lists themselves (a device
// came or went, the audio server came back) reaches the devices-changed handler.

#include "app/platform/audio_engine.h"
#include "plugins/webrtc_media/audio_thread.h"
#include "plugins/webrtc_media/playout_mixer.h"

#include <QAudioDevice>
#include <QMediaDevices>
#include <QTimer>

#include <chrono>

#include <memory>

namespace tesselvoice::media {

class CaptureInput;
class PlayoutOutput;

class QtAudioEngine final : public AudioEngine {
public:
    QtAudioEngine();
    ~QtAudioEngine() override;

    [[nodiscard]] std::vector<AudioDevice> inputDevices() const override;
    [[nodiscard]] std::vector<AudioDevice> outputDevices() const override;
    void setInputDevice(const QString& deviceId) override;
    void setOutputDevice(const QString& deviceId) override;

    /// Throws ServiceError when there is no input device or it cannot be opened. Called again
    /// while capturing, it only replaces the sink.
    void startCapture(CaptureSink sink) override;
    void stopCapture() override;

    /// The output opens with the first stream and closes after the last one is dropped. A device
    /// that fails to open leaves the stream silent until a working output is chosen.
    [[nodiscard]] std::shared_ptr<PlayoutStream> addPlayoutStream() override;
    /// Set on the playout thread between two top-ups of the device, so no tap call is running
    /// when it returns.
    void setPlayoutTap(PlayoutTap tap) override;
    void setDeviceLostHandler(DeviceLostHandler handler) override { m_deviceLost = std::move(handler); }
    void setDevicesChangedHandler(std::function<void()> handler) override { m_devicesChanged = std::move(handler); }

    /// The counters of every stream in the mix, in the order they were added.
    [[nodiscard]] std::vector<PlayoutStats> playoutStats() const { return m_mixer->streamStats(); }
    /// Times the output device ran dry because the mix came too late (every stream broke off).
    [[nodiscard]] uint64_t outputUnderruns() const { return m_mixer->outputUnderruns(); }
    [[nodiscard]] bool capturing() const { return m_capturing; }
    /// Whether both audio threads run under real-time scheduling (where the system allows it).
    [[nodiscard]] bool realTimeScheduling() const { return m_captureThread.realTime() && m_playoutThread.realTime(); }

private:
    [[nodiscard]] QAudioDevice inputDevice() const;
    [[nodiscard]] QAudioDevice outputDevice() const;
    void checkInputs();
    void checkOutputs();
    /// True when capture or playout was started again (the audio server is back).
    bool resumeStopped();
    /// Compares the lists with the ones last seen; a difference, or `serverBack`, reaches the
    /// devices-changed handler.
    void checkDeviceLists(bool serverBack = false);
    void inputLost(const QString& reason);
    void outputLost(const QString& reason);

    std::shared_ptr<PlayoutMixer> m_mixer = PlayoutMixer::create();
    AudioThread m_captureThread{QStringLiteral("tv-capture")};
    AudioThread m_playoutThread{QStringLiteral("tv-playout")};
    // Created, used and destroyed on their own threads.
    std::unique_ptr<CaptureInput> m_capture;
    std::unique_ptr<PlayoutOutput> m_output;
    QAudioDevice m_chosenInput;  // null: the system default at the time capture starts
    QAudioDevice m_chosenOutput; // null: the system default at the time playout starts
    bool m_capturing = false;
    DeviceLostHandler m_deviceLost;
    std::function<void()> m_devicesChanged;
    std::vector<AudioDevice> m_seenInputs;
    std::vector<AudioDevice> m_seenOutputs;
    QMediaDevices m_mediaDevices; // its change signals, where Qt gives them
    // Looks at the system's device lists; also the main thread's end of the audio threads'
    // failure reports (queued to it, dropped with it).
    static constexpr std::chrono::milliseconds kWatchInterval{500};
    QTimer m_watch;
};

} // namespace tesselvoice::media
