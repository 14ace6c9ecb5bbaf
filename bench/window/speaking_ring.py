"""The speaking indicator's whole latency on the real program, timed from outside: a talker on
LiveKit's Python SDK (tests/livekit/talker.py) stands near us in the devstack world and says a
tone, stamping CLOCK_MONOTONIC when it hands the tone's first frame to its engine ("spoke NS");
the real window, signed in through its controls, marks that player's row as talking (the ring
round the avatar, which the row's name label shows to assistive technology as
"<name> (đang nói)"), and this driver stamps the same clock when the accessibility bus shows the
mark, and when the ring's pixels are on the screen (the X server's copy of the window, read every
2 ms from the pixels that differ between the ring shown and not, found once at the start). The
stop is timed the same way, from the first silent frame to the mark and the ring going. The mark
is read over AT-SPI from a label cached once; it changes in the same pass as the ring's
visibility, the pixels when the frame with it reaches the X server.

Run by speaking_ring.sh, which starts the namespace, the X server, the buses and PulseAudio.
Prints the median, 95th percentile and worst of each, in milliseconds."""

import ctypes
import os
import sys
import time

sys.path.insert(0, os.path.join(os.environ["TV_RING_REPO"], "tests", "e2e"))
import world_window_test as ww  # noqa: E402  (the window's helpers; it reads the same environment)

ROUNDS = int(os.environ.get("TV_RING_ROUNDS", "40"))
REPO = os.environ["TV_RING_REPO"]
TALKER = ww.NEAR
HOLD = 1.0  # seconds each tone and each silence lasts at least


def access_token(identity):
    header = ww.b64url(ww.json.dumps({"alg": "HS256", "typ": "JWT"}).encode())
    now = int(time.time())
    claims = {"iss": ww.API_KEY, "sub": identity, "name": identity, "nbf": now - 10, "exp": now + 3600,
              "video": {"room": ww.ROOM, "roomJoin": True, "canPublish": True, "canSubscribe": True}}
    payload = ww.b64url(ww.json.dumps(claims).encode())
    signature = ww.hmac.new(ww.API_SECRET.encode(), f"{header}.{payload}".encode(), ww.hashlib.sha256).digest()
    return f"{header}.{payload}.{ww.b64url(signature)}"


def percentile(values, share):
    ordered = sorted(values)
    rank = share * (len(ordered) - 1)
    low = int(rank)
    high = min(low + 1, len(ordered) - 1)
    return ordered[low] + (ordered[high] - ordered[low]) * (rank - low)


def report(what, values, rounds):
    if not values:
        print(f"  {what:<38} n=0/{rounds}")
        return
    print(f"  {what:<38} n={len(values)}/{rounds}  median {percentile(values, 0.5):6.1f} ms  "
          f"p95 {percentile(values, 0.95):6.1f} ms  worst {max(values):6.1f} ms")


class Screen:
    """Pixels of a region of the X screen, read with Xlib (XGetImage) through ctypes."""

    def __init__(self):
        self.x11 = ctypes.CDLL("libX11.so.6")
        self.x11.XOpenDisplay.restype = ctypes.c_void_p
        self.x11.XOpenDisplay.argtypes = [ctypes.c_char_p]
        self.x11.XDefaultRootWindow.restype = ctypes.c_ulong
        self.x11.XDefaultRootWindow.argtypes = [ctypes.c_void_p]
        self.x11.XGetImage.restype = ctypes.c_void_p
        self.x11.XGetImage.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_int, ctypes.c_uint,
                                       ctypes.c_uint, ctypes.c_ulong, ctypes.c_int]
        self.x11.XGetPixel.restype = ctypes.c_ulong
        self.x11.XGetPixel.argtypes = [ctypes.c_void_p, ctypes.c_int, ctypes.c_int]
        self.x11.XDestroyImage.argtypes = [ctypes.c_void_p]
        self.display = self.x11.XOpenDisplay(None)
        if not self.display:
            raise RuntimeError("cannot open the X display")
        self.root = self.x11.XDefaultRootWindow(self.display)

    def pixels(self, box, points=None):
        """The pixel values at `points` (x, y inside `box`, all of it when None)."""
        x, y, w, h = box
        image = self.x11.XGetImage(self.display, self.root, x, y, w, h, 0xFFFFFFFF, 2)  # ZPixmap
        if not image:
            raise RuntimeError("XGetImage failed")
        try:
            if points is None:
                points = [(i, j) for j in range(h) for i in range(w)]
            return {p: self.x11.XGetPixel(image, p[0], p[1]) for p in points}
        finally:
            self.x11.XDestroyImage(image)


class Ring:
    """The ring's pixels: the ones that differ between the avatar ringed and not."""

    def __init__(self, screen, box, on, off):
        self.screen, self.box = screen, box
        self.on = {p: v for p, v in on.items() if off[p] != v}
        self.off = {p: off[p] for p in self.on}

    def shown(self):
        """True when the ring is on the screen, False when it is not, None in between."""
        now = self.screen.pixels(self.box, list(self.on))
        if sum(now[p] == v for p, v in self.on.items()) >= 0.8 * len(self.on):
            return True
        if sum(now[p] == v for p, v in self.off.items()) >= 0.8 * len(self.off):
            return False
        return None


