#pragma once

// A media room in memory that keeps the room client's contract the way the mixer relies on it:
//
// - subscribe() completes once "sent", before the track exists; the track arrives later on the
//   event loop together with a TrackSubscribed event;
// - unsubscribe() drops the track at once and raises TrackUnsubscribed later on the event loop;
//   without a track it withdraws a request whose track has not come;
// - both do nothing without/with a track as the contract says, and when subscription is not allowed;
// - any media call can be made to fail, or to wait until the test lets it go;
// - the participant and publication lists can change at any time, also while a call waits.
//
// Every media call is recorded, in order, so tests can assert on exactly what the room was asked.
// Objects are shared like the real client's: an entry the room has dropped stays safe to call.

#include "app/platform/media_room.h"

#include <QObject>
#include <QString>

#include <coroutine>
#include <cstdint>
#include <memory>
#include <optional>
#include <ostream>
#include <span>
#include <vector>

namespace tesselvoice::test {

class FakeRoom;

/// One call of the room's media API as the fake saw it.
struct MediaCall {
    enum class Kind {
        Connect, // target: server address
        Disconnect,
        SetMicrophoneEnabled, // value: 1 on, 0 off
        ListAudioInputs,
        ListAudioOutputs,
        SwitchAudioInput,  // target: device id
        SwitchAudioOutput, // target: device id
        Subscribe,         // target: publication sid
        Unsubscribe,       // target: publication sid
        SetVolume,         // target: media track id; value: volume
    };
    Kind kind = Kind::Subscribe;
    QString target;
    double value = 0;

    bool operator==(const MediaCall&) const = default;
};
void PrintTo(const MediaCall& call, std::ostream* out);
void PrintTo(MediaCall::Kind kind, std::ostream* out);

MediaCall subscribeCall(const QString& sid);
MediaCall unsubscribeCall(const QString& sid);
MediaCall volumeCall(const QString& mediaTrackId, double volume);

class FakeAudioTrack : public RemoteAudioTrack {
public:
    FakeAudioTrack(std::weak_ptr<FakeRoom> room, QString sid, QString mediaTrackId);
    [[nodiscard]] QString sid() const override { return m_sid; }
    [[nodiscard]] QString mediaStreamTrackId() const override { return m_mediaTrackId; }
    QCoro::Task<> setVolume(double volume) override;

    /// The volume last applied; none before the first call succeeded.
    [[nodiscard]] std::optional<double> volume() const { return m_volume; }
    [[nodiscard]] std::optional<std::uint64_t> samplesReceived() const override { return m_samples; }
    /// What the track's stream has delivered so far (none: the room cannot tell, the default).
    void setSamplesReceived(std::optional<std::uint64_t> samples) { m_samples = samples; }

private:
    std::weak_ptr<FakeRoom> m_room;
    QString m_sid;
    QString m_mediaTrackId;
    std::optional<double> m_volume;
    std::optional<std::uint64_t> m_samples;
};

class FakeVideoTrack : public RemoteTrack {
public:
    FakeVideoTrack(QString sid, QString mediaTrackId) : m_sid(std::move(sid)), m_mediaTrackId(std::move(mediaTrackId))
    {
    }
    [[nodiscard]] TrackKind kind() const override { return TrackKind::Video; }
    [[nodiscard]] QString sid() const override { return m_sid; }
    [[nodiscard]] QString mediaStreamTrackId() const override { return m_mediaTrackId; }

private:
    QString m_sid;
    QString m_mediaTrackId;
};

class FakeParticipant;

class FakePublication : public RemoteTrackPublication, public std::enable_shared_from_this<FakePublication> {
public:
    FakePublication(std::weak_ptr<FakeRoom> room, std::weak_ptr<FakeParticipant> participant, QString sid);

