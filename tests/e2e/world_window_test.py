"""The whole program as a player uses it, checked from outside: the real window driven through its
accessibility tree and real key presses, the sound it plays recorded from PulseAudio, the voice it
sends heard by a simulated player, and subscriptions as the media server itself sees them.

Run by world_window_test.sh, which starts the namespace, the X server, the buses and PulseAudio."""

import array
import base64
import hashlib
import hmac
import json
import math
import os
import queue
import re
import subprocess
import sys
import threading
import time
import urllib.request

import pyatspi
from gi.repository import GLib

WORK = os.environ["TV_E2E_WORK"]
BUILD = os.environ["TV_E2E_BUILD"]
PROGRAM = os.environ["TV_E2E_PROGRAM"]
LIVEKIT_URL = os.environ["LIVEKIT_URL"]
API_KEY = os.environ["LIVEKIT_API_KEY"]
API_SECRET = os.environ["LIVEKIT_API_SECRET"]
SERVER_HTTP = LIVEKIT_URL.replace("ws://", "http://")
ROOM = "gwd-production-main"
ME = "123-456-789"
RATE = 48000

# The world's walkers, each on a tone of its own; the first also listens to us at 1 kHz.
NEAR, MIDDLE, FAR = "111-111-111", "222-222-222", "333-333-333"
TONES = {NEAR: 330.0, MIDDLE: 440.0, FAR: 550.0}
MIC_TONE = 1000.0

failures = []
processes = []


def check(condition, message):
    if not condition:
        failures.append(message)
        print("FAIL:", message, file=sys.stderr)
    return condition


def note(message):
    print(message, file=sys.stderr, flush=True)


# ---- processes whose output lines are watched ----------------------------------------------

class Watched:
    """A child process whose standard output lines are collected as they come."""

    def __init__(self, name, argv, **kwargs):
        self.name = name
        self.lines = []
        self.cond = threading.Condition()
        self.proc = subprocess.Popen(argv, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     stderr=open(os.path.join(WORK, name + ".err"), "w"), text=True, **kwargs)
        processes.append(self.proc)
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        for line in self.proc.stdout:
            with self.cond:
                self.lines.append(line.rstrip("\n"))
                self.cond.notify_all()

    def send(self, line):
        self.proc.stdin.write(line + "\n")
        self.proc.stdin.flush()

    def wait_line(self, pattern, seconds=20.0, start=0):
        """The first line from index `start` on matching `pattern` (a regular expression)."""
        end = time.monotonic() + seconds
        regex = re.compile(pattern)
        with self.cond:
            while True:
                for line in self.lines[start:]:
                    match = regex.search(line)
                    if match:
                        return match
                left = end - time.monotonic()
                if left <= 0:
                    return None
                self.cond.wait(left)

    def mark(self):
        with self.cond:
            return len(self.lines)


# ---- the media server's own view -----------------------------------------------------------

def b64url(data):
    return base64.urlsafe_b64encode(data).rstrip(b"=").decode()


def admin_token():
    header = b64url(json.dumps({"alg": "HS256", "typ": "JWT"}).encode())
    now = int(time.time())
    claims = {"iss": API_KEY, "sub": "e2e-admin", "nbf": now - 10, "exp": now + 600,
              "video": {"roomAdmin": True, "roomList": True, "room": ROOM}}
    payload = b64url(json.dumps(claims).encode())
    signature = hmac.new(API_SECRET.encode(), f"{header}.{payload}".encode(), hashlib.sha256).digest()
    return f"{header}.{payload}.{b64url(signature)}"


def room_service(method, body):
    """A call of the server's room service API (Twirp over HTTP with JSON)."""
    request = urllib.request.Request(f"{SERVER_HTTP}/twirp/livekit.RoomService/{method}",
                                     data=json.dumps(body).encode(),
                                     headers={"Content-Type": "application/json",
                                              "Authorization": "Bearer " + admin_token()})
    with urllib.request.urlopen(request, timeout=5) as reply:
        return json.load(reply)


def participants_in_room():
    return {p["identity"]: p for p in room_service("ListParticipants", {"room": ROOM}).get("participants", [])}


def subscriptions_of(identity):
    """Whose microphone tracks the server forwards to `identity` right now: the publishers with a
    down track to that participant in the server's room state (its development debug view, the one
    place where the server shows subscriptions)."""
    with urllib.request.urlopen(f"{SERVER_HTTP}/debug/rooms", timeout=5) as reply:
        rooms = json.load(reply)
    room = next((r for r in rooms if r.get("Name") == ROOM), None)
    if not room:
        return set()
    people = room.get("Participants", {})
    me = people.get(identity)
    if not me:
        return set()
    found = set()
    for publisher, info in people.items():
        for track in info.get("UpTrackManager", {}).get("PublishedTracks", {}).values():
            if any(down.get("SubscriberID") == me["ID"] for down in track.get("DownTracks") or []):
                found.add(publisher)
    return found


