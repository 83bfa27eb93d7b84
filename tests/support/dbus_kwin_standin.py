#!/usr/bin/python3
# Stand-in for KWin's scripting interface (org.kde.KWin, /Scripting) on a private test bus.
#
# Usage: dbus_kwin_standin.py ADDRESS RECORD_FILE SCENARIO_JSON
#
# Every call is appended to RECORD_FILE as one JSON line with the caller, the arguments, the
# CLOCK_MONOTONIC time in ms ("t") and, for loadScript, the script file's bytes as read at that
# moment and its mode. The scenario decides the answers:
#
#   {"id": 7,                              # the script id loadScript returns
#    "load": "ok" | "error" | "string" | "two_ints" | "empty",
#    "run_error": false,                   # run answers with a D-Bus error
#    "load_delay_ms": [3000, -1],          # the Nth loadScript is answered that late; -1: never
#    "run_delay_ms": [...]}                # the same for run; calls past the list answer at once
#
# Calls of loadScript and run carry their number ("n", from 0 for each member); every answer
# sent is recorded too ({"kind": "answer", ...}, with the same "n"), so a test can see which
# calls went out while another was still unanswered.
import json
import os
import stat
import sys
import time

import dbus
import dbus.bus
import dbus.mainloop.glib
import dbus.service
from gi.repository import GLib

address, record_path, scenario = sys.argv[1], sys.argv[2], json.loads(sys.argv[3])
record_file = open(record_path, "a", encoding="utf-8")
sys.stderr = open(record_path + ".stderr", "a", encoding="utf-8", buffering=1)

SCRIPTING_IFACE = "org.kde.kwin.Scripting"
SCRIPT_IFACE = "org.kde.kwin.Script"


def record(entry):
    entry["t"] = time.monotonic() * 1000.0
    record_file.write(json.dumps(entry, ensure_ascii=False) + "\n")
    record_file.flush()


held = []  # replies that are never sent, kept so they stay unsent
counts = {}


def call_number(member):
    n = counts.get(member, 0)
    counts[member] = n + 1
    return n


def answer_later(member, n, answer):
    delays = scenario.get({"loadScript": "load_delay_ms", "run": "run_delay_ms"}[member], [])
    delay = delays[n] if n < len(delays) else 0
    if delay < 0:
        held.append(answer)
    elif delay == 0:
        answer()
    else:
        GLib.timeout_add(delay, lambda: answer() and False)


def file_facts(path):
    try:
        st = os.lstat(path)
        with open(path, "rb") as f:
            data = f.read()
        return {"script": data.decode("utf-8", "replace"), "mode": stat.S_IMODE(st.st_mode),
                "regular": stat.S_ISREG(st.st_mode)}
    except OSError as e:
        return {"read_error": str(e)}


class Script(dbus.service.Object):
    def __init__(self, conn, path):
        super().__init__(conn, path)
        self.object_path = path

    @dbus.service.method(SCRIPT_IFACE, in_signature="", out_signature="", sender_keyword="sender",
                         async_callbacks=("reply", "error"))
    def run(self, sender=None, reply=None, error=None):
        n = call_number("run")
        record({"kind": "call", "member": "run", "object": self.object_path, "sender": str(sender), "n": n})

        def answer():
            if scenario.get("run_error"):
                error(dbus.exceptions.DBusException("run refused by the stand-in", name="org.kde.kwin.Error"))
            else:
                reply()
            record({"kind": "answer", "member": "run", "object": self.object_path, "sender": str(sender), "n": n})

        answer_later("run", n, answer)


class Scripting(dbus.service.Object):
    def __init__(self, conn):
        super().__init__(conn, "/Scripting")
        self.scripts = {}

    @dbus.service.method(SCRIPTING_IFACE, in_signature="ss", out_signature=None, sender_keyword="sender",
                         async_callbacks=("reply", "error"))
    def loadScript(self, path, plugin, sender=None, reply=None, error=None):
        n = call_number("loadScript")
        entry = {"kind": "call", "member": "loadScript", "path": str(path), "plugin": str(plugin),
                 "sender": str(sender), "n": n}
        entry.update(file_facts(str(path)))
        record(entry)
        load = scenario.get("load", "ok")
        script_id = int(scenario.get("id", 0))
        if load == "ok" and script_id >= 0 and script_id not in self.scripts:
            self.scripts[script_id] = Script(bus, "/Scripting/Script" + str(script_id))

        def answer():
            if load == "error":
                error(dbus.exceptions.DBusException("loadScript refused by the stand-in", name="org.kde.kwin.Error"))
            elif load == "string":
                reply(dbus.String("not an id"))
            elif load == "two_ints":
                reply(dbus.Int32(script_id), dbus.Int32(1))
            elif load == "empty":
                reply()
            else:
                reply(dbus.Int32(script_id))
            record({"kind": "answer", "member": "loadScript", "plugin": str(plugin), "sender": str(sender), "n": n})

        answer_later("loadScript", n, answer)

    @dbus.service.method(SCRIPTING_IFACE, in_signature="s", out_signature="b", sender_keyword="sender")
    def unloadScript(self, plugin, sender=None):
        record({"kind": "call", "member": "unloadScript", "plugin": str(plugin), "sender": str(sender)})
        return True


dbus.mainloop.glib.DBusGMainLoop(set_as_default=True)
bus = dbus.bus.BusConnection(address)
scripting = Scripting(bus)
bus.request_name("org.kde.KWin")
record({"kind": "ready", "owner": bus.get_unique_name()})
GLib.MainLoop().run()
