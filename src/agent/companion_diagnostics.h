// What this program tried when it brought the companion up: a ring of the last 100 launch
// events, each also logged, and a text snapshot for support (paths, the bridge configuration
// without its token, whether the bridge answers, the recent events).
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/format.h"
#include "base/hook.h"
#include "base/timefmt.h"

namespace korvalune::agent {

struct MavlinDiagnosticEvent {
  base::WallTime at;
  std::string text;
};

// Stores the event and logs "Mavlin companion 诊断: <text>".
void RecordMavlinCompanionEventText(std::string text);
template <class... Args>
void RecordMavlinCompanionEvent(std::string_view format, const Args&... args) {
  RecordMavlinCompanionEventText(base::Sprintf(format, args...));
}

// The stored events, oldest first.
std::vector<MavlinDiagnosticEvent> MavlinDiagnosticEventsSnapshot();

// The path of this program's executable; tests replace it.
base::Hook<base::Result<std::string>()>& SelfExecutableHook();

std::string BuildMavlinCompanionDiagnostics(std::string_view reason);
// Writes the snapshot to the log as one entry.
void DumpMavlinCompanionDiagnostics(std::string_view reason);

}  // namespace korvalune::agent
