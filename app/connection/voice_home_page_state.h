#pragma once

// The state object of the home page: every field the screen is drawn from, and every flow of the
// program as a coroutine method. Flows run on the one event loop and interleave only at their waits.
// The object is shared: each flow holds a reference for as long as it runs, so a flow that resumes
// after the page is gone still has a live object and finds it no longer attached.

#include "app/platform/media_room.h"
#include "app/connection/text_controller.h"
#include "app/platform/service_endpoint.h"
#include "app/hotkeys/hot_key_binding.h"
#include "app/proximity/player_position.h"
#include "app/verification/token_service_settings.h"
#include "engine/method_channel.h"

#include <QCoroTask>
#include <QHash>
#include <QObject>
#include <QSet>
#include <QTimer>
#include <QVariantList>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

class QNetworkAccessManager;
class QJsonValue;

namespace simdjson::dom {
class element;
}

namespace tesselvoice {

class PositionsFeed;
class SecureStore;
class TokenServiceClient;

using WallClock = std::chrono::system_clock;

/// What the state needs from outside; the module's entry fills it from the platform services,
/// tests fill it with real loopback parts (and a fake room).
struct VoiceHomePageServices {
    engine::BinaryMessenger* messenger = nullptr;     // module side; null: no host channels
    std::shared_ptr<RoomFactory> roomFactory;         // null: joining fails with a clear error
    std::shared_ptr<SecureStore> secureStore;         // null: the store is unavailable
    std::shared_ptr<QNetworkAccessManager> network;   // the HTTPS client
    std::optional<ServiceEndpoint> service;           // token service and positions feed
    std::function<WallClock::time_point()> clock;     // local wall clock; defaults to the system's
};

class VoiceHomePageState : public QObject, public std::enable_shared_from_this<VoiceHomePageState> {
    Q_OBJECT
    Q_PROPERTY(QObject* identityController READ identityControllerObject CONSTANT)
    Q_PROPERTY(QObject* codeController READ codeControllerObject CONSTANT)
    Q_PROPERTY(bool connected READ isConnected NOTIFY changed)
    Q_PROPERTY(QString statusText READ statusTextValue NOTIFY changed)
    Q_PROPERTY(int playerCount READ playerCountValue NOTIFY changed)
    Q_PROPERTY(bool microphoneEnabled READ microphoneEnabledValue NOTIFY changed)
    Q_PROPERTY(bool microphoneBusy READ microphoneBusyValue NOTIFY changed)
    Q_PROPERTY(bool connecting READ connectingValue NOTIFY changed)
    Q_PROPERTY(bool requestingCode READ requestingCodeValue NOTIFY changed)
    Q_PROPERTY(bool codeSent READ codeSentValue NOTIFY changed)
    Q_PROPERTY(bool rememberIdentity READ rememberIdentityValue NOTIFY changed)
    Q_PROPERTY(bool hasVerifiedDevice READ hasVerifiedDeviceValue NOTIFY changed)
    Q_PROPERTY(QVariantList audioInputs READ audioInputsModel NOTIFY changed)
    Q_PROPERTY(QVariantList audioOutputs READ audioOutputsModel NOTIFY changed)
    Q_PROPERTY(QString selectedInputId READ selectedInputIdValue NOTIFY changed)
    Q_PROPERTY(QString selectedOutputId READ selectedOutputIdValue NOTIFY changed)

public:
    /// `VoiceHomePage.createState`: a new state with the initial values of every field.
    static std::shared_ptr<VoiceHomePageState> create(VoiceHomePageServices services);
    ~VoiceHomePageState() override;

    // ---- fields, in declaration order -------------------------------------------------------
    TextController identityController;
    TextController codeController;
    std::shared_ptr<Room> room;
    std::shared_ptr<PositionsFeed> positionsChannel;
    CancelListen roomEventsCancel;   // empty: none
    CancelListen localEventsCancel;  // empty: none
    std::unique_ptr<QTimer> reconcileTimer;
    PlayerPositions playerPositions;
    QHash<QString, double> appliedVolumes;
    QSet<QString> requestedSubscriptions;
    std::optional<WallClock::time_point> positionsUpdatedAt;
    bool reconcileRunning = false;
    bool reconcileAgain = false;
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

    // ---- lifecycle --------------------------------------------------------------------------
    void initState();
    void didChangeAppLifecycleState() {}
    void dispose();
    [[nodiscard]] bool attached() const { return m_attached; }

    /// A state update: run `change`, then one notification that redraws the screen.
    template <class F>
    void setState(F&& change)
    {
        std::forward<F>(change)();
        emit changed();
    }

    // ---- voice connection -------------------------------------------------------------------
    Q_INVOKABLE void toggleMicrophone() { _toggleMicrophone(); }

    QCoro::Task<> _toggleMicrophone();

    // ---- player identity --------------------------------------------------------------------
    [[nodiscard]] static std::optional<QString> _canonicalOrvaneId(const QString& text);
    [[nodiscard]] static QString _normalizeIdentity(const QString& text);

