/*
 * A tap's X connection has a thread of its own, and the events, the callback and the frozen press
 * are all handled there. CreateTap opens the connection, grabs the button and hooks OnEvent in.
 * OnEvent records each press in frozen_, asks the callback and acts on the verdict through
 * Release; Post, Discard and StopTap reach the same record by way of Run, so it needs no lock.
 * RunTap handles no events: it just blocks its caller until StopTap.
 */
#include "platform/x11/x11_event_tap.h"

#include <X11/Xlib.h>
#include <X11/extensions/XInput2.h>

#include "platform/x11/x11_display.h"

namespace korvalune::platform {

namespace {

// XInput2 2.0 or later on the connection.
bool HasXInput2(Display* d, int* opcode) {
  // major and minor carry the version this client asks for into XIQueryVersion, which overwrites
  // them with the server's.
  int event = 0, error = 0, major = 2, minor = 0;
  return XQueryExtension(d, "XInputExtension", opcode, &event, &error) &&
         XIQueryVersion(d, &major, &minor) == Success;
}

}  // namespace

X11EventTap::X11EventTap(std::string display, std::chrono::milliseconds longest_hold)
    : display_(std::move(display)), longest_hold_(longest_hold) {}

X11EventTap::~X11EventTap() {
  std::unique_ptr<X11Connection> conn;
  {
    base::MutexLock lock(mu_);
    // Moved out under the lock, but torn down after it: OnEvent takes mu_ on the connection's
    // thread, so waiting for that thread with mu_ held could deadlock.
    conn = std::move(conn_);
  }
  if (conn) conn->RemoveHandler(handler_);
}

bool X11EventTap::PreflightListen() {
  std::unique_ptr<X11Connection> own;
  X11Connection* conn = nullptr;
  if (display_.empty()) {
    conn = X11Connection::Shared();
  } else {
    own = X11Connection::Open(display_.c_str());
    conn = own.get();
  }
  if (conn == nullptr) return false;
  return conn->Run([](Display* d) {
    int opcode = 0;
    return HasXInput2(d, &opcode);
  });
}

// Holding and replaying are the same extension as listening.
bool X11EventTap::PreflightPost() { return PreflightListen(); }

bool X11EventTap::CreateTap(TapCallback callback) {
  {
    // A tap made before (and stopped) goes first, its thread with it.
    std::unique_ptr<X11Connection> old;
    {
      base::MutexLock lock(mu_);
      old = std::move(conn_);
    }
    if (old) old->RemoveHandler(handler_);
  }
  std::unique_ptr<X11Connection> conn =
      X11Connection::Open(display_.empty() ? nullptr : display_.c_str());
  if (!conn) return false;
  X11Connection* const c = conn.get();
  const bool grabbed = c->Run([&](Display* d) {
    if (!HasXInput2(d, &xi_opcode_)) return false;
    callback_ = std::move(callback);
    frozen_.reset();
    // An earlier error would read as a failed grab, so the record is cleared first; XSync below
    // brings in errors from these requests before LastError is read.
    X11Connection::ClearError();
    XIGrabModifiers any{static_cast<int>(XIAnyModifier), 0};
    unsigned char bits[XIMaskLen(XI_LASTEVENT)] = {};
    XISetMask(bits, XI_ButtonPress);
    XISetMask(bits, XI_ButtonRelease);
    XIEventMask mask{XIAllMasterDevices, sizeof bits, bits};
    // Another client's grab of the button shows as a failed modifier, not as an error.
    const int failed = XIGrabButton(d, XIAllMasterDevices, kX11IsolatedButton, DefaultRootWindow(d),
                                    None, XIGrabModeSync, XIGrabModeAsync, False, &mask, 1, &any);
    XSync(d, False);
    return failed == 0 && X11Connection::LastError() == 0;
  });
  if (!grabbed) return false;
  handler_ = c->AddHandler([this](Display*, const _XEvent& e) { OnEvent(&e); });
  base::MutexLock lock(mu_);
  conn_ = std::move(conn);
  stopped_ = false;
  return true;
}

void X11EventTap::RunTap() {
  base::MutexLock lock(mu_);
  // Waits on the flag, not the notification alone, so a StopTap that came first still ends the
  // wait.
  cv_.Wait(mu_, [&]() KORVALUNE_REQUIRES(mu_) { return stopped_; });
}

void X11EventTap::StopTap() {
  X11Connection* conn = nullptr;
  {
    base::MutexLock lock(mu_);
    conn = conn_.get();
  }
  if (conn != nullptr) {
    conn->Run([this](Display* d) {
      // Ungrabbing a button does not end a grab already active, so the frozen press has to be let
      // go by itself.
      if (frozen_) Release(true);
      XIGrabModifiers any{static_cast<int>(XIAnyModifier), 0};
      XIUngrabButton(d, XIAllMasterDevices, kX11IsolatedButton, DefaultRootWindow(d), 1, &any);
      XFlush(d);
      return 0;
    });
  }
  base::MutexLock lock(mu_);
  stopped_ = true;
  cv_.NotifyAll();
}

void X11EventTap::Post(const TapEvent&) {
  X11Connection* conn = nullptr;
  {
    base::MutexLock lock(mu_);
    conn = conn_.get();
  }
  if (conn == nullptr) return;
  conn->Run([this](Display*) {
    // Nothing is frozen when the verdict or the time limit came first; the call then does nothing.
    // From inside the callback Run is inline, and OnEvent finds frozen_ empty afterwards.
    if (frozen_) Release(true);
    return 0;
  });
}

void X11EventTap::Discard(const TapEvent&) {
  X11Connection* conn = nullptr;
  {
    base::MutexLock lock(mu_);
    conn = conn_.get();
  }
  if (conn == nullptr) return;
  conn->Run([this](Display*) {
    if (frozen_) Release(false);
    return 0;
  });
}

void X11EventTap::OnEvent(const void* event) {
  // A copy, because XGetEventData writes the data pointer into the cookie.
  XEvent e = *static_cast<const XEvent*>(event);
  if (e.type != GenericEvent || e.xcookie.extension != xi_opcode_) return;
  if (e.xcookie.evtype != XI_ButtonPress && e.xcookie.evtype != XI_ButtonRelease) return;
  X11Connection* conn = nullptr;
  {
    base::MutexLock lock(mu_);
    conn = conn_.get();
  }
  Display* const d = e.xcookie.display;
  if (!XGetEventData(d, &e.xcookie)) return;
  const auto* de = static_cast<const XIDeviceEvent*>(e.xcookie.data);
  // de points into the cookie's data, so the fields are copied out before XFreeEventData.
  const int button = de->detail;
  const int device = de->deviceid;
  const unsigned long time = de->time;
  const bool press = e.xcookie.evtype == XI_ButtonPress;
  XFreeEventData(d, &e.xcookie);
  if (button != kX11IsolatedButton) return;
  if (!press) {
    // Only an active grab brings a release here: its press went to nobody, and so does it.
    if (callback_) callback_(TapEvent{kEventOtherMouseUp, kX11IsolatedTapButton, 0});
    return;
  }
  const std::uint64_t id = ++next_id_;
  // Set before the callback runs, so that a Post or Discard made inside it finds the press. The id
  // tells presses apart: if press 7 is posted and press 8 is then held, the timer of 7 sees id 8
  // and leaves it frozen.
  frozen_ = Frozen{device, time, id, d};
  const TapVerdict verdict =
      callback_ ? callback_(TapEvent{kEventOtherMouseDown, kX11IsolatedTapButton, 0})
                : TapVerdict::kPass;
  if (!frozen_ || frozen_->id != id) return;  // posted or discarded while it was decided
  switch (verdict) {
    case TapVerdict::kPass:
      Release(true);
      break;
    case TapVerdict::kSwallow:
      Release(false);
      break;
    case TapVerdict::kHold:
      // The pointer stays frozen while the press is held, and never longer than this.
      if (conn != nullptr) {
        conn->After(longest_hold_, [this, id](Display*) {
          if (frozen_ && frozen_->id == id) Release(true);
        });
      }
      break;
  }
}

void X11EventTap::Release(bool replay) {
  // Needs frozen_ to be set; callers check. The device and time must be those of the press, as the
  // server ignores a time older than the grab.
  const Frozen f = *frozen_;
  frozen_.reset();
  XIAllowEvents(f.display, f.device, replay ? XIReplayDevice : XIAsyncDevice, f.time);
  // Without the flush the request could sit in Xlib's buffer with the pointer still frozen.
  XFlush(f.display);
}

}  // namespace korvalune::platform
