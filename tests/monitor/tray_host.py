#!/usr/bin/python3
"""A tray host for the monitor's tests, on the session bus of DBUS_SESSION_BUS_ADDRESS.

  tray_host.py watch ITEMS_FILE   serve org.kde.StatusNotifierWatcher; each registered item's
                                  bus name is appended to ITEMS_FILE
  tray_host.py layout SERVICE     print the item's menu, one "<depth> <id> <label> [checked]
                                  [disabled]" line per entry ("-" for a separator)
  tray_host.py click SERVICE LABEL
                                  open the menu and click the entry with that label
  tray_host.py icon SERVICE       print the item's icon name and the sizes of its pixmaps
  tray_host.py has NAME           exit 0 when the bus name has an owner
"""
import sys

import dbus
import dbus.service
from dbus.mainloop.glib import DBusGMainLoop
from gi.repository import GLib

WATCHER = "org.kde.StatusNotifierWatcher"
ITEM = "org.kde.StatusNotifierItem"
MENU = "com.canonical.dbusmenu"

# python3-dbus writes no properties into its introspection data, and Qt decides whether a tray
# host is there by reading them, so the data is written out here.
WATCHER_XML = """<!DOCTYPE node PUBLIC "-//freedesktop//DTD D-BUS Object Introspection 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/introspect.dtd">
<node>
  <interface name="org.freedesktop.DBus.Introspectable">
    <method name="Introspect"><arg name="xml" type="s" direction="out"/></method>
  </interface>
  <interface name="org.freedesktop.DBus.Properties">
    <method name="Get">
      <arg name="interface" type="s" direction="in"/><arg name="name" type="s" direction="in"/>
      <arg name="value" type="v" direction="out"/>
    </method>
    <method name="GetAll">
      <arg name="interface" type="s" direction="in"/>
      <arg name="values" type="a{sv}" direction="out"/>
    </method>
  </interface>
  <interface name="org.kde.StatusNotifierWatcher">
    <method name="RegisterStatusNotifierItem"><arg name="service" type="s" direction="in"/></method>
    <method name="RegisterStatusNotifierHost"><arg name="service" type="s" direction="in"/></method>
    <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
    <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
    <property name="ProtocolVersion" type="i" access="read"/>
    <signal name="StatusNotifierItemRegistered"><arg type="s"/></signal>
    <signal name="StatusNotifierItemUnregistered"><arg type="s"/></signal>
    <signal name="StatusNotifierHostRegistered"/>
  </interface>
</node>
"""


class Watcher(dbus.service.Object):
    def __init__(self, bus, items_file):
        super().__init__(bus, "/StatusNotifierWatcher")
        self.items = []
        self.items_file = items_file

    @dbus.service.method("org.freedesktop.DBus.Introspectable", out_signature="s")
    def Introspect(self):
        return WATCHER_XML

    def values(self):
        return {
            "RegisteredStatusNotifierItems": dbus.Array(self.items, signature="s"),
            "IsStatusNotifierHostRegistered": dbus.Boolean(True),
            "ProtocolVersion": dbus.Int32(0),
        }

    @dbus.service.method("org.freedesktop.DBus.Properties", in_signature="ss", out_signature="v")
    def Get(self, interface, name):
        return self.values()[name]

    @dbus.service.method("org.freedesktop.DBus.Properties", in_signature="s",
                         out_signature="a{sv}")
    def GetAll(self, interface):
        return self.values()

    @dbus.service.method(WATCHER, in_signature="s", sender_keyword="sender")
    def RegisterStatusNotifierItem(self, service, sender=None):
        # An item names either its bus name or, as Qt does, its object path on the sender.
        name = service if not service.startswith("/") else sender
        self.items.append(name)
        with open(self.items_file, "a") as items:
            items.write(name + "\n")
        self.StatusNotifierItemRegistered(name)

    @dbus.service.method(WATCHER, in_signature="s")
    def RegisterStatusNotifierHost(self, service):
        pass

    @dbus.service.signal(WATCHER, signature="s")
    def StatusNotifierItemRegistered(self, service):
        pass

    @dbus.service.signal(WATCHER, signature="s")
    def StatusNotifierItemUnregistered(self, service):
        pass

    @dbus.service.signal(WATCHER)
    def StatusNotifierHostRegistered(self):
        pass


def watch(items_file):
    DBusGMainLoop(set_as_default=True)
    bus = dbus.SessionBus()
    name = dbus.service.BusName(WATCHER, bus)
    Watcher(bus, items_file)
    open(items_file, "a").close()
    print("ready", flush=True)
    GLib.MainLoop().run()
    del name


def item_menu(service):
    bus = dbus.SessionBus()
    item = bus.get_object(service, "/StatusNotifierItem")
    path = item.Get(ITEM, "Menu", dbus_interface="org.freedesktop.DBus.Properties")
    return bus.get_object(service, path)


def entries(node, depth=0):
    """(depth, id, label, flags) of every visible entry below the node, in menu order."""
    found = []
    for child in node[2]:
        entry_id, properties, _ = child
        if not bool(properties.get("visible", True)):
            continue
        if properties.get("type", "") == "separator":
            found.append((depth + 1, int(entry_id), "-", []))
        else:
            flags = []
            if properties.get("toggle-type", "") and int(properties.get("toggle-state", 0)) == 1:
                flags.append("[checked]")
            if not bool(properties.get("enabled", True)):
                flags.append("[disabled]")
            label = str(properties.get("label", "")).replace("_", "")
            found.append((depth + 1, int(entry_id), label, flags))
        found.extend(entries(child, depth + 1))
    return found


def opened_menu(service):
    menu = item_menu(service)
    # A host opens the menu before it reads it; the menu is filled then.
    menu.AboutToShow(0, dbus_interface=MENU)
    _, root = menu.GetLayout(0, -1, dbus.Array([], signature="s"), dbus_interface=MENU)
    return menu, entries(root)


def layout(service):
    for depth, entry_id, label, flags in opened_menu(service)[1]:
        print(" ".join([str(depth), str(entry_id), label] + flags))


def click(service, label):
    menu, found = opened_menu(service)
    for _, entry_id, entry_label, _ in found:
        if entry_label == label:
            menu.Event(entry_id, "clicked", dbus.Int32(0, variant_level=1), dbus.UInt32(0),
                       dbus_interface=MENU)
            return
    sys.exit(f"no entry labelled {label}")


def icon(service):
    bus = dbus.SessionBus()
    item = bus.get_object(service, "/StatusNotifierItem")
    properties = item.GetAll(ITEM, dbus_interface="org.freedesktop.DBus.Properties")
    pixmaps = properties.get("IconPixmap", [])
    sizes = " ".join(f"{int(width)}x{int(height)}" for width, height, _ in pixmaps)
    print(f"name={properties.get('IconName', '')} pixmaps={sizes} "
          f"tooltip={properties.get('ToolTip', ('', [], '', ''))[2]}")


if __name__ == "__main__":
    command = sys.argv[1]
    if command == "watch":
        watch(sys.argv[2])
    elif command == "layout":
        layout(sys.argv[2])
    elif command == "click":
        click(sys.argv[2], sys.argv[3])
    elif command == "icon":
        icon(sys.argv[2])
    elif command == "has":
        sys.exit(0 if dbus.SessionBus().name_has_owner(sys.argv[2]) else 1)
    else:
        sys.exit(__doc__)
