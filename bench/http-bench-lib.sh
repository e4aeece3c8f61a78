# Shared by the HTTP benchmarks of the agent (sourced, not run): the tools, an agent in a
# data folder of its own, a client that holds a token, nginx serving one file, and wrk rates.
# The caller sets `bundle`, `duration`, `threads` and `connections` and uses the variables
# set here: work, python, agent_port, token, nginx_port.

bench_name=${bench_name:-http-bench}

if [[ ! -x "$bundle/Contents/MacOS/Agent" ]]; then
  echo "$bench_name: no agent at $bundle (build it first: cmake --build build)" >&2
  exit 1
fi

missing=()
command -v wrk >/dev/null || missing+=(wrk)
[[ -x /usr/sbin/nginx ]] || command -v nginx >/dev/null || missing+=(nginx)
if ((${#missing[@]})); then
  echo "$bench_name: ${missing[*]} missing; installing the project's packages"
  tools/install-deps
fi
nginx_bin=$(command -v nginx || echo /usr/sbin/nginx)
python=$(command -v /usr/bin/python3 || command -v python3)

work=$(mktemp -d "/tmp/$bench_name-XXXXXX")
www=""
agent_pid=""
holder_pid=""
nginx_pid=""
bench_cleanup() {
  for pid in "$holder_pid" "$nginx_pid" "$agent_pid"; do
    [[ -n "$pid" ]] && kill "$pid" 2>/dev/null || true
  done
  wait 2>/dev/null || true
  rm -rf "$work"
  if [[ -n "$www" ]]; then rm -rf "$www"; fi
}
trap bench_cleanup EXIT

free_port() {
  "$python" -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}

# The agent's data folder with its own home and preference folders, and the bundle in it;
# the caller may put an agent.db into "$work" before bench_start_agent.
mkdir -p "$work/Agent.7" "$work/home" "$work/config" "$work/data" "$work/cache" "$work/shared" "$work/run"
chmod 700 "$work/run"
cp -r "$bundle" "$work/Agent.7/Agent.app"

# Starts the agent, then a client process that holds a token for the whole run (a token is
# valid while its process lives) and keeps the agent from ending for lack of clients.
bench_start_agent() {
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
  [[ "$(cat "$work/Agent.dat" 2>/dev/null)" == "$agent_port" ]] || { echo "$bench_name: the agent did not start" >&2; exit 1; }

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
}

# nginx with one worker and keep-alive off, serving the file as /<name>. Its worker may run
# as another user: the file lives in a folder that it can read, apart from the token.
# With "logged" as the third argument, nginx_port writes an access log line per request
# (unbuffered, to $work/nginx/logs/access.log) and a second server on nginx_plain_port
# serves the same file without a log.
bench_start_nginx() { # name, file, [logged]
  local name=$1 file=$2 logged=${3:-} plain=""
  www=$(mktemp -d "/tmp/$bench_name-www-XXXXXX")
  chmod 755 "$www"
  cp "$file" "$www/$name"
  chmod 644 "$www/$name"
  mkdir -p "$work/nginx/logs"
  nginx_port=$(free_port)
  nginx_plain_port=""
  local log="access_log off;"
  if [[ "$logged" == logged ]]; then
    nginx_plain_port=$(free_port)
    log="access_log $work/nginx/logs/access.log;"
    plain="server { listen 127.0.0.1:$nginx_plain_port; access_log off; location / { root $www; } }"
  fi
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
    $log
    location / { root $www; }
  }
  $plain
}
EOF
  "$nginx_bin" -p "$work/nginx" -c "$work/nginx/nginx.conf" &
  nginx_pid=$!
  for _ in $(seq 100); do
    curl -s --noproxy '*' -o /dev/null "http://127.0.0.1:$nginx_port/$name" && break
    sleep 0.05
  done
}

rate() { # name, url, extra wrk arguments... (the full wrk report goes to $work/<name>.wrk)
  local name=$1 url=$2
  shift 2
  wrk -t "$threads" -c "$connections" -d "${duration}s" -H "Connection: close" "$@" "$url" >"$work/$name.wrk"
  awk '/^Requests\/sec:/ { print $2 }' "$work/$name.wrk"
}

# Failed or refused requests would make a rate meaningless: show them.
show_errors() { # names of the rates...
  for name in "$@"; do
    grep -E "Socket errors|Non-2xx" "$work/$name.wrk" | sed "s/^ */$name: /" >&2 || true
  done
}
