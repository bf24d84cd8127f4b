# Sourced by the benchmarks that run harkwell with the test models, after
# they set `bench` (their name, for messages): checks the build, makes the
# working folder $work (with models/ and tmp/, the servers' TMPDIR) that goes
# at exit, and starts and stops one server at a time ($server_pid).
binary="${HARKWELL:-build/release/server/harkwell}"
models=build/release/wrenlet/tests/models
ffmpeg=/usr/bin/ffmpeg
python=/usr/bin/python3
[[ -x "$binary" ]] || { echo "$bench: build the release preset first" >&2; exit 1; }
[[ -f "$models/diar/nemotron3_diar_v3.onnx" && -d "$models/tdt" ]] || {
  echo "$bench: build the test models (target wrenlet_test_models) first" >&2
  exit 1
}

work=$(mktemp -d)
server_pid=
stop_server() {
  if [[ -n "$server_pid" ]]; then
    kill "$server_pid" 2>/dev/null || true
    wait "$server_pid" 2>/dev/null || true
    server_pid=
  fi
}
cleanup() {
  stop_server
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM
mkdir "$work/models" "$work/tmp"
ln -s "$(realpath "$models/diar/nemotron3_diar_v3.onnx")" "$work/models/nemotron3_diar_v3.onnx"
ln -s "$(realpath "$models/tdt")" "$work/models/tdt"

free_port() {
  "$python" -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'
}

start_server() {  # port
  local port=$1
  TMPDIR="$work/tmp" "$binary" --host 127.0.0.1 --port "$port" --ffmpeg "$ffmpeg" -d "$work/models" \
    --transcription-model tdt >"$work/harkwell.log" 2>&1 &
  server_pid=$!
  for _ in $(seq 200); do
    curl -fs "http://127.0.0.1:$port/health" >/dev/null 2>&1 && return 0
    kill -0 "$server_pid" 2>/dev/null || { cat "$work/harkwell.log" >&2; echo "$bench: harkwell exited" >&2; exit 1; }
    sleep 0.05
  done
  echo "$bench: nothing answers on port $port" >&2
  exit 1
}
