// The desktop service the text-input layer is written against: the running applications (pid,
// start time, bundle id), which one is frontmost, the focused text field of each (a UTF-16 value,
// a selection and an element id), synthetic keyboard events posted to one process, the user's
// own key and mouse input through listen-only input taps, and the text the user has selected.
// Its forms: the X11 desktop (platform/x11), the simulation (platform/service/testing),
// UnavailableDesktop. The system's choice is platform/system_desktop.h.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace korvalune::platform {

// Virtual key codes and modifier flags of the keyboard events the text layer posts and watches.
inline constexpr std::uint16_t kKeyCodeZ = 6;
inline constexpr std::uint16_t kKeyCodeC = 8;
inline constexpr std::uint16_t kKeyCodeReturn = 36;
inline constexpr std::uint16_t kKeyCodeDelete = 51;  // Backspace
inline constexpr std::uint16_t kKeyCodeEscape = 53;
inline constexpr std::uint16_t kKeyCodeCommand = 55;
inline constexpr std::uint16_t kKeyCodeForwardDelete = 117;
inline constexpr std::uint64_t kFlagShift = 0x20000;
inline constexpr std::uint64_t kFlagControl = 0x40000;
inline constexpr std::uint64_t kFlagOption = 0x80000;
inline constexpr std::uint64_t kFlagCommand = 0x100000;

struct DesktopProcess {
  std::int32_t pid = 0;
  std::uint64_t start_time_us = 0;  // microseconds since the Unix epoch; never 0 for a live one
  std::string bundle_id;
  // For the application in front: its top-level window in front (an X window id); 0 where the
  // desktop has no such window or does not tell.
  std::uint64_t window = 0;
};

// A press's target, where its keys may go: a process (its start time tells a relaunched one
// apart; 0: not checked), the top-level window of it that must be in front when the keys go out
// (0: any window of the process), the text object that must hold the focus then (a TextField's
// element; 0: whatever has it), and the title that window must still show (where no object is
// named, the title tells its tabs apart; nothing: any). Whether it still holds is one rule,
// JudgeTarget, whoever asks. A pid alone converts to one.
struct KeyTarget {
  KeyTarget() = default;
  KeyTarget(std::int32_t pid, std::uint64_t window = 0,  // NOLINT(google-explicit-constructor)
            std::uint64_t element = 0, std::optional<std::string> title = std::nullopt)
      : pid(pid), window(window), element(element), title(std::move(title)) {}
  std::int32_t pid = 0;
  std::uint64_t window = 0;
  std::uint64_t element = 0;
  std::optional<std::string> title;
  std::uint64_t start_time_us = 0;
  // The writer's last word on a post (its gate), asked in the input's own order: once every
  // input the desktop took before the keys has reached the input taps, and with nothing taken
  // between its answer and the keys. False refuses the post. It must not block: on X11 it runs on
  // the connection's thread, under a server grab. Empty: the keys may go.
  std::function<bool()> still_wanted;
};

// What the desktop knows of whether an object holds the focus (Desktop::HoldsFocus weighs it).
struct ElementFocus {
  // The object's own answer: it says it has the focus.
  bool says_focused = false;
  // Its application named another object focused in an event after the object was pinned (its
  // focus first seen), and has not said since that this one lost it. An application that never
  // named one leaves this false: then the object's own answer decides. While the object
  // still says it has the focus, the other counts only while it says so too, is in the
  // application's tree and is not in another window of it that is without the keyboard while
  // the object's own has it (an editor's list of suggestions beside its view, closed later
  // without a word that the view has the focus again).
  bool other_announced_since = false;
  // The object, or the document it is in, was in its application's tree when pinned and is no
  // longer (a browser's tab that is no longer shown).
  bool left_tree = false;
};

// Whether what is known of an object's focus says it holds it: it says so, and neither its
// application's events nor its tree say the focus moved (an object's own FOCUSED state can
// outlive its focus: a browser's field in a tab no longer shown).
bool FocusHolds(const ElementFocus& focus);

