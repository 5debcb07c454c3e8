// The simulated desktop that unit and end-to-end suites type into: scripted processes with start
// times, a focused text field per process, synthetic Unicode runs and keys, the user's input,
// listen-only input taps and the user's selected text.
//
// A Unicode run replaces the field's selection and leaves the caret after it; Backspace deletes
// the selection, else one code point before the caret (two UTF-16 units for a surrogate pair);
// posts can be applied after a delay (read back lazily, on the desktop's clock); the frontmost
// process can switch at a scripted time; every event is logged with its steady time stamp. A new
// desktop knows only this process, and no process is frontmost.
//
// Threads: any; every call is atomic. Input-tap callbacks run on the thread that caused the
// event, without the desktop's lock, so a callback may call back into the desktop. The user's
// input reaches the taps first and the field (and the event log) after them, as a listen-only
// tap sees an event before the application it goes to.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/mutex.h"
#include "platform/service/desktop.h"

namespace korvalune::platform {

enum class DesktopEventKind {
  kUnicode,        // a synthetic Unicode run posted to pid
  kKey,            // a synthetic key posted to pid
  kUserKey,        // the user pressed a key in the frontmost process
  kUserMouse,      // the user clicked (a middle click's paste follows as kUserText)
  kUserText,       // the user typed text into the frontmost field
  kFocus,          // pid became frontmost
  kSelect,         // the selection of pid's field was set through Accessibility
  kSystemKeyDown,  // a key-down posted into the system's input stream (to pid, the frontmost)
  kSystemKeyUp,    // a key-up posted into the system's input stream
  kShowDesktop,    // showing the desktop was requested
};

struct DesktopEvent {
  base::SteadyTime at;
  DesktopEventKind kind = DesktopEventKind::kUnicode;
  std::int32_t poster_pid = 0;
  std::int32_t pid = 0;
  std::u16string units;
  std::uint16_t key_code = 0;
  std::uint64_t flags = 0;
  // kSelect: the selection set, in UTF-16 units.
  std::size_t sel_location = 0;
  std::size_t sel_length = 0;
};

class SimDesktop final : public Desktop {
 public:
  explicit SimDesktop(base::Clock& clock = base::RealClock());

  // ---- Processes ------------------------------------------------------------------------
  // Adds or replaces (a relaunch: new start time) the process of that pid.
  void AddProcess(DesktopProcess process);
  void RemoveProcess(std::int32_t pid);
  std::optional<DesktopProcess> Process(std::int32_t pid) const override;
  // Makes pid frontmost with its top-level window `window` in front (0: the desktop tells no
  // window).
  void SetFrontmost(std::int32_t pid, std::uint64_t window = 0);
  // Makes pid frontmost (no window told) once the desktop's clock reaches `at`.
  void SetFrontmostAt(base::SteadyTime at, std::int32_t pid);
  // The frontmost process, when one is set and still runs.
  std::optional<DesktopProcess> Frontmost() const override;

