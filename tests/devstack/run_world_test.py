"""devstack/run_world.sh as a user meets it: it prints what to do once the world is up, and Ctrl-C
or closing the program's window leaves no process of the world running; as an ordinary user (when
this runs as root, the user "nobody") it works without any privilege.

    run_world_test.py REPO BUILD_DIR"""

import ctypes
import os
import signal
import subprocess
import sys
import time

REPO, BUILD = sys.argv[1], sys.argv[2]
failures = []


def check(condition, message):
    if not condition:
        failures.append(message)
        print("FAIL:", message, file=sys.stderr)
    return condition


def session_processes(sid):
    """Live processes of the session `sid` (everything the run started stays in it)."""
    out = subprocess.run(["ps", "-s", str(sid), "-o", "pid=,stat=,args="], capture_output=True, text=True).stdout
    return [line for line in out.splitlines() if line.split()[1][0] != "Z"]


def start(user_argv=(), options=("--headless",), env=None):
    """The world with tones, in a session of its own, with SIGINT as a terminal sends it."""
    log = open(os.path.join(os.environ.get("TMPDIR", "/tmp"), f"run_world_test.{os.getpid()}.log"), "w+")

    def child_setup():
        signal.signal(signal.SIGINT, signal.SIG_DFL)
        signal.signal(signal.SIGQUIT, signal.SIG_DFL)

    proc = subprocess.Popen(list(user_argv) + [os.path.join(REPO, "devstack/run_world.sh"), BUILD, "--tones"] +
                            list(options),
                            stdin=subprocess.PIPE, stdout=log, stderr=subprocess.STDOUT, start_new_session=True,
                            preexec_fn=child_setup, cwd="/", env=env)
    return proc, log


def output(log):
    log.flush()
    log.seek(0)
    return log.read()


def wait_output(log, text, seconds=90):
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        if text in output(log):
            return True
        time.sleep(0.2)
    return False


def close_window(pid):
    """Asks the program's window to close as a window manager does (WM_DELETE_WINDOW), from inside
    the namespace of the program with process id `pid` (its X server's socket is there)."""
    script = r"""
import ctypes, subprocess, sys
ids = subprocess.run(["xdotool", "search", "--name", "^Tessel Voice$"], capture_output=True, text=True).stdout.split()
if not ids:
    sys.exit("no window")
x = ctypes.CDLL("libX11.so.6")
x.XOpenDisplay.restype = ctypes.c_void_p
x.XOpenDisplay.argtypes = [ctypes.c_char_p]
x.XInternAtom.restype = ctypes.c_ulong
x.XInternAtom.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int]
x.XSendEvent.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_long, ctypes.c_void_p]
x.XFlush.argtypes = [ctypes.c_void_p]
class ClientMessage(ctypes.Structure):
    _fields_ = [("type", ctypes.c_int), ("serial", ctypes.c_ulong), ("send_event", ctypes.c_int),
                ("display", ctypes.c_void_p), ("window", ctypes.c_ulong), ("message_type", ctypes.c_ulong),
                ("format", ctypes.c_int), ("data", ctypes.c_long * 5)]
class Event(ctypes.Union):
    _fields_ = [("client", ClientMessage), ("pad", ctypes.c_long * 24)]
display = x.XOpenDisplay(None)
for window in ids:
    event = Event()
    event.client.type = 33  # ClientMessage
    event.client.window = int(window)
    event.client.message_type = x.XInternAtom(display, b"WM_PROTOCOLS", 0)
    event.client.format = 32
    event.client.data[0] = x.XInternAtom(display, b"WM_DELETE_WINDOW", 0)
    x.XSendEvent(display, int(window), 0, 0, ctypes.byref(event))
x.XFlush(display)
"""
    environ = open(f"/proc/{pid}/environ", "rb").read().split(b"\0")
    display = next((e.split(b"=", 1)[1].decode() for e in environ if e.startswith(b"DISPLAY=")), "")
    return subprocess.run(["nsenter", "--preserve-credentials", "-U", "-n", "-t", str(pid), "env",
                           f"DISPLAY={display}", "/usr/bin/python3", "-c", script]
                          if os.path.exists(f"/proc/{pid}/ns/user") and user_namespaced(pid)
                          else ["nsenter", "-n", "-t", str(pid), "env", f"DISPLAY={display}", "/usr/bin/python3",
                                "-c", script], capture_output=True, text=True)


def user_namespaced(pid):
    return os.readlink(f"/proc/{pid}/ns/user") != os.readlink("/proc/self/ns/user")


