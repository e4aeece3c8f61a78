#!/usr/bin/env bash
# Requests per second of the agent's GET "/agent" (with a token, HTTP/1.0 style: a new
# connection per request) against nginx serving a file of the same size with one worker and
# keep-alive off, both on 127.0.0.1 and driven by the same wrk settings; then the median
# latency of the pid handshake (a GET "/agent" with a "pid:" header on a new connection).
# The two servers take turns, ROUNDS times, so that both meet the same load of the machine;
# each round also reads the CPU time that each server's processes spent (utime + stime from
# /proc) and so gives requests per CPU-second. Figures are min / median / max over the rounds.
# Goals: requests per second >= 1.0x nginx's, requests per CPU-second >= 0.8x.
#
#   bench/agent-http-bench.sh [path/to/Agent.app]      (default: build/Agent.app)
#   ROUNDS=5 DURATION=5 THREADS=4 CONNECTIONS=64 HANDSHAKES=300 bench/agent-http-bench.sh
#
# nginx and wrk are installed (apt-get) when missing; nothing else needs them.
set -euo pipefail
cd "$(dirname "$0")/.."

bundle=${1:-build/Agent.app}
rounds=${ROUNDS:-5}
duration=${DURATION:-5}
threads=${THREADS:-4}
connections=${CONNECTIONS:-64}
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

# CPU time in clock ticks of the process and its children that are still running (nginx's
# worker is a child of its master).
cpu_ticks() { # pid
  local total=0 pid fields
  for pid in "$1" $(cat /proc/"$1"/task/*/children 2>/dev/null); do
    # utime and stime: fields 14 and 15, counted after the parenthesised command name.
    fields=$(sed 's/.*) //' /proc/"$pid"/stat 2>/dev/null) || continue
    read -r -a stat <<<"$fields"
    total=$((total + stat[11] + stat[12]))
  done
  echo "$total"
}

# One wrk run against a server: "<requests/s> <requests> <CPU ticks>" (the full wrk report
# goes to $work/<name>.<round>.wrk).
run() { # name, pid, url, round, extra wrk arguments...
  local name=$1 pid=$2 url=$3 round=$4 before after
  shift 4
  before=$(cpu_ticks "$pid")
  wrk -t "$threads" -c "$connections" -d "${duration}s" -H "Connection: close" "$@" "$url" >"$work/$name.$round.wrk"
  after=$(cpu_ticks "$pid")
  # Failed or refused requests would make a rate meaningless: show them.
  grep -E "Socket errors|Non-2xx" "$work/$name.$round.wrk" | sed "s/^ */$name: /" >&2 || true
  awk -v ticks=$((after - before)) '/^Requests\/sec:/ { rate = $2 } / requests in / { count = $1 }
    END { print rate, count, ticks }' "$work/$name.$round.wrk"
}

results=()
for round in $(seq "$rounds"); do
  # The order alternates, so that neither server always runs first.
  if ((round % 2)); then
    agent=$(run agent "$agent_pid" "http://127.0.0.1:$agent_port/agent" "$round" -H "Authorization: $token")
    nginx=$(run nginx "$nginx_pid" "http://127.0.0.1:$nginx_port/agent" "$round")
  else
    nginx=$(run nginx "$nginx_pid" "http://127.0.0.1:$nginx_port/agent" "$round")
    agent=$(run agent "$agent_pid" "http://127.0.0.1:$agent_port/agent" "$round" -H "Authorization: $token")
  fi
  results+=("$agent $nginx")
done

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
echo "wrk: $threads threads, $connections connections, ${duration} s a run, $rounds rounds each, Connection: close"
"$python" - "$(getconf CLK_TCK)" "${results[@]}" <<'EOF'
import statistics, sys
ticks_per_second = float(sys.argv[1])
rows = [list(map(float, r.split())) for r in sys.argv[2:]]
def spread(values, form="%10.1f"):
    return " ".join(form % v for v in (min(values), statistics.median(values), max(values)))
agent_rate = [r[0] for r in rows]
nginx_rate = [r[3] for r in rows]
# Requests per CPU-second of each server in each round.
agent_eff = [r[1] / max(r[2] / ticks_per_second, 1e-9) for r in rows]
nginx_eff = [r[4] / max(r[5] / ticks_per_second, 1e-9) for r in rows]
agent_us = [1e6 * r[2] / ticks_per_second / max(r[1], 1) for r in rows]
nginx_us = [1e6 * r[5] / ticks_per_second / max(r[4], 1) for r in rows]
rate_ratio = [a / n for a, n in zip(agent_rate, nginx_rate)]
eff_ratio = [a / n for a, n in zip(agent_eff, nginx_eff)]
print("%-40s %10s %10s %10s" % ("", "min", "median", "max"))
print("%-40s %s" % ("agent GET /agent, requests/s", spread(agent_rate)))
print("%-40s %s" % ("nginx (1 worker), requests/s", spread(nginx_rate)))
print("%-40s %s" % ("agent, CPU us per request", spread(agent_us)))
print("%-40s %s" % ("nginx, CPU us per request", spread(nginx_us)))
print("%-40s %s" % ("ratio of requests/s (goal >= 1.0)", spread(rate_ratio, "%10.2f")))
print("%-40s %s" % ("ratio of requests/CPU-s (goal >= 0.8)", spread(eff_ratio, "%10.2f")))
rate, eff = statistics.median(rate_ratio), statistics.median(eff_ratio)
print("median ratios: requests/s %.2f (%s), requests per CPU-second %.2f (%s)" % (
    rate, "met" if rate >= 1.0 else "MISSED", eff, "met" if eff >= 0.8 else "MISSED"))
EOF
echo "pid handshake latency: median $median ms, 90th percentile $p90 ms over $count handshakes (goal: median < 2 ms)"
