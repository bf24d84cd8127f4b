#!/usr/bin/env bash
# Upload throughput and the server's peak memory: one 1 GiB file posted to
# /transcribe with curl, beside dd writing the same bytes to a file (the
# floor: the server too must write every byte once). The server runs without
# ffmpeg, so the engine answers at once and only the upload is measured.
#
#   cmake --build --preset release
#   bench/bench_upload.sh [MiB]        default 1024
#
# Goals: peak resident memory of the server under 64 MiB whatever the size,
# throughput at least half of dd's.
set -euo pipefail
cd "$(dirname "$0")/.."

mib="${1:-1024}"
binary=build/release/server/harkwell
[[ -x "$binary" ]] || { echo "bench_upload: build the release preset first" >&2; exit 1; }
command -v curl >/dev/null || { echo "bench_upload: curl is needed" >&2; exit 1; }

work=$(mktemp -d)
server_pid=
cleanup() {
  [[ -n "$server_pid" ]] && kill "$server_pid" 2>/dev/null && wait "$server_pid" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT
mkdir -p "$work/tmp"

echo "== floor: dd writes $mib MiB"
start=$(date +%s.%N)
dd if=/dev/zero of="$work/upload.bin" bs=1M count="$mib" status=none
end=$(date +%s.%N)
calc() { awk "BEGIN { print $1 }"; }
dd_seconds=$(calc "$end - $start")
dd_rate=$(calc "$mib / $dd_seconds")
printf 'dd: %.2f s, %.0f MiB/s\n' "$dd_seconds" "$dd_rate"

port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
TMPDIR="$work/tmp" "$binary" --host 127.0.0.1 --port "$port" -d "$work/models" >"$work/server.log" 2>&1 &
server_pid=$!
for _ in $(seq 100); do
  curl -s -o /dev/null "http://127.0.0.1:$port/health" && break
  sleep 0.1
done

echo "== harkwell: POST /transcribe with $mib MiB"
result=$(curl -s -o "$work/answer.json" -w '%{http_code} %{time_total} %{speed_upload}' \
  -F "file=@$work/upload.bin;filename=upload.bin" "http://127.0.0.1:$port/transcribe")
read -r status upload_seconds upload_speed <<<"$result"
peak_kib=$(awk '/^VmHWM:/ {print $2}' "/proc/$server_pid/status")
leftover=$(find "$work/tmp" -type f | wc -l)
upload_rate=$(calc "$upload_speed / 1048576")
printf 'harkwell: status %s, %.2f s, %.0f MiB/s (%.0f%% of dd)\n' "$status" "$upload_seconds" "$upload_rate" \
  "$(calc "100 * $upload_rate / $dd_rate")"
printf 'harkwell: peak resident memory %.1f MiB\n' "$(calc "$peak_kib / 1024")"
echo "harkwell: answer $(cat "$work/answer.json")"
echo "harkwell: temporary files left: $leftover"