def program_pid(sid, program):
    for line in session_processes(sid):
        fields = line.split(None, 2)
        if fields[2].split()[0] == program:
            return int(fields[0])
    return None


def stops_everything(how, user_argv=(), options=("--headless",), env=None, desktop=None, program=None):
    """`program`: what --program names (none: the build's own)."""
    program = program or os.path.join(BUILD, "tessel_voice")
    print(f"-- {how}", file=sys.stderr, flush=True)
    started = time.monotonic()
    proc, log = start(user_argv, options, env)
    try:
        up = wait_output(log, "The local Grimwold world is up")
        if not check(up, f"{how}: the world did not come up:\n{output(log)[-3000:]}"):
            return
        text = output(log)
        for expected in ("type the Orvane ID 123-456-789", "the code appears here", "n, s, e, w", "Ctrl-C",
                         f"The program is {program}, started with TESSELVOICE_SERVICE_HOST=127.0.0.1:8443"):
            check(expected in text, f"{how}: the instructions do not say {expected!r}")
        check(wait_output(log, "token service and positions feed on https://127.0.0.1:8443", 30),
              f"{how}: the world's token service did not start")
        pid = None
        end = time.monotonic() + 30
        while pid is None and time.monotonic() < end:
            pid = program_pid(proc.pid, program)
            time.sleep(0.2)
        check(pid, f"{how}: no program running")
        time.sleep(3)  # the window is mapped
        running = session_processes(proc.pid)
        check(len(running) >= 8, f"{how}: only {len(running)} processes run: {running}")
        if desktop:
            desktop.check_reached(how, pid)
        if how.startswith("Ctrl-C"):
            os.killpg(proc.pid, signal.SIGINT)
        else:
            closed = close_window(pid)
            check(closed.returncode == 0, f"{how}: the close request failed: {closed.stderr}")
        try:
            status = proc.wait(30)
        except subprocess.TimeoutExpired:
            status = None
        check(status is not None, f"{how}: run_world.sh did not end")
        if how.startswith("Ctrl-C"):
            ended = check(status == 130, f"{how}: run_world.sh ended with {status}")
        else:
            ended = check(status == 0, f"{how}: run_world.sh ended with {status}, not the program's 0")
        if not ended:
            print(output(log)[-3000:], file=sys.stderr)
        time.sleep(1)
        left = session_processes(proc.pid)
        check(not left, f"{how}: still running after the end: {left}")
        print(f"   ended with {status}, nothing left running, {time.monotonic() - started:.0f} s", file=sys.stderr)
    finally:
        for line in session_processes(proc.pid):
            os.kill(int(line.split()[0]), signal.SIGKILL)
        if proc.poll() is None:
            proc.kill()
        log.close()
        os.unlink(log.name)


