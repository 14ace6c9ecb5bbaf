#pragma once

// Decides, frame by frame on the capture thread, whether the microphone has anything to say. While
// the player is silent nothing goes to the engine's audio source, so the encoder does not run and
// nothing is sent (the far side's jitter buffer fades out as it does for a DTX pause). A frame is
// loud when its level stands above the noise floor (the quietest level of late, which creeps up
// slowly while the room is noisier and drops at once when it is quieter) and above a level that no
// voice is quieter than; the gate opens on the first loud frame and closes after a hang-over of
// quiet ones, so the pauses between words go out as they are. The last few frames before it opens
// are kept and go out first, so a word's soft beginning is not cut off.
//
// Behind audio processing, the gate also says when the processing may rest: while it is closed,
// nothing has been played for a while (so there is no echo to cancel and nothing for the echo
// canceller to learn) and the frame as captured is no louder than the quietest captured of late,
// processing it would only tell the gate again that nothing is said.
//
// No allocation and no lock: everything lives in the gate, which one thread owns.

#include "app/platform/audio_engine.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

namespace tesselvoice::livekit {

class SilenceGate {
public:
    /// The quietest level of late: follows quieter frames down at once and creeps up under louder
    /// ones, never past kHighestFloor.
    class NoiseFloor {
    public:
        /// Takes one frame's RMS; says whether it stands above the floor (as it was before it).
        bool loud(double rms);
        [[nodiscard]] double level() const { return m_level; }

    private:
        double m_level = kHighestFloor;
    };

    struct Options {
        /// Frames kept while closed and sent ahead of the one that opens the gate. Besides a word's soft
        /// beginning, they fill the far side's jitter buffer at once after a pause: with 150 ms a
        /// word after silence reached a far side 4-13 ms later than with every frame sent, without
        /// them 77 ms later, with 50 ms 53 ms later.
        int lookBackFrames = 15;
        /// Quiet frames after the last loud one before the gate closes.
        int hangoverFrames = 50;
    };

    static constexpr int kMaxLookBackFrames = 30;
    /// RMS, in samples of full scale 32767, that a frame must exceed to count as loud whatever the
    /// floor (about -70 dBFS: under it is a muted or unplugged microphone, or digital silence).
    static constexpr double kQuietest = 10.0;
    /// The highest the noise floor is taken to be (about -50 dBFS), so that a steady loud sound
    /// (a held tone, a voice that never pauses) never becomes the floor and gets shut out.
    static constexpr double kHighestFloor = 100.0;
    /// How far above the floor a loud frame stands (6 dB).
    static constexpr double kAboveFloor = 2.0;
    /// How fast the floor creeps up while every frame is louder: 10 dB in about ten seconds.
    static constexpr double kFloorRisePerFrame = 1.00115;

    SilenceGate() : SilenceGate(Options{}) {}
    explicit SilenceGate(Options options);

    /// Takes one frame of media::kFrameSamples samples and calls `send` with each frame to hand to
    /// the engine now, oldest first: none while the gate stays closed (the frame is kept for the
    /// look-back), the look-back and then this frame when it opens, this frame while it is open.
    /// A frame of another size is passed through as it is and leaves the gate as it was.
    template <class Send>
    void push(std::span<const int16_t> frame, Send&& send)
    {
        if (frame.size() != media::kFrameSamples) {
            send(frame);
            return;
        }
        const bool wasOpen = m_open;
        take(m_floor.loud(level(frame)));
        if (m_open) {
            if (!wasOpen)
                for (int i = 0; i < m_held; ++i)
                    send(std::span<const int16_t>(
                        m_lookBack[(m_next + kMaxLookBackFrames - m_held + i) % kMaxLookBackFrames]));
            m_held = 0;
            send(frame);
        } else
            hold(frame);
    }

    /// For a gate behind processing, once per captured frame before it is processed: whether the
    /// processing may skip it (the gate is closed and `captured` is no louder than the quietest
    /// captured frames of late). The caller, who knows what was played, adds that condition. A
    /// frame it skips goes to rest() instead of push().
    bool mayRest(std::span<const int16_t> captured);
    /// In place of push() for a frame the processing skipped: a quiet frame, held as silence.
    void rest();

    [[nodiscard]] bool isOpen() const { return m_open; }

    /// RMS of one frame, in samples of full scale.
    static double level(std::span<const int16_t> frame);

private:
    void take(bool loud);
    void hold(std::span<const int16_t> frame);

    Options m_options;
    bool m_open = true; // the first frames go out: the engine starts its stream with them
    int m_quietFrames = 0;
    NoiseFloor m_floor;         // of the frames pushed (processed)
    NoiseFloor m_capturedFloor; // of the frames as captured, before processing
    std::array<std::array<int16_t, media::kFrameSamples>, kMaxLookBackFrames> m_lookBack{};
    int m_next = 0; // where the next held frame goes
    int m_held = 0; // how many of the newest held frames count as look-back
};

} // namespace tesselvoice::livekit