    // ---- token service and device tokens ----------------------------------------------------
    QCoro::Task<> _requestVoiceCode();
    struct RoomAccess {
        QString serverUrl;
        QString token;
    };
    QCoro::Task<RoomAccess> _exchangeToken(QString canonicalId, QString code, std::optional<QString> deviceToken,
                                           bool rememberedOnly);
    QCoro::Task<std::optional<QString>> _readDeviceToken(QString canonicalId);
    QCoro::Task<> _saveDeviceToken(QString canonicalId, QString token);
    QCoro::Task<> _deleteDeviceToken(QString canonicalId);

    // ---- token service client settings (app/verification) ----------------------------------
    /// How each token service request is made; tests shorten the transfer time-out.
    TokenServiceSettings tokenServiceSettings;

    // ---- positions feed ---------------------------------------------------------------------
    /// Opens the feed with its three handlers attached; the connection is made in the background.
    [[nodiscard]] std::shared_ptr<PositionsFeed> _openPositionsFeed();
    void _handlePositionsMessage(const QString& text);
    void _handlePositionsError();
    void _handlePositionsDone();

    // ---- proximity mixer --------------------------------------------------------------------
    QCoro::Task<> _applyProximityAudio();
    QCoro::Task<> _reconcileProximityAudio();
    QCoro::Task<> _setTrackVolumeIfChanged(std::shared_ptr<RemoteAudioTrack> track, double volume);
    void _handleRoomEvent(const RoomEvent& event);

    // ---- proximity audio: additions of the positions feed and the mixer ---------------------
    /// A position from any decoded JSON value (the "location" of a feed entry), or none; the only
    /// maker of PlayerPosition values.
    [[nodiscard]] static std::optional<PlayerPosition> _parsePosition(const simdjson::dom::element& value);

    // ---- host channels ----------------------------------------------------------------------
    [[nodiscard]] engine::MethodChannel* windowsHotkeyChannel() const { return m_hotkeyChannel.get(); }

    [[nodiscard]] const VoiceHomePageServices& services() const { return m_services; }
    [[nodiscard]] WallClock::time_point now() const { return m_services.clock(); }

signals:
    /// The one notification of a state update.
    void changed();

private:
    explicit VoiceHomePageState(VoiceHomePageServices services);

    void installHostChannels();
    QCoro::Task<> handleHostCall(QString channel, engine::MethodCall call, engine::MethodChannel::Reply reply);

    [[nodiscard]] QObject* identityControllerObject() { return &identityController; }
    [[nodiscard]] QObject* codeControllerObject() { return &codeController; }
    [[nodiscard]] bool isConnected() const { return room != nullptr; }
    [[nodiscard]] QString statusTextValue() const { return statusText; }
    [[nodiscard]] int playerCountValue() const { return playerCount; }
    [[nodiscard]] bool microphoneEnabledValue() const { return microphoneEnabled; }
    [[nodiscard]] bool microphoneBusyValue() const { return microphoneBusy; }
    [[nodiscard]] bool connectingValue() const { return connecting; }
    [[nodiscard]] bool requestingCodeValue() const { return requestingCode; }
    [[nodiscard]] bool codeSentValue() const { return codeSent; }
    [[nodiscard]] bool rememberIdentityValue() const { return rememberIdentity; }
    [[nodiscard]] bool hasVerifiedDeviceValue() const { return hasVerifiedDevice; }
    [[nodiscard]] QVariantList audioInputsModel() const;
    [[nodiscard]] QVariantList audioOutputsModel() const;
    [[nodiscard]] QString selectedInputIdValue() const { return selectedInputId.value_or(QString()); }
    [[nodiscard]] QString selectedOutputIdValue() const { return selectedOutputId.value_or(QString()); }

    // ---- proximity audio: what the mixer keeps from one pass to the next ----------------------
    /// The positions under their normalised keys (a later entry wins), rebuilt only when
    /// `playerPositions` has changed since the last pass; the caller gets its own copy.
    [[nodiscard]] QHash<QString, PlayerPosition> proximityKeyMap();
    /// True when `volume` is what `appliedVolumes` holds for the track: the pass then skips the
    /// call to `_setTrackVolumeIfChanged`, which would return at once (a steady pass costs no waits).
    [[nodiscard]] bool volumeApplied(const RemoteAudioTrack& track, double volume) const;
    /// A participant's position in the key map named `keyMapId` (the revision it was built from, 0
    /// for the empty one), remembered per identity in m_identityMatches until the map changes.
    [[nodiscard]] std::optional<PlayerPosition> positionOf(const QString& identity,
                                                           const QHash<QString, PlayerPosition>& keyMap,
                                                           std::uint64_t keyMapId);
    struct IdentityMatch {
        QString key; // the identity's normalised key
        std::uint64_t keyMapId = 0;
        std::optional<PlayerPosition> position;
    };
    std::uint64_t m_keyMapRevision = 0; // revision of `playerPositions` that m_keyMap was built from
    QHash<QString, PlayerPosition> m_keyMap;
    QHash<QString, IdentityMatch> m_identityMatches; // for the participants of the latest passes

    VoiceHomePageServices m_services;
    bool m_attached = true;
    std::unique_ptr<engine::MethodChannel> m_hotkeyChannel;
    std::unique_ptr<engine::MethodChannel> m_backgroundAudioChannel;
};

} // namespace tesselvoice
