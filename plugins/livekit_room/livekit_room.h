#pragma once

// The media room client over the LiveKit engine library. Everything runs on the Qt main thread;
// the engine's callbacks are moved onto it, decoded audio goes straight from the engine's threads
// into the audio engine's playout streams, and captured frames from the capture thread straight
// into the engine.
//
// The microphone is cleaned up on its way out: WebRTC's audio processing module (echo
// cancellation, noise suppression, high-pass filter) runs on each captured frame on the capture
// thread, with what the audio engine plays as the echo canceller's far end (its playout tap, on
// the playout thread). It is made when the microphone is first published; when the engine library
// cannot make it, the microphone goes out unprocessed. The engine's audio source does no
// processing of its own, so nothing is done twice.
//
// ClientOptions::audioProcessing turns that processing off: for a source whose signal must arrive
// as it was made, and for hearing or measuring the difference.

#include "app/platform/audio_engine.h"
#include "app/platform/media_room.h"
#include "client_options.h"

#include <QString>

#include <cstdint>
#include <functional>
#include <memory>

namespace tesselvoice::livekit {

class RoomCore;

class LiveKitRoom : public Room {
public:
    LiveKitRoom(std::shared_ptr<media::AudioEngine> audio, ClientOptions options = {});
    ~LiveKitRoom() override;
    LiveKitRoom(const LiveKitRoom&) = delete;
    LiveKitRoom& operator=(const LiveKitRoom&) = delete;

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

protected:
    /// A core made beforehand, for a subclass that drives it beside the Room contract (the
    /// devstack's simulated players, through the plug-in's internal room_core.h).
    struct SharedCore {
        std::shared_ptr<RoomCore> core;
    };
    explicit LiveKitRoom(SharedCore shared);

private:
    std::shared_ptr<RoomCore> m_core;
};

class LiveKitRoomFactory final : public RoomFactory {
public:
    /// Rooms that play and capture through `audio`. Without an audio engine (none was registered
    /// before the plug-in) each room it makes refuses to join, saying so.
    LiveKitRoomFactory(std::shared_ptr<media::AudioEngine> audio, ClientOptions options = {})
        : m_audio(std::move(audio)), m_options(std::move(options))
    {
    }
    [[nodiscard]] std::unique_ptr<Room> createRoom() override;
    /// What every room it makes is made with.
    [[nodiscard]] const ClientOptions& options() const { return m_options; }

private:
    std::shared_ptr<media::AudioEngine> m_audio;
    ClientOptions m_options;
};

/// What became of the microphone frames handed to the engine so far, in this whole process.
struct SentFrames {
    uint64_t sent = 0;      ///< accepted by the engine
    uint64_t completed = 0; ///< reported done by the engine, refused ones included
    uint64_t refused = 0;   ///< rejected at once, or reported failed
};
/// Zero before the engine is first loaded.
[[nodiscard]] SentFrames sentMicrophoneFrames();
/// CPU time the engine's echo canceller and noise suppressor have taken in this whole process, on
/// the audio threads that call them, since this was first called (the first call gives zero).
[[nodiscard]] double audioProcessingCpuSeconds();
/// Microphone frames that went through the echo canceller and noise suppressor in this process.
[[nodiscard]] uint64_t processedMicrophoneFrames();

} // namespace tesselvoice::livekit
