#!/usr/bin/python3
"""A StatusNotifierWatcher for tests, on the session bus of DBUS_SESSION_BUS_ADDRESS.

  sni_watcher.py serve STATE   owns org.kde.StatusNotifierWatcher; after every registration or
                               change signal (and twice a second) writes the registered items'
                               properties and menus to STATE as JSON (atomically).
  sni_watcher.py click STATE LABEL
                               sends Event(id, "clicked", 0, 0) to the menu entry with that label.
  sni_watcher.py middle-click STATE
                               calls SecondaryActivate(0, 0) on the first item.
"""
import json, os, sys
from gi.repository import Gio, GLib

IFACE = """<node><interface name="org.kde.StatusNotifierWatcher">
<method name="RegisterStatusNotifierItem"><arg type="s" direction="in"/></method>
<method name="RegisterStatusNotifierHost"><arg type="s" direction="in"/></method>
<property name="RegisteredStatusNotifierItems" type="as" access="read"/>
<property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
<property name="ProtocolVersion" type="i" access="read"/>
<signal name="StatusNotifierItemRegistered"><arg type="s"/></signal>
<signal name="StatusNotifierItemUnregistered"><arg type="s"/></signal>
<signal name="StatusNotifierHostRegistered"/>
</interface></node>"""
ITEM = "org.kde.StatusNotifierItem"
PROPS = ["Id", "Title", "Status", "IconName", "IconThemePath", "Menu", "Category"]


def call(bus, dest, path, iface, method, args, reply):
    return bus.call_sync(dest, path, iface, method, args, GLib.VariantType(reply) if reply else None,
                         Gio.DBusCallFlags.NONE, 2000, None)


def menu_entries(bus, dest, path):
    layout = call(bus, dest, path, "com.canonical.dbusmenu", "GetLayout",
                  GLib.Variant("(iias)", (0, -1, [])), "(u(ia{sv}av))").unpack()[1]
    out = []
    for child in layout[2]:
        cid, props, _ = child
        out.append({"id": cid, "label": props.get("label", ""), "type": props.get("type", "standard"),
                    "enabled": props.get("enabled", True), "visible": props.get("visible", True)})
    return out


def serve(state):
    items = {}  # "sender path" -> (sender, path)
    bus = Gio.bus_get_sync(Gio.BusType.SESSION, None)

    def write():
        snapshot = []
        for sender, path in list(items.values()):
            entry = {"service": sender, "path": path}
            try:
                for p in PROPS:
                    v = call(bus, sender, path, "org.freedesktop.DBus.Properties", "Get",
                             GLib.Variant("(ss)", (ITEM, p)), "(v)").unpack()[0]
                    entry[p] = v
                entry["menu"] = menu_entries(bus, sender, entry["Menu"])
            except GLib.Error as e:
                entry["error"] = e.message
            snapshot.append(entry)
        with open(state + ".tmp", "w") as f:
            json.dump({"items": snapshot}, f)
        os.replace(state + ".tmp", state)
        return True

    def on_call(conn, sender, path, iface, method, params, invocation):
        if method == "RegisterStatusNotifierItem":
            arg = params.unpack()[0]
            item_path = arg if arg.startswith("/") else "/StatusNotifierItem"
            items[sender + " " + item_path] = (sender, item_path)
            conn.emit_signal(None, "/StatusNotifierWatcher", "org.kde.StatusNotifierWatcher",
                             "StatusNotifierItemRegistered", GLib.Variant("(s)", (sender + item_path,)))
        invocation.return_value(None)
        write()

    def on_get(conn, sender, path, iface, prop):
        if prop == "RegisteredStatusNotifierItems":
            return GLib.Variant("as", [s + p for s, p in items.values()])
        if prop == "IsStatusNotifierHostRegistered":
            return GLib.Variant("b", True)
        return GLib.Variant("i", 0)

    node = Gio.DBusNodeInfo.new_for_xml(IFACE)
    bus.register_object("/StatusNotifierWatcher", node.interfaces[0], on_call, on_get, None)
    bus.signal_subscribe(None, None, None, None, None, Gio.DBusSignalFlags.NONE,
                         lambda *a: write(), None)
    Gio.bus_own_name_on_connection(bus, "org.kde.StatusNotifierWatcher", Gio.BusNameOwnerFlags.NONE,
                                   lambda *a: write(), None)
    GLib.timeout_add(500, write)
    GLib.MainLoop().run()


def click(state, label):
    with open(state) as f:
        snapshot = json.load(f)
    bus = Gio.bus_get_sync(Gio.BusType.SESSION, None)
    for item in snapshot["items"]:
        for entry in item.get("menu", []):
            if entry["label"] == label:
                call(bus, item["service"], item["Menu"], "com.canonical.dbusmenu", "Event",
                     GLib.Variant("(isvu)", (entry["id"], "clicked", GLib.Variant("i", 0), 0)), None)
                return 0
    print("no menu entry " + label, file=sys.stderr)
    return 1


def middle_click(state):
    with open(state) as f:
        item = json.load(f)["items"][0]
    bus = Gio.bus_get_sync(Gio.BusType.SESSION, None)
    call(bus, item["service"], item["path"], ITEM, "SecondaryActivate", GLib.Variant("(ii)", (0, 0)), None)
    return 0


if __name__ == "__main__":
    if sys.argv[1] == "serve":
        serve(sys.argv[2])
    elif sys.argv[1] == "middle-click":
        sys.exit(middle_click(sys.argv[2]))
    else:
        sys.exit(click(sys.argv[2], sys.argv[3]))
