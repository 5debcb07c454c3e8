#!/usr/bin/env bash
# Checks the lock annotations of every source the build compiles (src/, tests/, bench/) with
# clang's thread-safety analysis, the beta group included (it checks the acquired-after lock
# order). Syntax only: nothing is built. Fails on the first file with a warning.
#
#   scripts/thread-safety.sh [file or folder...]    (default: every source)
#
# Files and folders are relative to the repository root and limit the check to the sources
# under them (scripts/test.sh checks bench/ alone: its clang builds check everything else as
# they compile). The build dir, $THREAD_SAFETY_BUILD (default build-thread-safety), is only
# configured, never built: its compile_commands.json gives each file its own include paths,
# definitions and warnings, and clang++-19 runs in place of g++.
set -euo pipefail
cd "$(dirname "$0")/.."

build=${THREAD_SAFETY_BUILD:-build-thread-safety}
clang=${CLANG_CXX:-clang++-19}
jobs=${JOBS:-$(nproc)}

# No precompiled header: clang cannot read the one g++ would make.
cmake -S . -B "$build" -G Ninja -DKORVALUNE_TESTS=ON -DKORVALUNE_BENCH=ON -DKORVALUNE_PCH=OFF >/dev/null
root=$(pwd)
prefixes=()
for p in "$@"; do
  [ -e "$p" ] || { echo "thread-safety: no such source: $p" >&2; exit 2; }
  p=$(realpath "$p")
  [ -d "$p" ] && p="$p/"
  prefixes+=("$p")
done
prefixes_json=$(printf '%s\n' "${prefixes[@]}" | jq -R . | jq -s 'map(select(. != ""))')

# One shell line per file: enter its directory, run clang with the file's own arguments (the
# command as CMake quoted it, minus the compiler). -fsyntax-only writes no object file. A
# failure exits 255, which stops xargs from starting more.
# Sources generated into the build dir (embedded resources) hold no locks and do not exist
# before a build: they are skipped.
jq -r --arg root "$root/" --arg gen "$root/$build/" --argjson only "$prefixes_json" '
  .[] | select(.file | startswith($root)) | select(.file | startswith($gen) | not)
      | select(.file as $f | ($only | length) == 0 or any($only[]; . as $p | $f | startswith($p)))
      | select(.file | endswith(".cpp"))
      | "cd \(.directory | @sh) && \"$CLANG\" \(.command | sub("^[^ ]+ "; ""))"
        + " -fsyntax-only -Wthread-safety -Wthread-safety-beta -Werror || exit 255"
' "$build/compile_commands.json" >"$build/thread-safety.cmds"
CLANG="$clang" xargs -d '\n' -P "$jobs" -n 1 sh -c <"$build/thread-safety.cmds"
echo "thread-safety: clean ($(wc -l <"$build/thread-safety.cmds") files)"
