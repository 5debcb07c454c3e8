// Typing into another application: the text reaches the target process as synthetic keyboard
// events carrying Unicode runs of at most 32 code points (fewer where the desktop cannot post as
// many distinct characters in one piece; 4 ms apart), deletions as single
// Backspaces (2 ms apart), never through the pasteboard. The target is captured once, when the
// work that types begins (CaptureTypingTarget: the frontmost process at a key press), carried
// whole to every write, and checked again before every run and every deletion, so a focus
// change stops the typing instead of sending the rest elsewhere: nothing here types at whatever
// is in front at the moment of the write. This program never types into its own process.
//
// Every platform call goes to the desktop a TextInput is given, so the logic runs against the
// simulated desktop in tests. Threads: typing runs on the caller's thread and blocks it for the
// pauses.
#pragma once

#include <concepts>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

#include "base/clock.h"
#include "base/error.h"
#include "base/mutex.h"
#include "base/thread_annotations.h"
#include "core/shared/lock_order.h"
#include "core/text/text_target.h"
#include "platform/system_desktop.h"

namespace korvalune::core::text {

// A writer's check before every run, deletion and selection (its WriteGate: the write lease's
// shutdown, the user's hand-off, a newer recording). Every write carries one: there is no empty
// guard, and one built from an empty function refuses every write.
class DictationWriteGuard {
 public:
  DictationWriteGuard() = delete;
  template <class F>
  requires(!std::same_as<std::decay_t<F>, DictationWriteGuard> &&
           std::is_invocable_r_v<base::Error, F&>)
      DictationWriteGuard(F check)  // NOLINT(google-explicit-constructor): a lambda is a guard
      : check_(std::move(check)) {}

  // The refusal of the write, or none.
  [[nodiscard]] base::Error operator()() const;

 private:
  std::function<base::Error()> check_;
};

// What to delete before the cursor, then the text to type.
struct ReplacePlan {
  int delete_runes = 0;      // code points
  std::string deleted_text;  // the text those code points are, as it was typed
  std::string insert_text;
  bool operator==(const ReplacePlan&) const = default;
};

// What turns `old` (standing before the cursor) into `new_text`: the code points after their
// longest common prefix are deleted and the rest of new_text typed. The prefix is cut back to
// a grapheme cluster boundary of both texts, so no cluster (an accent, an emoji sequence) is
// split between what stays and what is typed.
//
// Editors differ in what one Backspace removes (a whole cluster, one code point, a character
// with the marks after it), so a plan never deletes blind across a cluster of several code
// points: where the focused field can be read, the part to delete is read first and must be
// what was typed, then deleted one Backspace at a time, each read back, and the new text typed
// and proven; where it cannot, one Backspace per code point, refused
// (ErrDictationDeletionUnsafe) when the part holds a cluster of several code points.
ReplacePlan PlanReplacement(std::string_view old, std::string_view new_text);

// ---- The typing primitive --------------------------------------------------------------------
// Typing, replacing and deleting at the cursor of another process through the desktop it is
// given; the pauses between runs, deletions and read-backs are slept on its clock. The desktop
// and the clock must outlive it. The App builds one over the session's desktop; tests build one
// over the simulated desktop.
//
// Threads: any; its one state is the press noted last, under its own lock. Every operation blocks
// its caller for the pauses.
class TextInput {
 public:
  explicit TextInput(platform::Desktop& desktop, base::Clock& clock = base::RealClock())
      : desktop_(desktop), clock_(clock) {}
  virtual ~TextInput() = default;
  TextInput(const TextInput&) = delete;
  TextInput& operator=(const TextInput&) = delete;

  platform::Desktop& Desktop() const { return desktop_; }
  base::Clock& Clock() const { return clock_; }
  // Sleeps for d on the clock (the pauses of typing and of the read-backs).
  void Pause(base::Duration d) const;

  // The frontmost process, unless it cannot be identified or is this program
  // (ErrDictationTextTargetChanged): the one capture of a target, taken when the work that types
  // begins, never at the moment of a write. With bundle_id, its application's identifier too
  // (CaptureTextTarget). While a press is noted, the target is the press's window, whatever came
  // to the front since.
  [[nodiscard]] base::Result<TextTarget> CaptureTypingTarget(
      std::string* bundle_id = nullptr) const;
  // A key of the mouse went down: the front is looked at now (CaptureFrontAtPress), and the
  // captures of the recording it starts keep to it, however late they come (the long press, the
  // microphone's start, a loaded machine), until ForgetPress.
  void NotePress();
  // The press's recording has captured its target, or its gesture ended without one.
  void ForgetPress();
  // The press noted and not forgotten yet.
  std::optional<PressFront> NotedPress() const;
  // ErrDictationTextTargetChanged unless target still holds (ValidateTextTarget: every part of
  // it, its object's focus only with ask_field) and is not this program.
  [[nodiscard]] base::Error ValidateTypingTarget(const TextTarget& target,
                                                 bool ask_field = true) const;

