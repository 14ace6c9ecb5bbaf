#pragma once

// The state object of the home page: every field the screen is drawn from, and every flow of the
// program as a coroutine method. Flows run on the one event loop and interleave only at their waits.
// The object is shared: each flow holds a reference for as long as it runs, so a flow that resumes
// after the page is gone still has a live object and finds it no longer attached.
//
// The bookkeeping behind the flows lives in units the state owns: the proximity mixer (positions,
// applied volumes, requested subscriptions, its runner), the token service and the device-token
// store. Fields change only in a state update (setState), which then notifies the screen once.

#include "app/connection/near_players_model.h"
#include "app/connection/text_controller.h"
#include "app/hotkeys/desktop_settings.h"
#include "app/hotkeys/hot_key_binding.h"
#include "app/hotkeys/settings_store.h"
#include "app/platform/media_room.h"
#include "app/platform/service_endpoint.h"
#include "app/proximity/player_position.h"
#include "app/proximity/positions_message.h"
#include "app/verification/device_token_store.h"
#include "app/verification/token_service.h"
#include "app/verification/token_service_settings.h"
#include "engine/method_channel.h"

#include <QCoroTask>
#include <QElapsedTimer>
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
    Q_PROPERTY(bool deafened READ deafened NOTIFY changed)
    Q_PROPERTY(QObject* nearPlayers READ nearPlayersObject CONSTANT)
    Q_PROPERTY(bool pushToTalk READ pushToTalk NOTIFY changed)
    Q_PROPERTY(bool microphoneSpeaking READ microphoneSpeaking NOTIFY changed)
    Q_PROPERTY(double microphoneLevel READ microphoneLevel NOTIFY microphoneLevelChanged)

