#pragma once

// The other participants of a room as the client keeps them: each with its publications (of
// every kind), and a publication with its track once subscribed. An audio track is decoded by the
// engine straight into a playout stream of the audio engine's mix.
//
// Internal to the plug-in.

#include "app/platform/audio_engine.h"
#include "app/platform/media_room.h"
#include "ffi_client.h"
#include "owned_handle.h"
#include "voice_activity.h"

#include <QDeadlineTimer>
#include <QString>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <vector>

namespace tesselvoice::livekit {

class RoomCore;

class LkAudioTrack final : public RemoteAudioTrack {
public:
    LkAudioTrack(std::shared_ptr<FfiClient> client, QString sid, OwnedHandle track);
    ~LkAudioTrack() override;

    [[nodiscard]] QString sid() const override { return m_sid; }
    [[nodiscard]] QString mediaStreamTrackId() const override { return m_mediaId; }
    QCoro::Task<> setVolume(double volume) override;
    [[nodiscard]] std::optional<std::uint64_t> samplesReceived() const override { return m_received->load(); }

    /// Decodes the track at 48 kHz mono into a new stream of the audio engine's mix, silent until
    /// setVolume.
    void startPlayout(media::AudioEngine& audio);
    /// Leaves the mix at once and lets go of the engine's objects; it no longer talks.
    void stop();

    /// Whether someone talks in what the track decodes, as the main thread last heard it.
    [[nodiscard]] bool speaking() const { return m_speaking; }
    /// Called on the main thread each time speaking() changes (not for stop()).
    void setSpeakingHandler(std::function<void()> handler) { m_onSpeaking = std::move(handler); }

private:
    std::shared_ptr<FfiClient> m_client;
    QString m_sid;
    OwnedHandle m_track;
    QString m_mediaId;
    OwnedHandle m_stream;
    std::shared_ptr<media::PlayoutStream> m_playout;
    // Written by the engine's thread that hands the decoded frames over, read on the main thread.
    std::shared_ptr<std::atomic<std::uint64_t>> m_received = std::make_shared<std::atomic<std::uint64_t>>(0);

    /// Takes the detector's word on the main thread.
    void updateSpeaking();
    struct SpeakingRelay;
    std::shared_ptr<VoiceActivity> m_activity = std::make_shared<VoiceActivity>();
    std::shared_ptr<SpeakingRelay> m_relay;
    std::function<void()> m_onSpeaking;
    bool m_speaking = false;
};

class LkVideoTrack final : public RemoteTrack {
public:
    LkVideoTrack(QString sid, OwnedHandle track) : m_sid(std::move(sid)), m_track(std::move(track)) {}
    [[nodiscard]] TrackKind kind() const override { return TrackKind::Video; }
    [[nodiscard]] QString sid() const override { return m_sid; }
    [[nodiscard]] QString mediaStreamTrackId() const override
    {
        return QStringLiteral("%1/%2").arg(m_sid).arg(m_track.id());
    }
    void stop() { m_track.reset(); }

private:
    QString m_sid;
    OwnedHandle m_track;
};

class LkPublication final : public RemoteTrackPublication, public std::enable_shared_from_this<LkPublication> {
public:
    LkPublication(std::weak_ptr<RoomCore> core, const proto::OwnedTrackPublication& owned);

    [[nodiscard]] QString sid() const override { return m_sid; }
    [[nodiscard]] TrackKind kind() const override { return m_kind; }
    [[nodiscard]] bool subscriptionAllowed() const override { return m_retryPause.hasExpired(); }
    [[nodiscard]] std::shared_ptr<RemoteAudioTrack> track() const override { return m_track; }
    [[nodiscard]] const std::shared_ptr<LkAudioTrack>& audioTrack() const { return m_track; }
    [[nodiscard]] bool muted() const override { return m_muted; }
    QCoro::Task<> subscribe() override;
    QCoro::Task<> unsubscribe() override;

    /// The engine could not complete a subscription (a publisher withholding the track leaves
    /// the request standing instead, to be served once allowed). The request is over; the
    /// publication is not to be asked for for a pause that doubles with each failure in a row,
    /// from a second up to a minute, so that a track the engine cannot take is not asked for
    /// again and again without end. A failure of a request already withdrawn is none of ours,
    /// and letting go of the publication starts the count again: a player walking in and out
    /// while requests are on their way must not build up a pause of a minute.
    void subscriptionFailed();
    /// Whether a subscription failure now would end a request of ours.
    [[nodiscard]] bool requested() const { return m_requested; }
    void setMuted(bool muted) { m_muted = muted; }
    void attach(std::shared_ptr<LkAudioTrack> track);
    std::shared_ptr<LkAudioTrack> dropTrack();
    void teardown();

private:
    void setSubscribed(RoomCore& core, bool subscribe);
    /// Sends the subscription asked for, or, within a second of letting go of the track, once
    /// that second is over.
    void requestTrack(RoomCore& core);

    std::weak_ptr<RoomCore> m_core;
    QString m_sid;
    TrackKind m_kind;
    OwnedHandle m_handle;
    QDeadlineTimer m_retryPause{0}; // expired: subscription allowed
    int m_failuresInARow = 0;
    std::shared_ptr<LkAudioTrack> m_track;
    bool m_muted = false;
    bool m_requested = false;             // asked for (sent or waiting to be), no unsubscribe since
    bool m_sendPending = false;           // asked for within the pause after an unsubscribe, not sent yet
    QDeadlineTimer m_resubscribeAfter{0}; // not expired: an unsubscribe went out less than a second ago
};

class LkRemoteParticipant final : public RemoteParticipant {
public:
    LkRemoteParticipant(OwnedHandle handle, const proto::ParticipantInfo& info);

    [[nodiscard]] QString sid() const override { return m_sid; }
    [[nodiscard]] QString identity() const override { return m_identity; }
    [[nodiscard]] QString name() const override { return m_name; }
    [[nodiscard]] bool isSpeaking() const override { return m_speaking; }
    [[nodiscard]] std::vector<std::shared_ptr<RemoteTrackPublication>> audioTrackPublications() const override;
    [[nodiscard]] std::span<const std::shared_ptr<RemoteTrackPublication>> audioTrackPublicationsInPlace()
        const override
    {
        return m_audio;
    }

    std::shared_ptr<LkPublication> find(const QString& sid) const;
    void add(std::shared_ptr<LkPublication> publication);
    void remove(const std::shared_ptr<LkPublication>& publication);
    void teardown();
    /// Whether any of its audio tracks talks now; true when that differs from isSpeaking() so far,
    /// which it then becomes.
    bool updateSpeaking();

    [[nodiscard]] const std::vector<std::shared_ptr<LkPublication>>& publications() const { return m_publications; }

private:
    std::vector<std::shared_ptr<LkPublication>> m_publications;   // every kind
    std::vector<std::shared_ptr<RemoteTrackPublication>> m_audio; // the audio ones, in the same order
    OwnedHandle m_handle;
    QString m_sid;
    QString m_identity;
    QString m_name;
    bool m_speaking = false;
};

} // namespace tesselvoice::livekit