  // ---- Focused fields -------------------------------------------------------------------
  void SetField(std::int32_t pid, TextField field);
  void RemoveField(std::int32_t pid);
  // The field with every post that has fallen due applied; nothing where the target names
  // another element than the field's.
  std::optional<TextField> Field(KeyTarget target) const override;
  // The field's value as UTF-8 (empty for none).
  std::string FieldText(std::int32_t pid) const;
  // Sets the selection through Accessibility; false when the field is missing or not the
  // target's element, its selection not settable or the range outside the value.
  bool SetSelection(KeyTarget target, std::size_t location, std::size_t length) override;
  // The focused field's element (pinned: what the application says of its focus from now on is
  // news for it).
  std::uint64_t FocusedElement(std::int32_t pid) const override;
  // The object says it has the focus while a process's focused field within Accessibility's
  // reach is that element, or while it keeps its focused state (KeepFocusedState); what the
  // application announced since it was pinned, and whether it left the tree, as set below.
  std::optional<ElementFocus> FocusOf(std::uint64_t element) const override;
  // The same: nothing here waits for an application.
  std::optional<ElementFocus> KnownFocusOf(std::uint64_t element) const override {
    return FocusOf(element);
  }
  // pid's application names `element` focused in an event (as a browser does for the field of
  // the tab it shows).
  void AnnounceFocus(std::int32_t pid, std::uint64_t element);
  // The object keeps saying it has the focus after its field is no longer pid's (a browser's
  // field in a tab no longer shown), or stops.
  void KeepFocusedState(std::uint64_t element, bool keep);
  // The object's document leaves its application's tree (or is back in it).
  void SetLeftTree(std::uint64_t element, bool left);
  // The title of the top-level window (nothing: the desktop tells none, the default).
  void SetWindowTitle(std::uint64_t window, std::optional<std::string> title);
  std::optional<std::string> WindowTitle(std::uint64_t window) const override;
  // Puts pid's field out of Accessibility's reach (a terminal's line, say): Field answers
  // nothing for it while typing still edits it; FieldText still tells what it holds.
  void SetFieldHidden(std::int32_t pid, bool hidden);
  // Typing into pid's field leaves these characters out (an editor that drops a key it has no
  // use for, as one does an emoji); empty: none.
  void DropTypedCharacters(std::int32_t pid, std::string_view characters);
  // The next `posts` posts of more than one character into pid's field put their last character
  // first (an editor that reorders a fast burst of keys).
  void ReorderTypedRuns(std::int32_t pid, int posts);
  // pid's field keeps its spaces as an HTML editor does (a mail composer's): once typed into or
  // edited, a space at the end of its text or before another space shows as a no-break space,
  // and a no-break space followed by anything else as a space.
  void KeepSpacesAsHtmlEditors(std::int32_t pid);
  // Marks pid's focused field as a password field (or not).
  void SetSecretField(std::int32_t pid, bool secret);
  // Makes the desktop unable to tell whether pid's focused field is a password field (as where
  // its search for the focused object saw only part of the tree), or able again.
  void SetSecrecyUnknown(std::int32_t pid, bool unknown);
  // kSecret for a password field, else kCannotTell where set so, else kNotSecret.
  FieldSecrecy FocusSecrecy(const KeyTarget& target) const override;
  // The posts to the target's pid that fall due within `bound` (and every post before them)
  // are read at once, as the wait for the target to read its keys would show them; later ones
  // stay late. Without an apply delay posts are read at once anyway.
  void AwaitInputRead(KeyTarget target, std::chrono::milliseconds bound) override;

  // ---- Synthetic keyboard events of this process ------------------------------------------
  // One key-down/key-up pair carrying the units, to the target's pid, into its focused field,
  // while the target holds as the X11 desktop's post checks it under its grab (JudgeTarget: its
  // process in front, its window where the front tells one, its element's focus (HoldsFocus) or
  // else the title its window (the front window when it names none) shows); false for pid 0, a
  // process that does not run, a target that does not hold, or while posts are rejected.
  bool PostUnicode(KeyTarget target, std::u16string_view units) override;
  // One key-down/key-up pair of the key; Backspace edits the field, other keys only reach taps.
  bool PostKey(KeyTarget target, std::uint16_t key_code, std::uint64_t flags) override;
  using Desktop::PostKey;
  // One key event into the system's input stream, as a key combination is posted: it goes to
  // whatever is frontmost (pid 0 in the log when nothing is) and a key-down reaches the taps.
  // False while posts are rejected.
  bool PostSystemKeyEvent(std::uint16_t key_code, bool down, std::uint64_t flags) override;
  // Asks to show the desktop; always delivered.
  bool RequestShowingDesktop() override;

  // ---- The user's selection -----------------------------------------------------------------
  // The frontmost process's selection: the text set for it (SetSelectedText), else its field's
  // selected text (empty for none, a password field or no field); nothing while reads fail.
  std::optional<std::string> SelectedText() override;
  // What pid has selected where no field shows it (a terminal's selection, an image: ""), or
  // nothing to go back to its field's selection.
  void SetSelectedText(std::int32_t pid, std::optional<std::string> text);
  // Makes SelectedText answer nothing (the desktop cannot tell), or answer again.
  void FailSelectionReads(bool fail);
  void RejectPosts(bool reject);
  // Posts reach their field this long after posting (0: at once).
  void SetApplyDelay(base::Duration delay);
  // A selection set takes effect this long after the call that set it (0: at once), whatever
  // the posts' delay: keys posted meanwhile reach the field first, as in a browser that applies
  // a selection in its page's process.
  void SetSelectionDelay(base::Duration delay);
  // A selection call answers false and is applied all the same (a busy application that gives up
  // on answering in time), or answers as it should again.
  void AnswerSelectionsFalse(bool answer_false);

