#!/usr/bin/env python3
"""A desktop's side of global shortcuts, for the portal frontend (xdg-desktop-portal) to talk to.

It serves org.freedesktop.impl.portal.GlobalShortcuts and the sessions the frontend opens, on the
session bus of DBUS_SESSION_BUS_ADDRESS under the name given as the first argument. What a
compositor would decide (the trigger it gives, a refusal, a key press) is set by the test over
org.tesselvoice.TestDesktop on the same object, and every call the frontend made is in
its log.
"""
import sys

import dbus
import dbus.service
from dbus.mainloop.glib import DBusGMainLoop
from gi.repository import GLib

IMPL = "org.freedesktop.impl.portal.GlobalShortcuts"
SESSION = "org.freedesktop.impl.portal.Session"
CONTROL = "org.tesselvoice.TestDesktop"
DESKTOP_PATH = "/org/freedesktop/portal/desktop"

SHORTCUTS = "a(sa{sv})"


def shortcut_list(entries):
    return dbus.Array(
        [dbus.Struct((sid, dbus.Dictionary(props, signature="sv"))) for sid, props in entries],
        signature="(sa{sv})")


class Session(dbus.service.Object):
    def __init__(self, desktop, path):
        super().__init__(desktop.bus, path)
        self.desktop = desktop
        self.path = path

    @dbus.service.method(SESSION, in_signature="", out_signature="")
    def Close(self):
        self.desktop.log.append("Close " + self.path)
        self.desktop.sessions.pop(self.path, None)
        self.remove_from_connection()

    @dbus.service.signal(SESSION, signature="")
    def Closed(self):
        pass

    def end(self):
        """The desktop ends the session itself, as when the player revokes the shortcut."""
        self.desktop.sessions.pop(self.path, None)
        self.Closed()
        self.remove_from_connection()


class Desktop(dbus.service.Object):
    def __init__(self, connection):
        super().__init__(connection, DESKTOP_PATH)
        self.bus = connection
        self.log = []
        self.sessions = {}
        self.bound = {}  # session path -> [(id, properties)]
        self.response = 0
        self.trigger = ""  # the trigger the desktop gives instead of the one asked for
        self.hold = False
        self.held = []

    # ---- what the frontend calls -------------------------------------------------------------

    @dbus.service.method(IMPL, in_signature="oosa{sv}", out_signature="ua{sv}")
    def CreateSession(self, handle, session_handle, app_id, options):
        self.log.append("CreateSession " + str(session_handle))
        self.sessions[str(session_handle)] = Session(self, str(session_handle))
        # The frontend of 1.16 passes "shortcuts" on whether or not there is one.
        return dbus.UInt32(0), dbus.Dictionary({"shortcuts": shortcut_list([])}, signature="sv")

    @dbus.service.method(IMPL, in_signature="oo" + SHORTCUTS + "sa{sv}", out_signature="ua{sv}",
                         async_callbacks=("ok", "failed"))
    def BindShortcuts(self, handle, session_handle, shortcuts, parent_window, options, ok, failed):
        entries = []
        for sid, props in shortcuts:
            asked = str(props.get("preferred_trigger", ""))
            self.log.append("BindShortcuts %s %s|%s|%s" % (session_handle, sid, props.get("description", ""), asked))
            entries.append((str(sid), {"description": props.get("description", ""),
                                       "trigger_description": self.trigger or asked}))

        def answer():
            if self.response == 0:
                self.bound[str(session_handle)] = entries
                ok(dbus.UInt32(0), dbus.Dictionary({"shortcuts": shortcut_list(entries)}, signature="sv"))
            else:
                ok(dbus.UInt32(self.response), dbus.Dictionary({}, signature="sv"))

        if self.hold:
            self.held.append(answer)
        else:
            answer()

    @dbus.service.method(IMPL, in_signature="oo", out_signature="ua{sv}")
    def ListShortcuts(self, handle, session_handle):
        entries = self.bound.get(str(session_handle), [])
        return dbus.UInt32(0), dbus.Dictionary({"shortcuts": shortcut_list(entries)}, signature="sv")

    @dbus.service.signal(IMPL, signature="osta{sv}")
    def Activated(self, session_handle, shortcut_id, timestamp, options):
        pass

    @dbus.service.signal(IMPL, signature="osta{sv}")
    def Deactivated(self, session_handle, shortcut_id, timestamp, options):
        pass

    # ---- what the test calls -----------------------------------------------------------------

    @dbus.service.method(CONTROL, in_signature="us", out_signature="")
    def SetBindAnswer(self, response, trigger):
        self.response = int(response)
        self.trigger = str(trigger)

    @dbus.service.method(CONTROL, in_signature="b", out_signature="")
    def HoldBindAnswers(self, hold):
        self.hold = bool(hold)

    @dbus.service.method(CONTROL, in_signature="", out_signature="u")
    def HeldBindCount(self):
        return dbus.UInt32(len(self.held))

    @dbus.service.method(CONTROL, in_signature="", out_signature="")
    def ReleaseBindAnswers(self):
        held, self.held = self.held, []
        for answer in held:
            answer()

    @dbus.service.method(CONTROL, in_signature="", out_signature="u")
    def EndSessions(self):
        sessions = list(self.sessions.values())
        for session in sessions:
            session.end()
        return dbus.UInt32(len(sessions))

    @dbus.service.method(CONTROL, in_signature="", out_signature="as")
    def Log(self):
        return dbus.Array(self.log, signature="s")

    def _signal(self, shortcut_id, signals):
        count = 0
        for path, entries in self.bound.items():
            if path in self.sessions and any(sid == shortcut_id for sid, _ in entries):
                stamp = dbus.UInt64(GLib.get_monotonic_time() // 1000)
                for signal in signals:
                    signal(dbus.ObjectPath(path), shortcut_id, stamp, dbus.Dictionary({}, signature="sv"))
                count += 1
        return dbus.UInt32(count)

    @dbus.service.method(CONTROL, in_signature="s", out_signature="u")
    def Press(self, shortcut_id):
        """A press and release of a bound shortcut in every open session that has it."""
        return self._signal(shortcut_id, [self.Activated, self.Deactivated])

    @dbus.service.method(CONTROL, in_signature="sb", out_signature="u")
    def Hold(self, shortcut_id, down):
        """Only the press (down) or only the release of a bound shortcut, as a held key gives them."""
        return self._signal(shortcut_id, [self.Activated if down else self.Deactivated])


def main():
    DBusGMainLoop(set_as_default=True)
    bus = dbus.SessionBus()
    desktop = Desktop(bus)
    name = dbus.service.BusName(sys.argv[1], bus, do_not_queue=True)
    loop = GLib.MainLoop()
    GLib.unix_signal_add(GLib.PRIORITY_DEFAULT, 15, loop.quit)
    loop.run()
    del name, desktop


if __name__ == "__main__":
    main()
