// The program's own dialogs (zenity), which end with the program.
//
// A dialog runs under the context of an Entry of a group. End cancels that context, which
// kills and reaps the dialog's program (base::Run), and waits until every entered dialog has
// returned: a quit never leaves a dialog on screen whose answer would go nowhere, and never
// waits for the user. Programs opened for the user (settings panes, the companion workspace,
// links) are not dialogs and stay.
//
// Threads: any. Locks: mu_, a leaf, never held while the context's end runs.
#pragma once

#include <chrono>

#include "base/context.h"
#include "base/format.h"
#include "base/mutex.h"
#include "base/thread_annotations.h"

namespace korvalune::notification {

class DialogGroup {
 public:
  // How long End waits for the running dialogs: a killed program is reaped at once, so only a
  // program the kernel cannot end holds it this long.
  static constexpr base::Duration kEndLimit = std::chrono::seconds(2);

  DialogGroup();
  DialogGroup(const DialogGroup&) = delete;
  DialogGroup& operator=(const DialogGroup&) = delete;

  // One dialog, counted as running until it is dropped. Its context ends with End; a dialog
  // entered after End gets an ended context and shows nothing.
  class Entry {
   public:
    explicit Entry(DialogGroup& group);
    ~Entry();
    Entry(const Entry&) = delete;
    Entry& operator=(const Entry&) = delete;
    const base::Context& context() const { return group_.ctx_; }

   private:
    DialogGroup& group_;
  };

  // Ends every dialog, running and to come, and waits up to `limit` for the running ones to
  // return. True when none runs any more. Any number of calls; the later ones only wait.
  bool End(base::Duration limit = kEndLimit) KORVALUNE_EXCLUDES(mu_);
  bool Ended() const { return ctx_.Done(); }

 private:
  const std::pair<base::Context, base::CancelFunc> cancel_;
  const base::Context& ctx_ = cancel_.first;
  base::Mutex mu_;
  base::CondVar cv_;
  int running_ KORVALUNE_GUARDED_BY(mu_) = 0;
};

// The process's dialogs: the start-up error and the speech settings; ended by every quit.
DialogGroup& ProgramDialogs();

}  // namespace korvalune::notification