def wait_for(condition, seconds=20.0, step=0.1):
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        value = condition()
        if value:
            return value
        pump(step)
    return condition()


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


def find_frame(pid):
    for app in pyatspi.Registry.getDesktop(0):
        try:
            if app is None or app.get_process_id() != pid:
                continue
        except Exception:
            continue
        for child in app:
            if child is not None and child.getRoleName() == "frame" and child.name == "Tessel Voice":
                return child
    return None


def showing(node):
    return node.getState().contains(pyatspi.STATE_SHOWING)


def control(frame, role, name):
    """The showing node of that role and name, or None."""
    for node in walk(frame):
        try:
            if node.getRoleName() == role and node.name == name and showing(node):
                return node
        except Exception:
            continue
    return None


def status_line(frame):
    """The connection card's status text as the tree shows it."""
    for node in walk(frame):
        try:
            if node.getRoleName() == "label" and showing(node) and node.name.startswith(
                    ("Đã ", "Chưa kết nối", "Đang ", "Lỗi ", "Mã ", "Thiết bị", "Nhập ")):
                return node.name
        except Exception:
            continue
    return ""


def press(frame, name, seconds=20.0):
    button = wait_for(lambda: control(frame, "push button", name), seconds)
    if not check(button is not None, f"no button {name!r} showing"):
        return False
    action = button.queryAction()
    names = [action.getName(i) for i in range(action.nActions)]
    return check("Press" in names and action.doAction(names.index("Press")), f"{name!r} could not be pressed")


def type_into(frame, name, text):
    field = wait_for(lambda: control(frame, "text", name), 20)
    if not check(field is not None, f"no field {name!r}"):
        return
    action = field.queryAction()
    names = [action.getName(i) for i in range(action.nActions)]
    action.doAction(names.index("SetFocus"))
    check(wait_for(lambda: field.getState().contains(pyatspi.STATE_FOCUSED), 5), f"{name!r} took no focus")
    subprocess.run(["xdotool", "key", "--clearmodifiers", "ctrl+a", "BackSpace"], check=True)
    subprocess.run(["xdotool", "type", "--delay", "20", text], check=True)
    text_iface = field.queryText()
    check(wait_for(lambda: text_iface.getText(0, text_iface.characterCount) == text, 5),
          f"{name!r} holds {text_iface.getText(0, text_iface.characterCount)!r}, not {text!r}")


def wait_status(frame, text, seconds=30.0):
    ok = wait_for(lambda: status_line(frame) == text, seconds)
    check(ok, f"the status line reads {status_line(frame)!r}, not {text!r}")
    return ok


# ---- what the speakers play -----------------------------------------------------------------

