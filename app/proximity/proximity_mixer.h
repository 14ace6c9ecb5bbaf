#pragma once

// The proximity mixer: who is heard and how loudly. One pass matches every remote participant of
// the room to a position, subscribes the audio of players in range, sets each track's volume from
// the distance table, and turns down and unsubscribes the players out of range or without a
// position. Passes run under a coalescing runner: a request during a pass asks for one more.
//
// The mixer keeps what it needs from one pass to the next: the positions of the last accepted feed
// message, the volume applied to each track, the publications it asked to subscribe, and the keys
// it matched players by. It runs on the one event loop; a pass holds the mixer (and the room it
// started with) until it ends, so the owner may let go of either meanwhile.

#include "app/platform/media_room.h"
#include "app/proximity/player_position.h"

#include <QCoroTask>
#include <QHash>
#include <QSet>
#include <QString>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

namespace tesselvoice {

/// A player's own loudness, as the local player set it: a gain from 0.0 to 2.0 (1.0 as the stream
/// is sent) and a mute. Kept by the player's normalised ID.
struct PlayerAudio {
    double gain = 1.0;
    bool muted = false;
    bool operator==(const PlayerAudio&) const = default;
};

/// One remote participant in hearing range, as the last pass found them.
struct NearPlayer {
    QString identity;      // as the room knows it
    QString key;           // its normalised form, the key of the player's own settings
    QString name;          // the room's display name; empty when it gives none
    double distance = 0;   // in game units
    double proximity = 0;  // the step of the volume table: 1.0, 0.7, 0.4 or 0.1
    double heard = 0;      // the volume the pass applies: proximity times gain, 0 when muted or deafened
    bool audible = false;  // heard above 0
    bool speaking = false; // talking, as the room hears them
    PlayerAudio audio;     // the player's own settings
};

class ProximityMixer : public std::enable_shared_from_this<ProximityMixer> {
public:
    using Clock = std::function<WallClock::time_point()>;

    /// Positions older than this no longer count; a pass then treats every position as missing.
    static constexpr std::chrono::seconds kPositionsFreshFor{3};
    /// A player in range whose subscription has brought no track, or whose track has delivered no
    /// audio while they publish, for this long is asked for again: the request is withdrawn (the
    /// track let go), and a later pass subscribes anew.
    static constexpr std::chrono::seconds kUnheardFor{3};
    /// How long a pass waits after withdrawing before it subscribes again; it doubles with each
    /// time in a row the same publication had to be asked for again, up to kLongestRetryPause.
    static constexpr std::chrono::seconds kFirstRetryPause{1};
    static constexpr std::chrono::seconds kLongestRetryPause{30};

    /// `clock` is the local wall clock; the system's when empty.
    [[nodiscard]] static std::shared_ptr<ProximityMixer> create(Clock clock = {});

    // ---- what a pass works from -------------------------------------------------------------
    /// The room of the connection and the canonical ID of the local player it was made with. A null
    /// room (not connected) makes passes do nothing.
    void setRoom(std::shared_ptr<Room> room, const QString& localIdentity);
    /// The positions of an accepted feed message, received at `receivedAt`.
    /// Replaces the positions; gives back the ones replaced.
    PlayerPositions setPositions(PlayerPositions positions, WallClock::time_point receivedAt);
    /// The feed failed or ended: the positions stay, but no longer count as fresh.
    void markPositionsStale() { m_positionsUpdatedAt.reset(); }
    /// Forgets the positions and their time (leaving the room).
    void clearPositions();
    /// Forgets the applied volumes and the requested subscriptions (leaving the room, or a join
    /// that failed).
    void forgetTracks();

    // ---- the player's own settings ----------------------------------------------------------
    /// Sets one player's gain (brought into 0.0 to 2.0) and mute, under their normalised key; the
    /// default (1.0, not muted) forgets the entry. Takes effect with the next pass.
    void setPlayerAudio(const QString& key, PlayerAudio audio);
    /// Replaces every player's settings (as read from the settings file).
    void setPlayerAudio(const QHash<QString, PlayerAudio>& settings);
    [[nodiscard]] PlayerAudio playerAudio(const QString& key) const { return m_playerAudio.value(key); }
    [[nodiscard]] const QHash<QString, PlayerAudio>& playerAudioSettings() const { return m_playerAudio; }
    /// Deafened: every track is turned down to 0 and keeps its subscription, until turned off.
    void setDeafened(bool deafened) { m_deafened = deafened; }
    [[nodiscard]] bool deafened() const { return m_deafened; }

    /// Called after each pass has worked out who is in range, before its first wait, with those
    /// players nearest first (the same distance: by identity).
    using NearPlayersObserver = std::function<void(const std::vector<NearPlayer>&)>;
    void setNearPlayersObserver(NearPlayersObserver observer) { m_nearObserver = std::move(observer); }
    /// The players in range the last pass found, nearest first.
    [[nodiscard]] const std::vector<NearPlayer>& nearPlayers() const { return m_nearPlayers; }

    // ---- passes -----------------------------------------------------------------------------
    /// Requests a pass: runs passes until none was asked for meanwhile, or, while one runs, asks
    /// it for one more and returns. A failed pass ends the runner quietly.
    QCoro::Task<> apply();
    /// One pass over the room's remote participants.
    QCoro::Task<> reconcile();
    /// Sets a track's volume unless `appliedVolumes` already holds that value for it; records it
    /// once applied. A failure reaches the caller and records nothing.
    QCoro::Task<> setTrackVolumeIfChanged(std::shared_ptr<RemoteAudioTrack> track, double volume);
    /// What the room's events mean to the mixer: a track gone is forgotten, and an audio track
    /// subscribed, a track unsubscribed or a track published requests a pass. After a reconnect,
    /// requests made while the connection was away may be lost: the pass it requests asks again
    /// for every publication still without its track.
    void handleRoomEvent(const RoomEvent& event);

