#!/usr/bin/env bash
# Builds and runs the whole test suite: the layering and thread checks, a plain build (g++) and
# its suites, an AddressSanitizer + UndefinedBehaviorSanitizer build (clang, which also checks
# the lock annotations as it compiles) and its suites, a ThreadSanitizer build (clang) of the
# concurrent suites, clang's thread-safety analysis of the sources no clang build compiles (the
# benchmarks), and the fuzz targets for a bounded time. Fails when any of them fails.
#
# Stages that do not depend on each other run side by side in three lanes: plain, ASan/UBSan and
# TSan. The checks that need no other build (the benchmarks' lock analysis, the fuzz targets)
# run beside the X11 suites, which leave most of the cores idle. Each stage's output goes to
# build-logs/<stage>.log and is printed as one block when the stage ends, followed by "==
# <stage>: ok in <wall> s, cpu <user+sys> s" (or FAILED). The sanitizer suites take turns (one
# runs at a time) and the builds run at a low priority, so a build only takes the cores a suite
# leaves idle: many suites wait in
# real time, and they keep the machine they would have alone. The plain suites, which mostly
# wait, run as soon as their build is done. The sanitizer builds run at a higher priority than
# the plain build and the checks: their suites are the longer chain, and the plain build fills
# the cores they leave. KORVALUNE_CI_LANES=1 runs the lanes one after the other.
# KORVALUNE_TEST_REPORTS=<dir> keeps each suite's JSON report under <dir>/<stage>/
# (scripts/ci-time.sh counts the tests from them).
set -euo pipefail
cd "$(dirname "$0")/.."

jobs=$(nproc)
logs=build-logs
rm -rf "$logs"
mkdir -p "$logs"

