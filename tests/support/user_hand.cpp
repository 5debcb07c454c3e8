/*
 * Posts button and key events through the seat's own mouse and keyboard devices. The constructor
 * finds and opens them on one X connection, and the error text it leaves decides Ready, which the
 * actions check before their first X call. Each piece of X work is a lambda given to the
 * connection's Run, whose result comes back to the caller. Click goes through MoveTo first, while
 * Type and Press build the complete list of key events before Keys posts it, so a missing key
 * stops them with nothing pressed.
 */
#include "support/user_hand.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <optional>

#include "platform/x11/x11_display.h"
#include "support/wait.h"

// Last: Xlib defines macros (None, Bool, Status) that clash with C++ names.
#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/extensions/XInput.h>
#include <X11/extensions/XInput2.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

namespace korvalune::test {

namespace {

// The core masters and the first of their slaves that is not an XTEST device; -1 for one not
// there.
struct SeatIds {
  int core_pointer = -1, core_keyboard = -1, mouse = -1, keyboard = -1;
};

bool IsXTest(const XIDeviceInfo& dev) {
  return dev.name != nullptr && std::string_view(dev.name).find("XTEST") != std::string_view::npos;
}

// Takes two passes because the slaves can only be matched once the core masters' ids are known,
// and the server's list need not put the masters first. Disabled devices and the XTEST ones are
// passed over; an id that was not found stays -1.
SeatIds FindSeat(Display* d) {
  SeatIds seat;
  int n = 0;
  XIDeviceInfo* devices = XIQueryDevice(d, XIAllDevices, &n);
  if (devices == nullptr) return seat;
  for (int i = 0; i < n; ++i) {
    // The core pointer: the first master (a test may have added others).
    if (devices[i].use == XIMasterPointer &&
        (seat.core_pointer < 0 || devices[i].deviceid < seat.core_pointer)) {
      seat.core_pointer = devices[i].deviceid;
      // For a master pointer, attachment is the id of the master keyboard paired with it.
      seat.core_keyboard = devices[i].attachment;
    }
  }
  for (int i = 0; i < n; ++i) {
    const XIDeviceInfo& dev = devices[i];
    if (!dev.enabled || IsXTest(dev)) continue;
    if (dev.use == XISlavePointer && dev.attachment == seat.core_pointer && seat.mouse < 0) {
      seat.mouse = dev.deviceid;
    }
    if (dev.use == XISlaveKeyboard && dev.attachment == seat.core_keyboard && seat.keyboard < 0) {
      seat.keyboard = dev.deviceid;
    }
  }
  XIFreeDeviceInfo(devices);
  return seat;
}

// The keycode and Shift level of a keysym in the server's map, nothing when no key has it on
// the first two levels of the first group.
struct Stroke {
  unsigned char keycode = 0;
  bool shift = false;
};
// XKeysymToKeycode may name a key that has the symbol only on a further level or group, so the
// first two levels are checked here. On a US map 'a' gives its key without Shift, and 'A' the same
// key with Shift.
std::optional<Stroke> StrokeFor(Display* d, KeySym sym) {
  const KeyCode kc = XKeysymToKeycode(d, sym);
  if (kc == 0) return std::nullopt;
  if (XkbKeycodeToKeysym(d, kc, 0, 0) == sym) return Stroke{kc, false};
  if (XkbKeycodeToKeysym(d, kc, 0, 1) == sym) return Stroke{kc, true};
  return std::nullopt;
}

KeySym KeysymForChar(char c) {
  if (c == '\n') return XK_Return;
  if (c == '\t') return XK_Tab;
  // Printable ASCII: the Latin-1 keysyms are the characters' own codes.
  if (c >= 0x20 && c < 0x7F) return static_cast<KeySym>(c);
  return NoSymbol;
}

}  // namespace

// Defined here so that the header needs no Xlib types.
struct UserHand::Devices {
  XDevice* mouse = nullptr;
  XDevice* keyboard = nullptr;
};

UserHand::UserHand(const std::string& display) : devices_(std::make_unique<Devices>()) {
  conn_ = platform::X11Connection::Open(display.c_str());
  if (!conn_) {
    error_ = "no X server answers at " + display;
    return;
  }
  // The lambda's return value becomes error_: an empty string is what makes Ready() true.
  error_ = conn_->Run([this](Display* d) -> std::string {
    int opcode = 0, event = 0, error = 0, major = 2, minor = 2;
    if (!XQueryExtension(d, "XInputExtension", &opcode, &event, &error) ||
        XIQueryVersion(d, &major, &minor) != Success) {
      return "the server has no XInput2";
    }
    if (!XQueryExtension(d, "XTEST", &opcode, &event, &error)) return "the server has no XTEST";
    const SeatIds seat = FindSeat(d);
    if (seat.mouse < 0 || seat.keyboard < 0) {
      return "the core pointer and keyboard have no devices of their own besides XTEST's";
    }
    core_pointer_ = seat.core_pointer;
    mouse_id_ = seat.mouse;
    keyboard_id_ = seat.keyboard;
    // Forgets earlier errors, so that the LastError below speaks of the two opens only.
    platform::X11Connection::ClearError();
    devices_->mouse = XOpenDevice(d, static_cast<XID>(mouse_id_));
    devices_->keyboard = XOpenDevice(d, static_cast<XID>(keyboard_id_));
    XSync(d, False);
    if (devices_->mouse == nullptr || devices_->keyboard == nullptr) {
      return "opening the mouse " + std::to_string(mouse_id_) + " and the keyboard " +
             std::to_string(keyboard_id_) + " failed with X error " +
             std::to_string(platform::X11Connection::LastError());
    }
    return {};
  });
}

UserHand::~UserHand() {
  if (!conn_) return;
  // The devices are closed while the connection that opened them is still there; it goes with the
  // fields, after this body.
  conn_->Run([this](Display* d) {
    if (devices_->mouse != nullptr) XCloseDevice(d, devices_->mouse);
    if (devices_->keyboard != nullptr) XCloseDevice(d, devices_->keyboard);
    XSync(d, False);
    return 0;
  });
}

bool UserHand::MoveTo(std::uint64_t window, int x, int y) {
  if (!Ready()) return false;
  const auto target = static_cast<Window>(window);
  int error = 0;
  std::string seen;
  // Warped again until the window is mapped where it ends up and uncovered there: a window just
  // shown may still be on its way through the window manager.
  const bool placed = WaitUntil(
      [&] {
        return conn_->Run([&](Display* d) {
          platform::X11Connection::ClearError();
          XIWarpPointer(d, core_pointer_, None, target, 0, 0, 0, 0, x, y);
          XSync(d, False);
          error = platform::X11Connection::LastError();
          // An X error, such as for a window that no longer exists, ends the wait as if it were
          // done; the check after the wait then reports it and returns false.
          if (error != 0) return true;
          Window root = 0, child = 0;
          double rx = 0, ry = 0, wx = 0, wy = 0;
          XIButtonState buttons{};
          XIModifierState mods{};
          XIGroupState group{};
          const bool same = XIQueryPointer(d, core_pointer_, target, &root, &child, &rx, &ry, &wx,
                                           &wy, &buttons, &mods, &group);
          // XIQueryPointer allocates the button mask, and its caller has to free it.
          std::free(buttons.mask);
          // The window a click there goes to: down the stack of mapped windows from the root.
          Window under = root;
          // Each step goes from a window to its mapped child at the pointer, for example root,
          // window manager's frame, target. The walk stops on reaching the target, so the target's
          // own children do not count against it. A window lying on top leads the walk down
          // another branch, and under then differs from target.
          for (int depth = 0; depth < 64 && under != target; ++depth) {
            int ux = 0, uy = 0;
            Window next = 0;
            if (!XTranslateCoordinates(d, root, under, static_cast<int>(rx), static_cast<int>(ry),
                                       &ux, &uy, &next) ||
                next == 0) {
              break;
            }
            under = next;
          }
          // Kept for the message of a wait that gives up.
          seen = "at " + std::to_string(wx) + "," + std::to_string(wy) + " over window " +
                 std::to_string(under);
          // The server reports positions as fractions, so they are rounded before the comparison:
          // 10.3 counts as 10.
          return same && std::lround(wx) == x && std::lround(wy) == y && under == target;
        });
      },
      "the pointer at " + std::to_string(x) + "," + std::to_string(y) + " over window " +
          std::to_string(window),
      [&] { return seen; });
  if (error != 0) {
    ADD_FAILURE() << "warping the pointer into window " << window << " failed with X error "
                  << error;
    return false;
  }
  return placed;
}

// Needs no Ready check of its own, since MoveTo makes it. The last argument of the XTEST calls is
// a delay in milliseconds, and CurrentTime is 0 there, so press and release follow at once.
bool UserHand::Click(std::uint64_t window, int x, int y, unsigned int button) {
  if (!MoveTo(window, x, y)) return false;
  const bool posted = conn_->Run([&](Display* d) {
    const bool ok =
        XTestFakeDeviceButtonEvent(d, devices_->mouse, button, True, nullptr, 0, CurrentTime) &&
        XTestFakeDeviceButtonEvent(d, devices_->mouse, button, False, nullptr, 0, CurrentTime);
    XSync(d, False);
    return ok;
  });
  EXPECT_TRUE(posted) << "the click was not posted";
  return posted;
}

bool UserHand::Keys(const std::vector<std::pair<unsigned char, bool>>& events) {
  const bool posted = conn_->Run([&](Display* d) {
    bool ok = true;
    for (const auto& [keycode, down] : events) {
      // The call stands before "&& ok" so that it is made even after an earlier failure; the other
      // way round, one failed event would keep back the releases of keys already down.
      ok = XTestFakeDeviceKeyEvent(d, devices_->keyboard, keycode, down ? True : False, nullptr, 0,
                                   CurrentTime) &&
           ok;
    }
    XSync(d, False);
    return ok;
  });
  EXPECT_TRUE(posted) << "the keys were not posted";
  return posted;
}

// Gathers the events for the whole text first and posts them in one go. On a US map "Ab" becomes
// Shift down, a down, a up, Shift up, b down, b up. Every shifted character brings its own Shift
// press and release, so no Shift is held over into the next one.
bool UserHand::Type(std::string_view ascii) {
  if (!Ready()) return false;
  std::vector<std::pair<unsigned char, bool>> events;
  std::string missing;
  conn_->Run([&](Display* d) {
    const KeyCode shift = XKeysymToKeycode(d, XK_Shift_L);
    for (const char c : ascii) {
      const KeySym sym = KeysymForChar(c);
      const std::optional<Stroke> stroke = sym != NoSymbol ? StrokeFor(d, sym) : std::nullopt;
      // A shifted symbol cannot be typed either when the map has no Shift_L key. The loop goes on,
      // so the failure names all such characters at once.
      if (!stroke || (stroke->shift && shift == 0)) {
        missing.push_back(c);
        continue;
      }
      if (stroke->shift) events.emplace_back(shift, true);
      events.emplace_back(stroke->keycode, true);
      events.emplace_back(stroke->keycode, false);
      if (stroke->shift) events.emplace_back(shift, false);
    }
    return 0;
  });
  if (!missing.empty()) {
    ADD_FAILURE() << "no key in the server's map types \"" << missing << "\"";
    return false;
  }
  return Keys(events);
}

// Looks up keycodes only, not levels: where "a" and "A" share a key, both names press that same
// key, and a shifted symbol needs "Shift_L" among the modifiers.
bool UserHand::Press(std::string_view keysym, std::initializer_list<std::string_view> modifiers) {
  if (!Ready()) return false;
  std::vector<unsigned char> held;
  unsigned char key = 0;
  std::string missing;
  conn_->Run([&](Display* d) {
    const auto code = [&](std::string_view name) -> unsigned char {
      const KeySym sym = XStringToKeysym(std::string(name).c_str());
      const KeyCode kc = sym != NoSymbol ? XKeysymToKeycode(d, sym) : 0;
      // Unknown keysym names and keysyms without a key both end up here, joined by commas for one
      // message.
      if (kc == 0) missing += std::string(missing.empty() ? "" : ", ") + std::string(name);
      return kc;
    };
    for (std::string_view m : modifiers) held.push_back(code(m));
    key = code(keysym);
    return 0;
  });
  if (!missing.empty()) {
    ADD_FAILURE() << "no key in the server's map for " << missing;
    return false;
  }
  std::vector<std::pair<unsigned char, bool>> events;
  for (unsigned char m : held) events.emplace_back(m, true);
  events.emplace_back(key, true);
  events.emplace_back(key, false);
  // Modifiers are released in reverse order, as nested holds: with Control_L and Shift_L, Shift_L
  // goes up first and Control_L last.
  for (auto m = held.rbegin(); m != held.rend(); ++m) events.emplace_back(*m, false);
  return Keys(events);
}

}  // namespace korvalune::test
