// The desktop as the text-input layer sees it: the running applications (pid, start time,
// bundle id), which one is frontmost, the focused text field of each (a UTF-16 value, a
// selection and an element id), synthetic keyboard events posted to one process, the user's own
// key and mouse input, listen-only input taps, and the copy shortcut onto the general
// pasteboard.
//
// On Linux there is no window system to ask, so the desktop is a faithful simulation that tests
// and the end-to-end suite script: a Unicode run replaces the field's selection and leaves the
// caret after it; Backspace deletes the selection, else one code point before the caret (two
// UTF-16 units for a surrogate pair); posts can be applied after a delay (read back lazily, on
// the desktop's clock); the frontmost process can switch at a scripted time; every event is
// logged with its steady time stamp. The product's default desktop starts empty: no process is
// frontmost, so nothing can be typed.
//
// Threads: any; every call is atomic. Input-tap callbacks run on the thread that caused the
// event, after the desktop's lock is released, so a callback may call back into the desktop.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/hook.h"
#include "base/mutex.h"
#include "platform/pasteboard.h"

namespace korvalune::platform {

// Virtual key codes and modifier flags of the keyboard events the text layer posts and watches.
inline constexpr std::uint16_t kKeyCodeZ = 6;
inline constexpr std::uint16_t kKeyCodeC = 8;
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
};

// A process's focused text field. element 0 means the process has no focused element.
struct TextField {
  std::u16string value;
  std::size_t sel_location = 0;  // UTF-16 units
  std::size_t sel_length = 0;
  std::uint64_t element = 1;
  bool selection_settable = true;
  friend bool operator==(const TextField&, const TextField&) = default;
};

enum class InputEventType { kKeyDown, kLeftMouseDown, kRightMouseDown };

// One event as a listen-only tap sees it. source_pid is the posting process (0 for hardware).
struct InputEvent {
  InputEventType type = InputEventType::kKeyDown;
  std::uint16_t key_code = 0;
  std::uint64_t flags = 0;
  std::int32_t source_pid = 0;
};
using InputTapCallback = std::function<void(const InputEvent&)>;

enum class DesktopEventKind {
  kUnicode,        // a synthetic Unicode run posted to pid
  kKey,            // a synthetic key posted to pid
  kUserKey,        // the user pressed a key in the frontmost process
  kUserMouse,      // the user clicked
  kUserText,       // the user typed text into the frontmost field
  kFocus,          // pid became frontmost
  kSelect,         // the selection of pid's field was set through Accessibility
  kCopy,           // the copy shortcut was posted
  kSystemKeyDown,  // a key-down posted into the system's input stream (to pid, the frontmost)
  kSystemKeyUp,    // a key-up posted into the system's input stream
  kShowDesktop,    // the Dock was asked to show the desktop
};

struct DesktopEvent {
  base::SteadyTime at;
  DesktopEventKind kind = DesktopEventKind::kUnicode;
  std::int32_t poster_pid = 0;
  std::int32_t pid = 0;
  std::u16string units;
  std::uint16_t key_code = 0;
  std::uint64_t flags = 0;
};

class Desktop {
 public:
  explicit Desktop(base::Clock& clock = base::RealClock());
  Desktop(const Desktop&) = delete;
  Desktop& operator=(const Desktop&) = delete;

  // This program's own process id.
  std::int32_t OwnPid() const { return own_pid_; }

  // ---- Processes ------------------------------------------------------------------------
  // Adds or replaces (a relaunch: new start time) the process of that pid.
  void AddProcess(DesktopProcess process);
  void RemoveProcess(std::int32_t pid);
  std::optional<DesktopProcess> Process(std::int32_t pid) const;
  void SetFrontmost(std::int32_t pid);
  // Makes pid frontmost once the desktop's clock reaches `at`.
  void SetFrontmostAt(base::SteadyTime at, std::int32_t pid);
  // The frontmost process, when one is set and still runs.
  std::optional<DesktopProcess> Frontmost() const;

  // ---- Focused fields -------------------------------------------------------------------
  void SetField(std::int32_t pid, TextField field);
  void RemoveField(std::int32_t pid);
  // The field with every post that has fallen due applied.
  std::optional<TextField> Field(std::int32_t pid) const;
  // The field's value as UTF-8 (empty for none).
  std::string FieldText(std::int32_t pid) const;
  // Sets the selection through Accessibility; false when the field is missing, its selection
  // not settable or the range outside the value.
  bool SetSelection(std::int32_t pid, std::size_t location, std::size_t length);

