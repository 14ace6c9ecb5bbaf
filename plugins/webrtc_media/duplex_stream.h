#pragma once

// One cubeb stream: output only, duplex (the chosen microphone and output in one callback), or
// input only when there is nothing to play on. Its data callback is the engine's audio clock: it
// pulls the next samples of the mix straight into the device's buffer, cuts what it played and
// what it captured into 10 ms pairs and leaves them in the hand-off ring. It never waits,
// allocates or logs (the mixer's lock aside: see playout_mixer.h).
//
// Going from one stream to another (the microphone turned on or off, another device chosen) is
// a hand-over, not a cut. The engine names the new stream the primary; the old one keeps playing
// the mix until the primary's first callback takes it, then plays its last few milliseconds out
// mirrored to silence while the primary fades in. A duplex stream is driven by its input
// (PulseAudio calls it as captured audio comes), so a microphone that delivers nothing would
// hold the output too: the primary takes the mix from an output-only stream that plays it only
// once it has run for kSteady without a gap of kStall (from a duplex one, as soon as it runs: its
// microphone works, and the new one's is wanted now), and the engine gives the mix to a fallback stream when
// the primary has not run for a while (see CubebAudioEngine::watch). A flag that a callback holds
// while it mixes keeps two callbacks from ever mixing at once: one that finds it taken plays
// silence.

#include "plugins/webrtc_media/capture_handoff.h"
#include "plugins/webrtc_media/playout_mixer.h"

#include <QString>

#include <cubeb/cubeb.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>

namespace tesselvoice::media {

class DuplexStream;

/// What the engine shares with the callbacks of its streams.
struct StreamShared {
    std::shared_ptr<PlayoutMixer> mixer;
    CaptureHandoff* handoff = nullptr;
    /// The stream the engine wants to play the mix: its callbacks take the mix when they run.
    std::atomic<const DuplexStream*> primary{nullptr};
    /// The stream whose callback plays the mix and fills the hand-off ring.
    std::atomic<const DuplexStream*> owner{nullptr};
    /// When the primary's callback last ran (steady clock, nanoseconds).
    std::atomic<int64_t> primaryRan{0};
    /// When the last samples of the mix written will have played (steady clock, nanoseconds): a
    /// stream that takes the mix from one that plays starts after that, not over it.
    std::atomic<int64_t> mixedUntil{0};
    /// When a callback last played the mix, and whether that stream captured too.
    std::atomic<int64_t> mixedAt{0};
    std::atomic<bool> mixedCapturing{false};
    /// Held by the callback that mixes; the hand-off ring has one producer at a time.
    std::atomic<bool> mixing{false};
    std::atomic<uint64_t> outputUnderruns{0};
    /// Fault injection for tests: the next owning callback sleeps this long before mixing.
    std::atomic<int> stallNextCallbackMs{0};
};

class DuplexStream {
public:
    struct Config {
        const void* input = nullptr; // cubeb_devid; null: the system default
        bool capture = false;
        const void* output = nullptr;
        bool playout = false;
        uint32_t latencyFrames = kFrameSamples;
    };

    /// Opens and starts the stream. `onError` runs on the audio library's thread when the stream
    /// stops with an error (the device went away, the audio server dropped us). Throws
    /// ServiceError, whose text starts with `what` ("Cannot open audio input device tv_mic").
    static std::unique_ptr<DuplexStream> open(cubeb* context, const Config& config, StreamShared& shared,
                                              std::function<void()> onError, const QString& what);
    ~DuplexStream();
    DuplexStream(const DuplexStream&) = delete;
    DuplexStream& operator=(const DuplexStream&) = delete;

    /// Stops the callbacks; once this returns none is running or will run.
    void stop();
    /// A gap between callbacks this long breaks a steady run.
    static constexpr std::chrono::milliseconds kStall{60};
    /// How long the primary must run without such a gap before it takes the mix from a stream
    /// that plays it (a microphone that gives a first burst and then nothing must not).
    static constexpr std::chrono::milliseconds kSteady{100};
    [[nodiscard]] static int64_t now();

    [[nodiscard]] const Config& config() const { return m_config; }
    [[nodiscard]] bool failed() const { return m_failed.load(std::memory_order_acquire); }
    /// The output's latency as the audio library reports it (samples), or 0.
    [[nodiscard]] uint32_t outputLatency() const;

private:
    DuplexStream(const Config& config, StreamShared& shared, std::function<void()> onError);
    long onData(const int16_t* input, int16_t* output, long frames);
    void onState(cubeb_state state);
    void playOutTail(int16_t* output, size_t frames);
    void checkRunningDry();
    [[nodiscard]] uint64_t queued() const;
    void assemble(const int16_t* captured, const int16_t* played, size_t frames);

    static long dataCallback(cubeb_stream* stream, void* user, const void* input, void* output, long frames);
    static void stateCallback(cubeb_stream* stream, void* user, cubeb_state state);

    Config m_config;
    StreamShared& m_shared;
    std::function<void()> m_onError;
    cubeb_stream* m_stream = nullptr;
    std::atomic<bool> m_failed{false};
    bool m_stopped = false;

    // Callback thread only.
    static constexpr size_t kFade = 144; // 3 ms
    bool m_owned = false;                // played the mix in the last callback
    bool m_hasPlayed = false;            // has played the mix at all
    size_t m_fadeInLeft = kFade;
    size_t m_leadLeft = 0;  // silence before the mix, while the previous owner's buffer plays
    int64_t m_runStart = 0; // since when the callbacks came without a gap
    int64_t m_lastRun = 0;
    size_t m_tailPlayed = 0;
    std::array<int16_t, kFade> m_tail{}; // the last samples played, for the fade-out
    uint64_t m_written = 0;              // samples given to the output
    bool m_dry = false;
    size_t m_pairFill = 0;
    static constexpr size_t kFrame = kFrameSamples;
    std::array<int16_t, kFrame> m_played{};
    std::array<int16_t, kFrame> m_captured{};
};

} // namespace tesselvoice::media
