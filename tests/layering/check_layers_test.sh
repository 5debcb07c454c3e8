#!/usr/bin/env bash
# The layering check must report each violation planted in fixture/ (and only those) and pass
# the repository itself.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
check=$here/../../scripts/check-layers.sh

if out=$("$check" "$here/fixture" 2>&1); then
  echo "the check passed a tree with violations:"; echo "$out"; exit 1
fi
expected='src/stray: not listed in cmake/layers.txt
src/low/low.h:4: src/low includes "high/high.h" from src/high, which is above it in cmake/layers.txt
src/low/low.h:5: "../high/high.h" climbs out of its folder
src/low/low.h:6: product code includes the testing header "low/testing/fake.h"'
if [ "$out" != "$expected" ]; then
  echo "unexpected report:"; echo "$out"; echo "expected:"; echo "$expected"; exit 1
fi

"$check"
