"""The soak: the real program signed in through its window for a long run, ten simulated players
walking in and out of hearing range, the microphone switched each minute with the window's
hotkey, faults on a schedule, and the speakers judged against the positions.

The program reaches the service through a front of this script's own on one TLS address, as it
reaches the real backend: the token service's requests go on to the devstack world, and the
positions feed is served here, so that its positions are known exactly and it can stall or send
garbage on cue.

Judging: the sink's monitor is recorded as 48 kHz mono and cut into 250 ms windows. Each player
speaks a tone of its own; a window is right when every player's tone is at the volume the table
gives its distance (within a tolerance), taking any volume the positions gave over the second
before the window (the feed, a pass and the jitter buffer lie between a position and the sound),
or any level between two such volumes (a window in which the volume changed holds some of each).
While the feed stalls the positions age out after 3 s and every player must go silent; while it
sends garbage a message without a usable player may silence everyone, so silence is right too.

Run by soak.sh, which starts the namespaces, the X server, the buses and the keyring."""

import array
import asyncio
import base64
import hashlib
import json
import math
import operator
import os
import random
import re
import signal
import socket
import ssl
import subprocess
import sys
import threading
import time

import pyatspi
from gi.repository import GLib

WORK = os.environ["TV_SOAK_WORK"]
BUILD = os.environ["TV_SOAK_BUILD"]
REPO = os.environ["TV_SOAK_REPO"]
MINUTES = float(os.environ.get("TV_SOAK_MINUTES", "30"))
WRAP = os.environ.get("TV_SOAK_WRAP", "").split()
REPORT_EVERY = float(os.environ.get("TV_SOAK_REPORT_MINUTES", "5")) * 60
FAULT_EVERY = float(os.environ.get("TV_SOAK_FAULT_MINUTES", "3")) * 60  # 0: no faults
LIVEKIT_URL = os.environ["LIVEKIT_URL"]
API_KEY = os.environ["LIVEKIT_API_KEY"]
API_SECRET = os.environ["LIVEKIT_API_SECRET"]
ME = "123-456-789"
RATE = 48000
WINDOW = RATE // 4  # 250 ms; every tone below is a whole number of cycles in it
WORLD_PORT, FRONT_PORT = 8443, 8444
FEED_HZ = 10.0
PLAYERS = 10
TONES = [300.0 + 40.0 * i for i in range(PLAYERS)]
AMPLITUDE = 0.05  # each player's tone; ten at full volume stay well below full scale
MIC_TONE = 1000.0
LOOK_BACK = 1.0  # seconds of positions before a window whose volumes count as right
DETAIL = bool(os.environ.get("TV_SOAK_DETAIL"))  # print every wrong level as it is judged

started = time.monotonic()
processes = []


def note(message):
    print(f"[{(time.monotonic() - started) / 60:6.2f} min] {message}", flush=True)


def wait_for(condition, seconds, step=0.1):
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        value = condition()
        if value:
            return value
        pump(step)
    return condition()


# ---- children -----------------------------------------------------------------------------

class Watched:
    """A child process whose standard output lines are collected as they come."""

    def __init__(self, name, argv, **kwargs):
        self.name = name
        self.lines = []
        self.cond = threading.Condition()
        self.proc = subprocess.Popen(argv, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     stderr=open(os.path.join(WORK, name + ".err"), "a"), text=True, **kwargs)
        processes.append(self.proc)
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        for line in self.proc.stdout:
            with self.cond:
                self.lines.append(line.rstrip("\n"))
                del self.lines[:-2000]
                self.cond.notify_all()

    def send(self, line):
        try:
            self.proc.stdin.write(line + "\n")
            self.proc.stdin.flush()
        except (BrokenPipeError, OSError):
            pass

    def wait_line(self, pattern, seconds):
        end = time.monotonic() + seconds
        regex = re.compile(pattern)
        with self.cond:
            while True:
                for line in self.lines:
                    match = regex.search(line)
                    if match:
                        return match
                left = end - time.monotonic()
                if left <= 0:
                    return None
                self.cond.wait(left)

    def take(self, pattern):
        """Removes and counts the lines matching `pattern` seen so far."""
        regex = re.compile(pattern)
        with self.cond:
            found = [line for line in self.lines if regex.search(line)]
            self.lines = [line for line in self.lines if not regex.search(line)]
        return len(found)


def stop(proc, seconds=10):
    if proc.poll() is None:
        proc.terminate()
        try:
            proc.wait(seconds)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait(5)


# ---- the process's own figures ------------------------------------------------------------

def our_pid_namespace():
    return os.readlink("/proc/self/ns/pid")


def find_program():
    """The program's process id as /proc shows it (the run has a process namespace of its own, whose
    ids /proc, mounted outside it, does not use): the process of this namespace named tessel_voice."""
    ours = our_pid_namespace()
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            if os.readlink(f"/proc/{entry}/ns/pid") != ours:
                continue
            with open(f"/proc/{entry}/comm") as f:
                if f.read().strip() == "tessel_voice":
                    return int(entry)
        except OSError:
            continue
    return None


