#!/usr/bin/env bash
# One large multipart upload to POST /transcribe on loopback, beside the floor
# of writing the same bytes to a file with dd.
#
#   cmake --preset release && cmake --build --preset release -j6
#   bench/bench_upload.sh [MiB]            (default 1024: a 1 GiB upload)
#
# Goal: the server's peak resident memory stays under 64 MiB whatever the
# upload size (the body is streamed to the temporary upload file, never held
# whole), and the upload runs at no less than 50% of the floor's throughput.
#
# The upload is random bytes, so the engine answers 400 (not audio); the
# answer does not matter, only that the body was read and written out. curl
# streams the file from disk (-F file=@path), so the client holds no copy.
# Peak memory is the server's VmHWM read after the answer; it covers the whole
# life of the process (start-up included), which is why the figure before the
# upload is printed too. The floor is dd writing the same (page-cached) bytes
# with fdatasync, so it pays for the disk once. The server writes through the
# page cache and deletes the file before it is flushed, so it can beat that
# floor; dd without the flush is printed too as the page-cache bound.
# The server runs with TMPDIR set to a fresh directory, checked afterwards for
# any ".tmp*" upload file left behind.
set -euo pipefail
cd "$(dirname "$0")/.."
export LC_ALL=C

mib="${1:-1024}"
[[ "$mib" =~ ^[1-9][0-9]*$ ]] || { echo "bench_upload: size in MiB, a positive integer" >&2; exit 1; }
binary=build/release/server/harkwell
ffmpeg=/usr/bin/ffmpeg
[[ -x "$binary" ]] || { echo "bench_upload: build the release preset first" >&2; exit 1; }
[[ -x "$ffmpeg" ]] || { echo "bench_upload: $ffmpeg is needed" >&2; exit 1; }

work=$(mktemp -d)
server_pid=
cleanup() {
  if [[ -n "$server_pid" ]]; then
    kill "$server_pid" 2>/dev/null || true
    wait "$server_pid" 2>/dev/null || true
  fi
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

# Floor: the same bytes from the page cache to a file, flushed to disk.
dd_seconds() {  # dd options... -> seconds dd reports for copying big.bin
  local out
  out=$(dd if="$work/big.bin" of="$work/copy.bin" bs=1M "$@" 2>&1 >/dev/null | tail -n 1)
  rm -f "$work/copy.bin"
  awk '{for (i = 1; i <= NF; i++) if ($i == "s," || $i == "s") {print $(i - 1); exit}}' <<<"$out"
}
mib_per_s() { awk -v b="$bytes" -v s="$1" 'BEGIN {printf "%.1f", b / s / 1048576}'; }
floor_seconds=$(dd_seconds conv=fdatasync)
floor=$(mib_per_s "$floor_seconds")
cache_seconds=$(dd_seconds)
cache=$(mib_per_s "$cache_seconds")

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
hwm_before=$(kib_field "$server_pid" VmHWM)

read -r code seconds speed sent < <(curl -s -o "$work/answer.json" \
  -w '%{http_code} %{time_total} %{speed_upload} %{size_upload}\n' \
  -F "file=@$work/big.bin;filename=big.bin" "http://127.0.0.1:$port/transcribe")
kill -0 "$server_pid" 2>/dev/null || { echo "bench_upload: harkwell died during the upload" >&2; tail -n 20 "$work/harkwell.log" >&2; exit 1; }
hwm=$(kib_field "$server_pid" VmHWM)
rss=$(kib_field "$server_pid" VmRSS)
leftovers=$(find "$work/tmp" -maxdepth 1 -name '.tmp*' | wc -l)

throughput=$(awk -v s="$speed" 'BEGIN {printf "%.1f", s / 1048576}')
echo "POST /transcribe, ${mib} MiB file (${sent} bytes sent), answer ${code}: $(head -c 200 "$work/answer.json")"
printf 'upload  %8s MiB/s  (%s s)\n' "$throughput" "$seconds"
printf 'floor   %8s MiB/s  (dd, fdatasync, %s s)\n' "$floor" "$floor_seconds"
printf 'cache   %8s MiB/s  (dd, no flush, %s s)\n' "$cache" "$cache_seconds"
awk -v t="$throughput" -v f="$floor" -v c="$cache" 'BEGIN {
  printf "upload / floor: %.0f%% (goal: at least 50%%); upload / cache: %.0f%%\n", 100 * t / f, 100 * t / c }'
awk -v h="$hwm" -v b="$hwm_before" -v r="$rss" 'BEGIN {
  printf "server peak RSS (VmHWM): %.1f MiB (goal: under 64 MiB; %.1f MiB before the upload, %.1f MiB resident after)\n",
    h / 1024, b / 1024, r / 1024 }'
echo "leftover .tmp* files in the server's TMPDIR: $leftovers"
[[ "$code" == 400 ]] || echo "note: answer ${code}, expected 400 for bytes that are not audio" >&2
