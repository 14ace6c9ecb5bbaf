#pragma once

// A thread with an event loop of its own for Qt audio objects: a QAudioSink or QAudioSource runs
// its period timers on the thread that created it, so the engine creates, drives and destroys them
// here, never on the main thread. It runs under real-time scheduling where the system allows it.

#include "plugins/webrtc_media/realtime_priority.h"

#include <QObject>
#include <QThread>

#include <exception>
#include <memory>
#include <utility>

namespace tesselvoice::media {

class AudioThread {
public:
    explicit AudioThread(const QString& name)
    {
        m_thread.setObjectName(name);
        m_thread.start(QThread::TimeCriticalPriority);
        m_context->moveToThread(&m_thread);
        run([this] { m_realTime = makeThisThreadRealTime(kRealTimePriority) == ThreadScheduling::RealTime; });
    }

    AudioThread(const AudioThread&) = delete;
    AudioThread& operator=(const AudioThread&) = delete;

    ~AudioThread()
    {
        m_thread.quit();
        m_thread.wait();
    }

    /// Runs `work` on this thread and waits for it; an exception it throws is rethrown here.
    template <class F>
    void run(F&& work)
    {
        if (QThread::currentThread() == &m_thread) {
            std::forward<F>(work)();
            return;
        }
        std::exception_ptr error;
        QMetaObject::invokeMethod(
            m_context.get(),
            [&] {
                try {
                    work();
                } catch (...) {
                    error = std::current_exception();
                }
            },
            Qt::BlockingQueuedConnection);
        if (error)
            std::rethrow_exception(error);
    }

    /// Queues `work` on this thread without waiting. Safe from any thread while this object lives.
    template <class F>
    void post(F&& work)
    {
        QMetaObject::invokeMethod(m_context.get(), std::forward<F>(work), Qt::QueuedConnection);
    }

    [[nodiscard]] QThread* thread() { return &m_thread; }
    /// Whether the thread got real-time scheduling.
    [[nodiscard]] bool realTime() const { return m_realTime; }

    // Above PulseAudio's own threads' default (5): our deadline is theirs plus the device buffer.
    static constexpr int kRealTimePriority = 6;

private:
    QThread m_thread;
    bool m_realTime = false;
    std::unique_ptr<QObject> m_context = std::make_unique<QObject>();
};

} // namespace tesselvoice::media
