#include "ffi_client.h"

#include "app/platform/failure.h"

#include <QCoreApplication>
#include <QFileInfo>
#include <QMetaObject>
#include <QThread>
#include <QTimer>
#include <QtGlobal>

#include <thread>

namespace tesselvoice::livekit {

namespace {

// The engine calls back through a plain function pointer, so the one client of the process is
// reached through a global. It is set once and lives until the application object goes.
std::shared_ptr<FfiClient> g_client;
QString g_clientPath;
std::atomic<FfiClient*> g_callbackTarget{nullptr};
std::atomic<int> g_callbacksRunning{0};

/// After this returns no engine callback reaches the client: a callback already past the check
/// is waited for, and any later one finds no target.
void stopCallbacks()
{
    g_callbackTarget.store(nullptr);
    while (g_callbacksRunning.load() > 0)
        std::this_thread::yield();
}

// Static objects go in the reverse order of their making: this one before g_client, so no
// engine thread calls into the client while (or after) it is destroyed, even when the program
// ends without its application object going first (where dispose runs).
struct CallbackGuard {
    CallbackGuard() = default;
    CallbackGuard(const CallbackGuard&) = delete;
    CallbackGuard& operator=(const CallbackGuard&) = delete;
    ~CallbackGuard() { stopCallbacks(); }
} g_callbackGuard;

QString libraryFileName()
{
#if defined(Q_OS_WIN)
    return QStringLiteral("livekit_ffi.dll");
#elif defined(Q_OS_MACOS)
    return QStringLiteral("liblivekit_ffi.dylib");
#else
    return QStringLiteral("liblivekit_ffi.so");
#endif
}

} // namespace

void PendingCall::complete(std::optional<proto::FfiEvent> event)
{
    if (m_done)
        return;
    m_done = true;
    m_event = std::move(event);
    if (auto waiter = std::exchange(m_waiter, {}))
        waiter.resume();
}

void CallbackAwaiter::await_suspend(std::coroutine_handle<> waiter)
{
    m_call->setWaiter(waiter);
    if (m_timeoutMs > 0) {
        QTimer::singleShot(m_timeoutMs, [call = m_call, client = m_client, id = m_asyncId] {
            if (call->done())
                return;
            if (auto owner = client.lock())
                owner->forget(id);
            call->complete(std::nullopt);
        });
    }
}

std::shared_ptr<FfiClient> FfiClient::current()
{
    return g_client;
}

QString FfiClient::defaultLibraryPath()
{
    return QCoreApplication::applicationDirPath() + QStringLiteral("/data/") + libraryFileName();
}

std::shared_ptr<FfiClient> FfiClient::acquire(const QString& libraryPath, bool engineLog)
{
    const QString canonical = QFileInfo(libraryPath).absoluteFilePath();
    if (g_client && g_clientPath == canonical)
        return g_client;

    if (!QFileInfo::exists(canonical))
        throw ServiceError(QStringLiteral("không tìm thấy thư viện LiveKit: %1").arg(canonical));
    auto library = std::make_unique<QLibrary>(canonical);
    // Resolve everything now: a broken library should fail here, not at some later call.
    library->setLoadHints(QLibrary::ResolveAllSymbolsHint);
    if (!library->load())
        throw ServiceError(QStringLiteral("không nạp được thư viện LiveKit: %1").arg(library->errorString()));

    auto initialize = reinterpret_cast<InitializeFn>(library->resolve("livekit_ffi_initialize"));
    auto requestFn = reinterpret_cast<RequestFn>(library->resolve("livekit_ffi_request"));
    auto dropFn = reinterpret_cast<DropHandleFn>(library->resolve("livekit_ffi_drop_handle"));
    auto disposeFn = reinterpret_cast<DisposeFn>(library->resolve("livekit_ffi_dispose"));
    if (!initialize || !requestFn || !dropFn || !disposeFn)
        throw ServiceError(QStringLiteral("thư viện LiveKit thiếu giao diện livekit_ffi: %1").arg(canonical));
    if (g_client)
        throw ServiceError(QStringLiteral("một thư viện LiveKit khác đang được dùng: %1").arg(g_clientPath));

    auto client = std::make_shared<FfiClient>(PrivateTag{}, std::move(library));
    client->m_request = requestFn;
    client->m_dropHandle = dropFn;
    client->m_dispose = disposeFn;
    g_client = client;
    g_clientPath = canonical;
    g_callbackTarget.store(client.get());

    // The engine's log goes to standard error, never to us: captured, it arrives as thousands of
    // events a run that would only be parsed and dropped. Its level comes from RUST_LOG, read when
    // the engine starts; with no log wanted the engine starts with it off.
    const QByteArray level = qgetenv("RUST_LOG");
    const bool hadLevel = qEnvironmentVariableIsSet("RUST_LOG");
    if (!engineLog)
        qputenv("RUST_LOG", "off");
    initialize(&FfiClient::onEngineEvent, false, "cpp", "0.1.0");
    if (!engineLog) {
        if (hadLevel)
            qputenv("RUST_LOG", level);
        else
            qunsetenv("RUST_LOG");
    }

    qAddPostRoutine([] {
        if (g_client)
            g_client->dispose();
    });
    return client;
}

FfiClient::FfiClient(PrivateTag, std::unique_ptr<QLibrary> library) : m_library(std::move(library))
{
    // A plain object living on the main thread: the target of every queued delivery.
    auto* anchor = new QObject(QCoreApplication::instance());
    anchor->setObjectName(QStringLiteral("livekit-ffi"));
    m_mainThread = anchor;
}

FfiClient::~FfiClient() = default;

void FfiClient::dispose()
{
    if (m_disposed.exchange(true))
        return;
    proto::FfiRequest request;
    // An asynchronous dispose makes the engine panic; the synchronous one returns when done.
    request.mutable_dispose()->set_async(false);
    try {
        this->request(request);
    } catch (const ServiceError&) {
    }
    stopCallbacks();
    m_dispose();
}

proto::FfiResponse FfiClient::request(const proto::FfiRequest& request)
{
    if (m_disposed.load() && !request.has_dispose())
        throw ServiceError(QStringLiteral("thư viện LiveKit đã dừng"));
    std::string bytes;
    request.SerializeToString(&bytes);
    const uint8_t* responseData = nullptr;
    size_t responseLength = 0;
    const uint64_t handle =
        m_request(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), &responseData, &responseLength);
    if (handle == 0)
        throw ServiceError(QStringLiteral("thư viện LiveKit từ chối yêu cầu"));
    proto::FfiResponse response;
    const bool parsed = response.ParseFromArray(responseData, static_cast<int>(responseLength));
    m_dropHandle(handle);
    if (!parsed)
        throw ServiceError(QStringLiteral("thư viện LiveKit trả lời không đọc được"));
    return response;
}

