#!/usr/bin/python3
"""Loopback stand-in for the translation services (OpenAI-compatible chat completions,
DeepL v2, LibreTranslate) for the tests and benchmarks.

Usage: fake_services.py RECORD_FILE

Listens on 127.0.0.1 at a free port and prints "PORT <n>" on standard output. Every request
is appended to RECORD_FILE as one JSON line (method, path, request line, headers, body in
hex) before it is answered. Scripted answers come as JSON lines on standard input, each
acknowledged with "ok":
  {"cmd": "answer", "status": 401, "body": "...", "content_type": "...", "hold": "name"}
      queued; the next request gets it (a "hold" keeps it back until released)
      with "echo": {"ascii": bool, "slashes": bool} instead of a body, the body is built from
      the request: its Authorization header and its JSON body, written as JSON text inside a
      JSON error object (the way some gateways report a refused request), so a key in either
      arrives escaped twice; "ascii" writes everything beyond ASCII as \\u escapes, "slashes"
      writes "/" escaped with a backslash (as other JSON writers do)
      with "echo": {"writer": name, "nest": n, "cut": c} the echo (Authorization header, JSON
      body, and each key-bearing value again as a member name) is written by one of the
      writers below, put n times as JSON text into a string of another JSON object written
      the same way, and the last c characters are cut off (a body that is no longer JSON)
      with "stream": n instead of a body, n bytes of "x" follow in pieces (never held whole),
      as from a service that does not stop talking
  {"cmd": "release", "name": "..."}
Without a queued answer a request gets its service's usual success shape, the translation
being "T:" followed by the text sent. The server exits when standard input ends.
"""

import json
import os
import sys
import threading
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

# Anything but one path gets the usage: the record file is created at start, so a "--help"
# taken for a path would leave a file of that name in the current directory.
if len(sys.argv) != 2 or sys.argv[1].startswith("-"):
    sys.stderr.write(__doc__)
    sys.exit(2)
RECORD_FILE = sys.argv[1]
lock = threading.Lock()
queued = []
holds = {}


def hold_event(name):
    with lock:
        return holds.setdefault(name, threading.Event())


def usual_answer(path, body):
    try:
        request = json.loads(body.decode("utf-8"))
    except ValueError:
        return {"status": 400, "body": '{"error":"bad json"}'}
    if path.endswith("/chat/completions"):
        text = request["messages"][1]["content"]
        answer = {"id": "x", "choices": [{"index": 0, "message": {"role": "assistant", "content": " T:" + text + "\n"}}]}
    elif path.endswith("/translate") and "q" in request:
        answer = {"translatedText": "T:" + request["q"]}
    elif "text" in request:
        answer = {"translations": [{"detected_source_language": "EN", "text": "T:" + request["text"][0]}]}
    else:
        return {"status": 404, "body": '{"error":"unknown service"}'}
    return {"status": 200, "body": json.dumps(answer, ensure_ascii=False)}


def echoed(style, headers, body):
    def dumps(value):
        text = json.dumps(value, ensure_ascii=style.get("ascii", False), separators=(",", ":"))
        return text.replace("/", "\\/") if style.get("slashes") else text

    auth = headers.get("Authorization")
    if auth is not None:
        # http.server reads header bytes as Latin-1; curl sent the key's UTF-8 bytes.
        auth = auth.encode("latin-1").decode("utf-8", "replace")
    try:
        request = json.loads(body.decode("utf-8"))
    except ValueError:
        request = body.decode("utf-8", "replace")
    if "writer" in style:
        return written_echo(style, auth, request)
    return dumps({"error": dumps({"authorization": auth, "request": request})})


# JSON writers unlike this program's, each escaping a string's characters its own way.
SHORT_ESCAPES = {'"': '\\"', "\\": "\\\\", "\b": "\\b", "\f": "\\f", "\n": "\\n", "\r": "\\r", "\t": "\\t"}


def unicode_escape(ch, upper=False):
    code = ord(ch)
    if code > 0xFFFF:
        code -= 0x10000
        return unicode_escape(chr(0xD800 + (code >> 10)), upper) + unicode_escape(chr(0xDC00 + (code & 0x3FF)), upper)
    return ("\\u%04X" if upper else "\\u%04x") % code


