#!/usr/bin/env bash
# Builds and runs the whole test suite: the layering check, clang's thread-safety analysis of
# every source, a plain build, an AddressSanitizer + UndefinedBehaviorSanitizer build, a
# ThreadSanitizer build of the concurrent suites, and the fuzz targets for a bounded time.
# Fails when any of them fails.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
# The real Codex CLI the codex-cli suite talks to, cached in the build folder.
scripts/install-codex-cli.sh build/codex-cli || echo "warning: the Codex CLI could not be installed; the codex-cli suite skips"
export KORVALUNE_CODEX_CLI="$PWD/build/codex-cli/node_modules/.bin/codex"

jobs=$(nproc)
run_suite() {  # <build dir> <ctest args...>
  local dir=$1; shift
  ctest --test-dir "$dir" --output-on-failure -j "$jobs" "$@"
}

# Sanitizer builds keep line tables only: reports still name file and line, and the builds
# compile and link markedly faster than with full debug information.
debug_flags="-g1"

echo "== layering"
scripts/check-layers.sh

echo "== thread-safety analysis (clang)"
JOBS=$jobs scripts/thread-safety.sh

echo "== plain build"
# Tests and benchmarks on explicitly: scripts/run.sh configures the same folder without them.
cmake -S . -B build -G Ninja -DKORVALUNE_TESTS=ON -DKORVALUNE_BENCH=ON >/dev/null
cmake --build build
run_suite build

echo "== address and undefined-behaviour sanitizers"
cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=Debug "-DCMAKE_CXX_FLAGS_DEBUG=$debug_flags" \
  -DKORVALUNE_BENCH=OFF "-DKORVALUNE_SANITIZE=address;undefined" >/dev/null
cmake --build build-asan
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1 run_suite build-asan

echo "== thread sanitizer (concurrent suites)"
cmake -S . -B build-tsan -G Ninja -DCMAKE_BUILD_TYPE=Debug "-DCMAKE_CXX_FLAGS_DEBUG=$debug_flags" \
  -DKORVALUNE_BENCH=OFF -DKORVALUNE_SANITIZE=thread >/dev/null
concurrent=$(ctest --test-dir build-tsan -N -L concurrent | sed -n 's/^ *Test *#[0-9]*: *//p')
if [ -n "$concurrent" ]; then
  # A test named <suite>@<n> is one shard of test_<suite>.
  targets=()
  for t in $(printf '%s\n' $concurrent | sed 's/@.*//' | sort -u); do targets+=("test_$t"); done
  cmake --build build-tsan --target "${targets[@]}"
  TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 run_suite build-tsan -L concurrent
fi

if [ -d fuzz ]; then
  echo "== fuzz targets"
  cmake -S . -B build-fuzz -G Ninja -DCMAKE_C_COMPILER=clang-19 -DCMAKE_CXX_COMPILER=clang++-19 \
    -DKORVALUNE_FUZZ=ON -DKORVALUNE_TESTS=OFF -DKORVALUNE_BENCH=OFF \
    "-DKORVALUNE_SANITIZE=address;undefined" >/dev/null
  cmake --build build-fuzz --target fuzz_all
  for f in build-fuzz/fuzz/fuzz_*; do
    [ -x "$f" ] || continue
    name=$(basename "$f")
    corpus=fuzz/corpus/${name#fuzz_}
    mkdir -p "build-fuzz/corpus-$name"
    "$f" -max_total_time="${FUZZ_SECONDS:-60}" -timeout=10 "build-fuzz/corpus-$name" \
      $( [ -d "$corpus" ] && echo "$corpus" )
  done
fi
echo "== all tests passed"
