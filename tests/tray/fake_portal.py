#!/usr/bin/python3
"""The desktop portal's Settings interface for tests: Read("org.freedesktop.appearance",
"color-scheme") answers the number in the file SCHEME (1 dark, 2 light), read at each call.
READY is created once the name is owned."""
import sys
from gi.repository import Gio, GLib

IFACE = """<node><interface name="org.freedesktop.portal.Settings">
<method name="Read"><arg type="s" direction="in"/><arg type="s" direction="in"/>
<arg type="v" direction="out"/></method></interface></node>"""
scheme_file, ready_file = sys.argv[1], sys.argv[2]


def on_call(conn, sender, path, iface, method, params, invocation):
    namespace, key = params.unpack()
    if (namespace, key) != ("org.freedesktop.appearance", "color-scheme"):
        invocation.return_dbus_error("org.freedesktop.portal.Error.NotFound", "no such key")
        return
    with open(scheme_file) as f:
        scheme = int(f.read().strip() or "0")
    # Version 1 of Read wraps the value in a second variant.
    invocation.return_value(GLib.Variant("(v)", (GLib.Variant("v", GLib.Variant("u", scheme)),)))


bus = Gio.bus_get_sync(Gio.BusType.SESSION, None)
bus.register_object("/org/freedesktop/portal/desktop",
                    Gio.DBusNodeInfo.new_for_xml(IFACE).interfaces[0], on_call, None, None)
Gio.bus_own_name_on_connection(bus, "org.freedesktop.portal.Desktop", Gio.BusNameOwnerFlags.NONE,
                               lambda *a: open(ready_file, "w").close(), None)
GLib.MainLoop().run()
