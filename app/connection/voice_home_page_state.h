#pragma once

// The state object of the home page: every field the screen is drawn from, and every flow of the
// program as a coroutine method. Flows run on the one event loop and interleave only at their waits.
// The object is shared: each flow holds a reference for as long as it runs, so a flow that resumes
// after the page is gone still has a live object and finds it no longer attached.
//
// The bookkeeping behind the flows lives in units the state owns: the proximity mixer (positions,
// applied volumes, requested subscriptions, its runner), the token service and the device-token
// store. Fields change only in a state update (setState), which then notifies the screen once.

#include "app/connection/text_controller.h"
#include "app/hotkeys/desktop_settings.h"
#include "app/hotkeys/hot_key_binding.h"
#include "app/platform/media_room.h"
#include "app/platform/service_endpoint.h"
#include "app/proximity/player_position.h"
#include "app/verification/device_token_store.h"
#include "app/verification/token_service.h"
#include "app/verification/token_service_settings.h"
#include "engine/method_channel.h"

#include <QCoroTask>
#include <QHash>
#include <QObject>
#include <QSet>
#include <QTimer>
#include <QVariantList>

#include <functional>
#include <memory>
#include <optional>
#include <vector>

class QNetworkAccessManager;

namespace simdjson::dom {
class element;
}

namespace tesselvoice {

class HotKeyDialog;
class PositionsFeed;
class ProximityMixer;
class SecureStore;

/// What the state needs from outside; the module's entry fills it from the platform services,
/// tests fill it with real loopback parts (and a fake room).
struct VoiceHomePageServices {
    engine::BinaryMessenger* messenger = nullptr;   // module side; null: no host channels
    std::shared_ptr<RoomFactory> roomFactory;       // null: joining fails with a clear error
    std::shared_ptr<SecureStore> secureStore;       // null: the store is unavailable
    std::shared_ptr<QNetworkAccessManager> network; // the HTTPS client
    std::optional<ServiceEndpoint> service;         // token service and positions feed
    TokenServiceSettings tokenService;              // how token service requests are made
    std::function<WallClock::time_point()> clock;   // local wall clock; defaults to the system's
    DesktopSettingsLocation settingsLocation;       // where the desktop settings file lives
};

class VoiceHomePageState : public QObject, public std::enable_shared_from_this<VoiceHomePageState> {
    Q_OBJECT
    Q_PROPERTY(QObject* identityController READ identityControllerObject CONSTANT)
    Q_PROPERTY(QObject* codeController READ codeControllerObject CONSTANT)
    Q_PROPERTY(bool connected READ connected NOTIFY changed)
    Q_PROPERTY(QString statusText READ statusText NOTIFY changed)
    Q_PROPERTY(int playerCount READ playerCount NOTIFY changed)
    Q_PROPERTY(bool microphoneEnabled READ microphoneEnabled NOTIFY changed)
    Q_PROPERTY(bool microphoneBusy READ microphoneBusy NOTIFY changed)
    Q_PROPERTY(bool connecting READ connecting NOTIFY changed)
    Q_PROPERTY(bool requestingCode READ requestingCode NOTIFY changed)
    Q_PROPERTY(bool codeSent READ codeSent NOTIFY changed)
    Q_PROPERTY(bool rememberIdentity READ rememberIdentity NOTIFY changed)
    Q_PROPERTY(bool hasVerifiedDevice READ hasVerifiedDevice NOTIFY changed)
    Q_PROPERTY(QVariantList audioInputs READ audioInputsModel NOTIFY changed)
    Q_PROPERTY(QVariantList audioOutputs READ audioOutputsModel NOTIFY changed)
    Q_PROPERTY(QString selectedInputId READ selectedInputIdText NOTIFY changed)
    Q_PROPERTY(QString selectedOutputId READ selectedOutputIdText NOTIFY changed)

public:
    /// The state's own fields, in declaration order. The mixer's (`playerPositions`,
    /// `appliedVolumes`, `requestedSubscriptions`, `positionsUpdatedAt`, `reconcileRunning`,
    /// `reconcileAgain`) are the mixer's, read through the state's getters of the same names.
    struct Fields {
        std::shared_ptr<Room> room;
        /// The canonical player ID the room was joined as; the mixer finds the local player by it.
        QString roomIdentity;
        std::shared_ptr<PositionsFeed> positionsChannel;
        CancelListen roomEventsCancel;  // empty: none
        CancelListen localEventsCancel; // empty: none
        std::unique_ptr<QTimer> reconcileTimer;
        std::vector<AudioDevice> audioInputs;
        std::vector<AudioDevice> audioOutputs;
        std::optional<QString> selectedInputId;
        std::optional<QString> selectedOutputId;
        QString statusText = QStringLiteral("Chưa kết nối");
        int playerCount = 0;
        bool microphoneEnabled = false;
        bool microphoneBusy = false;
        bool connecting = false;
        bool requestingCode = false;
        bool codeSent = false;
        bool rememberIdentity = false;
        bool hasVerifiedDevice = false;
        std::optional<HotKeyBinding> hotKey;
    };

