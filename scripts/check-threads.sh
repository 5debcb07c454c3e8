#!/usr/bin/env bash
# Fails when code under src/ outside src/base/ starts a thread of its own: std::thread,
# std::jthread, std::async or pthread_create. Work runs on base's runners instead (docs/architecture.md,
# "Running work"): a Sequence, a BlockingPool, or a NamedThread for a loop that owns a thread for
# its whole life. Naming a thread's identity (std::thread::id) is not starting one. Comments are
# not read. tests/ and bench/ drive the code from threads of their own and are not checked.
#
#   scripts/check-threads.sh [source root]    (default: the repository)
set -euo pipefail
root=${1:-$(cd "$(dirname "$0")/.." && pwd)}
cd "$root"

# Files allowed to start threads themselves, one per line as "path: reason". Keep it short.
exceptions='
'

status=0
while IFS= read -r hit; do
  file=${hit%%:*}
  if grep -q "^$file: " <<<"$exceptions"; then continue; fi
  echo "$hit" >&2
  status=1
done < <(
  grep -rnE --include='*.h' --include='*.cpp' --include='*.inc' \
    'std::(thread|jthread|async)\b|pthread_create' src 2>/dev/null |
    awk '{
      file = $0; sub(/:.*/, "", file)
      if (file ~ /^src\/base\//) next
      rest = substr($0, length(file) + 2)
      line = rest; sub(/:.*/, "", line)
      code = substr(rest, length(line) + 2)
      sub(/\/\/.*/, "", code)                        # comments are not code
      gsub(/std::thread::id/, "", code)              # a thread identity starts nothing
      if (code ~ /std::(thread|jthread|async)([^A-Za-z0-9_]|$)|pthread_create/)
        print file ":" line ": starts a thread outside src/base/ (use base::Sequence, " \
              "base::BlockingPool or base::NamedThread):" code
    }'
)
if [ "$status" -eq 0 ]; then echo "threads: clean"; fi
exit "$status"
