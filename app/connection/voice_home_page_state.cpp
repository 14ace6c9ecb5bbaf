#include "app/connection/voice_home_page_state.h"

#include "app/hotkeys/hot_key_dialog.h"
#include "app/platform/failure.h"
#include "app/platform/secure_store.h"
#include "app/proximity/positions_feed.h"
#include "app/proximity/positions_message.h"
#include "app/proximity/proximity_key.h"
#include "app/proximity/proximity_mixer.h"
#include "app/proximity/proximity_volume.h"
#include "app/verification/player_identity.h"

#include <QCoroSignal>
#include <QCoroTask>
#include <QNetworkAccessManager>
#include <QRandomGenerator>
#include <QScopeGuard>
#include <QVariantMap>

#include <algorithm>
#include <cmath>
#include <exception>
#include <utility>

namespace tesselvoice {
namespace {
const QString kHotkeyChannel = QStringLiteral("tesselvoice/windows_hotkey");
const QString kBackgroundAudioChannel = QStringLiteral("tesselvoice/background_audio");

// A secure store read that has not answered by then is waiting on the store's unlock prompt.
constexpr std::chrono::milliseconds kStoreUnlockNoticeAfter{1000};

} // namespace

// Every status line the flows write, in one place (the initial one is the field's default).
namespace status {
const QString kIdFormat = QStringLiteral("Orvane ID phải có dạng 123-456-789");
const QString kOpeningStore = QStringLiteral("Đang mở kho bảo mật...");
const QString kStoreLocked = QStringLiteral("Kho bảo mật chưa được mở khóa; hãy mở khóa rồi kết nối lại");
const QString kNotVerifiedBefore = QStringLiteral("Thiết bị này chưa được xác minh trước đó");
const QString kCodeMissing = QStringLiteral("Vui lòng nhập mã xác minh trong game");
const QString kGettingToken = QStringLiteral("Đang lấy token...");
const QString kJoining = QStringLiteral("Đang kết nối voice...");
const QString kConnected = QStringLiteral("Đã kết nối phòng voice");
const QString kConnectFailed = QStringLiteral("Lỗi kết nối: ");               // followed by the error text
const QString kRoomEnded = QStringLiteral("máy chủ voice đã kết thúc phiên"); // a lost room's reason when it gives none
const QString kDisconnected = QStringLiteral("Đã ngắt kết nối");
const QString kMicrophoneOn = QStringLiteral("Microphone đang bật");
const QString kMicrophoneOff = QStringLiteral("Microphone đang tắt");
const QString kMicrophoneFailed = QStringLiteral("Không đổi được microphone: ");
const QString kInputFailed = QStringLiteral("Không chọn được microphone: ");
const QString kOutputFailed = QStringLiteral("Không chọn được loa/tai nghe: ");
const QString kFeedError = QStringLiteral("Lỗi WebSocket tọa độ");
const QString kFeedLost = QStringLiteral("Mất kết nối tọa độ");
const QString kSendingCode = QStringLiteral("Đang gửi mã vào trong game...");
const QString kCodeSent = QStringLiteral("Đã gửi mã vào whisper trong game");
const QString kCodeFailed = QStringLiteral("Lỗi gửi mã: ");
const QString kIdNeededToRemember = QStringLiteral("Nhập Orvane ID trước khi lưu");
} // namespace status

namespace {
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

bool listed(const std::vector<AudioDevice>& devices, const QString& deviceId)
{
    return std::any_of(devices.begin(), devices.end(),
                       [&](const AudioDevice& device) { return device.deviceId == deviceId; });
}

QString roomLostReason(const RoomEvent& event)
{
    return event.reason.isEmpty() ? status::kRoomEnded : event.reason;
}

QString failureText(const std::exception_ptr& failure)
{
    try {
        std::rethrow_exception(failure);
    } catch (const std::exception& e) {
        return errorText(e);
    } catch (...) {
        return QStringLiteral("Exception: unknown error");
    }
}
} // namespace

std::shared_ptr<VoiceHomePageState> VoiceHomePageState::create(VoiceHomePageServices services)
{
    if (!services.clock)
        services.clock = [] { return WallClock::now(); };
    // Deleted later on the loop: the last reference may go inside one of the object's own slots.
    std::shared_ptr<VoiceHomePageState> state(new VoiceHomePageState(std::move(services)),
                                              [](VoiceHomePageState* gone) { gone->deleteLater(); });
    // A pass holds the mixer, not the state: what it finds reaches the list only while the state
    // is there and connected.
    std::weak_ptr<VoiceHomePageState> weak = state;
    state->m_mixer->setNearPlayersObserver([weak](const std::vector<NearPlayer>& near) {
        if (auto self = weak.lock(); self && self->attached() && self->connected())
            self->m_nearPlayers.update(near);
    });
    return state;
}

VoiceHomePageState::VoiceHomePageState(VoiceHomePageServices services)
    : m_services(std::move(services)), m_mixer(ProximityMixer::create(m_services.clock)),
      m_tokenService(m_services.network, m_services.service, m_services.tokenService),
      m_deviceTokens(m_services.secureStore), m_settings(m_services.settingsLocation)
{
    m_feedRetry.setSingleShot(true);
    connect(&m_feedRetry, &QTimer::timeout, this, &VoiceHomePageState::reopenPositionsFeed);
    connect(&m_feedWatch, &QTimer::timeout, this, &VoiceHomePageState::checkPositionsFeed);
    m_windowReleaseWait.setSingleShot(true);
    m_windowReleaseWait.setInterval(kKeyRepeatWait);
    connect(&m_windowReleaseWait, &QTimer::timeout, this, [this] {
        if (m_pushToTalkHeld)
            pushToTalkKey(false);
    });
    m_meterPoll.setInterval(kMeterEvery);
    connect(&m_meterPoll, &QTimer::timeout, this, &VoiceHomePageState::readMicrophoneLevel);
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
    _loadPlayerAudio();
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
            if (pushToTalkKey(true)) {
                // The microphone follows on its own; the host need not wait for it.
            } else if (connected() && !microphoneBusy()) {
                co_await _toggleMicrophone();
            }
        } else if (channel == kHotkeyChannel && call.method == QLatin1String("hotkeyReleased")) {
            pushToTalkKey(false); // in toggle mode a release does nothing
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
    stopFeedRecovery();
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
    releaseHotKey();
    m_windowReleaseWait.stop();
    m_meterPoll.stop();
}

void VoiceHomePageState::syncMixerRoom()
{
    if (m_mixer->room() != m_fields.room || m_mixer->localIdentity() != m_fields.roomIdentity)
        m_mixer->setRoom(m_fields.room, m_fields.roomIdentity);
}

void VoiceHomePageState::syncMicrophoneMeter()
{
    const bool live = m_attached && m_fields.room && m_fields.microphoneEnabled;
    if (!live)
        m_fields.microphoneSpeaking = false;
    if (live == m_meterPoll.isActive())
        return;
    if (live) {
        m_meterPoll.start();
        return;
    }
    m_meterPoll.stop();
    if (m_microphoneLevel != 0.0) {
        m_microphoneLevel = 0.0;
        emit microphoneLevelChanged();
    }
}

void VoiceHomePageState::readMicrophoneLevel()
{
    const auto local = m_fields.room ? m_fields.room->localParticipant() : nullptr;
    if (!local)
        return;
    // A client that reports past the scale (or not a number at all) still draws a meter.
    const double reported = local->audioLevel();
    const double level = std::isfinite(reported) ? std::clamp(reported, 0.0, 1.0) : 0.0;
    if (level == m_microphoneLevel)
        return;
    m_microphoneLevel = level;
    emit microphoneLevelChanged();
}

// ---- voice connection -----------------------------------------------------------------------

QCoro::Task<> VoiceHomePageState::_connect(bool rememberedOnly)
{
    auto self = shared_from_this();
    // Connected already counts as busy: a second room would replace the first one and leave it
    // joined with nothing to take it down.
    if (connecting() || connected())
        co_return;
    const std::optional<QString> canonicalId = canonicalOrvaneId(m_identityController.text());
    const QString code = m_codeController.text().trimmed();
    if (!canonicalId) {
        showStatus(status::kIdFormat);
        co_return;
    }

    std::optional<QString> deviceToken;
    std::optional<QString> storeError;
    {
        // A read that takes more than a moment is waiting for the player to unlock the store;
        // an ordinary one never shows this.
        QTimer unlockNotice;
        unlockNotice.setSingleShot(true);
        connect(&unlockNotice, &QTimer::timeout, this, [this] {
            if (attached() && !connecting() && !connected())
                showStatus(status::kOpeningStore);
        });
        unlockNotice.start(kStoreUnlockNoticeAfter);
        try {
            deviceToken = co_await _readDeviceToken(*canonicalId);
        } catch (const SecureStoreNotUnlocked&) {
            // Nothing was read, so nothing can be said about a stored token: it is kept.
            storeError = status::kStoreLocked;
        } catch (const std::exception& e) {
            storeError = status::kConnectFailed + errorText(e);
        }
    }
    if (storeError) {
        // A locked or missing store is shown like any other failure to connect, rather than
        // leaving the player with no answer at all; but not over the status of a press that got
        // further meanwhile.
        if (attached() && !connecting() && !connected())
            showStatus(*storeError);
        co_return;
    }
    if (connecting() || connected())
        co_return; // another press got past this point during the wait, perhaps all the way in
    if (rememberedOnly && !deviceToken) {
        showStatus(status::kNotVerifiedBefore);
        co_return;
    }
    if (code.isEmpty() && !deviceToken) {
        showStatus(status::kCodeMissing);
        co_return;
    }
    setState([](Fields& s) { s.connecting = true; });
    m_lostWhileConnecting.reset();

    ConnectAttempt attempt;
    attempt.canonicalId = *canonicalId;
    attempt.code = code;
    attempt.deviceToken = std::move(deviceToken);
    attempt.rememberedOnly = rememberedOnly;
    std::exception_ptr failure;
    try {
        co_await joinRoom(attempt);
        co_await switchMicrophoneOn(attempt);
        listenToRoom(attempt);
        co_await readDevices(attempt);
        attempt.feed = _openPositionsFeed();
        finishConnect(attempt);
    } catch (...) {
        failure = std::current_exception(); // handled below: a catch block cannot wait
    }

    std::exception_ptr cleanupFailure;
    if (failure) {
        try {
            // A room the media server has dropped already has no session left to leave.
            co_await takeDownConnection(attempt.room, !attempt.roomLost, attempt.feed,
                                        status::kConnectFailed + failureText(failure));
        } catch (...) {
            cleanupFailure = std::current_exception(); // the failure path stops where it failed
        }
    }
    if (attached())
        setState([](Fields& s) { s.connecting = false; });
    if (cleanupFailure)
        std::rethrow_exception(cleanupFailure);
}

QCoro::Task<> VoiceHomePageState::joinRoom(ConnectAttempt& attempt)
{
    showStatus(status::kGettingToken);
    const RoomAccess access =
        co_await _exchangeToken(attempt.canonicalId, attempt.code, attempt.deviceToken, attempt.rememberedOnly);
    throwIfDetached();

    if (!m_services.roomFactory)
        throw AppException(QStringLiteral("Chương trình này không có trình kết nối phòng voice"));
    attempt.room = std::shared_ptr<Room>(m_services.roomFactory->createRoom());
    showStatus(status::kJoining);
    co_await attempt.room->connect(access.serverUrl, access.token, RoomOptions{.autoSubscribe = false});
    throwIfDetached();
}

QCoro::Task<> VoiceHomePageState::switchMicrophoneOn(ConnectAttempt& attempt)
{
    const auto local = attempt.room->localParticipant();
    // In push-to-talk the microphone waits for the key: it is first published when first held.
    if (!local || pushToTalk())
        co_return;
    std::optional<QString> microphoneError;
    try {
        co_await local->setMicrophoneEnabled(true);
    } catch (const std::exception& e) {
        microphoneError = errorText(e);
    }
    if (microphoneError) {
        co_await attempt.room->disconnect(); // and the failure path asks once more, as for any failure
        throw AppException(QStringLiteral("Không mở được microphone: ") + *microphoneError);
    }
    throwIfDetached();
}

void VoiceHomePageState::listenToRoom(ConnectAttempt& attempt)
{
    std::weak_ptr<VoiceHomePageState> weak = weak_from_this();
    auto roomCancel = attempt.room->listen([weak](const RoomEvent& event) {
        if (auto state = weak.lock())
            state->_handleRoomEvent(event);
    });
    setState([&](Fields& s) { s.roomEventsCancel = std::move(roomCancel); });
    if (auto local = attempt.room->localParticipant()) {
        auto localCancel = local->listen([weak](const ParticipantEvent& event) {
            if (event.type != ParticipantEvent::Type::SpeakingChanged)
                return;
            if (auto state = weak.lock(); state && state->attached()) {
                const bool speaking = event.speaking;
                state->setState([speaking](Fields& s) { s.microphoneSpeaking = speaking && s.microphoneEnabled; });
            }
        });
        setState([&](Fields& s) { s.localEventsCancel = std::move(localCancel); });
    }
}

QCoro::Task<> VoiceHomePageState::readDevices(ConnectAttempt& attempt)
{
    attempt.inputs = co_await attempt.room->audioInputDevices();
    attempt.outputs = co_await attempt.room->audioOutputDevices();
    throwIfDetached();
    if (m_lostWhileConnecting) {
        attempt.roomLost = true;
        throw ServiceError(*std::exchange(m_lostWhileConnecting, std::nullopt)); // the engine's own reason
    }
}

void VoiceHomePageState::finishConnect(ConnectAttempt& attempt)
{
    setState([&](Fields& s) {
        s.room = attempt.room;
        s.roomIdentity = attempt.canonicalId;
        s.positionsChannel = attempt.feed;
        s.selectedInputId = attempt.inputs.empty() ? std::nullopt : std::optional(attempt.inputs.front().deviceId);
        s.selectedOutputId = attempt.outputs.empty() ? std::nullopt : std::optional(attempt.outputs.front().deviceId);
        s.audioInputs = std::move(attempt.inputs);
        s.audioOutputs = std::move(attempt.outputs);
        s.microphoneEnabled = !pushToTalk();
        s.statusText = status::kConnected;
    });
    startFeedRecovery();
    holdHotKeyWhileConnected();
    _applyProximityAudio();

    auto timer = std::make_unique<QTimer>();
    timer->setInterval(1000);
    std::weak_ptr<VoiceHomePageState> weak = weak_from_this();
    QObject::connect(timer.get(), &QTimer::timeout, this, [weak] {
        if (auto state = weak.lock())
            state->_applyProximityAudio();
    });
    timer->start();
    setState([&](Fields& s) { s.reconcileTimer = std::move(timer); });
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
    co_await takeDownConnection(room(), true, positionsChannel(), status::kDisconnected);
}

QCoro::Task<> VoiceHomePageState::handleRoomLost(QString reason)
{
    auto self = shared_from_this();
    co_await takeDownConnection(room(), false, positionsChannel(), status::kConnectFailed + reason);
}

QCoro::Task<> VoiceHomePageState::takeDownConnection(std::shared_ptr<Room> takenDown, bool leaveRoom,
                                                     std::shared_ptr<PositionsFeed> feed, QString statusText)
{
    const bool wasConnected = connected();
    stopFeedRecovery();
    if (m_fields.reconcileTimer)
        m_fields.reconcileTimer->stop();
    // A key held for push-to-talk belongs to this connection; the next one starts with it let go.
    m_pushToTalkHeld = false;
    m_pushToTalkPending = false;
    m_windowReleaseWait.stop();
    co_await cancelEventSubscriptions();
    if (takenDown) {
        if (leaveRoom)
            co_await takenDown->disconnect();
        else
            takenDown->release(); // the session is over already; only the client's resources remain
    }
    if (feed)
        co_await feed->close();
    setState([&](Fields& s) {
        s.roomEventsCancel = {};
        s.localEventsCancel = {};
        s.room = nullptr;
        s.roomIdentity.clear();
        s.positionsChannel = nullptr;
        s.audioInputs.clear();
        s.audioOutputs.clear();
        s.selectedInputId.reset();
        s.selectedOutputId.reset();
        s.microphoneEnabled = false;
        s.playerCount = 0;
        s.deafened = false;
        m_mixer->setDeafened(false);
        m_microphoneBeforeDeafen = false;
        m_nearPlayers.clear();
        m_chosenInputId.reset();
        m_chosenOutputId.reset();
        m_lostInputId.reset();
        m_lostOutputId.reset();
        m_mixer->clearPositions();
        m_mixer->forgetTracks();
        s.statusText = std::move(statusText);
    });
    if (wasConnected)
        releaseHotKey();
}

QCoro::Task<> VoiceHomePageState::_toggleMicrophone()
{
    auto self = shared_from_this();
    if (!room() || microphoneBusy())
        co_return;
    // The player's own choice while deafened stands when deafen ends.
    m_microphoneBeforeDeafen = false;
    co_await setMicrophone(!microphoneEnabled());
}

QCoro::Task<> VoiceHomePageState::_toggleDeafen()
{
    auto self = shared_from_this();
    if (!room() || microphoneBusy())
        co_return;
    const bool on = !deafened();
    m_mixer->setDeafened(on);
    setState([on](Fields& s) { s.deafened = on; });
    _applyProximityAudio();
    if (on) {
        m_microphoneBeforeDeafen = microphoneEnabled();
        if (microphoneEnabled())
            co_await setMicrophone(false);
    } else if (pushToTalk()) {
        // In push-to-talk the key says what the microphone does, not what it did before.
        m_microphoneBeforeDeafen = false;
        m_pushToTalkPending = true;
        co_await followPushToTalk();
    } else if (std::exchange(m_microphoneBeforeDeafen, false) && !microphoneEnabled()) {
        co_await setMicrophone(true);
    }
}

QCoro::Task<> VoiceHomePageState::setMicrophone(bool wanted)
{
    auto self = shared_from_this();
    setState([](Fields& s) { s.microphoneBusy = true; });
    try {
        // The room of this toggle, even if a disconnect drops the state's meanwhile.
        const std::shared_ptr<Room> activeRoom = room();
        if (auto local = activeRoom->localParticipant())
            co_await local->setMicrophoneEnabled(wanted);
        setState([&](Fields& s) {
            s.microphoneEnabled = wanted;
            s.statusText = wanted ? status::kMicrophoneOn : status::kMicrophoneOff;
        });
    } catch (const std::exception& e) {
        setState([&](Fields& s) { s.statusText = status::kMicrophoneFailed + errorText(e); });
    }
    if (m_attached)
        setState([](Fields& s) { s.microphoneBusy = false; });
    if (m_pushToTalkPending)
        co_await followPushToTalk(); // the key moved while the toggle waited
}

bool VoiceHomePageState::pushToTalkKey(bool held)
{
    if (!pushToTalk() || !connected())
        return false;
    m_pushToTalkHeld = held;
    m_pushToTalkPending = true;
    followPushToTalk();
    return true;
}

void VoiceHomePageState::_releasePushToTalk()
{
    m_windowReleaseWait.stop();
    if (m_pushToTalkHeld)
        pushToTalkKey(false);
}

QCoro::Task<> VoiceHomePageState::followPushToTalk()
{
    auto self = shared_from_this();
    if (microphoneBusy())
        co_return; // the flow under way calls again when it ends
    const std::shared_ptr<Room> activeRoom = room();
    if (!activeRoom || !m_attached) {
        m_pushToTalkPending = false;
        co_return;
    }
    setState([](Fields& s) { s.microphoneBusy = true; });
    // A press and its release may both come while the microphone switches: each pass goes to
    // what the key says now, so the last word wins and none is lost.
    while (m_pushToTalkPending && m_attached && room() == activeRoom) {
        m_pushToTalkPending = false;
        // Deafened, the player is not heard either: the key waits for deafen to end.
        const bool wanted = m_pushToTalkHeld && !deafened();
        if (wanted == microphoneEnabled())
            continue;
        try {
            if (auto local = activeRoom->localParticipant())
                co_await local->setMicrophoneEnabled(wanted);
            if (room() == activeRoom)
                setState([wanted](Fields& s) { s.microphoneEnabled = wanted; });
        } catch (const std::exception& e) {
            if (m_attached)
                setState([&](Fields& s) { s.statusText = status::kMicrophoneFailed + errorText(e); });
        }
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
        const QString prefix = kind == DeviceKind::Input ? status::kInputFailed : status::kOutputFailed;
        setState([&](Fields& s) { s.statusText = prefix + *error; });
    } else if (kind == DeviceKind::Input) {
        m_chosenInputId = deviceId;
        m_lostInputId.reset();
        setState([&](Fields& s) { s.selectedInputId = deviceId; });
    } else {
        m_chosenOutputId = deviceId;
        m_lostOutputId.reset();
        setState([&](Fields& s) { s.selectedOutputId = deviceId; });
    }
}

QCoro::Task<> VoiceHomePageState::refreshAudioDevices()
{
    auto self = shared_from_this();
    const std::shared_ptr<Room> activeRoom = room();
    if (!activeRoom)
        co_return;
    std::vector<AudioDevice> inputs;
    std::vector<AudioDevice> outputs;
    try {
        inputs = co_await activeRoom->audioInputDevices();
        outputs = co_await activeRoom->audioOutputDevices();
    } catch (const std::exception&) {
        co_return; // the lists shown stay as they were; the next change reads them again
    }
    if (!attached() || room() != activeRoom)
        co_return;

    struct Direction {
        DeviceKind kind;
        const std::vector<AudioDevice>& devices;
        std::optional<QString>& lost;
        const std::optional<QString>& chosen;
        const QString& errorPrefix;
        bool back = false;
    };
    Direction directions[] = {
        {DeviceKind::Input, inputs, m_lostInputId, m_chosenInputId, status::kInputFailed},
        {DeviceKind::Output, outputs, m_lostOutputId, m_chosenOutputId, status::kOutputFailed},
    };
    for (Direction& d : directions) {
        if (!d.lost || !listed(d.devices, *d.lost))
            continue;
        if (d.lost == d.chosen) {
            // The player's own choice is back: the room moves to it again.
            try {
                if (d.kind == DeviceKind::Input)
                    co_await activeRoom->switchAudioInputDevice(*d.lost);
                else
                    co_await activeRoom->switchAudioOutputDevice(*d.lost);
            } catch (const std::exception&) {
                continue; // still on the default, and the report of the loss still true
            }
            if (!attached() || room() != activeRoom)
                co_return;
        }
        d.back = true;
    }
    setState([&](Fields& s) {
        for (const Direction& d : directions) {
            std::optional<QString>& selected = d.kind == DeviceKind::Input ? s.selectedInputId : s.selectedOutputId;
            if (d.back) {
                selected = std::exchange(d.lost, std::nullopt);
                if (s.statusText.startsWith(d.errorPrefix))
                    s.statusText = connectedStatusText();
            } else if (selected && !listed(d.devices, *selected)) {
                selected.reset(); // gone without a report: the drop-down shows no choice
            }
        }
        s.audioInputs = std::move(inputs);
        s.audioOutputs = std::move(outputs);
    });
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

// ---- token service and device tokens --------------------------------------------------------

QCoro::Task<> VoiceHomePageState::_requestVoiceCode()
{
    auto self = shared_from_this();
    const std::optional<QString> identity = canonicalOrvaneId(m_identityController.text());
    if (!identity) {
        showStatus(status::kIdFormat);
        co_return;
    }
    if (requestingCode())
        co_return;
    setState([](Fields& s) {
        s.requestingCode = true;
        s.statusText = status::kSendingCode;
    });

    try {
        co_await m_tokenService.requestCode(*identity);
        if (attached()) {
            setState([](Fields& s) {
                s.codeSent = true;
                s.statusText = status::kCodeSent;
            });
        }
    } catch (const std::exception& e) {
        if (attached())
            setState([&](Fields& s) { s.statusText = status::kCodeFailed + errorText(e); });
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
        throw AppException(QStringLiteral("Chưa cấu hình máy chủ dịch vụ cho kênh tọa độ"));
    const ServiceEndpoint& service = *m_services.service;

    // The feed may outlive the state (a flow still holds it); its handlers then find no state.
    // A feed that has been replaced finds the state listening to its successor.
    std::weak_ptr<VoiceHomePageState> weak = weak_from_this();
    const uint64_t generation = ++m_feedGeneration;
    auto current = [weak, generation]() -> std::shared_ptr<VoiceHomePageState> {
        auto self = weak.lock();
        return self && self->m_feedGeneration == generation ? self : nullptr;
    };
    PositionsFeed::Handlers handlers;
    handlers.onText = [current](positions::PaddedUtf8 utf8) {
        if (auto self = current())
            self->_handlePositionsMessage(utf8);
    };
    // Frames of raw bytes are not messages of this feed: no handler for them.
    handlers.onError = [current] {
        if (auto self = current())
            self->_handlePositionsError();
    };
    handlers.onDone = [current] {
        if (auto self = current())
            self->_handlePositionsDone();
    };
    return PositionsFeed::open(service.url(QStringLiteral("wss"), QStringLiteral("/positions")),
                               service.sslConfiguration(), std::move(handlers));
}

void VoiceHomePageState::_handlePositionsMessage(const QString& text)
{
    takePositionsMessage([&] { return positions::decodePositionsMessage(QStringView(text)); });
}

void VoiceHomePageState::_handlePositionsMessage(positions::PaddedUtf8 utf8)
{
    takePositionsMessage([&] { return positions::decodePositionsMessage(utf8); });
}

template <class Decode>
void VoiceHomePageState::takePositionsMessage(Decode&& decode)
{
    // Decoding changes nothing, so a state that is no longer attached can skip it altogether.
    if (!m_attached)
        return;
    m_feedQuiet.start(); // the feed is alive, whatever the message holds
    auto message = decode();
    if (!message)
        return;
    const auto receivedAt = now();
    PlayerPositions replaced;
    m_feedAttempts = 0;
    // Fresh positions again: the feed's trouble leaves the status line, if it is still shown there.
    const bool recovered = m_feedTrouble && connected();
    setState([&](Fields& s) {
        s.playerCount = message->playerCount;
        replaced = m_mixer->setPositions(std::move(message->players), receivedAt);
        if (recovered && s.statusText == *m_feedTrouble)
            s.statusText = status::kConnected;
    });
    if (recovered)
        m_feedTrouble.reset();
    positions::recycleEntries(std::move(replaced));
    _applyProximityAudio();
}

void VoiceHomePageState::_handlePositionsError()
{
    if (!m_attached)
        return;
    loseFeedPositions(status::kFeedError);
}

void VoiceHomePageState::loseFeedPositions(const QString& trouble)
{
    // Positions from a feed in trouble say nothing of where anyone is now: everyone falls silent.
    m_feedTrouble = trouble;
    setState([this, &trouble](Fields& s) {
        m_mixer->markPositionsStale();
        s.statusText = trouble;
    });
    _applyProximityAudio();
}

void VoiceHomePageState::_handlePositionsDone()
{
    if (!m_attached)
        return;
    loseFeedPositions(status::kFeedLost);
    scheduleFeedReopen();
}

void VoiceHomePageState::startFeedRecovery()
{
    m_feedRecovery = true;
    m_feedAttempts = 0;
    m_feedTrouble.reset();
    m_connectedAt = now();
    m_feedQuiet.start();
    m_feedWatch.start(kFeedWatchEvery);
}

void VoiceHomePageState::stopFeedRecovery()
{
    m_feedRecovery = false;
    m_feedWatch.stop();
    m_feedRetry.stop();
    m_feedTrouble.reset();
}

void VoiceHomePageState::checkPositionsFeed()
{
    if (!m_feedRecovery || !m_attached || !connected())
        return;
    const std::shared_ptr<PositionsFeed>& feed = positionsChannel();
    if (feed && !feed->ended() && m_feedQuiet.hasExpired(kFeedSilentFor.count())) {
        // Open but silent: the server, or the way to it, is stuck. The feed is cut off from its
        // handlers first, so that its end is reported here, once.
        ++m_feedGeneration;
        feed->abort();
        loseFeedPositions(status::kFeedLost);
        scheduleFeedReopen();
        return;
    }
    // The mixer silences everyone once positions are this old; the status line says why.
    if (!m_feedTrouble && now() - positionsUpdatedAt().value_or(m_connectedAt) > ProximityMixer::kPositionsFreshFor)
        showFeedTrouble(status::kFeedLost);
}

void VoiceHomePageState::showFeedTrouble(const QString& text)
{
    m_feedTrouble = text;
    setState([&text](Fields& s) { s.statusText = text; });
}

void VoiceHomePageState::scheduleFeedReopen()
{
    if (!m_feedRecovery || !m_attached || !connected() || m_feedRetry.isActive())
        return;
    const int doublings = std::min(m_feedAttempts, 16);
    const auto base = std::min(kFeedRetryMax, kFeedRetryFirst * (int64_t{1} << doublings));
    ++m_feedAttempts;
    // Spread, so that many clients that lost the same server do not all come back at once.
    const double spread = 0.8 + 0.4 * QRandomGenerator::global()->generateDouble();
    m_feedRetry.start(std::chrono::milliseconds(static_cast<int64_t>(static_cast<double>(base.count()) * spread)));
}

void VoiceHomePageState::reopenPositionsFeed()
{
    if (!m_feedRecovery || !m_attached || !connected())
        return;
    std::shared_ptr<PositionsFeed> next;
    try {
        next = _openPositionsFeed();
    } catch (const std::exception&) {
        return; // no service to open it at: the connect opened none either
    }
    m_feedQuiet.start();
    setState([&next](Fields& s) { s.positionsChannel = std::move(next); });
}

QString VoiceHomePageState::connectedStatusText() const
{
    return m_feedTrouble.value_or(status::kConnected);
}

// ---- proximity mixer ------------------------------------------------------------------------
// The passes are the mixer's; each holds the mixer, not the state, while it waits.

QCoro::Task<> VoiceHomePageState::_applyProximityAudio()
{
    return m_mixer->apply();
}

void VoiceHomePageState::_handleRoomEvent(const RoomEvent& event)
{
    m_mixer->handleRoomEvent(event);
    // Who talks shows at once, not with the next pass. An event that names no participant stands
    // for a change of the whole set: every listed player is read again.
    if (event.type == RoomEvent::Type::ActiveSpeakersChanged && m_attached && connected()) {
        if (event.participant) {
            m_nearPlayers.setSpeaking(event.participant->identity(), event.participant->isSpeaking());
        } else {
            for (const auto& participant : room()->remoteParticipants()) {
                if (participant)
                    m_nearPlayers.setSpeaking(participant->identity(), participant->isSpeaking());
            }
        }
    }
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
        showStatus(status::kJoining);
        break;
    case RoomEvent::Type::Reconnected:
        setState([this](Fields& s) { s.statusText = connectedStatusText(); });
        break;
    case RoomEvent::Type::Disconnected:
        handleRoomLost(roomLostReason(event));
        break;
    case RoomEvent::Type::InputDeviceLost:
        // The client has gone over to the system default; the choice shows that too.
        setState([&](Fields& s) {
            s.statusText = status::kInputFailed + event.reason;
            if (s.selectedInputId)
                m_lostInputId = std::exchange(s.selectedInputId, std::nullopt);
        });
        break;
    case RoomEvent::Type::OutputDeviceLost:
        setState([&](Fields& s) {
            s.statusText = status::kOutputFailed + event.reason;
            if (s.selectedOutputId)
                m_lostOutputId = std::exchange(s.selectedOutputId, std::nullopt);
        });
        break;
    case RoomEvent::Type::AudioDevicesChanged:
        refreshAudioDevices();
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

// ---- desktop settings file ------------------------------------------------------------------

QCoro::Task<> VoiceHomePageState::_toggleRememberIdentity()
{
    auto self = shared_from_this();
    const QString text = m_identityController.text().trimmed();
    // A press goes the other way from the mark as the player saw it: the mark shown, or what the
    // press before it, still being written, is turning it into. Decided now, not once the file has
    // been read, so that a restore finishing meanwhile cannot turn the press around.
    const bool remember = !m_rememberTarget.value_or(rememberIdentity());
    if (remember && text.isEmpty()) {
        showStatus(status::kIdNeededToRemember);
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
    std::optional<QString> saved; // a named value: a conditional's temporary as a coroutine's argument trips GCC 12
    if (remember)
        saved = text;
    co_await m_settings.setSavedIdentity(std::move(saved));
    if (attached())
        setState([remember](Fields& s) { s.rememberIdentity = remember; });
}

QCoro::Task<> VoiceHomePageState::_loadSavedIdentity()
{
    auto self = shared_from_this();
    const uint64_t pressesBefore = m_rememberPresses;
    auto guard = co_await m_settings.lock().acquire();
    const StoredSettings settings = co_await m_settings.load();
    if (settings.savedIdentityNotText)
        throw AppException(QStringLiteral("the remembered player ID is not a text"));
    if (!attached() || !settings.savedIdentity || settings.savedIdentity->isEmpty())
        co_return;
    const QString identity = *settings.savedIdentity;
    m_identityController.setText(identity);
    // The secure store may take its time (a keyring waiting to be unlocked): a remember toggle
    // or a hotkey save need not wait for it.
    guard.release();
    std::optional<QString> deviceToken;
    if (const auto canonicalId = canonicalOrvaneId(identity))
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

// ---- the players' own settings --------------------------------------------------------------

namespace {
PlayerAudio fromStored(const StoredPlayerAudio& stored)
{
    return PlayerAudio{stored.gain, stored.muted};
}
StoredPlayerAudio toStored(const PlayerAudio& audio)
{
    return StoredPlayerAudio{audio.gain, audio.muted};
}
} // namespace

PlayerAudio VoiceHomePageState::playerAudio(const QString& key) const
{
    return m_mixer->playerAudio(key);
}

QCoro::Task<> VoiceHomePageState::_loadPlayerAudio()
{
    auto self = shared_from_this();
    const StoredSettings settings = co_await m_settings.load();
    for (auto it = settings.playerAudio.cbegin(); it != settings.playerAudio.cend(); ++it) {
        if (!m_playerAudioChanged.contains(it.key()))
            m_mixer->setPlayerAudio(it.key(), fromStored(it.value()));
    }
    for (const NearPlayer& player : m_mixer->nearPlayers())
        m_nearPlayers.setAudio(player.key, m_mixer->playerAudio(player.key));
}

void VoiceHomePageState::changePlayerAudio(const QString& key, PlayerAudio audio)
{
    m_mixer->setPlayerAudio(key, audio);
    m_playerAudioChanged.insert(key);
    m_nearPlayers.setAudio(key, m_mixer->playerAudio(key));
    _applyProximityAudio();
}

void VoiceHomePageState::setPlayerGain(const QString& identity, double gain)
{
    const QString key = proximityKey(identity);
    PlayerAudio audio = m_mixer->playerAudio(key);
    if (audio.gain == clampHeardVolume(gain))
        return;
    audio.gain = gain;
    changePlayerAudio(key, audio);
}

void VoiceHomePageState::storePlayerAudio(const QString& identity)
{
    const QString key = proximityKey(identity);
    m_playerAudioUnsaved.insert(key, m_mixer->playerAudio(key));
    _savePlayerAudio();
}

void VoiceHomePageState::setPlayerMuted(const QString& identity, bool muted)
{
    const QString key = proximityKey(identity);
    PlayerAudio audio = m_mixer->playerAudio(key);
    if (audio.muted != muted) {
        audio.muted = muted;
        changePlayerAudio(key, audio);
    }
    storePlayerAudio(identity);
}

QCoro::Task<> VoiceHomePageState::_savePlayerAudio()
{
    auto self = shared_from_this();
    if (m_savingPlayerAudio)
        co_return; // the write under way takes these changes in its next cycle
    m_savingPlayerAudio = true;
    const auto done = qScopeGuard([this] { m_savingPlayerAudio = false; });
    while (!m_playerAudioUnsaved.isEmpty()) {
        QHash<QString, StoredPlayerAudio> changes;
        for (auto it = m_playerAudioUnsaved.cbegin(); it != m_playerAudioUnsaved.cend(); ++it)
            changes.insert(it.key(), toStored(it.value()));
        m_playerAudioUnsaved.clear();
        try {
            co_await m_settings.setPlayerAudio(std::move(changes));
        } catch (const std::exception& e) {
            // Heard as set for this run; the player learns that it will not come back.
            if (attached())
                emit noticeShown(QStringLiteral("Không lưu được âm lượng người chơi: ") + errorText(e));
        }
    }
}

// ---- microphone hotkey ----------------------------------------------------------------------

QCoro::Task<> VoiceHomePageState::_loadSavedHotKey()
{
    auto self = shared_from_this();
    const StoredSettings settings = co_await m_settings.load();
    if (settings.hotKeyNotText)
        throw AppException(QStringLiteral("the stored hotkey is not a text"));
    std::optional<HotKeyBinding> binding = settings.hotKey;
    if (!binding)
        binding = HotKeyBinding::defaultBinding();
    const HotKeyMode mode = settings.hotKeyMode;
    // A binding saved from the dialog while the file was being read is newer than the file's.
    if (hotKey())
        co_return;
    if (!attached()) {
        m_fields.hotKey = binding;
        m_fields.hotKeyMode = mode;
        co_return;
    }
    const bool becomesPushToTalk = mode == HotKeyMode::PushToTalk && !pushToTalk();
    setState([&binding, mode](Fields& s) {
        s.hotKey = binding;
        s.hotKeyMode = mode;
    });
    if (becomesPushToTalk && connected())
        pushToTalkKey(false); // connected before the file was read: off until the key is held
    if (connected())
        co_await holdHotKeyWhileConnected(); // connected before the file was read
}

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

QCoro::Task<QString> VoiceHomePageState::registerWithHost(const HotKeyBinding& binding)
{
    auto self = shared_from_this();
    const QString refused = QStringLiteral("Không đăng ký được phím tắt: ");
    if (!m_hotkeyChannel)
        throw ServiceError(refused + QStringLiteral("không có chương trình chủ để đăng ký"));
    const engine::MethodResult result =
        co_await m_hotkeyChannel->call(QStringLiteral("register"), binding.registerArguments());
    switch (result.kind) {
    case engine::MethodResult::Kind::Success:
        co_return systemTrigger(result.value);
    case engine::MethodResult::Kind::Error:
        throw ServiceError(refused + (result.errorMessage.isEmpty() ? result.errorCode : result.errorMessage));
    case engine::MethodResult::Kind::NotImplemented:
        break;
    }
    throw ServiceError(refused + QStringLiteral("chương trình chủ không hỗ trợ phím tắt toàn hệ thống"));
}

QCoro::Task<> VoiceHomePageState::holdHotKeyWhileConnected()
{
    auto self = shared_from_this();
    if (!hotKey() || !m_hotkeyChannel || !connected())
        co_return;
    std::optional<QString> refusal;
    try {
        co_await registerWithHost(*hotKey());
    } catch (const std::exception& e) {
        refusal = errorText(e);
    }
    if (!attached())
        co_return; // the tear-down has released it already
    if (!connected()) {
        releaseHotKey(); // left while the host answered
        co_return;
    }
    // The in-window hotkey still works; the player learns why the system-wide one does not.
    if (refusal)
        emit noticeShown(*refusal);
}

void VoiceHomePageState::releaseHotKey()
{
    if (m_hotkeyChannel)
        m_hotkeyChannel->invokeMethod(QStringLiteral("unregister"));
}

bool VoiceHomePageState::_handleLocalHotKey(const HotKeyEvent& event)
{
    if (!hotKey() || !connected())
        return false;
    if (pushToTalk()) {
        // The key's repeats while it is held are the same press: those the toolkit marks as such,
        // and a press that follows the key's release at once.
        if (m_pushToTalkHeld && isOfHotKeyKey(*hotKey(), event) &&
            (event.kind == HotKeyEvent::Kind::Repeat || m_windowReleaseWait.isActive())) {
            m_windowReleaseWait.stop();
            return true;
        }
        return matchesHotKey(*hotKey(), event) && pushToTalkKey(true);
    }
    if (!matchesHotKey(*hotKey(), event) || microphoneBusy())
        return false;
    _toggleMicrophone();
    return true;
}

bool VoiceHomePageState::_handleLocalHotKeyRelease(const HotKeyEvent& event)
{
    if (!hotKey() || !pushToTalk() || !connected() || !m_pushToTalkHeld || !releasesHotKey(*hotKey(), event))
        return false;
    m_windowReleaseWait.start(); // then the microphone goes off, unless the key is pressed again
    return true;
}

bool VoiceHomePageState::handleLocalHotKey(int qtKey, quint32 nativeScanCode, int modifiers, bool autoRepeat)
{
    return _handleLocalHotKey(HotKeyEvent::fromQtPress(qtKey, nativeScanCode, modifiers, autoRepeat));
}

bool VoiceHomePageState::handleLocalHotKeyRelease(int qtKey, quint32 nativeScanCode, int modifiers, bool autoRepeat)
{
    // Qt reports the releases of a key's auto-repeat as such: the key is still held.
    if (autoRepeat)
        return pushToTalk() && m_pushToTalkHeld;
    return _handleLocalHotKeyRelease(HotKeyEvent::fromQt(HotKeyEvent::Kind::Up, qtKey, nativeScanCode,
                                                         Qt::KeyboardModifiers::fromInt(modifiers)));
}

QCoro::Task<> VoiceHomePageState::_showHotKeySettings()
{
    auto self = shared_from_this();
    if (auto open = m_openDialog.lock(); open && !open->isClosed())
        co_return; // the dialog is modal: one at a time
    std::weak_ptr<VoiceHomePageState> weak = weak_from_this();
    auto dialog = HotKeyDialog::create(hotKey().value_or(HotKeyBinding::defaultBinding()), hotKeyMode(),
                                       [weak](HotKeyBinding binding, HotKeyMode mode) -> QCoro::Task<> {
                                           auto state = weak.lock();
                                           if (!state)
                                               throw AppException(QStringLiteral("the page is gone"));
                                           return state->_saveHotKey(std::move(binding), mode);
                                       });
    m_openDialog = dialog;
    emit hotKeyDialogOpened(dialog.get());
    if (!dialog->isClosed())
        co_await qCoro(dialog.get(), &HotKeyDialog::closedNow);
}

QCoro::Task<> VoiceHomePageState::_saveHotKey(HotKeyBinding binding, std::optional<HotKeyMode> mode)
{
    auto self = shared_from_this();
    // The save takes its turn with the file's other writers as it was pressed, then asks the host
    // before it writes: a key the host refuses is neither stored nor made current.
    auto guard = co_await m_settings.lock().acquire();
    std::exception_ptr refusal;
    QString trigger;
    try {
        trigger = co_await registerWithHost(binding);
    } catch (...) {
        refusal = std::current_exception();
    }
    if (refusal) {
        // A host that could not register the new key may have let the old one go as well.
        if (connected() && hotKey()) {
            try {
                co_await registerWithHost(*hotKey());
            } catch (const std::exception&) {
                // The old key is not held any more either; the refusal says what matters.
            }
        }
        std::rethrow_exception(refusal);
    }
    if (!connected())
        releaseHotKey(); // held only while connected; asked only to know the host takes it

    const HotKeyMode newMode = mode.value_or(hotKeyMode());
    const bool becomesPushToTalk = newMode == HotKeyMode::PushToTalk && !pushToTalk();
    setState([&binding, newMode](Fields& s) {
        s.hotKey = binding;
        s.hotKeyMode = newMode;
    });
    if (becomesPushToTalk)
        pushToTalkKey(false); // a microphone left on by the toggle goes off until the key is held
    co_await m_settings.setHotKey(guard, binding, newMode);
    guard.release();
    if (attached())
        emit noticeShown(hotKeySavedNotice(hotKeyLabel(binding), trigger));
}

} // namespace tesselvoice
