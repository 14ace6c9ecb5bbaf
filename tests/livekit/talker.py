"""A talker on LiveKit's own Python SDK (the same engine library as ours, driven by other code): it
joins a room, publishes a microphone fed in real time, and says a tone when told to, so that a test
or a benchmark can tell how our client hears someone start and stop talking.

    talker.py URL TOKEN [AMPLITUDE]

Commands on standard input, one a line:
    speak             a steady 440 Hz tone (AMPLITUDE of full scale, 0.3 unless given)
    syllables ON OFF  the tone in syllables of ON ms with pauses of OFF ms, as a voice comes and goes
    silence           digital silence
    mute / unmute     mutes the published track (the tone, if any, goes on underneath) or unmutes it
    quit              leaves the room and ends
Lines on standard output:
    published         the microphone is in the room (fed with silence)
    spoke NS          the first frame of a tone went to the engine, at CLOCK_MONOTONIC NS
    silent NS         the first silent frame after a tone went to the engine, at NS
"""

import asyncio
import math
import sys
import time

import numpy as np
from livekit import rtc

RATE = 48000
FRAME = RATE // 100


def say(line: str) -> None:
    print(line, flush=True)


async def main(url: str, token: str, amplitude: float) -> None:
    room = rtc.Room()
    await room.connect(url, token, rtc.RoomOptions(auto_subscribe=False))
    source = rtc.AudioSource(RATE, 1, queue_size_ms=0)
    track = rtc.LocalAudioTrack.create_audio_track("microphone", source)
    options = rtc.TrackPublishOptions(source=rtc.TrackSource.SOURCE_MICROPHONE, dtx=True)
    await room.local_participant.publish_track(track, options)
    say("published")

    mode = {"kind": "silence", "on": 0, "off": 0}
    done = asyncio.Event()

    async def commands() -> None:
        loop = asyncio.get_running_loop()
        while True:
            line = await loop.run_in_executor(None, sys.stdin.readline)
            words = line.split()
            if not line or words == ["quit"]:
                done.set()
                return
            if words == ["speak"]:
                mode.update(kind="tone", on=0, off=0)
            elif len(words) == 3 and words[0] == "syllables":
                mode.update(kind="tone", on=int(words[1]), off=int(words[2]))
            elif words == ["silence"]:
                mode.update(kind="silence")
            elif words == ["mute"]:
                track.mute()
            elif words == ["unmute"]:
                track.unmute()

    async def feed() -> None:
        frame = rtc.AudioFrame.create(RATE, 1, FRAME)
        samples = np.frombuffer(frame.data, dtype=np.int16)
        phase = 0
        started = 0  # frame index the tone started at
        index = 0
        sounding = False
        next_at = time.monotonic()
        while not done.is_set():
            loud = False
            if mode["kind"] == "tone":
                if not sounding:
                    started = index
                on, off = mode["on"] // 10, mode["off"] // 10
                loud = on == 0 or (index - started) % (on + off) < on
            if loud:
                t = np.arange(phase, phase + FRAME)
                samples[:] = (amplitude * 32767 * np.sin(2 * math.pi * 440 * t / RATE)).astype(np.int16)
                phase += FRAME
            else:
                samples[:] = 0
            await source.capture_frame(frame)
            now = time.monotonic_ns()
            if mode["kind"] == "tone" and not sounding:
                say(f"spoke {now}")
            elif mode["kind"] == "silence" and sounding:
                say(f"silent {now}")
            sounding = mode["kind"] == "tone"
            index += 1
            next_at += 0.01
            await asyncio.sleep(max(0.0, next_at - time.monotonic()))

    await asyncio.gather(commands(), feed())
    await room.disconnect()


if __name__ == "__main__":
    asyncio.run(main(sys.argv[1], sys.argv[2], float(sys.argv[3]) if len(sys.argv) > 3 else 0.3))
