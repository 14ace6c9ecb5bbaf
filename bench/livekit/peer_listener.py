"""The CPU benchmark's peer: a listener on LiveKit's own Python SDK (the same engine library as
ours) that joins the room, subscribes to every audio track, consumes each one's frames at 48 kHz
mono and, with --microphone, publishes one of its own fed with silence in real time.

    peer_listener.py URL TOKEN TRACKS SECONDS [--microphone]

Prints "ready" once it receives TRACKS tracks, then after a 3 s warm-up
"cpu <percent of one core> frames <frames consumed per second>" over SECONDS.
"""

import asyncio
import resource
import sys
import time

from livekit import rtc


def cpu_seconds() -> float:
    usage = resource.getrusage(resource.RUSAGE_SELF)
    return usage.ru_utime + usage.ru_stime


async def main(url: str, token: str, tracks: int, seconds: float, microphone: bool) -> None:
    room = rtc.Room()
    frames = 0
    consumers = []

    async def consume(track: rtc.Track) -> None:
        nonlocal frames
        async for _ in rtc.AudioStream(track, sample_rate=48000, num_channels=1):
            frames += 1

    # The simulated players' tracks only, as the measured client takes them (not its microphone).
    def take(publication, participant) -> None:
        if participant.identity.startswith("player-") and publication.kind == rtc.TrackKind.KIND_AUDIO:
            publication.set_subscribed(True)

    @room.on("track_published")
    def on_published(publication, participant) -> None:
        take(publication, participant)

    @room.on("track_subscribed")
    def on_track(track, _publication, _participant) -> None:
        if track.kind == rtc.TrackKind.KIND_AUDIO:
            consumers.append(asyncio.ensure_future(consume(track)))

    await room.connect(url, token, rtc.RoomOptions(auto_subscribe=False))
    for participant in room.remote_participants.values():
        for publication in participant.track_publications.values():
            take(publication, participant)
    if microphone:
        source = rtc.AudioSource(48000, 1, queue_size_ms=0)
        track = rtc.LocalAudioTrack.create_audio_track("microphone", source)
        options = rtc.TrackPublishOptions(source=rtc.TrackSource.SOURCE_MICROPHONE, dtx=True)
        await room.local_participant.publish_track(track, options)

        async def speak() -> None:
            frame = rtc.AudioFrame.create(48000, 1, 480)
            next_at = time.monotonic()
            while True:
                await source.capture_frame(frame)
                next_at += 0.01
                await asyncio.sleep(max(0.0, next_at - time.monotonic()))

        consumers.append(asyncio.ensure_future(speak()))

    while len(consumers) < tracks + (1 if microphone else 0):
        await asyncio.sleep(0.1)
    print("ready", flush=True)
    await asyncio.sleep(3)
    cpu_before, frames_before, wall_before = cpu_seconds(), frames, time.monotonic()
    await asyncio.sleep(seconds)
    wall = time.monotonic() - wall_before
    print(f"cpu {100.0 * (cpu_seconds() - cpu_before) / wall:.2f} frames {(frames - frames_before) / wall:.1f}",
          flush=True)
    await room.disconnect()


if __name__ == "__main__":
    asyncio.run(main(sys.argv[1], sys.argv[2], int(sys.argv[3]), float(sys.argv[4]), "--microphone" in sys.argv))
