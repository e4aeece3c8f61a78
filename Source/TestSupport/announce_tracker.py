"""A stand-in tracker: records the raw query string of every GET /announce (GET /__queries
gives them, one a line) and answers "d8:intervali1800ee"."""
import os
import sys
import threading
import urllib.parse

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import testserver  # noqa: E402

_lock = threading.Lock()
_queries = []


class Handler(testserver.CountingHandler):
    def do_GET(self):
        parts = urllib.parse.urlsplit(self.path)
        if parts.path == "/__queries":
            with _lock:
                text = "".join(q + "\n" for q in _queries)
            self.send_text(200, text)
            return
        if parts.path == "/announce":
            with _lock:
                _queries.append(parts.query)
        self.send_text(200, "d8:intervali1800ee")


if __name__ == "__main__":
    testserver.serve(Handler)