    [[nodiscard]] QString sid() const override { return m_sid; }
    [[nodiscard]] TrackKind kind() const override { return TrackKind::Audio; }
    [[nodiscard]] bool subscriptionAllowed() const override { return m_allowed; }
    [[nodiscard]] std::shared_ptr<RemoteAudioTrack> track() const override { return m_track; }
    [[nodiscard]] bool muted() const override { return m_muted; }
    void setMuted(bool muted) { m_muted = muted; }
    QCoro::Task<> subscribe() override;
    QCoro::Task<> unsubscribe() override;

    /// The server grants or withdraws the permission. Withdrawing it drops a present track and
    /// raises TrackUnsubscribed, as the server would.
    void setSubscriptionAllowed(bool allowed);
    /// The id of the media track the next subscription brings; by default the same for every
    /// subscription of this publication ("<sid>-media"), so a track that comes back is recognisable.
    void setMediaTrackId(QString id) { m_mediaTrackId = std::move(id); }
    /// The track the room currently plays for this publication, if any.
    [[nodiscard]] std::shared_ptr<FakeAudioTrack> fakeTrack() const { return m_track; }
    /// A subscription was requested and its track has not arrived yet.
    [[nodiscard]] bool trackPending() const { return m_pending; }
    /// Brings the requested track now (the room does it on its own unless told otherwise).
    void deliverTrack();

private:
    friend class FakeRoom;
    friend class FakeParticipant;
    std::weak_ptr<FakeRoom> m_room;
    std::weak_ptr<FakeParticipant> m_participant;
    QString m_sid;
    QString m_mediaTrackId;
    bool m_allowed = true;
    bool m_pending = false;
    bool m_muted = false;
    std::shared_ptr<FakeAudioTrack> m_track;
};

class FakeParticipant : public RemoteParticipant, public std::enable_shared_from_this<FakeParticipant> {
public:
    FakeParticipant(std::weak_ptr<FakeRoom> room, QString sid, QString identity);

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

    /// The display name its token gives it (none by default).
    void setName(QString name) { m_name = std::move(name); }
    /// Starts or stops talking at once; a change raises ActiveSpeakersChanged later on the loop.
    void setSpeaking(bool speaking);

    /// Adds an audio publication without an event (as found when joining).
    std::shared_ptr<FakePublication> addAudioPublication(const QString& sid, bool subscriptionAllowed = true);
    /// Adds an audio publication and raises TrackPublished, as a participant publishing does.
    std::shared_ptr<FakePublication> publishAudio(const QString& sid);
    void removePublication(const QString& sid);
    [[nodiscard]] std::shared_ptr<FakePublication> publication(const QString& sid) const;
    [[nodiscard]] const std::vector<std::shared_ptr<FakePublication>>& publications() const { return m_publications; }

private:
    std::weak_ptr<FakeRoom> m_room;
    QString m_sid;
    QString m_identity;
    QString m_name;
    bool m_speaking = false;
    std::vector<std::shared_ptr<FakePublication>> m_publications;
    std::vector<std::shared_ptr<RemoteTrackPublication>> m_audio; // the same, as the contract hands them
};

class FakeLocalParticipant : public LocalParticipant {
public:
    FakeLocalParticipant(std::weak_ptr<FakeRoom> room, QString identity);
    [[nodiscard]] QString identity() const override { return m_identity; }
    QCoro::Task<> setMicrophoneEnabled(bool enabled) override;
    [[nodiscard]] double audioLevel() const override { return m_microphoneEnabled ? m_level : 0.0; }
    CancelListen listen(std::function<void(const ParticipantEvent&)> handler) override;

