#!/usr/bin/env bash
# The layering check must report each violation planted in fixture/ (and only those) and pass
# the repository itself. fixture/src/mid holds nested layers (mid/base below mid/top, both below
# mid): an include up between them, into their parent, and a folder of mid left unlisted.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
check=$here/../../scripts/check-layers.sh

if out=$("$check" "$here/fixture" 2>&1); then
  echo "the check passed a tree with violations:"; echo "$out"; exit 1
fi
expected='src/stray: not listed in cmake/layers.txt
src/mid/loose: not listed in cmake/layers.txt
src/low/low.h:4: src/low includes "high/high.h" from src/high, which is above it in cmake/layers.txt
src/low/low.h:5: "../high/high.h" climbs out of its folder
src/low/low.h:6: product code includes the testing header "low/testing/fake.h"
src/low/low.h:7: src/low includes "mid/base/base.h" from src/mid/base, which is above it in cmake/layers.txt
src/mid/base/base.h:3: src/mid/base includes "mid/top/top.h" from src/mid/top, which is above it in cmake/layers.txt
src/mid/top/top.h:3: src/mid/top includes "mid/mid.h" from src/mid, which is above it in cmake/layers.txt'
if [ "$out" != "$expected" ]; then
  echo "unexpected report:"; echo "$out"; echo "expected:"; echo "$expected"; exit 1
fi

"$check"
