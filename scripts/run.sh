#!/usr/bin/env bash
# Builds the program and runs its main job in the foreground: the embedded runtime
# (korvalune start --embedded). Ctrl+C or SIGTERM stops it; the log is ~/.korvalune/korvalune.log.
# Arguments, when given, replace "start --embedded" (for example: scripts/run.sh start, the
# status-bar start with its tray item and cards on an X11 desktop).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
cmake -S . -B build -G Ninja -DKORVALUNE_TESTS=OFF -DKORVALUNE_BENCH=OFF >/dev/null
cmake --build build --target korvalune
if [[ $# -eq 0 ]]; then
  echo "korvalune: embedded runtime, control API on ${KORVALUNE_EMBEDDED_ADDR:-${KORVALUNE_RUNTIME_ADDR:-127.0.0.1:38787}}; log in ${HOME}/.korvalune/korvalune.log; Ctrl+C stops it" >&2
  exec build/korvalune start --embedded
fi
exec build/korvalune "$@"
