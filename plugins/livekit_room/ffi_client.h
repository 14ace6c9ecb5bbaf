#pragma once

// The LiveKit engine library (livekit_ffi) as one process-wide client: loading it at run time,
// requests and their responses, callbacks matched to the requests that started them, and the
// routing of room events (to the Qt main thread) and decoded audio (kept on the engine's threads).

#include "livekit_ffi.pb.h"

#include <QHash>
#include <QLibrary>
#include <QPointer>
#include <QString>

#include <atomic>
#include <coroutine>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <unordered_map>
#include <vector>

namespace tesselvoice::livekit {

namespace proto = ::livekit::proto;

/// One request's callback on its way back; completed on the main thread.
class PendingCall {
public:
    [[nodiscard]] bool done() const { return m_done; }
    void complete(std::optional<proto::FfiEvent> event);
    void setWaiter(std::coroutine_handle<> waiter) { m_waiter = waiter; }
    std::optional<proto::FfiEvent> take() { return std::move(m_event); }

private:
    bool m_done = false;
    std::optional<proto::FfiEvent> m_event;
    std::coroutine_handle<> m_waiter;
};

/// `co_await client->callback(id, timeout)` gives the callback event, or nothing when the
/// time-out passed first (0 waits without limit) or the engine failed.
class FfiClient;

class CallbackAwaiter {
public:
    CallbackAwaiter(std::shared_ptr<PendingCall> call, int timeoutMs, std::weak_ptr<FfiClient> client = {},
                    uint64_t asyncId = 0)
        : m_call(std::move(call)), m_timeoutMs(timeoutMs), m_client(std::move(client)), m_asyncId(asyncId)
    {
    }
    bool await_ready() const noexcept { return m_call->done(); }
    void await_suspend(std::coroutine_handle<> waiter);
    std::optional<proto::FfiEvent> await_resume() { return m_call->take(); }

private:
    std::shared_ptr<PendingCall> m_call;
    int m_timeoutMs;
    std::weak_ptr<FfiClient> m_client; // whose table forgets the call when it times out
    uint64_t m_asyncId;
};

class FfiClient : public std::enable_shared_from_this<FfiClient> {
public:
    using RoomEventHandler = std::function<void(const proto::RoomEvent&)>;
    using AudioSink = std::function<void(std::span<const int16_t> samples, int sampleRate, int channels)>;

    /// The engine loaded from `libraryPath`, initialised once per process and path (with its own
    /// log on standard error when `engineLog` is set). Main thread. Throws ServiceError naming the
    /// library when it is missing or cannot be loaded.
    static std::shared_ptr<FfiClient> acquire(const QString& libraryPath, bool engineLog);
    /// The client of this process once a library is loaded, else null.
    static std::shared_ptr<FfiClient> current();
    /// The library file of this build, in "data" beside the program.
    static QString defaultLibraryPath();

    ~FfiClient();
    FfiClient(const FfiClient&) = delete;
    FfiClient& operator=(const FfiClient&) = delete;

    /// Sends one request and returns its response. Any thread. Throws ServiceError when the engine
    /// rejects it (its reason goes only to the engine's log).
    proto::FfiResponse request(const proto::FfiRequest& request);
    bool dropHandle(uint64_t handle);

    /// A fresh id for `request_async_id`; register the expected callback with `expect` before
    /// sending, because the callback may come before the request returns.
    uint64_t nextAsyncId() { return m_nextAsyncId.fetch_add(1); }
    CallbackAwaiter expect(uint64_t asyncId, int timeoutMs = 0);
    /// Forgets an expected callback whose request failed to go out (or that timed out): its
    /// answer, should it come, is let go.
    void forget(uint64_t asyncId);
    /// Callbacks expected and not yet come (nor timed out). Main thread.
    [[nodiscard]] size_t pendingCalls() const { return m_pending.size(); }
    /// Registers the callback of `asyncId`, then sends `request` (which carries that id); when the
    /// send throws, the callback is forgotten and the error goes on to the caller.
    CallbackAwaiter send(const proto::FfiRequest& request, uint64_t asyncId, int timeoutMs = 0);

    /// Room events for `roomHandle`, delivered on the main thread in arrival order.
    void setRoomHandler(uint64_t roomHandle, RoomEventHandler handler);
    void removeRoomHandler(uint64_t roomHandle);

    /// Decoded frames of an audio stream, delivered on an engine thread.
    void setAudioSink(uint64_t streamHandle, AudioSink sink);
    void removeAudioSink(uint64_t streamHandle);

    /// What became of the frames handed to captureFrame, over the whole process.
    struct CaptureCounters {
        uint64_t sent = 0;      ///< accepted by the engine
        uint64_t completed = 0; ///< reported done by the engine, refused ones included
        uint64_t refused = 0;   ///< rejected at once, or reported failed
    };

    /// Hands one captured frame to an audio source. Any thread; the engine copies the samples
    /// before this returns and reports each frame's completion (or error) later, which is counted.
    /// Frames for a dropped source are refused.
    void captureFrame(uint64_t sourceHandle, std::span<const int16_t> samples, int sampleRate, int channels);
    [[nodiscard]] CaptureCounters captureCounters() const;

    /// Text of the last engine panic, empty while there was none.
    [[nodiscard]] QString panicText() const;

private:
    struct PrivateTag {};

public:
    FfiClient(PrivateTag, std::unique_ptr<QLibrary> library);

private:
    using InitializeFn = void (*)(void (*)(const uint8_t*, size_t), bool, const char*, const char*);
    using RequestFn = uint64_t (*)(const uint8_t*, size_t, const uint8_t**, size_t*);
    using DropHandleFn = bool (*)(uint64_t);
    using DisposeFn = void (*)();

    static void onEngineEvent(const uint8_t* data, size_t length);
    void handleEvent(const uint8_t* data, size_t length);
    void handleAudioStreamEvent(const proto::AudioStreamEvent& event);
    void deliverCallback(uint64_t asyncId, proto::FfiEvent event);
    /// Lets go of the handles an answer or a room event carries that nobody will take.
    void dropHandlesOf(const proto::FfiEvent& event);

public:
    void dropHandlesOf(const proto::RoomEvent& event);

private:
    void deliverRoomEvent(proto::RoomEvent event);
    void failAllPending();
    void dispose();

    std::unique_ptr<QLibrary> m_library;
    RequestFn m_request = nullptr;
    DropHandleFn m_dropHandle = nullptr;
    DisposeFn m_dispose = nullptr;
    std::atomic<uint64_t> m_nextAsyncId{1};
    std::atomic<bool> m_disposed{false};

    // Main thread only.
    std::unordered_map<uint64_t, std::shared_ptr<PendingCall>> m_pending;
    std::unordered_map<uint64_t, RoomEventHandler> m_roomHandlers;

    // Engine threads and the main thread.
    mutable std::mutex m_audioMutex;
    std::unordered_map<uint64_t, std::shared_ptr<AudioSink>> m_audioSinks;
    std::atomic<uint64_t> m_framesSent{0};
    std::atomic<uint64_t> m_framesCompleted{0};
    std::atomic<uint64_t> m_framesRefused{0};
    mutable std::mutex m_panicMutex;
    QString m_panic;

    QPointer<QObject> m_mainThread; // receives the queued deliveries
};

} // namespace tesselvoice::livekit
