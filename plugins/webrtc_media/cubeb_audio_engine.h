#pragma once

// The audio engine over cubeb: one stream at a time, duplex while the microphone captures and
// output-only while it does not, whose callback pulls the mix from the jitter buffers and leaves
// each 10 ms pair of what it played and what it captured to the hand-off thread (the playout tap,
// then the capture sink). Device lists come from cubeb and are read again when its
// collection-changed callback says they changed; nothing polls them.
//
// Main thread: every public method, opening and closing streams, the device lists, and the
// reports (device lost, devices changed), which the audio library's threads queue to it.
//
// A stream that stops with an error (its device went away, the audio server dropped us) is
// reported as lost for each direction it had, the choices are forgotten and the engine moves to
// the defaults; when that fails too (no server), it builds its cubeb context anew every half
// second until a stream opens, and then says the devices changed.

#include "app/platform/audio_engine.h"
#include "plugins/webrtc_media/capture_handoff.h"
#include "plugins/webrtc_media/duplex_stream.h"
#include "plugins/webrtc_media/playout_mixer.h"

#include <QObject>
#include <QTimer>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace tesselvoice::media {

class CubebAudioEngine final : public AudioEngine {
public:
    struct Options {
        /// What the output asks of the device: its buffer, served in callbacks a quarter of it
        /// apart on PulseAudio. 10 ms played cleanly in the optimised build with a busy loop on
        /// every core and takes 6-8 ms off every voice, but a slower build (the sanitizers') on a
        /// loaded machine ran dry at 10 ms where 20 ms did not: 20 ms until that margin is known.
        std::chrono::milliseconds latency{20};
    };

    CubebAudioEngine() : CubebAudioEngine(Options{}) {}
    explicit CubebAudioEngine(Options options);
    ~CubebAudioEngine() override;
    CubebAudioEngine(const CubebAudioEngine&) = delete;
    CubebAudioEngine& operator=(const CubebAudioEngine&) = delete;

    [[nodiscard]] std::vector<AudioDevice> inputDevices() const override;
    [[nodiscard]] std::vector<AudioDevice> outputDevices() const override;
    void setInputDevice(const QString& deviceId) override;
    void setOutputDevice(const QString& deviceId) override;

    void startCapture(CaptureSink sink) override;
    void stopCapture() override;

    /// The output opens with the first stream and closes after the last one is dropped. A device
    /// that fails to open leaves the stream silent until a working output is chosen.
    [[nodiscard]] std::shared_ptr<PlayoutStream> addPlayoutStream() override;
    /// Called on the hand-off thread just before the sink gets the microphone frame captured in
    /// the same device period; without capture, with each 10 ms the output played.
    void setPlayoutTap(PlayoutTap tap) override { m_handoff->setTap(std::move(tap)); }
    void setDeviceLostHandler(DeviceLostHandler handler) override { m_deviceLost = std::move(handler); }
    void setDevicesChangedHandler(std::function<void()> handler) override { m_devicesChanged = std::move(handler); }

    /// The counters of every stream in the mix, in the order they were added.
    [[nodiscard]] std::vector<PlayoutStats> playoutStats() const { return m_mixer->streamStats(); }
    /// Times the output device ran dry because the mix came too late.
    [[nodiscard]] uint64_t outputUnderruns() const { return m_shared.outputUnderruns.load(); }
    /// 10 ms pairs the hand-off thread had no room for.
    [[nodiscard]] uint64_t framesDropped() const { return m_handoff->dropped(); }
    [[nodiscard]] bool capturing() const { return m_capturing; }
    /// Whether the callback's thread and the hand-off thread run under real-time scheduling.
    [[nodiscard]] bool realTimeScheduling() const { return m_callbackRealTime && m_handoff->realTime(); }
    /// Whether a stream is open, and with a microphone.
    [[nodiscard]] bool streamOpen() const { return m_stream != nullptr; }
    [[nodiscard]] bool streamCaptures() const { return m_stream && m_stream->config().capture; }
    /// The output's latency now, in samples (0 without an output).
    [[nodiscard]] uint32_t outputLatency() const { return m_stream ? m_stream->outputLatency() : 0; }
    /// For tests of the underrun count: the next callback that plays the mix comes this late.
    void stallNextCallback(std::chrono::milliseconds by)
    {
        m_shared.stallNextCallbackMs = static_cast<int>(by.count());
    }

private:
    struct Device {
        AudioDevice device;
        const void* devid = nullptr; // valid as long as the context
        bool preferred = false;      // the system default
    };
    struct Devices {
        std::vector<Device> inputs;
        std::vector<Device> outputs;
    };

    bool openContext();
    void closeContext();
    void readDevices();
    void onCollectionChanged();
    void onStreamError(uint64_t serial);
    static void collectionChangedCallback(cubeb* context, void* user);
    void onMixEmpty();
    void startRecovery();
    void recover();
    /// Opens the stream the current wishes ask for and hands the mix over to it; closes it when
    /// nothing is wanted. Throws ServiceError, leaving the running stream as it was.
    void reconcile();
    void retire(std::unique_ptr<DuplexStream> stream);
    /// Covers for a primary that does not run (a microphone that delivers nothing), and lets the
    /// fallback go once the primary plays.
    void watch();
    void closeStream();
    [[nodiscard]] const Device* find(const std::vector<Device>& devices, const QString& id) const;
    [[nodiscard]] QString describe(const std::vector<Device>& devices, const QString& id) const;
    void report(DeviceDirection direction, const QString& reason);

    Options m_options;
    std::shared_ptr<PlayoutMixer> m_mixer = PlayoutMixer::create();
    StreamShared m_shared;
    std::unique_ptr<CaptureHandoff> m_handoff;
    cubeb* m_context = nullptr;
    std::string m_backend;
    Devices m_devices;
    QString m_chosenInput;  // empty: the system default
    QString m_chosenOutput; // empty: the system default
    bool m_capturing = false;
    bool m_callbackRealTime = false;
    std::unique_ptr<DuplexStream> m_stream;
    uint64_t m_serial = 0;                    // of the last stream opened
    uint64_t m_streamSerial = 0;              // of m_stream
    std::unique_ptr<DuplexStream> m_fallback; // plays the mix while m_stream does not run
    std::vector<std::unique_ptr<DuplexStream>> m_retiring;
    DeviceLostHandler m_deviceLost;
    std::function<void()> m_devicesChanged;
    // The main thread's end of the audio library's reports (queued to it, dropped with it).
    std::unique_ptr<QObject> m_main = std::make_unique<QObject>();
    QTimer* m_recovery = nullptr; // child of m_main
    QTimer* m_watchdog = nullptr; // child of m_main
};

} // namespace tesselvoice::media
