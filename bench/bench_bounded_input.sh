#!/usr/bin/env bash
# What a request costs the server is bounded by what the client really sent,
# whatever its headers claim. With the test models:
#
# 1. POST /transcribe of a plain 300 MB WAV and of a 300 MB WAV with two data
#    chunks (ffprobe reads the last, a WAV reader alone the first): the
#    server's peak resident memory for each. Goal: equal within 20%.
# 2. Four concurrent POST /diarize uploads of a FLAC file whose header claims
#    a tenth of the silence it holds: the peak bytes in the server's
#    temporary folder while they run, beside the conversion budget. Goal:
#    within the budget (each conversion stops a margin past its claim).
#
#   cmake --preset release && cmake --build --preset release -j6
#   bench/bench_bounded_input.sh [megabytes]        (default: 300)
set -euo pipefail
cd "$(dirname "$0")/.."
export LC_ALL=C

bench=bench_bounded_input
megabytes="${1:-300}"
[[ "$megabytes" =~ ^[1-9][0-9]*$ && "$megabytes" -le 2000 ]] || { echo "bench_bounded_input: megabytes 1..2000" >&2; exit 1; }

source bench/engine_server.sh

# Mono 16 kHz 16-bit WAV files of `bytes` bytes of samples: plain, or split
# into two data chunks of half each, the first silent.
make_wavs() {  # bytes plain two
  "$python" - "$@" <<'EOF'
import math, struct, sys
size, plain, two = int(sys.argv[1]) // 2 * 2, sys.argv[2], sys.argv[3]
rate = 16000
# Three tones taking turns, 3 s each with 0.4 s pauses: a period of 10.2 s.
period = bytearray()
for f in (210.0, 585.0, 959.0):
    period += b"".join(struct.pack("<h", int(9830 * math.sin(2 * math.pi * f * k / rate))) for k in range(3 * rate))
    period += bytes(int(0.4 * rate) * 2)
fmt = b"fmt " + struct.pack("<IHHIIHH", 16, 1, 1, rate, rate * 2, 2, 16)
def samples(out, n):
    while n > 0:
        piece = period[:min(n, len(period))]
        out.write(piece)
        n -= len(piece)
with open(plain, "wb") as out:
    out.write(b"RIFF" + struct.pack("<I", 4 + len(fmt) + 8 + size) + b"WAVE" + fmt + b"data" + struct.pack("<I", size))
    samples(out, size)
half = size // 4 * 2
with open(two, "wb") as out:
    out.write(b"RIFF" + struct.pack("<I", 4 + len(fmt) + 16 + 2 * half) + b"WAVE" + fmt)
    out.write(b"data" + struct.pack("<I", half))
    zeros = bytes(1 << 20)
    left = half
    while left > 0:
        out.write(zeros[:min(left, len(zeros))])
        left -= min(left, len(zeros))
    out.write(b"data" + struct.pack("<I", half))
    samples(out, half)
EOF
}

# A FLAC file of `hours` of silence whose STREAMINFO claims a tenth of it.
make_understated_flac() {  # hours path
  "$ffmpeg" -v error -y -f lavfi -i anullsrc=r=16000:cl=mono -t "$(($1 * 3600))" -c:a flac "$2"
  "$python" - "$2" <<'EOF'
import sys
path = sys.argv[1]
b = bytearray(open(path, "rb").read())
assert b[:4] == b"fLaC"
fields = int.from_bytes(b[18:26], "big")
total = fields & ((1 << 36) - 1)
b[18:26] = ((fields & ~((1 << 36) - 1)) | (total // 10)).to_bytes(8, "big")
open(path, "wb").write(b)
EOF
}

echo "1. peak resident memory of POST /transcribe, ${megabytes} MB of samples"
make_wavs $((megabytes * 1000 * 1000)) "$work/plain.wav" "$work/two.wav"
printf '%-18s %6s %10s %12s  %s\n' file status seconds "peak MiB" answer
for name in plain two; do
  port=$(free_port)
  start_server "$port"
  read -r code seconds < <(curl -s -o "$work/answer.json" -w '%{http_code} %{time_total}\n' \
    -F "file=@$work/$name.wav;filename=$name.wav" "http://127.0.0.1:$port/transcribe")
  hwm=$(awk '$1 == "VmHWM:" {print $2}' "/proc/$server_pid/status")
  stop_server
  summary=$("$python" -c '
import json, sys
j = json.load(open(sys.argv[1]))
print("%s chunks, duration %s" % (j["runtime"]["transcription"]["chunks"], j["duration"]) if "runtime" in j else str(j)[:100])
' "$work/answer.json" 2>/dev/null || head -c 100 "$work/answer.json")
  label=$([[ $name == plain ]] && echo "plain" || echo "two data chunks")
  awk -v n="$label" -v c="$code" -v s="$seconds" -v m="$hwm" -v a="$summary" 'BEGIN {
    printf "%-18s %6s %10.1f %12.1f  %s\n", n, c, s, m / 1024, a }'
done
rm -f "$work/plain.wav" "$work/two.wav"

echo
echo "2. peak temporary disk of four concurrent POST /diarize, understated FLAC"
make_understated_flac 20 "$work/under.flac"
claimed=$("$(dirname "$ffmpeg")/ffprobe" -v error -show_entries format=duration -of csv=p=0 "$work/under.flac")
port=$(free_port)
start_server "$port"
budget=$("$python" -c 'import os, sys; s = os.statvfs(sys.argv[1]); print(int(s.f_bavail * s.f_frsize * 0.75))' "$work/tmp")
peak=0
pids=()
for i in 1 2 3 4; do
  curl -s -o "$work/flac-$i.json" -w '%{http_code}\n' -F "file=@$work/under.flac;filename=under.flac" \
    "http://127.0.0.1:$port/diarize" >"$work/flac-$i.code" &
  pids+=($!)
done
while :; do
  running=0
  for p in "${pids[@]}"; do kill -0 "$p" 2>/dev/null && running=1; done
  bytes=$(du -sb "$work/tmp" | awk '{print $1}')
  (( bytes > peak )) && peak=$bytes
  (( running )) || break
  sleep 0.02
done
wait "${pids[@]}" || true
stop_server
echo "upload: $(stat -c %s "$work/under.flac") bytes, 20 h of silence, header claims ${claimed}s"
for i in 1 2 3 4; do echo "request $i: $(cat "$work/flac-$i.code") $(head -c 160 "$work/flac-$i.json")"; done
awk -v p="$peak" -v b="$budget" 'BEGIN {
  printf "peak temporary disk %.1f MiB (uploads included), conversion budget %.1f MiB\n", p / 1048576, b / 1048576 }'
leftovers=$(find "$work/tmp" -mindepth 1 | wc -l)
echo "leftover entries in the servers' TMPDIR: $leftovers"
