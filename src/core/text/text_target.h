// Where typed text goes: the identity of the process that receives it (process id and process
// start time, so a relaunched application is a different target) and of its top-level window in
// front (another window of the same application is another target), the object in it that has
// the focus or, where none is known, the window's title (a browser's, an editor's or a
// terminal's names the tab or document in front), how it is captured from the frontmost
// application and checked again, and the errors of the text channel, which callers compare by
// identity (base::Is).
//
// Threads: any; nothing here holds state.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/hook.h"
#include "core/text/dictation_write_lease.h"
#include "platform/system_desktop.h"

namespace korvalune::core::text {

struct TextTarget {
  std::string platform;
  std::uintptr_t window = 0;  // the top-level window in front at the capture; 0: none told
  std::uint32_t process_id = 0;
  std::uint32_t thread_id = 0;
  std::uint64_t process_creation_time = 0;  // microseconds since the Unix epoch
  std::string process_image;
  // The focused text object at the capture, where the accessibility bus named one (a
  // TextField's element); 0: the window is the finest target.
  std::uint64_t element = 0;
  // Where no object is known (element 0): the window's title at the capture, which tells its
  // tabs apart; nothing where the desktop told none, or where the object is known (the title
  // then plays no part).
  std::optional<std::string> title = std::nullopt;

  // Where its keys may go, as the desktop checks it (platform::JudgeTarget): the process with its
  // start time, the window, the object, and the title where no object is named.
  platform::KeyTarget Keys() const;

  // What the target pins, for the logs: "field", "window and title" or "window".
  std::string_view Pinned() const;

  // Complete: "darwin" with a process id and a start time, or "windows" with a window, process
  // id, thread id and start time.
  bool Valid() const;
  friend bool operator==(const TextTarget&, const TextTarget&) = default;
};

// ---- The errors of the text channel --------------------------------------------------------
const base::Error& ErrDictationTextTargetChanged();    // "dictation text target changed"
const base::Error& ErrDictationFrozenTargetChanged();  // "dictation frozen target changed"
// The dictation's target is not in front while the key is held: the write waits (nothing is
// typed elsewhere) and the text follows once the target is in front again.
const base::Error& ErrDictationTargetNotInFront();   // "dictation target not in front"
const base::Error& ErrDictationTextOwnershipLost();  // "dictation text ownership lost"
// "dictation text does not read as typed": the field, read back after this program's keys, does
// not hold what they should have made of it (the application dropped, changed or reordered a
// character, or did more or less than one Backspace asks); nothing more is typed there.
const base::Error& ErrDictationTextNotAsTyped();
// "dictation text session expired": the same value as the write lease's refusal.
inline const base::Error& ErrDictationTextSessionExpired() {
  return core::ErrDictationTextSessionExpired();
}
// "dictation input handed off by user after release"
const base::Error& ErrDictationInputHandedOff();
// "dictation text exceeds the safe TSF composition limit": a channel that cannot take text this
// long (none of this platform's channels has such a limit).
const base::Error& ErrDictationTextTooLong();
// "dictation does not type into password fields": the focused object is a password field;
// nothing is typed, read or copied.
const base::Error& ErrDictationPasswordField();
// "dictation cannot tell whether the focused field is a password field": the desktop could not
// tell (its search for the focused object saw only part of the tree); nothing is typed, and the
// text goes to the clipboard.
const base::Error& ErrDictationPasswordFieldUnknown();
// "dictation text cannot be deleted key by key": a field that cannot be read back would lose
// more than the dictation's own text to Backspaces (a character of several code points).
const base::Error& ErrDictationDeletionUnsafe();
// "darwin dictation target unavailable: dictation text target changed", wrapping the
// target-changed error.
const base::Error& ErrDictationTargetUnavailable();
// "TSF focused text context is unavailable": every failure to read or select the owned field.
const base::Error& ErrFocusedTextContextUnavailable();

// True when err is, or wraps, one of the two target-changed errors.
bool ErrorsIsTargetChanged(const base::Error& err);

// ---- Capture and validation ------------------------------------------------------------------
// The front as a key's press found it, looked at at once (its process, window and title; no
// object is asked, so no application is waited for), with its application's identifier.
struct PressFront {
  TextTarget target;
  std::string bundle_id;
};
[[nodiscard]] base::Result<PressFront> CaptureFrontAtPress(const platform::Desktop& desktop);

// The desktop's frontmost process as a target, with its window in front and its focused text
// object, else its window's title; "frontmost macOS application identity is unavailable" when
// there is none (or its start time is unknown). With bundle_id, the identifier of the captured
// process's application goes there too (as the desktop's Frontmost told it, in the look kept).
//
// With `press` (the front when the mouse's key went down, CaptureFrontAtPress), a front that is
// no longer that window (the user clicked another while the recording started) does not become
// the target: the press's window is, told by its title, with no object (the one focused now may
// be in the other window).
[[nodiscard]] base::Result<TextTarget> CaptureTextTarget(const platform::Desktop& desktop,
                                                         std::string* bundle_id = nullptr,
                                                         const PressFront* press = nullptr);
// Whether the target still holds (Desktop::CheckTarget, the one rule): "frontmost macOS
// application identity is unavailable" with nothing in front, "frontmost application identity
// differs: pid=%d/%d created=%d/%d", followed by " window=%d/%d" when the windows differ; with
// the same front, "focused text object differs" when the target's element no longer holds the
// focus (asked only with ask_field), "window title differs" when the target pins a title its
// window no longer shows.
[[nodiscard]] base::Error ValidateTextTarget(const platform::Desktop& desktop,
                                             const TextTarget& target, bool ask_field = true);

}  // namespace korvalune::core::text
