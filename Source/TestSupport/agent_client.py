"""A client of the agent's local API for tests: one process makes the pid handshake and then
runs the steps given as arguments, printing one JSON line per step.

    python3 agent_client.py <port> <step>...

A step is "GET <path>", "POST <path> <json body>" or "WAIT <path> <member> <json value>":
GET every 50 ms until the reply's member equals the value (at most 20 s). Each line is
{"step": <index>, "status": <HTTP status>, "body": <the reply's JSON, or its text>}.
"""
import http.client
import json
import os
import sys
import time

PORT = int(sys.argv[1])


def request(method, path, body=None, token=None):
    connection = http.client.HTTPConnection("127.0.0.1", PORT, timeout=10)
    headers = {"pid": str(os.getpid())} if token is None else {"Authorization": token}
    data = None
    if body is not None:
        data = body.encode()
        headers["Content-Type"] = "application/json"
    connection.request(method, path, body=data, headers=headers)
    reply = connection.getresponse()
    text = reply.read().decode("utf-8", "replace")
    connection.close()
    try:
        parsed = json.loads(text)
    except ValueError:
        parsed = text
    return reply.status, parsed


def main():
    status, body = request("GET", "/agent")
    token = body.get("authorization", "") if isinstance(body, dict) else ""
    if status != 200 or not token:
        print(json.dumps({"step": -1, "status": status, "body": body}))
        return 1
    for index, step in enumerate(sys.argv[2:]):
        parts = step.split(" ", 3 if step.startswith("WAIT ") else 2)
        method, path = parts[0], parts[1]
        if method == "WAIT":
            member, wanted = parts[2], json.loads(parts[3])
            deadline = time.monotonic() + 20
            while True:
                status, body = request("GET", path, token=token)
                if (isinstance(body, dict) and body.get(member) == wanted) or time.monotonic() > deadline:
                    break
                time.sleep(0.05)
        else:
            status, body = request(method, path, parts[2] if len(parts) > 2 else None, token)
        print(json.dumps({"step": index, "status": status, "body": body}), flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
