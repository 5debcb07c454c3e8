#!/usr/bin/env bash
# Fails when a folder under src/ includes a header of a folder above it in cmake/layers.txt,
# when product code includes a testing header (*/testing/*), when an include climbs out of its
# folder ("../"), or when a folder is missing from the list. Headers generated into the build
# tree (the build identity) are below every folder. The build enforces the same order
# for links (cmake/Korvalune.cmake); this catches the includes with a clear message.
#
#   scripts/check-layers.sh [source root]    (default: the repository)
set -euo pipefail
root=${1:-$(cd "$(dirname "$0")/.." && pwd)}
cd "$root"

layers=$(grep -E '^[a-z_]+$' cmake/layers.txt)

status=0
for dir in src/*/; do
  folder=$(basename "$dir")
  if ! grep -qx "$folder" <<<"$layers"; then
    echo "src/$folder: not listed in cmake/layers.txt" >&2
    status=1
  fi
done

# Every quoted include under src/, as file:line:text.
grep -rnE --include='*.h' --include='*.cpp' --include='*.inc' '^[[:space:]]*#[[:space:]]*include[[:space:]]*"' src |
  awk -v layers="$layers" '
    BEGIN {
      n = split(layers, names, "\n")
      for (i = 1; i <= n; i++) rank[names[i]] = i
      bad = 0
    }
    {
      file = $0; sub(/:.*/, "", file)
      rest = substr($0, length(file) + 2)
      line = rest; sub(/:.*/, "", line)
      header = rest; sub(/^[^"]*"/, "", header); sub(/".*/, "", header)
      split(file, parts, "/")           # src, folder, ...
      folder = parts[2]
      target = header; sub(/\/.*/, "", target)
      where = file ":" line ": "
      if (header ~ /(^|\/)\.\.\//) {
        print where "\"" header "\" climbs out of its folder"; bad = 1
      }
      if (header ~ /\/testing\// && file !~ /\/testing\//) {
        print where "product code includes the testing header \"" header "\""; bad = 1
      }
      if ((folder in rank) && (target in rank) && rank[target] > rank[folder] &&
          (getline unused < ("src/" header)) >= 0) {
        close("src/" header)
        print where "src/" folder " includes \"" header "\" from src/" target \
              ", which is above it in cmake/layers.txt"; bad = 1
      }
    }
    END { exit bad }
  ' >&2 || status=1

if [ "$status" -eq 0 ]; then echo "layers: clean"; fi
exit "$status"
