// System notifications. On Linux the bundle identifier is empty and notifications go to the
// desktop's notification service on the session bus (desktop_notifications.h); a test that sets a
// bundle identifier gets a notification centre that records what would be delivered, answering
// the authorization request as it is told.
//
// Threads: any.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "base/hook.h"
#include "base/mutex.h"

namespace korvalune::platform {

struct DeliveredNotification {
  std::string title;
  std::string body;
  std::string sound;
  std::string identifier;  // a random UUID
};

class NotificationCenter {
 public:
  enum class Answer { kGranted, kRefused, kError };

  void SetAuthorizationAnswer(Answer answer, std::string error_text = {});
  // Calls done(granted, error text) at once with the configured answer.
  void RequestAuthorization(int options, const std::function<void(bool, std::string)>& done);
  void Add(DeliveredNotification n);
  std::vector<DeliveredNotification> Delivered() const;

 private:
  mutable base::Mutex mu_;  // a leaf lock
  Answer answer_ KORVALUNE_GUARDED_BY(mu_) = Answer::kGranted;
  std::string error_text_ KORVALUNE_GUARDED_BY(mu_);
  std::vector<DeliveredNotification> delivered_ KORVALUNE_GUARDED_BY(mu_);
};

// The bundle identifier of the running application; empty on Linux.
extern base::Hook<std::string()> BundleIdentifier;
// The current notification centre; null when the framework is not there.
extern base::Hook<NotificationCenter*()> CurrentNotificationCenter;

// The native set-up: 1 when native notifications can be used (the notification centre of a
// bundle, or the desktop's notification service), else 0 after a line on standard error saying
// why.
int NotifyInit();
// Delivers one notification with the default sound; nothing for a null title or body.
void NotifyDeliver(const char* title, const char* body);
// Waits up to timeout_ms for the notifications delivered so far to reach the desktop's service
// (a process about to end); at once when they went elsewhere.
void NotifyWaitSent(int timeout_ms);
// Writes text to the general pasteboard and reads it back: 1 when written and verified.
// Text that is null or not UTF-8 fails without touching the pasteboard.
int SetClipboardText(const char* text);

}  // namespace korvalune::platform
