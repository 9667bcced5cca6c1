#!/usr/bin/python3
"""A file manager for tests, on the session bus of DBUS_SESSION_BUS_ADDRESS.

  file_manager.py SHOWN READY   owns org.freedesktop.FileManager1; appends the URI list of every
                                ShowItems call to SHOWN as one JSON line, and creates READY once
                                the name is owned.
"""
import json, sys
from gi.repository import Gio, GLib

IFACE = """<node><interface name="org.freedesktop.FileManager1">
<method name="ShowItems"><arg type="as" direction="in"/><arg type="s" direction="in"/></method>
<method name="ShowFolders"><arg type="as" direction="in"/><arg type="s" direction="in"/></method>
</interface></node>"""


def main():
    shown, ready = sys.argv[1], sys.argv[2]
    node = Gio.DBusNodeInfo.new_for_xml(IFACE)

    def on_call(conn, sender, path, iface, method, params, invocation):
        if method == "ShowItems":
            uris = params.unpack()[0]
            with open(shown, "a", encoding="utf-8") as f:
                f.write(json.dumps(uris) + "\n")
        invocation.return_value(None)

    def on_bus(conn, name):
        conn.register_object("/org/freedesktop/FileManager1", node.interfaces[0], on_call, None, None)

    def on_name(conn, name):
        open(ready, "w").close()

    Gio.bus_own_name(Gio.BusType.SESSION, "org.freedesktop.FileManager1", Gio.BusNameOwnerFlags.NONE,
                     on_bus, on_name, lambda *a: sys.exit(1))
    GLib.MainLoop().run()


if __name__ == "__main__":
    main()
