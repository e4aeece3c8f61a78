"""Base of the python3 servers that tests start on 127.0.0.1.

serve(handler_class) binds 127.0.0.1 on a free port, prints "PORT <n>" as the first line of
standard output (the C++ side reads it), and serves on threads until SIGTERM. Handlers that
derive from CountingHandler keep a per-path hit count and a request log, readable through
GET /__hits?path=<path> (the count as text) and GET /__log (one "METHOD path" line a request).
"""
import http.server
import signal
import sys
import threading
import urllib.parse

_lock = threading.Lock()
_hits = {}
_log = []


class CountingHandler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, fmt, *args):
        sys.stderr.write("%s\n" % (fmt % args))

    def record(self):
        path = urllib.parse.urlsplit(self.path).path
        with _lock:
            _hits[path] = _hits.get(path, 0) + 1
            _log.append("%s %s" % (self.command, self.path))

    def send_text(self, status, body, content_type="text/plain", headers=None):
        data = body if isinstance(body, bytes) else body.encode()
        self.send_response(status)
        self.send_header("Content-Type", content_type)
        self.send_header("Content-Length", str(len(data)))
        for k, v in (headers or {}).items():
            self.send_header(k, v)
        self.end_headers()
        if self.command != "HEAD":
            self.wfile.write(data)

    def handle_introspection(self):
        """Answers /__hits and /__log; True when it did."""
        parts = urllib.parse.urlsplit(self.path)
        if parts.path == "/__hits":
            query = urllib.parse.parse_qs(parts.query)
            path = query.get("path", [""])[0]
            with _lock:
                count = _hits.get(path, 0)
            self.send_text(200, str(count))
            return True
        if parts.path == "/__log":
            with _lock:
                text = "".join(line + "\n" for line in _log)
            self.send_text(200, text)
            return True
        return False


def hits(path):
    with _lock:
        return _hits.get(path, 0)


def serve(handler_class):
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), handler_class)
    server.daemon_threads = True

    def stop(*_):
        threading.Thread(target=server.shutdown, daemon=True).start()

    signal.signal(signal.SIGTERM, stop)
    print("PORT %d" % server.server_address[1], flush=True)
    server.serve_forever(poll_interval=0.1)
