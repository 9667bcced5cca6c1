#!/usr/bin/python3
"""The desktop portal's Settings interface for tests: Read("org.freedesktop.appearance",
"color-scheme") answers the number in the file SCHEME (1 dark, 2 light), read at each call,
and SettingChanged is emitted when the number in the file changes (looked at every 100 ms).
READY is created once the name is owned."""
import sys
from gi.repository import Gio, GLib

IFACE = """<node><interface name="org.freedesktop.portal.Settings">
<method name="Read"><arg type="s" direction="in"/><arg type="s" direction="in"/>
<arg type="v" direction="out"/></method></interface></node>"""
scheme_file, ready_file = sys.argv[1], sys.argv[2]


def read_scheme():
    try:
        with open(scheme_file) as f:
            return int(f.read().strip() or "0")
    except (OSError, ValueError):
        return 0


def on_call(conn, sender, path, iface, method, params, invocation):
    namespace, key = params.unpack()
    if (namespace, key) != ("org.freedesktop.appearance", "color-scheme"):
        invocation.return_dbus_error("org.freedesktop.portal.Error.NotFound", "no such key")
        return
    scheme = read_scheme()
    # Version 1 of Read wraps the value in a second variant.
    invocation.return_value(GLib.Variant("(v)", (GLib.Variant("v", GLib.Variant("u", scheme)),)))


bus = Gio.bus_get_sync(Gio.BusType.SESSION, None)
bus.register_object("/org/freedesktop/portal/desktop",
                    Gio.DBusNodeInfo.new_for_xml(IFACE).interfaces[0], on_call, None, None)
Gio.bus_own_name_on_connection(bus, "org.freedesktop.portal.Desktop", Gio.BusNameOwnerFlags.NONE,
                               lambda *a: open(ready_file, "w").close(), None)
last = [read_scheme()]


def look_at_file():
    scheme = read_scheme()
    if scheme != last[0]:
        last[0] = scheme
        bus.emit_signal(None, "/org/freedesktop/portal/desktop", "org.freedesktop.portal.Settings",
                        "SettingChanged", GLib.Variant("(ssv)", ("org.freedesktop.appearance", "color-scheme",
                                                                GLib.Variant("u", scheme))))
    return True


GLib.timeout_add(100, look_at_file)
GLib.MainLoop().run()
