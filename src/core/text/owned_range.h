// The owned-range channel of the companion's workspace application: at the start of a
// dictation the focused text field's selection becomes the range this program owns; every write
// selects that range through Accessibility, types the new text over it and then confirms that
// the field holds exactly the expected value with the caret right after the range. Any
// difference means the range is no longer ours: the write fails and the session closes. Only
// what the channel read back counts as written: the engine does not type blind keyboard events
// after it, and the dictation's final text goes to the copy fallback instead.
//
// The range's process is the dictation's one target: while the key is held and another process
// is in front, a write fails with ErrDictationTargetNotInFront, types nothing and leaves the
// session open; the next write, once the target is back in front, checks the range again.
//
// Also here: the capture of the Accessibility focus (over the desktop), the process-wide
// dictation target status served as "voiceTarget", the last owned-range rejection and the
// workspace bundle identifiers.
//
// Threads: a session's lock is held for the whole of each operation (typing and confirmation
// included), so its writes are strictly serial. The status, rejection and identifier records
// each take their own leaf lock.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/error.h"
#include "base/mutex.h"
#include "core/text/text_session.h"
#include "core/text/text_target.h"
#include "core/trace/dictation_diagnostics.h"

namespace korvalune::core::text {

// The native focus record: the focused application, window and element of one moment.
struct DictationFocusRecord {
  std::int32_t pid = 0;
  std::uint64_t start_time_us = 0;  // the process's; 0: not known
  std::uint64_t window = 0;         // its top-level window in front; 0: not told
  std::uint64_t element = 0;        // 0: none
  int protection = 0;               // 1 application, 2 window, 3 element
  int window_source = 0;            // 0 none, 1 focused window, 2 window list
  int app_source = 0;               // 1: only the pid is known
};

struct DictationFocus {
  std::shared_ptr<DictationFocusRecord> ptr;  // none once released
  std::string protection;                     // "application", "window" or "element"
  std::string source;  // "focused_element", "focused_window", "window_collection", ...
  std::function<base::Error()> validate;
  std::function<void()> release;
};

// ---- Native functions over the desktop ---------------------------------------------------
// The protection level 1..3 and a new record, or 0 and none.
int CaptureDictationFocus(const platform::Desktop& desktop,
                          std::shared_ptr<DictationFocusRecord>* out);
// 1 while the record is still the focus: the target rule (platform::JudgeTarget) over its process,
// window and element, and for a record without an element, still none focused.
int ValidateDictationFocus(const platform::Desktop& desktop, const DictationFocusRecord* record);
// 1 when the application with the record's pid has exactly that bundle identifier.
int DictationFocusIsBundle(const platform::Desktop& desktop, const DictationFocusRecord* record,
                           std::string_view bundle_id);
// The failure branch of the latest capture (0 when it succeeded).
int DictationCaptureFailBranch();
// The focused element's value and selection (UTF-16 units); 1 on success.
int CopyDictationTextState(const platform::Desktop& desktop, const DictationFocusRecord* record,
                           std::string* value, std::int64_t* location, std::int64_t* length);
int SetDictationTextSelection(platform::Desktop& desktop, const DictationFocusRecord* record,
                              std::int64_t location, std::int64_t length);

// ---- Operations -------------------------------------------------------------------------
// What a press captured of the front, once (TextInput::CaptureTypingTarget): the target, and the
// identifier of its application, which the channels it opens share.
struct PressCapture {
  TextTarget target;
  std::string bundle_id;
};

// The focus of the desktop's frontmost process; its validate checks against that desktop, which
// must outlive the focus.
[[nodiscard]] base::Result<DictationFocus> CaptureDictationFocusSnapshot(
    const platform::Desktop& desktop);
// The same, of what the press captured: its process, window and focused object, not looked at
// again.
[[nodiscard]] base::Result<DictationFocus> CaptureDictationFocusSnapshot(
    const platform::Desktop& desktop, const PressCapture& pressed);
bool DictationFocusIsOwnWorkspace(const platform::Desktop& desktop,
                                  const DictationFocusRecord* record);
void SetWorkspaceBundleIDs(WorkspaceBundleIDs ids);
WorkspaceBundleIDs WorkspaceBundleIDsSnapshot();

struct OwnedTextState {
  std::string value;
  std::int64_t location = 0;
  std::int64_t length = 0;
};
[[nodiscard]] base::Result<OwnedTextState> CopyOwnedTextState(const platform::Desktop& desktop,
                                                              const DictationFocus& focus);
[[nodiscard]] base::Error SetOwnedTextSelection(platform::Desktop& desktop,
                                                const DictationFocus& focus, std::int64_t location,
                                                std::int64_t length);
bool ValidOwnedTextState(std::string_view value, std::int64_t location, std::int64_t length);
// value with the UTF-16 range [location, location+length) replaced (an unpaired surrogate
// becomes U+FFFD); ErrFocusedTextContextUnavailable outside the value.
[[nodiscard]] base::Result<std::string> ReplaceUTF16Range(std::string_view value,
                                                          std::int64_t location,
                                                          std::int64_t length,
                                                          std::string_view replacement);

// The owned range of the focused field of typing's desktop when that field allows it, else none
// (and the reason recorded). typing must outlive the session.
std::shared_ptr<DictationTextSink> TryNewOwnedTextRangeSession(TextInput& typing);
// The same, in the field the press captured (its target is the session's): the front is not
// captured again.
std::shared_ptr<DictationTextSink> TryNewOwnedTextRangeSession(TextInput& typing,
                                                               const PressCapture& pressed);

// ---- The owned-range session -------------------------------------------------------------
class OwnedTextRangeSession final : public DictationTextSink {
 public:
  // Reads, selects, types and pauses through typing, which must outlive the session.
  OwnedTextRangeSession(TextInput& typing, DictationFocus focus, TextTarget target,
                        OwnedTextState state);
  ~OwnedTextRangeSession() override;

