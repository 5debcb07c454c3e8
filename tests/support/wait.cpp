/*
 * Keeps a process-wide table of the waits under way: a WaitNote enters its text and start time
 * when made and takes them out when destroyed, and WaitsUnderWay lists what is there with the time
 * each has taken.
 */
#include "support/wait.h"

#include <cstdio>
#include <map>

namespace korvalune::test {

namespace {

struct Under {
  std::string what;
  std::chrono::steady_clock::time_point since;
};

std::mutex& NotesMu() {
  static std::mutex mu;
  return mu;
}
// Callers hold NotesMu() for as long as they use the map.
std::map<std::uint64_t, Under>& Notes() {
  static auto* notes = new std::map<std::uint64_t, Under>;  // read by a watchdog at exit too
  return *notes;
}

}  // namespace

WaitNote::WaitNote(std::string_view what) {
  static std::uint64_t next = 0;
  std::lock_guard lock(NotesMu());
  id_ = ++next;
  Notes().emplace(id_, Under{std::string(what), std::chrono::steady_clock::now()});
}

WaitNote::~WaitNote() {
  std::lock_guard lock(NotesMu());
  Notes().erase(id_);
}

std::vector<std::string> WaitsUnderWay() {
  const auto now = std::chrono::steady_clock::now();
  std::vector<std::string> out;
  std::lock_guard lock(NotesMu());
  // Ids only grow, so the map's order puts the oldest note first; 1500 ms reads "(for 1.5 s)".
  for (const auto& [id, w] : Notes()) {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now - w.since).count();
    char took[32];
    std::snprintf(took, sizeof took, " (for %.1f s)", static_cast<double>(ms) / 1000);
    out.push_back(w.what + took);
  }
  return out;
}

}  // namespace korvalune::test
