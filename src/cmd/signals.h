// SIGINT, SIGTERM, SIGHUP and SIGQUIT (the termination signals): blocked in every thread before
// the first one starts, and taken by one watcher thread, so a signal that arrives while the App is still being built is kept until
// the start sequence is ready for it and clean-up still runs.
#pragma once

#include <functional>
#include <optional>

#include "base/mutex.h"
#include "base/thread.h"
#include "base/thread_annotations.h"

namespace korvalune::cmd {

// Blocks the termination signals in the calling thread (and every thread it starts later).
void BlockTerminationSignals();

// "interrupt", "terminated", "hangup" or "quit" (as the log names them), else "signal N".
std::string SignalName(int sig);

class SignalWatcher {
 public:
  using Handler = std::function<void(int sig)>;

  // Starts the watcher thread; the signals must already be blocked.
  SignalWatcher();
  // Stops and joins the watcher thread.
  ~SignalWatcher();
  SignalWatcher(const SignalWatcher&) = delete;
  SignalWatcher& operator=(const SignalWatcher&) = delete;

  // Each signal goes to the handler, on the watcher thread; signals that came before a handler
  // was set are handed to it at once (the first one only).
  void SetHandler(Handler handler);
  std::optional<int> FirstSignal() const;

 private:
  void Run();

  int signal_fd_ = -1;
  int wake_fd_ = -1;
  mutable base::Mutex mu_;  // the handler and the pending signal; a leaf lock
  Handler handler_ KORVALUNE_GUARDED_BY(mu_);
  std::optional<int> first_ KORVALUNE_GUARDED_BY(mu_);
  bool delivered_ KORVALUNE_GUARDED_BY(mu_) = false;
  base::NamedThread thread_;  // blocks reading the signals for the watcher's whole life
};

}  // namespace korvalune::cmd
