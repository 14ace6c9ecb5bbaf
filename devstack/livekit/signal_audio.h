#pragma once

// An audio engine without devices, for the simulated players (and the tests' own far side): its
// "microphone" is a known signal produced in real time on a thread of its own, and every stream
// it is asked to play is kept and measured instead of being heard.

#include "app/platform/audio_engine.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <memory>
#include <mutex>
#include <numbers>
#include <thread>
#include <vector>

namespace tesselvoice::devstack {

struct Signal {
    enum class Kind { Silence, Sine, Clicks, Recording };
    Kind kind = Kind::Silence;
    double frequency = 440.0;  ///< Sine
    double amplitude = 0.3;    ///< of full scale
    int clickIntervalMs = 500; ///< Clicks: one 10 ms frame of a 1 kHz burst, then silence
    int syllableMs = 0;        ///< Sine: on this long, then off, as a voice comes and goes (0: steady)
    int pauseMs = 0;           ///< Sine with syllables: the pause after each (0: as long as a syllable)
    /// Recording: 48 kHz mono samples played over and over, scaled by `amplitude` (1: as recorded).
    std::shared_ptr<const std::vector<int16_t>> recording{};
};

/// Gain of sample `index` of a voice-like rhythm: syllables of `syllable` samples with pauses of
/// `pause` samples (0: as long) between them, each syllable faded in and out over 10 ms so that
/// its edges do not click (a click is broadband; a syllable should stay at its own frequency).
inline double syllableEnvelope(int64_t index, int64_t syllable, int64_t pause = 0)
{
    const int64_t period = syllable + (pause > 0 ? pause : syllable);
    const int64_t at = index % period;
    if (at >= syllable)
        return 0.0;
    const int64_t fade = std::min<int64_t>(syllable / 2, media::kFrameSamples);
    const int64_t edge = std::min(at, syllable - 1 - at);
    return edge >= fade ? 1.0 : 0.5 - 0.5 * std::cos(std::numbers::pi * double(edge) / double(fade));
}

/// Spoken syllables as a test plays them into a microphone: `count` bursts of a 500 Hz tone at
/// `amplitude` of full scale, kToneSyllableMs long, each rising over 40 ms as a voice does and
/// falling at its end, one every `periodMs` from `leadMs` on.
inline constexpr int kToneSyllableMs = 300;
inline std::vector<int16_t> toneSyllables(int leadMs, int count, int periodMs, double amplitude = 0.3)
{
    constexpr int kPerMs = media::kSampleRate / 1000;
    constexpr int kAttackMs = 40;
    std::vector<int16_t> out(size_t(leadMs + count * periodMs) * kPerMs, 0);
    for (int k = 0; k < count; ++k)
        for (int i = 0; i < kToneSyllableMs * kPerMs; ++i) {
            const int edge = std::min(i, kToneSyllableMs * kPerMs - 1 - i);
            const double gain =
                edge >= kAttackMs * kPerMs ? 1.0 : 0.5 - 0.5 * std::cos(std::numbers::pi * edge / (kAttackMs * kPerMs));
            const double t = double(i) / media::kSampleRate;
            out[size_t(leadMs + k * periodMs) * kPerMs + size_t(i)] =
                int16_t(std::lround(amplitude * 32767.0 * gain * std::sin(2 * std::numbers::pi * 500 * t)));
        }
    return out;
}

/// A monotonic time in nanoseconds, comparable between processes on one machine.
int64_t monotonicNanos();

/// The samples one remote stream received, measured on demand. Thread-safe.
class RecordingStream final : public media::PlayoutStream {
public:
    void push(std::span<const int16_t> samples) override;
    void setVolume(double volume) override { m_volume.store(volume); }
    [[nodiscard]] double volume() const override { return m_volume.load(); }
    /// Everything pushed counts as played: nothing here can run dry or overflow.
    [[nodiscard]] media::PlayoutStats stats() const override;

    [[nodiscard]] int64_t samplesReceived() const;
    /// Amplitude (of full scale, peak of a sine) at `frequency` over the last `windowMs`.
    [[nodiscard]] double toneAmplitude(double frequency, int windowMs = 500) const;
    /// Root mean square over the last `windowMs`, of full scale.
    [[nodiscard]] double rms(int windowMs = 500) const;
    /// Monotonic times of the frames whose level first rose above `threshold` after quiet.
    [[nodiscard]] std::vector<int64_t> onsets() const;

private:
    std::vector<int16_t> recent(int windowMs) const;

    mutable std::mutex m_mutex;
    std::vector<int16_t> m_ring = std::vector<int16_t>(media::kSampleRate * 4);
    size_t m_write = 0;
    int64_t m_total = 0;
    bool m_loud = false;
    std::vector<int64_t> m_onsets;
    std::atomic<double> m_volume{1.0};
};

class SignalAudioEngine final : public media::AudioEngine {
public:
    explicit SignalAudioEngine(Signal signal = {});
    ~SignalAudioEngine() override;

    [[nodiscard]] std::vector<AudioDevice> inputDevices() const override;
    [[nodiscard]] std::vector<AudioDevice> outputDevices() const override;
    void setInputDevice(const QString& deviceId) override;
    void setOutputDevice(const QString& deviceId) override;
    void startCapture(media::CaptureSink sink) override;
    void stopCapture() override;
    [[nodiscard]] std::shared_ptr<media::PlayoutStream> addPlayoutStream() override;

    void setSignal(Signal signal);
    /// Monotonic times at which each click frame was handed to the sink.
    [[nodiscard]] std::vector<int64_t> clickTimes() const;
    /// Every stream made so far (the newest last); streams the room dropped stay listed.
    [[nodiscard]] std::vector<std::shared_ptr<RecordingStream>> streams() const;
    [[nodiscard]] bool capturing() const { return m_running.load(); }

private:
    void run(media::CaptureSink sink);

    mutable std::mutex m_mutex;
    Signal m_signal;
    std::vector<int64_t> m_clicks;
    std::vector<std::shared_ptr<RecordingStream>> m_streams;
    std::atomic<bool> m_running{false};
    std::thread m_thread;
};

} // namespace tesselvoice::devstack
