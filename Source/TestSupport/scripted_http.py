"""An HTTP server whose answers the request path chooses, for tests of HTTP clients.

The first path segment names the behaviour; whatever follows is free, so one server can
stand for several servers of a list (/stall-headers/a/, /status/404/b/, ...):

  status/<code>[?body=t]        answer <code> with a short text body (none for 204, 304)
  redirect/<n>/...              redirect n times through /redirect/<n-1>/..., then 200 "redirected"
  redirect-to?url=<target>      302 to the target
  loop/...                      302 to the same path, forever
  stall-headers/...             accept, read the request and never answer
  stall-body/...                headers with Content-Length 1000, 10 bytes, then silence
  trickle/...?count=n&interval=s one byte every s seconds, n bytes with Content-Length
  close/...                     close the connection without an answer
  slow/...?delay=s              wait s seconds, then 200 "slow"
  echo/...                      200 "<method> <body length> <content type>"
  nolength/...?size=n           200 with n bytes, no Content-Length, connection closed
  size/<n>                      200 with n bytes and a Content-Length
  huge/<n>                      200 with n zero bytes (any size), sent from one 1 MiB block
  fail/...                      500 on every hit
  failthen/<n>/...?body=t       500 for the first n hits of the path, then 200 with t
  longthenshort/...?long=n&short=t  first hit n bytes of "x", later hits t
  204body/...                   204 with a body
  setcookie/...?name=n&value=v  200 with "Set-Cookie: n=v; Path=/"

Beside /__hits and /__log of testserver.py, GET /__requests gives every request as JSON lines
{"t": seconds (monotonic), "method", "path", "headers": {name: value}, "body": text}.
"""
import json
import os
import socket
import sys
import threading
import time
import urllib.parse

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import testserver  # noqa: E402

_lock = threading.Lock()
_requests = []
STALL_SECONDS = 30


class Handler(testserver.CountingHandler):
    def _read_body(self):
        length = int(self.headers.get("Content-Length") or 0)
        return self.rfile.read(length) if length > 0 else b""

    def _record_request(self, body):
        with _lock:
            _requests.append({
                "t": time.monotonic(),
                "method": self.command,
                "path": self.path,
                "headers": {k: v for k, v in self.headers.items()},
                "body": body.decode("latin-1"),
            })

    def _send_raw(self, status, data, headers=None, length=True):
        self.send_response(status)
        for k, v in (headers or {}).items():
            self.send_header(k, v)
        if length:
            self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        if data and self.command != "HEAD":
            self.wfile.write(data)

    def _stall(self):
        # Sleep until the client goes away or the time is up.
        end = time.monotonic() + STALL_SECONDS
        while time.monotonic() < end:
            time.sleep(0.05)
            try:
                self.connection.setblocking(False)
                try:
                    if self.connection.recv(1, socket.MSG_PEEK) == b"":
                        break
                except BlockingIOError:
                    pass
                finally:
                    self.connection.setblocking(True)
            except OSError:
                break
        self.close_connection = True

    def _answer(self):
        if self.command == "GET" and self.handle_introspection():
            return
        if self.path.startswith("/__requests"):
            with _lock:
                text = "".join(json.dumps(r) + "\n" for r in _requests)
            self.send_text(200, text)
            return
        body = self._read_body()
        self.record()
        self._record_request(body)
        parts = urllib.parse.urlsplit(self.path)
        query = {k: v[0] for k, v in urllib.parse.parse_qs(parts.query).items()}
        segments = [s for s in parts.path.split("/") if s]
        kind = segments[0] if segments else ""

        if kind == "status":
            code = int(segments[1])
            if code in (204, 304):
                self._send_raw(code, b"", length=False)
            else:
                self._send_raw(code, query.get("body", "status %d\n" % code).encode())
        elif kind == "redirect":
            n = int(segments[1])
            rest = "/".join(segments[2:])
            if n > 0:
                self._send_raw(302, b"", {"Location": "/redirect/%d/%s" % (n - 1, rest)})
            else:
                self._send_raw(200, b"redirected")
        elif kind == "redirect-to":
            self._send_raw(302, b"", {"Location": query.get("url", "/")})
        elif kind == "loop":
            self._send_raw(302, b"", {"Location": parts.path})
        elif kind == "stall-headers":
            self._stall()
        elif kind == "stall-body":
            self.send_response(200)
            self.send_header("Content-Length", "1000")
            self.end_headers()
            self.wfile.write(b"0123456789")
            self.wfile.flush()
            self._stall()
        elif kind == "trickle":
            count = int(query.get("count", "10"))
            interval = float(query.get("interval", "0.3"))
            self.send_response(200)
            self.send_header("Content-Length", str(count))
            self.end_headers()
            for _ in range(count):
                self.wfile.write(b"t")
                self.wfile.flush()
                time.sleep(interval)
        elif kind == "close":
            self.close_connection = True
            try:
                self.connection.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
        elif kind == "slow":
            time.sleep(float(query.get("delay", "1")))
            self._send_raw(200, b"slow")
        elif kind == "echo":
            text = "%s %d %s" % (self.command, len(body), self.headers.get("Content-Type", "-"))
            self._send_raw(200, text.encode())
        elif kind == "nolength":
            size = int(query.get("size", "150"))
            self.close_connection = True
            self._send_raw(200, b"a" * size, {"Connection": "close"}, length=False)
        elif kind == "size":
            self._send_raw(200, b"b" * int(segments[1]))
        elif kind == "huge":
            size = int(segments[1])
            self.send_response(200)
            self.send_header("Content-Length", str(size))
            self.end_headers()
            block = bytes(1 << 20)
            while size > 0:
                piece = min(size, len(block))
                self.wfile.write(block[:piece] if piece < len(block) else block)
                size -= piece
        elif kind == "fail":
            self._send_raw(500, b"failed\n")
        elif kind == "failthen":
            n = int(segments[1])
            if testserver.hits(parts.path) <= n:
                self._send_raw(500, b"failed\n")
            else:
                self._send_raw(200, query.get("body", "ok").encode())
        elif kind == "longthenshort":
            if testserver.hits(parts.path) <= 1:
                self._send_raw(200, b"x" * int(query.get("long", "200")))
            else:
                self._send_raw(200, query.get("short", "short").encode())
        elif kind == "setcookie":
            cookie = "%s=%s; Path=/" % (query.get("name", "k"), query.get("value", "v"))
            self._send_raw(200, b"cookie set", {"Set-Cookie": cookie})
        elif kind == "204body":
            self.close_connection = True
            self._send_raw(204, b"not empty", {"Connection": "close"}, length=False)
        else:
            self._send_raw(404, b"unknown\n")

    do_GET = _answer
    do_HEAD = _answer
    do_POST = _answer
    do_PUT = _answer
    do_DELETE = _answer


if __name__ == "__main__":
    testserver.serve(Handler)
