#!/usr/bin/env bash
# Fails when a folder under src/ includes a header of a folder above it in cmake/layers.txt,
# when product code includes a testing header (*/testing/*), when an include climbs out of its
# folder ("../"), or when a folder is missing from the list. A nested folder listed there
# ("core/voice") is a layer of its own; once one folder of a parent is listed, every folder of
# that parent (but testing/) must be. A file or header belongs to the deepest listed folder
# that holds it. Headers generated into the build tree (the build identity) are below every
# folder. The build enforces the same order for links (cmake/Korvalune.cmake); this catches
# the includes with a clear message.
#
#   scripts/check-layers.sh [source root]    (default: the repository)
set -euo pipefail
root=${1:-$(cd "$(dirname "$0")/.." && pwd)}
cd "$root"

layers=$(grep -E '^[a-z0-9_]+(/[a-z0-9_]+)*$' cmake/layers.txt)

status=0
for dir in src/*/; do
  folder=$(basename "$dir")
  if ! grep -qx "$folder" <<<"$layers"; then
    echo "src/$folder: not listed in cmake/layers.txt" >&2
    status=1
  fi
done
# The parents of nested layers: each of their folders is a layer too.
for parent in $(grep / <<<"$layers" | sed 's|/[^/]*$||' | sort -u); do
  for dir in src/"$parent"/*/; do
    [ -d "$dir" ] || continue
    folder=${dir#src/}; folder=${folder%/}
    if [ "$(basename "$folder")" != testing ] && ! grep -qx "$folder" <<<"$layers"; then
      echo "src/$folder: not listed in cmake/layers.txt" >&2
      status=1
    fi
  done
done

# Every quoted include under src/, as file:line:text, in file and line order.
grep -rnE --include='*.h' --include='*.cpp' --include='*.inc' '^[[:space:]]*#[[:space:]]*include[[:space:]]*"' src |
  LC_ALL=C sort -t: -k1,1 -k2,2n |
  awk -v layers="$layers" '
    # The deepest listed folder holding <path> (a path under src/ ending in a file name), or "".
    function layer_of(path,   dir) {
      dir = path
      while (sub(/\/[^\/]*$/, "", dir)) {
        if (dir in rank) return dir
      }
      return ""
    }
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
      folder = layer_of(substr(file, 5))   # past "src/"
      target = layer_of(header)
      where = file ":" line ": "
      if (header ~ /(^|\/)\.\.\//) {
        print where "\"" header "\" climbs out of its folder"; bad = 1
      }
      if (header ~ /\/testing\// && file !~ /\/testing\//) {
        print where "product code includes the testing header \"" header "\""; bad = 1
      }
      if (folder != "" && target != "" && rank[target] > rank[folder] &&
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
