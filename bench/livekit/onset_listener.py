"""A far side on LiveKit's own Python SDK that times the syllables it hears from one participant.

    onset_listener.py URL TOKEN IDENTITY

Subscribes to IDENTITY's microphone, decodes it at 48 kHz mono and prints "subscribed" once the
track is there. Every 10 ms frame counts as loud when its RMS is over 1 % of full scale; a syllable
starts with a loud frame after at least 500 ms without one and ends at the first 200 ms without
one. For each syllable it prints
    syllable <monotonic ns of its first loud frame> <RMS of its first 5 loud frames> <RMS of its loud frames> <frames>
(the time is the arrival of that frame on this process's clock, CLOCK_MONOTONIC, comparable with
the sender's on the same machine), and once a second
    bytes <audio bytes received so far> packets <audio packets received so far>
from the subscriber's WebRTC statistics. It runs until its standard input closes.
"""

import asyncio
import math
import sys
import time

from livekit import rtc

LOUD = 0.01 * 32767
QUIET_BEFORE = 50  # frames
QUIET_AFTER = 20   # frames
ONSET = 5          # loud frames (a gap that the jitter buffer conceals inside them does not count)


def rms(samples) -> float:
    if not samples:
        return 0.0
    return math.sqrt(sum(float(s) * s for s in samples) / len(samples))


async def main(url: str, token: str, identity: str) -> None:
    room = rtc.Room()
    done = asyncio.Event()
    loop = asyncio.get_running_loop()
    loop.add_reader(sys.stdin.fileno(), lambda: done.set() if not sys.stdin.readline() else None)

    async def consume(track: rtc.Track) -> None:
        quiet = QUIET_BEFORE
        syllable = None  # [onset ns, onset energy, onset frames, energy, loud frames, quiet run]
        async for event in rtc.AudioStream(track, sample_rate=48000, num_channels=1):
            now = time.monotonic_ns()
            samples = event.frame.data
            level = rms(samples)
            energy = level * level
            loud = level > LOUD
            if syllable is None:
                if loud and quiet >= QUIET_BEFORE:
                    syllable = [now, energy, 1, energy, 1, 0]
                quiet = 0 if loud else quiet + 1
                continue
            if loud and syllable[2] < ONSET:
                syllable[1] += energy
                syllable[2] += 1
            if loud:
                syllable[3] += energy
                syllable[4] += 1
                syllable[5] = 0
            else:
                syllable[5] += 1
                if syllable[5] >= QUIET_AFTER:
                    print(f"syllable {syllable[0]} {math.sqrt(syllable[1] / syllable[2]) / 32767:.5f} "
                          f"{math.sqrt(syllable[3] / syllable[4]) / 32767:.5f} {syllable[4]}", flush=True)
                    syllable = None
                    quiet = QUIET_AFTER

    def take(publication, participant) -> None:
        if participant.identity == identity and publication.kind == rtc.TrackKind.KIND_AUDIO:
            publication.set_subscribed(True)

    @room.on("track_published")
    def on_published(publication, participant) -> None:
        take(publication, participant)

    @room.on("track_subscribed")
    def on_track(track, _publication, _participant) -> None:
        if track.kind == rtc.TrackKind.KIND_AUDIO:
            asyncio.ensure_future(consume(track))
            print("subscribed", flush=True)

    await room.connect(url, token, rtc.RoomOptions(auto_subscribe=False))
    for participant in room.remote_participants.values():
        for publication in participant.track_publications.values():
            take(publication, participant)

    async def report_bytes() -> None:
        while True:
            await asyncio.sleep(1)
            received = packets = 0
            everything = await room.get_rtc_stats()
            # Which of the two lists holds the receiving side differs between SDK versions.
            for stats in list(everything.subscriber_stats) + list(everything.publisher_stats):
                if stats.WhichOneof("stats") == "inbound_rtp" and stats.inbound_rtp.stream.kind == "audio":
                    received += stats.inbound_rtp.inbound.bytes_received
                    packets += stats.inbound_rtp.received.packets_received
            print(f"bytes {received} packets {packets}", flush=True)

    asyncio.ensure_future(report_bytes())
    await done.wait()
    await room.disconnect()


if __name__ == "__main__":
    asyncio.run(main(sys.argv[1], sys.argv[2], sys.argv[3]))