  base::Error Abandon() override;
  DictationTextMutation Begin(std::string_view text, const DictationWriteGuard& guard) override;
  DictationTextMutation Commit(std::string_view text, const DictationWriteGuard& guard) override;
  DictationTextMutation Update(std::string_view text, const DictationWriteGuard& guard) override;
  bool CanFreeze() const override { return true; }
  [[nodiscard]] base::Error Freeze() override;
  // The target whose field the range is in, captured at the press.
  std::optional<TextTarget> WriteTarget() const override { return target_; }

 private:
  DictationTextMutation Mutate(std::string_view text, bool commit,
                               const DictationWriteGuard& guard);
  base::Error ValidateTargetLocked() KORVALUNE_REQUIRES(mu_);
  // The field holds the expected value with the expected selection.
  bool StateMatchesLocked() KORVALUNE_REQUIRES(mu_);
  void CloseLocked() KORVALUNE_REQUIRES(mu_);

  base::Result<OwnedTextState> ReadStateLocked() KORVALUNE_REQUIRES(mu_);

  TextInput& typing_;
  base::Mutex mu_;  // held for the whole of every operation
  DictationFocus focus_ KORVALUNE_GUARDED_BY(mu_);
  const TextTarget target_;
  std::string expected_value_ KORVALUNE_GUARDED_BY(mu_);
  std::int64_t range_location_ KORVALUNE_GUARDED_BY(mu_) = 0;
  std::int64_t range_length_ KORVALUNE_GUARDED_BY(mu_) = 0;
  // The error of a range that could not be proven: the target changed when the focus check
  // fails now (the field is gone, say), else the range is no longer ours.
  base::Error LostLocked() KORVALUNE_REQUIRES(mu_);

  bool begun_ KORVALUNE_GUARDED_BY(mu_) = false;
  bool closed_ KORVALUNE_GUARDED_BY(mu_) = false;
  bool frozen_ KORVALUNE_GUARDED_BY(mu_) = false;
};

// ---- Target status and the last rejection -------------------------------------------------
void NoteDictationTargetStatus(std::string_view protection, std::string_view source,
                               std::string_view validation);
// {"protectionLevel", "targetSource", "validation", "lastCheckedAt"}, none before the first note;
// what the runtime status serves as "voiceTarget".
std::optional<std::map<std::string, std::string>> SnapshotDictationTargetStatus();

struct OwnedRangeRejection {
  std::string reason;
  std::string detail;
};
void ClearLastOwnedRangeRejection();
OwnedRangeRejection LastOwnedRangeRejection();

}  // namespace korvalune::core::text
