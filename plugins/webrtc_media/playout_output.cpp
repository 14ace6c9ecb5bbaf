#include "plugins/webrtc_media/playout_output.h"

#include "app/core/failure.h"
#include "plugins/webrtc_media/audio_devices.h"

#include <QAudioSink>

#include <cstring>
#include <limits>

namespace tesselvoice::media {

namespace {
// What the device holds ahead of the mix: 60 ms. Qt 6.4 over PulseAudio refills the device only in
// whole 20 ms periods, and PulseAudio starts a stream only once two thirds of its buffer are
// written; it keeps three quarters of what is asked as that buffer. Asking 40 ms gave a 30 ms buffer
// that one period could not prime, and playout never started; 60 ms gives 45 ms, primed by two.
constexpr qsizetype kPlayoutBufferBytes = 60 * kSampleRate / 1000 * static_cast<qsizetype>(sizeof(int16_t));
} // namespace

MixerDevice::MixerDevice(std::shared_ptr<PlayoutMixer> mixer) : m_mixer(std::move(mixer))
{
    open(QIODevice::ReadOnly | QIODevice::Unbuffered);
}

qint64 MixerDevice::bytesAvailable() const
{
    // The mix never runs out; a sink that saw zero here would take it for the end of the stream.
    return std::numeric_limits<int>::max();
}

qint64 MixerDevice::readData(char* data, qint64 maxSize)
{
    // The sink's buffer carries no alignment promise: mix into our own block and copy.
    qint64 done = 0;
    while (maxSize - done >= static_cast<qint64>(sizeof(int16_t))) {
        const auto samples = std::min(static_cast<size_t>((maxSize - done) / 2), m_block.size());
        m_mixer->mix(std::span<int16_t>(m_block.data(), samples));
        std::memcpy(data + done, m_block.data(), samples * sizeof(int16_t));
        done += static_cast<qint64>(samples * sizeof(int16_t));
    }
    return done;
}

qint64 MixerDevice::writeData(const char*, qint64)
{
    return -1;
}

PlayoutOutput::PlayoutOutput(std::shared_ptr<PlayoutMixer> mixer) : m_mixer(mixer), m_source(std::move(mixer)) {}

PlayoutOutput::~PlayoutOutput()
{
    stop();
}

void PlayoutOutput::start(const QAudioDevice& device)
{
    if (m_sink && device == m_device)
        return;
    const bool wasRunning = running();
    const QAudioDevice previous = m_device;
    stop();
    try {
        open(device);
    } catch (...) {
        if (wasRunning) {
            try {
                open(previous);
            } catch (...) {
                // Nothing left to play on; the error of the device asked for is the one to report.
            }
        }
        throw;
    }
}

void PlayoutOutput::stop()
{
    if (!m_sink)
        return;
    m_sink->stop();
    m_sink.reset();
}

void PlayoutOutput::stopIfIdle()
{
    if (m_mixer->streamCount() == 0)
        stop();
}

void PlayoutOutput::open(const QAudioDevice& device)
{
    auto sink = std::make_unique<QAudioSink>(device, voiceFormat());
    sink->setBufferSize(kPlayoutBufferBytes);
    sink->start(&m_source);
    if (sink->error() != QAudio::NoError || sink->state() == QAudio::StoppedState) {
        throw ServiceError(QStringLiteral("Cannot open audio output device %1: %2")
                               .arg(describeDevice(device), audioErrorText(sink->error())));
    }
    m_sink = std::move(sink);
    m_device = device;
}

} // namespace tesselvoice::media
