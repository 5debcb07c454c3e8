#!/usr/bin/env bash
# Measures .ci/run the way CI meets it: a fresh clone of a commit, pinned to two cores
# (taskset; nproc follows it), with a compiler cache of its own that starts empty, as on CI's
# fresh machine (.ci/run decides whether the builds use it). Prints the wall
# and CPU (user + sys) time of every stage, the dependency installs and the Codex CLI install
# included, and the tests each stage ran.
#
#   scripts/ci-time.sh [--cores <list>|all] [--keep] [commit]
#
# --cores takes taskset's list (default 0,1); "all" runs unpinned on every core. The commit
# defaults to HEAD: commit what you measure. The clone lives in a temporary folder under
# $TMPDIR (default /tmp), removed at the end unless --keep; the run's whole output is kept there
# as run.log while it runs.
set -euo pipefail
repo=$(cd "$(dirname "$0")/.." && pwd)

cores=0,1
keep=false
commit=HEAD
while [ $# -gt 0 ]; do
  case $1 in
    --cores) cores=$2; shift 2 ;;
    --keep) keep=true; shift ;;
    -h|--help) sed -n '2,13p' "$0"; exit 0 ;;
    *) commit=$1; shift ;;
  esac
done
commit=$(git -C "$repo" rev-parse --verify "$commit^{commit}")

work=$(mktemp -d "${TMPDIR:-/tmp}/korvalune-ci.XXXXXX")
cleanup() { $keep || rm -rf "$work"; }
trap cleanup EXIT

git clone -q --no-checkout "$repo" "$work/src"
git -C "$work/src" checkout -q "$commit"

pin=()
[ "$cores" = all ] || pin=(taskset -c "$cores")
echo "ci-time: $(git -C "$work/src" log -1 --format='%h %s' "$commit")"
echo "ci-time: fresh clone in $work/src, cores: $cores ($("${pin[@]}" nproc) for nproc)," \
     "empty compiler cache, load before start: $(cut -d' ' -f1-3 /proc/loadavg)"

status=0
(
  cd "$work/src"
  unset CCACHE_DISABLE
  export CCACHE_DIR="$work/ccache" KORVALUNE_TEST_REPORTS="$work/reports"
  exec "${pin[@]}" .ci/run
) >"$work/run.log" 2>&1 || status=$?

# Stage lines: "== <stage>: ok in <wall> s, cpu <cpu> s".
echo
printf '%-14s %-7s %8s %8s  %s\n' stage result wall_s cpu_s tests
total_cpu=0
while read -r name verdict wall cpu; do
  [ "$cpu" = "?" ] || total_cpu=$((total_cpu + cpu))
  tests=""
  case $name in
    *-tests)
      # The X11 stage runs each entry on its own: the sum of its runs.
      ctests=$(sed -n 's/.*tests passed, [0-9]* tests failed out of \([0-9]*\)/\1/p' \
               "$work/src/build-logs/$name.log" | awk '{ s += $1 } END { if (NR) print s }')
      suite=${name%-tests}
      report=$work/reports/$suite
      if compgen -G "$report/*.json" >/dev/null; then
        # Each test binary's JSON report: the test cases it ran, and those it skipped.
        read -r ran skipped < <(jq -rs '[.[].testsuites[].testsuite[]]
            | "\(map(select(.result == "COMPLETED")) | length) \(map(select(.result == "SKIPPED")) | length)"' \
            "$report"/*.json)
        tests="${ctests:-?} ctest tests, $ran test cases run, $skipped skipped"
      fi ;;
    thread-safety)
      tests=$(sed -n 's/^thread-safety: clean (\(.*\))/\1/p' "$work/src/build-logs/$name.log") ;;
    fuzz)
      tests="$(grep -c '^Done [0-9]* runs' "$work/src/build-logs/$name.log" || true) fuzz targets run" ;;
  esac
  printf '%-14s %-7s %8s %8s  %s\n' "$name" "$verdict" "$wall" "$cpu" "$tests"
done < <(sed -n 's/^== \([^ ]*\): \(ok\|FAILED\) in \([0-9]*\) s, cpu \([0-9?]*\) s$/\1 \2 \3 \4/p' "$work/run.log")
echo "CPU of all stages: $total_cpu s"
echo
tail -1 "$work/run.log"
echo "ci-time: load at the end: $(cut -d' ' -f1-3 /proc/loadavg)"
if [ "$status" -ne 0 ]; then
  keep=true
  echo "ci-time: .ci/run failed (status $status); its output: $work/run.log"
fi
exit "$status"
