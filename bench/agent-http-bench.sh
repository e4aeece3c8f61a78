#!/usr/bin/env bash
# Requests per second of the agent's GET "/agent" (with a token, HTTP/1.0 style: a new
# connection per request) against nginx serving a file of the same size with one worker and
# keep-alive off, both on 127.0.0.1 and driven by the same wrk settings; then the median
# latency of the pid handshake (a GET "/agent" with a "pid:" header on a new connection).
#
#   bench/agent-http-bench.sh [path/to/Agent.app]      (default: build/Agent.app)
#   DURATION=10 THREADS=2 CONNECTIONS=8 HANDSHAKES=300 bench/agent-http-bench.sh
#
# nginx and wrk are installed (apt-get) when missing; nothing else needs them.
set -euo pipefail
cd "$(dirname "$0")/.."

bundle=${1:-build/Agent.app}
duration=${DURATION:-10}
threads=${THREADS:-2}
connections=${CONNECTIONS:-8}
handshakes=${HANDSHAKES:-300}

bench_name=agent-http-bench
# shellcheck source=bench/http-bench-lib.sh
source bench/http-bench-lib.sh
bench_start_agent

# The reply the benchmark asks for, and a file of its size for nginx.
body=$(curl -s --noproxy '*' -H "Authorization: $token" "http://127.0.0.1:$agent_port/agent")
size=${#body}
head -c "$size" /dev/zero | tr '\0' 'x' >"$work/agent.body"
bench_start_nginx agent "$work/agent.body"
nginx_size=$(curl -s --noproxy '*' "http://127.0.0.1:$nginx_port/agent" | wc -c)

agent_rate=$(rate agent "http://127.0.0.1:$agent_port/agent" -H "Authorization: $token")
nginx_rate=$(rate nginx "http://127.0.0.1:$nginx_port/agent")
show_errors agent nginx

handshake=$("$python" -c '
import http.client, os, statistics, sys, time
port, count = int(sys.argv[1]), int(sys.argv[2])
pid = str(os.getpid())
times = []
for _ in range(count):
    start = time.perf_counter()
    c = http.client.HTTPConnection("127.0.0.1", port, timeout=10)
    c.request("GET", "/agent", headers={"pid": pid})
    r = c.getresponse()
    data = r.read()
    c.close()
    times.append((time.perf_counter() - start) * 1000)
    if r.status != 200 or b"authorization" not in data:
        sys.exit("handshake refused")
times.sort()
print("%.3f %.3f %d" % (statistics.median(times), times[int(len(times) * 0.9)], count))
' "$agent_port" "$handshakes")
read -r median p90 count <<<"$handshake"

echo "reply body: agent $size bytes, nginx $nginx_size bytes"
echo "wrk: $threads threads, $connections connections, ${duration} s, Connection: close"
printf 'agent GET /agent (with token):   %10.1f requests/s\n' "$agent_rate"
printf 'nginx (1 worker, no keep-alive): %10.1f requests/s\n' "$nginx_rate"
"$python" -c 'import sys; a, n = float(sys.argv[1]), float(sys.argv[2]); print("ratio agent/nginx: %.2f (goal: >= 1)" % (a / n))' "$agent_rate" "$nginx_rate"
echo "pid handshake latency: median $median ms, 90th percentile $p90 ms over $count handshakes (goal: median < 2 ms)"