def figures(pid):
    """Resident MiB, processor seconds (user and system), threads, open descriptors."""
    try:
        with open(f"/proc/{pid}/status") as f:
            status = dict(line.split(":", 1) for line in f if ":" in line)
        with open(f"/proc/{pid}/stat") as f:
            fields = f.read().rsplit(")", 1)[1].split()
        ticks = os.sysconf("SC_CLK_TCK")
        return {"rss": int(status["VmRSS"].split()[0]) / 1024.0,
                "cpu": (int(fields[11]) + int(fields[12])) / ticks,
                "threads": int(status["Threads"]),
                "fds": len(os.listdir(f"/proc/{pid}/fd"))}
    except (OSError, KeyError, ValueError, IndexError):
        return None


# ---- where everyone stands ----------------------------------------------------------------

def identity(i):
    return f"{201 + i}-000-000"


class Paths:
    """Each walker goes back and forth along a line from the local player (who stands at the
    origin) between 3000 and 12000 units, through every step of the volume table and out of
    range, each with a period and phase of its own."""

    def __init__(self, t0):
        self.t0 = t0
        self.period = [40.0 + 5.0 * i for i in range(PLAYERS)]
        self.phase = [2.0 * math.pi * i / PLAYERS for i in range(PLAYERS)]
        self.angle = [2.0 * math.pi * i / PLAYERS + 0.3 for i in range(PLAYERS)]
        self.calibrating_until = t0  # while calibrating, everyone stands at 2000 units

    def distance(self, i, t):
        if t < self.calibrating_until:
            return 2000.0
        s = math.sin(2.0 * math.pi * (t - self.t0) / self.period[i] + self.phase[i])
        return 7500.0 + 4500.0 * s

    def position(self, i, t):
        d = self.distance(i, t)
        return d * math.cos(self.angle[i]), d * math.sin(self.angle[i]), 64.0


def volume_at(units):
    d = units / 100.0
    return 1.0 if d <= 50 else 0.7 if d <= 65 else 0.4 if d <= 80 else 0.1 if d <= 100 else 0.0


# ---- the service's front: token requests go on to the world; the feed is served here ------