// What was seen, at one moment, of the place a target must hold: the window in front (or the one
// a click went to) with its process, that window's title where the target pins one, and what is
// known of the focus of the target's object where it was asked.
struct TargetSight {
  std::int32_t pid = 0;             // 0: nothing in front
  std::uint64_t start_time_us = 0;  // 0: not known
  std::uint64_t window = 0;
  std::optional<std::string> title;  // asked only where the target pins a title
  bool field_asked = false;          // the target's object was asked about (field tells the answer)
  std::optional<ElementFocus> field;  // nothing: no answer
};

enum class TargetVerdict {
  kHolds,
  kNothingInFront,
  kOtherProcess,    // another process, or the same pid started again
  kOtherWindow,     // another top-level window of the target's process
  kOtherTitle,      // the window shows another title (another tab or document)
  kFieldLostFocus,  // the target's object no longer holds the focus
};

// The one rule of whether a press's target still holds, over what was seen: its process (and
// start time, where both are known), its window where it names one, and then its object's focus
// (FocusHolds) where it names an object and the sight asked it, else its title where it pins
// one. Every check of a target comes here: the text layer's before each write, the input watch
// for each key and click, the owned range, and the desktop's own under the grab it posts in.
TargetVerdict JudgeTarget(const KeyTarget& target, const TargetSight& seen);

struct TargetCheck {
  TargetVerdict verdict = TargetVerdict::kNothingInFront;
  TargetSight seen;
};

// What the desktop can tell of whether a field is a password field.
enum class FieldSecrecy {
  kNotSecret,
  kSecret,
  kCannotTell,  // the search for the focused object saw only part of the application's tree
};

// A process's focused text field. element 0 means the process has no focused element.
struct TextField {
  std::u16string value;
  std::size_t sel_location = 0;  // UTF-16 units
  std::size_t sel_length = 0;
  std::uint64_t element = 1;
  // Whether the selection can be set (SetSelection); a field whose text can only be read (an
  // editor's view without the editable-text interface) says false.
  bool selection_settable = true;
  friend bool operator==(const TextField&, const TextField&) = default;
};

// A key-down, or the press of a mouse's left, right or middle button (the middle one pastes the
// user's selected text on X11). The wheel and a mouse's extra buttons are not reported.
enum class InputEventType { kKeyDown, kLeftMouseDown, kRightMouseDown, kMiddleMouseDown };

// One event as a listen-only tap sees it. source_pid is the posting process (0 for hardware).
struct InputEvent {
  InputEventType type = InputEventType::kKeyDown;
  std::uint16_t key_code = 0;
  std::uint64_t flags = 0;
  std::int32_t source_pid = 0;
  // A click's top-level window (the one under the pointer); 0 where the desktop cannot tell.
  std::uint64_t window = 0;
};
using InputTapCallback = std::function<void(const InputEvent&)>;

// The desktop's services as the text-input layer and the system actions call them. The product
// form is chosen once, at first use: the X11 desktop when DISPLAY names a server that answers,
// else a desktop that has nothing to offer (no frontmost process, no field, every post refused).
// Tests install the simulated desktop of the testing library (testing/sim_desktop.h).
//
// Threads: any; every call is atomic. Input-tap callbacks run after the desktop's own locks are
// released, so a callback may call back into the desktop.
class Desktop {
 public:
  Desktop();
  virtual ~Desktop() = default;
  Desktop(const Desktop&) = delete;
  Desktop& operator=(const Desktop&) = delete;

  // This program's own process id.
  std::int32_t OwnPid() const { return own_pid_; }

