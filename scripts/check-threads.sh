#!/usr/bin/env bash
# Fails when code under src/ outside src/base/ starts a thread of its own: std::thread,
# std::jthread, std::async or pthread_create. Work runs on base's runners instead (docs/architecture.md,
# "Running work"): a Sequence, a BlockingPool, or a NamedThread for a loop that owns a thread for
# its whole life. Naming a thread's identity (std::thread::id) is not starting one. Comments are
# not read. tests/ and bench/ drive the code from threads of their own and are not checked.
#
# Fails too on a Sleep loop outside src/base/: a call of a clock's Sleep or of a thread sleep
# (sleep_for, sleep_until, usleep, nanosleep) in the condition or the body of a for, while or do
# loop. Timed work runs as tasks of a Sequence instead (PostDelayed, base::RepeatingTask), and
# recurring blocking checks as a base::BlockingRepeatingTask (its runs on a BlockingPool). Loops
# are found by counting braces line by line.
#
#   scripts/check-threads.sh [source root]    (default: the repository)
set -euo pipefail
root=${1:-$(cd "$(dirname "$0")/.." && pwd)}
cd "$root"

# Files allowed to start threads themselves, one per line as "path: reason". Keep it short.
exceptions='
'

# Files allowed a Sleep loop, one per line as "path: reason".
sleep_exceptions='
src/agent/companion_launcher.cpp: waits for the companion'"'"'s bridge file while its child runs
src/core/link/device_session_arbitration.cpp: the bounded pause of the receiver proof inside one monitor step, on the sequence and clock of the monitor
src/device/dongle24g_transport.cpp: the voice reader'"'"'s pause after a failed read
src/platform/dbus/atspi.cpp: the pause between the attempts of a query a busy application answered late, within its bound
src/platform/dbus/screen_lock.cpp: waits for the session to report itself locked
src/platform/hid/testing/fake_receiver.cpp: a fake device'"'"'s real-time pacing
src/platform/x11/x11_desktop.cpp: waits for spare key codes to be free again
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

while IFS= read -r hit; do
  file=${hit%%:*}
  if grep -q "^$file: " <<<"$sleep_exceptions"; then continue; fi
  echo "$hit" >&2
  status=1
done < <(
  find src \( -name '*.h' -o -name '*.cpp' -o -name '*.inc' \) -not -path 'src/base/*' 2>/dev/null |
    sort | xargs -r awk '
      FNR == 1 { depth = 0; n = 0; pending = 0; incomment = 0 }
      {
        code = $0
        if (incomment) {
          if (code !~ /\*\//) next
          sub(/.*\*\//, "", code); incomment = 0
        }
        gsub(/\/\*([^*]|\*[^\/])*\*\//, "", code)
        if (code ~ /\/\*/) { sub(/\/\*.*/, "", code); incomment = 1 }
        gsub(/"([^"\\]|\\.)*"/, "\"\"", code)             # literals are not code
        gsub(/\047([^\047\\]|\\.)*\047/, "\047 \047", code)
        sub(/\/\/.*/, "", code)                            # nor are comments
        loop = code ~ /(^|[^A-Za-z0-9_])(for|while)[ \t]*\(/ &&
               code !~ /^[ \t]*}[ \t]*while[ \t]*\(.*\)[ \t]*;/   # a do loop'"'"'s tail
        loop = loop || code ~ /(^|[^A-Za-z0-9_])do[ \t]*(\{|$)/
        sleeps = code ~ /(^|[^A-Za-z0-9_])(Sleep|sleep_for|sleep_until|usleep|nanosleep)[ \t]*\(/
        if (sleeps && (n > 0 || loop))
          print FILENAME ":" FNR ": sleeps in a loop outside src/base/ (use base::Sequence " \
                "tasks: PostDelayed or base::RepeatingTask):" code
        opens = gsub(/\{/, "{", code); closes = gsub(/\}/, "}", code)
        if ((loop || pending) && opens > 0) { stack[++n] = depth + 1; pending = 0 }
        else if (loop) pending = 1
        depth += opens - closes
        while (n > 0 && depth < stack[n]) n--
      }'
)
if [ "$status" -eq 0 ]; then echo "threads: clean"; fi
exit "$status"
