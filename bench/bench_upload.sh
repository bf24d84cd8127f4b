#!/usr/bin/env bash
# Large multipart uploads to POST /transcribe on loopback.
#
#   cmake --preset release && cmake --build --preset release -j6
#   bench/bench_upload.sh [MiB]                  one upload (default 1024: 1 GiB)
#   bench/bench_upload.sh --concurrent [MiB] [N]  N uploads at once (default 8)
#
# One upload, beside two floors in the same run:
# - a bare socket sink (upload_sink.py) that reads the same request from the
#   same client (curl -F) and drops it: the pace of the socket. Goal: the
#   upload at no less than 70% of it. Sink and server take turns, three
#   rounds, so both meet the same machine load; the best of each is compared.
# - dd writing the same (page-cached) bytes to a file, with fdatasync (pays
#   for the disk once) and without (the page-cache bound). The server writes
#   through the page cache and deletes the file before it is flushed, so it
#   can beat the first.
# Goal too: the server's peak resident memory stays under 64 MiB whatever the
# upload size (the body is streamed to the temporary upload file, never held
# whole). Peak memory is the server's VmHWM read after the answers; it covers
# the whole life of the process (start-up included), which is why the figure
# before the uploads is printed too.
#
# --concurrent: N uploads at once, and GET /health meanwhile, one request per
# new connection (health_latency.py), against the same before the uploads.
# Goal: /health p99 during the uploads within twice the unloaded p99. The
# same N uploads sent to the sink instead, /health of the idle server
# measured meanwhile, show what the machine's own load (the clients, the
# other tenants) does to that figure.
#
# The upload is random bytes, so the engine answers 400 (not audio); the
# answer does not matter, only that the body was read and written out. curl
# streams the file from disk (-F file=@path), so the client holds no copy.
# The server runs with TMPDIR set to a fresh directory, checked afterwards for
# any upload file left behind.
set -euo pipefail
cd "$(dirname "$0")/.."
export LC_ALL=C

concurrent=0
if [[ "${1:-}" == --concurrent ]]; then
  concurrent="${3:-8}"
  shift
  [[ "$concurrent" =~ ^[1-9][0-9]*$ ]] || { echo "bench_upload: uploads at once, a positive integer" >&2; exit 1; }
fi
mib="${1:-1024}"
[[ "$mib" =~ ^[1-9][0-9]*$ ]] || { echo "bench_upload: size in MiB, a positive integer" >&2; exit 1; }
binary=build/release/server/harkwell
ffmpeg=/usr/bin/ffmpeg
[[ -x "$binary" ]] || { echo "bench_upload: build the release preset first" >&2; exit 1; }
[[ -x "$ffmpeg" ]] || { echo "bench_upload: $ffmpeg is needed" >&2; exit 1; }

work=$(mktemp -d)
server_pid=
sink_pid=
upload_pids=()
cleanup() {
  for pid in "${upload_pids[@]}" "$sink_pid" "$server_pid"; do
    [[ -n "$pid" ]] || continue
    kill "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  done
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM
mkdir "$work/models" "$work/tmp"

free_port() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'
}

kib_field() {  # pid field -> value in KiB from /proc/<pid>/status
  awk -v f="$2:" '$1 == f {print $2}' "/proc/$1/status"
}

echo "writing ${mib} MiB of random bytes"
dd if=/dev/urandom of="$work/big.bin" bs=1M count="$mib" status=none
bytes=$((mib * 1024 * 1024))

# The same bytes from the page cache to a file, flushed to disk or not.
dd_seconds() {  # dd options... -> seconds dd reports for copying big.bin
  local out
  out=$(dd if="$work/big.bin" of="$work/copy.bin" bs=1M "$@" 2>&1 >/dev/null | tail -n 1)
  rm -f "$work/copy.bin"
  awk '{for (i = 1; i <= NF; i++) if ($i == "s," || $i == "s") {print $(i - 1); exit}}' <<<"$out"
}
mib_per_s() { awk -v b="$bytes" -v s="$1" 'BEGIN {printf "%.1f", b / s / 1048576}'; }

start_server() {
  local port
  port=$(free_port)
  TMPDIR="$work/tmp" "$binary" --host 127.0.0.1 --port "$port" --ffmpeg "$ffmpeg" -d "$work/models" \
    >"$work/harkwell.log" 2>&1 &
  server_pid=$!
  for _ in $(seq 200); do
    curl -fs "http://127.0.0.1:$port/health" >/dev/null 2>&1 && break
    kill -0 "$server_pid" 2>/dev/null || { cat "$work/harkwell.log" >&2; echo "bench_upload: harkwell exited" >&2; exit 1; }
    sleep 0.05
  done
  curl -fs "http://127.0.0.1:$port/health" >/dev/null || { echo "bench_upload: nothing answers on port $port" >&2; exit 1; }
  server_port=$port
}

start_sink() {
  python3 bench/upload_sink.py "$work/sink.port" &
  sink_pid=$!
  for _ in $(seq 200); do
    [[ -s "$work/sink.port" ]] && break
    sleep 0.05
  done
  sink_port=$(cat "$work/sink.port")
}

upload_to() {  # port answer-file -> "code seconds bytes-per-second bytes-sent"
  curl -s -o "$2" -w '%{http_code} %{time_total} %{speed_upload} %{size_upload}\n' \
    -F "file=@$work/big.bin;filename=big.bin" "http://127.0.0.1:$1/transcribe"
}

server_alive() {
  kill -0 "$server_pid" 2>/dev/null || { echo "bench_upload: harkwell died" >&2; tail -n 20 "$work/harkwell.log" >&2; exit 1; }
}

