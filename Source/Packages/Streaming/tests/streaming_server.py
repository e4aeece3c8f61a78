"""Serves the files of a folder with byte ranges, and misbehaves on request.

Usage: streaming_server.py <script folder> <root folder>. The first path segment chooses:

  files/<name>        the file, honouring one "Range: bytes=a-b" (206) or whole (200)
  ignorerange/<name>  the whole file with 200 whatever the Range says
  corrupt/<name>      as files/, with the first byte of the answer changed
  short/<name>        as files/, one byte fewer than the range asks
  fail/<name>         500 on every hit
  stall/<name>        reads the request and never answers

GET /__ranges gives one "<path> <range header or ->" line per request; /__hits and /__log
come from testserver.py. GET /__drop?on=1 makes every later file request end with the
connection closed and no answer (on=0 undoes it).
"""
import os
import sys
import threading
import time
import urllib.parse

sys.path.insert(0, sys.argv[1])
import testserver  # noqa: E402

ROOT = sys.argv[2]
_lock = threading.Lock()
_ranges = []
_drop = [False]


class Handler(testserver.CountingHandler):
    def _send(self, status, data, headers=None):
        self.send_response(status)
        for k, v in (headers or {}).items():
            self.send_header(k, v)
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        if self.command != "HEAD":
            self.wfile.write(data)

    def do_GET(self):
        if self.handle_introspection():
            return
        parts = urllib.parse.urlsplit(self.path)
        if parts.path == "/__ranges":
            with _lock:
                text = "".join(line + "\n" for line in _ranges)
            self.send_text(200, text)
            return
        if parts.path == "/__drop":
            _drop[0] = urllib.parse.parse_qs(parts.query).get("on", ["1"])[0] == "1"
            self.send_text(200, "ok")
            return
        self.record()
        rng = self.headers.get("Range")
        with _lock:
            _ranges.append("%s %s" % (parts.path, rng or "-"))
        if _drop[0]:
            self.close_connection = True
            return
        segments = parts.path.split("/", 2)
        kind = segments[1] if len(segments) > 1 else ""
        name = urllib.parse.unquote(segments[2]) if len(segments) > 2 else ""
        if kind == "fail":
            self._send(500, b"failed\n")
            return
        if kind == "stall":
            time.sleep(20)
            self.close_connection = True
            return
        path = os.path.realpath(os.path.join(ROOT, name))
        if not path.startswith(os.path.realpath(ROOT) + os.sep) or not os.path.isfile(path):
            self._send(404, b"not found\n")
            return
        with open(path, "rb") as f:
            data = f.read()
        if kind == "ignorerange" or not rng:
            self._send(200, data)
            return
        first, _, last = rng.split("=", 1)[1].partition("-")
        first = int(first)
        last = min(int(last) if last else len(data) - 1, len(data) - 1)
        if first >= len(data):
            self._send(416, b"")
            return
        body = data[first:last + 1]
        if kind == "corrupt":
            body = bytes([body[0] ^ 0xFF]) + body[1:]
        elif kind == "short":
            body = body[:-1]
        elif kind != "files":
            self._send(404, b"unknown\n")
            return
        self._send(206, body, {"Content-Range": "bytes %d-%d/%d" % (first, first + len(body) - 1, len(data))})


if __name__ == "__main__":
    testserver.serve(Handler)
