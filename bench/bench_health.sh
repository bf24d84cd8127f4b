#!/usr/bin/env bash
# GET /health on loopback with keep-alive under wrk: harkwell beside nginx
# serving the same body, same machine, same run, same load.
#
#   scripts/bootstrap --bench && cmake --build --preset release
#   bench/bench_health.sh [seconds] [connections]
#
# The servers share one set of CPUs and wrk gets others, so the load
# generator does not steal from the server under test; nginx runs one worker
# process per CPU of that set, harkwell one worker thread per CPU (its
# default). nginx runs in the foreground with its own config in a temporary
# directory, as an unprivileged user when started as root.
set -euo pipefail
cd "$(dirname "$0")/.."

duration="${1:-10}"
connections="${2:-64}"
binary=build/release/server/harkwell
[[ -x "$binary" ]] || { echo "bench_health: build the release preset first" >&2; exit 1; }
command -v wrk >/dev/null && command -v nginx >/dev/null || {
  echo "bench_health: wrk and nginx are needed: scripts/bootstrap --bench" >&2
  exit 1
}

cpus=$(nproc)
server_cpus=$((cpus / 2 > 0 ? cpus / 2 : 1))
client_cpus=$((cpus - server_cpus > 0 ? cpus - server_cpus : 1))
server_set="0-$((server_cpus - 1))"
client_set="$server_cpus-$((server_cpus + client_cpus - 1))"
[[ $cpus -gt 1 ]] || client_set=0
threads=$((client_cpus < 4 ? client_cpus : 4))

free_port() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'
}

work=$(mktemp -d)
chmod 755 "$work"
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

wait_for() {
  for _ in $(seq 100); do
    curl -fs "http://127.0.0.1:$1/health" >/dev/null 2>&1 && return 0
    sleep 0.05
  done
  echo "bench_health: nothing answers on port $1" >&2
  exit 1
}

body='{"status":"healthy","service":"Harkwell API by Brannock Labs","version":"0.1.0"}'

harkwell_port=$(free_port)
taskset -c "$server_set" "$binary" --host 127.0.0.1 --port "$harkwell_port" >"$work/harkwell.log" 2>&1 &
pids+=($!)

nginx_port=$(free_port)
mkdir -p "$work/nginx/logs"
cat >"$work/nginx/nginx.conf" <<EOF
worker_processes $server_cpus;
daemon off;
pid $work/nginx/nginx.pid;
error_log $work/nginx/logs/error.log warn;
events { worker_connections 4096; }
http {
  access_log off;
  client_body_temp_path $work/nginx/body;
  proxy_temp_path $work/nginx/proxy;
  fastcgi_temp_path $work/nginx/fastcgi;
  uwsgi_temp_path $work/nginx/uwsgi;
  scgi_temp_path $work/nginx/scgi;
  keepalive_requests 100000000;
  server {
    listen 127.0.0.1:$nginx_port;
    location = /health {
      default_type application/json;
      return 200 '$body';
    }
  }
}
EOF
as_user=()
if [[ $(id -u) -eq 0 ]]; then
  chown -R nobody "$work/nginx"
  as_user=(setpriv --reuid=nobody --regid=nogroup --clear-groups)
fi
taskset -c "$server_set" "${as_user[@]}" nginx -p "$work/nginx" -c "$work/nginx/nginx.conf" -g 'error_log stderr warn;' \
  >"$work/nginx.out" 2>&1 &
pids+=($!)

wait_for "$harkwell_port"
wait_for "$nginx_port"
[[ "$(curl -s "http://127.0.0.1:$harkwell_port/health")" == "$body" ]] || { echo "harkwell body differs" >&2; exit 1; }
[[ "$(curl -s "http://127.0.0.1:$nginx_port/health")" == "$body" ]] || { echo "nginx body differs" >&2; exit 1; }

run() {  # name port -> "rps p50 p99 avg"
  local out
  taskset -c "$client_set" wrk -t"$threads" -c"$connections" -d2s "http://127.0.0.1:$2/health" >/dev/null  # warm-up
  out=$(taskset -c "$client_set" wrk -t"$threads" -c"$connections" -d"${duration}s" --latency "http://127.0.0.1:$2/health")
  local rps avg p50 p99
  rps=$(awk '/^Requests\/sec:/ {print $2}' <<<"$out")
  avg=$(awk '$1 == "Latency" {print $2; exit}' <<<"$out")
  p50=$(awk '$1 == "50%" {print $2}' <<<"$out")
  p99=$(awk '$1 == "99%" {print $2}' <<<"$out")
  if grep -q 'Non-2xx\|Socket errors' <<<"$out"; then grep 'Non-2xx\|Socket errors' <<<"$out" >&2; fi
  printf '%-9s %12s req/s   latency avg %-9s p50 %-9s p99 %s\n' "$1" "$rps" "$avg" "$p50" "$p99"
  echo "$rps" >"$work/$1.rps"
}

echo "GET /health, keep-alive, ${connections} connections, ${threads} wrk threads on CPUs $client_set, servers on CPUs $server_set, ${duration}s"
run harkwell "$harkwell_port"
run nginx "$nginx_port"
awk -v h="$(cat "$work/harkwell.rps")" -v n="$(cat "$work/nginx.rps")" \
  'BEGIN { printf "harkwell / nginx: %.0f%% (goal: at least 70%%)\n", 100 * h / n }'
