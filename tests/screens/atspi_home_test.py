"""The home screen as assistive technology sees it: the real window's AT-SPI tree, its controls
found by accessible name and role, a field focused through its accessible action and typed into
with real key presses (Qt 6.4 offers no EditableText on a Quick text field), buttons pressed
through their accessible action, the status line's changes arriving as name-change events with
the whole text as its description, and Enter in the code field starting the connect.

Run by atspi_home_test.sh, which starts the program, the X server and the buses."""

import subprocess
import sys
import time

import pyatspi
from gi.repository import GLib

PROGRAM_PID = int(sys.argv[1])
failures = []


def check(condition, message):
    if not condition:
        failures.append(message)
        print("FAIL:", message, file=sys.stderr)
    return condition


def pump(seconds):
    """Lets the bus deliver events for a while."""
    context = GLib.MainContext.default()
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        while context.iteration(False):
            pass
        time.sleep(0.01)


def wait_for(condition, seconds=20.0):
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        value = condition()
        if value:
            return value
        pump(0.05)
    return condition()


def find_frame():
    desktop = pyatspi.Registry.getDesktop(0)
    for app in desktop:
        if app is None:
            continue
        try:
            if app.get_process_id() != PROGRAM_PID:
                continue
        except Exception:
            continue
        for child in app:
            if child is not None and child.getRoleName() == "frame" and child.name == "Tessel Voice":
                return child
    return None


def walk(node, depth=0, out=None):
    out = [] if out is None else out
    if node is None or depth > 40:
        return out
    out.append(node)
    for child in node:
        walk(child, depth + 1, out)
    return out


def controls(frame):
    """(role, name) -> accessible, for every named node of the window."""
    found = {}
    for node in walk(frame):
        found.setdefault((node.getRoleName(), node.name), node)
    return found


def act(node, name):
    action = node.queryAction()
    names = [action.getName(i) for i in range(action.nActions)]
    if not check(name in names, f"{node.name!r} offers no {name} action (has {names})"):
        return False
    return action.doAction(names.index(name))


def press(node):
    return act(node, "Press")


def showing(node):
    return node.getState().contains(pyatspi.STATE_SHOWING)


def type_into(field, text):
    """Focuses the field through its accessible action, clears it and types `text` key by key."""
    act(field, "SetFocus")
    check(wait_for(lambda: field.getState().contains(pyatspi.STATE_FOCUSED), 5), f"{field.name!r} took no focus")
    subprocess.run(["xdotool", "key", "--clearmodifiers", "ctrl+a", "BackSpace"], check=True)
    subprocess.run(["xdotool", "type", "--delay", "15", text], check=True)


def text_of(node):
    text = node.queryText()
    return text.getText(0, text.characterCount)


frame = wait_for(find_frame, 30)
if not frame:
    print("FAIL: no frame 'Tessel Voice' of the program on the accessibility bus", file=sys.stderr)
    sys.exit(1)

tree = wait_for(lambda: (lambda c: c if ("push button", "Kết nối microphone") in c else None)(controls(frame)), 20)
check(tree, "the home screen's controls never appeared in the tree")
tree = controls(frame)
print("controls:", sorted(k for k in tree if k[1]), file=sys.stderr)

expected = [
    ("push button", "Cài đặt phím tắt"),
    ("push button", "Gửi mã vào trong game"),
    ("push button", "Kết nối microphone"),
    ("text", "Orvane ID"),
    ("text", "Mã xác minh trong game"),
    ("label", "Chưa kết nối"),
    ("heading", "Voice chat cho Grimwold"),
    ("heading", "Thông tin người chơi"),
]
for key in expected:
    check(key in tree, f"no {key[0]} named {key[1]!r}")
remember = next((node for (role, name), node in tree.items() if name == "Ghi nhớ ID"), None)
if check(remember is not None, "no remember button named 'Ghi nhớ ID'"):
    check(remember.getRoleName() == "push button", f"the remember button is a {remember.getRoleName()}")
    check(remember.getState().contains(pyatspi.STATE_ENABLED), "the remember button is not enabled")
    check(remember.parent.name == "Orvane ID", "the remember button does not sit inside the ID field")
for key in expected:
    if key in tree:
        check(showing(tree[key]), f"{key} is not showing")
for key in [("push button", "Rời phòng voice"), ("combo box", "Microphone"), ("combo box", "Loa / tai nghe"),
            ("push button", "Kết nối lại thiết bị đã xác minh")]:
    check(key in tree and not showing(tree[key]), f"{key} shows in the sign-in form")

identity = tree.get(("text", "Orvane ID"))
send = tree.get(("push button", "Gửi mã vào trong game"))
status = tree.get(("label", "Chưa kết nối"))
if not (identity and send and status):
    sys.exit(1)

# The status line's changes arrive as name-change events.
announced = []


def on_name_change(event):
    if event.source == status:
        announced.append(event.source.name)


pyatspi.Registry.registerEventListener(on_name_change, "object:property-change:accessible-name")

# Typed letters and slashes are dropped.
type_into(identity, "12a/3")
check(wait_for(lambda: text_of(identity) == "123", 5), f"the ID field holds {text_of(identity)!r}, not '123'")

# An ID that is not one: the flow answers at once.
check(press(send), "pressing the send-code button failed")
check(wait_for(lambda: status.name == "Orvane ID phải có dạng 123-456-789", 10),
      f"the status line reads {status.name!r} after a press with an invalid ID")

# A valid ID: the request starts and fails (nothing listens at the service address).
type_into(identity, "123-456-7890")
check(wait_for(lambda: text_of(identity) == "123-456-789", 5),
      f"the ID field holds {text_of(identity)!r}, not the first eleven characters typed")
check(press(send), "pressing the send-code button failed")
check(wait_for(lambda: status.name.startswith("Lỗi gửi mã: "), 20),
      f"the status line reads {status.name!r}, not a failed code request")
pump(0.3)
check("Orvane ID phải có dạng 123-456-789" in announced, f"no name-change event for the invalid ID: {announced}")
check(any(text.startswith("Lỗi gửi mã: ") for text in announced), f"no name-change event for the failure: {announced}")
check(any(node.name == "Gửi mã vào trong game" and node.getRoleName() == "push button" for node in walk(frame)),
      "the send-code button did not return to its label")

# The whole status, however long, is the label's description too.
check(status.description == status.name, f"the status line's description {status.description!r} is not its text")

# Enter in the code field connects, as the main button does (and fails here: no service listens).
code = tree.get(("text", "Mã xác minh trong game"))
if check(code is not None, "no code field"):
    type_into(code, "ab12")
    subprocess.run(["xdotool", "key", "Return"], check=True)
    check(wait_for(lambda: status.name.startswith("Lỗi kết nối: "), 20),
          f"the status line reads {status.name!r} after Enter in the code field, not a failed connect")

pyatspi.Registry.deregisterEventListener(on_name_change, "object:property-change:accessible-name")
if failures:
    print(f"{len(failures)} check(s) failed", file=sys.stderr)
    sys.exit(1)
print("AT-SPI home screen checks passed")
