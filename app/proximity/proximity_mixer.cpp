// The proximity mixer: who is heard and how loudly. One pass matches every remote participant to
// a position, subscribes the audio of players in range, sets each track's volume from the distance
// table, and turns down and unsubscribes the players out of range or without a position.

#include "app/connection/voice_home_page_state.h"
#include "app/proximity/proximity_key.h"
#include "app/proximity/proximity_volume.h"

namespace tesselvoice {
namespace {

/// Positions older than this no longer count; the pass then treats every position as missing.
constexpr std::chrono::seconds kPositionsFreshFor{3};

std::optional<PlayerPosition> lookup(const QHash<QString, PlayerPosition>& keyMap, const QString& key)
{
    const auto it = keyMap.constFind(key);
    return it == keyMap.cend() ? std::nullopt : std::optional<PlayerPosition>(*it);
}

} // namespace

QString proximityKey(const QString& text)
{
    bool isKey = true;
    for (const QChar c : text) {
        const char16_t u = c.unicode();
        if (u >= 0x80)
            return VoiceHomePageState::_normalizeIdentity(text); // lower-casing beyond ASCII
        if (!((u >= 'a' && u <= 'z') || (u >= '0' && u <= '9')))
            isKey = false;
    }
    if (isKey)
        return text;
    // ASCII: white space at the ends goes with every other character outside a-z and 0-9, so
    // trimming needs no step of its own.
    QString key(text.size(), Qt::Uninitialized);
    QChar* out = key.data();
    qsizetype length = 0;
    for (const QChar c : text) {
        char16_t u = c.unicode();
        if (u >= 'A' && u <= 'Z')
            u = static_cast<char16_t>(u - 'A' + 'a');
        if ((u >= 'a' && u <= 'z') || (u >= '0' && u <= '9'))
            out[length++] = QChar(u);
    }
    key.truncate(length);
    return key;
}

QCoro::Task<> VoiceHomePageState::_applyProximityAudio()
{
    auto self = shared_from_this();
    if (reconcileRunning) {
        reconcileAgain = true;
        co_return;
    }
    reconcileRunning = true;
    try {
        do {
            reconcileAgain = false;
            co_await _reconcileProximityAudio();
        } while (reconcileAgain);
    } catch (...) {
        // A failed pass ends this runner quietly; `reconcileAgain` stays as it is and the next
        // request starts a new runner.
    }
    reconcileRunning = false;
}

QHash<QString, PlayerPosition> VoiceHomePageState::proximityKeyMap()
{
    if (m_keyMapRevision != playerPositions.revision()) {
        QHash<QString, PlayerPosition> keyMap;
        keyMap.reserve(playerPositions.size());
        for (const auto& [id, position] : playerPositions)
            keyMap.insert(proximityKey(id), position); // a later entry wins
        m_keyMap = std::move(keyMap);
        m_keyMapRevision = playerPositions.revision();
    }
    return m_keyMap;
}

QCoro::Task<> VoiceHomePageState::_reconcileProximityAudio()
{
    auto self = shared_from_this();
    // The pass keeps this room to its end, even if the state's room changes while it waits.
    const std::shared_ptr<Room> activeRoom = room;
    if (!activeRoom)
        co_return;

    const QString localKey = proximityKey(identityController.text());
    QHash<QString, PlayerPosition> keyMap;
    std::uint64_t keyMapId = 0; // the empty map
    if (positionsUpdatedAt) {
        using std::chrono::floor;
        using std::chrono::microseconds;
        // A time ahead of the clock (the clock was set back) counts as fresh.
        const auto age = floor<microseconds>(now()) - floor<microseconds>(*positionsUpdatedAt);
        if (age <= kPositionsFreshFor) {
            keyMap = proximityKeyMap();
            keyMapId = m_keyMapRevision;
        }
    }
    const std::optional<PlayerPosition> local = lookup(keyMap, localKey);

    const auto participants = activeRoom->remoteParticipants();
    // Identities come back every second: what they matched is remembered for the participants of now.
    if (m_identityMatches.size() > 2 * static_cast<qsizetype>(participants.size()) + 64)
        m_identityMatches.clear();
    for (const auto& participant : participants) {
        if (!participant)
            continue;
        const double volume = proximityVolume(local, positionOf(participant->identity(), keyMap, keyMapId));
        const auto publications = participant->audioTrackPublications();
        for (const auto& publication : publications) {
            if (!publication)
                continue;
            // A failure anywhere in one publication's handling is dropped; the pass goes on.
            try {
                if (volume > 0) {
                    if (publication->subscriptionAllowed() && !publication->track()) {
                        const QString sid = publication->sid();
                        if (!requestedSubscriptions.contains(sid)) {
                            requestedSubscriptions.insert(sid);
                            bool subscribed = false;
                            try {
                                co_await publication->subscribe();
                                subscribed = true;
                            } catch (const std::exception&) {
                            }
                            if (!subscribed) {
                                // The next pass with the player in range asks again.
                                requestedSubscriptions.remove(sid);
                                continue;
                            }
                        }
                    }
                    // Usually no track yet: it arrives with its track-subscribed event, whose pass
                    // sets the volume.
                    if (auto track = publication->track(); track && !volumeApplied(*track, volume))
                        co_await _setTrackVolumeIfChanged(std::move(track), volume);
                } else {
                    requestedSubscriptions.remove(publication->sid());
                    const auto noted = publication->track();
                    if (noted && !volumeApplied(*noted, 0.0)) {
                        try {
                            co_await _setTrackVolumeIfChanged(noted, 0.0);
                        } catch (const std::exception&) {
                            // Unsubscribing silences the track anyway.
                        }
                    }
                    if (publication->subscriptionAllowed() && publication->track())
                        co_await publication->unsubscribe(); // a failure keeps the applied volume
                    if (noted)
                        appliedVolumes.remove(noted->mediaStreamTrackId());
                }
            } catch (const std::exception&) {
            }
        }
    }
}

std::optional<PlayerPosition> VoiceHomePageState::positionOf(const QString& identity,
                                                             const QHash<QString, PlayerPosition>& keyMap,
                                                             std::uint64_t keyMapId)
{
    auto it = m_identityMatches.find(identity);
    if (it == m_identityMatches.end()) {
        QString key = proximityKey(identity);
        auto position = lookup(keyMap, key);
        it = m_identityMatches.insert(identity, IdentityMatch{std::move(key), keyMapId, position});
    } else if (it->keyMapId != keyMapId) {
        it->keyMapId = keyMapId;
        it->position = lookup(keyMap, it->key);
    }
    return it->position;
}

bool VoiceHomePageState::volumeApplied(const RemoteAudioTrack& track, double volume) const
{
    const auto it = appliedVolumes.constFind(track.mediaStreamTrackId());
    return it != appliedVolumes.cend() && *it == volume;
}

QCoro::Task<> VoiceHomePageState::_setTrackVolumeIfChanged(std::shared_ptr<RemoteAudioTrack> track, double volume)
{
    auto self = shared_from_this();
    const QString key = track->mediaStreamTrackId();
    if (const auto it = appliedVolumes.constFind(key); it != appliedVolumes.cend() && *it == volume)
        co_return;
    co_await track->setVolume(volume); // a failure goes to the caller, and nothing is recorded
    appliedVolumes.insert(key, volume);
}

void VoiceHomePageState::_handleRoomEvent(const RoomEvent& event)
{
    switch (event.type) {
    case RoomEvent::Type::TrackUnsubscribed:
        if (event.publication)
            requestedSubscriptions.remove(event.publication->sid());
        if (event.track)
            appliedVolumes.remove(event.track->mediaStreamTrackId());
        _applyProximityAudio();
        break;
    case RoomEvent::Type::TrackSubscribed:
        // Only audio is mixed; a video track needs no pass.
        if (std::dynamic_pointer_cast<RemoteAudioTrack>(event.track))
            _applyProximityAudio();
        break;
    case RoomEvent::Type::TrackPublished:
        _applyProximityAudio();
        break;
    default:
        // Joins, leaves, mute and permission changes wait for the next timer tick.
        break;
    }
}

} // namespace tesselvoice
