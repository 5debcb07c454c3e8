// The user's own hand on a private X11 session (support/x11_session.h): the seat's own mouse
// and keyboard, the slave devices of the core pointer and keyboard other than their XTEST
// devices (on Xvfb "Xvfb mouse" and "Xvfb keyboard"), driven through XTEST's device requests.
// Their raw events carry those devices as the source, not the core XTEST devices the program
// under test posts through, so the program counts them as the user's; and as events of the core
// master they reach the window manager and the applications as a single-seat user's do: a click
// raises and focuses the window (click-to-focus) and places the caret, keys go to the window
// with the core keyboard's focus and there to the widget with the toolkit's focus.
//
// Not a second master device: its XTEST clicks and keys do reach the applications (keys go to
// the window under that master's pointer, its keyboard's focus being PointerRoot), but a window
// manager that knows one seat (openbox) takes the click under a grab of that master, so the
// focus it then sets goes to the second master's keyboard: the core keyboard's focus stays where
// it was, and _NET_ACTIVE_WINDOW is left empty.
//
// - Clicks: the core pointer is warped into the window, then the mouse presses and releases the
//   button there.
// - Keys: only keycodes the server's map already has are pressed (Shift where a symbol needs
//   it); the map is never changed.
//
// Each action ends with an XSync: its events are in the server when it returns. Waits are
// bounded (support/wait.h) and fail the running test when they give up.
//
// Threads: the test's; the X calls run on the hand's own connection thread.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace korvalune::platform {
class X11Connection;
}

namespace korvalune::test {

class UserHand {
 public:
  // Finds the seat's mouse and keyboard on the server of `display` (":N"). Ready() tells whether
  // it found both, Error() what failed.
  explicit UserHand(const std::string& display);
  ~UserHand();
  UserHand(const UserHand&) = delete;
  UserHand& operator=(const UserHand&) = delete;

  bool Ready() const { return error_.empty(); }
  const std::string& Error() const { return error_; }

  // The XI2 ids of the mouse and the keyboard: the source of their raw events.
  int Mouse() const { return mouse_id_; }
  int Keyboard() const { return keyboard_id_; }

  // Moves the pointer to (x, y) relative to `window` and waits until the server has it there.
  // False (a failed expectation) when it could not be placed.
  bool MoveTo(std::uint64_t window, int x, int y);
  // MoveTo, then the mouse clicks `button` (press and release) there.
  bool Click(std::uint64_t window, int x, int y, unsigned int button = 1);

  // Presses and releases the keys of printable ASCII text (letters, digits, space,
  // punctuation), '\n' as Return and '\t' as Tab, with Shift held for the symbols on a shifted
  // level. False (a failed expectation, naming the characters) when the server's map has no key
  // for a character; nothing is typed then.
  bool Type(std::string_view ascii);
  // Presses and releases one key by its keysym name ("BackSpace", "Left", "a"), with the keys
  // named in `modifiers` ("Control_L", "Shift_L") held around it.
  bool Press(std::string_view keysym, std::initializer_list<std::string_view> modifiers = {});

 private:
  // Posts key presses (true) and releases (false) of keycodes through the keyboard.
  bool Keys(const std::vector<std::pair<unsigned char, bool>>& events);

  struct Devices;  // the devices as opened on the connection
  std::string error_;
  std::unique_ptr<platform::X11Connection> conn_;
  std::unique_ptr<Devices> devices_;
  int core_pointer_ = -1, mouse_id_ = -1, keyboard_id_ = -1;
};

}  // namespace korvalune::test