  // Types text at the target's cursor in runs; where its field can be read, each run is proven
  // by reading it back before anything else goes out (ErrDictationTextNotAsTyped when the field
  // does not show it as typed: nothing more is typed).
  [[nodiscard]] base::Error PostUnicodeTextToTargetGuarded(std::string_view text,
                                                           const TextTarget& target,
                                                           const DictationWriteGuard& guard);
  // Types text over the selection of `field` (the target's field as the caller read it, with
  // the range it asked for selected: the owned range), each run proven as
  // PostUnicodeTextToTargetGuarded's are; an empty text deletes the selection, proven the same
  // way.
  [[nodiscard]] base::Error PostUnicodeTextOverSelection(std::string_view text,
                                                         const TextTarget& target,
                                                         const DictationWriteGuard& guard,
                                                         platform::TextField field);
  // As PostUnicodeTextToTargetGuarded, counting the code points that went out (whole runs:
  // a run is posted whole or not at all).
  [[nodiscard]] base::Error PostUnicodeTextCounting(std::string_view text, const TextTarget& target,
                                                    const DictationWriteGuard& guard,
                                                    std::size_t* posted_runes);
  [[nodiscard]] base::Error PostDeleteAtTargetGuarded(const TextTarget& target,
                                                      const DictationWriteGuard& guard);
  [[nodiscard]] base::Error ApplyReplaceTextAtTargetPlan(const ReplacePlan& plan,
                                                         const TextTarget& target,
                                                         const DictationWriteGuard& guard);

  // The entry points of other components; a test's stand-in may answer them itself.
  // Types text at the cursor of a target captured earlier (at the key press): nothing is typed
  // unless the target is still frontmost, and every run checks again; a change is
  // ErrDictationFrozenTargetChanged. The guard runs first, then an empty text succeeds, then the
  // permission is checked.
  [[nodiscard]] virtual base::Error InsertTextAtPinnedTargetGuarded(
      std::string_view text, const TextTarget& target, const DictationWriteGuard& guard);
  // Replaces old, just typed at the cursor of a target captured earlier, by new_text, keeping
  // their common prefix (PlanReplacement); a change of target is
  // ErrDictationFrozenTargetChanged.
  [[nodiscard]] virtual base::Error ReplaceTextAtPinnedTargetGuarded(
      std::string_view old, std::string_view new_text, const TextTarget& target,
      const DictationWriteGuard& guard);

 private:
  // Whether target names this program (the desktop's own pid).
  bool IsThisProgram(const TextTarget& target) const {
    return static_cast<std::int64_t>(target.process_id) == desktop_.OwnPid();
  }
  base::Error CheckBeforePost(const TextTarget& target, const DictationWriteGuard& guard);
  base::Error CheckNotPasswordField(const TextTarget& target);
  // The replacement in a field that can be read; the new text is typed as PostRuns types it
  // (`one_at_a_time`: a character per run).
  base::Error ReplaceByBackspaces(const ReplacePlan& plan, const TextTarget& target,
                                  const DictationWriteGuard& guard,
                                  const platform::TextField& field, bool one_at_a_time = false);
  // Types text in runs (`one_at_a_time`: a character per run); where `field` (the target's field
  // as it reads before the text) is given, each run is proven by reading the field back before
  // anything else goes out, and a run the application put in another order is typed again.
  base::Error PostRuns(std::string_view text, const TextTarget& target,
                       const DictationWriteGuard& guard, std::size_t* posted_runes,
                       std::optional<platform::TextField> field, bool one_at_a_time = false);
  // After a run `units` typed over `before`'s selection failed its proof: where the field reads
  // exactly the run's characters in another order in the run's place, caret after them, and
  // nothing else changed, they are replaced by the run typed a character at a time; *field then
  // holds the read. ErrDictationTextNotAsTyped otherwise.
  base::Error RetypeReorderedRun(const TextTarget& target, const DictationWriteGuard& guard,
                                 std::u16string_view units, const platform::TextField& before,
                                 platform::TextField* field);
  // The field as it reads once the target has read every key posted to it; nothing where the
  // target has no field to read.
  std::optional<platform::TextField> ReadSettledField(const TextTarget& target);
  // The run `units` typed over field's selection must read back so, caret after it; *field then
  // holds the read. ErrDictationTextNotAsTyped when it never does.
  base::Error ProveRun(const TextTarget& target, const DictationWriteGuard& guard,
                       std::u16string_view units, platform::TextField* field);
  // Reads the field until `done` holds of it (then *read, when given, holds it), a few more
  // reads apart; the guard's refusal, else `otherwise`, when it never does.
  base::Error ReadBackUntil(const TextTarget& target, const DictationWriteGuard& guard,
                            const std::function<bool(const platform::TextField&)>& done,
                            const base::Error& otherwise, platform::TextField* read);

  platform::Desktop& desktop_;
  base::Clock& clock_;
  mutable base::Mutex press_mu_{base::LockRank::kLeaf, "TextInput::press_mu_"};
  std::optional<PressFront> press_ KORVALUNE_GUARDED_BY(press_mu_);
};

// Whether this process may type into others (the Accessibility trust).
bool TextInputPermissionReady();

// Whether text holds a grapheme cluster of more than one code point.
bool HasMultiCodePointCluster(std::string_view text);

// The "not permitted" texts of typing, replacing and rewriting.
std::string TypingNotPermittedText();
std::string ReplacingNotPermittedText();
std::string RewritingNotPermittedText();

// The number of code points two texts share at their start.
std::size_t CommonRunePrefix(std::string_view a, std::string_view b);

}  // namespace korvalune::core::text
