#!/usr/bin/env bash
# Requests per second of the agent's GET "/game" over an agent.db of 1,000 products (with a
# token, HTTP/1.0 style: a new connection per request) against nginx serving a file with the
# same bytes as the agent's reply, with one worker and keep-alive off, both on 127.0.0.1 and
# driven by the same wrk settings in one run; then the rate of GET "/game/<uid>".
#
#   bench/game-http-bench.sh [path/to/Agent.app]      (default: build/Agent.app)
#   DURATION=10 THREADS=2 CONNECTIONS=8 PRODUCTS=1000 bench/game-http-bench.sh
#
# nginx and wrk come with tools/install-deps, which the script runs when either is missing.
set -euo pipefail
cd "$(dirname "$0")/.."

bundle=${1:-build/Agent.app}
duration=${DURATION:-10}
threads=${THREADS:-2}
connections=${CONNECTIONS:-8}
products=${PRODUCTS:-1000}

bench_name=game-http-bench
# shellcheck source=bench/http-bench-lib.sh
source bench/http-bench-lib.sh

# The products' folders must exist for "/game/<uid>" to be served.
"$python" - "$work" "$products" <<'PY'
import json, os, sys
work, count = sys.argv[1], int(sys.argv[2])
db, names = {}, []
for i in range(count):
    uid = "bench_%04d" % i
    folder = os.path.join(work, "games", uid)
    os.makedirs(folder)
    db["/game/" + uid] = {"resource": {"game": {"uid": uid, "install_dir": folder, "product": "Tnh",
                                                "supported_locales": ["enUS", "deDE"], "selected_locale": "enUS",
                                                "binary_launch_path": "Game.app"}},
                          "links": ["/game/" + uid]}
    names.append(uid)
db["/game"] = {"resource": {"gameroot": names}, "links": ["/game"]}
path = os.path.join(work, "agent.db")
with open(path, "w") as f:
    json.dump(db, f)
os.chmod(path, 0o600)
PY
bench_start_agent

# The reply the benchmark asks for, and a file of its size for nginx.
curl -s --noproxy '*' -H "Authorization: $token" -o "$work/game.body" "http://127.0.0.1:$agent_port/game"
size=$(wc -c <"$work/game.body")
listed=$(grep -o '"link"' "$work/game.body" | wc -l)
[[ "$listed" -eq "$products" ]] || { echo "game-http-bench: GET /game lists $listed of $products products" >&2; exit 1; }
bench_start_nginx game "$work/game.body"
nginx_size=$(curl -s --noproxy '*' "http://127.0.0.1:$nginx_port/game" | wc -c)

agent_rate=$(rate agent "http://127.0.0.1:$agent_port/game" -H "Authorization: $token")
nginx_rate=$(rate nginx "http://127.0.0.1:$nginx_port/game")
one_rate=$(rate one "http://127.0.0.1:$agent_port/game/bench_0500" -H "Authorization: $token")
show_errors agent nginx one

echo "reply body of GET /game ($products products): agent $size bytes, nginx $nginx_size bytes"
echo "wrk: $threads threads, $connections connections, ${duration} s, Connection: close"
printf 'agent GET /game (with token):      %10.1f requests/s\n' "$agent_rate"
printf 'nginx (1 worker, no keep-alive):   %10.1f requests/s\n' "$nginx_rate"
"$python" -c 'import sys; a, n = float(sys.argv[1]), float(sys.argv[2]); print("ratio agent/nginx: %.2f (goal: >= 0.8)" % (a / n))' "$agent_rate" "$nginx_rate"
printf 'agent GET /game/<uid> (with token): %9.1f requests/s\n' "$one_rate"