    /// `VoiceHomePage.createState`: a new state with the initial values of every field.
    static std::shared_ptr<VoiceHomePageState> create(VoiceHomePageServices services);
    ~VoiceHomePageState() override;

    // ---- lifecycle --------------------------------------------------------------------------
    void initState();
    void didChangeAppLifecycleState() {}
    void dispose();
    [[nodiscard]] bool attached() const { return m_attached; }

    /// A state update: `change` gets the fields to change, then one notification redraws the
    /// screen. A change of `room` (or `roomIdentity`) reaches the mixer in the same update.
    template <class F>
    void setState(F&& change)
    {
        std::forward<F>(change)(m_fields);
        syncMixerRoom();
        emit changed();
    }

    // ---- fields, for reading ----------------------------------------------------------------
    [[nodiscard]] TextController& identityController() { return m_identityController; }
    [[nodiscard]] TextController& codeController() { return m_codeController; }
    [[nodiscard]] const std::shared_ptr<Room>& room() const { return m_fields.room; }
    [[nodiscard]] bool connected() const { return m_fields.room != nullptr; }
    [[nodiscard]] const std::shared_ptr<PositionsFeed>& positionsChannel() const { return m_fields.positionsChannel; }
    [[nodiscard]] bool hasRoomEventsCancel() const { return static_cast<bool>(m_fields.roomEventsCancel); }
    [[nodiscard]] bool hasLocalEventsCancel() const { return static_cast<bool>(m_fields.localEventsCancel); }
    [[nodiscard]] const QTimer* reconcileTimer() const { return m_fields.reconcileTimer.get(); }
    [[nodiscard]] const PlayerPositions& playerPositions() const;
    [[nodiscard]] const QHash<QString, double>& appliedVolumes() const;
    [[nodiscard]] const QSet<QString>& requestedSubscriptions() const;
    [[nodiscard]] const std::optional<WallClock::time_point>& positionsUpdatedAt() const;
    [[nodiscard]] bool reconcileRunning() const;
    [[nodiscard]] bool reconcileAgain() const;
    [[nodiscard]] const std::vector<AudioDevice>& audioInputs() const { return m_fields.audioInputs; }
    [[nodiscard]] const std::vector<AudioDevice>& audioOutputs() const { return m_fields.audioOutputs; }
    [[nodiscard]] const std::optional<QString>& selectedInputId() const { return m_fields.selectedInputId; }
    [[nodiscard]] const std::optional<QString>& selectedOutputId() const { return m_fields.selectedOutputId; }
    [[nodiscard]] const QString& statusText() const { return m_fields.statusText; }
    [[nodiscard]] int playerCount() const { return m_fields.playerCount; }
    [[nodiscard]] bool microphoneEnabled() const { return m_fields.microphoneEnabled; }
    [[nodiscard]] bool microphoneBusy() const { return m_fields.microphoneBusy; }
    [[nodiscard]] bool connecting() const { return m_fields.connecting; }
    [[nodiscard]] bool requestingCode() const { return m_fields.requestingCode; }
    [[nodiscard]] bool codeSent() const { return m_fields.codeSent; }
    [[nodiscard]] bool rememberIdentity() const { return m_fields.rememberIdentity; }
    [[nodiscard]] bool hasVerifiedDevice() const { return m_fields.hasVerifiedDevice; }
    [[nodiscard]] const std::optional<HotKeyBinding>& hotKey() const { return m_fields.hotKey; }

