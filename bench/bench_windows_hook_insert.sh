#!/usr/bin/env bash
# Under wine: the keyboard hook's callback time per key event and the round
# trip of insertText (bench/windows_hook_insert.bench.js). Builds the Windows
# preset inside scripts/winenv first.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/winenv run bash -c '
  set -e
  cmake --preset windows >/dev/null
  cmake --build --preset windows >/dev/null
  NUDGEWISE_MODULE=$PWD/build/windows/windows/addon/nudgewise_sim.node \
  NUDGEWISE_TEST_APP=$PWD/build/windows/windows/wine/nwtestapp.exe \
  NUDGEWISE_SOURCE=Z:$PWD \
    windows/wine/run 300 bench/windows_hook_insert.bench.js'