  // ---- The user's own input, in the frontmost process --------------------------------------
  // A key-down; Delete and Forward Delete edit the frontmost field.
  void UserKeyDown(std::uint16_t key_code, std::uint64_t flags = 0);
  // A click; `window` the top-level window under the pointer (0: not told).
  void UserMouseDown(bool right = false, std::uint64_t window = 0);
  // The X11 paste gesture: a middle-button click (`window` as UserMouseDown's), then `paste`
  // (the text the user selected last) goes into the frontmost field at its caret (the end of
  // its selection, whose text stays), the caret after it; nothing is pasted where the click's
  // window is told and is not the one in front.
  void UserMiddleClick(std::string_view paste, std::uint64_t window = 0);
  // Types the text (one key-down per code point) over the frontmost field's selection.
  void UserType(std::string_view text);
  // Holds a key down or lets it go: only the key state changes (no event reaches a field or
  // a tap), as when a key is held while this program starts watching it.
  void SetKeyState(std::uint16_t key_code, bool down);
  // Whether the key is held down now, in the combined state of every input source.
  bool KeyState(std::uint16_t key_code) const override;

  // ---- Listen-only input taps ------------------------------------------------------------
  // The tap's id, or nothing while taps are refused.
  std::optional<int> AddInputTap(InputTapCallback callback) override;
  void RemoveInputTap(int id) override;
  void RefuseTaps(bool refuse);
  // Taps installed now.
  int InputTaps() const;

  // ---- Acting at an exact step --------------------------------------------------------------
  // Runs after every later call of Frontmost, Field, SetSelection, PostUnicode, PostKey, KeyState
  // and AddInputTap (once the call has its answer), with the call's name, on the calling thread and
  // without the desktop's lock (so it may change the desktop), until replaced; an empty function
  // ends it. A call the observer makes itself is observed too.
  void SetCallObserver(std::function<void(std::string_view call)> observer);

  std::vector<DesktopEvent> Log() const;
  base::Clock& Clock() const { return clock_; }

 private:
  struct PendingPost {
    base::SteadyTime due;
    std::int32_t pid;
    bool backspace;
    std::u16string units;
  };
  struct PendingSelection {
    base::SteadyTime due;
    std::int32_t pid;
    std::size_t location;
    std::size_t length;
  };
  void ApplyDueLocked() const KORVALUNE_REQUIRES(mu_);
  void LogLocked(DesktopEventKind kind, std::int32_t poster, std::int32_t pid,
                 std::u16string units = {}, std::uint16_t key_code = 0,
                 std::uint64_t flags = 0) const KORVALUNE_REQUIRES(mu_);
  void Deliver(const InputEvent& event) const KORVALUNE_REQUIRES(input_mu_);

  base::Clock& clock_;
  const std::int32_t own_pid_ = OwnPid();

  bool SetSelectionUnobserved(KeyTarget target, std::size_t location, std::size_t length);
  std::optional<TextField> FieldUnobserved(KeyTarget target) const;
  bool PostUnicodeUnobserved(KeyTarget target, std::u16string_view units);
  bool PostKeyUnobserved(KeyTarget target, std::uint16_t key_code, std::uint64_t flags);
  // Whether target names an element other than its process's field (reachable or not).
  bool OtherElementLocked(KeyTarget target) const KORVALUNE_REQUIRES(mu_);
  // Whether a post to the target may go out: the target rule over the front (its element's focus
  // asked without the lock).
  bool MayPost(const KeyTarget& target) const KORVALUNE_EXCLUDES(mu_);
  void PinLocked(std::int32_t pid, std::uint64_t element) const KORVALUNE_REQUIRES(mu_);
  void Observe(std::string_view call) const;

