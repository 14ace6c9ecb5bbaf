#include "app/connection/voice_home_page_state.h"

#include "app/hotkeys/hot_key_dialog.h"
#include "app/platform/failure.h"
#include "app/proximity/positions_feed.h"
#include "app/proximity/positions_message.h"
#include "app/proximity/proximity_mixer.h"
#include "app/verification/player_identity.h"

#include <QCoroSignal>
#include <QCoroTask>
#include <QNetworkAccessManager>
#include <QScopeGuard>
#include <QVariantMap>

#include <algorithm>
#include <exception>
#include <utility>

namespace tesselvoice {
namespace {
const QString kHotkeyChannel = QStringLiteral("tesselvoice/windows_hotkey");
const QString kBackgroundAudioChannel = QStringLiteral("tesselvoice/background_audio");
constexpr const char* kSavedIdentityKey = "tesselvoice.saved_identity";
constexpr const char* kDesktopHotKeyKey = "tesselvoice.desktop_hotkey";
// How long after the settings are read at start-up the hotkey is registered with the host.
constexpr std::chrono::milliseconds kHotKeyRegisterDelay{900};

QVariantList deviceModel(const std::vector<AudioDevice>& devices)
{
    QVariantList model;
    model.reserve(static_cast<qsizetype>(devices.size()));
    for (const auto& device : devices) {
        // The drop-down shows the label, or the id when the device has no label.
        model.push_back(QVariantMap{{QStringLiteral("value"), device.deviceId},
                                    {QStringLiteral("text"), device.label.isEmpty() ? device.deviceId : device.label}});
    }
    return model;
}
} // namespace

std::shared_ptr<VoiceHomePageState> VoiceHomePageState::create(VoiceHomePageServices services)
{
    if (!services.clock)
        services.clock = [] { return WallClock::now(); };
    // Deleted later on the loop: the last reference may go inside one of the object's own slots.
    return std::shared_ptr<VoiceHomePageState>(new VoiceHomePageState(std::move(services)),
                                               [](VoiceHomePageState* state) { state->deleteLater(); });
}

VoiceHomePageState::VoiceHomePageState(VoiceHomePageServices services)
    : m_services(std::move(services)), m_mixer(ProximityMixer::create(m_services.clock)),
      m_tokenService(m_services.network, m_services.service, m_services.tokenService),
      m_deviceTokens(m_services.secureStore)
{
    m_hotKeyRegisterDelay.setSingleShot(true);
    connect(&m_hotKeyRegisterDelay, &QTimer::timeout, this, &VoiceHomePageState::hotKeyRegistrationDue);
}

VoiceHomePageState::~VoiceHomePageState() = default;

// ---- lifecycle ------------------------------------------------------------------------------

void VoiceHomePageState::initState()
{
    // Observing the application's lifecycle: the state takes no action on its changes
    // (didChangeAppLifecycleState), so there is nothing to subscribe to here.
    installHostChannels();
    // Both read the settings file on their own; neither is waited for.
    _loadSavedIdentity();
    _loadSavedHotKey();
}

void VoiceHomePageState::installHostChannels()
{
    if (!m_services.messenger)
        return;
    m_hotkeyChannel = std::make_unique<engine::MethodChannel>(*m_services.messenger, kHotkeyChannel);
    m_backgroundAudioChannel = std::make_unique<engine::MethodChannel>(*m_services.messenger, kBackgroundAudioChannel);
    std::weak_ptr<VoiceHomePageState> weak = weak_from_this();
    for (auto* channel : {m_hotkeyChannel.get(), m_backgroundAudioChannel.get()}) {
        channel->setMethodCallHandler([weak, name = channel->name()](const engine::MethodCall& call,
                                                                     engine::MethodChannel::Reply reply) {
            if (auto self = weak.lock())
                self->handleHostCall(name, call, std::move(reply));
            else
                reply(engine::MethodResult::success());
        });
    }
}

QCoro::Task<> VoiceHomePageState::handleHostCall(QString channel, engine::MethodCall call,
                                                 engine::MethodChannel::Reply reply)
{
    auto self = shared_from_this();
    // Every call is answered with success once its action is done, whatever its method name.
    try {
        if (channel == kHotkeyChannel && call.method == QLatin1String("hotkeyPressed")) {
            if (connected() && !microphoneBusy())
                co_await _toggleMicrophone();
        } else if (channel == kBackgroundAudioChannel && call.method == QLatin1String("overlayMicToggle")) {
            co_await _toggleMicrophone();
        }
    } catch (...) {
        // The toggle reports its own failures on the status line.
    }
    reply(engine::MethodResult::success());
}

void VoiceHomePageState::dispose()
{
    if (!m_attached)
        return;
    // Nothing here is waited for.
    m_attached = false;
    if (m_fields.room)
        m_fields.room->release();
    if (m_fields.reconcileTimer)
        m_fields.reconcileTimer->stop();
    if (m_fields.roomEventsCancel)
        (void)m_fields.roomEventsCancel();
    if (m_fields.localEventsCancel)
        (void)m_fields.localEventsCancel();
    if (m_fields.positionsChannel)
        m_fields.positionsChannel->closeWithoutWaiting();
    if (auto dialog = m_openDialog.lock())
        dialog->close();
    if (m_hotKeyRegisterDelay.isActive()) {
        m_hotKeyRegisterDelay.stop();
        emit hotKeyRegistrationDue();
    }
    if (m_hotkeyChannel)
        m_hotkeyChannel->invokeMethod(QStringLiteral("unregister"));
}

void VoiceHomePageState::syncMixerRoom()
{
    if (m_mixer->room() != m_fields.room || m_mixer->localIdentity() != m_fields.roomIdentity)
        m_mixer->setRoom(m_fields.room, m_fields.roomIdentity);
}

// ---- voice connection -----------------------------------------------------------------------

QCoro::Task<> VoiceHomePageState::_connect(bool rememberedOnly)
{
    auto self = shared_from_this();
    // Connected already counts as busy: a second room would replace the first one and leave it
    // joined with nothing to take it down.
    if (connecting() || connected())
        co_return;
    const std::optional<QString> canonicalId = _canonicalOrvaneId(m_identityController.text());
    const QString code = m_codeController.text().trimmed();
    if (!canonicalId) {
        setState([](Fields& s) { s.statusText = QStringLiteral("Orvane ID phải có dạng 123-456-789"); });
        co_return;
    }

    std::optional<QString> deviceToken;
    std::optional<QString> storeError;
    try {
        deviceToken = co_await _readDeviceToken(*canonicalId);
    } catch (const std::exception& e) {
        storeError = errorText(e);
    }
    if (storeError) {
        // A locked or missing store is shown like any other failure to connect, rather than
        // leaving the player with no answer at all; but not over the status of a press that got
        // further meanwhile.
        if (attached() && !connecting() && !connected())
            setState([&](Fields& s) { s.statusText = QStringLiteral("Lỗi kết nối: ") + *storeError; });
        co_return;
    }
    if (connecting() || connected())
        co_return; // another press got past this point during the wait, perhaps all the way in
    if (rememberedOnly && !deviceToken) {
        setState([](Fields& s) { s.statusText = QStringLiteral("Thiết bị này chưa được xác minh trước đó"); });
        co_return;
    }
    if (code.isEmpty() && !deviceToken) {
        setState([](Fields& s) { s.statusText = QStringLiteral("Vui lòng nhập mã xác minh trong game"); });
        co_return;
    }
    setState([](Fields& s) { s.connecting = true; });
    m_lostWhileConnecting.reset();

    // This attempt's own values; they reach the fields in the last update.
    std::shared_ptr<Room> newRoom;
    std::shared_ptr<PositionsFeed> newFeed;
    std::exception_ptr failure;
    bool roomLost = false;
    try {
        setState([](Fields& s) { s.statusText = QStringLiteral("Đang lấy token..."); });
        const RoomAccess access = co_await _exchangeToken(*canonicalId, code, deviceToken, rememberedOnly);
        throwIfDetached();

        if (!m_services.roomFactory)
            throw AppException(QStringLiteral("The media room client is not available in this host"));
        newRoom = std::shared_ptr<Room>(m_services.roomFactory->createRoom());
        setState([](Fields& s) { s.statusText = QStringLiteral("Đang kết nối voice..."); });
        co_await newRoom->connect(access.serverUrl, access.token, RoomOptions{.autoSubscribe = false});
        throwIfDetached();

        if (auto local = newRoom->localParticipant()) {
            std::optional<QString> microphoneError;
            try {
                co_await local->setMicrophoneEnabled(true);
            } catch (const std::exception& e) {
                microphoneError = errorText(e);
            }
            if (microphoneError) {
                co_await newRoom->disconnect();
                throw AppException(QStringLiteral("Không mở được microphone: ") + *microphoneError);
            }
            throwIfDetached();
        }

        std::weak_ptr<VoiceHomePageState> weak = weak_from_this();
        auto roomCancel = newRoom->listen([weak](const RoomEvent& event) {
            if (auto state = weak.lock())
                state->_handleRoomEvent(event);
        });
        setState([&](Fields& s) { s.roomEventsCancel = std::move(roomCancel); });
        if (auto local = newRoom->localParticipant()) {
            auto localCancel = local->listen([weak](const ParticipantEvent& event) {
                // Who is speaking is drawn from the room itself: a redraw is all it takes.
                if (event.type != ParticipantEvent::Type::SpeakingChanged)
                    return;
                if (auto state = weak.lock(); state && state->attached())
                    state->setState([](Fields&) {});
            });
            setState([&](Fields& s) { s.localEventsCancel = std::move(localCancel); });
        }

        std::vector<AudioDevice> inputs = co_await newRoom->audioInputDevices();
        std::vector<AudioDevice> outputs = co_await newRoom->audioOutputDevices();
        throwIfDetached();
        if (m_lostWhileConnecting) {
            roomLost = true;
            throw ServiceError(*std::exchange(m_lostWhileConnecting, std::nullopt)); // the engine's own reason
        }
        newFeed = _openPositionsFeed();

        setState([&](Fields& s) {
            s.room = newRoom;
            s.roomIdentity = *canonicalId;
            s.positionsChannel = newFeed;
            s.selectedInputId = inputs.empty() ? std::nullopt : std::optional<QString>(inputs.front().deviceId);
            s.selectedOutputId = outputs.empty() ? std::nullopt : std::optional<QString>(outputs.front().deviceId);
            s.audioInputs = std::move(inputs);
            s.audioOutputs = std::move(outputs);
            s.microphoneEnabled = true;
            s.statusText = QStringLiteral("Đã kết nối phòng voice");
        });
        _applyProximityAudio();

        auto timer = std::make_unique<QTimer>();
        timer->setInterval(1000);
        QObject::connect(timer.get(), &QTimer::timeout, this, [weak] {
            if (auto state = weak.lock())
                state->_applyProximityAudio();
        });
        timer->start();
        setState([&](Fields& s) { s.reconcileTimer = std::move(timer); });
    } catch (...) {
        failure = std::current_exception(); // handled below: a catch block cannot wait
    }

    std::exception_ptr cleanupFailure;
    if (failure) {
        try {
            if (m_fields.reconcileTimer)
                m_fields.reconcileTimer->stop();
            co_await cancelEventSubscriptions();
            if (newRoom && roomLost)
                newRoom->release(); // the session is over already; only the client's resources remain
            else if (newRoom)
                co_await newRoom->disconnect();
            if (newFeed)
                co_await newFeed->close();
            setState([this](Fields& s) {
                s.roomEventsCancel = {};
                s.localEventsCancel = {};
                s.room = nullptr;
                s.roomIdentity.clear();
                s.positionsChannel = nullptr;
                m_mixer->markPositionsStale();
                m_mixer->forgetTracks();
            });
            QString text;
            try {
                std::rethrow_exception(failure);
            } catch (const std::exception& e) {
                text = errorText(e);
            } catch (...) {
                text = QStringLiteral("Exception: unknown error");
            }
            if (attached())
                setState([&](Fields& s) { s.statusText = QStringLiteral("Lỗi kết nối: ") + text; });
        } catch (...) {
            cleanupFailure = std::current_exception(); // the failure path stops where it failed
        }
    }
    if (attached())
        setState([](Fields& s) { s.connecting = false; });
    if (cleanupFailure)
        std::rethrow_exception(cleanupFailure);
}

void VoiceHomePageState::throwIfDetached() const
{
    // A page torn down while the connect waited must not end up in a room, its microphone on,
    // with nobody to leave it: the failure path takes down what this attempt made.
    if (!m_attached)
        throw AppException(QStringLiteral("the page was closed"));
}

QCoro::Task<> VoiceHomePageState::cancelEventSubscriptions()
{
    // Each handle is taken before its wait: the field may be replaced meanwhile.
    if (const CancelListen cancelRoom = m_fields.roomEventsCancel)
        co_await cancelRoom();
    if (const CancelListen cancelLocal = m_fields.localEventsCancel)
        co_await cancelLocal();
}

QCoro::Task<> VoiceHomePageState::_disconnect()
{
    auto self = shared_from_this();
    co_await takeDownConnection(true, QStringLiteral("Đã ngắt kết nối"));
}

QCoro::Task<> VoiceHomePageState::handleRoomLost(QString reason)
{
    auto self = shared_from_this();
    co_await takeDownConnection(false, QStringLiteral("Lỗi kết nối: ") + reason);
}

QCoro::Task<> VoiceHomePageState::takeDownConnection(bool leaveRoom, QString statusText)
{
    if (m_fields.reconcileTimer)
        m_fields.reconcileTimer->stop();
    co_await cancelEventSubscriptions();
    if (const std::shared_ptr<Room> leaving = room()) {
        if (leaveRoom)
            co_await leaving->disconnect();
        else
            leaving->release(); // the session is over already; only the client's resources remain
    }
    if (const std::shared_ptr<PositionsFeed> feed = positionsChannel())
        co_await feed->close();
    setState([&](Fields& s) {
        s.room = nullptr;
        s.roomIdentity.clear();
        s.positionsChannel = nullptr;
        s.audioInputs.clear();
        s.audioOutputs.clear();
        s.selectedInputId.reset();
        s.selectedOutputId.reset();
        s.microphoneEnabled = false;
        s.playerCount = 0;
        m_mixer->clearPositions();
        m_mixer->forgetTracks();
        s.statusText = std::move(statusText);
    });
}

QCoro::Task<> VoiceHomePageState::_toggleMicrophone()
{
    auto self = shared_from_this();
    if (!room() || microphoneBusy())
        co_return;
    const bool wanted = !microphoneEnabled();
    setState([](Fields& s) { s.microphoneBusy = true; });
    try {
        // The room of this toggle, even if a disconnect drops the state's meanwhile.
        const std::shared_ptr<Room> activeRoom = room();
        if (auto local = activeRoom->localParticipant())
            co_await local->setMicrophoneEnabled(wanted);
        setState([&](Fields& s) {
            s.microphoneEnabled = wanted;
            s.statusText = wanted ? QStringLiteral("Microphone đang bật") : QStringLiteral("Microphone đang tắt");
        });
    } catch (const std::exception& e) {
        setState([&](Fields& s) { s.statusText = QStringLiteral("Không đổi được microphone: ") + errorText(e); });
    }
    if (m_attached)
        setState([](Fields& s) { s.microphoneBusy = false; });
}

// ---- audio devices --------------------------------------------------------------------------

QCoro::Task<> VoiceHomePageState::_selectAudioInput(std::optional<QString> deviceId)
{
    return selectAudioDevice(DeviceKind::Input, std::move(deviceId));
}

QCoro::Task<> VoiceHomePageState::_selectAudioOutput(std::optional<QString> deviceId)
{
    return selectAudioDevice(DeviceKind::Output, std::move(deviceId));
}

QCoro::Task<> VoiceHomePageState::selectAudioDevice(DeviceKind kind, std::optional<QString> deviceId)
{
    auto self = shared_from_this();
    const std::shared_ptr<Room> activeRoom = room();
    if (!activeRoom || !deviceId)
        co_return;
    const auto& devices = kind == DeviceKind::Input ? audioInputs() : audioOutputs();
    const bool listed = std::any_of(devices.begin(), devices.end(),
                                    [&](const AudioDevice& device) { return device.deviceId == *deviceId; });
    if (!listed)
        co_return; // only the drop-down's own entries are chosen

    std::optional<QString> error;
    try {
        if (kind == DeviceKind::Input)
            co_await activeRoom->switchAudioInputDevice(*deviceId);
        else
            co_await activeRoom->switchAudioOutputDevice(*deviceId);
    } catch (const std::exception& e) {
        error = errorText(e);
    }
    if (!attached())
        co_return;
    if (error) {
        const QString prefix = kind == DeviceKind::Input ? QStringLiteral("Không chọn được microphone: ")
                                                         : QStringLiteral("Không chọn được loa/tai nghe: ");
        setState([&](Fields& s) { s.statusText = prefix + *error; });
    } else if (kind == DeviceKind::Input) {
        setState([&](Fields& s) { s.selectedInputId = deviceId; });
    } else {
        setState([&](Fields& s) { s.selectedOutputId = deviceId; });
    }
}

QVariantList VoiceHomePageState::audioInputsModel() const
{
    return deviceModel(m_fields.audioInputs);
}
QVariantList VoiceHomePageState::audioOutputsModel() const
{
    return deviceModel(m_fields.audioOutputs);
}

// ---- player identity ------------------------------------------------------------------------

std::optional<QString> VoiceHomePageState::_canonicalOrvaneId(const QString& text)
{
    return canonicalOrvaneId(text);
}

QString VoiceHomePageState::_normalizeIdentity(const QString& text)
{
    return normalizeIdentity(text);
}

// ---- token service and device tokens --------------------------------------------------------

QCoro::Task<> VoiceHomePageState::_requestVoiceCode()
{
    auto self = shared_from_this();
    const std::optional<QString> identity = _canonicalOrvaneId(m_identityController.text());
    if (!identity) {
        setState([](Fields& s) { s.statusText = QStringLiteral("Orvane ID phải có dạng 123-456-789"); });
        co_return;
    }
    if (requestingCode())
        co_return;
    setState([](Fields& s) {
        s.requestingCode = true;
        s.statusText = QStringLiteral("Đang gửi mã vào trong game...");
    });

    try {
        co_await m_tokenService.requestCode(*identity);
        if (attached()) {
            setState([](Fields& s) {
                s.codeSent = true;
                s.statusText = QStringLiteral("Đã gửi mã vào whisper trong game");
            });
        }
    } catch (const std::exception& e) {
        if (attached())
            setState([&](Fields& s) { s.statusText = QStringLiteral("Lỗi gửi mã: ") + errorText(e); });
    }
    if (attached())
        setState([](Fields& s) { s.requestingCode = false; });
}

QCoro::Task<RoomAccess> VoiceHomePageState::_exchangeToken(QString canonicalId, QString code,
                                                           std::optional<QString> deviceToken, bool rememberedOnly)
{
    auto self = shared_from_this();
    std::optional<TokenGrant> grant;
    bool deviceRejected = false;
    try {
        grant =
            co_await m_tokenService.exchangeToken(canonicalId, std::move(code), std::move(deviceToken), rememberedOnly);
    } catch (const DeviceTokenRejected&) {
        deviceRejected = true; // handled below: a catch block cannot wait
    }
    if (deviceRejected) {
        // The service no longer accepts this device: its token is forgotten before the error shows.
        co_await _deleteDeviceToken(canonicalId);
        throw DeviceTokenRejected();
    }
    if (grant->deviceToken)
        co_await _saveDeviceToken(canonicalId, *grant->deviceToken);
    co_return grant->access;
}

// Store failures reach the caller as the store raised them.

QCoro::Task<std::optional<QString>> VoiceHomePageState::_readDeviceToken(QString canonicalId)
{
    auto self = shared_from_this();
    co_return co_await m_deviceTokens.read(std::move(canonicalId));
}

QCoro::Task<> VoiceHomePageState::_saveDeviceToken(QString canonicalId, QString token)
{
    auto self = shared_from_this();
    co_await m_deviceTokens.save(std::move(canonicalId), std::move(token));
    if (attached())
        setState([](Fields& s) { s.hasVerifiedDevice = true; });
}

QCoro::Task<> VoiceHomePageState::_deleteDeviceToken(QString canonicalId)
{
    auto self = shared_from_this();
    co_await m_deviceTokens.remove(std::move(canonicalId));
    if (attached())
        setState([](Fields& s) { s.hasVerifiedDevice = false; });
}

// ---- positions feed -------------------------------------------------------------------------

std::shared_ptr<PositionsFeed> VoiceHomePageState::_openPositionsFeed()
{
    if (!m_services.service)
        throw AppException(QStringLiteral("No service host is configured for the positions feed"));
    const ServiceEndpoint& service = *m_services.service;

    // The feed may outlive the state (a flow still holds it); its handlers then find no state.
    std::weak_ptr<VoiceHomePageState> weak = weak_from_this();
    PositionsFeed::Handlers handlers;
    handlers.onText = [weak](const QString& text) {
        if (auto self = weak.lock())
            self->_handlePositionsMessage(text);
    };
    // Frames of raw bytes are not messages of this feed: no handler for them.
    handlers.onError = [weak] {
        if (auto self = weak.lock())
            self->_handlePositionsError();
    };
    handlers.onDone = [weak] {
        if (auto self = weak.lock())
            self->_handlePositionsDone();
    };
    return PositionsFeed::open(service.url(QStringLiteral("wss"), QStringLiteral("/positions")),
                               service.sslConfiguration(), std::move(handlers));
}

void VoiceHomePageState::_handlePositionsMessage(const QString& text)
{
    // Decoding changes nothing, so a state that is no longer attached can skip it altogether.
    if (!m_attached)
        return;
    auto message = positions::decodePositionsMessage(QStringView(text));
    if (!message)
        return;
    const auto receivedAt = now();
    PlayerPositions replaced;
    setState([&](Fields& s) {
        s.playerCount = message->playerCount;
        replaced = m_mixer->setPositions(std::move(message->players), receivedAt);
    });
    positions::recycleEntries(std::move(replaced));
    _applyProximityAudio();
}

void VoiceHomePageState::_handlePositionsError()
{
    if (!m_attached)
        return;
    setState([this](Fields& s) {
        m_mixer->markPositionsStale();
        s.statusText = QStringLiteral("Lỗi WebSocket tọa độ");
    });
    _applyProximityAudio();
}

void VoiceHomePageState::_handlePositionsDone()
{
    if (!m_attached)
        return;
    setState([this](Fields& s) {
        m_mixer->markPositionsStale();
        s.statusText = QStringLiteral("Mất kết nối tọa độ");
    });
    _applyProximityAudio();
}

std::optional<PlayerPosition> VoiceHomePageState::_parsePosition(const simdjson::dom::element& value)
{
    return positions::parsePosition(value);
}

// ---- proximity mixer ------------------------------------------------------------------------
// The passes are the mixer's; each holds the mixer, not the state, while it waits.

QCoro::Task<> VoiceHomePageState::_applyProximityAudio()
{
    return m_mixer->apply();
}

QCoro::Task<> VoiceHomePageState::_reconcileProximityAudio()
{
    return m_mixer->reconcile();
}

QCoro::Task<> VoiceHomePageState::_setTrackVolumeIfChanged(std::shared_ptr<RemoteAudioTrack> track, double volume)
{
    return m_mixer->setTrackVolumeIfChanged(std::move(track), volume);
}

namespace {
QString roomLostReason(const RoomEvent& event)
{
    return event.reason.isEmpty() ? QStringLiteral("the media server ended the session") : event.reason;
}
} // namespace

void VoiceHomePageState::_handleRoomEvent(const RoomEvent& event)
{
    m_mixer->handleRoomEvent(event);
    // What the connection itself goes through. Only the connected room's handler is installed, and
    // leaving ends it before the room is left, so a disconnect seen here was not asked for.
    if (event.type == RoomEvent::Type::Disconnected && m_attached && connecting() && !connected()) {
        // The room the connect is still setting up (device lists): it must not be shown as joined.
        m_lostWhileConnecting = roomLostReason(event);
        return;
    }
    if (!m_attached || !connected())
        return;
    switch (event.type) {
    case RoomEvent::Type::Reconnecting:
        setState([](Fields& s) { s.statusText = QStringLiteral("Đang kết nối voice..."); });
        break;
    case RoomEvent::Type::Reconnected:
        setState([](Fields& s) { s.statusText = QStringLiteral("Đã kết nối phòng voice"); });
        break;
    case RoomEvent::Type::Disconnected:
        handleRoomLost(roomLostReason(event));
        break;
    case RoomEvent::Type::InputDeviceLost:
        // The client has gone over to the system default; the choice shows that too.
        setState([&](Fields& s) {
            s.statusText = QStringLiteral("Không chọn được microphone: ") + event.reason;
            s.selectedInputId.reset();
        });
        break;
    case RoomEvent::Type::OutputDeviceLost:
        setState([&](Fields& s) {
            s.statusText = QStringLiteral("Không chọn được loa/tai nghe: ") + event.reason;
            s.selectedOutputId.reset();
        });
        break;
    default:
        break;
    }
}

const PlayerPositions& VoiceHomePageState::playerPositions() const
{
    return m_mixer->playerPositions();
}
const QHash<QString, double>& VoiceHomePageState::appliedVolumes() const
{
    return m_mixer->appliedVolumes();
}
const QSet<QString>& VoiceHomePageState::requestedSubscriptions() const
{
    return m_mixer->requestedSubscriptions();
}
const std::optional<WallClock::time_point>& VoiceHomePageState::positionsUpdatedAt() const
{
    return m_mixer->positionsUpdatedAt();
}
bool VoiceHomePageState::reconcileRunning() const
{
    return m_mixer->reconcileRunning();
}
bool VoiceHomePageState::reconcileAgain() const
{
    return m_mixer->reconcileAgain();
}

} // namespace tesselvoice

