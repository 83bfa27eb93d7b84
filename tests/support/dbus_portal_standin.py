#!/usr/bin/python3
# Stand-in for the desktop portal's GlobalShortcuts and Screenshot interfaces on a private
# test bus.
#
# Usage: dbus_portal_standin.py ADDRESS RECORD_FILE SCENARIO_JSON
#
# Every call it receives is appended to RECORD_FILE as one JSON line, and a monitor
# connection appends the method calls of every other client in bus order (so a test can see
# that a match rule was added before a call). The scenario decides how each step answers:
#
#   {"interface": true,                      # false: the object lacks GlobalShortcuts
#    "screenshot_interface": true,           # false: the object lacks Screenshot
#    "create_session": STEP, "bind": STEP, "screenshot": STEP}
#   STEP = {"error": "org.example.Error",    # answer the call with this D-Bus error, or
#           "response": 0,                   # the Response code (default 0)
#           "session_handle": "path"|"string"|"none"|"invalid",  # CreateSession only
#           "shortcuts": [[id, trigger_description], ...] or null, # BindShortcuts only
#           "delay_ms": 0,                   # Response this long after the call's reply
#           "hold": false,                   # Response only when Control.Release is called
#           "uri": "file:///...",            # Screenshot only: the uri of a success
#           "forge": {"response": 1, ...}}   # first a Response from another connection
#
# Control methods (interface test.portal.Control on the portal object): EmitActivated(s),
# EmitActivatedMalformed(s) (a body of the wrong signature), Release().
import json
import sys

import dbus
import dbus.bus
import dbus.lowlevel
import dbus.mainloop.glib
import dbus.service
from gi.repository import GLib

BUS_NAME = "org.freedesktop.portal.Desktop"
OBJECT_PATH = "/org/freedesktop/portal/desktop"
IFACE = "org.freedesktop.portal.GlobalShortcuts"
SCREENSHOT_IFACE = "org.freedesktop.portal.Screenshot"
REQUEST_IFACE = "org.freedesktop.portal.Request"
CONTROL_IFACE = "test.portal.Control"

address, record_path, scenario = sys.argv[1], sys.argv[2], json.loads(sys.argv[3])
record_file = open(record_path, "a", encoding="utf-8")
sys.stderr = open(record_path + ".stderr", "a", encoding="utf-8", buffering=1)


def record(entry):
    record_file.write(json.dumps(entry, ensure_ascii=False) + "\n")
    record_file.flush()


def plain(value):
    """D-Bus values as JSON, keeping the type of variants that matter to the tests."""
    if isinstance(value, dbus.ObjectPath):
        return {"o": str(value)}
    if isinstance(value, (dbus.Dictionary, dict)):
        return {str(k): plain(v) for k, v in value.items()}
    if isinstance(value, (dbus.Array, dbus.Struct, list, tuple)):
        return [plain(v) for v in value]
    if isinstance(value, (dbus.String, str)):
        return str(value)
    if isinstance(value, (dbus.Boolean,)):
        return bool(value)
    if isinstance(value, (int,)):
        return int(value)
    return str(value)


dbus.mainloop.glib.DBusGMainLoop(set_as_default=True)
bus = dbus.bus.BusConnection(address)
forger = dbus.bus.BusConnection(address)
monitor = dbus.bus.BusConnection(address)
held = []
sessions = []


def request_path(sender, token):
    return OBJECT_PATH + "/request/" + sender.lstrip(":").replace(".", "_") + "/" + token


def response_message(path, code, results):
    msg = dbus.lowlevel.SignalMessage(path, REQUEST_IFACE, "Response")
    msg.append(dbus.UInt32(code), dbus.Dictionary(results, signature="sv"), signature="ua{sv}")
    return msg


def answer(step, path, client, results, make_results=None):
    make_results = make_results or results_for
    forge = step.get("forge")
    if forge is not None:
        forged = make_results(forge, path)
        # Once broadcast on the request path, once sent straight to the client.
        forger.send_message(response_message(path, forge.get("response", 0), forged))
        direct = response_message(path, forge.get("response", 0), forged)
        direct.set_destination(client)
        forger.send_message(direct)
        forger.flush()

    def send():
        bus.send_message(response_message(path, step.get("response", 0), results))
        return False

    if step.get("hold"):
        held.append(send)
    else:
        GLib.timeout_add(int(step.get("delay_ms", 0)) + (200 if forge is not None else 0), send)


def results_for(step, path):
    results = {}
    handle = step.get("session_handle", "path")
    session = step.get("session_path", OBJECT_PATH + "/session/standin/" + str(len(sessions)))
    if handle == "path":
        results["session_handle"] = dbus.ObjectPath(session)
    elif handle == "string":
        results["session_handle"] = dbus.String(session)
    elif handle == "invalid":
        results["session_handle"] = dbus.String("not a path")
    if "shortcuts" in step and step["shortcuts"] is not None:
        results["shortcuts"] = dbus.Array(
            [dbus.Struct((dbus.String(sid), dbus.Dictionary(
                {"description": dbus.String("desc " + sid), "trigger_description": dbus.String(trig)},
                signature="sv"))) for sid, trig in step["shortcuts"]],
            signature="(sa{sv})")
    return results


