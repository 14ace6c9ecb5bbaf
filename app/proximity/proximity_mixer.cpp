// The proximity mixer: who is heard and how loudly. One pass matches every remote participant to
// a position, subscribes the audio of players in range, sets each track's volume from the distance
// table, and turns down and unsubscribes the players out of range or without a position.

#include "app/proximity/proximity_mixer.h"

#include "app/proximity/proximity_key.h"
#include "app/proximity/proximity_volume.h"

#include <algorithm>

namespace tesselvoice {

std::shared_ptr<ProximityMixer> ProximityMixer::create(Clock clock)
{
    if (!clock)
        clock = [] { return WallClock::now(); };
    return std::shared_ptr<ProximityMixer>(new ProximityMixer(std::move(clock)));
}

void ProximityMixer::setRoom(std::shared_ptr<Room> room, const QString& localIdentity)
{
    m_room = std::move(room);
    m_localIdentity = localIdentity;
    m_localKey = proximityKey(localIdentity);
    resetSlots();
}

void ProximityMixer::resetSlots()
{
    m_wantedSlots.clear();
    m_identitySlots.clear();
    m_wantedSlots.insert(m_localKey, 0);
    m_slotKeys.assign(1, m_localKey);
    ++m_wantedGeneration;
}

void ProximityMixer::setPlayerAudio(const QString& key, PlayerAudio audio)
{
    audio.gain = clampHeardVolume(audio.gain);
    if (audio == PlayerAudio{})
        m_playerAudio.remove(key);
    else
        m_playerAudio.insert(key, audio);
}

void ProximityMixer::setPlayerAudio(const QHash<QString, PlayerAudio>& settings)
{
    m_playerAudio.clear();
    for (auto it = settings.cbegin(); it != settings.cend(); ++it)
        setPlayerAudio(it.key(), it.value());
}

PlayerPositions ProximityMixer::setPositions(PlayerPositions positions, WallClock::time_point receivedAt)
{
    m_positionsUpdatedAt = std::chrono::floor<std::chrono::microseconds>(receivedAt);
    return std::exchange(m_playerPositions, std::move(positions));
}

void ProximityMixer::clearPositions()
{
    m_playerPositions.clear();
    m_positionsUpdatedAt.reset();
}

void ProximityMixer::forgetTracks()
{
    m_appliedVolumes.clear();
    m_requestedSubscriptions.clear();
    m_hearing.clear();
    m_reconnected = false;
}

QCoro::Task<> ProximityMixer::apply()
{
    auto self = shared_from_this();
    if (m_reconcileRunning) {
        m_reconcileAgain = true;
        co_return;
    }
    m_reconcileRunning = true;
    try {
        do {
            m_reconcileAgain = false;
            co_await reconcile();
        } while (m_reconcileAgain);
    } catch (...) {
        // A failed pass ends this runner quietly; the again flag stays as it is and the next
        // request starts a new runner.
    }
    m_reconcileRunning = false;
}

int ProximityMixer::slotOfIdentity(const QString& identity)
{
    if (const auto it = m_identitySlots.constFind(identity); it != m_identitySlots.cend())
        return *it;
    const QString key = proximityKey(identity);
    auto wanted = m_wantedSlots.constFind(key);
    if (wanted == m_wantedSlots.cend()) {
        wanted = m_wantedSlots.insert(key, static_cast<int>(m_wantedSlots.size()));
        m_slotKeys.push_back(key);
        ++m_wantedGeneration;
    }
    m_identitySlots.insert(identity, *wanted);
    return *wanted;
}

int ProximityMixer::slotOfId(const QString& id, size_t place)
{
    IdSlot& placed = m_placedSlots[place];
    if (placed.id.constData() != id.constData() || placed.id.size() != id.size()) {
        // Another id than last time at this place: the one kept by its buffer, or a new one.
        auto it = m_idSlots.find(id.constData());
        if (it == m_idSlots.end() || it->id.size() != id.size()) {
            QString key = proximityKey(id);
            it = m_idSlots.insert(id.constData(), IdSlot{id, std::move(key), -1, 0});
        }
        placed = *it;
    }
    if (placed.generation != m_wantedGeneration) {
        placed.slot = m_wantedSlots.value(placed.key, -1);
        placed.generation = m_wantedGeneration;
    }
    return placed.slot;
}

void ProximityMixer::fillSlots(std::uint64_t revision)
{
    if (revision == m_slotsRevision && m_wantedGeneration == m_slotsGeneration &&
        m_slotPositions.size() == static_cast<size_t>(m_wantedSlots.size()))
        return;
    m_slotPositions.assign(static_cast<size_t>(m_wantedSlots.size()), std::nullopt);
    if (revision != 0) {
        // Ids of messages long gone are forgotten once they outnumber the ones of now.
        if (m_idSlots.size() > 2 * m_playerPositions.size() + 1024)
            m_idSlots.clear();
        const auto& entries = m_playerPositions.entries();
        m_placedSlots.resize(entries.size());
        for (size_t i = 0; i < entries.size(); ++i) {
            if (const int slot = slotOfId(entries[i].first, i); slot >= 0)
                m_slotPositions[static_cast<size_t>(slot)] = entries[i].second; // a later entry wins
        }
    }
    m_slotsRevision = revision;
    m_slotsGeneration = m_wantedGeneration;
}

QCoro::Task<> ProximityMixer::reconcile()
{
    auto self = shared_from_this();
    // The pass keeps this room to its end, even if the state's room changes while it waits.
    const std::shared_ptr<Room> activeRoom = m_room;
    if (!activeRoom)
        co_return;

    std::uint64_t revision = 0; // no positions count
    if (m_positionsUpdatedAt) {
        using std::chrono::floor;
        using std::chrono::microseconds;
        // A time ahead of the clock (the clock was set back) counts as fresh.
        const auto age = floor<microseconds>(m_clock()) - floor<microseconds>(*m_positionsUpdatedAt);
        if (age <= kPositionsFreshFor)
            revision = m_playerPositions.revision();
    }

    const auto now = m_clock();
    const bool reconnected = std::exchange(m_reconnected, false);
    if (m_hearing.size() > 4 * static_cast<qsizetype>(m_requestedSubscriptions.size()) + 256)
        m_hearing.clear(); // publications long gone; the ones in range start their wait again

    const auto participants = activeRoom->remoteParticipants();
    // Identities come back every second: the keys wanted are those of the participants of now.
    if (m_identitySlots.size() > 2 * static_cast<qsizetype>(participants.size()) + 64)
        resetSlots();
    std::vector<int> participantSlots(participants.size(), -1);
    for (size_t i = 0; i < participants.size(); ++i) {
        if (participants[i])
            participantSlots[i] = slotOfIdentity(participants[i]->identity());
    }
    // Every volume of the pass comes from the positions as they are now, before any wait.
    fillSlots(revision);
    const std::optional<PlayerPosition> local = m_slotPositions[0];
    std::vector<double> volumes(participants.size(), 0.0);
    std::vector<double> heardVolumes(participants.size(), 0.0);
    m_nearPlayers.clear();
    for (size_t i = 0; i < participants.size(); ++i) {
        const int slot = participantSlots[i];
        if (slot < 0)
            continue;
        const double distance = proximityDistance(local, m_slotPositions[static_cast<size_t>(slot)]);
        volumes[i] = proximityVolumeAt(distance);
        if (volumes[i] <= 0)
            continue;
        const QString& key = m_slotKeys[static_cast<size_t>(slot)];
        const PlayerAudio audio = m_playerAudio.isEmpty() ? PlayerAudio{} : m_playerAudio.value(key);
        heardVolumes[i] = heardVolume(volumes[i], audio.gain, audio.muted, m_deafened);
        const auto& participant = *participants[i];
        m_nearPlayers.push_back(NearPlayer{participant.identity(), key, participant.name(), distance, volumes[i],
                                           heardVolumes[i], heardVolumes[i] > 0, participant.isSpeaking(), audio});
    }
    std::sort(m_nearPlayers.begin(), m_nearPlayers.end(), [](const NearPlayer& a, const NearPlayer& b) {
        return a.distance != b.distance ? a.distance < b.distance : a.identity < b.identity;
    });
    if (m_nearObserver)
        m_nearObserver(m_nearPlayers);

    for (size_t i = 0; i < participants.size(); ++i) {
        const auto& participant = participants[i];
        if (!participant)
            continue;
        const double volume = volumes[i];
        const double toApply = heardVolumes[i];
        // The walk reads the participant's own list in place; before its first wait it takes a
        // copy, because the list may change while the pass waits. A steady pass waits for nothing.
        const auto inPlace = participant->audioTrackPublicationsInPlace();
        std::vector<std::shared_ptr<RemoteTrackPublication>> held;
        for (size_t k = 0; k < inPlace.size(); ++k) {
            RemoteTrackPublication* const publication = held.empty() ? inPlace[k].get() : held[k].get();
            if (!publication)
                continue;
            const auto hold = [&]() -> const std::shared_ptr<RemoteTrackPublication>& {
                if (held.empty())
                    held.assign(inPlace.begin(), inPlace.end());
                return held[k];
            };
            // A failure anywhere in one publication's handling is dropped; the pass goes on.
            try {
                if (volume > 0) {
                    const QString sid = publication->sid();
                    auto entry = m_hearing.find(sid);
                    if (entry == m_hearing.end())
                        entry = m_hearing.insert(sid, Hearing{now, nullptr, 0, 0, {}});
                    const Hearing& hearing = *entry;
                    if (publication->subscriptionAllowed() && !publication->track()) {
                        if (m_requestedSubscriptions.contains(sid)) {
                            // Asked for, and the track has not come: after a while (at once after
                            // a reconnect, which may have lost the request) it is asked for again.
                            if (reconnected || unheardTooLong(hearing, now))
                                co_await askAgain(hold(), now);
                            continue;
                        }
                        if (now < hearing.retryAt)
                            continue; // the pause after withdrawing a request that went unanswered
                        m_requestedSubscriptions.insert(sid);
                        bool subscribed = false;
                        try {
                            co_await hold()->subscribe();
                            subscribed = true;
                        } catch (const std::exception&) {
                        }
                        if (!subscribed) {
                            // The next pass with the player in range asks again.
                            m_requestedSubscriptions.remove(sid);
                            continue;
                        }
                        // The wait for it may have changed what the mixer keeps.
                        entry = m_hearing.find(sid);
                        if (entry == m_hearing.end())
                            entry = m_hearing.insert(sid, Hearing{now, nullptr, 0, 0, {}});
                        entry->waitingSince = now;
                    }
                    // Usually no track yet: it arrives with its track-subscribed event, whose pass
                    // sets the volume.
                    auto track = publication->track();
                    if (!track)
                        continue;
                    Hearing* heardAt = &*entry;
                    if (!volumeApplied(*track, toApply)) {
                        hold();
                        co_await setTrackVolumeIfChanged(track, toApply);
                        // The wait may have changed what the mixer keeps.
                        const auto again = m_hearing.find(sid);
                        heardAt = again == m_hearing.end() || publication->track() != track ? nullptr : &*again;
                    }
                    if (heardAt) {
                        // A track that plays while its player publishes: its stream keeps delivering.
                        Hearing& heard = *heardAt;
                        const auto samples = track->samplesReceived();
                        const bool sameTrack = heard.track == track.get();
                        if (samples && sameTrack && *samples == heard.samples && !publication->muted()) {
                            if (unheardTooLong(heard, now))
                                co_await askAgain(hold(), now);
                        } else {
                            // Delivering (or muted, or a client that cannot tell): heard, as far
                            // as anyone can know; the next trouble starts from the first pause.
                            if (!samples || sameTrack)
                                heard.retries = 0;
                            heard.track = track.get();
                            heard.samples = samples.value_or(0);
                            heard.waitingSince = now;
                        }
                    }
                } else {
                    const QString sid = publication->sid();
                    const auto noted = publication->track();
                    // Only a publication that was asked for or heard has anything to forget.
                    if (m_requestedSubscriptions.remove(sid) || noted)
                        m_hearing.remove(sid);
                    if (noted && !volumeApplied(*noted, 0.0)) {
                        try {
                            hold();
                            co_await setTrackVolumeIfChanged(noted, 0.0);
                        } catch (const std::exception&) {
                            // Unsubscribing silences the track anyway.
                        }
                    }
                    if (publication->subscriptionAllowed() && publication->track())
                        co_await hold()->unsubscribe(); // a failure keeps the applied volume
                    if (noted)
                        m_appliedVolumes.remove(noted->mediaStreamTrackId());
                }
            } catch (const std::exception&) {
            }
        }
    }
}

bool ProximityMixer::unheardTooLong(const Hearing& hearing, WallClock::time_point now) const
{
    // A clock set back counts as no time gone by.
    return now - hearing.waitingSince > kUnheardFor;
}

QCoro::Task<> ProximityMixer::askAgain(std::shared_ptr<RemoteTrackPublication> publication, WallClock::time_point now)
{
    auto self = shared_from_this();
    const QString sid = publication->sid();
    auto& hearing = m_hearing[sid];
    const auto pause =
        std::min<std::chrono::seconds>(kFirstRetryPause * (1 << std::min(hearing.retries, 5)), kLongestRetryPause);
    hearing.retryAt = now + pause;
    hearing.waitingSince = now;
    hearing.track = nullptr;
    ++hearing.retries;
    ++m_resubscriptions;
    m_requestedSubscriptions.remove(sid);
    const auto noted = publication->track();
    co_await publication->unsubscribe(); // withdraws the request, or lets go of the silent track
    if (noted)
        m_appliedVolumes.remove(noted->mediaStreamTrackId());
}

bool ProximityMixer::volumeApplied(const RemoteAudioTrack& track, double volume) const
{
    const auto it = m_appliedVolumes.constFind(track.mediaStreamTrackId());
    return it != m_appliedVolumes.cend() && *it == volume;
}

QCoro::Task<> ProximityMixer::setTrackVolumeIfChanged(std::shared_ptr<RemoteAudioTrack> track, double volume)
{
    auto self = shared_from_this();
    const QString key = track->mediaStreamTrackId();
    if (const auto it = m_appliedVolumes.constFind(key); it != m_appliedVolumes.cend() && *it == volume)
        co_return;
    co_await track->setVolume(volume); // a failure goes to the caller, and nothing is recorded
    m_appliedVolumes.insert(key, volume);
}

void ProximityMixer::handleRoomEvent(const RoomEvent& event)
{
    switch (event.type) {
    case RoomEvent::Type::TrackUnsubscribed:
        if (event.publication)
            m_requestedSubscriptions.remove(event.publication->sid());
        if (event.track)
            m_appliedVolumes.remove(event.track->mediaStreamTrackId());
        apply();
        break;
    case RoomEvent::Type::TrackSubscribed:
        // Only audio is mixed; a video track needs no pass.
        if (std::dynamic_pointer_cast<RemoteAudioTrack>(event.track))
            apply();
        break;
    case RoomEvent::Type::TrackPublished:
        apply();
        break;
    case RoomEvent::Type::Reconnected:
        m_reconnected = true;
        apply();
        break;
    default:
        // Joins, leaves, mute and permission changes wait for the next timer tick.
        break;
    }
}

} // namespace tesselvoice
