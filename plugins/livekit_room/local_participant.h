#pragma once

// The program's own participant in a room: its microphone (capture from the audio engine, cleaned
// up by the room's audio processing on the capture thread, into an engine audio source published
// as one track), mute, and whether it is speaking.
//
// Internal to the plug-in: outside it, only devstack and tests include it.

#include "app/platform/media_room.h"
#include "owned_handle.h"
#include "voice_activity.h"

#include <QString>

#include <functional>
#include <map>
#include <memory>

namespace tesselvoice::livekit {

class RoomCore;

class LkLocalParticipant final : public LocalParticipant {
public:
    LkLocalParticipant(std::weak_ptr<RoomCore> core, OwnedHandle handle, QString identity);

    [[nodiscard]] QString identity() const override { return m_identity; }
    QCoro::Task<> setMicrophoneEnabled(bool enabled) override;
    /// From the frames as they go out, after audio processing; 0 while not capturing.
    [[nodiscard]] double audioLevel() const override { return m_activity->level(); }
    CancelListen listen(std::function<void(const ParticipantEvent&)> handler) override;

    /// Whether the microphone hears speech, from the same frames; raises SpeakingChanged.
    [[nodiscard]] bool speaking() const { return m_speaking; }
    void stopCapture();
    void teardown();
    void setSelf(std::weak_ptr<LocalParticipant> self) { m_self = std::move(self); }

    void setSubscriptionPermission(RoomCore& core, bool allowEveryone);
    static QCoro::Task<> republish(std::shared_ptr<LkLocalParticipant> self);

private:
    std::shared_ptr<LocalParticipant> shared() const { return m_self.lock(); }
    void setSpeaking(bool speaking);
    /// What the main thread runs when the frames may tell another story: speaking only while
    /// capturing.
    std::function<void()> speakingCheck();
    void postSpeaking();

    static QCoro::Task<> cancel(std::weak_ptr<LkLocalParticipant> weak, int id);
    static QCoro::Task<> setMicrophone(std::shared_ptr<LkLocalParticipant> self, bool enabled);
    void mute(RoomCore& core, bool muted);
    void startCapture(RoomCore& core);
    QCoro::Task<> publish(std::shared_ptr<RoomCore> core);

    std::weak_ptr<RoomCore> m_core;
    std::weak_ptr<LocalParticipant> m_self;
    OwnedHandle m_handle;
    QString m_identity;
    OwnedHandle m_source;
    OwnedHandle m_track;
    OwnedHandle m_publication;
    QString m_publicationSid;
    bool m_published = false;
    bool m_publishing = false;
    bool m_wanted = false; // what the last setMicrophoneEnabled asked for
    bool m_capturing = false;
    bool m_tapped = false; // the playout tap is ours to clear
    bool m_speaking = false;
    // Fed by the capture thread while capturing; reset by the main thread once capture stopped.
    std::shared_ptr<VoiceActivity> m_activity = std::make_shared<VoiceActivity>();
    std::map<int, std::function<void(const ParticipantEvent&)>> m_listeners;
    int m_nextListener = 1;
};

} // namespace tesselvoice::livekit
