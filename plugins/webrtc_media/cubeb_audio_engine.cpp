#include "plugins/webrtc_media/cubeb_audio_engine.h"

#include "app/platform/failure.h"
#include "plugins/webrtc_media/realtime_priority.h"

#include <cubeb/cubeb.h>

#include <algorithm>

namespace tesselvoice::media {

namespace {
// How long a stream that gave the mix over keeps running: its buffer, and the few milliseconds
// of fade-out after it, must play before it stops (a stop drops what is queued).
constexpr std::chrono::milliseconds kRetireAfter{200};
constexpr std::chrono::milliseconds kRecoveryInterval{500};
// How often the stream's own progress is looked at (an atomic read: see watch()).
constexpr std::chrono::milliseconds kWatchInterval{100};
// A primary whose callback has not run for this long gets no more time: the fallback plays.
constexpr std::chrono::milliseconds kPrimaryStalled{200};
constexpr auto kBothDirections = static_cast<cubeb_device_type>(CUBEB_DEVICE_TYPE_INPUT | CUBEB_DEVICE_TYPE_OUTPUT);

bool sameConfig(const DuplexStream::Config& a, const DuplexStream::Config& b)
{
    return a.capture == b.capture && a.playout == b.playout && (!a.capture || a.input == b.input) &&
           (!a.playout || a.output == b.output) && a.latencyFrames == b.latencyFrames;
}
} // namespace

CubebAudioEngine::CubebAudioEngine(Options options) : m_options(options)
{
    m_shared.mixer = m_mixer;
    m_handoff = std::make_unique<CaptureHandoff>([this] {
        QMetaObject::invokeMethod(
            m_main.get(), [this] { onMixEmpty(); }, Qt::QueuedConnection);
    });
    m_shared.handoff = m_handoff.get();
    m_mixer->setOnEmpty([handoff = m_handoff.get()] { handoff->noteMixEmpty(); });
    m_recovery = new QTimer(m_main.get());
    m_recovery->setInterval(kRecoveryInterval);
    QObject::connect(m_recovery, &QTimer::timeout, m_main.get(), [this] { recover(); });
    m_watchdog = new QTimer(m_main.get());
    m_watchdog->setInterval(kWatchInterval);
    QObject::connect(m_watchdog, &QTimer::timeout, m_main.get(), [this] { watch(); });
    if (!openContext())
        startRecovery();
}

CubebAudioEngine::~CubebAudioEngine()
{
    m_mixer->setOnEmpty({});
    m_stream.reset();
    m_fallback.reset();
    m_retiring.clear();
    m_handoff->setSink({});
    m_handoff->setTap({});
    closeContext();
    m_handoff.reset(); // joins its thread: nothing posts to m_main after this
    m_main.reset();
}

// --- the context and the device lists ----------------------------------------------------------

bool CubebAudioEngine::openContext()
{
    cubeb* context = nullptr;
    if (cubeb_init(&context, "Tessel Voice", nullptr) != CUBEB_OK)
        return false;
    // With the audio server gone, cubeb goes on to the next backend it has (raw ALSA, say): the
    // engine waits for the one it started on instead.
    const std::string backend = cubeb_get_backend_id(context);
    if (!m_backend.empty() && backend != m_backend) {
        cubeb_destroy(context);
        return false;
    }
    m_backend = backend;
    m_context = context;
    cubeb_register_device_collection_changed(m_context, kBothDirections, &CubebAudioEngine::collectionChangedCallback,
                                             this);
    readDevices();
    return true;
}

void CubebAudioEngine::closeContext()
{
    if (m_context == nullptr)
        return;
    cubeb_register_device_collection_changed(m_context, kBothDirections, nullptr, nullptr);
    cubeb_destroy(m_context);
    m_context = nullptr;
    m_devices = {};
}

void CubebAudioEngine::collectionChangedCallback(cubeb* /*context*/, void* user)
{
    auto* self = static_cast<CubebAudioEngine*>(user);
    QMetaObject::invokeMethod(
        self->m_main.get(), [self] { self->onCollectionChanged(); }, Qt::QueuedConnection);
}

void CubebAudioEngine::readDevices()
{
    m_devices = {};
    for (const cubeb_device_type type : {CUBEB_DEVICE_TYPE_INPUT, CUBEB_DEVICE_TYPE_OUTPUT}) {
        cubeb_device_collection collection{};
        if (cubeb_enumerate_devices(m_context, type, &collection) != CUBEB_OK)
            continue;
        auto& list = type == CUBEB_DEVICE_TYPE_INPUT ? m_devices.inputs : m_devices.outputs;
        for (size_t i = 0; i < collection.count; ++i) {
            const cubeb_device_info& info = collection.device[i];
            if (info.state == CUBEB_DEVICE_STATE_DISABLED || info.device_id == nullptr)
                continue;
            const QString id = QString::fromUtf8(info.device_id);
            // PulseAudio lists what each output plays as an input too: not a microphone.
            if (type == CUBEB_DEVICE_TYPE_INPUT && id.endsWith(QLatin1String(".monitor")))
                continue;
            list.push_back({AudioDevice{id, QString::fromUtf8(info.friendly_name ? info.friendly_name : "")},
                            info.devid, info.preferred != CUBEB_DEVICE_PREF_NONE});
        }
        cubeb_device_collection_destroy(m_context, &collection);
    }
}

std::vector<AudioDevice> CubebAudioEngine::inputDevices() const
{
    std::vector<AudioDevice> devices;
    for (const Device& d : m_devices.inputs)
        devices.push_back(d.device);
    return devices;
}

std::vector<AudioDevice> CubebAudioEngine::outputDevices() const
{
    std::vector<AudioDevice> devices;
    for (const Device& d : m_devices.outputs)
        devices.push_back(d.device);
    return devices;
}

const CubebAudioEngine::Device* CubebAudioEngine::find(const std::vector<Device>& devices, const QString& id) const
{
    const auto it =
        std::find_if(devices.begin(), devices.end(), [&](const Device& d) { return d.device.deviceId == id; });
    return it == devices.end() ? nullptr : &*it;
}

QString CubebAudioEngine::describe(const std::vector<Device>& devices, const QString& id) const
{
    const Device* device = nullptr;
    if (id.isEmpty()) {
        const auto it = std::find_if(devices.begin(), devices.end(), [](const Device& d) { return d.preferred; });
        device = it == devices.end() ? nullptr : &*it;
        if (device == nullptr)
            return QStringLiteral("thiết bị mặc định của hệ thống");
    } else {
        device = find(devices, id);
        if (device == nullptr)
            return id;
    }
    if (device->device.label.isEmpty())
        return device->device.deviceId;
    return QStringLiteral("%1 (%2)").arg(device->device.label, device->device.deviceId);
}

void CubebAudioEngine::onCollectionChanged()
{
    if (m_context == nullptr)
        return;
    const Devices before = m_devices;
    readDevices();
    QString inputGone;
    QString outputGone;
    if (!m_chosenInput.isEmpty() && find(m_devices.inputs, m_chosenInput) == nullptr) {
        inputGone = QStringLiteral("%1 không còn trong hệ thống").arg(describe(before.inputs, m_chosenInput));
        m_chosenInput.clear();
    }
    if (!m_chosenOutput.isEmpty() && find(m_devices.outputs, m_chosenOutput) == nullptr) {
        outputGone = QStringLiteral("%1 không còn trong hệ thống").arg(describe(before.outputs, m_chosenOutput));
        m_chosenOutput.clear();
    }
    if (!inputGone.isEmpty() || !outputGone.isEmpty()) {
        QString error;
        try {
            reconcile();
        } catch (const ServiceError& e) {
            error = QStringLiteral("; ") + e.text();
        }
        if (!inputGone.isEmpty() && m_capturing)
            report(DeviceDirection::Input, inputGone + error);
        else if (!inputGone.isEmpty())
            report(DeviceDirection::Input, inputGone);
        if (!outputGone.isEmpty())
            report(DeviceDirection::Output, outputGone + error);
    }
    if (m_devicesChanged)
        m_devicesChanged();
}

void CubebAudioEngine::report(DeviceDirection direction, const QString& reason)
{
    if (m_deviceLost)
        m_deviceLost(direction, reason);
}

// --- choices -----------------------------------------------------------------------------------

void CubebAudioEngine::setInputDevice(const QString& deviceId)
{
    if (find(m_devices.inputs, deviceId) == nullptr)
        throw ServiceError(QStringLiteral("Không tìm thấy thiết bị thu âm: %1").arg(deviceId));
    const QString previous = std::exchange(m_chosenInput, deviceId);
    try {
        reconcile();
    } catch (...) {
        m_chosenInput = previous;
        throw;
    }
}

void CubebAudioEngine::setOutputDevice(const QString& deviceId)
{
    if (find(m_devices.outputs, deviceId) == nullptr)
        throw ServiceError(QStringLiteral("Không tìm thấy thiết bị phát âm: %1").arg(deviceId));
    const QString previous = std::exchange(m_chosenOutput, deviceId);
    try {
        reconcile();
    } catch (...) {
        m_chosenOutput = previous;
        throw;
    }
}

void CubebAudioEngine::startCapture(CaptureSink sink)
{
    if (m_context == nullptr || (m_chosenInput.isEmpty() && m_devices.inputs.empty()))
        throw ServiceError(QStringLiteral("Không có thiết bị thu âm nào"));
    if (m_capturing) {
        m_handoff->setSink(std::move(sink));
        return;
    }
    m_capturing = true;
    try {
        reconcile();
    } catch (...) {
        m_capturing = false;
        throw;
    }
    m_handoff->setSink(std::move(sink));
}

void CubebAudioEngine::stopCapture()
{
    m_handoff->setSink({});
    if (!m_capturing)
        return;
    m_capturing = false;
    try {
        reconcile();
    } catch (const ServiceError&) {
        // Playout could not move to an output-only stream: the duplex one goes on, its frames
        // going nowhere, rather than the call going silent.
    }
}

std::shared_ptr<PlayoutStream> CubebAudioEngine::addPlayoutStream()
{
    auto stream = m_mixer->addStream();
    // The LiveKit engine decodes every remote stream on its own 10 ms timer thread, and its async
    // workers carry each frame on to us; at normal priority a busy machine delays either by more
    // than a jitter buffer of a few frames can hide. Just below our own threads: they feed them.
    makeThreadsRealTime("SyntheticAudioD", kAudioRealTimePriority - 1);
    makeThreadsRealTime("tokio-rt-worker", kAudioRealTimePriority - 2);
    if (m_stream == nullptr || !m_stream->config().playout) {
        try {
            reconcile();
        } catch (const ServiceError&) {
            // No playout interface reports this; the stream stays in the mix, and choosing a
            // working output (setOutputDevice) starts playing it.
        }
    }
    return stream;
}

// --- streams -----------------------------------------------------------------------------------

void CubebAudioEngine::reconcile()
{
    const bool playout = m_mixer->streamCount() > 0;
    if (!m_capturing && !playout) {
        closeStream();
        return;
    }
    if (m_context == nullptr)
        throw ServiceError(QStringLiteral("hệ thống âm thanh không khả dụng"));

    DuplexStream::Config want;
    want.latencyFrames = static_cast<uint32_t>(m_options.latency.count() * kSampleRate / 1000);
    want.capture = m_capturing;
    want.playout = true; // while capturing too: the far end pairs with the near end
    const Device* input = m_chosenInput.isEmpty() ? nullptr : find(m_devices.inputs, m_chosenInput);
    const Device* output = m_chosenOutput.isEmpty() ? nullptr : find(m_devices.outputs, m_chosenOutput);
    want.input = input != nullptr ? input->devid : nullptr;
    want.output = output != nullptr ? output->devid : nullptr;
    if (m_stream && !m_stream->failed() && sameConfig(m_stream->config(), want))
        return;

    const uint64_t serial = ++m_serial;
    auto onError = [main = m_main.get(), this, serial] {
        QMetaObject::invokeMethod(
            main, [this, serial] { onStreamError(serial); }, Qt::QueuedConnection);
    };
    const QString inputText =
        QStringLiteral("Không mở được thiết bị thu âm %1").arg(describe(m_devices.inputs, m_chosenInput));
    const QString outputText =
        QStringLiteral("Không mở được thiết bị phát âm %1").arg(describe(m_devices.outputs, m_chosenOutput));
    std::unique_ptr<DuplexStream> next;
    try {
        next = DuplexStream::open(m_context, want, m_shared, onError, want.capture ? inputText : outputText);
    } catch (const ServiceError&) {
        if (!want.capture)
            throw;
        // The output may be what failed: capture goes on without it.
        DuplexStream::Config alone = want;
        alone.playout = false;
        next = DuplexStream::open(m_context, alone, m_shared, onError, inputText);
    }

    // The stream that played until now goes on playing until the new one runs, and covers for it
    // while it does not (see duplex_stream.h); an older fallback is not needed any more.
    if (m_fallback)
        retire(std::move(m_fallback));
    if (m_stream && m_stream->config().playout && !m_stream->failed()) {
        m_fallback = std::move(m_stream);
    } else if (m_stream) {
        retire(std::move(m_stream));
    }
    m_stream = std::move(next);
    m_streamSerial = serial;
    m_shared.primaryRan.store(DuplexStream::now(), std::memory_order_release);
    m_shared.primary.store(m_stream.get(), std::memory_order_release);
    if (!m_watchdog->isActive())
        m_watchdog->start();
    // The callback runs on the audio library's thread (PulseAudio's threaded main loop); left at
    // normal priority, any busy process delays it past the device's buffer.
    m_callbackRealTime = makeThreadsRealTime("threaded-ml", kAudioRealTimePriority) > 0;
}

void CubebAudioEngine::watch()
{
    if (!m_stream) {
        m_watchdog->stop();
        return;
    }
    if (m_fallback && m_fallback->failed())
        m_fallback.reset();
    const auto silent =
        std::chrono::nanoseconds(DuplexStream::now() - m_shared.primaryRan.load(std::memory_order_acquire));
    const bool stalled = silent > kPrimaryStalled;
    const DuplexStream* owner = m_shared.owner.load(std::memory_order_acquire);
    if (m_fallback && !stalled && owner == m_stream.get()) {
        // The primary plays: the fallback has played its tail out by now.
        retire(std::move(m_fallback));
    } else if (stalled && m_stream->config().capture && m_stream->config().playout) {
        // A microphone that delivers nothing holds the duplex stream's output too: an output of
        // its own plays the mix until the microphone comes back.
        if (!m_fallback) {
            DuplexStream::Config config = m_stream->config();
            config.capture = false;
            try {
                m_fallback = DuplexStream::open(m_context, config, m_shared, {},
                                                QStringLiteral("Không mở được đầu ra âm thanh"));
            } catch (const ServiceError&) {
                return; // the primary's error, if it has one, reports this output
            }
        }
        if (owner != m_fallback.get())
            m_shared.owner.store(m_fallback.get(), std::memory_order_release);
    }
}

void CubebAudioEngine::retire(std::unique_ptr<DuplexStream> stream)
{
    const DuplexStream* raw = stream.get();
    m_retiring.push_back(std::move(stream));
    QTimer::singleShot(kRetireAfter, m_main.get(), [this, raw] {
        const auto it = std::find_if(m_retiring.begin(), m_retiring.end(),
                                     [raw](const std::unique_ptr<DuplexStream>& s) { return s.get() == raw; });
        if (it != m_retiring.end())
            m_retiring.erase(it);
    });
}

void CubebAudioEngine::closeStream()
{
    m_shared.primary.store(nullptr, std::memory_order_release);
    m_shared.owner.store(nullptr, std::memory_order_release);
    m_stream.reset();
    m_fallback.reset();
    m_retiring.clear();
    // Nothing plays now: dropped streams leave at once, and the rest start from their newest
    // samples when a stream opens again.
    m_mixer->pause();
}

void CubebAudioEngine::onMixEmpty()
{
    if (!m_capturing && m_mixer->streamCount() == 0)
        closeStream();
}

void CubebAudioEngine::onStreamError(uint64_t serial)
{
    if (serial != m_streamSerial || !m_stream)
        return; // a stream on its way out anyway
    const DuplexStream::Config failed = m_stream->config();
    std::vector<std::pair<DeviceDirection, QString>> lost;
    if (failed.capture) {
        lost.emplace_back(DeviceDirection::Input, QStringLiteral("%1 đã dừng: hệ thống âm thanh đã bỏ thiết bị này")
                                                      .arg(describe(m_devices.inputs, m_chosenInput)));
        m_chosenInput.clear();
    }
    if (failed.playout) {
        lost.emplace_back(DeviceDirection::Output, QStringLiteral("%1 đã dừng: hệ thống âm thanh đã bỏ thiết bị này")
                                                       .arg(describe(m_devices.outputs, m_chosenOutput)));
        m_chosenOutput.clear();
    }
    m_shared.primary.store(nullptr, std::memory_order_release);
    m_shared.owner.store(nullptr, std::memory_order_release);
    m_stream.reset();
    m_fallback.reset();
    m_retiring.clear();
    m_mixer->pause();
    // A server that dropped us leaves the context without its device events: it is built anew.
    closeContext();
    QString error;
    if (openContext()) {
        try {
            reconcile();
        } catch (const ServiceError& e) {
            error = e.text();
        }
    } else {
        error = QStringLiteral("hệ thống âm thanh không khả dụng");
    }
    if (!error.isEmpty())
        startRecovery();
    for (const auto& [direction, reason] : lost)
        report(direction, error.isEmpty() ? reason : reason + QStringLiteral("; ") + error);
    if (m_devicesChanged)
        m_devicesChanged();
}

void CubebAudioEngine::startRecovery()
{
    if (!m_recovery->isActive())
        m_recovery->start();
}

void CubebAudioEngine::recover()
{
    if (m_context == nullptr && !openContext())
        return;
    try {
        reconcile();
    } catch (const ServiceError&) {
        closeContext(); // the next try starts from a fresh connection
        return;
    }
    m_recovery->stop();
    if (m_devicesChanged)
        m_devicesChanged();
}

} // namespace tesselvoice::media
