#pragma once

// WebRTC's audio processing module as the LiveKit engine library carries it: echo cancellation,
// noise suppression, a high-pass filter and gain control, run in place on 10 ms frames of 48 kHz
// mono. For echo cancellation the far end (what the program plays) goes in through
// processPlayout and the near end (the microphone) through processCapture, with the delay
// between them set by setStreamDelay.

#include "ffi_client.h"
#include "owned_handle.h"

#include <QString>

#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <vector>

namespace tesselvoice::livekit {

class EngineAudioProcessing {
public:
    struct Options {
        bool echoCancellation = false;
        bool noiseSuppression = false;
        bool highPassFilter = false;
        bool gainControl = false;
    };

    /// Main thread (it may load the engine library: `libraryPath`, empty for the default, and
    /// `engineLog` as in FfiClient::acquire). Throws ServiceError when the library is missing or
    /// refuses.
    static std::unique_ptr<EngineAudioProcessing> create(Options options, const QString& libraryPath = {},
                                                         bool engineLog = false);

    /// One 10 ms microphone frame, changed in place. Any thread, one call at a time per direction.
    void processCapture(std::span<int16_t> frame);
    /// One 10 ms frame of what is played (the echo's source).
    void processPlayout(std::span<const int16_t> frame);
    /// Delay in milliseconds between a frame reaching processPlayout and its echo reaching
    /// processCapture, as far as the program knows it.
    void setStreamDelay(int delayMs);

    /// CPU time the processing calls have taken on their callers' threads, over the whole process
    /// (for benchmarks: it is the engine's work, done on our audio threads), counted from the first
    /// call of this function on.
    [[nodiscard]] static double processingCpuSeconds();
    /// Microphone frames processed so far, over the whole process (for tests and benchmarks).
    [[nodiscard]] static uint64_t processedCaptureFrames();

    EngineAudioProcessing(std::shared_ptr<FfiClient> client, OwnedHandle apm)
        : m_client(std::move(client)), m_apm(std::move(apm))
    {
    }

private:
    std::shared_ptr<FfiClient> m_client;
    OwnedHandle m_apm;
    std::mutex m_playoutMutex;
    std::vector<int16_t> m_playoutFrame; // the engine writes into the far-end buffer too
};

} // namespace tesselvoice::livekit