namespace tesselvoice {

// ---- desktop settings file ------------------------------------------------------------------

QCoro::Task<DesktopSettings> VoiceHomePageState::_readDesktopSettings()
{
    auto self = shared_from_this();
    const QString path = _desktopSettingsFile();
    DesktopSettings settings = co_await readDesktopSettings(path);
    co_return settings;
}

QCoro::Task<> VoiceHomePageState::_writeDesktopSettings(DesktopSettings settings)
{
    auto self = shared_from_this();
    const QString path = _desktopSettingsFile();
    co_await writeDesktopSettings(path, std::move(settings));
}

QCoro::Task<> VoiceHomePageState::_toggleRememberIdentity()
{
    auto self = shared_from_this();
    const QString text = m_identityController.text().trimmed();
    // A press goes the other way from the mark as the player saw it: the mark shown, or what the
    // press before it, still being written, is turning it into. Decided now, not once the file has
    // been read, so that a restore finishing meanwhile cannot turn the press around.
    const bool remember = !m_rememberTarget.value_or(rememberIdentity());
    if (remember && text.isEmpty()) {
        setState([](Fields& s) { s.statusText = QStringLiteral("Nhập Orvane ID trước khi lưu"); });
        co_return;
    }
    m_rememberTarget = remember;
    ++m_rememberPresses;
    ++m_rememberPending;
    const auto settled = qScopeGuard([this] {
        if (--m_rememberPending == 0)
            m_rememberTarget.reset();
    });
    // One cycle at a time, so that each writes over the file the one before it left.
    auto guard = co_await m_settingsLock.acquire();
    DesktopSettings settings = co_await _readDesktopSettings();
    if (remember)
        settings[kSavedIdentityKey] = text.toStdString();
    else
        settings.erase(kSavedIdentityKey);
    co_await _writeDesktopSettings(std::move(settings));
    if (attached())
        setState([remember](Fields& s) { s.rememberIdentity = remember; });
}

QCoro::Task<> VoiceHomePageState::_loadSavedIdentity()
{
    auto self = shared_from_this();
    const uint64_t pressesBefore = m_rememberPresses;
    auto guard = co_await m_settingsLock.acquire();
    const DesktopSettings settings = co_await _readDesktopSettings();
    const auto saved = settings.find(kSavedIdentityKey);
    if (saved != settings.end() && !saved->is_string())
        throw AppException(QStringLiteral("the remembered player ID is not a text"));
    if (!attached() || saved == settings.end() || saved->get_ref<const std::string&>().empty())
        co_return;
    const QString identity = QString::fromStdString(saved->get<std::string>());
    m_identityController.setText(identity);
    // The secure store may take its time (a keyring waiting to be unlocked): a remember toggle
    // or a hotkey save need not wait for it.
    guard.release();
    std::optional<QString> deviceToken;
    if (const auto canonicalId = _canonicalOrvaneId(identity))
        deviceToken = co_await _readDeviceToken(*canonicalId);
    const bool verified = deviceToken.has_value();
    if (attached()) {
        // A press meanwhile went from the mark as it was shown, off, and sets it to what it wrote.
        const bool pressed = m_rememberPresses != pressesBefore;
        setState([verified, pressed](Fields& s) {
            if (!pressed)
                s.rememberIdentity = true;
            s.hasVerifiedDevice = verified;
        });
    }
}

// ---- microphone hotkey ----------------------------------------------------------------------

namespace {
// The host's success value names the trigger the system bound when it is not the one asked for:
// a map with the text "systemTrigger". Any other value (none, from hosts that bind what they are
// asked) says nothing.
QString systemTrigger(const engine::EncodableValue& value)
{
    const auto* map = value.getIf<engine::EncodableMap>();
    if (!map)
        return {};
    for (const auto& [key, entry] : *map) {
        const auto* name = key.getIf<QString>();
        const auto* text = entry.getIf<QString>();
        if (name && *name == u"systemTrigger" && text)
            return text->trimmed();
    }
    return {};
}

QString hotKeySavedNotice(const QString& label, const QString& systemTrigger)
{
    QString notice = QStringLiteral("Đã lưu phím tắt ") + label;
    if (!systemTrigger.isEmpty())
        notice += QStringLiteral(" (hệ thống dùng ") + systemTrigger + QLatin1Char(')');
    return notice;
}
} // namespace

QCoro::Task<> VoiceHomePageState::_loadSavedHotKey()
{
    auto self = shared_from_this();
    const DesktopSettings settings = co_await _readDesktopSettings();
    const auto stored = settings.find(kDesktopHotKeyKey);
    if (stored != settings.end() && !stored->is_string())
        throw AppException(QStringLiteral("the stored hotkey is not a text"));
    std::optional<HotKeyBinding> binding;
    if (stored != settings.end()) {
        const auto value = DesktopSettings::parse(stored->get<std::string>(), nullptr, /*allow_exceptions=*/false);
        binding = HotKeyBinding::fromStoredValue(value);
    }
    if (!binding)
        binding = HotKeyBinding::defaultBinding();
    // A binding saved from the dialog while the file was being read is newer than the file's.
    if (!hotKey()) {
        if (attached())
            setState([&binding](Fields& s) { s.hotKey = binding; });
        else
            m_fields.hotKey = binding;
    }
    // The wait ends early when the page goes, so nothing outlives it for the delay's sake.
    if (attached()) {
        m_hotKeyRegisterDelay.start(kHotKeyRegisterDelay);
        co_await qCoro(this, &VoiceHomePageState::hotKeyRegistrationDue);
    }
    if (attached())
        co_await _registerHotKey();
}

QCoro::Task<QString> VoiceHomePageState::_registerHotKey()
{
    auto self = shared_from_this();
    if (!hotKey())
        co_return QString();
    if (!m_hotkeyChannel)
        throw AppException(QStringLiteral("no host to register the hotkey with"));
    const QString method = QStringLiteral("register");
    const engine::EncodableValue arguments = hotKey()->registerArguments();
    const engine::MethodResult result = co_await m_hotkeyChannel->call(method, arguments);
    switch (result.kind) {
    case engine::MethodResult::Kind::Success:
        co_return systemTrigger(result.value);
    case engine::MethodResult::Kind::Error:
        throw ServiceError(result.errorCode + QStringLiteral(": ") + result.errorMessage);
    case engine::MethodResult::Kind::NotImplemented:
        break;
    }
    throw ServiceError(QStringLiteral("the host does not register hotkeys"));
}

bool VoiceHomePageState::_matchesHotKey(const HotKeyEvent& event) const
{
    return hotKey() && matchesHotKey(*hotKey(), event);
}

bool VoiceHomePageState::_handleLocalHotKey(const HotKeyEvent& event)
{
    if (!_matchesHotKey(event) || !connected() || microphoneBusy())
        return false;
    _toggleMicrophone();
    return true;
}

bool VoiceHomePageState::handleLocalHotKey(int qtKey, quint32 nativeScanCode, int modifiers, bool autoRepeat)
{
    return _handleLocalHotKey(HotKeyEvent::fromQtPress(qtKey, nativeScanCode, modifiers, autoRepeat));
}

QCoro::Task<> VoiceHomePageState::_showHotKeySettings()
{
    auto self = shared_from_this();
    if (auto open = m_openDialog.lock(); open && !open->isClosed())
        co_return; // the dialog is modal: one at a time
    std::weak_ptr<VoiceHomePageState> weak = weak_from_this();
    auto dialog = HotKeyDialog::create(hotKey().value_or(HotKeyBinding::defaultBinding()),
                                       [weak](HotKeyBinding binding) -> QCoro::Task<> {
                                           auto state = weak.lock();
                                           if (!state)
                                               throw AppException(QStringLiteral("the page is gone"));
                                           return state->_saveHotKey(std::move(binding));
                                       });
    m_openDialog = dialog;
    emit hotKeyDialogOpened(dialog.get());
    if (!dialog->isClosed())
        co_await qCoro(dialog.get(), &HotKeyDialog::closedNow);
}

QCoro::Task<> VoiceHomePageState::_saveHotKey(HotKeyBinding binding)
{
    auto self = shared_from_this();
    // In effect inside the window from here on, even if storing or registering fails.
    setState([&binding](Fields& s) { s.hotKey = binding; });
    const std::string storedText = binding.storedForm().dump();
    {
        auto guard = co_await m_settingsLock.acquire();
        DesktopSettings settings = co_await _readDesktopSettings();
        settings[kDesktopHotKeyKey] = storedText;
        co_await _writeDesktopSettings(std::move(settings));
    }
    const QString systemTrigger = co_await _registerHotKey();
    if (attached())
        emit noticeShown(hotKeySavedNotice(_hotKeyLabel(binding), systemTrigger));
}

} // namespace tesselvoice