class Recorder:
    """Records the default sink's monitor (the program plays into it) as 48 kHz mono s16."""

    def __init__(self):
        self.path = os.path.join(WORK, "speakers.raw")
        self.proc = subprocess.Popen(["parec", "--device=tv_out.monitor", "--raw", "--format=s16le",
                                      f"--rate={RATE}", "--channels=1", "--latency-msec=20",
                                      "--file-format=raw", self.path], stderr=subprocess.DEVNULL)
        processes.append(self.proc)
        wait_for(lambda: os.path.exists(self.path) and os.path.getsize(self.path) > RATE // 5, 10)

    def position(self):
        """Samples recorded so far."""
        return os.path.getsize(self.path) // 2

    def samples(self, start, count):
        with open(self.path, "rb") as f:
            f.seek(start * 2)
            data = array.array("h")
            data.frombytes(f.read(count * 2))
        return data

    def wait_samples(self, until):
        wait_for(lambda: self.position() >= until, 30)


def tone_amplitude(samples, frequency):
    """Peak amplitude (of full scale) of the sine at `frequency` (Goertzel)."""
    if not samples:
        return 0.0
    coefficient = 2.0 * math.cos(2.0 * math.pi * frequency / RATE)
    s1 = s2 = 0.0
    for s in samples:
        s0 = s / 32767.0 + coefficient * s1 - s2
        s2, s1 = s1, s0
    power = s1 * s1 + s2 * s2 - coefficient * s1 * s2
    return 2.0 * math.sqrt(max(0.0, power)) / len(samples)


def levels(recorder, seconds=3.0):
    """Each walker's tone over the next `seconds` the speakers play, and the middle walker's level
    as a share of the near one's: medians over 100 ms pieces, so that a piece the engine had to
    conceal on a loaded machine does not decide it, nor the phase of a tone moved by the playout's
    drift correction (a sample in a thousand, which a Goertzel sum over seconds would read as a
    weaker tone)."""
    start = recorder.position()
    recorder.wait_samples(start + int(seconds * RATE))
    samples = recorder.samples(start, int(seconds * RATE))
    piece = RATE // 10
    starts = range(0, len(samples) - piece + 1, piece)
    median = lambda values: sorted(values)[len(values) // 2] if values else 0.0
    level = {who: median([tone_amplitude(samples[i:i + piece], f) for i in starts]) for who, f in TONES.items()}
    ratios = [tone_amplitude(samples[i:i + piece], TONES[MIDDLE]) / near for i in starts
              if (near := tone_amplitude(samples[i:i + piece], TONES[NEAR])) > 0.5 * level[NEAR]]
    note(f"the near walker's tone over the whole {seconds:.0f} s: {tone_amplitude(samples, TONES[NEAR]):.4f} "
         "(lower than the median of pieces when the playout's phase moved)")
    return level, median(ratios)


def heard_playing(recorder, floors, seconds=20.0):
    """Waits until a half second of output holds each walker's tone above its floor."""
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        start = recorder.position()
        recorder.wait_samples(start + RATE // 2)
        samples = recorder.samples(start, RATE // 2)
        if all(tone_amplitude(samples, TONES[who]) > floor for who, floor in floors.items()):
            return True
    return False


def volume_at(units):
    d = units / 100.0
    return 1.0 if d <= 50 else 0.7 if d <= 65 else 0.4 if d <= 80 else 0.1 if d <= 100 else 0.0



# ---- the players near you, as the window lists them -----------------------------------------

def near_entries(frame):
    """The list entries of "Người chơi gần bạn", top to bottom."""
    listing = control(frame, "list", "Người chơi gần bạn")
    if listing is None:
        return []
    entries = [n for n in walk(listing) if n is not listing and n.getRoleName() == "list item" and showing(n)]
    entries.sort(key=lambda n: n.queryComponent().getExtents(pyatspi.DESKTOP_COORDS).y)
    return entries


def near_names(frame):
    try:
        return [n.name for n in near_entries(frame)]
    except Exception:  # a row went while it was read
        return None


def in_entry(frame, who, role, name=None):
    """The showing node of that role (and name) inside the entry of player `who`."""
    entry = next((n for n in near_entries(frame) if n.name == who), None)
    if entry is None:
        return None
    return next((n for n in walk(entry) if n is not entry and n.getRoleName() == role
                 and (name is None or n.name == name) and showing(n)), None)


def talking_marks(frame):
    """Whether each listed player's entry marks them as talking: its name label reads
    "<name> (đang nói)" while the ring around their avatar shows. None while a row goes."""
    try:
        marks = {}
        for entry in near_entries(frame):
            labels = [n.name for n in walk(entry) if n is not entry and n.getRoleName() == "label" and showing(n)]
            marks[entry.name] = entry.name + " (đang nói)" in labels
        return marks
    except Exception:
        return None


def press_node(node, what):
    if not check(node is not None, f"no {what} showing"):
        return False
    action = node.queryAction()
    names = [action.getName(i) for i in range(action.nActions)]
    return check("Press" in names and action.doAction(names.index("Press")), f"{what} could not be pressed")


def sign_in_with_code(frame, world):
    type_into(frame, "Orvane ID", "123456789")
    mark = world.mark()
    press(frame, "Gửi mã vào trong game")
    whisper = world.wait_line(r"whisper to 123-456-789: your Tessel Voice code is ([A-Z0-9]{6})", 20, mark)
    if not check(whisper, "the world whispered no code"):
        return False
    wait_status(frame, "Đã gửi mã vào whisper trong game")
    type_into(frame, "Mã xác minh trong game", whisper.group(1))
    press(frame, "Kết nối microphone")
    return wait_status(frame, "Đã kết nối phòng voice", 60)


def start_program(name):
    env = dict(os.environ, QT_LINUX_ACCESSIBILITY_ALWAYS_ON="1", QT_QPA_PLATFORM="xcb", QT_SCALE_FACTOR="1",
               TESSELVOICE_SERVICE_HOST="127.0.0.1:8443", TESSELVOICE_CA_FILE=os.path.join(WORK, "ca.pem"),
               TESSELVOICE_AUDIO_PROCESSING="off",
               ASAN_OPTIONS=os.environ.get("ASAN_OPTIONS", "") + ":detect_leaks=0")
    program = subprocess.Popen([PROGRAM], env=env, stdout=open(os.path.join(WORK, name), "w"),
                               stderr=subprocess.STDOUT)
    processes.append(program)
    return program

# ---- the run ------------------------------------------------------------------------------

def main():
    world = Watched("world", [os.path.join(BUILD, "devstack_world"), "--port", "8443",
                              "--cert", os.path.join(WORK, "server.pem"), "--key", os.path.join(WORK, "server.key"),
                              "--livekit-url", LIVEKIT_URL, "--api-key", API_KEY, "--api-secret-file",
                              secret_file()])
    if not check(world.wait_line(r"token service and positions feed on", 20), "the world did not start"):
        return
    # The walkers stand still: the near one at full volume, the middle one at 0.4, the far one
    # out of range.
    places = {NEAR: (3000, 0), MIDDLE: (-7500, 0), FAR: (0, 15000)}
    for who, (x, y) in places.items():
        world.send(f"place {who} {x} {y}")

    walkers = {}
    for who, frequency in TONES.items():
        extra = ["--listen", str(int(MIC_TONE))] if who == NEAR else []
        walkers[who] = Watched("walker-" + who, [os.path.join(BUILD, "tv_sim_player"), "--url", LIVEKIT_URL,
                                                 "--api-key", API_KEY, "--api-secret", API_SECRET, "--identity", who,
                                                 "--sine", str(int(frequency)), "--amplitude", "0.2"] + extra)
    for who, walker in walkers.items():
        if not check(walker.wait_line(r"^published", 30), f"walker {who} did not publish"):
            return

    # Our microphone hears a steady 1 kHz tone.
    mic = subprocess.Popen(f"sox -q -n -t raw -r {RATE} -c 1 -b 16 -e signed-integer - synth 3600 sine {MIC_TONE} "
                           f"vol 0.3 | pacat --device=tv_mic_feed --raw --format=s16le --rate={RATE} --channels=1",
                           shell=True, start_new_session=True)
    processes.append(mic)

    program = start_program("program.log")

    frame = wait_for(lambda: find_frame(program.pid), 60)
    if not check(frame, "the program's window never appeared on the accessibility bus"):
        return

    # ---- sign in as a new user: the ID, the code from the game, connect ----------------------
    type_into(frame, "Orvane ID", "123456789")
    mark = world.mark()
    press(frame, "Gửi mã vào trong game")
    whisper = world.wait_line(r"whisper to 123-456-789: your Tessel Voice code is ([A-Z0-9]{6})", 20, mark)
    if not check(whisper, "the world whispered no code"):
        return
    wait_status(frame, "Đã gửi mã vào whisper trong game")
    type_into(frame, "Mã xác minh trong game", whisper.group(1))
    press(frame, "Kết nối microphone")
    if not wait_status(frame, "Đã kết nối phòng voice", 60):
        return
    check(world.wait_line(r"123-456-789 joins the voice room \(code\)", 5, mark), "the world saw no sign-in by code")
    check(wait_for(lambda: control(frame, "progress bar", "Mức microphone"), 10),
          "no microphone meter (a progress bar named 'Mức microphone') beside the microphone button")

    # ---- each voice at the volume its distance gives, the far one not at all ----------------
    heard = wait_for(lambda: subscriptions_of(ME) == {NEAR, MIDDLE}, 30, 0.25)
    check(heard, f"the server forwards {sorted(subscriptions_of(ME))} to the program, not the two near walkers")
    recorder = Recorder()
    # The two tracks' first frames come through the network and a jitter buffer, and each is
    # silent until the volume its distance gives is set: wait until both walkers are heard (later
    # on a machine whose host holds it up), then let the playout settle.
    check(heard_playing(recorder, {NEAR: 0.1, MIDDLE: 0.03}), "the two near walkers were never heard playing")
    pump(0.5)
    got, ratio = levels(recorder)
    expected_ratio = volume_at(7500) / volume_at(3000)
    note(f"tone levels at {places}: " + ", ".join(f"{w} {a:.4f}" for w, a in got.items()) +
         f"; middle / near {ratio:.4f} (expected {expected_ratio})")
    check(got[NEAR] > 0.05, f"the near walker's tone is at {got[NEAR]:.4f} of full scale")
    check(abs(ratio / expected_ratio - 1) <= 0.05,
          f"the middle walker is at {ratio:.3f} of the near one's level, not {expected_ratio} (within 5 %)")
    check(got[FAR] < 0.01 * got[NEAR], f"the far walker is heard at {got[FAR]:.4f}")

    screenshot_dir = os.environ.get("TV_SCREENSHOT_DIR")
    if screenshot_dir:
        window = subprocess.run(["xdotool", "search", "--name", "^Tessel Voice$"], capture_output=True,
                                text=True).stdout.split()
        if window:
            subprocess.run(["import", "-window", window[0], os.path.join(screenshot_dir, "world-connected.png")])

    # ---- our voice reaches the near walker; the microphone button takes it away -------------
    def mic_level(start):
        """(tone amplitude, samples) of the near walker's newest report about us from `start` on."""
        match = None
        for _ in range(2):  # the report after the next one: it covers only what came after `start`
            found = walkers[NEAR].wait_line(r"^heard 123-456-789 (\S+) (\S+) (\d+)", 10, start)
            if not found:
                return None
            match = found
            start = walkers[NEAR].mark()
        return float(match.group(1)), int(match.group(3))

    unmuted = wait_for(lambda: (lambda m: m if m and m[0] > 0.05 else None)(mic_level(walkers[NEAR].mark())), 20)
    check(unmuted, "the near walker does not hear our microphone")
    note(f"the near walker hears our 1 kHz tone at {unmuted}")
    press(frame, "Tắt microphone")
    check(wait_for(lambda: control(frame, "push button", "Bật microphone"), 10), "the button did not turn to 'Bật'")
    pump(1.0)
    before = mic_level(walkers[NEAR].mark())
    pump(1.0)
    after = mic_level(walkers[NEAR].mark())
    note(f"the near walker's reports of our 1 kHz tone after the mute (level, samples): {before}, {after}")
    check(before is None or after is None or after[0] < 0.01 or after[1] == before[1],
          f"the near walker still hears us after the mute: {before} then {after}")
    press(frame, "Bật microphone")
    check(wait_for(lambda: (lambda m: m and m[0] > 0.05)(mic_level(walkers[NEAR].mark())), 20),
          "the near walker does not hear us again after the unmute")

    # ---- the in-window hotkey (G, the default binding) does the same, pressed on the keyboard --
    subprocess.run(["xdotool", "key", "g"], check=True)
    check(wait_for(lambda: control(frame, "push button", "Bật microphone"), 10), "the hotkey did not mute")
    pump(1.0)
    before = mic_level(walkers[NEAR].mark())
    pump(1.0)
    after = mic_level(walkers[NEAR].mark())
    note(f"after the hotkey's mute (level, samples): {before}, {after}")
    check(before is None or after is None or after[0] < 0.01 or after[1] == before[1],
          f"the near walker still hears us after the hotkey's mute: {before} then {after}")
    subprocess.run(["xdotool", "key", "g"], check=True)
    check(wait_for(lambda: control(frame, "push button", "Tắt microphone"), 10), "the hotkey did not unmute")
    check(wait_for(lambda: (lambda m: m and m[0] > 0.05)(mic_level(walkers[NEAR].mark())), 20),
          "the near walker does not hear us again after the hotkey's unmute")

    # ---- the players near you: listed nearest first, a volume and a mute each, deafen --------
    check(wait_for(lambda: near_names(frame) == [NEAR, MIDDLE], 10),
          f"the list of players near you reads {near_names(frame)}, not the near walker then the middle one")
    check(control(frame, "label", "Chưa có ai ở gần") is None, "the list says nobody is near")

    # The talking one is marked: the middle walker falls silent (still published), and only the
    # near walker's entry is marked as talking; when the near one falls silent too, its mark goes
    # within a second.
    walkers[MIDDLE].send("quiet")
    check(walkers[MIDDLE].wait_line(r"^ok quiet", 5), "the middle walker did not fall silent")
    marks = wait_for(lambda: (lambda m: m if m == {NEAR: True, MIDDLE: False} else None)(talking_marks(frame)), 10)
    check(marks, f"with the middle walker silent the entries are marked as talking: {talking_marks(frame)}, "
                 "not the near walker alone")
    walkers[NEAR].send("quiet")
    sent = time.monotonic()
    unmarked = wait_for(lambda: talking_marks(frame) == {NEAR: False, MIDDLE: False}, 5, 0.02)
    gone_after = time.monotonic() - sent
    note(f"the near walker's talking mark went {gone_after:.2f} s after it fell silent")
    check(unmarked and gone_after <= 1.0,
          f"the near walker's talking mark is still there {gone_after:.2f} s after it fell silent: "
          f"{talking_marks(frame)}")
    for who in (NEAR, MIDDLE):
        walkers[who].send("talk")
    check(wait_for(lambda: talking_marks(frame) == {NEAR: True, MIDDLE: True}, 10),
          f"with both walkers talking again the marks read {talking_marks(frame)}")
    check(heard_playing(recorder, {NEAR: 0.1, MIDDLE: 0.03}), "the two near walkers were not heard talking again")
    pump(0.5)
    base, base_ratio = levels(recorder)

    # The middle walker's slider to 50 %, as assistive technology sets it: only they are halved.
    slider = in_entry(frame, MIDDLE, "slider")
    if check(slider is not None, "no volume slider in the middle walker's entry"):
        slider.queryValue().currentValue = 0.5
        pump(1.0)
        half, half_ratio = levels(recorder)
        note(f"the middle walker at 50 %: levels {half}, middle / near {half_ratio:.4f} (before {base_ratio:.4f})")
        check(abs(half[MIDDLE] / base[MIDDLE] - 0.5) <= 0.04,
              f"the middle walker at 50 % plays at {half[MIDDLE] / base[MIDDLE]:.3f} of its level")
        check(abs(half[NEAR] / base[NEAR] - 1) <= 0.08,
              f"the near walker moved to {half[NEAR] / base[NEAR]:.3f} of its level when the other was turned down")

    # Muting the near walker silences them alone; unmuting brings them back.
    press_node(in_entry(frame, NEAR, "push button", "Tắt tiếng"), "mute button of the near walker")
    pump(1.0)
    muted, _ = levels(recorder, 2.0)
    note(f"the near walker muted: levels {muted}")
    check(muted[NEAR] < 0.03 * base[NEAR], f"the muted walker is heard at {muted[NEAR]:.4f}")
    check(muted[MIDDLE] > 0.35 * base[MIDDLE], f"the other walker went quiet too: {muted[MIDDLE]:.4f}")
    press_node(in_entry(frame, NEAR, "push button", "Bật tiếng"), "unmute button of the near walker")
    check(wait_for(lambda: heard_playing(recorder, {NEAR: 0.5 * base[NEAR]}, 5.0), 10),
          "the near walker is not heard again after the unmute")

    # Deafen: nothing plays and our microphone is off; off again brings both back.
    press(frame, "Tắt âm thanh")
    check(wait_for(lambda: control(frame, "push button", "Bật microphone"), 10), "deafen left the microphone on")
    pump(1.0)
    deaf, _ = levels(recorder, 2.0)
    note(f"deafened: levels {deaf}")
    check(all(deaf[w] < 0.03 * max(base[w], 0.01) for w in (NEAR, MIDDLE)), f"deafened, the speakers play {deaf}")
    before = mic_level(walkers[NEAR].mark())
    pump(1.0)
    after = mic_level(walkers[NEAR].mark())
    check(before is None or after is None or after[0] < 0.01 or after[1] == before[1],
          f"the near walker still hears us while deafened: {before} then {after}")
    check(wait_for(lambda: subscriptions_of(ME) == {NEAR, MIDDLE}, 5, 0.25),
          f"deafened, the server forwards {sorted(subscriptions_of(ME))}: the subscriptions should stay")
    press(frame, "Bật âm thanh")
    check(wait_for(lambda: control(frame, "push button", "Tắt microphone"), 10), "the microphone stayed off")
    check(wait_for(lambda: heard_playing(recorder, {NEAR: 0.5 * base[NEAR]}, 5.0), 10),
          "nothing is heard again after deafen was turned off")
    check(wait_for(lambda: (lambda m: m and m[0] > 0.05)(mic_level(walkers[NEAR].mark())), 20),
          "the near walker does not hear us again after deafen")

    # ---- push-to-talk, chosen in the hotkey dialog: heard only while the key is held ---------
    def silent():
        """Whether the near walker hears nothing more of us over the next second (its reports
        stop, or stay under 1 % of full scale)."""
        pump(0.5)
        before = mic_level(walkers[NEAR].mark())
        pump(1.0)
        after = mic_level(walkers[NEAR].mark())
        return (before, after, before is None or after is None or after[0] < 0.01 or after[1] == before[1])

    def choose_mode(label):
        press(frame, "Cài đặt phím tắt")
        option = wait_for(lambda: control(frame, "radio button", label), 10)
        if not check(option is not None, f"the hotkey dialog shows no option {label!r}"):
            return False
        action = option.queryAction()
        names = [action.getName(i) for i in range(action.nActions)]
        check(any(n in names for n in ("Press", "Toggle")) and
              action.doAction(names.index("Press" if "Press" in names else "Toggle")),
              f"{label!r} could not be chosen")
        check(wait_for(lambda: option.getState().contains(pyatspi.STATE_CHECKED), 5), f"{label!r} is not chosen")
        press(frame, "Lưu")
        return check(wait_for(lambda: not control(frame, "radio button", label), 10), "the dialog did not close")

    if choose_mode("Nhấn để nói"):
        check(wait_for(lambda: control(frame, "push button", "Bật microphone"), 10),
              "switching to push-to-talk did not turn the microphone off")
        quiet = silent()
        check(quiet[2], f"in push-to-talk the near walker hears us with no key held: {quiet[:2]}")

        def held_is_heard(where):
            """G held for three seconds (the keyboard repeating it), then let go."""
            start = walkers[NEAR].mark()
            subprocess.run(["xdotool", "keydown", "g"], check=True)
            heard_while = wait_for(lambda: (lambda m: m if m and m[0] > 0.05 else None)(mic_level(start)), 10)
            pump(2.0)
            still = mic_level(walkers[NEAR].mark())
            subprocess.run(["xdotool", "keyup", "g"], check=True)
            note(f"push-to-talk {where}: heard while held {heard_while}, still after 2 s {still}")
            check(heard_while, f"push-to-talk {where}: the near walker does not hear us while G is held")
            check(still and still[0] > 0.05, f"push-to-talk {where}: the near walker stopped hearing us while G "
                                             f"was still held: {still}")
            after = silent()
            note(f"push-to-talk {where}: after the release {after[:2]}")
            check(after[2], f"push-to-talk {where}: the near walker still hears us after the release: {after[:2]}")

        held_is_heard("in the window")
        # Another client takes the keyboard: the host holds G system-wide again.
        other = subprocess.Popen(["xmessage", "-name", "tv-game", "-title", "Grimwold", "game"])
        processes.append(other)
        focused = wait_for(lambda: subprocess.run(["xdotool", "search", "--sync", "--name", "^Grimwold$",
                                                   "windowfocus", "--sync"], capture_output=True).returncode == 0, 10)
        if check(focused, "the other client never took the keyboard"):
            pump(1.0)  # the host hears of the focus change in its own time
            held_is_heard("with another client focused")
        other.terminate()
        choose_mode("Bật/tắt microphone")
        press(frame, "Bật microphone")
        check(wait_for(lambda: (lambda m: m and m[0] > 0.05)(mic_level(walkers[NEAR].mark())), 20),
              "back in toggle mode, the near walker does not hear us after the button")

    # ---- a walker who goes out of range falls silent and is unsubscribed --------------------
    pump(0.5)
    at_command = recorder.position()
    world.send(f"place {MIDDLE} -15000 0")
    sent = time.monotonic()
    unsubscribed = wait_for(lambda: MIDDLE not in subscriptions_of(ME), 10, 0.1)
    unsubscribed_after = time.monotonic() - sent
    check(unsubscribed, f"the server still forwards {MIDDLE} to the program")
    recorder.wait_samples(at_command + int(2.5 * RATE))
    window = RATE // 10
    pieces = [tone_amplitude(recorder.samples(at_command + i * window, window), TONES[MIDDLE]) for i in range(15)]
    loud = got[MIDDLE]
    quiet_from = next((i for i, a in enumerate(pieces) if a < 0.1 * loud), len(pieces)) * 0.1
    # From 1.5 s on, a second of output without the tone (a click on a loaded machine is broadband
    # and brief: it hardly shows in a whole second at one frequency).
    after = tone_amplitude(recorder.samples(at_command + int(1.5 * RATE), RATE), TONES[MIDDLE])
    note(f"out of range: quiet {quiet_from:.1f} s after the command, then at {after / loud:.4f} of its level; "
         f"unsubscribed after {unsubscribed_after:.2f} s")
    check(after < 0.05 * loud, f"the walker who left is still heard 1.5 s on, at {after:.4f} (pieces {pieces})")
    near_pieces = sorted(tone_amplitude(recorder.samples(at_command + int(1.5 * RATE) + i * window, window),
                                        TONES[NEAR]) for i in range(10))
    note(f"the near walker after the other left: {near_pieces[5]:.4f} (median of 100 ms pieces)")
    check(near_pieces[5] > 0.5 * got[NEAR],
          f"the near walker went quiet too: its tone at {near_pieces[5]:.4f} (median of 100 ms), before {got[NEAR]:.4f}")

    # ---- leaving ends every subscription; a verified device joins again without a code ------
    press(frame, "Rời phòng voice")
    wait_status(frame, "Đã ngắt kết nối", 20)
    check(wait_for(lambda: ME not in participants_in_room(), 15, 0.25), "the program is still in the room")
    check(wait_for(lambda: not subscriptions_of(ME), 5, 0.25), "the server still forwards tracks to the program")
    mark = world.mark()
    press(frame, "Kết nối lại thiết bị đã xác minh")
    wait_status(frame, "Đã kết nối phòng voice", 60)
    check(world.wait_line(r"123-456-789 joins the voice room \(verified device\)", 5, mark),
          "the world saw no sign-in with the device token")
    check(not world.wait_line(r"whisper to", 0, mark), "a code was asked for on the reconnect")
    check(wait_for(lambda: subscriptions_of(ME) == {NEAR}, 30, 0.25),
          f"after the reconnect the server forwards {sorted(subscriptions_of(ME))}, not the near walker alone")
    check(ME in participants_in_room(), "the room service does not list the program after the reconnect")

    # ---- a device whose token the service revoked is told to ask for a new code -------------
    press(frame, "Rời phòng voice")
    wait_status(frame, "Đã ngắt kết nối", 20)
    mark = world.mark()
    world.send(f"revoke {ME}")
    check(world.wait_line(r"device tokens of 123-456-789 revoked", 5, mark), "the world did not revoke the token")
    press(frame, "Kết nối lại thiết bị đã xác minh")
    check(wait_for(lambda: "hết hạn hoặc không còn hợp lệ" in status_line(frame), 30),
          f"after the revocation the status line reads {status_line(frame)!r}")
    check(wait_for(lambda: not control(frame, "push button", "Kết nối lại thiết bị đã xác minh"), 10),
          "the reconnect button still shows after the device was refused")
    note(f"after the revocation: {status_line(frame)!r}")

    # ---- after a restart, the middle walker is heard at the 50 % they were left at ----------
    world.send(f"place {MIDDLE} -7500 0")
    program.terminate()
    program.wait(20)
    program = start_program("program-restarted.log")
    frame = wait_for(lambda: find_frame(program.pid), 60)
    if not check(frame, "the restarted program's window never appeared on the accessibility bus"):
        return
    if not sign_in_with_code(frame, world):
        return
    check(wait_for(lambda: near_names(frame) == [NEAR, MIDDLE], 30),
          f"after the restart the list reads {near_names(frame)}")
    slider = in_entry(frame, MIDDLE, "slider")
    if check(slider is not None, "no volume slider for the middle walker after the restart"):
        check(abs(slider.queryValue().currentValue - 0.5) < 1e-6,
              f"the middle walker's slider is at {slider.queryValue().currentValue} after the restart")
    check(heard_playing(recorder, {NEAR: 0.1, MIDDLE: 0.01}), "the two near walkers were not heard after the restart")
    pump(0.5)
    again, again_ratio = levels(recorder)
    note(f"after the restart: levels {again}, middle / near {again_ratio:.4f}")
    check(abs(again_ratio / (0.5 * expected_ratio) - 1) <= 0.08,
          f"after the restart the middle walker is at {again_ratio:.3f} of the near one, not {0.5 * expected_ratio}")


def secret_file():
    path = os.path.join(WORK, "api-secret")
    with open(os.open(path, os.O_WRONLY | os.O_CREAT, 0o600), "w") as f:
        f.write(API_SECRET)
    return path


if __name__ == "__main__":
    started = time.monotonic()
    try:
        main()
    except Exception as error:  # a crash of the driver is a failure, with its cause
        import traceback
        traceback.print_exc()
        failures.append(f"the test driver failed: {error}")
    finally:
        for proc in reversed(processes):
            if proc.poll() is None:
                try:
                    os.killpg(proc.pid, 15) if proc.args and isinstance(proc.args, str) else proc.terminate()
                except ProcessLookupError:
                    pass
        for proc in processes:
            try:
                proc.wait(10)
            except subprocess.TimeoutExpired:
                proc.kill()
    note(f"took {time.monotonic() - started:.0f} s")
    if failures:
        note(f"{len(failures)} check(s) failed; the program's output:")
        with open(os.path.join(WORK, "program.log")) as log:
            sys.stderr.write(log.read()[-4000:])
        sys.exit(1)
    print("end-to-end checks passed")
