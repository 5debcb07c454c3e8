/*
 * Counts the running dialogs of a group; End cancels their shared context, then waits for the
 * count to reach zero or the limit to pass.
 */
#include "notification/dialog_group.h"

namespace korvalune::notification {

DialogGroup::DialogGroup() : cancel_(base::WithCancel(base::Context::Background())) {}

DialogGroup::Entry::Entry(DialogGroup& group) : group_(group) {
  base::MutexLock lock(group_.mu_);
  ++group_.running_;
}

DialogGroup::Entry::~Entry() {
  base::MutexLock lock(group_.mu_);
  if (--group_.running_ == 0) group_.cv_.NotifyAll();
}

bool DialogGroup::End(base::Duration limit) {
  // Cancelled before mu_ is taken, so work set off by the cancellation can drop an Entry, which
  // locks mu_.
  cancel_.second();
  base::MutexLock lock(mu_);
  return cv_.WaitFor(mu_, limit, [&]() KORVALUNE_REQUIRES(mu_) { return running_ == 0; });
}

DialogGroup& ProgramDialogs() {
  // Never destroyed: a dialog may still return while the process ends.
  static DialogGroup* const dialogs = new DialogGroup;
  return *dialogs;
}

}  // namespace korvalune::notification
