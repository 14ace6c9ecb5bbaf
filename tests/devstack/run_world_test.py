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


def start(user_argv=()):
    """The headless world with tones, in a session of its own, with SIGINT as a terminal sends it."""
    log = open(os.path.join(os.environ.get("TMPDIR", "/tmp"), f"run_world_test.{os.getpid()}.log"), "w+")

    def child_setup():
        signal.signal(signal.SIGINT, signal.SIG_DFL)
        signal.signal(signal.SIGQUIT, signal.SIG_DFL)

    proc = subprocess.Popen(list(user_argv) + [os.path.join(REPO, "devstack/run_world.sh"), BUILD, "--headless",
                                               "--tones"],
                            stdin=subprocess.PIPE, stdout=log, stderr=subprocess.STDOUT, start_new_session=True,
                            preexec_fn=child_setup, cwd="/")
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


def program_pid(sid):
    for line in session_processes(sid):
        fields = line.split(None, 2)
        if fields[2].startswith(os.path.join(BUILD, "tessel_voice")):
            return int(fields[0])
    return None


def stops_everything(how, user_argv=()):
    proc, log = start(user_argv)
    try:
        up = wait_output(log, "The local Grimwold world is up")
        if not check(up, f"{how}: the world did not come up:\n{output(log)[-3000:]}"):
            return
        text = output(log)
        for expected in ("type the Orvane ID 123-456-789", "the code appears here", "n, s, e, w", "Ctrl-C"):
            check(expected in text, f"{how}: the instructions do not say {expected!r}")
        check(wait_output(log, "token service and positions feed on https://127.0.0.1:8443", 30),
              f"{how}: the world's token service did not start")
        pid = None
        end = time.monotonic() + 30
        while pid is None and time.monotonic() < end:
            pid = program_pid(proc.pid)
            time.sleep(0.2)
        check(pid, f"{how}: no program running")
        time.sleep(3)  # the window is mapped
        running = session_processes(proc.pid)
        check(len(running) >= 8, f"{how}: only {len(running)} processes run: {running}")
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
    finally:
        for line in session_processes(proc.pid):
            os.kill(int(line.split()[0]), signal.SIGKILL)
        if proc.poll() is None:
            proc.kill()
        log.close()


stops_everything("Ctrl-C")
stops_everything("closing the window")
if os.geteuid() == 0:
    # An ordinary user: no privilege at all, the namespaces are the user's own.
    stops_everything("Ctrl-C as nobody", ["setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups",
                                          "env", "HOME=/tmp", "TMPDIR=/tmp"])

if failures:
    print(f"{len(failures)} check(s) failed", file=sys.stderr)
    sys.exit(1)
print("run_world checks passed")
