#pragma once

// Audio I/O of the program: microphone capture in 10 ms frames and a playout mixer that plays every
// remote stream at its own volume on one output device. The LiveKit room client feeds it; it knows
// nothing about rooms.
//
// Threads: the engine's public methods are called on the Qt main thread. Capture frames are
// delivered on the capture thread; PlayoutStream::push may be called from any thread (the LiveKit
// engine's); the playout tap is called on the playout thread. None of these paths touches the main
// thread.

#include "app/platform/media_room.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <vector>

namespace tesselvoice::media {

inline constexpr int kSampleRate = 48000;
inline constexpr int kChannels = 1;
inline constexpr int kFrameSamples = kSampleRate / 100; // 10 ms

/// What happened to one stream on its way to the device, in samples unless said otherwise.
struct PlayoutStats {
    uint64_t played = 0;     ///< samples that came from the stream
    uint64_t concealed = 0;  ///< silence played because the stream ran dry (after it first played)
    uint64_t dropped = 0;    ///< samples skipped (too deep) or refused (no room)
    uint64_t caughtUp = 0;   ///< late samples passed over, silent, when playing starts again
    uint64_t inserted = 0;   ///< clock drift correction: samples made up
    uint64_t removed = 0;    ///< clock drift correction: samples left out
    uint64_t underruns = 0;  ///< times the stream ran dry
    uint64_t crossfades = 0; ///< discontinuities smoothed over (underruns, skips, refused bursts)
    size_t depth = 0;        ///< samples queued when last read
    size_t target = 0;       ///< the depth the buffer aims for now
};

/// One remote track's decoded audio on its way into the mix.
class PlayoutStream {
public:
    virtual ~PlayoutStream() = default;
    /// 48 kHz mono samples; thread-safe, never blocks for long.
    virtual void push(std::span<const int16_t> samples) = 0;
    /// Takes effect with a short ramp, so changes never click.
    virtual void setVolume(double volume) = 0;
    [[nodiscard]] virtual double volume() const = 0;
    /// The stream's counters so far. Any thread.
    [[nodiscard]] virtual PlayoutStats stats() const = 0;
};

using CaptureSink = std::function<void(std::span<const int16_t> frame)>; // kFrameSamples samples

enum class DeviceDirection { Input, Output };
/// Told that a device in use stopped or disappeared; the engine has gone over to the system's
/// default device. `reason` says what happened, in the engine's words.
using DeviceLostHandler = std::function<void(DeviceDirection direction, const QString& reason)>;
/// Sees what the mix plays, in frames of kFrameSamples samples (the echo canceller's far end).
using PlayoutTap = std::function<void(std::span<const int16_t> frame)>;

class AudioEngine {
public:
    virtual ~AudioEngine() = default;

    [[nodiscard]] virtual std::vector<AudioDevice> inputDevices() const = 0;
    [[nodiscard]] virtual std::vector<AudioDevice> outputDevices() const = 0;
    /// Throws ServiceError when the device is unknown or cannot be opened. A choice made while
    /// idle is kept and used when capture or playout starts; made while running, it moves there.
    virtual void setInputDevice(const QString& deviceId) = 0;
    virtual void setOutputDevice(const QString& deviceId) = 0;

    /// Starts capture on the chosen (or default) input; frames go to the sink until stopCapture.
    /// Throws ServiceError when there is no input device or it cannot be opened. Called while
    /// capturing, it only replaces the sink. A device switch keeps the sink.
    virtual void startCapture(CaptureSink sink) = 0;
    /// Once this (or a startCapture that replaces the sink) returns, the old sink is not called
    /// again and the engine keeps no copy of it, so whatever it refers to may go.
    virtual void stopCapture() = 0;

    /// A new stream in the mix, at volume 1.0, faded in when its first samples play. Dropping the
    /// pointer fades it out over a volume ramp (5 ms) and then takes it out of the mix.
    [[nodiscard]] virtual std::shared_ptr<PlayoutStream> addPlayoutStream() = 0;

    /// Hands every 10 ms of the mix to `tap`, on the playout thread, as it goes to the output
    /// device (only while the output plays). One tap at a time: a new one replaces the old, an
    /// empty function removes it; once this returns, the previous tap is not called again. The tap
    /// must not block or wait for the main thread. An engine without an output has nothing to tap.
    virtual void setPlayoutTap(PlayoutTap /*tap*/) {}

    /// Called on the main thread when a device in use (chosen or default) stops with an error or
    /// is gone from the system: capture or playout moves to the system default and the choice is
    /// forgotten. One handler at a time; an empty function removes it. An engine without devices
    /// loses none.
    virtual void setDeviceLostHandler(DeviceLostHandler /*handler*/) {}

    /// Called on the main thread when the system's list of input or output devices changed: a
    /// device came or went, or the audio server came back after it was gone. The lists are read
    /// again with inputDevices() and outputDevices(). One handler at a time; an empty function
    /// removes it. An engine without devices never calls it.
    virtual void setDevicesChangedHandler(std::function<void()> /*handler*/) {}
};

} // namespace tesselvoice::media