    // ---- what it keeps, for reading ---------------------------------------------------------
    [[nodiscard]] const PlayerPositions& playerPositions() const { return m_playerPositions; }
    [[nodiscard]] const std::optional<WallClock::time_point>& positionsUpdatedAt() const
    {
        return m_positionsUpdatedAt;
    }
    /// Media track id → the volume last applied to it.
    [[nodiscard]] const QHash<QString, double>& appliedVolumes() const { return m_appliedVolumes; }
    /// Publication sids the mixer asked the room to subscribe.
    [[nodiscard]] const QSet<QString>& requestedSubscriptions() const { return m_requestedSubscriptions; }
    /// How many times a pass asked again for a player in range who was not heard (a subscription
    /// without a track, or a track that delivered nothing).
    [[nodiscard]] std::uint64_t resubscriptions() const { return m_resubscriptions; }
    [[nodiscard]] bool reconcileRunning() const { return m_reconcileRunning; }
    [[nodiscard]] bool reconcileAgain() const { return m_reconcileAgain; }
    [[nodiscard]] const std::shared_ptr<Room>& room() const { return m_room; }
    /// The canonical ID the room was joined as.
    [[nodiscard]] const QString& localIdentity() const { return m_localIdentity; }

private:
    explicit ProximityMixer(Clock clock) : m_clock(std::move(clock)) {}

    /// True when `volume` is what `appliedVolumes` holds for the track: the pass then skips the
    /// call to setTrackVolumeIfChanged, which would return at once (a steady pass costs no waits).
    [[nodiscard]] bool volumeApplied(const RemoteAudioTrack& track, double volume) const;
    /// The slot of a participant's position: the one of its identity's normalised key, made when
    /// the key is first wanted. Slot 0 is the local player's.
    [[nodiscard]] int slotOfIdentity(const QString& identity);
    /// The slot a feed id's position goes to, or -1 when no participant (nor the local player) has
    /// its normalised key. `place` is the id's place in the message.
    [[nodiscard]] int slotOfId(const QString& id, size_t place);
    /// Fills every slot from the positions of `revision` (0: none count), a later entry under one
    /// key replacing an earlier one; only when the positions or the wanted keys changed since.
    void fillSlots(std::uint64_t revision);
    /// Forgets every key the participants wanted, keeping the local player's.
    void resetSlots();

    /// How a publication in range is heard: since when it waits for its track or for its track's
    /// audio, and the pause before asking again after the last time it had to.
    struct Hearing {
        WallClock::time_point waitingSince{};
        const void* track = nullptr;     // the track whose audio was last seen (only compared)
        std::uint64_t samples = 0;       // what it had delivered then
        int retries = 0;                 // asked again in a row without being heard
        WallClock::time_point retryAt{}; // no new subscribe before this
    };
    /// Whether a publication in range, asked for and still unheard, has waited long enough.
    [[nodiscard]] bool unheardTooLong(const Hearing& hearing, WallClock::time_point now) const;
    /// Withdraws the request (and lets go of the track) of a publication that was not heard, to
    /// subscribe again after a pause that grows with each time in a row.
    QCoro::Task<> askAgain(std::shared_ptr<RemoteTrackPublication> publication, WallClock::time_point now);

    Clock m_clock;
    std::shared_ptr<Room> m_room;
    QString m_localIdentity;
    QString m_localKey;

    PlayerPositions m_playerPositions;
    std::optional<WallClock::time_point> m_positionsUpdatedAt;
    QHash<QString, double> m_appliedVolumes;
    QSet<QString> m_requestedSubscriptions;
    bool m_reconcileRunning = false;
    bool m_reconcileAgain = false;
    QHash<QString, Hearing> m_hearing; // publication sid -> how it is heard, while in range
    std::uint64_t m_resubscriptions = 0;
    bool m_reconnected = false;                // the next pass asks again for every publication without its track
    QHash<QString, PlayerAudio> m_playerAudio; // normalised key -> the player's own settings
    bool m_deafened = false;
    std::vector<NearPlayer> m_nearPlayers;
    NearPlayersObserver m_nearObserver;

    // Each pass looks up only the keys of the local player and the participants ("wanted", one
    // slot each). A feed message brings the positions of every player, usually with the ids of
    // the message before (the decoder shares their text from one message to the next), so what an
    // id's key matched is kept by the id's text buffer: a new message costs one pointer lookup per
    // player, and no key is normalised again.
    struct IdSlot {
        QString id; // holds the buffer, so that its address names this text while the entry lives
        QString key;
        int slot = -1;
        std::uint64_t generation = 0; // of the wanted keys it was looked up in
    };
    QHash<QString, int> m_wantedSlots;     // normalised key -> slot
    QHash<QString, int> m_identitySlots;   // participant identity -> slot
    std::vector<QString> m_slotKeys;       // slot -> its normalised key
    QHash<const QChar*, IdSlot> m_idSlots; // feed id, by its text buffer
    // What the id at each place of the last message matched: a feed lists its players in the same
    // order message after message, with the same text buffers, so most entries are settled by
    // comparing a pointer in a list read in order, without a hash lookup.
    std::vector<IdSlot> m_placedSlots;
    std::uint64_t m_wantedGeneration = 1; // changes whenever a key is added or forgotten
    std::vector<std::optional<PlayerPosition>> m_slotPositions;
    std::uint64_t m_slotsRevision = ~std::uint64_t(0); // the positions the slots were filled from
    std::uint64_t m_slotsGeneration = 0;
};

} // namespace tesselvoice
