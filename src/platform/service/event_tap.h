// The system's mouse-event tap, as the native-button isolation uses it: the access checks for
// listening to and posting events, a tap on other-mouse down and up events whose callback can
// swallow an event, the tap's own loop, re-enabling, and posting an event back into the stream.
//
// The product form on this platform is the X11 one (platform/x11/x11_event_tap.h, chosen by
// SystemEventTap in platform/system_event_tap.h): a passive XInput2 grab of the isolated
// button. Tests use a scripted tap (platform/service/testing/fake_event_tap.h).
#pragma once

#include <cstdint>
#include <functional>

namespace korvalune::platform {

inline constexpr std::uint32_t kEventOtherMouseDown = 25;
inline constexpr std::uint32_t kEventOtherMouseUp = 26;
inline constexpr std::uint32_t kEventTapDisabledByTimeout = 0xFFFFFFFE;
inline constexpr std::uint32_t kEventTapDisabledByUserInput = 0xFFFFFFFF;

// One event as the tap sees it: its type, the mouse button number (field 3) and the event
// source's user data (field 42).
struct TapEvent {
  std::uint32_t type = 0;
  std::int64_t button = 0;
  std::int64_t user_data = 0;
  friend bool operator==(const TapEvent&, const TapEvent&) = default;
};

// kHold: the tap keeps the event; it is later posted (Post) or let go unseen (Discard).
enum class TapVerdict { kPass, kSwallow, kHold };
using TapCallback = std::function<TapVerdict(const TapEvent&)>;

class EventTapBackend {
 public:
  virtual ~EventTapBackend() = default;
  virtual bool PreflightListen() = 0;
  virtual bool PreflightPost() = 0;
  // Makes the tap for other-mouse down and up events on the calling thread; false when the
  // system refuses. The callback runs on one thread: that one, inside RunTap, or the
  // backend's own.
  virtual bool CreateTap(TapCallback callback) = 0;
  // Runs the tap's loop on the calling thread until StopTap.
  virtual void RunTap() = 0;
  virtual void StopTap() = 0;
  virtual void EnableTap(bool enable) = 0;
  // Posts the event into the session's event stream (it passes the tap again).
  virtual void Post(const TapEvent& event) = 0;
  // A held event that is not posted: a backend that holds the stream itself lets it go
  // without delivering it.
  virtual void Discard(const TapEvent&) {}
};

}  // namespace korvalune::platform
