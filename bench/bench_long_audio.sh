#!/usr/bin/env bash
# POST /diarize and POST /inference of long synthesised recordings (1 hour
# and 10 hours by default) with the test models: the server's peak resident
# memory and the wall time per audio hour of each request.
#
#   cmake --preset release && cmake --build --preset release -j6
#   bench/bench_long_audio.sh [hours...]        (default: 1 10)
#
# Goal: peak RSS under 200 MB for every length, the longest run within 20% of
# the shortest, and time per audio hour no worse than before (the figures of
# the previous build, run with HARKWELL=path/to/old/harkwell).
#
# The recording is three tone "speakers" (the recipe the test diarizer
# listens to, see wrenlet/tests/diar_synth.hpp) taking turns of 2.5 to 7 s with
# 0.4 s pauses; 30 turns make a period that repeats to the length asked for.
# It is uploaded as 16-bit stereo 16 kHz WAV, so the server converts it to mono
# with ffmpeg and both engines read the converted file, as for any upload that
# is not already mono. Each request gets a fresh server, so VmHWM (read after
# the answer) is that request's peak; the figure before the request is printed
# too. Time is curl's total (upload included) divided by the audio hours.
set -euo pipefail
cd "$(dirname "$0")/.."
export LC_ALL=C

bench=bench_long_audio
source bench/engine_server.sh
hours=("$@")
[[ ${#hours[@]} -gt 0 ]] || hours=(1 10)
for h in "${hours[@]}"; do
  [[ "$h" =~ ^[1-9][0-9]*$ && "$h" -le 18 ]] || { echo "bench_long_audio: hours are whole numbers 1..18 (a stereo WAV of more passes 4 GiB)" >&2; exit 1; }
done

kib_field() {  # pid field -> value in KiB from /proc/<pid>/status
  awk -v f="$2:" '$1 == f {print $2}' "/proc/$1/status"
}

make_recording() {  # hours path
  "$python" - "$1" "$2" <<'EOF'
import sys, struct
import numpy as np
hours, path = int(sys.argv[1]), sys.argv[2]
rate, amp, fade = 16000, 0.3, 0.005
tones = [210.0, 585.0, 959.0]
period = []
for i in range(30):
    length = 2.5 + ((i * 7) % 10) * 0.5
    n = int(round(length * rate))
    k = np.arange(n, dtype=np.float64)
    edge = np.minimum(k, n - 1 - k)
    f = fade * rate
    gain = np.where(edge >= f, 1.0, 0.5 - 0.5 * np.cos(np.pi * edge / f))
    period.append(amp * gain * np.sin(2 * np.pi * tones[i % 3] / rate * k))
    period.append(np.zeros(int(round(0.4 * rate))))
mono = np.round(np.clip(np.concatenate(period), -1.0, 32767 / 32768) * 32768).astype("<i2")
block = np.repeat(mono, 2).tobytes()  # stereo: both channels alike
frames = hours * 3600 * rate
data = frames * 4
with open(path, "wb") as out:
    out.write(b"RIFF" + struct.pack("<I", 36 + data) + b"WAVEfmt " +
              struct.pack("<IHHIIHH", 16, 1, 2, rate, rate * 4, 4, 16) + b"data" + struct.pack("<I", data))
    left = data
    while left > 0:
        piece = block[:min(left, len(block))]
        out.write(piece)
        left -= len(piece)
EOF
}

printf '%-10s %5s %6s %14s %12s %12s  %s\n' route hours status "s/audio hour" "peak MiB" "before MiB" answer
for h in "${hours[@]}"; do
  wav="$work/rec-${h}h.wav"
  make_recording "$h" "$wav"
  for route in diarize inference; do
    port=$(free_port)
    start_server "$port"
    before=$(kib_field "$server_pid" VmHWM)
    read -r code seconds < <(curl -s -o "$work/answer.json" -w '%{http_code} %{time_total}\n' \
      -F "file=@$wav;filename=rec.wav" "http://127.0.0.1:$port/$route")
    kill -0 "$server_pid" 2>/dev/null || { echo "bench_long_audio: harkwell died" >&2; tail -n 20 "$work/harkwell.log" >&2; exit 1; }
    hwm=$(kib_field "$server_pid" VmHWM)
    stop_server
    summary=$("$python" -c '
import json, sys
try:
    j = json.load(open(sys.argv[1]))
except Exception:
    print(open(sys.argv[1], errors="replace").read(120)); sys.exit()
segs = j.get("segments") if isinstance(j, dict) else None
speakers = j.get("unique_speakers", j.get("runtime", {}).get("diarization", {}).get("unique_speakers")) if segs is not None else None
print("%d segments, %s speakers" % (len(segs), speakers) if segs is not None else str(j)[:120])
' "$work/answer.json")
    awk -v r="$route" -v h="$h" -v c="$code" -v s="$seconds" -v m="$hwm" -v b="$before" -v a="$summary" 'BEGIN {
      printf "%-10s %5d %6s %14.1f %12.1f %12.1f  %s\n", r, h, c, s / h, m / 1024, b / 1024, a }'
  done
  rm -f "$wav"
done
leftovers=$(find "$work/tmp" -mindepth 1 | wc -l)
echo "leftover entries in the servers' TMPDIR: $leftovers"
