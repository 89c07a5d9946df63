#!/usr/bin/python3
"""A stand-in for power-profiles-daemon on a test's own bus (python3-dbus, python3-gi): the
net.hadess.PowerProfiles properties ActiveProfile and ActiveProfileHolds, HoldProfile and ReleaseProfile.
A hold ends when it is released or when the bus name that took it goes away, as with the real daemon.
Imports nothing of the client.

    fake-power-profiles.py --bus ADDRESS [--profile balanced]

Prints "fake-power-profiles ready" once its name is on the bus."""

import argparse
import sys

import dbus
import dbus.mainloop.glib
import dbus.service
from gi.repository import GLib

NAME = "net.hadess.PowerProfiles"
PATH = "/net/hadess/PowerProfiles"


class Daemon(dbus.service.Object):
    def __init__(self, bus, profile):
        super().__init__(bus, PATH)
        self.bus = bus
        self.base = profile
        self.holds = {}   # cookie -> (profile, sender)
        self.next_cookie = 1
        bus.add_signal_receiver(self.owner_changed, "NameOwnerChanged", "org.freedesktop.DBus")

    def active(self):
        if any(p == "performance" for p, _ in self.holds.values()):
            return "performance"
        return self.base

    def owner_changed(self, name, old, new):
        if name.startswith(":") and not new:
            for cookie in [c for c, (_, s) in self.holds.items() if s == name]:
                del self.holds[cookie]
                print("hold %d dropped: %s left" % (cookie, name), flush=True)

    @dbus.service.method("org.freedesktop.DBus.Properties", in_signature="ss", out_signature="v")
    def Get(self, interface, prop):
        if prop == "ActiveProfile":
            return dbus.String(self.active())
        if prop == "ActiveProfileHolds":
            return dbus.Array([{"Profile": p, "ApplicationId": s} for p, s in self.holds.values()],
                              signature="a{sv}")
        raise dbus.exceptions.DBusException("no such property", name="org.freedesktop.DBus.Error.UnknownProperty")

    @dbus.service.method("org.freedesktop.DBus.Properties", in_signature="ssv", out_signature="")
    def Set(self, interface, prop, value):
        if prop == "ActiveProfile":
            self.base = str(value)

    @dbus.service.method(NAME, in_signature="sss", out_signature="u", sender_keyword="sender")
    def HoldProfile(self, profile, reason, application, sender=None):
        if profile not in ("performance", "power-saver"):
            raise dbus.exceptions.DBusException("bad profile", name="org.freedesktop.DBus.Error.InvalidArgs")
        cookie = self.next_cookie
        self.next_cookie += 1
        self.holds[cookie] = (str(profile), str(sender))
        print("hold %d taken by %s (%s)" % (cookie, sender, application), flush=True)
        return dbus.UInt32(cookie)

    @dbus.service.method(NAME, in_signature="u", out_signature="", sender_keyword="sender")
    def ReleaseProfile(self, cookie, sender=None):
        hold = self.holds.get(int(cookie))
        if hold is None or hold[1] != sender:
            raise dbus.exceptions.DBusException("not your hold", name="org.freedesktop.DBus.Error.InvalidArgs")
        del self.holds[int(cookie)]
        print("hold %d released" % cookie, flush=True)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--bus", required=True)
    parser.add_argument("--profile", default="balanced")
    args = parser.parse_args()
    dbus.mainloop.glib.DBusGMainLoop(set_as_default=True)
    bus = dbus.bus.BusConnection(args.bus)
    name = dbus.service.BusName(NAME, bus)
    daemon = Daemon(bus, args.profile)
    print("fake-power-profiles ready", flush=True)
    GLib.MainLoop().run()
    del name, daemon


if __name__ == "__main__":
    sys.exit(main())
