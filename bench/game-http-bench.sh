#!/usr/bin/env bash
# Requests per second of the agent's GET "/game" over an agent.db of 1,000 products (with a
# token, HTTP/1.0 style: a new connection per request) against nginx serving a file with the
# same bytes as the agent's reply, with one worker and keep-alive off, both on 127.0.0.1 and
# driven by the same wrk settings in one run; then the rate of GET "/game/<uid>".
#
#   bench/game-http-bench.sh [path/to/Agent.app]      (default: build/Agent.app)
#   DURATION=10 THREADS=2 CONNECTIONS=8 PRODUCTS=1000 bench/game-http-bench.sh
#
# nginx and wrk are installed (apt-get) when missing; nothing else needs them.
set -euo pipefail
cd "$(dirname "$0")/.."

bundle=${1:-build/Agent.app}
duration=${DURATION:-10}
threads=${THREADS:-2}
connections=${CONNECTIONS:-8}
products=${PRODUCTS:-1000}

if [[ ! -x "$bundle/Contents/MacOS/Agent" ]]; then
  echo "game-http-bench: no agent at $bundle (build it first: cmake --build build)" >&2
  exit 1
fi

missing=()
command -v wrk >/dev/null || missing+=(wrk)
[[ -x /usr/sbin/nginx ]] || command -v nginx >/dev/null || missing+=(nginx)
if ((${#missing[@]})); then
  echo "game-http-bench: installing ${missing[*]}"
  sudo=()
  if [[ $(id -u) -ne 0 ]]; then sudo=(sudo); fi
  export DEBIAN_FRONTEND=noninteractive
  "${sudo[@]}" apt-get update -q
  "${sudo[@]}" apt-get install -y -q --no-install-recommends "${missing[@]}"
fi
nginx_bin=$(command -v nginx || echo /usr/sbin/nginx)
python=$(command -v /usr/bin/python3 || command -v python3)

work=$(mktemp -d /tmp/game-http-bench-XXXXXX)
www=""
agent_pid=""
holder_pid=""
nginx_pid=""
cleanup() {
  for pid in "$holder_pid" "$nginx_pid" "$agent_pid"; do
    [[ -n "$pid" ]] && kill "$pid" 2>/dev/null || true
  done
  wait 2>/dev/null || true
  rm -rf "$work"
  if [[ -n "$www" ]]; then rm -rf "$www"; fi
}
trap cleanup EXIT

free_port() {
  "$python" -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}

# The agent in a data folder of its own, with its own home and preference folders.
mkdir -p "$work/Agent.7" "$work/home" "$work/config" "$work/data" "$work/cache" "$work/shared" "$work/run"
chmod 700 "$work/run"
cp -r "$bundle" "$work/Agent.7/Agent.app"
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
agent_port=$(free_port)
(
  cd "$work"
  exec env HOME="$work/home" XDG_CONFIG_HOME="$work/config" XDG_DATA_HOME="$work/data" \
    XDG_CACHE_HOME="$work/cache" XDG_RUNTIME_DIR="$work/run" VANTRELL_SHARED_ROOT="$work/shared" \
    "$work/Agent.7/Agent.app/Contents/MacOS/Agent" "--port=$agent_port" >/dev/null 2>&1
) &
agent_pid=$!
for _ in $(seq 200); do
  [[ "$(cat "$work/Agent.dat" 2>/dev/null)" == "$agent_port" ]] && break
  sleep 0.05
done
[[ "$(cat "$work/Agent.dat" 2>/dev/null)" == "$agent_port" ]] || { echo "game-http-bench: the agent did not start" >&2; exit 1; }

# A client process that holds a token for the whole run (a token is valid while its
# process lives) and keeps the agent from ending for lack of clients.
mkfifo "$work/token"
"$python" -c '
import http.client, json, os, sys, time
c = http.client.HTTPConnection("127.0.0.1", int(sys.argv[1]), timeout=10)
c.request("GET", "/agent", headers={"pid": str(os.getpid())})
token = json.loads(c.getresponse().read())["authorization"]
with open(sys.argv[2], "w") as out:
    out.write(token + "\n")
time.sleep(3600)
' "$agent_port" "$work/token" &
holder_pid=$!
token=$(head -n1 "$work/token")

# The reply the benchmark asks for, and a file of its size for nginx.
curl -s --noproxy '*' -H "Authorization: $token" -o "$work/game.body" "http://127.0.0.1:$agent_port/game"
size=$(wc -c <"$work/game.body")
listed=$(grep -o '"link"' "$work/game.body" | wc -l)
[[ "$listed" -eq "$products" ]] || { echo "game-http-bench: GET /game lists $listed of $products products" >&2; exit 1; }
# nginx's worker may run as another user: its files live in a folder that it can read,
# apart from the token.
www=$(mktemp -d /tmp/game-http-bench-www-XXXXXX)
chmod 755 "$www"
cp "$work/game.body" "$www/game"
chmod 644 "$www/game"
mkdir -p "$work/nginx/logs"
nginx_port=$(free_port)
cat >"$work/nginx/nginx.conf" <<EOF
worker_processes 1;
daemon off;
pid $work/nginx/nginx.pid;
error_log $work/nginx/logs/error.log;
events { worker_connections 1024; }
http {
  access_log off;
  keepalive_timeout 0;
  client_body_temp_path $work/nginx/body;
  proxy_temp_path $work/nginx/proxy;
  fastcgi_temp_path $work/nginx/fastcgi;
  uwsgi_temp_path $work/nginx/uwsgi;
  scgi_temp_path $work/nginx/scgi;
  server {
    listen 127.0.0.1:$nginx_port;
    location / { root $www; }
  }
}
EOF
"$nginx_bin" -p "$work/nginx" -c "$work/nginx/nginx.conf" &
nginx_pid=$!
for _ in $(seq 100); do
  curl -s --noproxy '*' -o /dev/null "http://127.0.0.1:$nginx_port/game" && break
  sleep 0.05
done
nginx_size=$(curl -s --noproxy '*' "http://127.0.0.1:$nginx_port/game" | wc -c)

rate() { # name, url, extra wrk arguments... (the full wrk report goes to $work/<name>.wrk)
  local name=$1 url=$2
  shift 2
  wrk -t "$threads" -c "$connections" -d "${duration}s" -H "Connection: close" "$@" "$url" >"$work/$name.wrk"
  awk '/^Requests\/sec:/ { print $2 }' "$work/$name.wrk"
}
agent_rate=$(rate agent "http://127.0.0.1:$agent_port/game" -H "Authorization: $token")
nginx_rate=$(rate nginx "http://127.0.0.1:$nginx_port/game")
one_rate=$(rate one "http://127.0.0.1:$agent_port/game/bench_0500" -H "Authorization: $token")
# Failed or refused requests would make a rate meaningless: show them.
for name in agent nginx one; do
  grep -E "Socket errors|Non-2xx" "$work/$name.wrk" | sed "s/^ */$name: /" >&2 || true
done

echo "reply body of GET /game ($products products): agent $size bytes, nginx $nginx_size bytes"
echo "wrk: $threads threads, $connections connections, ${duration} s, Connection: close"
printf 'agent GET /game (with token):      %10.1f requests/s\n' "$agent_rate"
printf 'nginx (1 worker, no keep-alive):   %10.1f requests/s\n' "$nginx_rate"
"$python" -c 'import sys; a, n = float(sys.argv[1]), float(sys.argv[2]); print("ratio agent/nginx: %.2f (goal: >= 0.8)" % (a / n))' "$agent_rate" "$nginx_rate"
printf 'agent GET /game/<uid> (with token): %9.1f requests/s\n' "$one_rate"
