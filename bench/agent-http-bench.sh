#!/usr/bin/env bash
# Requests per second of the agent's GET "/agent" (with a token, HTTP/1.0 style: a new
# connection per request) against nginx serving a file of the same size with one worker and
# keep-alive off, both on 127.0.0.1 and driven by the same wrk settings; then the median
# latency of the pid handshake (a GET "/agent" with a "pid:" header on a new connection).
# The two servers take turns, ROUNDS times, so that both meet the same load of the machine;
# each round also reads the CPU time that each server's processes spent (utime + stime from
# /proc) and so gives requests per CPU-second. Figures are min / median / max over the rounds.
# Goals: requests per second >= 1.0x nginx's, requests per CPU-second >= 0.8x.
# Like with like: the agent writes one log entry per request, so the nginx it is measured
# against writes its access log (one line per request, unbuffered, to a file in the work
# folder). The same nginx also serves the file on a second port without its log; the
# ratios against that one are printed on their own lines.
#
#   bench/agent-http-bench.sh [path/to/Agent.app]      (default: build/Agent.app)
#   ROUNDS=5 DURATION=5 THREADS=4 CONNECTIONS=64 HANDSHAKES=300 bench/agent-http-bench.sh
#
# nginx and wrk come with tools/install-deps, which the script runs when either is missing.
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
bench_start_nginx agent "$work/agent.body" logged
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
agent_url="http://127.0.0.1:$agent_port/agent"
nginx_url="http://127.0.0.1:$nginx_port/agent"
plain_url="http://127.0.0.1:$nginx_plain_port/agent"
for round in $(seq "$rounds"); do
  # The order rotates, so that no server always runs first.
  case $((round % 3)) in
  1)
    agent=$(run agent "$agent_pid" "$agent_url" "$round" -H "Authorization: $token")
    nginx=$(run nginx "$nginx_pid" "$nginx_url" "$round")
    plain=$(run nginx-nolog "$nginx_pid" "$plain_url" "$round")
    ;;
  2)
    nginx=$(run nginx "$nginx_pid" "$nginx_url" "$round")
    plain=$(run nginx-nolog "$nginx_pid" "$plain_url" "$round")
    agent=$(run agent "$agent_pid" "$agent_url" "$round" -H "Authorization: $token")
    ;;
  *)
    plain=$(run nginx-nolog "$nginx_pid" "$plain_url" "$round")
    agent=$(run agent "$agent_pid" "$agent_url" "$round" -H "Authorization: $token")
    nginx=$(run nginx "$nginx_pid" "$nginx_url" "$round")
    ;;
  esac
  results+=("$agent $nginx $plain")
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
def column(first):
    rate = [r[first] for r in rows]
    eff = [r[first + 1] / max(r[first + 2] / ticks_per_second, 1e-9) for r in rows]
    us = [1e6 * r[first + 2] / ticks_per_second / max(r[first + 1], 1) for r in rows]
    return rate, eff, us
agent_rate, agent_eff, agent_us = column(0)
nginx_rate, nginx_eff, nginx_us = column(3)
plain_rate, plain_eff, plain_us = column(6)
ratio = lambda a, b: [x / y for x, y in zip(a, b)]
print("%-46s %10s %10s %10s" % ("", "min", "median", "max"))
print("%-46s %s" % ("agent GET /agent, requests/s", spread(agent_rate)))
print("%-46s %s" % ("nginx (1 worker, access log), requests/s", spread(nginx_rate)))
print("%-46s %s" % ("nginx (1 worker, no log), requests/s", spread(plain_rate)))
print("%-46s %s" % ("agent, CPU us per request", spread(agent_us)))
print("%-46s %s" % ("nginx (access log), CPU us per request", spread(nginx_us)))
print("%-46s %s" % ("nginx (no log), CPU us per request", spread(plain_us)))
print("%-46s %s" % ("ratio of requests/s (goal >= 1.0)", spread(ratio(agent_rate, nginx_rate), "%10.2f")))
print("%-46s %s" % ("ratio of requests/CPU-s (goal >= 0.8)", spread(ratio(agent_eff, nginx_eff), "%10.2f")))
print("%-46s %s" % ("against nginx without log: requests/s", spread(ratio(agent_rate, plain_rate), "%10.2f")))
print("%-46s %s" % ("against nginx without log: requests/CPU-s", spread(ratio(agent_eff, plain_eff), "%10.2f")))
rate = statistics.median(ratio(agent_rate, nginx_rate))
eff = statistics.median(ratio(agent_eff, nginx_eff))
print("median ratios: requests/s %.2f (%s), requests per CPU-second %.2f (%s)" % (
    rate, "met" if rate >= 1.0 else "MISSED", eff, "met" if eff >= 0.8 else "MISSED"))
print("median ratios against nginx without log: requests/s %.2f, requests per CPU-second %.2f" % (
    statistics.median(ratio(agent_rate, plain_rate)), statistics.median(ratio(agent_eff, plain_eff))))
EOF
echo "pid handshake latency: median $median ms, 90th percentile $p90 ms over $count handshakes (goal: median < 2 ms)"
