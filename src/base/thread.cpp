/*
 * Ends and names threads, and runs tasks so that whatever one throws reaches a single process-wide
 * hook.
 */
#include "base/thread.h"

#include <pthread.h>

namespace korvalune::base {

void JoinOrDetach(std::thread& t) {
  if (!t.joinable()) return;
  if (t.get_id() == std::this_thread::get_id()) {
    t.detach();
  } else {
    t.join();
  }
}

void NamedThread::Join() { JoinOrDetach(thread_); }

void SetThreadName(std::string_view name) {
  std::string cut(name.substr(0, 15));
  // Not in the middle of a UTF-8 character.
  if (name.size() > 15) {
    while (!cut.empty() && (static_cast<unsigned char>(cut.back()) & 0xC0) == 0x80) cut.pop_back();
    // The loop stops at the lead byte, which cannot stay without its continuation bytes.
    if (!cut.empty() && (static_cast<unsigned char>(cut.back()) & 0x80)) cut.pop_back();
  }
  pthread_setname_np(pthread_self(), cut.c_str());
}

Hook<void(std::string_view)>& UncaughtTaskHook() {
  // Never deleted, so a thread still running while statics are destroyed can report a throw.
  static auto* hook = new Hook<void(std::string_view)>([](std::string_view) { std::terminate(); });
  return *hook;
}

void RunTask(std::string_view where, const std::function<void()>& task) noexcept {
  try {
    task();
  } catch (...) {
    UncaughtTaskHook()(where);
  }
}

}  // namespace korvalune::base
