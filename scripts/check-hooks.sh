#!/usr/bin/env bash
# Checks that the process-wide hooks declared in src/**/*.h are exactly the ones the README's
# "The hooks that stay" table names, so a new hook is a decision someone wrote down.
set -euo pipefail
root=${1:-$(cd "$(dirname "$0")/.." && pwd)}
cd "$root"

# The hook names declared in headers: "base::Hook<...> Name;" or "base::Hook<...>& Name();",
# over one or more lines. Testing folders and the hook type itself aside.
declared=$(find src -name '*.h' -not -path '*/testing/*' -not -path 'src/base/hook.h' -print0 |
  xargs -0 awk '
    function emit() {
      sub(/\(\);.*$/, ";", line); sub(/[ \t]*[;{].*$/, "", line)
      n = split(line, w, /[ \t&>]+/); print w[n]; pending = 0 }
    pending { line = line " " $0; if (line ~ /[;{]/) emit(); next }
    /base::Hook</ && !/::Override/ { line = $0; pending = 1; if (line ~ /[;{]/) emit() }' | sort -u)

listed=$(sed -n '/^### The hooks that stay/,/^#/p' README.md | grep '^| `' |
  cut -d'|' -f2 | grep -o '`[A-Za-z_]*`' | tr -d '`' | sort -u)

status=0
while IFS= read -r name; do
  [ -n "$name" ] || continue
  echo "hooks: $name is declared but not in the README's table" >&2
  status=1
done < <(comm -23 <(echo "$declared") <(echo "$listed"))
while IFS= read -r name; do
  [ -n "$name" ] || continue
  echo "hooks: $name is in the README's table but not declared" >&2
  status=1
done < <(comm -13 <(echo "$declared") <(echo "$listed"))
[ "$status" -eq 0 ] && echo "hooks: clean"
exit "$status"