    // ---- what the screen's controls start (nobody waits for them) ----------------------------
    Q_INVOKABLE void connectVoice(bool rememberedOnly = false) { _connect(rememberedOnly); }
    Q_INVOKABLE void leaveVoice() { _disconnect(); }
    Q_INVOKABLE void toggleMicrophone() { _toggleMicrophone(); }
    Q_INVOKABLE void requestVoiceCode() { _requestVoiceCode(); }
    /// An empty id is "no choice".
    Q_INVOKABLE void selectAudioInput(const QString& deviceId) { _selectAudioInput(optionalId(deviceId)); }
    Q_INVOKABLE void selectAudioOutput(const QString& deviceId) { _selectAudioOutput(optionalId(deviceId)); }
    Q_INVOKABLE void toggleRememberIdentity() { _toggleRememberIdentity(); }
    Q_INVOKABLE void showHotKeySettings() { _showHotKeySettings(); }
    /// A key-down or repeat that no control of the screen took; true when it toggled the
    /// microphone (the event then goes no further).
    Q_INVOKABLE bool handleLocalHotKey(int qtKey, quint32 nativeScanCode, int modifiers, bool autoRepeat);

    // ---- voice connection -------------------------------------------------------------------
    /// Verifies the player, joins the room with the microphone on and starts the feed and the
    /// mixer; every failure after the checks shows "Lỗi kết nối: " and its text.
    QCoro::Task<> _connect(bool rememberedOnly = false);
    /// Takes the connection down. A failure to leave the room or close the feed ends the flow
    /// before its last update, so the program still counts as connected.
    QCoro::Task<> _disconnect();
    QCoro::Task<> _toggleMicrophone();

    // ---- audio devices ----------------------------------------------------------------------
    QCoro::Task<> _selectAudioInput(std::optional<QString> deviceId);
    QCoro::Task<> _selectAudioOutput(std::optional<QString> deviceId);

    // ---- player identity --------------------------------------------------------------------
    [[nodiscard]] static std::optional<QString> _canonicalOrvaneId(const QString& text);
    [[nodiscard]] static QString _normalizeIdentity(const QString& text);

    // ---- token service and device tokens ----------------------------------------------------
    QCoro::Task<> _requestVoiceCode();
    /// The token exchange of a connect: room access for the player, storing the device token the
    /// service issues with it, and forgetting the stored one when the service refuses it.
    QCoro::Task<RoomAccess> _exchangeToken(QString canonicalId, QString code, std::optional<QString> deviceToken,
                                           bool rememberedOnly);
    QCoro::Task<std::optional<QString>> _readDeviceToken(QString canonicalId);
    QCoro::Task<> _saveDeviceToken(QString canonicalId, QString token);
    QCoro::Task<> _deleteDeviceToken(QString canonicalId);

    // ---- positions feed ---------------------------------------------------------------------
    /// Opens the feed with its three handlers attached; the connection is made in the background.
    [[nodiscard]] std::shared_ptr<PositionsFeed> _openPositionsFeed();
    void _handlePositionsMessage(const QString& text);
    void _handlePositionsError();
    void _handlePositionsDone();
    /// A position from any decoded JSON value (the "location" of a feed entry), or none.
    [[nodiscard]] static std::optional<PlayerPosition> _parsePosition(const simdjson::dom::element& value);

    // ---- proximity mixer --------------------------------------------------------------------
    QCoro::Task<> _applyProximityAudio();
    QCoro::Task<> _reconcileProximityAudio();
    QCoro::Task<> _setTrackVolumeIfChanged(std::shared_ptr<RemoteAudioTrack> track, double volume);
    void _handleRoomEvent(const RoomEvent& event);

    // ---- desktop settings file --------------------------------------------------------------
    [[nodiscard]] QString _desktopSettingsFile() const { return m_services.settingsLocation.filePath(); }
    /// Never fails: any problem with the file reads as an empty map.
    QCoro::Task<DesktopSettings> _readDesktopSettings();
    /// Replaces the file's content; a failure reaches the caller with the old file in place.
    QCoro::Task<> _writeDesktopSettings(DesktopSettings settings);
    QCoro::Task<> _toggleRememberIdentity();
    QCoro::Task<> _loadSavedIdentity();
    /// Every read-modify-write of the file holds this lock from its read to its last change.
    [[nodiscard]] SettingsUpdateLock& settingsLock() { return m_settingsLock; }