# stage <name> <command...>: runs the command (a function or a program) with errexit on and
# its output in build-logs/<name>.log, then prints the block. Returns the command's status.
# Never call it where its status is tested (`stage ... || ...`): errexit would not hold inside.
stage() {
  local name=$1 start=$SECONDS status=0
  shift
  local log=$logs/$name.log
  echo "== $name: started"
  # In the background and waited for, so that errexit holds inside the stage's function
  # (bash ignores it in a function whose status is tested).
  (
    set -e
    trap 'times >"$log.times"' EXIT
    "$@"
  ) >"$log" 2>&1 &
  wait $! || status=$?
  local cpu
  cpu=$(awk '{ for (i = 1; i <= NF; i++) { split($i, t, /[ms]/); s += t[1] * 60 + t[2] } }
             END { printf "%d", s }' "$log.times" 2>/dev/null || echo "?")
  local verdict=ok
  [ "$status" -eq 0 ] || verdict=FAILED
  {
    flock 9
    cat "$log"
    echo "== $name: $verdict in $((SECONDS - start)) s, cpu ${cpu:-?} s"
  } 9>"$logs/.print"
  return "$status"
}

# The sanitizer suites take turns (`turn`: the lock below), the suites that mostly wait run
# `free`; builds run niced: the sanitizer builds at `first`, the others at `after`.
run_suite() {  # <turn|free> <build dir> <stage> <suites at once> <ctest args...>
  local lock=() dir=$2 name=$3 parallel=$4
  [ "$1" = free ] || lock=(flock "$logs/.suites")
  shift 4
  if [ -n "${KORVALUNE_TEST_REPORTS:-}" ]; then
    mkdir -p "$KORVALUNE_TEST_REPORTS/$name"
    export GTEST_OUTPUT="json:$(realpath "$KORVALUNE_TEST_REPORTS/$name")/"
  fi
  "${lock[@]}" ctest --test-dir "$dir" --output-on-failure -j "$parallel" "$@"
}
first=15
after=19
# The compilers' and linkers' heaps in huge pages, where the kernel gives them on request
# (transparent huge pages in "madvise" mode): clang and lld spend about an eighth less time in
# page faults and TLB misses. g++ keeps most of its memory outside malloc and gains nothing.
# Builds only: the suites keep the allocator they run with.
compiler_env=(env "GLIBC_TUNABLES=${GLIBC_TUNABLES:+$GLIBC_TUNABLES:}glibc.malloc.hugetlb=1")
build() { local priority=$1; shift; "${compiler_env[@]}" nice -n "$priority" cmake --build "$@"; }

# configure <build dir> <compiler or ""> <cmake args...>: a folder configured for another
# compiler before is configured afresh. An empty compiler keeps CMake's default (g++ here).
configure() {
  local dir=$1 cxx=$2
  shift 2
  local compiler=()
  if [ -n "$cxx" ]; then
    local cached
    cached=$(sed -n 's/^CMAKE_CXX_COMPILER:[A-Z]*=//p' "$dir/CMakeCache.txt" 2>/dev/null || true)
    if [ -n "$cached" ] && [ "$(realpath "$cached")" != "$(realpath "$(command -v "$cxx")")" ]; then
      rm -rf "$dir"
    fi
    compiler=("-DCMAKE_C_COMPILER=${cxx/clang++/clang}" "-DCMAKE_CXX_COMPILER=$cxx")
  fi
  cmake -S . -B "$dir" -G Ninja "${compiler[@]}" "${linker[@]}" "$@" >/dev/null
}
# lld links the large test binaries several times faster than the default linker.
linker=()
if command -v ld.lld >/dev/null; then linker=(-DKORVALUNE_LINKER=lld); fi

# Sanitizer builds: clang at -O0 with line tables only. Reports still name file and line, and
# clang compiles the Boost.Beast units several times faster than g++ does.
sanitizer_flags=(-DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG=-g1 -DCMAKE_C_FLAGS_DEBUG=-g1
                 -DKORVALUNE_BENCH=OFF)

install_codex_cli() {
  # The real Codex CLI the codex-cli suite talks to, cached in the build folder.
  scripts/install-codex-cli.sh build/codex-cli ||
    echo "warning: the Codex CLI could not be installed; the codex-cli suite skips"
}

plain_build() {
  # Tests on explicitly: scripts/run.sh configures the same folder without them. The benchmarks
  # are not built here (bench/README.md says how): nothing here runs them, and the benchmarks'
  # lock check below compiles every one of their sources.
  # Line tables only: the build links faster, and crash stacks still name file and line.
  configure build "" -DKORVALUNE_TESTS=ON -DKORVALUNE_BENCH=OFF \
    "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O2 -g1 -DNDEBUG" "-DCMAKE_C_FLAGS_RELWITHDEBINFO=-O2 -g1 -DNDEBUG"
  build $after build -j "$jobs"
}
# The X11 suites drive real windows through a window manager whose focus hand-over waits for the
# machine: they start once no sanitizer build runs at its higher priority (x11_tests), and share
# the machine with suites, which mostly wait, and with the plain build's last minutes and the
# checks, at the lowest priority.
# The plain suites mostly wait (the end-to-end scenarios speak in real time: three shards of about
# two minutes each; the stage keeps about a fifth of its cores busy): twice as many run at once as
# there are cores, beside whatever else runs. The sanitizer suites use their cores.
plain_tests() { run_suite free build plain $((jobs * 2)) -LE x11; }

# No build here compiles the benchmarks: clang's lock analysis compiles their sources (syntax
# only, warnings as errors), which also keeps them building.
bench_thread_safety() { JOBS=$jobs "${compiler_env[@]}" nice -n $after scripts/thread-safety.sh bench/; }

# The sanitizers' reports name functions and lines through llvm-symbolizer (clang 19's runtime
# does not find the packaged one by itself).
symbolizer=$(command -v llvm-symbolizer || true)
san_common=${symbolizer:+external_symbolizer_path=$symbolizer}
asan_options="detect_leaks=1:abort_on_error=1${san_common:+:$san_common}"
ubsan_options="print_stacktrace=1${san_common:+:$san_common}"

asan_build() {
  configure build-asan clang++-19 "${sanitizer_flags[@]}" "-DKORVALUNE_SANITIZE=address;undefined"
  build $first build-asan -j "$jobs"
}
# Half as many again as there are cores: their three end-to-end shards, the longest suites,
# mostly wait for speech played in real time (at one per core they used three quarters of a core
# each); the X11 stage waits for these suites.
asan_tests() {
  ASAN_OPTIONS=$asan_options UBSAN_OPTIONS=$ubsan_options \
    run_suite turn build-asan asan $((jobs * 3 / 2 > 0 ? jobs * 3 / 2 : 1)) -LE x11
}
# The X11 suites do not take turns with the sanitizer suites. Each test has an X server and a
# window manager of its own, and mostly waits for the speech it plays in real time: twice as many
# entries run at once as there are cores (at most eight: each entry also brings its buses and
# applications, Firefox among them, and sixteen at once under the sanitizers outran eight cores).
# The entries of both builds come from one queue, the longest first (their CTest COST), so no
# slot idles while either build has an entry left: the ASan/UBSan build's as soon as its suites
# are done, the plain build's once that build is (both once no sanitizer build runs beside
# them). Split between two fixed stages, three plain and one ASan/UBSan slot on two cores, the
# ASan/UBSan entries ran one at a time for five minutes after the plain ones had ended
# (docs/ci.md). A failed entry is named with its failed tests, or the test it ended in
# (x11_report).
x11_parallel=$((jobs * 2 < 8 ? jobs * 2 : 8))
asan='' tsan='' plain=''  # the lanes' pids, once started
# x11_gate <plain|asan>: whether that build's X11 entries may start (ready), may later (wait), or
# never will (gone: its lane ended without marking what they need).
x11_gate() {
  local need=plain-build pid=$plain
  [ "$1" = plain ] || { need=asan-tests; pid=$asan; }
  if [ ! -e "$logs/$need.done" ]; then
    if kill -0 "$pid" 2>/dev/null; then echo wait; else echo gone; fi
    return
  fi
  local m
  for m in asan-build:$asan tsan-build:$tsan; do
    if [ ! -e "$logs/${m%%:*}.done" ] && kill -0 "${m#*:}" 2>/dev/null; then
      echo wait
      return
    fi
  done
  echo ready
}
# x11_next: takes the longest entry that may start off the queue and prints it ("<build dir>
# <build> <entry>"); prints "wait" when none may start yet, nothing when none is left.
x11_next() {
  local gate_plain gate_asan pick="" cost dir build entry gate rest=()
  gate_plain=$(x11_gate plain)
  gate_asan=$(x11_gate asan)
  while read -r cost dir build entry; do
    gate=$gate_plain
    [ "$build" = plain ] || gate=$gate_asan
    [ "$gate" != gone ] || continue
    if [ -z "$pick" ] && [ "$gate" = ready ]; then
      pick="$dir $build $entry"
    else
      rest+=("$cost $dir $build $entry")
    fi
  done <"$logs/x11.queue"
  printf '%s\n' "${rest[@]+"${rest[@]}"}" | sed '/^$/d' >"$logs/x11.queue"
  if [ -n "$pick" ]; then echo "$pick"; elif [ ${#rest[@]} -gt 0 ]; then echo wait; fi
}
x11_worker() {
  local next dir build entry status=0
  while :; do
    next=$({ flock 8; x11_next; } 8>"$logs/x11.queue.lock")
    [ -n "$next" ] || break
    if [ "$next" = wait ]; then sleep 2; continue; fi
    read -r dir build entry <<<"$next"
    local out=$logs/x11/$entry.$build.out
    if [ "$build" = asan ]; then
      ASAN_OPTIONS=$asan_options UBSAN_OPTIONS=$ubsan_options \
        run_suite free "$dir" x11 1 -L x11 -R "^$entry\$" >"$out" 2>&1 || status=1
    else
      run_suite free "$dir" x11 1 -L x11 -R "^$entry\$" >"$out" 2>&1 || status=1
    fi
    { flock 9; sed "s/^/[$build] /" "$out"; } 9>"$logs/x11.print"
  done
  return $status
}
x11_tests() {
  mkdir -p "$logs/x11"
  local dir build
  for dir in build build-asan; do
    build=plain
    [ "$dir" = build ] || build=asan
    # A build whose lane failed before it was configured lists nothing.
    { ctest --test-dir "$dir" --show-only=json-v1 -L x11 2>/dev/null || echo '{"tests": []}'; } |
      jq -r --arg dir "$dir" --arg build "$build" '.tests[] |
        "\([.properties[] | select(.name == "COST") | .value][0] // 0) \($dir) \($build) \(.name)"'
  done | sort -k1,1nr >"$logs/x11.queue"
  local workers=() status=0 i
  for ((i = 0; i < x11_parallel; i++)); do
    x11_worker &
    workers+=($!)
  done
  for i in "${workers[@]}"; do wait "$i" || status=1; done
  cat "$logs"/x11/*.out >"$logs/x11.all" 2>/dev/null || true
  x11_report "$logs/x11.all"
  return $status
}
# x11_report <ctest output>: for each entry that failed, the tests that failed in it, or, when it
# ended before any test could fail (a crash, a stall, the time-out), the last test it started.
x11_report() {
  awk '
    function report() {
      if (entry == "") return
      if (failed != "") print "== failed X11 entry " entry ": failed:" failed
      else print "== failed X11 entry " entry ": ended in " (last == "" ? "no test" : last)
    }
    /Test +#[0-9]+: / {
      report()
      entry = ""; last = ""; failed = ""; delete seen
      if ($0 ~ /\*\*\*/) { entry = $0; sub(/.*Test +#[0-9]+: /, "", entry); sub(/ .*/, "", entry) }
      next
    }
    entry != "" && /^\[ RUN      \] / { last = $4 }
    entry != "" && /^\[  FAILED  \] [^ ]+\.[^ ]+/ { if (!($4 in seen)) { seen[$4] = 1; failed = failed " " $4 } }
    END { report() }
  ' "$1"
}

tsan_build() {
  configure build-tsan clang++-19 "${sanitizer_flags[@]}" -DKORVALUNE_SANITIZE=thread
  # Only the concurrent suites. A test named <suite>@<n> is one shard of test_<suite>.
  local concurrent targets=()
  concurrent=$(ctest --test-dir build-tsan -N -L concurrent | sed -n 's/^ *Test *#[0-9]*: *//p')
  for t in $(printf '%s\n' $concurrent | sed 's/@.*//' | sort -u); do targets+=("test_$t"); done
  [ ${#targets[@]} -eq 0 ] || build $first build-tsan -j "$jobs" --target "${targets[@]}"
}
tsan_tests() {
  TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1${san_common:+:$san_common} run_suite turn build-tsan tsan "$jobs" -L concurrent
}

# The fuzz target and the libraries it reaches at -O1, as libFuzzer's own examples build them:
# a third less compiling than -O2 (the base library's batch 17 against 26 s), for a run of
# seconds.
fuzz() {
  configure build-fuzz clang++-19 -DKORVALUNE_FUZZ=ON -DKORVALUNE_TESTS=OFF -DKORVALUNE_BENCH=OFF \
    "-DKORVALUNE_SANITIZE=address;undefined" \
    "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O1 -g1 -DNDEBUG" "-DCMAKE_C_FLAGS_RELWITHDEBINFO=-O1 -g1 -DNDEBUG"
  build $after build-fuzz -j "$jobs" --target fuzz_all
  local f name corpus
  for f in build-fuzz/fuzz/fuzz_*; do
    [ -x "$f" ] || continue
    name=$(basename "$f")
    corpus=fuzz/corpus/${name#fuzz_}
    mkdir -p "build-fuzz/corpus-$name"
    # The dictionary libFuzzer recommends at the end is left out of the log (pipefail keeps the
    # fuzzer's status).
    ASAN_OPTIONS=$san_common nice -n $after "$f" -max_total_time="${FUZZ_SECONDS:-30}" -timeout=10 \
      "build-fuzz/corpus-$name" \
      $( [ -d "$corpus" ] && echo "$corpus" ) 2>&1 |
      sed '/^###### Recommended dictionary/,/^###### End of recommended dictionary/d'
  done
}

# A lane is started in the background: errexit then ends it at its first failed stage (bash
# ignores errexit in a function whose status is tested, so a lane is never called that way).
plain_lane() {
  stage plain-build plain_build
  # Everything of this lane but its suites is done: the X11 stage may start once the other
  # lanes are done too.
  touch "$logs/plain-build.done"
  stage plain-tests plain_tests
}
# Each lane marks what it has done (build-logs/<stage>.done) for the X11 stages to wait for.
asan_lane() {
  stage asan-build asan_build
  touch "$logs/asan-build.done"
  stage asan-tests asan_tests
  touch "$logs/asan-tests.done"
}
tsan_lane() {
  stage tsan-build tsan_build
  touch "$logs/tsan-build.done"
  stage tsan-tests tsan_tests
}
# The checks (niced) start once every build the X11 stage waits for is done, and run beside it:
# they fill the cores its entries leave idle (they mostly wait) instead of holding back the
# plain build, which the X11 stage waits for.
run_checks() {
  stage thread-safety bench_thread_safety
  if [ -d fuzz ]; then stage fuzz fuzz; fi
}

start=$SECONDS
stage dependencies scripts/install-deps.sh test
stage codex-cli install_codex_cli
export KORVALUNE_CODEX_CLI="$PWD/build/codex-cli/node_modules/.bin/codex"
stage layering scripts/check-layers.sh
stage threads scripts/check-threads.sh
stage hooks scripts/check-hooks.sh

status=0
lanes=(asan_lane tsan_lane plain_lane)
# await <marker> <pid>: until the lane `pid` has marked <marker> done, or has ended without
# (failed); whether it has.
await() {
  while [ ! -e "$logs/$1.done" ] && kill -0 "$2" 2>/dev/null; do sleep 1; done
  [ -e "$logs/$1.done" ]
}
if [ "${KORVALUNE_CI_LANES:-4}" -ge 2 ]; then
  "${lanes[0]}" & asan=$!
  "${lanes[1]}" & tsan=$!
  "${lanes[2]}" & plain=$!
  # The X11 stage once either build's entries may start (x11_gate), the checks once every build
  # is done.
  while [ ! -e "$logs/asan-tests.done" ] && [ ! -e "$logs/plain-build.done" ] &&
    { kill -0 $asan 2>/dev/null || kill -0 $plain 2>/dev/null; }; do
    sleep 1
  done
  stage x11-tests x11_tests & x11=$!
  checks=()
  if await asan-build $asan && await tsan-build $tsan && await plain-build $plain; then
    run_checks & checks+=($!)
  fi
  for pid in $asan $tsan $plain $x11 "${checks[@]}"; do wait "$pid" || status=1; done
else
  for lane in "${lanes[@]}" run_checks; do
    "$lane" &
    wait $! || status=1
    [ "$status" -eq 0 ] || break
  done
  if [ "$status" -eq 0 ]; then
    stage x11-tests x11_tests &
    wait $! || status=1
  fi
fi
if [ "$status" -ne 0 ]; then
  echo "== FAILED after $((SECONDS - start)) s (logs in $logs/)"
  exit 1
fi
echo "== all tests passed in $((SECONDS - start)) s"