class Feed:
    def __init__(self, paths):
        self.paths = paths
        self.mode = "normal"  # normal | stall | garbage
        self.writers = set()
        self.sent = 0
        self.connections = 0
        self.garbage_turn = 0

    def message(self, t):
        players = [{"id": ME, "location": {"x": 0, "y": 0, "z": 64}}]
        for i in range(PLAYERS):
            x, y, z = self.paths.position(i, t)
            # Some ids as JSON numbers and some coordinates as text, as the game sends them.
            pid = int(identity(i).replace("-", "")) if i % 4 == 3 else identity(i)
            players.append({"id": pid, "location": {"x": x, "y": y, "z": str(z) if i % 3 == 1 else z}})
        return json.dumps({"type": "player_positions", "players": players}).encode()

    GARBAGE = [
        b'{"type":"player_positions","players":[{"id":',
        b'{"type":"player_positions","players":[{"id":null}]}',
        b'{"type":"player_positions","players":"everyone"}',
        b'[1,2,3]',
        b'{"type":"player_positions","players":[{"id":"201-000-000","location":{"x":"far","y":0,"z":0}}]}',
        b'not json at all \xc3\xa9\xe2\x82\xac',
        b'{"type":"chat","text":"hello"}',
        b'{"type":"player_positions","players":[' + b'[' * 5000 + b']' * 5000 + b']}',
        b'{"type":"player_positions","players":[{"id":1e999,"location":{"x":1e999,"y":-1e999,"z":"nan"}}]}',
        b'',
    ]

    def next_frame(self, t):
        if self.mode == "stall":
            return None
        if self.mode == "garbage":
            self.garbage_turn += 1
            if self.garbage_turn % 2:
                return self.GARBAGE[(self.garbage_turn // 2) % len(self.GARBAGE)]
        return self.message(t)


def ws_frame(payload, opcode=1):
    head = bytes([0x80 | opcode])
    n = len(payload)
    if n < 126:
        head += bytes([n])
    elif n < 65536:
        head += bytes([126]) + n.to_bytes(2, "big")
    else:
        head += bytes([127]) + n.to_bytes(8, "big")
    return head + payload


async def read_ws_frames(reader, writer):
    """Reads the client's frames until it closes; answers a close and pings."""
    while True:
        head = await reader.readexactly(2)
        opcode, n = head[0] & 0x0F, head[1] & 0x7F
        if n == 126:
            n = int.from_bytes(await reader.readexactly(2), "big")
        elif n == 127:
            n = int.from_bytes(await reader.readexactly(8), "big")
        mask = await reader.readexactly(4) if head[1] & 0x80 else b"\0\0\0\0"
        data = bytes(b ^ mask[k % 4] for k, b in enumerate(await reader.readexactly(n)))
        if opcode == 8:
            writer.write(ws_frame(data[:2], 8))
            await writer.drain()
            return
        if opcode == 9:
            writer.write(ws_frame(data, 10))


async def serve_feed(feed, reader, writer, head):
    key = re.search(rb"(?im)^sec-websocket-key:\s*(\S+)", head)
    if not key:
        writer.close()
        return
    accept = base64.b64encode(hashlib.sha1(key.group(1) + b"258EAFA5-E914-47DA-95CA-C5AB0DC85B11").digest())
    writer.write(b"HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                 b"Sec-WebSocket-Accept: " + accept + b"\r\n\r\n")
    await writer.drain()
    feed.connections += 1
    feed.writers.add(writer)
    try:
        await read_ws_frames(reader, writer)
    except (asyncio.IncompleteReadError, ConnectionError, ssl.SSLError):
        pass
    finally:
        feed.writers.discard(writer)
        writer.close()


async def pipe(reader, writer):
    try:
        while data := await reader.read(65536):
            writer.write(data)
            await writer.drain()
    except (ConnectionError, ssl.SSLError, asyncio.IncompleteReadError, TimeoutError):
        pass
    finally:
        writer.close()


async def front_connection(feed, client_context, reader, writer):
    try:
        head = await asyncio.wait_for(reader.readuntil(b"\r\n\r\n"), 10)
    except (asyncio.TimeoutError, asyncio.IncompleteReadError, asyncio.LimitOverrunError, ConnectionError,
            ssl.SSLError):
        writer.close()
        return
    if re.match(rb"GET /positions[ ?]", head) and re.search(rb"(?im)^upgrade:\s*websocket", head):
        await serve_feed(feed, reader, writer, head)
        return
    try:
        up_reader, up_writer = await asyncio.wait_for(
            asyncio.open_connection("127.0.0.1", WORLD_PORT, ssl=client_context, server_hostname="127.0.0.1"), 10)
    except (OSError, asyncio.TimeoutError, ssl.SSLError):
        writer.close()
        return
    up_writer.write(head)
    await asyncio.gather(pipe(reader, up_writer), pipe(up_reader, writer), return_exceptions=True)


async def broadcast(feed):
    period = 1.0 / FEED_HZ
    next_at = time.monotonic()
    while True:
        next_at += period
        await asyncio.sleep(max(0.0, next_at - time.monotonic()))
        frame = feed.next_frame(time.monotonic())
        if frame is None:
            continue
        for writer in list(feed.writers):
            writer.write(ws_frame(frame))
        feed.sent += 1


def start_front(feed):
    server_context = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
    server_context.load_cert_chain(os.path.join(WORK, "server.pem"), os.path.join(WORK, "server.key"))
    client_context = ssl.create_default_context(cafile=os.path.join(WORK, "ca.pem"))
    ready = threading.Event()

    def run():
        loop = asyncio.new_event_loop()

        async def main():
            await asyncio.start_server(lambda r, w: front_connection(feed, client_context, r, w), "127.0.0.1",
                                       FRONT_PORT, ssl=server_context, limit=1 << 20)
            ready.set()
            await broadcast(feed)

        loop.run_until_complete(main())

    threading.Thread(target=run, daemon=True).start()
    return ready.wait(10)


# ---- the speakers -------------------------------------------------------------------------

_TABLES = {}


def tone_amplitude(samples, frequency):
    """Peak amplitude (of full scale) of the sine at `frequency`: its term of the Fourier sum over
    the window (every tone is a whole number of cycles in a window, so the tones do not leak into
    one another's terms)."""
    n = len(samples)
    if not n:
        return 0.0
    key = (frequency, n)
    if key not in _TABLES:
        w = 2.0 * math.pi * frequency / RATE
        _TABLES[key] = ([math.cos(w * k) for k in range(n)], [math.sin(w * k) for k in range(n)])
    cosines, sines = _TABLES[key]
    c = sum(map(operator.mul, samples, cosines))
    s = sum(map(operator.mul, samples, sines))
    return 2.0 * math.hypot(c, s) / (n * 32767.0)


class Recorder:
    """Records the sink's monitor in 250 ms windows, each stamped with the monotonic time of its
    end; windows queue up for the judge. Started again when the audio server comes back."""

    def __init__(self):
        self.windows = []
        self.lock = threading.Lock()
        self.proc = None
        self.gaps = 0

    def start(self):
        self.proc = subprocess.Popen(["parec", "--device=tv_out.monitor", "--raw", "--format=s16le",
                                      f"--rate={RATE}", "--channels=1", "--latency-msec=20"],
                                     stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        processes.append(self.proc)
        threading.Thread(target=self._read, args=(self.proc,), daemon=True).start()

    def _read(self, proc):
        pending = b""
        while True:
            data = proc.stdout.read(WINDOW * 2 - len(pending))
            if not data:
                return
            pending += data
            if len(pending) == WINDOW * 2:
                samples = array.array("h")
                samples.frombytes(pending)
                with self.lock:
                    self.windows.append((time.monotonic() - 0.02, samples))
                pending = b""

    def alive(self):
        return self.proc is not None and self.proc.poll() is None

    def take(self):
        with self.lock:
            taken, self.windows = self.windows, []
        return taken


def tolerance(volume):
    """How far a level measured over one window may be from the volume it should have."""
    return 0.03 + 0.2 * volume


class Judge:
    def __init__(self, paths, faults):
        self.paths = paths
        self.faults = faults
        self.reference = [AMPLITUDE] * PLAYERS
        self.total = self.right = 0
        self.outside_total = self.outside_right = 0
        self.run_start = None
        self.run_end = None
        self.longest = (0.0, None, None)  # seconds, start time, what it followed
        self.current_wrong = None
        self.wrong_by_player = [0] * PLAYERS
        # How a player was wrong: unheard while in range, heard while it should be silent, or
        # heard at another step of the table.
        self.kinds = {"unheard": 0, "heard when silent": 0, "other level": 0}
        self.verdicts = []  # (window end, right)

    def allowed(self, i, t):
        """The volumes right for player i from positions at time t."""
        v = volume_at(self.paths.distance(i, t))
        return self.faults.expected(t, v)

    def judge(self, end, samples):
        begin = end - WINDOW / RATE
        wrong = []
        levels = [tone_amplitude(samples, f) / r for f, r in zip(TONES, self.reference)]
        for i, level in enumerate(levels):
            volumes = set()
            t = begin - LOOK_BACK
            while t <= end:
                volumes |= self.allowed(i, t)
                t += 0.05
            # A window in which the volume changed holds some of each: any level between two
            # volumes the positions gave is right then.
            low, high = min(volumes), max(volumes)
            if not (low - tolerance(low) <= level <= high + tolerance(high)):
                wrong.append(i)
                self.wrong_by_player[i] += 1
                kind = "unheard" if level <= 0.03 else "heard when silent" if volumes == {0.0} else "other level"
                self.kinds[kind] += 1
                if DETAIL:
                    note(f"{identity(i)} at {level:.3f}, not {sorted(volumes)} ({kind}; "
                         f"{self.paths.distance(i, end):.0f} units away at the window's end)")
        self.verdicts.append((end, not wrong))
        self.total += 1
        quiet = not self.faults.near_fault(end)
        if quiet:
            self.outside_total += 1
        if not wrong:
            self.right += 1
            if quiet:
                self.outside_right += 1
            self.close_run()
        else:
            if self.run_start is None:
                self.run_start = begin
            self.run_end = end
            self.current_wrong = (wrong, [round(levels[i], 3) for i in wrong])

    def close_run(self):
        if self.run_start is None:
            return
        length = self.run_end - self.run_start
        if length > self.longest[0]:
            self.longest = (length, self.run_start, self.faults.before(self.run_start), self.current_wrong)
        self.run_start = None

    def summary(self):
        if self.run_start is not None:  # a disagreement still going on counts as it stands
            length = self.run_end - self.run_start
            longest = max(self.longest, (length, self.run_start, self.faults.before(self.run_start),
                                         self.current_wrong), key=lambda x: x[0])
        else:
            longest = self.longest
        share = 100.0 * self.right / self.total if self.total else float("nan")
        outside = 100.0 * self.outside_right / self.outside_total if self.outside_total else float("nan")
        text = (f"{share:5.1f} % of {self.total} windows at the right level ({outside:5.1f} % of "
                f"{self.outside_total} away from faults); longest disagreement {longest[0]:.2f} s")
        if longest[1] is not None:
            text += f" from {(longest[1] - started) / 60:.2f} min"
            fault = longest[2]
            text += (f", {longest[1] - fault[0]:.1f} s after {fault[1]}" if fault else ", after no fault")
            if len(longest) > 3 and longest[3]:
                text += f" (at its end: players {longest[3][0]} at {longest[3][1]} of full volume)"
        return text

    def recovery(self, fault_end):
        """Seconds from `fault_end` to the start of the first 2 s in a row of right windows; None
        when there was none yet."""
        in_a_row, first = 0, None
        for end, right in self.verdicts:
            if end < fault_end:
                continue
            if right:
                first = end - WINDOW / RATE if in_a_row == 0 else first
                in_a_row += 1
                if in_a_row >= 8:
                    return max(0.0, first - fault_end)
            else:
                in_a_row = 0
        return None


# ---- faults -------------------------------------------------------------------------------

class Faults:
    """What was done when: (start, end, name). The feed's own faults change what is right."""

    SETTLE = 15.0  # seconds after a fault's end still counted as near it

    def __init__(self):
        self.log = []

    def expected(self, t, v):
        for start, end, name in self.log:
            end = math.inf if end is None else end
            if name == "feed stall" and start <= t <= end + 0.5:
                age = t - start
                # Positions older than 3 s are dropped at the next pass (one a second).
                return {v} if age < 2.8 else {v, 0.0} if age < 4.5 else {0.0}
            if name == "feed garbage" and start <= t <= end + 2.0:
                return {v, 0.0}
        return {v}

    def near_fault(self, t):
        return any(start <= t and (end is None or t <= end + self.SETTLE) for start, end, _ in self.log)

    def before(self, t):
        earlier = [(start, name) for start, _, name in self.log if start <= t + 0.25]
        return earlier[-1] if earlier else None


# ---- the window -----------------------------------------------------------------------------

def pump(seconds):
    context = GLib.MainContext.default()
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        while context.iteration(False):
            pass
        time.sleep(0.01)


def walk(node, depth=0, out=None):
    out = [] if out is None else out
    if node is None or depth > 40:
        return out
    out.append(node)
    for child in node:
        walk(child, depth + 1, out)
    return out


def find_frame():
    """The program's main window: the one program on this run's own accessibility bus."""
    for app in pyatspi.Registry.getDesktop(0):
        if app is None:
            continue
        for child in app:
            if child is not None and child.getRoleName() == "frame" and child.name == "Tessel Voice":
                return child
    return None


def control(frame, role, name):
    try:
        for node in walk(frame):
            try:
                if node.getRoleName() == role and node.name == name and \
                        node.getState().contains(pyatspi.STATE_SHOWING):
                    return node
            except Exception:
                continue
    except Exception:
        pass
    return None


STATUS_PREFIXES = ("Đã ", "Chưa kết nối", "Đang ", "Lỗi ", "Mã ", "Thiết bị", "Nhập ", "Mất ", "Không ", "Vui ",
                   "Microphone ", "Orvane ", "Token ", "Exception")


def status_line(frame):
    try:
        for node in walk(frame):
            try:
                if node.getRoleName() == "label" and node.getState().contains(pyatspi.STATE_SHOWING) and \
                        node.name.startswith(STATUS_PREFIXES):
                    return node.name
            except Exception:
                continue
    except Exception:
        pass
    return ""


def press(frame, name, seconds=20.0):
    button = wait_for(lambda: control(frame, "push button", name), seconds)
    if button is None:
        return False
    action = button.queryAction()
    names = [action.getName(i) for i in range(action.nActions)]
    return "Press" in names and action.doAction(names.index("Press"))


def type_into(frame, name, text):
    field = wait_for(lambda: control(frame, "text", name), 20)
    if field is None:
        return False
    action = field.queryAction()
    names = [action.getName(i) for i in range(action.nActions)]
    action.doAction(names.index("SetFocus"))
    wait_for(lambda: field.getState().contains(pyatspi.STATE_FOCUSED), 5)
    subprocess.run(["xdotool", "key", "--clearmodifiers", "ctrl+a", "BackSpace"], check=True, timeout=10)
    subprocess.run(["xdotool", "type", "--delay", "20", text], check=True, timeout=30)
    text_iface = field.queryText()
    return wait_for(lambda: text_iface.getText(0, text_iface.characterCount) == text, 5)


# ---- the run ------------------------------------------------------------------------------

class Soak:
    def __init__(self):
        self.paths = Paths(time.monotonic())
        self.faults = Faults()
        self.feed = Feed(self.paths)
        self.recorder = Recorder()
        self.judge = Judge(self.paths, self.faults)
        self.players = {}
        self.player_restarts = 0
        self.pulse = None
        self.pulse_dir = os.path.join(WORK, "pulse")
        self.mic = None
        self.program = None
        self.pid = None
        self.frame = None
        self.first = None
        self.last_report = None
        self.toggles = {"hotkey": 0, "button": 0, "failed": 0}
        self.statuses = []  # (time, text) each time the status line changed
        self.pending = None  # (when, fault entry, finish) of a fault going on
        self.summarised = set()  # faults whose outcome has been printed

    # -- parts --------------------------------------------------------------------------------

    def start_pulse(self):
        self.pulse = subprocess.Popen(["bash", os.path.join(REPO, "tests/support/pulse_session.sh"), "serve",
                                       self.pulse_dir])
        processes.append(self.pulse)
        found = subprocess.run(["bash", os.path.join(REPO, "tests/support/pulse_session.sh"), "wait",
                                self.pulse_dir], capture_output=True, text=True, timeout=30)
        line = found.stdout.strip()
        if not line.startswith("PULSE_SERVER="):
            return False
        os.environ["PULSE_SERVER"] = line.split("=", 1)[1]
        # Our microphone hears a steady tone.
        self.mic = subprocess.Popen(
            f"exec sox -q -n -t raw -r {RATE} -c 1 -b 16 -e signed-integer - synth 36000 sine {MIC_TONE} vol 0.3 | "
            f"pacat --device=tv_mic_feed --raw --format=s16le --rate={RATE} --channels=1",
            shell=True, start_new_session=True, stderr=subprocess.DEVNULL)
        processes.append(self.mic)
        self.recorder.start()
        return True

    def stop_pulse(self):
        if self.mic and self.mic.poll() is None:
            os.killpg(self.mic.pid, signal.SIGTERM)
            self.mic.wait(10)
        stop(self.pulse)

    def start_player(self, i):
        who = identity(i)
        self.players[i] = Watched(f"player-{i}", [os.path.join(BUILD, "tv_sim_player"), "--url", LIVEKIT_URL,
                                                  "--api-key", API_KEY, "--api-secret", API_SECRET, "--identity",
                                                  who, "--sine", str(int(TONES[i])), "--amplitude", str(AMPLITUDE)])

    def tend_players(self):
        """A simulated player whose engine gave up (it said so, or it ended) joins again, as a
        player would start the program again."""
        for i, player in list(self.players.items()):
            if player.proc.poll() is not None or player.take(r"^disconnected"):
                stop(player.proc, 5)
                self.start_player(i)
                self.player_restarts += 1
                note(f"simulated player {identity(i)} joined again")

    def start(self):
        if not self.start_pulse():
            note("PulseAudio did not start")
            return False
        secret = os.path.join(WORK, "api-secret")
        with open(os.open(secret, os.O_WRONLY | os.O_CREAT, 0o600), "w") as f:
            f.write(API_SECRET)
        self.world = Watched("world", [os.path.join(BUILD, "devstack_world"), "--port", str(WORLD_PORT),
                                       "--cert", os.path.join(WORK, "server.pem"),
                                       "--key", os.path.join(WORK, "server.key"), "--livekit-url", LIVEKIT_URL,
                                       "--api-key", API_KEY, "--api-secret-file", secret])
        if not self.world.wait_line(r"token service and positions feed on", 20):
            note("the world did not start")
            return False
        if not start_front(self.feed):
            note("the service's front did not start")
            return False
        for i in range(PLAYERS):
            self.start_player(i)
        for i, player in self.players.items():
            if not player.wait_line(r"^published", 60):
                note(f"simulated player {identity(i)} did not publish")
                return False

        env = dict(os.environ, QT_LINUX_ACCESSIBILITY_ALWAYS_ON="1", QT_QPA_PLATFORM="xcb", QT_SCALE_FACTOR="1",
                   TESSELVOICE_SERVICE_HOST=f"127.0.0.1:{FRONT_PORT}",
                   TESSELVOICE_CA_FILE=os.path.join(WORK, "ca.pem"))
        self.program = subprocess.Popen(WRAP + [os.path.join(BUILD, "tessel_voice")], env=env,
                                        stdout=open(os.path.join(WORK, "program.log"), "w"),
                                        stderr=subprocess.STDOUT)
        processes.append(self.program)
        self.pid = wait_for(find_program, 60)
        self.frame = self.pid and wait_for(find_frame, 120)
        if not self.frame:
            note("the program's window never appeared on the accessibility bus")
            return False

        # Sign in as a player does: the ID, the code the game whispers, connect.
        if not type_into(self.frame, "Orvane ID", "123456789") or not press(self.frame, "Gửi mã vào trong game"):
            note("the player ID could not be typed or the code asked for")
            return False
        whisper = self.world.wait_line(r"whisper to 123-456-789: your Tessel Voice code is ([A-Z0-9]{6})", 30)
        if not whisper:
            note("the world whispered no code")
            return False
        if not type_into(self.frame, "Mã xác minh trong game", whisper.group(1)) or \
                not press(self.frame, "Kết nối microphone"):
            note("the code could not be typed or connect pressed")
            return False
        if not wait_for(lambda: status_line(self.frame) == "Đã kết nối phòng voice", 90):
            note(f"not connected: the status line reads {status_line(self.frame)!r}")
            return False

        # Calibration: everyone at full volume for 20 s; each tone's median level is its reference.
        now = time.monotonic()
        self.paths.calibrating_until = now + 25.0
        self.paths.t0 = now + 25.0
        pump(8.0)
        self.recorder.take()
        per_window = [[] for _ in range(PLAYERS)]
        end = time.monotonic() + 14.0
        while time.monotonic() < end:
            pump(0.5)
            for _, samples in self.recorder.take():
                for i, f in enumerate(TONES):
                    per_window[i].append(tone_amplitude(samples, f))
        reference = [sorted(v)[len(v) // 2] if v else 0.0 for v in per_window]
        note("reference levels at full volume: " + ", ".join(f"{r:.4f}" for r in reference))
        if min(reference) < 0.2 * AMPLITUDE:
            note(f"a player is not heard at full volume (expected about {AMPLITUDE})")
            return False
        self.judge.reference = reference
        wait_for(lambda: time.monotonic() >= self.paths.t0, 10)
        self.recorder.take()
        return True

    # -- faults ------------------------------------------------------------------------------

    def begin_fault(self, name, finish_in=None, finish=None):
        """Logs a fault as going on from now; `finish`, when given, ends it `finish_in` seconds on
        (from the main loop, which goes on judging and watching meanwhile)."""
        entry = [time.monotonic(), None, name]
        self.faults.log.append(entry)
        if finish:
            self.pending = (time.monotonic() + finish_in, entry, finish)
        return entry

    def end_fault(self, entry, text):
        entry[1] = time.monotonic()
        note(f"{entry[2]}: {text}")

    def restart_livekit(self):
        with open(os.environ["LIVEKIT_SERVER_PID_FILE"]) as f:
            pid = int(f.read().strip())
        os.kill(pid, signal.SIGKILL)
        note("livekit-server killed")
        self.begin_fault("livekit-server killed and restarted", 2.0 + random.random() * 2.0, self.start_livekit)

    def start_livekit(self, entry):
        log = open(os.environ["LIVEKIT_SERVER_LOG"], "a")
        server = subprocess.Popen([os.environ["LIVEKIT_SERVER_BIN"], "--config", os.environ["LIVEKIT_SERVER_CONFIG"],
                                   "--dev"], stdout=log, stderr=subprocess.STDOUT)
        with open(os.environ["LIVEKIT_SERVER_PID_FILE"], "w") as f:
            f.write(str(server.pid))
        processes.append(server)
        up = False
        for _ in range(100):
            try:
                socket.create_connection(("10.77.0.1", 7980), 0.2).close()
                up = True
                break
            except OSError:
                time.sleep(0.05)
        self.end_fault(entry, f"started again {time.monotonic() - entry[0]:.1f} s after the kill"
                       + ("" if up else " (it does not take connections)"))

    def feed_fault(self, mode, seconds):
        self.feed.mode = mode
        note(f"the feed starts sending {'nothing' if mode == 'stall' else 'garbage between messages'}")

        def finish(entry):
            self.feed.mode = "normal"
            self.end_fault(entry, f"back to normal after {time.monotonic() - entry[0]:.0f} s")

        self.begin_fault(f"feed {mode}", seconds, finish)

    def restart_pulse(self):
        entry = self.begin_fault("PulseAudio restarted")
        self.stop_pulse()
        time.sleep(1.0)
        ok = self.start_pulse()
        self.end_fault(entry, f"stopped and started again in {time.monotonic() - entry[0]:.1f} s"
                       + ("" if ok else " (it did not come back)"))

    def restart_keyring(self):
        entry = self.begin_fault("keyring restarted")
        done = subprocess.run(["bash", os.environ["TV_KEYRING_SCRIPT"], "--restart"], capture_output=True, text=True,
                              timeout=30)
        self.end_fault(entry, "the daemon was replaced" if done.returncode == 0 else done.stderr.strip())

    # -- the microphone ------------------------------------------------------------------------

    def muted(self):
        if control(self.frame, "push button", "Bật microphone"):
            return True
        if control(self.frame, "push button", "Tắt microphone"):
            return False
        return None

    def toggle_microphone(self):
        before = self.muted()
        if before is None:
            self.toggles["failed"] += 1
            note(f"no microphone button showing; the status line reads {status_line(self.frame)!r}")
            return
        subprocess.run(["xdotool", "key", "g"], timeout=10)
        if wait_for(lambda: self.muted() == (not before), 5, 0.25):
            self.toggles["hotkey"] += 1
            return
        # The hotkey did not reach it: the button, as a player would then.
        if press(self.frame, "Bật microphone" if before else "Tắt microphone", 5) and \
                wait_for(lambda: self.muted() == (not before), 5, 0.25):
            self.toggles["button"] += 1
            note("the hotkey did not switch the microphone; the button did")
        else:
            self.toggles["failed"] += 1
            note("neither the hotkey nor the button switched the microphone")

    # -- figures -------------------------------------------------------------------------------

    def report(self, final=False):
        now = figures(self.pid)
        if now is None:
            note("the program is gone")
            return
        if self.first is None:
            self.first = (time.monotonic(), now)
        t0, f0 = self.first
        last_t, last_f = self.last_report or (t0, f0)
        elapsed = time.monotonic() - last_t
        cpu = 100.0 * (now["cpu"] - last_f["cpu"]) / elapsed if elapsed > 1 else float("nan")
        whole = time.monotonic() - t0
        cpu_run = 100.0 * (now["cpu"] - f0["cpu"]) / whole if whole > 1 else float("nan")
        hours = (time.monotonic() - t0) / 3600.0
        growth = f", {(now['rss'] - f0['rss']) / hours:+.1f} MiB an hour" if hours > 0.05 else ""
        recent = f", {now['rss'] - last_f['rss']:+.1f} since the last figures" if last_t > t0 else ""
        note(f"{'END: ' if final else ''}RSS {now['rss']:.1f} MiB ({now['rss'] - f0['rss']:+.1f} since the start"
             f"{growth}{recent}), CPU {cpu:.1f} % of a core since the last figures ({cpu_run:.1f} % over the run), {now['threads']} threads, {now['fds']} descriptors; "
             + self.judge.summary())
        note(f"  feed messages sent {self.feed.sent} over {self.feed.connections} connection(s); microphone switched "
             f"{self.toggles['hotkey']} times by the hotkey, {self.toggles['button']} by the button, "
             f"{self.toggles['failed']} failed; simulated players rejoined {self.player_restarts} times; "
             f"wrong windows by player {self.judge.wrong_by_player}")
        note(f"  ways of being wrong (player windows): {self.judge.kinds}")
        note("  faults " + ("of the whole run:" if final else "since the last figures:"))
        self.fault_summary(final)
        self.last_report = (time.monotonic(), now)

    def watch_status(self):
        text = status_line(self.frame)
        if not self.statuses or self.statuses[-1][1] != text:
            self.statuses.append((time.monotonic(), text))
            note(f"status: {text!r}")

    def run(self):
        if not self.start():
            return 1
        self.report()
        self.last_report = (time.monotonic(), self.first[1])
        schedule = [(self.restart_livekit, ()), (self.feed_fault, ("stall", 12.0)),
                    (self.feed_fault, ("garbage", 15.0)), (self.restart_pulse, ()), (self.restart_keyring, ())]
        end = time.monotonic() + MINUTES * 60
        begin = time.monotonic()
        next_mic = begin + 60
        next_fault = begin + min(120.0, FAULT_EVERY) if FAULT_EVERY > 0 else math.inf
        fault_index = 0
        next_report = begin + REPORT_EVERY
        next_status = begin
        while time.monotonic() < end:
            pump(0.25)
            for window_end, samples in self.recorder.take():
                self.judge.judge(window_end, samples)
            if self.program.poll() is not None:
                note(f"the program ended with {self.program.returncode}")
                break
            self.tend_players()
            now = time.monotonic()
            if now >= next_status:
                self.watch_status()
                next_status = now + 2.0
            if now >= next_mic:
                self.toggle_microphone()
                next_mic += 60
            if self.pending and now >= self.pending[0]:
                _, entry, finish = self.pending
                self.pending = None
                finish(entry)
            if now >= next_fault and not self.pending and end - now > 40:
                action, arguments = schedule[fault_index % len(schedule)]
                action(*arguments)
                fault_index += 1
                next_fault += FAULT_EVERY
            if now >= next_report:
                self.report()
                next_report += REPORT_EVERY
            if not self.recorder.alive() and self.pulse.poll() is None:
                self.recorder.start()
        for window_end, samples in self.recorder.take():
            self.judge.judge(window_end, samples)
        if self.pending:
            _, entry, finish = self.pending
            finish(entry)
        self.judge.close_run()
        self.report(final=True)
        return 0

    def fault_summary(self, final):
        for index, (start, end, name) in enumerate(self.faults.log):
            if end is None or (index in self.summarised and not final):
                continue
            self.summarised.add(index)
            back = self.judge.recovery(end)
            # The status line as the fault began, and every one it showed until 20 s after its end.
            before = [text for t, text in self.statuses if t < start][-1:]
            statuses = before + [text for t, text in self.statuses if start <= t <= end + 20]
            note(f"  {(start - started) / 60:6.2f} min {name} ({end - start:.1f} s): every level right again "
                 + (f"{back:.1f} s after it" if back is not None else "never since")
                 + f"; the status line {' -> '.join(repr(t) for t in statuses)}")


def main():
    soak = Soak()
    status = 1
    try:
        status = soak.run()
    except Exception:
        import traceback
        traceback.print_exc()
    finally:
        if os.environ.get("TV_SOAK_KILL_AT_END") and soak.pid:
            # For a heap profiler: everything still allocated is reported as it stands.
            try:
                os.kill(soak.pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
        if soak.program is not None:
            stop(soak.program, 120)
        for proc in reversed(processes):
            try:
                if proc.poll() is None:
                    if isinstance(proc.args, str):
                        os.killpg(proc.pid, signal.SIGTERM)
                    else:
                        proc.terminate()
            except ProcessLookupError:
                pass
        for proc in processes:
            try:
                proc.wait(10)
            except subprocess.TimeoutExpired:
                proc.kill()
    note(f"took {(time.monotonic() - started) / 60:.1f} min")
    if status:
        try:
            with open(os.path.join(WORK, "program.log")) as log:
                sys.stderr.write(log.read()[-4000:])
        except OSError:
            pass
    return status


if __name__ == "__main__":
    sys.exit(main())
