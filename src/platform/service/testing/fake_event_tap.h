// A scripted event tap for the native-button isolation: events injected by the test run through
// the tap's callback on the tap's own thread, as the system delivers them; what the callback lets
// pass (and what is posted back) is what applications see.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <vector>

#include "base/mutex.h"
#include "base/thread_annotations.h"
#include "platform/service/event_tap.h"

namespace korvalune::platform {

class FakeEventTap final : public EventTapBackend {
 public:
  void SetAccess(bool listen, bool post);
  void FailCreate(bool fail);

  // How long Inject, Drain and Apps wait for the tap before giving up: long enough for a loaded
  // machine under a sanitizer, short enough that a stuck tap reports instead of hanging.
  static constexpr std::chrono::seconds kDeliveryBound{10};

  // Sends the event into the session's stream and waits until it has passed the tap (or, with no
  // tap running, reached the applications); false when it had not within kDeliveryBound.
  bool Inject(std::uint32_t type, std::int64_t button, std::int64_t user_data = 0);
  // Waits until every event in the stream has passed the tap; false when they had not within
  // kDeliveryBound.
  [[nodiscard]] bool Drain();
  // What reached the applications, in order (after waiting for the stream, as Drain does).
  std::vector<TapEvent> Apps();
  int Creates();
  int Enables();

  bool PreflightListen() override;
  bool PreflightPost() override;
  bool CreateTap(TapCallback callback) override;
  void RunTap() override;
  void StopTap() override;
  void EnableTap(bool enable) override;
  void Post(const TapEvent& event) override;

 private:
  base::Mutex mu_;
  base::CondVar cv_;
  bool listen_ KORVALUNE_GUARDED_BY(mu_) = true;
  bool post_ KORVALUNE_GUARDED_BY(mu_) = true;
  bool fail_create_ KORVALUNE_GUARDED_BY(mu_) = false;
  TapCallback callback_ KORVALUNE_GUARDED_BY(mu_);
  bool running_ KORVALUNE_GUARDED_BY(mu_) = false;
  bool stopped_ KORVALUNE_GUARDED_BY(mu_) = false;
  bool busy_ KORVALUNE_GUARDED_BY(mu_) = false;
  int creates_ KORVALUNE_GUARDED_BY(mu_) = 0;
  int enables_ KORVALUNE_GUARDED_BY(mu_) = 0;
  std::deque<TapEvent> stream_ KORVALUNE_GUARDED_BY(mu_);
  std::vector<TapEvent> apps_ KORVALUNE_GUARDED_BY(mu_);
};

}  // namespace korvalune::platform