bool FfiClient::dropHandle(uint64_t handle)
{
    if (handle == 0 || m_disposed.load())
        return false;
    return m_dropHandle(handle);
}

CallbackAwaiter FfiClient::expect(uint64_t asyncId, int timeoutMs)
{
    auto call = std::make_shared<PendingCall>();
    if (m_disposed.load() || !panicText().isEmpty())
        call->complete(std::nullopt);
    else
        m_pending.emplace(asyncId, call);
    return {std::move(call), timeoutMs, weak_from_this(), asyncId};
}

void FfiClient::forget(uint64_t asyncId)
{
    m_pending.erase(asyncId);
}

CallbackAwaiter FfiClient::send(const proto::FfiRequest& request, uint64_t asyncId, int timeoutMs)
{
    auto answer = expect(asyncId, timeoutMs);
    try {
        this->request(request);
    } catch (...) {
        forget(asyncId);
        throw;
    }
    return answer;
}

void FfiClient::setRoomHandler(uint64_t roomHandle, RoomEventHandler handler)
{
    m_roomHandlers[roomHandle] = std::move(handler);
}

void FfiClient::removeRoomHandler(uint64_t roomHandle)
{
    m_roomHandlers.erase(roomHandle);
}

void FfiClient::setAudioSink(uint64_t streamHandle, AudioSink sink)
{
    std::lock_guard lock(m_audioMutex);
    m_audioSinks[streamHandle] = std::make_shared<AudioSink>(std::move(sink));
}