public:
    /// `VoiceHomePage.createState`: a new state with the initial values of every field.
    static std::shared_ptr<VoiceHomePageState> create(VoiceHomePageServices services);
    ~VoiceHomePageState() override;

    // ---- lifecycle --------------------------------------------------------------------------
    void initState();
    void dispose();
    [[nodiscard]] bool attached() const { return m_attached; }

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
    [[nodiscard]] bool deafened() const { return m_fields.deafened; }
    /// The players in hearing range, nearest first, as the last mixer pass found them.
    [[nodiscard]] NearPlayersModel& nearPlayers() { return m_nearPlayers; }
    /// A player's own settings (by their normalised ID) as this run has them.
    [[nodiscard]] PlayerAudio playerAudio(const QString& key) const;
    [[nodiscard]] HotKeyMode hotKeyMode() const { return m_fields.hotKeyMode; }
    [[nodiscard]] bool pushToTalk() const { return m_fields.hotKeyMode == HotKeyMode::PushToTalk; }
    /// Whether the microphone hears the player talking (the room's word for it), while it is on.
    [[nodiscard]] bool microphoneSpeaking() const { return m_fields.microphoneSpeaking; }
    /// The microphone's level for the meter, 0.0 to 1.0; 0.0 while it is off or not connected.
    [[nodiscard]] double microphoneLevel() const { return m_microphoneLevel; }
    /// Whether the meter's level is being read (only while connected with the microphone on).
    [[nodiscard]] bool microphoneMeterRunning() const { return m_meterPoll.isActive(); }
    /// How often the meter's level is read while it runs.
    static constexpr std::chrono::milliseconds kMeterEvery{50};
    /// How long a release of the push-to-talk key in the window waits for a press of it that
    /// would make the two one of the keyboard's repeats.
    static constexpr std::chrono::milliseconds kKeyRepeatWait{40};

    // ---- what the screen's controls start (nobody waits for them) ----------------------------
    Q_INVOKABLE void connectVoice(bool rememberedOnly = false) { _connect(rememberedOnly); }
    Q_INVOKABLE void leaveVoice() { _disconnect(); }
    Q_INVOKABLE void toggleMicrophone() { _toggleMicrophone(); }
    Q_INVOKABLE void toggleDeafen() { _toggleDeafen(); }
    /// A listed player's gain, 0.0 to 2.0, while its slider moves: heard at once, stored when
    /// the slider is let go (storePlayerAudio).
    Q_INVOKABLE void setPlayerGain(const QString& identity, double gain);
    /// The slider of a listed player was let go: their settings are stored.
    Q_INVOKABLE void storePlayerAudio(const QString& identity);
    /// Mutes or unmutes a listed player, and stores it.
    Q_INVOKABLE void setPlayerMuted(const QString& identity, bool muted);
    Q_INVOKABLE void requestVoiceCode() { _requestVoiceCode(); }
    /// An empty id is "no choice".
    Q_INVOKABLE void selectAudioInput(const QString& deviceId) { _selectAudioInput(optionalId(deviceId)); }
    Q_INVOKABLE void selectAudioOutput(const QString& deviceId) { _selectAudioOutput(optionalId(deviceId)); }
    Q_INVOKABLE void toggleRememberIdentity() { _toggleRememberIdentity(); }
    Q_INVOKABLE void showHotKeySettings() { _showHotKeySettings(); }
    /// A key-down or repeat that no control of the screen took; true when it toggled the
    /// microphone (the event then goes no further).
    Q_INVOKABLE bool handleLocalHotKey(int qtKey, quint32 nativeScanCode, int modifiers, bool autoRepeat);
    /// A key release that no control of the screen took; true when it let go of push-to-talk.
    Q_INVOKABLE bool handleLocalHotKeyRelease(int qtKey, quint32 nativeScanCode, int modifiers, bool autoRepeat);
    /// The window lost the keyboard: a key held for push-to-talk is let go, since its release
    /// will reach some other window.
    Q_INVOKABLE void windowDeactivated() { _releasePushToTalk(); }

    // ---- voice connection -------------------------------------------------------------------
    /// Verifies the player, joins the room with the microphone on and starts the feed and the
    /// mixer; every failure after the checks shows "Lỗi kết nối: " and its text.
    QCoro::Task<> _connect(bool rememberedOnly = false);
    /// Takes the connection down. A failure to leave the room or close the feed ends the flow
    /// before its last update, so the program still counts as connected.
    QCoro::Task<> _disconnect();
    QCoro::Task<> _toggleMicrophone();
    /// Deafen on: every player turned down to 0 (their subscriptions stay) and the microphone off.
    /// Off: everyone heard again, and the microphone back on if it was on before and the player
    /// has not switched it since.
    QCoro::Task<> _toggleDeafen();

    // ---- audio devices ----------------------------------------------------------------------
    QCoro::Task<> _selectAudioInput(std::optional<QString> deviceId);
    QCoro::Task<> _selectAudioOutput(std::optional<QString> deviceId);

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
    /// While connected, a feed that ended is opened again after this, doubling with each attempt
    /// that brings no message, up to kFeedRetryMax; each wait is moved by up to a fifth either way.
    static constexpr std::chrono::milliseconds kFeedRetryFirst{1000};
    static constexpr std::chrono::milliseconds kFeedRetryMax{30000};
    /// A feed that has sent nothing for this long while connected is taken as lost.
    static constexpr std::chrono::milliseconds kFeedSilentFor{5000};
    /// How often the feed's freshness is looked at while connected.
    static constexpr std::chrono::milliseconds kFeedWatchEvery{250};

    /// Opens the feed with its three handlers attached; the connection is made in the background.
    /// Only the feed opened last reaches the handlers.
    [[nodiscard]] std::shared_ptr<PositionsFeed> _openPositionsFeed();
    void _handlePositionsMessage(const QString& text);
    /// The same for a message as the feed hands it over: its UTF-8 bytes, padded.
    void _handlePositionsMessage(positions::PaddedUtf8 utf8);
    void _handlePositionsError();
    void _handlePositionsDone();

    // ---- proximity mixer --------------------------------------------------------------------
    /// Requests a pass of the mixer (the caller need not wait for it).
    QCoro::Task<> _applyProximityAudio();
    void _handleRoomEvent(const RoomEvent& event);

    // ---- desktop settings file --------------------------------------------------------------
    QCoro::Task<> _toggleRememberIdentity();
    QCoro::Task<> _loadSavedIdentity();
    /// Every read-modify-write of the file holds this lock from its read to its last change.
    [[nodiscard]] SettingsUpdateLock& settingsLock() { return m_settings.lock(); }
    /// Reads the players' own settings into the mixer; a setting changed meanwhile is kept.
    QCoro::Task<> _loadPlayerAudio();
    /// Writes the players' settings changed since the last write, in one cycle; changes made while
    /// it writes go in one more. Completes when nothing is left to write.
    QCoro::Task<> _savePlayerAudio();

    // ---- microphone hotkey ------------------------------------------------------------------
    // The host holds the hotkey system-wide only while connected to voice (it toggles a microphone
    // that exists only then): it is registered at the end of a successful connect and released at
    // leave, at a lost room and at tear-down. The binding itself works inside the window always.

    /// Reads the stored binding (or the default) into `hotKey`; registers it when connected.
    QCoro::Task<> _loadSavedHotKey();
    /// True (handled) when the event matched and started a microphone toggle, or, in
    /// push-to-talk, switched the microphone on.
    bool _handleLocalHotKey(const HotKeyEvent& event);
    /// In push-to-talk, true (handled) when the event let go of the hotkey: the microphone goes off.
    bool _handleLocalHotKeyRelease(const HotKeyEvent& event);
    /// In push-to-talk, lets go of a held hotkey, wherever it was held; nothing otherwise.
    void _releasePushToTalk();
    /// Opens the hotkey dialog (hotKeyDialogOpened) and completes when it has closed.
    QCoro::Task<> _showHotKeySettings();
    /// Asks the host to register `binding` first: a refusal ends the save with a Failure whose
    /// text is the whole line to show ("Không đăng ký được phím tắt: " and the host's message),
    /// leaving the file and `hotKey` as they were. Then makes it current and
    /// stores it; a failed write leaves it current for this run only. Not connected, the host
    /// lets it go again at once.
    /// `mode` is stored with it under the same lock (none: the current mode is kept). Switching to
    /// push-to-talk while connected turns the microphone off until the key is held.
    QCoro::Task<> _saveHotKey(HotKeyBinding binding, std::optional<HotKeyMode> mode = std::nullopt);

    [[nodiscard]] WallClock::time_point now() const { return m_services.clock(); }

