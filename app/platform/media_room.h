#pragma once

// The media room client as the application sees it, in the LiveKit SDKs' vocabulary. The real
// client (plugins/livekit_room) and the test fake (tests/support/fake_room) both implement it.
//
// Every operation runs on the Qt main thread; implementations move their own callbacks onto it.
// Operations that can fail throw a tesselvoice::Failure (usually ServiceError with the client's text).
// Participants, publications and tracks are shared: the mixer copies the lists and holds entries
// across its waits, so an entry the room has since dropped must stay safe to call (and may fail).

#include "app/platform/failure.h"

#include <QCoroTask>
#include <QString>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <vector>

namespace tesselvoice {

struct AudioDevice {
    QString deviceId;
    QString label; // may be empty
    bool operator==(const AudioDevice&) const = default;
};

enum class TrackKind { Audio, Video };

class RemoteTrack {
public:
    virtual ~RemoteTrack() = default;
    [[nodiscard]] virtual TrackKind kind() const = 0;
    [[nodiscard]] virtual QString sid() const = 0;
    /// Names the underlying media track (the key of `appliedVolumes`).
    [[nodiscard]] virtual QString mediaStreamTrackId() const = 0;
};

class RemoteAudioTrack : public RemoteTrack {
public:
    [[nodiscard]] TrackKind kind() const override { return TrackKind::Audio; }
    /// 1.0 is the stream as sent, 0.0 silence, up to 2.0 (twice as loud; the summed output is
    /// limited so that it never clips). Completes when applied; may throw.
    virtual QCoro::Task<> setVolume(double volume) = 0;
    /// How many samples the track's stream has delivered so far, for telling a track that plays
    /// from one that has gone dead; none when the client cannot tell.
    [[nodiscard]] virtual std::optional<std::uint64_t> samplesReceived() const { return std::nullopt; }
};

class RemoteTrackPublication {
public:
    virtual ~RemoteTrackPublication() = default;
    [[nodiscard]] virtual QString sid() const = 0;
    [[nodiscard]] virtual TrackKind kind() const = 0;
    /// Whether the publisher lets this client receive the track.
    [[nodiscard]] virtual bool subscriptionAllowed() const = 0;
    /// The remote audio track once subscribed, otherwise null.
    [[nodiscard]] virtual std::shared_ptr<RemoteAudioTrack> track() const = 0;
    /// Whether the publisher has muted the track (it then sends nothing worth waiting for).
    [[nodiscard]] virtual bool muted() const { return false; }
    /// Completes once the request is sent, before the track exists; the track arrives later with a
    /// TrackSubscribed event. Does nothing when there is a track, subscription is not allowed, or
    /// a request is still outstanding (unsubscribe withdraws it).
    virtual QCoro::Task<> subscribe() = 0;
    /// Does nothing without a track or when not allowed; otherwise drops the track at once and raises
    /// TrackUnsubscribed later on the event loop. Without a track, a request still outstanding is
    /// withdrawn (no event: nothing was dropped), so that a later subscribe asks anew.
    virtual QCoro::Task<> unsubscribe() = 0;
};

class RemoteParticipant {
public:
    virtual ~RemoteParticipant() = default;
    [[nodiscard]] virtual QString sid() const = 0;
    [[nodiscard]] virtual QString identity() const = 0;
    [[nodiscard]] virtual std::vector<std::shared_ptr<RemoteTrackPublication>> audioTrackPublications() const = 0;
    /// The same publications in place, without a copy: the participant's own list, which changes
    /// only while the event loop runs (with a room event). A caller that waits copies first what it
    /// still needs afterwards.
    [[nodiscard]] virtual std::span<const std::shared_ptr<RemoteTrackPublication>> audioTrackPublicationsInPlace()
        const = 0;
    /// The display name the room gives the participant (the name in its access token); empty
    /// when it has none.
    [[nodiscard]] virtual QString name() const { return {}; }
    /// Whether the participant is talking now, as this client hears it. A change raises
    /// ActiveSpeakersChanged.
    [[nodiscard]] virtual bool isSpeaking() const { return false; }
};

struct RoomEvent {
    enum class Type {
        TrackPublished,    // participant, publication
        TrackSubscribed,   // participant, publication, track (audio or video)
        TrackUnsubscribed, // participant, publication, track (the dropped one)
        ParticipantConnected,
        ParticipantDisconnected,
        Disconnected,          // the server or the network ended the session for good; reason
        Reconnecting,          // the connection dropped and the client is trying to get it back
        Reconnected,           // it is back
        InputDeviceLost,       // the microphone in use stopped or went away; capture moved to the default; reason
        OutputDeviceLost,      // the same for the speakers or headphones
        AudioDevicesChanged,   // the system's audio devices changed (one came or went, the audio server came back)
        ActiveSpeakersChanged, // a remote participant started or stopped talking; read isSpeaking()
        Other,
    };
    RoomEvent() = default;
    RoomEvent(Type eventType, std::shared_ptr<RemoteParticipant> eventParticipant = {},
              std::shared_ptr<RemoteTrackPublication> eventPublication = {},
              std::shared_ptr<RemoteTrack> eventTrack = {}, QString eventReason = {})
        : type(eventType), participant(std::move(eventParticipant)), publication(std::move(eventPublication)),
          track(std::move(eventTrack)), reason(std::move(eventReason))
    {
    }

