#!/usr/bin/env bash
# The thread check must report each thread started and each Sleep loop in thread_fixture/
# outside src/base/ (and only those) and pass the repository itself.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
check=$here/../../scripts/check-threads.sh

if out=$("$check" "$here/thread_fixture" 2>&1); then
  echo "the check passed a tree with threads and Sleep loops outside src/base/:"; echo "$out"; exit 1
fi
got=$(sed -E 's/: (starts a thread|sleeps in a loop).*//' <<<"$out")
expected='src/low/low.cpp:5
src/low/low.cpp:6
src/low/low.cpp:7
src/low/poll.cpp:3
src/low/poll.cpp:10
src/low/poll.cpp:19'
if [ "$got" != "$expected" ]; then
  echo "unexpected report:"; echo "$out"; echo "expected lines:"; echo "$expected"; exit 1
fi

"$check"
