/*
 * Runs microphone and playout audio through the engine's processing module by sending requests to
 * the shared engine client. create obtains that client and one module handle; each later call
 * names the handle in its request, and the two frame calls pass their samples by address, not
 * inside the message. An error the engine reports becomes a ServiceError. Process-wide atomics
 * count the microphone frames and, once asked, the CPU time of the frame calls.
 */
#include "engine_audio_processing.h"

#include "app/platform/audio_engine.h"
#include "app/platform/failure.h"

#include <atomic>
#include <ctime>

namespace tesselvoice::livekit {

namespace {
// Covers failures that come as text inside a response the engine did give; FfiClient::request
// throws by itself when there is no readable response.
void check(const std::string& error)
{
    if (!error.empty())
        throw ServiceError(QString::fromStdString(error));
}

std::atomic<int64_t> g_processingNanos{0};
std::atomic<bool> g_counting{false}; // from the first processingCpuSeconds() on
std::atomic<uint64_t> g_captureFrames{0};

int64_t threadCpuNanos()
{
#ifdef CLOCK_THREAD_CPUTIME_ID
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return int64_t{now.tv_sec} * 1'000'000'000 + now.tv_nsec;
#else
    return 0;
#endif
}

/// Adds the calling thread's CPU time over its lifetime to the process-wide tally, once somebody
/// asked for it: until then the audio threads do not pay for the clock readings.
class ProcessingTally {
public:
    // A start of -1 marks a call that began before counting was on, so the destructor skips it
    // even if counting starts meanwhile. Otherwise the difference is added: 5,000,000 to 5,200,000
    // ns adds 200,000 ns, or 0.0002 s.
    ProcessingTally() : m_start(g_counting.load(std::memory_order_relaxed) ? threadCpuNanos() : -1) {}
    ~ProcessingTally()
    {
        if (m_start >= 0)
            g_processingNanos.fetch_add(threadCpuNanos() - m_start, std::memory_order_relaxed);
    }
    ProcessingTally(const ProcessingTally&) = delete;
    ProcessingTally& operator=(const ProcessingTally&) = delete;

private:
    int64_t m_start;
};
} // namespace

double EngineAudioProcessing::processingCpuSeconds()
{
    // Counting stays on from here, so a benchmark calls this once before its run and subtracts
    // that value from a later one.
    g_counting.store(true, std::memory_order_relaxed);
    return static_cast<double>(g_processingNanos.load(std::memory_order_relaxed)) / 1e9;
}

std::unique_ptr<EngineAudioProcessing> EngineAudioProcessing::create(Options options, const QString& libraryPath,
                                                                     bool engineLog)
{
    auto client = FfiClient::acquire(libraryPath.isEmpty() ? FfiClient::defaultLibraryPath() : libraryPath, engineLog);
    proto::FfiRequest request;
    auto* apm = request.mutable_new_apm();
    apm->set_echo_canceller_enabled(options.echoCancellation);
    apm->set_noise_suppression_enabled(options.noiseSuppression);
    apm->set_high_pass_filter_enabled(options.highPassFilter);
    apm->set_gain_controller_enabled(options.gainControl);
    const auto response = client->request(request);
    OwnedHandle handle(client, response.new_apm().apm().handle().id());
    if (!handle)
        throw ServiceError(QStringLiteral("thư viện LiveKit không tạo được bộ xử lý âm thanh"));
    return std::make_unique<EngineAudioProcessing>(std::move(client), std::move(handle));
}

uint64_t EngineAudioProcessing::processedCaptureFrames()
{
    return g_captureFrames.load(std::memory_order_relaxed);
}

void EngineAudioProcessing::processCapture(std::span<int16_t> frame)
{
    const ProcessingTally tally;
    // Counted before the request, so a frame the engine fails on counts too.
    g_captureFrames.fetch_add(1, std::memory_order_relaxed);
    proto::FfiRequest request;
    auto* process = request.mutable_apm_process_stream();
    process->set_apm_handle(m_apm.id());
    // The engine changes the caller's samples through this address, so the frame must stay alive
    // until request returns. The size is in bytes: 480 samples make 960.
    process->set_data_ptr(reinterpret_cast<uint64_t>(frame.data()));
    process->set_size(static_cast<uint32_t>(frame.size_bytes()));
    process->set_sample_rate(media::kSampleRate);
    process->set_num_channels(media::kChannels);
    check(m_client->request(request).apm_process_stream().error());
}

void EngineAudioProcessing::processPlayout(std::span<const int16_t> frame)
{
    const ProcessingTally tally;
    // Held until the engine answers, because the request carries the address of this shared buffer
    // and another caller's assign would overwrite it.
    std::lock_guard lock(m_playoutMutex);
    m_playoutFrame.assign(frame.begin(), frame.end());
    proto::FfiRequest request;
    auto* process = request.mutable_apm_process_reverse_stream();
    process->set_apm_handle(m_apm.id());
    process->set_data_ptr(reinterpret_cast<uint64_t>(m_playoutFrame.data()));
    process->set_size(static_cast<uint32_t>(m_playoutFrame.size() * sizeof(int16_t)));
    process->set_sample_rate(media::kSampleRate);
    process->set_num_channels(media::kChannels);
    check(m_client->request(request).apm_process_reverse_stream().error());
}

void EngineAudioProcessing::setStreamDelay(int delayMs)
{
    proto::FfiRequest request;
    request.mutable_apm_set_stream_delay()->set_apm_handle(m_apm.id());
    request.mutable_apm_set_stream_delay()->set_delay_ms(delayMs);
    check(m_client->request(request).apm_set_stream_delay().error());
}

} // namespace tesselvoice::livekit