def wait_mark(label, ring, marked, since_ns, seconds=3.0):
    """Milliseconds from `since_ns` until the label reads as `marked` (talking or not), and until the
    ring's pixels are (or are no longer) on the screen; None for what did not come in time."""
    want = TALKER + " (đang nói)" if marked else TALKER
    context = ww.GLib.MainContext.default()
    end = time.monotonic() + seconds
    named = drawn = None
    while time.monotonic() < end and (named is None or (ring is not None and drawn is None)):
        while context.iteration(False):
            pass
        if named is None and label.name == want:
            named = (time.monotonic_ns() - since_ns) / 1e6
        if ring is not None and drawn is None and ring.shown() == marked:
            drawn = (time.monotonic_ns() - since_ns) / 1e6
        time.sleep(0.002)
    return named, drawn


def main():
    world = ww.Watched("world", [os.path.join(ww.BUILD, "devstack_world"), "--port", "8443",
                                 "--cert", os.path.join(ww.WORK, "server.pem"),
                                 "--key", os.path.join(ww.WORK, "server.key"), "--livekit-url", ww.LIVEKIT_URL,
                                 "--api-key", ww.API_KEY, "--api-secret-file", ww.secret_file()])
    if not ww.check(world.wait_line(r"token service and positions feed on", 20), "the world did not start"):
        return
    world.send(f"place {TALKER} 3000 0")
    talker = ww.Watched("talker", [os.path.join(REPO, ".tools", "peer-venv", "bin", "python"),
                                   os.path.join(REPO, "tests", "livekit", "talker.py"), ww.LIVEKIT_URL,
                                   access_token(TALKER), "0.3"])
    if not ww.check(talker.wait_line(r"^published", 30), "the talker did not publish"):
        return

    program = ww.start_program("program.log")
    frame = ww.wait_for(lambda: ww.find_frame(program.pid), 60)
    if not ww.check(frame, "the program's window never appeared on the accessibility bus"):
        return
    if not ww.sign_in_with_code(frame, world):
        return
    if not ww.check(ww.wait_for(lambda: ww.near_names(frame) == [TALKER], 30),
                    f"the list of players near you reads {ww.near_names(frame)}"):
        return
    if not ww.check(ww.wait_for(lambda: ww.subscriptions_of(ww.ME) == {TALKER}, 30, 0.25),
                    "the program is not subscribed to the talker"):
        return
    label = ww.in_entry(frame, TALKER, "label", TALKER)
    if not ww.check(label is not None, "no name label in the talker's entry"):
        return
    ww.pump(2.0)  # the track's volume set and its playout settled

    # The ring's pixels: the avatar left of the name, read ringed and not.
    extents = label.queryComponent().getExtents(ww.pyatspi.DESKTOP_COORDS)
    box = (max(0, extents.x - 70), max(0, extents.y - 40), 70, extents.height + 80)
    screen = Screen()
    off = screen.pixels(box)
    talker.send("speak")
    named, _ = wait_mark(label, None, True, time.monotonic_ns())
    ww.pump(0.3)
    on = screen.pixels(box)
    talker.send("silence")
    wait_mark(label, None, False, time.monotonic_ns())
    ww.pump(0.5)
    ring = Ring(screen, box, on, off)
    ww.check(named is not None and len(ring.on) >= 20,
             f"the ring shows in {len(ring.on)} pixels of the box {box} beside the name")
    ww.note(f"the ring: {len(ring.on)} pixels in the box {box}")

    starts, stops, drawn_starts, drawn_stops = [], [], [], []
    for _ in range(ROUNDS):
        mark = talker.mark()
        talker.send("speak")
        spoke = talker.wait_line(r"^spoke (\d+)", 5, mark)
        if not ww.check(spoke, "the talker did not speak"):
            break
        spoke_at = int(spoke.group(1))
        started, drawn = wait_mark(label, ring, True, spoke_at)
        if started is not None:
            starts.append(started)
        if drawn is not None:
            drawn_starts.append(drawn)
        ww.pump(max(0.0, HOLD - (time.monotonic_ns() - spoke_at) / 1e9))
        mark = talker.mark()
        talker.send("silence")
        silent = talker.wait_line(r"^silent (\d+)", 5, mark)
        if not ww.check(silent, "the talker did not fall silent"):
            break
        silent_at = int(silent.group(1))
        stopped, drawn = wait_mark(label, ring, False, silent_at)
        if stopped is not None:
            stops.append(stopped)
        if drawn is not None:
            drawn_stops.append(drawn)
        ww.pump(max(0.0, HOLD - (time.monotonic_ns() - silent_at) / 1e9))

    print(f"speaking ring in the real window, {ROUNDS} rounds of a 440 Hz tone at 0.3 of full scale from "
          f"LiveKit's Python SDK held {HOLD:.0f} s, then silence as long:")
    report("start: first syllable to ring drawn", drawn_starts, ROUNDS)
    report("  to the mark over AT-SPI", starts, ROUNDS)
    report("stop: first silent frame to no ring", drawn_stops, ROUNDS)
    report("  to the mark gone over AT-SPI", stops, ROUNDS)
    ww.check(len(starts) == len(stops) == len(drawn_starts) == len(drawn_stops) == ROUNDS,
             f"the ring followed {len(drawn_starts)} starts and {len(drawn_stops)} stops of {ROUNDS} "
             f"(the mark {len(starts)} and {len(stops)})")
    sys.stdout.flush()


if __name__ == "__main__":
    try:
        main()
    except Exception as error:
        import traceback
        traceback.print_exc()
        ww.failures.append(f"the driver failed: {error}")
    finally:
        for proc in reversed(ww.processes):
            if proc.poll() is None:
                proc.terminate()
        for proc in ww.processes:
            try:
                proc.wait(10)
            except ww.subprocess.TimeoutExpired:
                proc.kill()
    if ww.failures:
        ww.note(f"{len(ww.failures)} check(s) failed")
        sys.exit(1)
