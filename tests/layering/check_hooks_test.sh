#!/usr/bin/env bash
# The hook check must report each hook hook_fixture/ declares but does not list (declared with
# or without "base::", inside src/base too) and each it lists but does not declare, nothing else
# (comments, parameters, Override members, testing folders, another section's table), and pass
# the repository itself.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
check=$here/../../scripts/check-hooks.sh

if out=$("$check" "$here/hook_fixture" 2>&1); then
  echo "the check passed a tree whose hooks differ from its list:"; echo "$out"; exit 1
fi
expected="hooks: BareInBase is declared but not in docs/architecture.md's list
hooks: UsingHook is declared but not in docs/architecture.md's list
hooks: Stale is in docs/architecture.md's list but not declared"
if [ "$out" != "$expected" ]; then
  echo "unexpected report:"; echo "$out"; echo "expected:"; echo "$expected"; exit 1
fi

"$check"