  // The display server's one input queue: an input, this program's post or the user's, reaches
  // the taps and its field before the next one is taken, so the taps see every input in the
  // order the fields do. Held while a tap runs: a tap must not post input itself.
  mutable base::Mutex input_mu_ KORVALUNE_ACQUIRED_BEFORE(mu_);
  mutable base::Mutex observer_mu_;  // a leaf lock: never held while the observer runs
  std::shared_ptr<const std::function<void(std::string_view)>> observer_
      KORVALUNE_GUARDED_BY(observer_mu_);
  mutable base::Mutex mu_;  // a leaf lock: never held while a tap callback runs
  std::map<std::int32_t, DesktopProcess> processes_ KORVALUNE_GUARDED_BY(mu_);
  mutable std::int32_t frontmost_ KORVALUNE_GUARDED_BY(mu_) = 0;
  mutable std::uint64_t front_window_ KORVALUNE_GUARDED_BY(mu_) = 0;
  mutable std::vector<std::pair<base::SteadyTime, std::int32_t>> switches_
      KORVALUNE_GUARDED_BY(mu_);
  mutable std::map<std::int32_t, TextField> fields_ KORVALUNE_GUARDED_BY(mu_);
  std::set<std::int32_t> secret_ KORVALUNE_GUARDED_BY(mu_);
  std::set<std::int32_t> secrecy_unknown_ KORVALUNE_GUARDED_BY(mu_);
  std::map<std::int32_t, std::set<std::u16string>> dropped_ KORVALUNE_GUARDED_BY(mu_);
  mutable std::map<std::int32_t, int> reordered_ KORVALUNE_GUARDED_BY(mu_);
  std::set<std::int32_t> html_spaces_ KORVALUNE_GUARDED_BY(mu_);
  // The focus news: each pinned element's process and the order of the news when pinned, each
  // process's last announced element, the elements that keep their focused state or left the
  // tree, and the window titles.
  struct Pin {
    std::int32_t pid = 0;
    std::uint64_t seq = 0;
  };
  struct Announced {
    std::uint64_t element = 0;
    std::uint64_t seq = 0;
  };
  mutable std::map<std::uint64_t, Pin> pinned_ KORVALUNE_GUARDED_BY(mu_);
  std::map<std::int32_t, Announced> announced_ KORVALUNE_GUARDED_BY(mu_);
  std::uint64_t news_seq_ KORVALUNE_GUARDED_BY(mu_) = 0;
  std::set<std::uint64_t> kept_focused_ KORVALUNE_GUARDED_BY(mu_);
  std::set<std::uint64_t> left_tree_ KORVALUNE_GUARDED_BY(mu_);
  std::map<std::uint64_t, std::string> titles_ KORVALUNE_GUARDED_BY(mu_);
  std::set<std::int32_t> hidden_ KORVALUNE_GUARDED_BY(mu_);
  std::map<std::int32_t, std::string> selected_text_ KORVALUNE_GUARDED_BY(mu_);
  bool fail_selection_reads_ KORVALUNE_GUARDED_BY(mu_) = false;
  mutable std::vector<PendingPost> pending_ KORVALUNE_GUARDED_BY(mu_);
  bool reject_posts_ KORVALUNE_GUARDED_BY(mu_) = false;
  bool refuse_taps_ KORVALUNE_GUARDED_BY(mu_) = false;
  base::Duration apply_delay_ KORVALUNE_GUARDED_BY(mu_){0};
  mutable std::vector<PendingSelection> pending_selections_ KORVALUNE_GUARDED_BY(mu_);
  base::Duration selection_delay_ KORVALUNE_GUARDED_BY(mu_){0};
  bool selections_answer_false_ KORVALUNE_GUARDED_BY(mu_) = false;
  std::set<std::uint16_t> keys_down_ KORVALUNE_GUARDED_BY(mu_);
  int next_tap_ KORVALUNE_GUARDED_BY(mu_) = 1;
  std::map<int, std::shared_ptr<const InputTapCallback>> taps_ KORVALUNE_GUARDED_BY(mu_);
  mutable std::vector<DesktopEvent> log_ KORVALUNE_GUARDED_BY(mu_);
};

}  // namespace korvalune::platform
