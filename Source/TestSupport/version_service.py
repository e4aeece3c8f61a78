"""A stand-in version service for tests: answers posted version XML from a table.

    python3 version_service.py <table.json> [<document folder>]

table.json maps "program/component" to the answer text of that record ("{base}" in a text
stands for "http://127.0.0.1:<port>" of this server). A POST whose body is
version XML (<version program="P"><record program="p" component="c" version="v" />...)
is answered with one <record program="p" component="c">answer</record> per record that
the table knows, inside <version program="P">. The first path segment chooses the
behaviour:

  /patch...          answer from the table
  /fail/...          500 on every post
  /failthen/<n>/...  500 for the first n posts of the path, then as /patch
  /drop/...          close the connection without an answer
  /invalid/...       200 with text that is not XML
  /empty/...         200 with an empty body

GET /files/<name> serves <document folder>/<name> (404 when missing). GET /__posts gives
every post as JSON lines {"path", "content_type", "body"}; /__hits and /__log as in
testserver.py.
"""
import json
import os
import sys
import threading
import urllib.parse
import xml.etree.ElementTree as ET
from xml.sax.saxutils import escape, quoteattr

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import testserver  # noqa: E402

_lock = threading.Lock()
_posts = []
_counts = {}
TABLE = {}
FOLDER = None


def answer(body, port):
    root = ET.fromstring(body)
    program = root.get("program", "")
    out = ["<version program=%s>" % quoteattr(program)]
    for record in root.iter("record"):
        program, component = record.get("program", ""), record.get("component", "")
        key = "%s/%s" % (program, component)
        if key not in TABLE:
            # A longer component code of the table answers a shorter posted one ("enUS"
            # for "enU"), as the service does for padded codes.
            key = next((k for k in sorted(TABLE) if k.startswith(key)), None)
        if key is not None:
            out.append("<record program=%s component=%s>%s</record>" % (
                quoteattr(program), quoteattr(key.split("/", 1)[1]), escape(TABLE[key].replace("{base}", "http://127.0.0.1:%d" % port))))
    out.append("</version>")
    return "".join(out)


class Handler(testserver.CountingHandler):
    def do_GET(self):
        self.record()
        if self.handle_introspection():
            return
        path = urllib.parse.urlsplit(self.path).path
        if path == "/__posts":
            with _lock:
                text = "".join(json.dumps(p) + "\n" for p in _posts)
            self.send_text(200, text)
            return
        if path.startswith("/files/") and FOLDER:
            name = os.path.basename(path[len("/files/"):])
            full = os.path.join(FOLDER, name)
            if name and os.path.isfile(full):
                with open(full, "rb") as f:
                    self.send_text(200, f.read(), "text/xml")
                return
        self.send_text(404, "not found")

    def do_POST(self):
        self.record()
        length = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(length) if length > 0 else b""
        path = urllib.parse.urlsplit(self.path).path
        with _lock:
            _posts.append({"path": self.path, "content_type": self.headers.get("Content-type", ""),
                           "body": body.decode("latin-1")})
            _counts[path] = _counts.get(path, 0) + 1
            count = _counts[path]
        parts = [p for p in path.split("/") if p]
        mode = parts[0] if parts else ""
        if mode == "fail":
            self.send_text(500, "failed")
            return
        if mode == "failthen" and len(parts) > 1 and count <= int(parts[1]):
            self.send_text(500, "failed")
            return
        if mode == "drop":
            self.close_connection = True
            self.connection.close()
            return
        if mode == "invalid":
            self.send_text(200, "<version><record", "text/xml")
            return
        if mode == "empty":
            self.send_text(200, "", "text/xml")
            return
        try:
            text = answer(body.strip(), self.server.server_address[1])
        except ET.ParseError:
            self.send_text(400, "bad xml")
            return
        self.send_text(200, text, "text/xml")


if __name__ == "__main__":
    with open(sys.argv[1]) as f:
        TABLE = json.load(f)
    FOLDER = sys.argv[2] if len(sys.argv) > 2 else None
    testserver.serve(Handler)