class Desktop:
    """What an ordinary user's desktop session offers, each at a socket path: an X server, a
    PulseAudio server and a session bus, all run as that user (`as_user`)."""

    def __init__(self, as_user):
        self.as_user = list(as_user)
        self.dir = subprocess.run(self.as_user + ["mktemp", "-d"], capture_output=True, text=True,
                                  check=True).stdout.strip()
        runtime = os.path.join(self.dir, "runtime")
        subprocess.run(self.as_user + ["mkdir", "-m", "700", runtime], check=True)
        self.procs = []
        display_file = os.path.join(self.dir, "display")
        self.procs.append(subprocess.Popen(self.as_user + ["sh", "-c", f"exec Xvfb -displayfd 3 -screen 0 1280x800x24 "
                                                           f"-nolisten tcp 3>{display_file}"],
                                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL))
        end = time.monotonic() + 10
        while time.monotonic() < end and not (os.path.exists(display_file) and os.path.getsize(display_file)):
            time.sleep(0.1)
        self.display = ":" + open(display_file).read().strip()
        pulse = subprocess.run(self.as_user + [os.path.join(REPO, "tests/support/pulse_session.sh"), "start",
                                               os.path.join(self.dir, "pulse")], capture_output=True, text=True)
        self.pulse = pulse.stdout.strip().split("=", 1)[1]
        self.bus = f"unix:path={runtime}/bus"
        self.procs.append(subprocess.Popen(self.as_user + ["dbus-daemon", "--session", "--nofork", "--nopidfile",
                                                           f"--address={self.bus}"],
                                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL))
        end = time.monotonic() + 10
        while time.monotonic() < end and not os.path.exists(f"{runtime}/bus"):
            time.sleep(0.1)
        self.env = dict(os.environ, DISPLAY=self.display, PULSE_SERVER=self.pulse, DBUS_SESSION_BUS_ADDRESS=self.bus,
                        XDG_RUNTIME_DIR=runtime, HOME=self.dir, TMPDIR="/tmp", QT_LINUX_ACCESSIBILITY_ALWAYS_ON="1")
        self.env.pop("WAYLAND_DISPLAY", None)

    def check_reached(self, how, program):
        """The program's window is on this X server and it holds a connection to this bus."""
        windows = subprocess.run(self.as_user + ["env", f"DISPLAY={self.display}", "xdotool", "search", "--name",
                                                 "^Tessel Voice$"], capture_output=True, text=True).stdout.split()
        check(windows, f"{how}: no window of the program on the user's X server")

        def bus(*args):
            return subprocess.run(self.as_user + ["env", f"DBUS_SESSION_BUS_ADDRESS={self.bus}", "dbus-send",
                                                  "--session", "--print-reply=literal", "--dest=org.freedesktop.DBus",
                                                  "/org/freedesktop/DBus"] + list(args),
                                  capture_output=True, text=True).stdout

        def on_bus():
            for name in bus("org.freedesktop.DBus.ListNames").split():
                if name.startswith(":") and bus("org.freedesktop.DBus.GetConnectionUnixProcessID",
                                                f"string:{name}").split()[-1:] == [str(program)]:
                    return True
            return False

        end = time.monotonic() + 20
        while time.monotonic() < end and not on_bus():
            time.sleep(0.5)
        check(on_bus(), f"{how}: the program holds no connection to the user's session bus")
        print(f"   window {windows} on {self.display}; on the session bus {self.bus}", file=sys.stderr)

    def stop(self):
        subprocess.run(self.as_user + [os.path.join(REPO, "tests/support/pulse_session.sh"), "stop",
                                       os.path.join(self.dir, "pulse")])
        for proc in self.procs:
            proc.terminate()
            proc.wait(10)
        subprocess.run(self.as_user + ["rm", "-rf", self.dir])


stops_everything("Ctrl-C")
stops_everything("closing the window")
# Another program, started from a link as an installed one is (bin/tessel_voice).
installed = subprocess.run(["mktemp", "-d"], capture_output=True, text=True, check=True).stdout.strip()
os.chmod(installed, 0o755)
os.symlink(os.path.join(BUILD, "tessel_voice"), os.path.join(installed, "tessel_voice"))
try:
    stops_everything("closing the window of another program", options=("--headless", "--program",
                                                                        os.path.join(installed, "tessel_voice")),
                     program=os.path.join(installed, "tessel_voice"))
finally:
    subprocess.run(["rm", "-rf", installed])
if os.geteuid() == 0:
    # An ordinary user: no privilege at all, the namespaces are the user's own.
    nobody = ["setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups"]
    stops_everything("Ctrl-C as nobody, headless", nobody + ["env", "HOME=/tmp", "TMPDIR=/tmp"])

    # A kernel that refuses user namespaces (its unshare fails as it would): one line says so.
    stub = subprocess.run(["mktemp", "-d"], capture_output=True, text=True, check=True).stdout.strip()
    with open(os.path.join(stub, "unshare"), "w") as f:
        f.write("#!/bin/sh\necho 'unshare: unshare failed: Operation not permitted' >&2\nexit 1\n")
    os.chmod(stub, 0o755)
    os.chmod(os.path.join(stub, "unshare"), 0o755)
    refused = subprocess.run(nobody + ["env", f"PATH={stub}:{os.environ['PATH']}", "HOME=/tmp",
                                       os.path.join(REPO, "devstack/run_world.sh"), BUILD, "--headless"],
                             capture_output=True, text=True, timeout=60, stdin=subprocess.DEVNULL)
    subprocess.run(["rm", "-rf", stub])
    check(refused.returncode == 1 and "does not let an ordinary user make user namespaces" in refused.stderr,
          f"refused user namespaces: exit {refused.returncode}, {refused.stderr!r}")
    print(f"-- refused user namespaces: {refused.stderr.strip()}", file=sys.stderr)

    desktop = Desktop(nobody)
    try:
        stops_everything("Ctrl-C as nobody on a desktop", nobody, options=(), env=desktop.env, desktop=desktop)
    finally:
        desktop.stop()

if failures:
    print(f"{len(failures)} check(s) failed", file=sys.stderr)
    sys.exit(1)
print("run_world checks passed")
