/*
 * Keeps one optional string and a change counter under a single mutex, and hands out the
 * process-wide instance through a replaceable hook.
 */
#include "platform/pasteboard.h"

namespace korvalune::platform {

std::int64_t Pasteboard::ClearContents() {
  base::MutexLock lock(mu_);
  text_.reset();
  return ++change_count_;
}

bool Pasteboard::SetString(std::string_view text) {
  base::MutexLock lock(mu_);
  // Empty text is stored as a value too: GetString then gives an empty string, not nothing.
  text_ = std::string(text);
  ++change_count_;
  return true;
}

std::optional<std::string> Pasteboard::GetString() const {
  base::MutexLock lock(mu_);
  return text_;
}

std::int64_t Pasteboard::ChangeCount() const {
  base::MutexLock lock(mu_);
  return change_count_;
}

namespace {
Pasteboard& ProcessPasteboard() {
  static Pasteboard* board = new Pasteboard();  // lives to process end: any thread may use it
  return *board;
}
}  // namespace

base::Hook<Pasteboard&()> GeneralPasteboard{ProcessPasteboard};

}  // namespace korvalune::platform