signals:
    /// The one notification of a state update.
    void changed();
    /// The hotkey dialog was opened; the screen shows it over `dialog` until that closes.
    void hotKeyDialogOpened(QObject* dialog);
    /// A transient notice for the player ("Đã lưu phím tắt Ctrl + H").
    void noticeShown(const QString& text);
    /// The meter's level changed; notified apart from `changed`, since it moves many times a second.
    void microphoneLevelChanged();

private:
    /// Decodes one message with `decode` and takes its positions (shared by both handlers above).
    template <class Decode>
    void takePositionsMessage(Decode&& decode);
    // Tests set fields directly through it (tests/support/state_peer.h).
    friend class VoiceHomePageStateTestPeer;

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
        bool deafened = false;
        HotKeyMode hotKeyMode = HotKeyMode::Toggle;
        bool microphoneSpeaking = false;
    };

    /// A state update: `change` gets the fields to change, then one notification redraws the
    /// screen. A change of `room` (or `roomIdentity`) reaches the mixer in the same update.
    template <class F>
    void setState(F&& change)
    {
        std::forward<F>(change)(m_fields);
        syncMixerRoom();
        syncMicrophoneMeter();
        emit changed();
    }

    explicit VoiceHomePageState(VoiceHomePageServices services);

    /// A state update of the status line alone.
    void showStatus(const QString& text)
    {
        setState([&text](Fields& s) { s.statusText = text; });
    }

    [[nodiscard]] static std::optional<QString> optionalId(const QString& id)
    {
        return id.isEmpty() ? std::nullopt : std::optional<QString>(id);
    }
    enum class DeviceKind { Input, Output };
    QCoro::Task<> selectAudioDevice(DeviceKind kind, std::optional<QString> deviceId);
    /// The system's devices changed: both lists are read again. A device lost earlier that is
    /// listed again is selected again (and used again, if the player had chosen it), and the
    /// status line's report of its loss gives way to the connection's status.
    QCoro::Task<> refreshAudioDevices();
    /// The room ended the session by itself: everything is taken down as a leave does, and the
    /// status line says why.
    QCoro::Task<> handleRoomLost(QString reason);
    /// What leaving, losing the room and a failed connect share: the feed's recovery and the
    /// timer stop, the subscriptions end, `takenDown` is left (or released, when its session is over
    /// already), `feed` is closed, then one update clears the connection's fields and shows
    /// `statusText`. A failing step ends it there, before the update.
    QCoro::Task<> takeDownConnection(std::shared_ptr<Room> takenDown, bool leaveRoom,
                                     std::shared_ptr<PositionsFeed> feed, QString statusText);

    /// What one connect press has made so far; it reaches the fields only in its last step.
    struct ConnectAttempt {
        QString canonicalId;
        QString code;
        std::optional<QString> deviceToken;
        bool rememberedOnly = false;
        std::shared_ptr<Room> room;
        std::shared_ptr<PositionsFeed> feed;
        std::vector<AudioDevice> inputs;
        std::vector<AudioDevice> outputs;
        bool roomLost = false; ///< the media server dropped the room while the connect set it up
    };
    // The steps of a connect, in order; each throws to end it on the failure path.
    /// The token exchange, then the room joined with it.
    QCoro::Task<> joinRoom(ConnectAttempt& attempt);
    QCoro::Task<> switchMicrophoneOn(ConnectAttempt& attempt);
    /// The room's events and the local participant's.
    void listenToRoom(ConnectAttempt& attempt);
    QCoro::Task<> readDevices(ConnectAttempt& attempt);
    /// The update that makes the program connected, the first mixer pass and the mixer's tick.
    void finishConnect(ConnectAttempt& attempt);
    /// Throws when the state is no longer attached: a connect stops there.
    void throwIfDetached() const;
    /// Ends both event subscriptions, waiting for each; a failure reaches the caller.
    QCoro::Task<> cancelEventSubscriptions();

    /// Asks the host to register `binding`; a refusal reaches the caller. Gives the trigger the
    /// system bound instead when the host says it gave another one (a desktop portal may), else
    /// an empty text.
    QCoro::Task<QString> registerWithHost(const HotKeyBinding& binding);
    /// Registers `hotKey` for the connection just made; a refusal is shown as a notice.
    QCoro::Task<> holdHotKeyWhileConnected();
    /// Asks the host to let the system-wide hotkey go (not waited for).
    void releaseHotKey();

    void installHostChannels();
    QCoro::Task<> handleHostCall(QString channel, engine::MethodCall call, engine::MethodChannel::Reply reply);
    void syncMixerRoom();
    /// Switches the microphone of the room (the microphone button's work, and deafen's).
    QCoro::Task<> setMicrophone(bool wanted);
    /// Sets a player's own settings for the mixer and the list, and asks for a pass.
    void changePlayerAudio(const QString& key, PlayerAudio audio);
    [[nodiscard]] QObject* nearPlayersObject() { return &m_nearPlayers; }
    /// Runs the meter while connected with the microphone on, and rests it otherwise; a
    /// microphone that is off hears no speech.
    void syncMicrophoneMeter();
    void readMicrophoneLevel();
    /// Push-to-talk: the hotkey was pressed (true) or let go (false), in the window or system-wide.
    /// False when not in push-to-talk or not connected: the event is not push-to-talk's.
    bool pushToTalkKey(bool held);
    /// Brings the microphone to what the push-to-talk key asks, as often as that changes while it
    /// waits; when another microphone flow is under way, that flow calls it when it ends.
    QCoro::Task<> followPushToTalk();

    /// Starts watching the feed of a connection that has just been made.
    void startFeedRecovery();
    /// Stops watching and reopening the feed (the connection is being taken down).
    void stopFeedRecovery();
    /// Called on the watch's tick: shows positions gone stale, and drops a feed gone silent.
    void checkPositionsFeed();
    /// The feed ended (or was dropped) while connected: opens a new one after the back-off.
    void scheduleFeedReopen();
    /// The feed failed, ended or fell silent: its trouble on the status line, and everyone silent.
    void loseFeedPositions(const QString& trouble);
    void reopenPositionsFeed();
    /// The status line of a connection that is up, with the feed's trouble if it has any.
    [[nodiscard]] QString connectedStatusText() const;
    /// Shows `text` for the feed's trouble, once until positions are fresh again.
    void showFeedTrouble(const QString& text);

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
    DesktopSettingsStore m_settings;
    NearPlayersModel m_nearPlayers;
    /// The microphone was on when deafen was turned on, and the player has not switched it since.
    bool m_microphoneBeforeDeafen = false;
    QSet<QString> m_playerAudioChanged;               ///< keys set during this run (a late load keeps them)
    QHash<QString, PlayerAudio> m_playerAudioUnsaved; ///< to be written
    bool m_savingPlayerAudio = false;
    uint64_t m_rememberPresses = 0;       ///< remember toggles pressed (and not refused at once)
    int m_rememberPending = 0;            ///< of those, the ones still under way
    std::optional<bool> m_rememberTarget; ///< what the last of those sets the mark to
    // The devices the player chose during this connection, and the ones the room lost (what the
    // drop-down showed when it went), per direction.
    std::optional<QString> m_chosenInputId;
    std::optional<QString> m_chosenOutputId;
    std::optional<QString> m_lostInputId;
    std::optional<QString> m_lostOutputId;
    // The feed's recovery while connected.
    bool m_feedRecovery = false;
    uint64_t m_feedGeneration = 0; ///< the feed whose events the handlers take
    int m_feedAttempts = 0;        ///< feeds opened since the last accepted message
    QElapsedTimer m_feedQuiet;     ///< since the current feed was opened or last sent a message
    WallClock::time_point m_connectedAt{};
    std::optional<QString> m_feedTrouble; ///< the feed's trouble shown on the status line
    QTimer m_feedWatch;
    QTimer m_feedRetry;
    std::weak_ptr<HotKeyDialog> m_openDialog;
    std::unique_ptr<engine::MethodChannel> m_hotkeyChannel;
    std::unique_ptr<engine::MethodChannel> m_backgroundAudioChannel;
    // Push-to-talk: whether the key is held, and whether the microphone has still to follow it.
    bool m_pushToTalkHeld = false;
    bool m_pushToTalkPending = false;
    // On X11 the toolkit does not always know a repeat's release and press for what they are:
    // a release of the key in the window waits this long for the press that would follow it.
    QTimer m_windowReleaseWait;
    QTimer m_meterPoll;
    double m_microphoneLevel = 0.0;
};

} // namespace tesselvoice