    [[nodiscard]] bool microphoneEnabled() const { return m_microphoneEnabled; }
    /// What the microphone hears, as its frames would say it: the level (read while the
    /// microphone is on, 0 otherwise) and whether that is speech. Speaking is heard only while the
    /// microphone is on: a change raises SpeakingChanged later on the loop, and so does switching
    /// the microphone off while speaking, or on again.
    void setHeard(double level, bool speaking);
    [[nodiscard]] bool speaking() const { return m_microphoneEnabled && m_speaking; }
    /// The level alone, the speech as it was.
    void setAudioLevel(double level) { setHeard(level, m_speaking); }
    /// Delivers `event` to the listeners later on the event loop.
    void raiseEvent(const ParticipantEvent& event);
    [[nodiscard]] int listenerCount() const { return static_cast<int>(m_listeners.size()); }

private:
    std::weak_ptr<FakeRoom> m_room;
    QString m_identity;
    bool m_microphoneEnabled = false;
    double m_level = 0.0;
    bool m_speaking = false;
    int m_nextListener = 0;
    std::vector<std::pair<int, std::function<void(const ParticipantEvent&)>>> m_listeners;
};

class FakeRoom : public Room, public std::enable_shared_from_this<FakeRoom> {
public:
    static std::shared_ptr<FakeRoom> create(QString localIdentity = QStringLiteral("local"));
    ~FakeRoom() override;

    // ---- the scene --------------------------------------------------------------------------
    /// Adds a remote participant without an event (already there when joining, or a join the
    /// mixer learns of on its next pass).
    std::shared_ptr<FakeParticipant> addParticipant(const QString& identity);
    void removeParticipant(const std::shared_ptr<FakeParticipant>& participant);
    [[nodiscard]] const std::vector<std::shared_ptr<FakeParticipant>>& participants() const { return m_participants; }
    [[nodiscard]] std::shared_ptr<FakeLocalParticipant> fakeLocalParticipant() const { return m_local; }
    void setAudioDevices(std::vector<AudioDevice> inputs, std::vector<AudioDevice> outputs);

    // ---- behaviour of the media calls -------------------------------------------------------
    /// Calls of `kind` (only those on `target`, when given) fail with `text`, `times` times or,
    /// with -1, until clearFailures(). A failing call changes nothing.
    void failCalls(MediaCall::Kind kind, QString text = QStringLiteral("media call failed"), QString target = {},
                   int times = -1);
    void clearFailures() { m_failures.clear(); }
    /// Calls of `kind` wait, once recorded, until releaseHeld() or failHeld(); their effect is
    /// applied when they go on. A call left waiting keeps its flow and the room alive: tests let
    /// every held call go before they end.
    void holdCalls(MediaCall::Kind kind);
    void stopHolding() { m_holding.clear(); }
    /// Calls that are waiting now.
    [[nodiscard]] int heldCount() const { return static_cast<int>(m_held.size()); }
    [[nodiscard]] std::vector<MediaCall> heldCalls() const;
    /// Lets every waiting call go on (later on the event loop, as a reply from the server would).
    void releaseHeld();
    /// Makes every waiting call fail with `text` (later on the event loop).
    void failHeld(const QString& text = QStringLiteral("media call failed"));
    /// The next `times` reads of the remote participants fail (a failure outside any publication).
    void failParticipantList(int times) { m_participantListFailures = times; }
    /// Off: requested tracks arrive only when a test calls FakePublication::deliverTrack().
    void setAutoDeliverTracks(bool on) { m_autoDeliver = on; }

    // ---- what happened ----------------------------------------------------------------------
    [[nodiscard]] const std::vector<MediaCall>& calls() const { return m_calls; }
    /// The recorded calls of these kinds only, in order.
    [[nodiscard]] std::vector<MediaCall> calls(std::initializer_list<MediaCall::Kind> kinds) const;
    /// Subscribe, unsubscribe and volume calls: what the mixer asks of the room.
    [[nodiscard]] std::vector<MediaCall> mixerCalls() const;
    void clearCalls() { m_calls.clear(); }
    [[nodiscard]] int listenerCount() const { return static_cast<int>(m_listeners.size()); }
    /// How often the remote participants were listed (the mixer lists them once per pass).
    [[nodiscard]] int participantListReads() const { return m_participantListReads; }
    /// After release() every new media call fails, as the client's do.
    [[nodiscard]] bool released() const { return m_released; }
    [[nodiscard]] bool joined() const { return m_joined; }
    [[nodiscard]] const std::optional<RoomOptions>& joinedWith() const { return m_options; }
    [[nodiscard]] const QString& joinedToken() const { return m_token; }
    [[nodiscard]] const QString& selectedInput() const { return m_selectedInput; }
    [[nodiscard]] const QString& selectedOutput() const { return m_selectedOutput; }