    // ---- microphone hotkey ------------------------------------------------------------------
    QCoro::Task<> _loadSavedHotKey();
    /// Registers `hotKey` with the host; a refusal reaches the caller. Gives the trigger the
    /// system bound instead when the host says it gave another one (a desktop portal may), else
    /// an empty text.
    QCoro::Task<QString> _registerHotKey();
    [[nodiscard]] static QString _hotKeyLabel(const HotKeyBinding& binding) { return hotKeyLabel(binding); }
    [[nodiscard]] bool _matchesHotKey(const HotKeyEvent& event) const;
    /// True (handled) when the event matched and started a microphone toggle.
    bool _handleLocalHotKey(const HotKeyEvent& event);
    /// Opens the hotkey dialog (hotKeyDialogOpened) and completes when it has closed.
    QCoro::Task<> _showHotKeySettings();
    QCoro::Task<> _saveHotKey(HotKeyBinding binding);

    // ---- host channels ----------------------------------------------------------------------
    [[nodiscard]] engine::MethodChannel* windowsHotkeyChannel() const { return m_hotkeyChannel.get(); }

    [[nodiscard]] WallClock::time_point now() const { return m_services.clock(); }

signals:
    /// The one notification of a state update.
    void changed();
    /// The hotkey dialog was opened; the screen shows it over `dialog` until that closes.
    void hotKeyDialogOpened(QObject* dialog);
    /// A transient notice for the player ("Đã lưu phím tắt Ctrl + H").
    void noticeShown(const QString& text);
    /// The start-up delay before the hotkey's first registration is over (or the page went).
    void hotKeyRegistrationDue();

private:
    explicit VoiceHomePageState(VoiceHomePageServices services);

    [[nodiscard]] static std::optional<QString> optionalId(const QString& id)
    {
        return id.isEmpty() ? std::nullopt : std::optional<QString>(id);
    }
    enum class DeviceKind { Input, Output };
    QCoro::Task<> selectAudioDevice(DeviceKind kind, std::optional<QString> deviceId);
    /// The room ended the session by itself: everything is taken down as a leave does, and the
    /// status line says why.
    QCoro::Task<> handleRoomLost(QString reason);
    /// What leaving and losing the room share: the timer, the subscriptions, the room (left, or
    /// released when it is already gone), the feed, then one update ending with `statusText`.
    QCoro::Task<> takeDownConnection(bool leaveRoom, QString statusText);
    /// Throws when the state is no longer attached: a connect stops there.
    void throwIfDetached() const;
    /// Ends both event subscriptions, waiting for each; a failure reaches the caller.
    QCoro::Task<> cancelEventSubscriptions();

    void installHostChannels();
    QCoro::Task<> handleHostCall(QString channel, engine::MethodCall call, engine::MethodChannel::Reply reply);
    void syncMixerRoom();

    [[nodiscard]] QObject* identityControllerObject() { return &m_identityController; }
    [[nodiscard]] QObject* codeControllerObject() { return &m_codeController; }
    [[nodiscard]] QVariantList audioInputsModel() const;
    [[nodiscard]] QVariantList audioOutputsModel() const;
    [[nodiscard]] QString selectedInputIdText() const { return m_fields.selectedInputId.value_or(QString()); }
    [[nodiscard]] QString selectedOutputIdText() const { return m_fields.selectedOutputId.value_or(QString()); }

    VoiceHomePageServices m_services;
    TextController m_identityController;
    TextController m_codeController;
    Fields m_fields;
    std::shared_ptr<ProximityMixer> m_mixer;
    TokenService m_tokenService;
    DeviceTokenStore m_deviceTokens;
    bool m_attached = true;
    // Why the room a connect was still setting up went away (the media server dropped it).
    std::optional<QString> m_lostWhileConnecting;
    SettingsUpdateLock m_settingsLock;
    uint64_t m_rememberPresses = 0;       ///< remember toggles pressed (and not refused at once)
    int m_rememberPending = 0;            ///< of those, the ones still under way
    std::optional<bool> m_rememberTarget; ///< what the last of those sets the mark to
    QTimer m_hotKeyRegisterDelay;
    std::weak_ptr<HotKeyDialog> m_openDialog;
    std::unique_ptr<engine::MethodChannel> m_hotkeyChannel;
    std::unique_ptr<engine::MethodChannel> m_backgroundAudioChannel;
};

} // namespace tesselvoice
