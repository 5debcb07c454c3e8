#!/usr/bin/env bash
# Builds the program and runs its main job in the foreground: the embedded runtime
# (korvalune start --embedded). Ctrl+C or SIGTERM stops it; the log is ~/.korvalune/korvalune.log.
# Arguments, when given, replace "start --embedded" (for example: scripts/run.sh start, the
# status-bar start with its tray item and cards on an X11 desktop).
# Installs only what building and running needs (scripts/install-deps.sh run); the first build
# takes minutes. Once the control API answers GET /status, one line says so on standard error.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh run
cmake -S . -B build -G Ninja -DKORVALUNE_TESTS=OFF -DKORVALUNE_BENCH=OFF >/dev/null
cmake --build build --target korvalune

# Announces the control API once it answers, while the process that started it ($$, the program
# after the exec below) lives. The address is the configured one, or with port 0 the one the
# log names after this start.
announce() {
  set +e  # runs on through a log not written yet
  local runtime=$1 addr=$2 log=$3 offset=$4
  for _ in $(seq 1200); do
    kill -0 "$runtime" 2>/dev/null || return 0
    local at=$addr size
    size=$(stat -c %s "$log" 2>/dev/null || echo 0)
    ((size >= offset)) || offset=0  # the log was rotated
    if [[ $addr == *:0 ]]; then
      at=$(tail -c +"$((offset + 1))" "$log" 2>/dev/null |
             sed -n 's/.*embedded runtime HTTP 服务已启动: //p' | tail -n 1)
    fi
    if [ -n "$at" ] && curl -sf -o /dev/null --max-time 2 "http://$at/status"; then
      echo "korvalune: the runtime is answering: curl http://$at/status" >&2
      return 0
    fi
    sleep 0.5
  done
}

if [[ $# -eq 0 ]]; then
  addr=${KORVALUNE_EMBEDDED_ADDR:-${KORVALUNE_RUNTIME_ADDR:-127.0.0.1:38787}}
  log="${HOME}/.korvalune/korvalune.log"
  offset=$(stat -c %s "$log" 2>/dev/null || echo 0)
  echo "korvalune: embedded runtime, control API on $addr; log in $log; Ctrl+C stops it" >&2
  announce $$ "$addr" "$log" "$offset" </dev/null &
  exec build/korvalune start --embedded
fi
exec build/korvalune "$@"
