#!/usr/bin/env bash
# Checks that the process-wide hooks declared in src/**/*.h are exactly the ones the table of
# docs/architecture.md's "The hooks that stay" names, so a new hook is a decision someone wrote
# down.
#
# A declaration is a statement that begins with the hook type, "base::Hook<...>" or "Hook<...>"
# (inside namespace base), perhaps after extern, static or inline, and names a variable
# ("extern base::Hook<...> Name;") or a function that returns one ("Hook<...>& Name();"), over
# one or more lines. Comments are not read; testing folders are not checked (their hooks belong
# to tests). A Hook that is not the statement's start (a parameter, a member's Override) declares
# nothing.
#
#   scripts/check-hooks.sh [source root]    (default: the repository)
set -euo pipefail
root=${1:-$(cd "$(dirname "$0")/.." && pwd)}
cd "$root"
doc=docs/architecture.md

declared=$(find src -name '*.h' -not -path '*/testing/*' -print0 | sort -z |
  xargs -0 -r awk '
    function emit(    rest, depth, i, c, name) {
      pending = 0
      rest = stmt; sub(/^.*Hook</, "", rest)          # "base::" and the rest of the prefix
      gsub(/->/, "  ", rest)                            # a trailing return type is no bracket
      depth = 1
      for (i = 1; i <= length(rest) && depth > 0; i++) {
        c = substr(rest, i, 1)
        if (c == "<") depth++
        else if (c == ">") depth--
      }
      if (depth > 0) return
      rest = substr(rest, i)
      if (rest ~ /^[ \t]*::/) return                   # Hook<...>::Override and the like
      sub(/^[ \t&*]*/, "", rest)
      if (!match(rest, /^[A-Za-z_][A-Za-z0-9_]*/)) return
      name = substr(rest, 1, RLENGTH)
      if (name == "const") return
      print name
    }
    FNR == 1 { pending = 0; incomment = 0 }
    {
      code = $0
      if (incomment) {
        if (code !~ /\*\//) next
        sub(/^.*\*\//, "", code); incomment = 0
      }
      gsub(/\/\*([^*]|\*[^\/])*\*\//, "", code)
      if (code ~ /\/\*/) { sub(/\/\*.*/, "", code); incomment = 1 }
      gsub(/"([^"\\]|\\.)*"/, "\"\"", code)             # literals are not code
      sub(/\/\/.*/, "", code)                            # nor are comments
      if (pending) {
        stmt = stmt " " code; lines++
        if (stmt ~ /[;{]/ || lines > 8) emit()
        next
      }
      if (code ~ /^[ \t]*((extern|static|inline)[ \t]+)*(::)?((korvalune::)?base::)?Hook</) {
        stmt = code; lines = 1; pending = 1
        if (stmt ~ /[;{]/) emit()
      }
    }' | sort -u)

listed=$(sed -n '/^## The hooks that stay/,/^## /p' "$doc" 2>/dev/null | grep '^| `' |
  cut -d'|' -f2 | grep -o '`[A-Za-z_][A-Za-z0-9_]*`' | tr -d '`' | sort -u || true)

status=0
while IFS= read -r name; do
  [ -n "$name" ] || continue
  echo "hooks: $name is declared but not in $doc's list" >&2
  status=1
done < <(comm -23 <(echo "$declared") <(echo "$listed"))
while IFS= read -r name; do
  [ -n "$name" ] || continue
  echo "hooks: $name is in $doc's list but not declared" >&2
  status=1
done < <(comm -13 <(echo "$declared") <(echo "$listed"))
[ "$status" -eq 0 ] && echo "hooks: clean"
exit "$status"
