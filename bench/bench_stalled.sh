#!/usr/bin/env bash
# GET /health while 2000 uploads hang mid-body on the same server, beside the
# same figures with no upload held.
#
#   scripts/bootstrap --bench && cmake --build --preset release
#   bench/bench_stalled.sh [uploads] [seconds]      (defaults 2000, 10)
#
# Goals: the /health p99 under the held uploads at most twice the p99
# without them; the server's memory for the held uploads (VmRSS while they
# are held, less VmRSS before) under 64 MiB; its threads no more than its
# event loops and main thread plus the job bound plus a handful.
#
# Each held upload sends its request headers, the "file" part's headers and
# a few bytes of content, then keeps the body just above the server's
# minimum rate (a little every second, as a hostile client would to stay
# clear of the 408), so the uploads stay held for the whole measurement.
# The server runs on one half of the CPUs, wrk and the holding client on the
# other. The latency figures are wrk's (--latency) over every request of the
# run, well over 1000 of them. The server's TMPDIR is a fresh directory,
# checked for upload files left behind once the uploads are closed.
set -euo pipefail
cd "$(dirname "$0")/.."
export LC_ALL=C

uploads="${1:-2000}"
duration="${2:-10}"
binary=build/release/server/harkwell
python=/usr/bin/python3
[[ -x "$binary" ]] || { echo "bench_stalled: build the release preset first" >&2; exit 1; }
command -v wrk >/dev/null || { echo "bench_stalled: wrk is needed: scripts/bootstrap --bench" >&2; exit 1; }
# The holding client's sockets and wrk's (the server raises its own limit).
ulimit -Sn $((uploads + 1024)) 2>/dev/null || { echo "bench_stalled: cannot open $uploads sockets (ulimit -n)" >&2; exit 1; }

cpus=$(nproc)
server_cpus=$((cpus / 2 > 0 ? cpus / 2 : 1))
server_set="0-$((server_cpus - 1))"
client_set="$server_cpus-$((cpus - 1))"
[[ $cpus -gt 1 ]] || client_set=0

work=$(mktemp -d)
# The server and the holding client are this script's background jobs.
trap 'kill $(jobs -p) 2>/dev/null || true; wait 2>/dev/null || true; rm -rf "$work"' EXIT
trap 'exit 130' INT TERM
mkdir "$work/tmp"

port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
TMPDIR="$work/tmp" taskset -c "$server_set" "$binary" --host 127.0.0.1 --port "$port" --ffmpeg /usr/bin/ffmpeg \
  >"$work/harkwell.log" 2>&1 &
server=$!
for _ in $(seq 100); do
  curl -fs "http://127.0.0.1:$port/health" >/dev/null 2>&1 && break
  sleep 0.05
done

kib() { awk -v f="$1:" '$1 == f {print $2}' "/proc/$server/status"; }
threads() { ls "/proc/$server/task" | wc -l; }

latency() {  # label -> "p50 p99 requests" line
  local out
  out=$(taskset -c "$client_set" wrk -t2 -c16 -d"${duration}s" --latency "http://127.0.0.1:$port/health")
  if grep -q 'Non-2xx\|Socket errors' <<<"$out"; then grep 'Non-2xx\|Socket errors' <<<"$out" >&2; fi
  local p50 p99 requests
  p50=$(awk '$1 == "50%" {print $2}' <<<"$out")
  p99=$(awk '$1 == "99%" {print $2}' <<<"$out")
  requests=$(awk '/requests in/ {print $1}' <<<"$out")
  printf '%-22s p50 %-9s p99 %-9s (%s requests)\n' "$1" "$p50" "$p99" "$requests"
  echo "$p99" >"$work/$2.p99"
}

to_us() {  # wrk duration (12.34us, 1.2ms, 1.5s) -> microseconds
  awk -v d="$1" 'BEGIN {
    n = d + 0; u = d; sub(/^[0-9.]+/, "", u)
    if (u == "ms") n *= 1000; else if (u == "s") n *= 1000000; else if (u == "m") n *= 60000000
    printf "%.0f", n }'
}

echo "harkwell on CPUs $server_set, wrk (2 threads, 16 connections, ${duration}s) and the holding client on CPUs $client_set"
taskset -c "$client_set" wrk -t2 -c16 -d2s "http://127.0.0.1:$port/health" >/dev/null  # warm-up
latency "no uploads held" idle
rss_before=$(kib VmRSS)
threads_before=$(threads)

# The holding client: opens every connection, says "held" once the server
# has all their first bytes, then keeps each body moving just above the
# minimum rate until it is killed.
cat >"$work/hold.py" <<'PY'
import socket, sys, time
port, count, boundary = int(sys.argv[1]), int(sys.argv[2]), "XyZzy-42"
head = ("POST /transcribe HTTP/1.1\r\nHost: 127.0.0.1\r\n"
        "Content-Type: multipart/form-data; boundary=" + boundary + "\r\n"
        "Content-Length: 1000000000\r\n\r\n"
        "--" + boundary + "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"held.wav\"\r\n\r\nRIFF").encode()
held = []
for _ in range(count):
    s = socket.create_connection(("127.0.0.1", port))
    s.sendall(head)
    held.append(s)
print("held", flush=True)
piece = b"\0" * 400  # a second's worth, above the 256 bytes a second asked
while True:
    started = time.monotonic()
    for s in held:
        s.sendall(piece)
    time.sleep(max(0.0, 1.0 - (time.monotonic() - started)))
PY
mkfifo "$work/ready"
taskset -c "$client_set" "$python" "$work/hold.py" "$port" "$uploads" >"$work/ready" &
holder=$!
read -r _ <"$work/ready"
for _ in $(seq 200); do
  [[ $(find "$work/tmp" -name '.tmp*' | wc -l) -ge $uploads ]] && break
  sleep 0.05
done
files=$(find "$work/tmp" -name '.tmp*' | wc -l)
latency "$uploads uploads held" held
rss_held=$(kib VmRSS)
threads_held=$(threads)
kill "$holder"
wait "$holder" 2>/dev/null || true
for _ in $(seq 200); do
  [[ $(find "$work/tmp" -name '.tmp*' | wc -l) -eq 0 ]] && break
  sleep 0.05
done
left=$(find "$work/tmp" -name '.tmp*' | wc -l)

echo "upload files while held: $files of $uploads; left after they closed: $left"
echo "server VmRSS: ${rss_before} KiB before, ${rss_held} KiB while held; peak VmHWM $(kib VmHWM) KiB"
echo "server threads: ${threads_before} before, ${threads_held} while held (event loops + main: $((server_cpus + 1)), job bound: $((server_cpus > 2 ? server_cpus : 2)))"
awk -v idle="$(to_us "$(cat "$work/idle.p99")")" -v held="$(to_us "$(cat "$work/held.p99")")" \
    -v before="$rss_before" -v during="$rss_held" -v n="$uploads" 'BEGIN {
  printf "p99 held / p99 idle: %.2f (goal: at most 2)\n", held / idle
  printf "memory for the held uploads: %.1f MiB, %.1f KiB each (goal: under 64 MiB)\n", (during - before) / 1024, (during - before) / n
}'
