// The event tap on an X11 desktop: a passive XInput2 grab of the isolated button (X button 9,
// the navigation button the system counts as other-mouse button 4) on the root window, in
// synchronous mode. A press freezes the master pointer until the tap's verdict: passed, the
// press is replayed to the application as if never grabbed (XIReplayDevice); swallowed, it is
// let go to nobody (XIAsyncDevice, the grab then takes its release too); held, the pointer
// stays frozen until the press is posted (replayed) or discarded, and at most 300 ms: then the
// X thread replays it whatever the tap decides. A release reaches the tap only while the grab
// is active, after a swallowed press; it goes to nobody.
//
// Access: a display that answers with XInput2 2.0 or later. The grab fails when another client
// holds one on the same button (BadAccess). The grab lives from CreateTap to StopTap, which
// ungrabs and replays a press still frozen.
//
// Threads: any for every call; the callback runs on the tap's X connection thread. Post and
// Discard wait for that thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "base/mutex.h"
#include "base/thread_annotations.h"
#include "platform/service/event_tap.h"

using Display = struct _XDisplay;

namespace korvalune::platform {

class X11Connection;

// The X button grabbed and the button number the tap reports for it.
inline constexpr int kX11IsolatedButton = 9;
inline constexpr std::int64_t kX11IsolatedTapButton = 4;

class X11EventTap final : public EventTapBackend {
 public:
  // The display by name (empty: DISPLAY).
  explicit X11EventTap(std::string display = {},
                       std::chrono::milliseconds longest_hold = std::chrono::milliseconds(300));
  ~X11EventTap() override;

  bool PreflightListen() override;
  bool PreflightPost() override;
  bool CreateTap(TapCallback callback) override;
  void RunTap() override;
  void StopTap() override;
  void EnableTap(bool) override {}
  void Post(const TapEvent& event) override;
  void Discard(const TapEvent& event) override;

 private:
  struct Frozen {
    int device = 0;
    unsigned long time = 0;
    std::uint64_t id = 0;
    Display* display = nullptr;
  };
  // On the X thread: the grab's events, and letting a frozen press go.
  void OnEvent(const void* event);
  void Release(bool replay);

  const std::string display_;
  const std::chrono::milliseconds longest_hold_;

  base::Mutex mu_;  // guards the members below but the connection's own state
  base::CondVar cv_;
  std::unique_ptr<X11Connection> conn_ KORVALUNE_GUARDED_BY(mu_);
  bool stopped_ KORVALUNE_GUARDED_BY(mu_) = false;

  // The X thread's only.
  TapCallback callback_;
  int xi_opcode_ = -1;
  int handler_ = 0;
  std::optional<Frozen> frozen_;
  std::uint64_t next_id_ = 0;
};

}  // namespace korvalune::platform
