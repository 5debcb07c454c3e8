// Gesture recognition for the mouse's extra keys: each key's presses and releases become press,
// click, double click and long-press start, long press and long-press end, timed against two
// thresholds. The machines know nothing of devices or actions.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

#include "base/clock.h"
#include "base/sequence.h"
#include "device/mouse_device.h"

namespace korvalune::device {

class KeyStateMachine {
 public:
  using Callback = std::function<void()>;

  // Thresholds in milliseconds, taken as they are. The long press and the delayed click are
  // timed on clock; their callbacks run on a sequence of this machine's own, so a callback that
  // blocks holds only this key's later gestures.
  KeyStateMachine(std::int64_t click_threshold_ms, std::int64_t long_press_threshold_ms,
                  base::Clock& clock = base::RealClock());
  ~KeyStateMachine();
  KeyStateMachine(const KeyStateMachine&) = delete;
  KeyStateMachine& operator=(const KeyStateMachine&) = delete;

  // Each replaces its callback; an empty callback means that gesture is not reported. While no
  // double-click callback is installed, clicks are reported at the release.
  void OnClick(Callback cb);
  void OnDoubleClick(Callback cb);
  void OnLongPress(Callback cb);
  void OnLongPressStart(Callback cb);
  void OnLongPressEnd(Callback cb);
  void OnPress(Callback cb);

  void SetLongPressEnabled(bool enabled);
  void HandlePress();
  void HandleRelease();
  // Forgets the key's state and any pending click; thresholds, flag and callbacks stay.
  void Reset();

  // The sequence the timed callbacks run on; work posted here runs in order with them.
  base::Sequence& TimerSequence();

 private:
  struct State;
  std::shared_ptr<State> state_;
};

// One machine for each of the three keys, with the same thresholds.
class ButtonStateMachine {
 public:
  ButtonStateMachine(std::int64_t click_threshold_ms, std::int64_t long_press_threshold_ms,
                     base::Clock& clock = base::RealClock());

  // The key's machine; nullptr for any other button.
  KeyStateMachine* Key(Button button);
  // Press or release of a known key; anything else is ignored.
  void HandleEvent(ButtonEvent event);
  void Reset();

  KeyStateMachine ai_key;
  KeyStateMachine b_key;
  KeyStateMachine m_key;
};

}  // namespace korvalune::device
