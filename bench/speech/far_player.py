"""The speech check's far player, on LiveKit's own Python SDK: it joins the room, publishes a
microphone of its own, records what it receives from the measured client, and runs the call's
script, playing the local talker's speech into PulseAudio's virtual microphone itself so that
both ends start together.

    far_player.py URL TOKEN SPEECH_DIR OUT_DIR

SPEECH_DIR holds far.raw and near.raw (48 kHz mono s16). The acoustic path is a PulseAudio
loopback from what the client plays (tv_out.monitor) into its microphone (tv_mic_feed), 60 ms
late and 10 dB down, as laptop speakers and their microphone would make it; the local talker's
speech is played into the same virtual microphone. Once the client says "subscribed" on standard
input and its own track arrives, the script runs:

    warm-up   the far player talks (the canceller converges); what comes back: echo_first.raw
    echo      the far player talks again: echo.raw; what the client plays: heard.raw; what its
              microphone captures: mic_echo.raw
    single    the local talker alone: single.raw
    double    both at once: double.raw, and what the microphone captures: mic_double.raw

Every recording is 48 kHz mono s16 in OUT_DIR. Prints "phase NAME" as each starts, "done" at
the end, and errors on standard error with a non-zero exit.
"""

import asyncio
import os
import subprocess
import sys
import time

import numpy as np
from livekit import rtc

RATE = 48000
FRAME = RATE // 100
TAIL_S = 1.5  # what still arrives after the talk ends: network, jitter buffers, the device
LOOP_DELAY_MS = 60
LOOP_GAIN = 10 ** (-10 / 20)  # -10 dB, as a linear factor for pactl


def pactl(*args: str) -> str:
    return subprocess.run(["pactl", *args], check=True, capture_output=True, text=True).stdout.strip()


def load_acoustic_loop() -> int:
    module = pactl("load-module", "module-loopback", "source=tv_out.monitor", "sink=tv_mic_feed",
                   f"latency_msec={LOOP_DELAY_MS}", "source_dont_move=true", "sink_dont_move=true")
    # The loopback's playing side is the sink input that the module owns.
    for _ in range(50):
        index = None
        for line in pactl("list", "sink-inputs").splitlines():
            line = line.strip()
            if line.startswith("Sink Input #"):
                index = line.removeprefix("Sink Input #")
            elif line == f"Owner Module: {module}" and index is not None:
                pactl("set-sink-input-volume", index, f"{LOOP_GAIN:.4f}")
                return int(module)
        time.sleep(0.1)
    raise RuntimeError("the loopback's sink input did not appear")


class Recorder:
    """Frames received from the client's track, kept while a phase records."""

    def __init__(self) -> None:
        self.chunks: list[np.ndarray] | None = None
        self.frames = 0

    def feed(self, data: memoryview) -> None:
        self.frames += 1
        if self.chunks is not None:
            self.chunks.append(np.frombuffer(data, dtype=np.int16).copy())

    def start(self) -> None:
        self.chunks = []

    def stop(self, path: str) -> None:
        chunks, self.chunks = self.chunks or [], None
        samples = np.concatenate(chunks) if chunks else np.zeros(0, np.int16)
        samples.tofile(path)


class Talker:
    """The far player's microphone: speech when there is some, silence otherwise, 10 ms frames in
    real time."""

    def __init__(self, source: rtc.AudioSource) -> None:
        self.source = source
        self.pending = np.zeros(0, np.int16)
        self.finished = asyncio.Event()
        self.finished.set()

    def say(self, samples: np.ndarray) -> None:
        self.pending = samples
        self.finished.clear()

    async def run(self) -> None:
        frame = rtc.AudioFrame.create(RATE, 1, FRAME)
        out = np.frombuffer(frame.data, dtype=np.int16)
        next_at = time.monotonic()
        while True:
            take = self.pending[:FRAME]
            self.pending = self.pending[FRAME:]
            out[:] = 0
            out[: len(take)] = take
            await self.source.capture_frame(frame)
            # Judged after the wait: say() may have given new speech meanwhile.
            if len(self.pending) == 0 and not self.finished.is_set():
                self.finished.set()
            next_at += 0.01
            await asyncio.sleep(max(0.0, next_at - time.monotonic()))