void FfiClient::removeAudioSink(uint64_t streamHandle)
{
    std::lock_guard lock(m_audioMutex);
    m_audioSinks.erase(streamHandle);
}

void FfiClient::captureFrame(uint64_t sourceHandle, std::span<const int16_t> samples, int sampleRate, int channels)
{
    if (m_disposed.load() || sourceHandle == 0 || samples.empty()) {
        m_framesRefused.fetch_add(1, std::memory_order_relaxed);
        return;
    }
    // The engine copies the samples out of `samples` during the call, so they need to live no
    // longer than that.
    proto::FfiRequest request;
    auto* capture = request.mutable_capture_audio_frame();
    capture->set_source_handle(sourceHandle);
    capture->set_request_async_id(nextAsyncId());
    auto* info = capture->mutable_buffer();
    info->set_data_ptr(reinterpret_cast<uint64_t>(samples.data()));
    info->set_num_channels(static_cast<uint32_t>(channels));
    info->set_sample_rate(static_cast<uint32_t>(sampleRate));
    info->set_samples_per_channel(static_cast<uint32_t>(samples.size() / static_cast<size_t>(channels)));
    try {
        this->request(request);
        m_framesSent.fetch_add(1, std::memory_order_relaxed);
    } catch (const ServiceError&) {
        // A source dropped while capture was still running: the frame has nowhere to go.
        m_framesRefused.fetch_add(1, std::memory_order_relaxed);
    }
}

FfiClient::CaptureCounters FfiClient::captureCounters() const
{
    return {m_framesSent.load(std::memory_order_relaxed), m_framesCompleted.load(std::memory_order_relaxed),
            m_framesRefused.load(std::memory_order_relaxed)};
}

QString FfiClient::panicText() const
{
    std::lock_guard lock(m_panicMutex);
    return m_panic;
}

void FfiClient::onEngineEvent(const uint8_t* data, size_t length)
{
    g_callbacksRunning.fetch_add(1);
    if (FfiClient* client = g_callbackTarget.load())
        client->handleEvent(data, length);
    g_callbacksRunning.fetch_sub(1);
}

// On an engine thread. The buffer is only valid during this call: it is parsed (copied) here and
// whatever belongs to the main thread is queued there; nothing here blocks for long.
void FfiClient::handleEvent(const uint8_t* data, size_t length)
{
    proto::FfiEvent event;
    if (!event.ParseFromArray(data, static_cast<int>(length)))
        return;
    switch (event.message_case()) {
    case proto::FfiEvent::kAudioStreamEvent:
        handleAudioStreamEvent(event.audio_stream_event());
        return;
    case proto::FfiEvent::kCaptureAudioFrame:
        // Sent frames complete in order, each once; one that failed (a format the source does not
        // take, a source gone) is a hole in what the others hear.
        m_framesCompleted.fetch_add(1, std::memory_order_relaxed);
        if (event.capture_audio_frame().has_error())
            m_framesRefused.fetch_add(1, std::memory_order_relaxed);
        return;
    case proto::FfiEvent::kRoomEvent:
        deliverRoomEvent(std::move(*event.mutable_room_event()));
        return;
    case proto::FfiEvent::kConnect: {
        const uint64_t id = event.connect().async_id();
        deliverCallback(id, std::move(event));
        return;
    }
    case proto::FfiEvent::kDisconnect: {
        const uint64_t id = event.disconnect().async_id();
        deliverCallback(id, std::move(event));
        return;
    }
    case proto::FfiEvent::kPublishTrack: {
        const uint64_t id = event.publish_track().async_id();
        deliverCallback(id, std::move(event));
        return;
    }
    case proto::FfiEvent::kUnpublishTrack: {
        const uint64_t id = event.unpublish_track().async_id();
        deliverCallback(id, std::move(event));
        return;
    }
    case proto::FfiEvent::kPanic: {
        {
            std::lock_guard lock(m_panicMutex);
            m_panic = QString::fromStdString(event.panic().message());
        }
        QMetaObject::invokeMethod(
            m_mainThread, [self = shared_from_this()] { self->failAllPending(); }, Qt::QueuedConnection);
        return;
    }
    default:
        return; // logs and answers to requests we never make
    }
}