def screenshot_results(step, _path):
    return {"uri": dbus.String(step["uri"])} if "uri" in step else {}


class Portal(dbus.service.Object):
    @dbus.service.method("org.freedesktop.DBus.Properties", in_signature="ss", out_signature="v")
    def Get(self, interface, prop):
        record({"kind": "call", "member": "Get", "interface": str(interface), "property": str(prop)})
        if interface == IFACE and scenario.get("interface", True) and prop == "version":
            return dbus.UInt32(1, variant_level=1)
        if interface == SCREENSHOT_IFACE and scenario.get("screenshot_interface", True) and prop == "version":
            return dbus.UInt32(2, variant_level=1)
        raise dbus.exceptions.DBusException("No such interface or property",
                                            name="org.freedesktop.DBus.Error.UnknownInterface")

    @dbus.service.method(IFACE, in_signature="a{sv}", out_signature="o", sender_keyword="sender")
    def CreateSession(self, options, sender=None):
        step = scenario.get("create_session", {})
        token = str(options.get("handle_token", "missing"))
        path = request_path(sender, token)
        record({"kind": "call", "member": "CreateSession", "sender": str(sender), "options": plain(options),
                "signature": options.signature, "request_path": path})
        if "error" in step:
            raise dbus.exceptions.DBusException("refused by the stand-in", name=step["error"])
        results = results_for(step, path)
        if "session_handle" in results:
            sessions.append(results["session_handle"])
        answer(step, path, sender, results)
        return dbus.ObjectPath(path)

    @dbus.service.method(IFACE, in_signature="oa(sa{sv})sa{sv}", out_signature="o", sender_keyword="sender")
    def BindShortcuts(self, session, shortcuts, parent_window, options, sender=None):
        step = scenario.get("bind", {"shortcuts": []})
        token = str(options.get("handle_token", "missing"))
        path = request_path(sender, token)
        record({"kind": "call", "member": "BindShortcuts", "session_handle": plain(session),
                "shortcuts": plain(shortcuts), "parent_window": str(parent_window), "options": plain(options),
                "request_path": path})
        if "error" in step:
            raise dbus.exceptions.DBusException("refused by the stand-in", name=step["error"])
        answer(step, path, sender, results_for(dict(step, session_handle="none"), path))
        return dbus.ObjectPath(path)

    @dbus.service.method(SCREENSHOT_IFACE, in_signature="sa{sv}", out_signature="o", sender_keyword="sender")
    def Screenshot(self, parent_window, options, sender=None):
        step = scenario.get("screenshot", {})
        token = str(options.get("handle_token", "missing"))
        path = request_path(sender, token)
        record({"kind": "call", "member": "Screenshot", "sender": str(sender), "parent_window": str(parent_window),
                "options": plain(options), "signature": options.signature, "request_path": path})
        if "error" in step:
            raise dbus.exceptions.DBusException("refused by the stand-in", name=step["error"])
        answer(step, path, sender, screenshot_results(step, path), screenshot_results)
        return dbus.ObjectPath(path)

    @dbus.service.method(CONTROL_IFACE, in_signature="s")
    def EmitActivated(self, shortcut_id):
        session = sessions[-1] if sessions else OBJECT_PATH + "/session/none"
        msg = dbus.lowlevel.SignalMessage(OBJECT_PATH, IFACE, "Activated")
        msg.append(dbus.ObjectPath(str(session)), dbus.String(shortcut_id), dbus.UInt64(123456),
                   dbus.Dictionary({}, signature="sv"), signature="osta{sv}")
        bus.send_message(msg)

    @dbus.service.method(CONTROL_IFACE, in_signature="s")
    def EmitActivatedMalformed(self, shortcut_id):
        msg = dbus.lowlevel.SignalMessage(OBJECT_PATH, IFACE, "Activated")
        msg.append(dbus.String(shortcut_id), signature="s")
        bus.send_message(msg)

    @dbus.service.method(CONTROL_IFACE)
    def Release(self):
        while held:
            held.pop(0)()


def on_monitored(_conn, msg):
    if msg.get_type() != dbus.lowlevel.MESSAGE_TYPE_METHOD_CALL:
        return
    if msg.get_sender() in (bus.get_unique_name(), forger.get_unique_name(), monitor.get_unique_name()):
        return
    entry = {"kind": "bus", "member": msg.get_member(), "interface": msg.get_interface(),
             "sender": msg.get_sender()}
    if msg.get_member() == "AddMatch":
        entry["rule"] = str(msg.get_args_list()[0])
    record(entry)


monitor.add_message_filter(on_monitored)
monitor.call_blocking("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus.Monitoring",
                      "BecomeMonitor", "asu", (["type='method_call'"], dbus.UInt32(0)))

portal = Portal(bus, OBJECT_PATH)
bus.request_name(BUS_NAME)
record({"kind": "ready", "owner": bus.get_unique_name(), "forger": forger.get_unique_name()})
GLib.MainLoop().run()