    Type type = Type::Other;
    std::shared_ptr<RemoteParticipant> participant;
    std::shared_ptr<RemoteTrackPublication> publication;
    std::shared_ptr<RemoteTrack> track;
    QString reason; // Disconnected, *DeviceLost: why, in the client's words
};

struct ParticipantEvent {
    enum class Type { SpeakingChanged, Other };
    Type type = Type::Other;
    bool speaking = false;
};

/// Ends an event subscription; completes when it has ended.
using CancelListen = std::function<QCoro::Task<>()>;

class LocalParticipant {
public:
    virtual ~LocalParticipant() = default;
    [[nodiscard]] virtual QString identity() const = 0;
    /// On: capture and publish the first time, unmute afterwards. Off: mute.
    virtual QCoro::Task<> setMicrophoneEnabled(bool enabled) = 0;
    /// The microphone's level after audio processing, from 0.0 (silence, or not capturing) to 1.0
    /// (full scale), over the last few frames; cheap enough to read many times a second. Whether
    /// the player is talking comes as ParticipantEvent::SpeakingChanged.
    [[nodiscard]] virtual double audioLevel() const { return 0.0; }
    virtual CancelListen listen(std::function<void(const ParticipantEvent&)> handler) = 0;
};

struct RoomOptions {
    bool autoSubscribe = false;
};

class Room {
public:
    virtual ~Room() = default;
    /// Completes when joined, or throws with the client's error text.
    virtual QCoro::Task<> connect(QString url, QString token, RoomOptions options) = 0;
    /// Present after a successful join.
    [[nodiscard]] virtual std::shared_ptr<LocalParticipant> localParticipant() const = 0;
    [[nodiscard]] virtual std::vector<std::shared_ptr<RemoteParticipant>> remoteParticipants() const = 0;
    /// The handler sees every room event, in arrival order, on the main thread.
    virtual CancelListen listen(std::function<void(const RoomEvent&)> handler) = 0;
    virtual QCoro::Task<> disconnect() = 0;
    /// Frees the client's resources without waiting; later calls fail or do nothing.
    virtual void release() = 0;

    virtual QCoro::Task<std::vector<AudioDevice>> audioInputDevices() = 0;
    virtual QCoro::Task<std::vector<AudioDevice>> audioOutputDevices() = 0;
    /// Capture switches to the device, also for a microphone published later.
    virtual QCoro::Task<> switchAudioInputDevice(QString deviceId) = 0;
    virtual QCoro::Task<> switchAudioOutputDevice(QString deviceId) = 0;
};

/// Creates room clients with default options; registered by the livekit_room plug-in.
class RoomFactory {
public:
    virtual ~RoomFactory() = default;
    [[nodiscard]] virtual std::unique_ptr<Room> createRoom() = 0;
};

} // namespace tesselvoice