void FfiClient::handleAudioStreamEvent(const proto::AudioStreamEvent& event)
{
    if (!event.has_frame_received())
        return; // end of stream: its owner has already let go of it
    const auto& frame = event.frame_received().frame();
    std::shared_ptr<AudioSink> sink;
    {
        std::lock_guard lock(m_audioMutex);
        auto it = m_audioSinks.find(event.stream_handle());
        if (it != m_audioSinks.end())
            sink = it->second;
    }
    const auto& info = frame.info();
    if (sink && info.data_ptr() != 0 && info.num_channels() > 0) {
        const auto* samples = reinterpret_cast<const int16_t*>(info.data_ptr());
        const size_t count = size_t{info.samples_per_channel()} * info.num_channels();
        (*sink)(std::span<const int16_t>(samples, count), static_cast<int>(info.sample_rate()),
                static_cast<int>(info.num_channels()));
    }
    dropHandle(frame.handle().id());
}

void FfiClient::deliverCallback(uint64_t asyncId, proto::FfiEvent event)
{
    QMetaObject::invokeMethod(
        m_mainThread,
        [self = shared_from_this(), asyncId, ev = std::move(event)]() mutable {
            auto it = self->m_pending.find(asyncId);
            if (it == self->m_pending.end()) {
                self->dropHandlesOf(ev); // no one waits for it any more
                return;
            }
            auto call = std::move(it->second);
            self->m_pending.erase(it);
            call->complete(std::move(ev));
        },
        Qt::QueuedConnection);
}

void FfiClient::deliverRoomEvent(proto::RoomEvent event)
{
    QMetaObject::invokeMethod(
        m_mainThread,
        [self = shared_from_this(), ev = std::move(event)] {
            auto it = self->m_roomHandlers.find(ev.room_handle());
            if (it == self->m_roomHandlers.end()) {
                self->dropHandlesOf(ev); // the room has gone: what the event brings is ours to let go
                return;
            }
            auto handler = it->second; // the handler may remove itself
            handler(ev);
        },
        Qt::QueuedConnection);
}

void FfiClient::dropHandlesOf(const proto::RoomEvent& event)
{
    switch (event.message_case()) {
    case proto::RoomEvent::kParticipantConnected:
        dropHandle(event.participant_connected().info().handle().id());
        break;
    case proto::RoomEvent::kTrackPublished:
        dropHandle(event.track_published().publication().handle().id());
        break;
    case proto::RoomEvent::kTrackSubscribed:
        dropHandle(event.track_subscribed().track().handle().id());
        break;
    default:
        break;
    }
}

void FfiClient::dropHandlesOf(const proto::FfiEvent& event)
{
    if (event.has_connect() && event.connect().has_result()) {
        const auto& result = event.connect().result();
        dropHandle(result.room().handle().id());
        dropHandle(result.local_participant().handle().id());
        for (const auto& entry : result.participants()) {
            dropHandle(entry.participant().handle().id());
            for (const auto& publication : entry.publications())
                dropHandle(publication.handle().id());
        }
    }
    if (event.has_publish_track() && event.publish_track().has_publication())
        dropHandle(event.publish_track().publication().handle().id());
}

void FfiClient::failAllPending()
{
    auto pending = std::move(m_pending);
    m_pending.clear();
    for (auto& [id, call] : pending)
        call->complete(std::nullopt);
    // A panicked engine sends nothing more: every room it held is gone.
    auto handlers = m_roomHandlers;
    for (auto& [roomHandle, handler] : handlers) {
        proto::RoomEvent gone;
        gone.set_room_handle(roomHandle);
        gone.mutable_disconnected()->set_reason(proto::UNKNOWN_REASON);
        handler(gone);
    }
}

} // namespace tesselvoice::livekit