  // A running application by pid, with its start time.
  virtual std::optional<DesktopProcess> Process(std::int32_t pid) const = 0;
  // The application in front, when there is one.
  virtual std::optional<DesktopProcess> Frontmost() const = 0;
  // The target's text field, with every post that has reached it applied: the focused one of
  // its process, or, where the target names an element, that object while it holds the focus
  // (never another one that has it now).
  virtual std::optional<TextField> Field(KeyTarget target) const = 0;
  // Sets the selection of the target's field (as Field finds it); false when the field is
  // missing or not focused, its selection not settable or the range outside the value.
  virtual bool SetSelection(KeyTarget target, std::size_t location, std::size_t length) = 0;
  // Starts following the desktop's focus (where it is told by events) ahead of the first
  // capture, so the focus an application moves before then is known at once. Blocks its caller
  // for the connection (bounded); by default nothing to do.
  virtual void FollowFocus() const {}
  // The object that has the focus among pid's, whatever its role (an editable field, a
  // terminal's text, a document, a read-only view): an id that HoldsFocus and a target's element
  // take; 0 when the process names none or the desktop cannot tell. By default the focused
  // field's.
  virtual std::uint64_t FocusedElement(std::int32_t pid) const {
    const std::optional<TextField> f = Field(pid);
    return f ? f->element : 0;
  }
  // What is known now of the focus of the object `element` (a TextField's or a
  // FocusedElement); nothing when it is gone or the desktop cannot tell.
  virtual std::optional<ElementFocus> FocusOf(std::uint64_t element) const = 0;
  // Whether the object `element` holds the focus now: it says so, its application has named no
  // other object focused since it was pinned, and it has not left its application's tree. The
  // one rule every check of a pinned object goes through (the text layer's checks and the
  // desktop's own before each post). False when it is gone or the desktop cannot tell.
  bool HoldsFocus(std::uint64_t element) const;
  // What the desktop already knows of the focus of `element` without asking its application (the
  // focus events it announced); it never blocks, so an input tap may ask it. Nothing when
  // nothing is known. By default nothing.
  virtual std::optional<ElementFocus> KnownFocusOf(std::uint64_t) const { return std::nullopt; }
  // Whether `target` still holds now (JudgeTarget): the application in front with its start
  // time and window, the window's title where the target pins one, and, with ask_field, its
  // object's focus (FocusOf) where it names one and the rest holds. An application in front
  // whose start time cannot be read counts as nothing in front.
  TargetCheck CheckTarget(const KeyTarget& target, bool ask_field = true) const;
  // The title the top-level window `window` shows now (where the desktop tells one); nothing
  // when the window is gone or the desktop does not tell.
  virtual std::optional<std::string> WindowTitle(std::uint64_t) const { return std::nullopt; }
  // The title of `window` as a target that pins the title `pinned` sees it: `pinned` where the
  // window's title changed from it only after this program's own keys to that window, with no
  // other input between (an editor marking its document modified in its title); else what
  // WindowTitle tells, as by default.
  virtual std::optional<std::string> TitleForTarget(std::uint64_t window,
                                                    const std::string& /*pinned*/) const {
    return WindowTitle(window);
  }
  // Whether the target's field is a password field (whose text is never read nor typed into):
  // the object the target names, where it names one, whatever object its application named
  // focused since; else the focused object of the target's process. kCannotTell where the
  // desktop's search for that object saw only part of the tree; kNotSecret where the process
  // has no focused object the desktop can see (no accessible tree, nothing focused) or does not
  // answer.
  virtual FieldSecrecy FocusSecrecy(const KeyTarget& target) const = 0;
  // Returns once the target has read every key posted to it so far (it answered a ping), or
  // once the settling time after the last key has passed where it cannot be asked; at most
  // `bound`, except for a target that is busy (its window still in front with the focus, its
  // process running), which is waited for a few seconds whatever the bound.
  virtual void AwaitInputRead(KeyTarget target, std::chrono::milliseconds bound) = 0;
  // One key-down/key-up pair carrying the units, to the target; false for pid 0, a process that
  // does not run or is not in front (or whose window in front is not the target's, or shows
  // another title than the target's, or whose focused object is not the target's element, as
  // HoldsFocus weighs it) where posts can only reach the front, or a post the system refused.
  virtual bool PostUnicode(KeyTarget target, std::u16string_view units) = 0;
  // The most distinct characters one PostUnicode carries in one indivisible post (the check
  // that pid is in front and the keys go together); a run with more may be split and go out in
  // part.
  virtual std::size_t MaxDistinctCharactersPerPost() const { return SIZE_MAX; }
  // One key-down/key-up pair of the key (Backspace, Escape, ...), to the target, as PostUnicode.
  virtual bool PostKey(KeyTarget target, std::uint16_t key_code, std::uint64_t flags) = 0;
  bool PostKey(KeyTarget target, std::uint16_t key_code) { return PostKey(target, key_code, 0); }
  // The text the user has selected, read where it is held: empty when nothing is selected or
  // what is selected is not text; nothing when the desktop cannot tell. The general pasteboard
  // is neither read nor written, and no key is posted.
  virtual std::optional<std::string> SelectedText() = 0;
  // One key event into the system's input stream, as a key combination is posted.
  virtual bool PostSystemKeyEvent(std::uint16_t key_code, bool down, std::uint64_t flags) = 0;
  // Shows the desktop (every window out of the way); false when the desktop cannot.
  virtual bool RequestShowingDesktop() = 0;
  // Whether the key is held down now, in the combined state of every input source.
  virtual bool KeyState(std::uint16_t key_code) const = 0;
  // A listen-only tap on key-downs and mouse-downs; its id, or nothing when no tap can be made.
  virtual std::optional<int> AddInputTap(InputTapCallback callback) = 0;
  virtual void RemoveInputTap(int id) = 0;

