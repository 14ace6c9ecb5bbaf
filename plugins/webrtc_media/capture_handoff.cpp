#include "plugins/webrtc_media/capture_handoff.h"

#include "plugins/webrtc_media/realtime_priority.h"

#include <span>

#ifdef __linux__
#include <pthread.h>
#endif

namespace tesselvoice::media {

CaptureHandoff::CaptureHandoff(std::function<void()> onMixEmpty)
    : m_onMixEmpty(std::move(onMixEmpty)), m_thread([this] { run(); })
{
}

CaptureHandoff::~CaptureHandoff()
{
    m_stop.store(true, std::memory_order_release);
    m_wake.release();
    m_thread.join();
}

FramePair* CaptureHandoff::slot()
{
    const size_t w = m_write.load(std::memory_order_relaxed);
    if (w - m_read.load(std::memory_order_acquire) == kSlots)
        return nullptr;
    return &m_slots[w % kSlots];
}

void CaptureHandoff::publish()
{
    m_write.store(m_write.load(std::memory_order_relaxed) + 1, std::memory_order_release);
}

void CaptureHandoff::setSink(CaptureSink sink)
{
    CaptureSink old;
    {
        std::lock_guard lock(m_callLock);
        old = std::exchange(m_sink, std::move(sink));
    }
    // `old` goes here, outside the lock: whatever it holds may take locks of its own as it goes.
}

void CaptureHandoff::setTap(PlayoutTap tap)
{
    PlayoutTap old;
    {
        std::lock_guard lock(m_callLock);
        old = std::exchange(m_tap, std::move(tap));
    }
}

void CaptureHandoff::run()
{
#ifdef __linux__
    pthread_setname_np(pthread_self(), "tv-capture");
#endif
    // The echo canceller and the encoder's hand-off run here: a busy machine must not hold them
    // back, or pairs pile up in the ring and reach the engine late.
    m_realTime.store(makeThisThreadRealTime(kAudioRealTimePriority) == ThreadScheduling::RealTime,
                     std::memory_order_relaxed);
    for (;;) {
        m_wake.acquire();
        if (m_stop.load(std::memory_order_acquire))
            return;
        for (;;) {
            std::lock_guard lock(m_callLock);
            const size_t r = m_read.load(std::memory_order_relaxed);
            if (r == m_write.load(std::memory_order_acquire))
                break;
            const FramePair& pair = m_slots[r % kSlots];
            // Far end first: the canceller must have what was played before it cleans up the
            // microphone frame captured while it played.
            if (m_tap)
                m_tap(std::span<const int16_t>(pair.played));
            if (pair.hasCapture && m_sink)
                m_sink(std::span<const int16_t>(pair.captured));
            m_read.store(r + 1, std::memory_order_release);
        }
        if (m_mixEmpty.exchange(false, std::memory_order_acq_rel) && m_onMixEmpty)
            m_onMixEmpty();
    }
}

} // namespace tesselvoice::media
