/*
 * Stands in for audio hardware: a capture thread synthesises a 10 ms frame at a time and hands it
 * to a sink, while playout streams record what is pushed to them so that level, tone and onsets
 * can be measured. Click times and onsets come from the same monotonic clock, so subtracting them
 * gives a delay. The engine's mutex guards its signal, clicks and stream list; each stream guards
 * its own recording with another.
 */
#include "signal_audio.h"

#include "app/platform/failure.h"

#include <cmath>
#include <numbers>
#include <utility>

#include <pthread.h>
#include <sched.h>

namespace tesselvoice::devstack {

namespace {
constexpr double kFullScale = 32767.0;
constexpr double kOnsetThreshold = 0.05; // of full scale, per 10 ms frame (RMS)
const QString kDeviceId = QStringLiteral("signal");
} // namespace

int64_t monotonicNanos()
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

void RecordingStream::push(std::span<const int16_t> samples)
{
    // Read before waiting for the lock, so a reader holding it does not shift the onset; all
    // onsets found in one push share this time.
    const int64_t now = monotonicNanos();
    std::lock_guard lock(m_mutex);
    // Onsets per 10 ms piece: the first loud piece after a quiet one.
    for (size_t start = 0; start < samples.size(); start += media::kFrameSamples) {
        // The last piece may be short, so its mean is taken over its real length.
        const size_t end = std::min(samples.size(), start + media::kFrameSamples);
        double sum = 0;
        for (size_t i = start; i < end; ++i)
            sum += double(samples[i]) * samples[i];
        const double level = std::sqrt(sum / double(end - start)) / kFullScale;
        // Loud begins above 0.05 and ends below 0.025; a level between them changes nothing, so a
        // sound hovering near the threshold counts as one onset.
        if (level > kOnsetThreshold) {
            if (!m_loud)
                m_onsets.push_back(now);
            m_loud = true;
        } else if (level < kOnsetThreshold / 2) {
            m_loud = false;
        }
    }
    for (int16_t s : samples) {
        // Once the ring is full, the slot at m_write holds the oldest sample, which this
        // overwrites; m_total keeps counting past the ring's size.
        m_ring[m_write] = s;
        m_write = (m_write + 1) % m_ring.size();
    }
    m_total += static_cast<int64_t>(samples.size());
}

int64_t RecordingStream::samplesReceived() const
{
    std::lock_guard lock(m_mutex);
    return m_total;
}

// Reports samples received as played; the other fields keep their defaults.
media::PlayoutStats RecordingStream::stats() const
{
    media::PlayoutStats stats;
    stats.played = static_cast<uint64_t>(samplesReceived());
    return stats;
}

std::vector<int16_t> RecordingStream::recent(int windowMs) const
{
    std::lock_guard lock(m_mutex);
    // Limited by what has arrived and by the ring's size, so the result may be shorter than the
    // window but never includes unwritten slots.
    const auto wanted = std::min<int64_t>({int64_t(windowMs) * media::kSampleRate / 1000, m_total,
                                           static_cast<int64_t>(m_ring.size())});
    std::vector<int16_t> out(static_cast<size_t>(wanted));
    // Adding the ring's size first keeps the unsigned index from going below zero: with size 10,
    // m_write 3 and 5 wanted, it reads slots 8, 9, 0, 1, 2, oldest first.
    for (int64_t i = 0; i < wanted; ++i)
        out[static_cast<size_t>(i)] =
            m_ring[(m_write + m_ring.size() - static_cast<size_t>(wanted) + static_cast<size_t>(i)) % m_ring.size()];
    return out;
}

double RecordingStream::toneAmplitude(double frequency, int windowMs) const
{
    const auto samples = recent(windowMs);
    if (samples.empty())
        return 0.0;
    // Goertzel at the frequency; for a pure sine of peak A over N samples |X| = A * N / 2. A tone
    // that went through a player's playout may come up to 1,000 ppm off (its drift correction),
    // which over half a second turns its phase far enough to read several per cent low at exactly
    // the frequency: the largest reading within ±2,000 ppm is the tone's.
    double largest = 0;
    // Seventeen trial frequencies; for 1000 Hz they run from 998 to 1002 Hz in steps of 0.25.
    for (int ppm = -2000; ppm <= 2000; ppm += 250) {
        const double w = 2.0 * std::numbers::pi * frequency * (1.0 + ppm * 1e-6) / media::kSampleRate;
        const double coefficient = 2.0 * std::cos(w);
        double s1 = 0, s2 = 0;
        for (int16_t s : samples) {
            const double s0 = s / kFullScale + coefficient * s1 - s2;
            s2 = s1;
            s1 = s0;
        }
        // This is the squared magnitude, enough for comparing; the root is taken once, after the
        // search.
        largest = std::max(largest, s1 * s1 + s2 * s2 - coefficient * s1 * s2);
    }
    return 2.0 * std::sqrt(largest) / double(samples.size());
}

// As a fraction of full scale: a steady sine of amplitude 0.5 reads about 0.354.
double RecordingStream::rms(int windowMs) const
{
    const auto samples = recent(windowMs);
    if (samples.empty())
        return 0.0;
    double sum = 0;
    for (int16_t s : samples)
        sum += double(s) * s;
    return std::sqrt(sum / double(samples.size())) / kFullScale;
}

std::vector<int64_t> RecordingStream::onsets() const
{
    std::lock_guard lock(m_mutex);
    return m_onsets;
}

SignalAudioEngine::SignalAudioEngine(Signal signal) : m_signal(std::move(signal)) {}

// The thread uses this object's members, and destroying a joinable std::thread ends the program,
// so it is joined first.
SignalAudioEngine::~SignalAudioEngine()
{
    stopCapture();
}

std::vector<AudioDevice> SignalAudioEngine::inputDevices() const
{
    return {{kDeviceId, QStringLiteral("Signal generator")}};
}

std::vector<AudioDevice> SignalAudioEngine::outputDevices() const
{
    return {{kDeviceId, QStringLiteral("Recorder")}};
}

// Accepts just the id that the device lists give out and stores nothing; any other id throws.
void SignalAudioEngine::setInputDevice(const QString& deviceId)
{
    if (deviceId != kDeviceId)
        throw ServiceError(QStringLiteral("unknown input device: %1").arg(deviceId));
}

void SignalAudioEngine::setOutputDevice(const QString& deviceId)
{
    if (deviceId != kDeviceId)
        throw ServiceError(QStringLiteral("unknown output device: %1").arg(deviceId));
}

void SignalAudioEngine::startCapture(media::CaptureSink sink)
{
    // Assigning over a joinable thread would end the program, so an earlier capture is joined
    // first. The flag must be set before the thread starts, or its loop could exit at once.
    stopCapture();
    m_running.store(true);
    m_thread = std::thread([this, sink = std::move(sink)] { run(sink); });
}

// Does nothing harmful when no capture runs. Otherwise it waits for the current frame and its
// sleep to finish, so it must not be called from the sink, which runs on the thread being joined.
void SignalAudioEngine::stopCapture()
{
    m_running.store(false);
    if (m_thread.joinable())
        m_thread.join();
}

std::shared_ptr<media::PlayoutStream> SignalAudioEngine::addPlayoutStream()
{
    auto stream = std::make_shared<RecordingStream>();
    std::lock_guard lock(m_mutex);
    // The engine shares ownership, so a recording stays readable through streams() after the
    // caller drops its pointer.
    m_streams.push_back(stream);
    return stream;
}

// Takes effect from the next frame, since the capture thread copies the signal once per frame.
void SignalAudioEngine::setSignal(Signal signal)
{
    std::lock_guard lock(m_mutex);
    m_signal = std::move(signal);
}

std::vector<int64_t> SignalAudioEngine::clickTimes() const
{
    std::lock_guard lock(m_mutex);
    return m_clicks;
}

std::vector<std::shared_ptr<RecordingStream>> SignalAudioEngine::streams() const
{
    std::lock_guard lock(m_mutex);
    return m_streams;
}

void SignalAudioEngine::run(media::CaptureSink sink)
{
    // A microphone keeps its own clock whatever else the machine does; where the process may, this
    // one runs in real time too (below the program's own audio threads), else as it is.
    sched_param param{};
    param.sched_priority = 4;
    pthread_setschedparam(pthread_self(), SCHED_FIFO | SCHED_RESET_ON_FORK, &param);
    std::vector<int16_t> frame(media::kFrameSamples);
    // Runs on across frames so that the waveform has no jump at their edges. Sine and Recording
    // share it, while Silence and Clicks leave it where it was.
    int64_t sampleIndex = 0;
    int64_t frameIndex = 0;
    auto next = std::chrono::steady_clock::now();
    while (m_running.load()) {
        Signal signal;
        {
            std::lock_guard lock(m_mutex);
            signal = m_signal;
        }
        bool click = false;
        switch (signal.kind) {
        case Signal::Kind::Silence:
            std::fill(frame.begin(), frame.end(), int16_t{0});
            break;
        case Signal::Kind::Sine: {
            const int64_t syllable = int64_t{signal.syllableMs} * media::kSampleRate / 1000;
            const int64_t pause = int64_t{signal.pauseMs} * media::kSampleRate / 1000;
            for (auto& s : frame) {
                // A syllable length of zero gives an unbroken tone.
                const double envelope = syllable > 0 ? syllableEnvelope(sampleIndex, syllable, pause) : 1.0;
                s = static_cast<int16_t>(std::lround(envelope * signal.amplitude * kFullScale *
                                                     std::sin(2.0 * std::numbers::pi * signal.frequency *
                                                              double(sampleIndex) / media::kSampleRate)));
                ++sampleIndex;
            }
            break;
        }
        case Signal::Kind::Recording: {
            // The recording must be set and hold at least one sample, as the index is taken modulo
            // its length to loop it.
            const auto& samples = *signal.recording;
            for (auto& s : frame) {
                const auto at = static_cast<size_t>(sampleIndex % static_cast<int64_t>(samples.size()));
                // Gain beyond the 16-bit range saturates instead of wrapping: 20000 at amplitude 2
                // becomes 32767.
                s = static_cast<int16_t>(std::clamp(std::lround(signal.amplitude * samples[at]), -32768L, 32767L));
                ++sampleIndex;
            }
            break;
        }
        case Signal::Kind::Clicks: {
            // Intervals round down to whole frames: 255 ms gives a click every 25 frames, or 250
            // ms. The minimum of 1 avoids a modulo by zero for intervals under 10 ms.
            const int64_t framesPerClick = std::max(1, signal.clickIntervalMs / 10);
            click = frameIndex % framesPerClick == 0;
            for (size_t i = 0; i < frame.size(); ++i)
                frame[i] = click ? static_cast<int16_t>(std::lround(signal.amplitude * kFullScale *
                                                                    std::sin(2.0 * std::numbers::pi * 1000.0 *
                                                                             double(i) / media::kSampleRate)))
                                 : int16_t{0};
            break;
        }
        }
        if (click) {
            std::lock_guard lock(m_mutex);
            // Stamped just before the frame is handed over, with the lock released before the sink
            // runs.
            m_clicks.push_back(monotonicNanos());
        }
        sink(frame);
        ++frameIndex;
        // Counting from the previous deadline, not from now, keeps delays from adding up; after a
        // late frame the sleeps return at once until the thread has caught up.
        next += std::chrono::milliseconds(10);
        std::this_thread::sleep_until(next);
    }
}

} // namespace tesselvoice::devstack
