#!/usr/bin/env bash
# Checks the lock annotations of every source the build compiles (src/, tests/, bench/) with
# clang's thread-safety analysis, the beta group included (it checks the acquired-after lock
# order). Syntax only: nothing is built. Fails on the first file with a warning.
#
#   scripts/thread-safety.sh [build dir]    (default: build-thread-safety)
#
# The build dir is only configured, never built: its compile_commands.json gives each file its
# own include paths, definitions and warnings, and clang++-19 runs in place of g++.
set -euo pipefail
cd "$(dirname "$0")/.."

build=${1:-build-thread-safety}
clang=${CLANG_CXX:-clang++-19}
jobs=${JOBS:-$(nproc)}

cmake -S . -B "$build" -G Ninja -DKORVALUNE_TESTS=ON -DKORVALUNE_BENCH=ON >/dev/null
root=$(pwd)

# One shell line per file: enter its directory, run clang with the file's own arguments (the
# command as CMake quoted it, minus the compiler). -fsyntax-only writes no object file. A
# failure exits 255, which stops xargs from starting more.
# Sources generated into the build dir (embedded resources) hold no locks and do not exist
# before a build: they are skipped.
jq -r --arg root "$root/" --arg gen "$root/$build/" '
  .[] | select(.file | startswith($root)) | select(.file | startswith($gen) | not)
      | select(.file | endswith(".cpp"))
      | "cd \(.directory | @sh) && \"$CLANG\" \(.command | sub("^[^ ]+ "; ""))"
        + " -fsyntax-only -Wthread-safety -Wthread-safety-beta -Werror || exit 255"
' "$build/compile_commands.json" | CLANG="$clang" xargs -d '\n' -P "$jobs" -n 1 sh -c
echo "thread-safety: clean"