    /// Delivers `event` to every listener later on the event loop, in the order raised.
    void raiseEvent(RoomEvent event);

    // ---- Room -------------------------------------------------------------------------------
    QCoro::Task<> connect(QString url, QString token, RoomOptions options) override;
    [[nodiscard]] std::shared_ptr<LocalParticipant> localParticipant() const override;
    [[nodiscard]] std::vector<std::shared_ptr<RemoteParticipant>> remoteParticipants() const override;
    CancelListen listen(std::function<void(const RoomEvent&)> handler) override;
    QCoro::Task<> disconnect() override;
    void release() override;
    QCoro::Task<std::vector<AudioDevice>> audioInputDevices() override;
    QCoro::Task<std::vector<AudioDevice>> audioOutputDevices() override;
    QCoro::Task<> switchAudioInputDevice(QString deviceId) override;
    QCoro::Task<> switchAudioOutputDevice(QString deviceId) override;

private:
    friend class FakeAudioTrack;
    friend class FakePublication;
    friend class FakeParticipant;
    friend class FakeLocalParticipant;

    struct Held {
        MediaCall call;
        std::coroutine_handle<> waiter;
        std::optional<QString> failure;
    };
    /// What a media call awaits: records it, then fails, waits or goes straight on. Kept in a
    /// named local by the calls: GCC 12 destroys a temporary inside a co_await expression twice.
    class Gate {
    public:
        Gate(FakeRoom& room, MediaCall call);
        [[nodiscard]] bool await_ready() const noexcept { return !m_held; }
        void await_suspend(std::coroutine_handle<> waiter);
        void await_resume();

    private:
        FakeRoom* m_room;
        std::optional<QString> m_failure;
        std::shared_ptr<Held> m_held;
    };
    struct Failure {
        MediaCall::Kind kind;
        QString text;
        QString target;
        int times;
    };

    FakeRoom();
    Gate gate(MediaCall call) { return Gate(*this, std::move(call)); }
    void later(std::function<void()> work);
    [[nodiscard]] bool holding(MediaCall::Kind kind) const;

    QObject m_loop; // queued work dies with the room
    std::shared_ptr<FakeLocalParticipant> m_local;
    std::vector<std::shared_ptr<FakeParticipant>> m_participants;
    std::vector<AudioDevice> m_inputs;
    std::vector<AudioDevice> m_outputs;
    std::vector<MediaCall> m_calls;
    std::vector<Failure> m_failures;
    std::vector<MediaCall::Kind> m_holding;
    std::vector<std::shared_ptr<Held>> m_held;
    std::vector<std::pair<int, std::function<void(const RoomEvent&)>>> m_listeners;
    int m_nextListener = 0;
    int m_nextParticipant = 0;
    mutable int m_participantListReads = 0;
    mutable int m_participantListFailures = 0;
    bool m_autoDeliver = true;
    bool m_joined = false;
    bool m_released = false;
    std::optional<RoomOptions> m_options;
    QString m_token;
    QString m_selectedInput;
    QString m_selectedOutput;
};

/// Hands out one prepared room, then fresh ones.
class FakeRoomFactory : public RoomFactory {
public:
    explicit FakeRoomFactory(std::shared_ptr<FakeRoom> next = {}) : m_next(std::move(next)) {}
    [[nodiscard]] std::unique_ptr<Room> createRoom() override;
    void setNext(std::shared_ptr<FakeRoom> next) { m_next = std::move(next); }
    /// Every room handed out, in order.
    [[nodiscard]] const std::vector<std::shared_ptr<FakeRoom>>& created() const { return m_created; }

private:
    std::shared_ptr<FakeRoom> m_next;
    std::vector<std::shared_ptr<FakeRoom>> m_created;
};

} // namespace tesselvoice::test