async def play_near(path: str) -> None:
    """The local talker, into the client's virtual microphone; returns when it has been played."""
    process = await asyncio.create_subprocess_exec(
        "pacat", "--playback", "-d", "tv_mic_feed", "--format=s16le", f"--rate={RATE}", "--channels=1",
        "--latency-msec=20", path)
    if await process.wait() != 0:
        raise RuntimeError("pacat could not play the local talker's speech")


def monitor(source: str, path: str) -> subprocess.Popen:
    """Records a PulseAudio source to a raw file until terminated."""
    out = open(path, "wb")
    try:
        return subprocess.Popen(["parec", "-d", source, "--format=s16le", f"--rate={RATE}", "--channels=1",
                                 "--latency-msec=20"], stdout=out)
    finally:
        out.close()


def stop(process: subprocess.Popen) -> None:
    process.terminate()
    process.wait(5)


async def read_line(reader: asyncio.StreamReader) -> str:
    line = await reader.readline()
    if not line:
        raise RuntimeError("the client closed its end before the call started")
    return line.decode().strip()


async def main(url: str, token: str, speech_dir: str, out_dir: str) -> None:
    far = np.fromfile(os.path.join(speech_dir, "far.raw"), dtype=np.int16)
    near_path = os.path.join(speech_dir, "near.raw")
    loop_module = load_acoustic_loop()
    room = rtc.Room()
    recorder = Recorder()
    tasks = []
    try:
        async def consume(track: rtc.Track) -> None:
            async for event in rtc.AudioStream(track, sample_rate=RATE, num_channels=1):
                recorder.feed(event.frame.data)

        @room.on("track_subscribed")
        def on_track(track, _publication, participant) -> None:
            if track.kind == rtc.TrackKind.KIND_AUDIO and participant.identity == "near":
                tasks.append(asyncio.ensure_future(consume(track)))

        await room.connect(url, token, rtc.RoomOptions(auto_subscribe=True))
        source = rtc.AudioSource(RATE, 1, queue_size_ms=0)
        track = rtc.LocalAudioTrack.create_audio_track("microphone", source)
        await room.local_participant.publish_track(
            track, rtc.TrackPublishOptions(source=rtc.TrackSource.SOURCE_MICROPHONE))
        talker = Talker(source)
        tasks.append(asyncio.ensure_future(talker.run()))
        print("published", flush=True)

        stdin = asyncio.StreamReader()
        await asyncio.get_running_loop().connect_read_pipe(
            lambda: asyncio.StreamReaderProtocol(stdin), sys.stdin)
        if await read_line(stdin) != "subscribed":
            raise RuntimeError("the client did not subscribe")
        deadline = time.monotonic() + 30
        while recorder.frames < 100:  # a second of the client's microphone
            if time.monotonic() > deadline:
                raise RuntimeError("no audio from the client's microphone")
            await asyncio.sleep(0.1)

        async def far_talks() -> None:
            talker.say(far)
            await talker.finished.wait()

        async def phase(name: str, *talk) -> None:
            print(f"phase {name}", flush=True)
            recorder.start()
            await asyncio.gather(*talk)
            await asyncio.sleep(TAIL_S)
            recorder.stop(os.path.join(out_dir, f"{name}.raw"))

        await phase("echo_first", far_talks())
        heard = monitor("tv_out.monitor", os.path.join(out_dir, "heard.raw"))
        mic = monitor("tv_mic", os.path.join(out_dir, "mic_echo.raw"))
        await phase("echo", far_talks())
        stop(heard)
        stop(mic)
        await phase("single", play_near(near_path))
        mic = monitor("tv_mic", os.path.join(out_dir, "mic_double.raw"))
        await phase("double", far_talks(), play_near(near_path))
        stop(mic)
        print("done", flush=True)
    finally:
        for task in tasks:
            task.cancel()
        await room.disconnect()
        pactl("unload-module", str(loop_module))


if __name__ == "__main__":
    try:
        asyncio.run(main(*sys.argv[1:5]))
    except Exception as error:  # the harness reads the reason from standard error
        print(f"far_player: {error}", file=sys.stderr)
        sys.exit(1)