def minimal(ch):
    if ch in SHORT_ESCAPES:
        return SHORT_ESCAPES[ch]
    return unicode_escape(ch) if ord(ch) < 0x20 else ch


def go_style(ch):
    # HTML-safe: "<", ">", "&" and the two line separators as escapes, the rest as UTF-8.
    return unicode_escape(ch) if ch in "<>&\u2028\u2029" else minimal(ch)


def upper_hex(ch):
    return unicode_escape(ch, upper=True) if ord(ch) > 0x7E else minimal(ch)


def slash_escaped(ch):
    return "\\/" if ch == "/" else minimal(ch)


def all_escaped(ch):
    return unicode_escape(ch)


def pairs_beyond_bmp(ch):
    return unicode_escape(ch) if ord(ch) > 0xFFFF else minimal(ch)


WRITERS = {
    "go": go_style,
    "upper_hex": upper_hex,
    "slashes": slash_escaped,
    "all_escaped": all_escaped,
    "surrogate_pairs": pairs_beyond_bmp,
}


def mixed_writer():
    # Each character in the next writer's way, round and round.
    styles = list(WRITERS.values())
    count = [0]

    def escape(ch):
        count[0] += 1
        return styles[count[0] % len(styles)](ch)

    return escape


def write_json(value, escape):
    if isinstance(value, str):
        return '"' + "".join(escape(ch) for ch in value) + '"'
    if isinstance(value, dict):
        return "{" + ",".join(write_json(k, escape) + ":" + write_json(v, escape) for k, v in value.items()) + "}"
    if isinstance(value, list):
        return "[" + ",".join(write_json(v, escape) for v in value) + "]"
    return json.dumps(value)


def written_echo(spec, auth, request):
    escape = mixed_writer() if spec["writer"] == "mixed" else WRITERS[spec["writer"]]
    seen = {}
    if auth is not None:
        seen[auth] = "header"
    if isinstance(request, dict) and isinstance(request.get("api_key"), str):
        seen[request["api_key"]] = "body"
    text = write_json({"authorization": auth, "request": request, "seen": seen}, escape)
    for _ in range(spec.get("nest", 0)):
        text = write_json({"error": text}, escape)
    cut = spec.get("cut", 0)
    return text[: len(text) - cut] if cut else text


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    # Headers and body leave in two writes; with Nagle on, the body waits for curl's delayed
    # acknowledgement (40 ms a request).
    disable_nagle_algorithm = True

    def log_message(self, *args):
        pass

    def do_POST(self):
        self.serve()

    def do_GET(self):
        self.serve()

    def serve(self):
        length = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(length)
        record = {
            "method": self.command,
            "path": self.path,
            "request_line": self.requestline,
            "headers": [[k, v] for k, v in self.headers.items()],
            "body_hex": body.hex(),
        }
        with lock:
            with open(RECORD_FILE, "a", encoding="utf-8") as f:
                f.write(json.dumps(record) + "\n")
            answer = queued.pop(0) if queued else None
        if answer is None:
            answer = usual_answer(self.path, body)
        if answer.get("hold"):
            hold_event(answer["hold"]).wait()
        if "stream" in answer:
            self.stream(answer["status"], answer["stream"])
            return
        if "echo" in answer:
            answer = dict(answer, body=echoed(answer["echo"], self.headers, body))
        data = answer["body"].encode("utf-8")
        self.send_response(answer["status"])
        self.send_header("Content-Type", answer.get("content_type", "application/json"))
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    def stream(self, status, size):
        self.send_response(status)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(size))
        self.end_headers()
        piece = b"x" * (1 << 20)
        try:
            while size > 0:
                self.wfile.write(piece[: min(size, len(piece))])
                size -= len(piece)
        except OSError:
            # The reader stopped listening: what the test is about, not a fault here.
            self.close_connection = True


def main():
    open(RECORD_FILE, "a").close()
    server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    server.daemon_threads = True
    threading.Thread(target=server.serve_forever, daemon=True).start()
    print("PORT %d" % server.server_address[1], flush=True)
    for line in sys.stdin:
        command = json.loads(line)
        if command["cmd"] == "answer":
            if command.get("hold"):
                hold_event(command["hold"])
            with lock:
                queued.append(command)
        elif command["cmd"] == "release":
            hold_event(command["name"]).set()
        print("ok", flush=True)
    os._exit(0)


if __name__ == "__main__":
    main()