  // ---- Synthetic keyboard events of this process ------------------------------------------
  // One key-down/key-up pair carrying the units, to pid; false for pid 0, a process that does
  // not run, or while posts are rejected.
  bool PostUnicode(std::int32_t pid, std::u16string_view units);
  // One key-down/key-up pair of the key; Backspace edits the field, other keys only reach taps.
  bool PostKey(std::int32_t pid, std::uint16_t key_code, std::uint64_t flags = 0);
  // Command+C to the frontmost process: its copy items (SetCopyItems), else its field's
  // selected text, replace the general pasteboard; nothing when the selection is empty.
  bool PostCopyShortcut();
  // One key event into the system's input stream, as a key combination is posted: it goes to
  // whatever is frontmost (pid 0 in the log when nothing is) and a key-down reaches the taps.
  // False while posts are rejected.
  bool PostSystemKeyEvent(std::uint16_t key_code, bool down, std::uint64_t flags);
  // Asks the Dock to show the desktop; always delivered.
  void ShowDesktopThroughDock();
  void SetCopyItems(std::int32_t pid, std::optional<std::vector<PasteboardItem>> items);
  void RejectPosts(bool reject);
  // Posts reach their field this long after posting (0: at once).
  void SetApplyDelay(base::Duration delay);

  // ---- The user's own input, in the frontmost process --------------------------------------
  // A key-down; Delete and Forward Delete edit the frontmost field.
  void UserKeyDown(std::uint16_t key_code, std::uint64_t flags = 0);
  void UserMouseDown(bool right = false);
  // Types the text (one key-down per code point) over the frontmost field's selection.
  void UserType(std::string_view text);
  // Holds a key down or lets it go: only the key state changes (no event reaches a field or
  // a tap), as when a key is held while this program starts watching it.
  void SetKeyState(std::uint16_t key_code, bool down);
  // Whether the key is held down now, in the combined state of every input source.
  bool KeyState(std::uint16_t key_code) const;

  // ---- Listen-only input taps ------------------------------------------------------------
  // The tap's id, or nothing while taps are refused.
  std::optional<int> AddInputTap(InputTapCallback callback);
  void RemoveInputTap(int id);
  void RefuseTaps(bool refuse);
  // Taps installed now.
  int InputTaps() const;

  std::vector<DesktopEvent> Log() const;
  base::Clock& Clock() const { return clock_; }

 private:
  struct PendingPost {
    base::SteadyTime due;
    std::int32_t pid;
    bool backspace;
    std::u16string units;
  };
  void ApplyDueLocked() const KORVALUNE_REQUIRES(mu_);
  void LogLocked(DesktopEventKind kind, std::int32_t poster, std::int32_t pid,
                 std::u16string units = {}, std::uint16_t key_code = 0,
                 std::uint64_t flags = 0) const KORVALUNE_REQUIRES(mu_);
  void Deliver(const InputEvent& event) const;

  base::Clock& clock_;
  const std::int32_t own_pid_;

  mutable base::Mutex mu_;  // a leaf lock: never held while a tap callback runs
  std::map<std::int32_t, DesktopProcess> processes_ KORVALUNE_GUARDED_BY(mu_);
  mutable std::int32_t frontmost_ KORVALUNE_GUARDED_BY(mu_) = 0;
  mutable std::vector<std::pair<base::SteadyTime, std::int32_t>> switches_
      KORVALUNE_GUARDED_BY(mu_);
  mutable std::map<std::int32_t, TextField> fields_ KORVALUNE_GUARDED_BY(mu_);
  std::map<std::int32_t, std::vector<PasteboardItem>> copy_items_ KORVALUNE_GUARDED_BY(mu_);
  mutable std::vector<PendingPost> pending_ KORVALUNE_GUARDED_BY(mu_);
  bool reject_posts_ KORVALUNE_GUARDED_BY(mu_) = false;
  bool refuse_taps_ KORVALUNE_GUARDED_BY(mu_) = false;
  base::Duration apply_delay_ KORVALUNE_GUARDED_BY(mu_){0};
  std::set<std::uint16_t> keys_down_ KORVALUNE_GUARDED_BY(mu_);
  int next_tap_ KORVALUNE_GUARDED_BY(mu_) = 1;
  std::map<int, std::shared_ptr<const InputTapCallback>> taps_ KORVALUNE_GUARDED_BY(mu_);
  mutable std::vector<DesktopEvent> log_ KORVALUNE_GUARDED_BY(mu_);
};

// The desktop every platform call uses; tests replace it for a scope.
extern base::Hook<Desktop&()> DesktopHook;
inline Desktop& CurrentDesktop() { return DesktopHook(); }

// ---- The native functions of the text-input layer, over the current desktop ----------------
// Each returns 1 for success and 0 for failure.

// The frontmost process's id and start time; 0 when there is none or its start time is 0.
int FrontmostProcessIdentity(std::uint32_t* pid, std::uint64_t* start_time_us);
// This process is trusted for Accessibility (the privacy database's answer).
int AccessibilityTrusted();
// One event pair carrying the units to pid; an empty run succeeds without posting.
int PostUnicodeToPid(std::int32_t pid, std::u16string_view units);
// One event pair of the key to pid.
int PostKeyToPid(std::int32_t pid, std::uint16_t key_code);

// The start time of a live process in microseconds since the Unix epoch, from /proc/<pid>/stat
// (field 22, clock ticks after boot) and the boot time (btime of /proc/stat); nothing when the
// process or either file cannot be read.
std::optional<std::uint64_t> ProcessStartTimeMicros(std::int32_t pid);

}  // namespace korvalune::platform
