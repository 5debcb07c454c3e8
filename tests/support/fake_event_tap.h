// A scripted event tap for the native-button isolation: events injected by the test run through
// the tap's callback on the tap's own thread, as the system delivers them; what the callback lets
// pass (and what is posted back) is what applications see.
#pragma once

#include <deque>
#include <vector>

#include "base/mutex.h"
#include "base/thread_annotations.h"
#include "platform/event_tap.h"

namespace korvalune::test {

class FakeEventTap final : public platform::EventTapBackend {
 public:
  void SetAccess(bool listen, bool post);
  void FailCreate(bool fail);

  // Sends the event into the session's stream and waits until it has passed the tap (or, with no
  // tap running, reached the applications).
  void Inject(std::uint32_t type, std::int64_t button, std::int64_t user_data = 0);
  // Waits until every event in the stream has passed the tap.
  void Drain();
  // What reached the applications, in order.
  std::vector<platform::TapEvent> Apps();
  int Creates();
  int Enables();

  bool PreflightListen() override;
  bool PreflightPost() override;
  bool CreateTap(platform::TapCallback callback) override;
  void RunTap() override;
  void StopTap() override;
  void EnableTap(bool enable) override;
  void Post(const platform::TapEvent& event) override;

 private:
  base::Mutex mu_;
  base::CondVar cv_;
  bool listen_ KORVALUNE_GUARDED_BY(mu_) = true;
  bool post_ KORVALUNE_GUARDED_BY(mu_) = true;
  bool fail_create_ KORVALUNE_GUARDED_BY(mu_) = false;
  platform::TapCallback callback_ KORVALUNE_GUARDED_BY(mu_);
  bool running_ KORVALUNE_GUARDED_BY(mu_) = false;
  bool stopped_ KORVALUNE_GUARDED_BY(mu_) = false;
  bool busy_ KORVALUNE_GUARDED_BY(mu_) = false;
  int creates_ KORVALUNE_GUARDED_BY(mu_) = 0;
  int enables_ KORVALUNE_GUARDED_BY(mu_) = 0;
  std::deque<platform::TapEvent> stream_ KORVALUNE_GUARDED_BY(mu_);
  std::vector<platform::TapEvent> apps_ KORVALUNE_GUARDED_BY(mu_);
};

}  // namespace korvalune::test