leftovers() { find "$work/tmp" -name '.tmp*' | wc -l; }

memory_line() {  # VmHWM before the uploads in KiB
  local hwm rss
  hwm=$(kib_field "$server_pid" VmHWM)
  rss=$(kib_field "$server_pid" VmRSS)
  awk -v h="$hwm" -v b="$1" -v r="$rss" 'BEGIN {
    printf "server peak RSS (VmHWM): %.1f MiB (goal: under 64 MiB; %.1f MiB before the uploads, %.1f MiB resident after)\n",
      h / 1024, b / 1024, r / 1024 }'
}

start_server
hwm_before=$(kib_field "$server_pid" VmHWM)

if [[ "$concurrent" -eq 0 ]]; then
  floor_seconds=$(dd_seconds conv=fdatasync)
  cache_seconds=$(dd_seconds)
  start_sink
  best_sink=0
  best_upload=0
  for round in 1 2 3; do
    read -r sink_code _ sink_speed _ < <(upload_to "$sink_port" "$work/sink.answer")
    read -r code seconds speed sent < <(upload_to "$server_port" "$work/answer.json")
    server_alive
    [[ "$sink_code" == 200 ]] || echo "note: the sink answered ${sink_code}" >&2
    [[ "$code" == 400 ]] || echo "note: answer ${code}, expected 400 for bytes that are not audio" >&2
    printf 'round %d: upload %8.1f MiB/s (%s s), sink %8.1f MiB/s\n' "$round" \
      "$(awk -v s="$speed" 'BEGIN {print s / 1048576}')" "$seconds" "$(awk -v s="$sink_speed" 'BEGIN {print s / 1048576}')"
    best_sink=$(awk -v a="$best_sink" -v b="$sink_speed" 'BEGIN {print (b > a ? b : a)}')
    best_upload=$(awk -v a="$best_upload" -v b="$speed" 'BEGIN {print (b > a ? b : a)}')
  done
  throughput=$(awk -v s="$best_upload" 'BEGIN {printf "%.1f", s / 1048576}')
  sink=$(awk -v s="$best_sink" 'BEGIN {printf "%.1f", s / 1048576}')
  floor=$(mib_per_s "$floor_seconds")
  cache=$(mib_per_s "$cache_seconds")
  echo "POST /transcribe, ${mib} MiB file (${sent} bytes sent), answer ${code}: $(head -c 200 "$work/answer.json")"
  printf 'upload  %8s MiB/s  (best of 3)\n' "$throughput"
  printf 'sink    %8s MiB/s  (bare socket sink, same client, best of 3)\n' "$sink"
  printf 'disk    %8s MiB/s  (dd, fdatasync, %s s)\n' "$floor" "$floor_seconds"
  printf 'cache   %8s MiB/s  (dd, no flush, %s s)\n' "$cache" "$cache_seconds"
  awk -v t="$throughput" -v k="$sink" -v f="$floor" -v c="$cache" 'BEGIN {
    printf "upload / sink: %.0f%% (goal: at least 70%%); upload / disk: %.0f%%; upload / cache: %.0f%%\n",
      100 * t / k, 100 * t / f, 100 * t / c }'
else
  start_sink
  for i in $(seq "$concurrent"); do
    upload_to "$sink_port" "$work/sink.$i" >/dev/null &
    upload_pids+=($!)
  done
  read -r sink_count sink_p50 sink_p99 sink_max < <(python3 bench/health_latency.py "$server_port" until "${upload_pids[@]}")
  for pid in "${upload_pids[@]}"; do wait "$pid"; done
  upload_pids=()
  read -r _ idle_p50 idle_p99 idle_max < <(python3 bench/health_latency.py "$server_port" 400)
  started=$(date +%s.%N)
  for i in $(seq "$concurrent"); do
    upload_to "$server_port" "$work/answer.$i" >"$work/upload.$i" &
    upload_pids+=($!)
  done
  read -r count busy_p50 busy_p99 busy_max < <(python3 bench/health_latency.py "$server_port" until "${upload_pids[@]}")
  for pid in "${upload_pids[@]}"; do wait "$pid"; done
  upload_pids=()
  ended=$(date +%s.%N)
  server_alive
  codes=$(cut -d' ' -f1 "$work"/upload.* | sort | uniq -c | awk '{printf "%s%s x%s", (NR > 1 ? ", " : ""), $2, $1}')
  echo "${concurrent} uploads of ${mib} MiB at once to POST /transcribe, answers: ${codes}"
  awk -v n="$concurrent" -v b="$bytes" -v s="$started" -v e="$ended" 'BEGIN {
    printf "together %.1f MiB/s over %.1f s\n", n * b / (e - s) / 1048576, e - s }'
  printf 'GET /health unloaded: p50 %s ms, p99 %s ms, slowest %s ms (400 requests)\n' "$idle_p50" "$idle_p99" "$idle_max"
  printf 'GET /health during the uploads: p50 %s ms, p99 %s ms, slowest %s ms (%s requests)\n' \
    "$busy_p50" "$busy_p99" "$busy_max" "$count"
  printf 'GET /health while the uploads go to the sink: p50 %s ms, p99 %s ms, slowest %s ms (%s requests)\n' \
    "$sink_p50" "$sink_p99" "$sink_max" "$sink_count"
  awk -v b="$busy_p99" -v i="$idle_p99" 'BEGIN {
    printf "p99 during / unloaded: %.2f (goal: at most 2)\n", b / i }'
fi
memory_line "$hwm_before"
echo "leftover .tmp* files in the server's TMPDIR: $(leftovers)"