 protected:
  // A desktop that stands for this program under another pid (a simulated one).
  explicit Desktop(std::int32_t own_pid) : own_pid_(own_pid) {}

 private:
  const std::int32_t own_pid_;
};

// The product form where no desktop can be reached: nothing is in front, nothing can be typed
// or watched.
class UnavailableDesktop final : public Desktop {
 public:
  std::optional<DesktopProcess> Process(std::int32_t) const override { return std::nullopt; }
  std::optional<DesktopProcess> Frontmost() const override { return std::nullopt; }
  std::optional<TextField> Field(KeyTarget) const override { return std::nullopt; }
  bool SetSelection(KeyTarget, std::size_t, std::size_t) override { return false; }
  std::optional<ElementFocus> FocusOf(std::uint64_t) const override { return std::nullopt; }
  FieldSecrecy FocusSecrecy(const KeyTarget&) const override { return FieldSecrecy::kNotSecret; }
  void AwaitInputRead(KeyTarget, std::chrono::milliseconds) override {}
  bool PostUnicode(KeyTarget, std::u16string_view) override { return false; }
  bool PostKey(KeyTarget, std::uint16_t, std::uint64_t) override { return false; }
  std::optional<std::string> SelectedText() override { return std::nullopt; }
  bool PostSystemKeyEvent(std::uint16_t, bool, std::uint64_t) override { return false; }
  bool RequestShowingDesktop() override { return false; }
  bool KeyState(std::uint16_t) const override { return false; }
  std::optional<int> AddInputTap(InputTapCallback) override { return std::nullopt; }
  void RemoveInputTap(int) override {}
};

// The start time of a live process in microseconds since the Unix epoch, from /proc/<pid>/stat
// (field 22, clock ticks after boot) and the boot time (btime of /proc/stat); nothing when the
// process or either file cannot be read.
std::optional<std::uint64_t> ProcessStartTimeMicros(std::int32_t pid);

// What the scheduler says of a live process's main thread, from /proc/<pid>/status; nothing
// when it cannot be read.
struct ProcessActivity {
  char state = 0;              // 'R' runnable, 'S' waiting for an event, 'T' stopped...
  std::uint64_t switches = 0;  // context switches so far: it changes whenever the thread woke
};
std::optional<ProcessActivity> ProcessActivityOf(std::int32_t pid);

}  // namespace korvalune::platform
