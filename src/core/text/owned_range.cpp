/*
 * Keeps one stretch of a focused text field equal to recognised text by replacing it as a whole on
 * each write. A capture records the process, window and element in front; OpenOwnedRange makes a
 * session of it when the element is focused, readable and in a workspace application. Begin,
 * Update and Commit all go through Mutate, which compares target, field text and selection with
 * what the last write left before it selects and types. A mismatch closes the session for good,
 * while before Freeze a target that is merely not in front leaves it open. The latest diagnostics,
 * status, rejection and workspace identifiers are process-wide, each under its own mutex.
 */
#include "core/text/owned_range.h"

#include "base/context.h"
#include "base/format.h"
#include "base/text.h"
#include "base/timefmt.h"
#include "log/plain.h"
#include "platform/system_desktop.h"

namespace korvalune::core::text {

namespace {

// The Accessibility code for an attribute without a value. The capture records it both when no
// front process is found and when that process has no focused element.
constexpr int kAXNoValue = -25212;

// The latest capture's diagnostics; the latest capture wins.
struct CaptureState {
  base::Mutex mu;
  DictationCaptureDiag diag KORVALUNE_GUARDED_BY(mu);
  // 0 after a capture that made a record, 1 without Accessibility trust, 4 when no front process
  // was found.
  int fail_branch KORVALUNE_GUARDED_BY(mu) = 0;
  // Not a sign of failure by itself: a window-level capture succeeds with branch 0 and still
  // leaves kAXNoValue here.
  int ax_error KORVALUNE_GUARDED_BY(mu) = 0;
};
// Allocated once and never deleted, so a thread still running while the process exits cannot meet
// a destroyed mutex. The status, rejection and workspace records below are held the same way.
CaptureState& Capture() {
  static CaptureState* s = new CaptureState();
  return *s;
}

// The diagnostics log reads the latest capture from here, once a capture has run.
void InstallCaptureDiag() {
  // Installed once, for the life of the process.
  [[maybe_unused]] static auto* installed =
      new base::Hook<DictationCaptureDiag()>::Override(ReadDictationCaptureDiagHook().Replace([] {
        CaptureState& c = Capture();
        // The copy is made under the lock, so a reader never gets fields of two captures mixed.
        base::MutexLock lock(c.mu);
        return c.diag;
      }));
}

struct StatusRecord {
  base::Mutex mu;
  // False until the first status is noted, which lets the snapshot answer nullopt instead of a map
  // of empty words.
  bool set KORVALUNE_GUARDED_BY(mu) = false;
  std::string protection KORVALUNE_GUARDED_BY(mu);
  std::string source KORVALUNE_GUARDED_BY(mu);
  std::string validation KORVALUNE_GUARDED_BY(mu);
  base::WallTime at KORVALUNE_GUARDED_BY(mu){};
};
StatusRecord& Status() {
  static StatusRecord* s = new StatusRecord();
  return *s;
}

// Why the latest refused attempt to open an owned range gave no session. A successful attempt does
// not clear it, so a caller that wants the reason of one attempt clears it first.
struct RejectionRecord {
  base::Mutex mu;
  OwnedRangeRejection value KORVALUNE_GUARDED_BY(mu);
};
RejectionRecord& Rejection() {
  static RejectionRecord* r = new RejectionRecord();
  return *r;
}
void RecordRejection(std::string reason, std::string detail) {
  RejectionRecord& r = Rejection();
  base::MutexLock lock(r.mu);
  r.value = {std::move(reason), std::move(detail)};
}

struct WorkspaceRecord {
  base::Mutex mu;
  WorkspaceBundleIDs ids KORVALUNE_GUARDED_BY(mu);
};
WorkspaceRecord& Workspace() {
  static WorkspaceRecord* w = new WorkspaceRecord();
  return *w;
}

// Any level other than 1 or 2 reads as "element", so FocusSnapshot has to refuse levels outside 1
// to 3 before it asks for the word.
std::string_view ProtectionWord(int level) {
  switch (level) {
    case 1:
      return "application";
    case 2:
      return "window";
    default:
      return "element";
  }
}

// The element level wins over the window source: "element" with source 1 gives "focused_element",
// while "window" with source 1 gives "focused_window".
std::string_view SourceWord(std::string_view protection, int window_source) {
  if (protection == "element") return "focused_element";
  if (window_source == 1) return "focused_window";
  if (window_source == 2) return "window_collection";
  return "application_compatibility";
}

// What the desktop's Accessibility answers for the focused element of a process: the object
// with the focus, whatever its role (a field, a terminal's text, a document), when it names one.
std::uint64_t FocusedElement(const platform::Desktop& desktop, std::int32_t pid) {
  return desktop.FocusedElement(pid);
}

}  // namespace

// ---- Native functions -------------------------------------------------------------------------

namespace {

// One look at the front: its process, window and focused object.
struct FrontLook {
  std::int32_t pid = 0;
  std::uint64_t start_time_us = 0;
  std::uint64_t window = 0;
  std::string bundle_id;
  // 0 when nothing in the process has the focus; the record then gets window protection instead of
  // element protection.
  std::uint64_t element = 0;
};

// The record of the look `look` takes (asked only with trust), with the capture's diagnostics;
// its protection level, or 0 and none.
int RecordFocus(const std::function<std::optional<FrontLook>()>& look,
                std::shared_ptr<DictationFocusRecord>* out) {
  // Without an output the call ends before any diagnostics are written, so those of the previous
  // capture stay. With one, it is emptied first, and a failed capture leaves no earlier record in
  // it.
  if (out == nullptr) return 0;
  out->reset();
  InstallCaptureDiag();
  DictationCaptureDiag diag;
  diag.trusted = platform::AccessibilityTrusted() == 1;
  CaptureState& c = Capture();
  // The outcome is built in the local diag and becomes visible to readers only here, so each path
  // calls this last, once its fields are filled in.
  auto finish = [&](int branch, int ax) {
    base::MutexLock lock(c.mu);
    c.diag = diag;
    c.fail_branch = branch;
    c.ax_error = ax;
  };
  if (!diag.trusted) {
    finish(1, -25211);  // API disabled: nothing can be asked without trust
    return 0;
  }
  // The look runs without the capture mutex held, so a desktop that answers slowly does not hold
  // up readers of the diagnostics.
  const std::optional<FrontLook> front = look();
  if (!front || front->pid <= 0) {
    diag.app_query_err = kAXNoValue;
    finish(4, kAXNoValue);
    return 0;
  }
  diag.app_source = 0;
  diag.pid = front->pid;
  // Keeps at most 127 bytes; substr takes a shorter identifier whole.
  diag.bundle = front->bundle_id.substr(0, 127);
  auto record = std::make_shared<DictationFocusRecord>();
  record->pid = front->pid;
  record->start_time_us = front->start_time_us;
  record->window = front->window;
  record->window_source = 1;
  record->element = front->element;
  // Level 3 ties the record to one element, level 2 to the window alone. Level 1 is not produced
  // here.
  record->protection = record->element != 0 ? 3 : 2;
  diag.windows_count = 1;
  diag.window_source = 1;
  diag.focus_err = record->element != 0 ? 0 : kAXNoValue;
  diag.focus_scope = record->element != 0 ? 1 : 0;
  diag.protection = record->protection;
  finish(0, diag.focus_err);
  *out = std::move(record);
  // The level is read through out because the local pointer was moved from on the line before.
  return (*out)->protection;
}

// Whether an application identifier is one of the companion's workspace.
bool IsWorkspaceBundle(std::string_view bundle_id) {
  const WorkspaceBundleIDs ids = WorkspaceBundleIDsSnapshot();
  if (bundle_id == ids.OwnOrFallback()) return true;
  // A blank host is skipped; otherwise an application that reports an empty identifier would match
  // an unset one.
  const std::string_view host = base::TrimSpace(ids.host);
  return !host.empty() && bundle_id == host;
}

}  // namespace

int CaptureDictationFocus(const platform::Desktop& desktop,
                          std::shared_ptr<DictationFocusRecord>* out) {
  return RecordFocus(
      [&desktop]() -> std::optional<FrontLook> {
        std::optional<platform::DesktopProcess> front = desktop.Frontmost();
        if (!front || front->pid <= 0) return std::nullopt;
        FrontLook look{front->pid, front->start_time_us, front->window,
                       std::move(front->bundle_id)};
        // Asked for the process just found, so element and pid belong together even if another
        // application comes to the front in between.
        look.element = FocusedElement(desktop, front->pid);
        return look;
      },
      out);
}

// Returns 1 while the record still describes the target. An element record is checked with its
// element. A window record is checked with element 0 and then also needs the process to have no
// focused element still, so it stops holding once a field takes the focus.
int ValidateDictationFocus(const platform::Desktop& desktop, const DictationFocusRecord* record) {
  if (record == nullptr) return 0;
  platform::KeyTarget keys(record->pid, record->window,
                           record->protection == 3 ? record->element : 0);
  // A pid can be given to a new process after the old one exits, so the start time goes along with
  // it.
  keys.start_time_us = record->start_time_us;
  if (desktop.CheckTarget(keys).verdict != platform::TargetVerdict::kHolds) return 0;
  if (record->protection == 3) return 1;
  return FocusedElement(desktop, record->pid) == 0 ? 1 : 0;
}

int DictationFocusIsBundle(const platform::Desktop& desktop, const DictationFocusRecord* record,
                           std::string_view bundle_id) {
  if (record == nullptr || record->pid <= 0) return 0;
  // Looked up now rather than taken from the capture; a process the desktop no longer finds gives
  // 0.
  std::optional<platform::DesktopProcess> p = desktop.Process(record->pid);
  return p && p->bundle_id == bundle_id ? 1 : 0;
}

// Describes the latest capture of the whole process, so read it right after the capture in
// question; another thread's capture replaces it.
int DictationCaptureFailBranch() {
  CaptureState& c = Capture();
  base::MutexLock lock(c.mu);
  return c.fail_branch;
}

namespace {
int DictationCaptureAXError() {
  CaptureState& c = Capture();
  base::MutexLock lock(c.mu);
  return c.ax_error;
}
}  // namespace

// Returns 1 and writes the outputs only for an element-level record whose field is still the same
// element and lets its selection be set. On 0 the outputs are untouched. Location and length count
// UTF-16 units, while the value is converted from UTF-16 for the caller.
int CopyDictationTextState(const platform::Desktop& desktop, const DictationFocusRecord* record,
                           std::string* value, std::int64_t* location, std::int64_t* length) {
  if (record == nullptr || record->element == 0 || record->protection != 3) return 0;
  std::optional<platform::TextField> f =
      desktop.Field(platform::KeyTarget(record->pid, 0, record->element));
  if (!f || f->element != record->element || !f->selection_settable) return 0;
  *value = base::DecodeUTF16(f->value);
  *location = static_cast<std::int64_t>(f->sel_location);
  *length = static_cast<std::int64_t>(f->sel_length);
  return 1;
}

int SetDictationTextSelection(platform::Desktop& desktop, const DictationFocusRecord* record,
                              std::int64_t location, std::int64_t length) {
  // Negative positions are refused before the casts below, where -1 would become the largest
  // size_t.
  if (record == nullptr || record->element == 0 || record->protection != 3 || location < 0 ||
      length < 0) {
    return 0;
  }
  return desktop.SetSelection(platform::KeyTarget(record->pid, 0, record->element),
                              static_cast<std::size_t>(location), static_cast<std::size_t>(length))
             ? 1
             : 0;
}

// ---- Operations ---------------------------------------------------------------------------

namespace {

// The focus of a capture that found protection `level` and `record`.
base::Result<DictationFocus> FocusSnapshot(const platform::Desktop& desktop, int level,
                                           std::shared_ptr<DictationFocusRecord> record) {
  if (level == 0 || !record) {
    NoteDictationTargetStatus("unavailable", "unavailable", "capture_failed");
    return std::unexpected(ErrDictationTargetUnavailable());
  }
  // Kept apart from the failed capture above because ProtectionWord would turn an unknown level
  // into "element", the one level that may own a range.
  if (level < 1 || level > 3) {
    NoteDictationTargetStatus("unavailable", "unavailable", "capture_failed");
    log::Print("macOS 语音目标捕获失败: reason=unknown_protection_level");
    return std::unexpected(ErrDictationTargetUnavailable());
  }
  DictationFocus focus;
  focus.protection = std::string(ProtectionWord(level));
  focus.source = std::string(SourceWord(focus.protection, record->window_source));
  NoteDictationTargetStatus(focus.protection, focus.source, "captured");
  if (focus.protection == "application") {
    log::Printf("macOS 语音目标已按兼容模式建立: level=%s source=%s", focus.protection,
                focus.source);
  } else {
    log::Printf("macOS 语音目标保护已建立: level=%s source=%s", focus.protection, focus.source);
  }
  // The record is shared with the closures; release drops it once, and validate then fails.
  auto held = std::make_shared<std::shared_ptr<DictationFocusRecord>>(record);
  // Guards the inner pointer shared by validate and release, which may run on different threads.
  auto held_mu = std::make_shared<base::Mutex>();
  // A second owner next to held: release empties only held, so whoever closes the focus also has
  // to reset this pointer, as CloseLocked does.
  focus.ptr = record;
  // The closure keeps a reference to the desktop, which therefore must outlive the focus and every
  // copy of it.
  focus.validate = [&desktop, held, held_mu, protection = focus.protection, source = focus.source] {
    std::shared_ptr<DictationFocusRecord> r;
    {
      // Only the copy is made under the lock. The local pointer keeps the record alive through the
      // check, even when release runs meanwhile.
      base::MutexLock lock(*held_mu);
      r = *held;
    }
    if (!r || ValidateDictationFocus(desktop, r.get()) != 1) {
      NoteDictationTargetStatus(protection, source, "target_changed");
      log::Printf("macOS 语音目标校验失败: level=%s source=%s reason=target_changed", protection,
                  source);
      return ErrDictationTextTargetChanged();
    }
    NoteDictationTargetStatus(protection, source, "passed");
    return base::Error();
  };
  // A second call finds the pointer empty already and changes nothing.
  focus.release = [held, held_mu] {
    base::MutexLock lock(*held_mu);
    held->reset();
  };
  return focus;
}

}  // namespace

base::Result<DictationFocus> CaptureDictationFocusSnapshot(const platform::Desktop& desktop) {
  std::shared_ptr<DictationFocusRecord> record;
  const int level = CaptureDictationFocus(desktop, &record);
  return FocusSnapshot(desktop, level, std::move(record));
}

base::Result<DictationFocus> CaptureDictationFocusSnapshot(const platform::Desktop& desktop,
                                                           const PressCapture& pressed) {
  std::shared_ptr<DictationFocusRecord> record;
  // Builds the look from what the press noted instead of asking the desktop. It still passes
  // through RecordFocus, so missing Accessibility trust refuses it and the diagnostics are renewed
  // as for a live capture.
  const int level = RecordFocus(
      [&pressed] {
        const TextTarget& t = pressed.target;
        return std::optional<FrontLook>(
            FrontLook{static_cast<std::int32_t>(t.process_id), t.process_creation_time,
                      static_cast<std::uint64_t>(t.window), pressed.bundle_id, t.element});
      },
      &record);
  return FocusSnapshot(desktop, level, std::move(record));
}

void SetWorkspaceBundleIDs(WorkspaceBundleIDs ids) {
  WorkspaceRecord& w = Workspace();
  base::MutexLock lock(w.mu);
  w.ids = std::move(ids);
}

WorkspaceBundleIDs WorkspaceBundleIDsSnapshot() {
  WorkspaceRecord& w = Workspace();
  base::MutexLock lock(w.mu);
  return w.ids;
}

// Judges by the identifier the process reports now; an invalid pid or a process that is not found
// counts as not the workspace.
bool DictationFocusIsOwnWorkspace(const platform::Desktop& desktop,
                                  const DictationFocusRecord* record) {
  if (record == nullptr || record->pid <= 0) return false;
  const std::optional<platform::DesktopProcess> p = desktop.Process(record->pid);
  return p && IsWorkspaceBundle(p->bundle_id);
}

bool ValidOwnedTextState(std::string_view value, std::int64_t location, std::int64_t length) {
  const auto n = static_cast<std::int64_t>(base::UTF16Length(value));
  // The length is compared with what is left after location, so the sum of the two cannot
  // overflow. In a value of 5 units, location 3 with length 2 passes and length 3 fails; location
  // 5 with length 0, a caret at the end, passes.
  return location >= 0 && length >= 0 && location <= n && length <= n - location;
}

base::Result<std::string> ReplaceUTF16Range(std::string_view value, std::int64_t location,
                                            std::int64_t length, std::string_view replacement) {
  if (!ValidOwnedTextState(value, location, length)) {
    return std::unexpected(ErrFocusedTextContextUnavailable());
  }
  // The cut is made in UTF-16 units because that is how the field reports positions. An emoji that
  // takes two units counts twice: in "a", emoji, "b", the "b" stands at location 3, not 2.
  std::u16string units = base::EncodeUTF16(value);
  units.replace(static_cast<std::size_t>(location), static_cast<std::size_t>(length),
                base::EncodeUTF16(replacement));
  return base::DecodeUTF16(units);
}

base::Result<OwnedTextState> CopyOwnedTextState(const platform::Desktop& desktop,
                                                const DictationFocus& focus) {
  if (!focus.ptr) return std::unexpected(ErrFocusedTextContextUnavailable());
  OwnedTextState s;
  // The reported selection is also checked against the reported text, so a selection that reaches
  // past the end is refused before anything is computed from it.
  if (CopyDictationTextState(desktop, focus.ptr.get(), &s.value, &s.location, &s.length) != 1 ||
      !ValidOwnedTextState(s.value, s.location, s.length)) {
    return std::unexpected(ErrFocusedTextContextUnavailable());
  }
  return s;
}

base::Error SetOwnedTextSelection(platform::Desktop& desktop, const DictationFocus& focus,
                                  std::int64_t location, std::int64_t length) {
  if (!focus.ptr || location < 0 || length < 0 ||
      SetDictationTextSelection(desktop, focus.ptr.get(), location, length) != 1) {
    return ErrFocusedTextContextUnavailable();
  }
  return {};
}

namespace {

// The owned range of the focused field, where the press's capture is `pressed` (the front is not
// looked at again), or, without one, of a capture of its own.
std::shared_ptr<DictationTextSink> OpenOwnedRange(TextInput& typing, const PressCapture* pressed) {
  // Each refusal returns null and records its reason. The order is capture, protection level,
  // workspace and process, then the field's text, so the reason names the first condition that
  // failed.
  platform::Desktop& desktop = typing.Desktop();
  base::Result<DictationFocus> focus = pressed != nullptr
                                           ? CaptureDictationFocusSnapshot(desktop, *pressed)
                                           : CaptureDictationFocusSnapshot(desktop);
  if (!focus) {
    RecordRejection(
        "capture_unavailable",
        base::Sprintf("err=%v branch=%d ax=%s", focus.error(), DictationCaptureFailBranch(),
                      AccessibilityErrorLabel(DictationCaptureAXError())));
    return nullptr;
  }
  // Every refusal after a successful capture has to call this; past the last check the session
  // takes over the release.
  auto release = [&] {
    if (focus->release) focus->release();
  };
  if (focus->protection != "element") {
    const int app_source = focus->ptr ? focus->ptr->app_source : -1;
    const int win_source = focus->ptr ? focus->ptr->window_source : -1;
    release();
    RecordRejection(
        "no_focused_text_field",
        base::Sprintf("level=%s appSource=%d winSrc=%d ax=%s", focus->protection, app_source,
                      win_source, AccessibilityErrorLabel(DictationCaptureAXError())));
    return nullptr;
  }
  // Without a press, focus and typing target come from two separate looks, and the front may
  // change between them. The pid comparison below refuses such a pair.
  base::Result<TextTarget> target =
      pressed != nullptr ? base::Result<TextTarget>(pressed->target) : typing.CaptureTypingTarget();
  const bool own_workspace =
      focus->ptr && (pressed != nullptr ? IsWorkspaceBundle(pressed->bundle_id)
                                        : DictationFocusIsOwnWorkspace(desktop, focus->ptr.get()));
  // The order of the tests matters: own_workspace is false when the focus has no record, so the
  // pid comparison never dereferences a null pointer.
  if (!target || !own_workspace ||
      static_cast<std::int64_t>(target->process_id) != focus->ptr->pid) {
    const bool pid_match =
        target && focus->ptr && static_cast<std::int64_t>(target->process_id) == focus->ptr->pid;
    const base::Error target_err = target ? base::Error() : target.error();
    release();
    RecordRejection("not_own_workspace_or_pid",
                    base::Sprintf("targetErr=%v pidMatch=%t", target_err, pid_match));
    return nullptr;
  }
  base::Result<OwnedTextState> state = CopyOwnedTextState(desktop, *focus);
  if (!state) {
    release();
    RecordRejection("text_field_not_readable", state.error().Message());
    return nullptr;
  }
  NoteDictationTargetStatus(focus->protection, focus->source, "range_owned");
  // The session starts with the user's own selection as its range: the first write replaces the
  // selected text, or inserts at the caret when the length is 0.
  return std::make_shared<OwnedTextRangeSession>(typing, std::move(*focus), *target,
                                                 std::move(*state));
}

}  // namespace

std::shared_ptr<DictationTextSink> TryNewOwnedTextRangeSession(TextInput& typing) {
  return OpenOwnedRange(typing, nullptr);
}

std::shared_ptr<DictationTextSink> TryNewOwnedTextRangeSession(TextInput& typing,
                                                               const PressCapture& pressed) {
  return OpenOwnedRange(typing, &pressed);
}

// ---- The session ----------------------------------------------------------------------------

OwnedTextRangeSession::OwnedTextRangeSession(TextInput& typing, DictationFocus focus,
                                             TextTarget target, OwnedTextState state)
    : typing_(typing),
      focus_(std::move(focus)),
      target_(std::move(target)),
      expected_value_(std::move(state.value)),
      range_location_(state.location),
      range_length_(state.length) {}

// Releases the focus of a session that was neither committed, abandoned nor closed by a failure.
OwnedTextRangeSession::~OwnedTextRangeSession() {
  base::MutexLock lock(mu_);
  CloseLocked();
}

void OwnedTextRangeSession::CloseLocked() {
  // The focus is released once, however many paths end here. After that, writes and Freeze answer
  // ErrDictationTextSessionExpired.
  if (closed_) return;
  closed_ = true;
  if (focus_.release) focus_.release();
  focus_.ptr.reset();
}

base::Error OwnedTextRangeSession::ValidateTargetLocked() {
  // An error that is set converts to true, so a true validate means the target failed. Both checks
  // report the same error, which leaves the caller one case to handle.
  if (!focus_.validate || focus_.validate()) return ErrDictationTextTargetChanged();
  // The focus check above asked the range's object already where it is the target's.
  const bool asked =
      focus_.ptr && focus_.ptr->protection == 3 && focus_.ptr->element == target_.element;
  if (typing_.ValidateTypingTarget(target_, !asked)) return ErrDictationTextTargetChanged();
  return {};
}

base::Result<OwnedTextState> OwnedTextRangeSession::ReadStateLocked() {
  return CopyOwnedTextState(typing_.Desktop(), focus_);
}

bool OwnedTextRangeSession::StateMatchesLocked() {
  // An unreadable field counts as no match. Before the first write the user's original selection
  // must still stand; after it, a range at 10 of length 4 needs an empty selection at 14.
  base::Result<OwnedTextState> s = ReadStateLocked();
  if (!s || s->value != expected_value_) return false;
  if (!begun_) return s->location == range_location_ && s->length == range_length_;
  return s->location == range_location_ + range_length_ && s->length == 0;
}

// The text is the whole new content of the range, not an addition. With "hello" and the caret at
// 5, writing "ab" gives "helloab" with range 5, length 2; writing "abc" next replaces those 2
// units and gives "helloabc".
DictationTextMutation OwnedTextRangeSession::Mutate(std::string_view text, bool commit,
                                                    const DictationWriteGuard& guard) {
  const DictationTextMutationResult kNotApplied{DictationTextSessionMode::kOwnedRange,
                                                DictationTextMutationOutcome::kNotApplied,
                                                VoiceInputOutcome::kNotApplied};
  // Held through the typing as well, so Freeze, Abandon and the destructor wait until a write in
  // progress has ended.
  base::MutexLock lock(mu_);
  if (closed_) return {kNotApplied, ErrDictationTextSessionExpired()};
  // Failures through here end the session. The two returns with ErrDictationTargetNotInFront
  // bypass it on purpose, so that a later write can try again with the range unchanged.
  auto fail = [&](base::Error err) KORVALUNE_REQUIRES(mu_) {
    CloseLocked();
    return DictationTextMutation{kNotApplied, std::move(err)};
  };
  if (base::Error err = ValidateTargetLocked()) {
    // While the key is held another process in front only holds the write back.
    if (!frozen_) {
      if (typing_.ValidateTypingTarget(target_)) {
        return {kNotApplied, ErrDictationTargetNotInFront()};
      }
      // The target came back to the front between the two looks: check it again.
      err = ValidateTargetLocked();
    }
    // Still failing although the typing target holds, for example because another element took the
    // focus, or failing once frozen: the session ends.
    if (err) return fail(err);
  }
  base::Result<OwnedTextState> current = ReadStateLocked();
  if (!current) return fail(LostLocked());
  // The whole field is compared, not just the range: an edit before the range would shift its
  // location, and typing there would overwrite other text.
  if (current->value != expected_value_) return fail(ErrDictationTextOwnershipLost());
  // After the first write the caret stands after the range, or the range is still selected by
  // a write that found its target gone from the front before it typed.
  const bool range_selected =
      current->location == range_location_ && current->length == range_length_;
  // With a range at 10 of length 4, a begun session accepts the caret at 14 or the selection 10 to
  // 14. Before the first write only the original selection is accepted.
  const bool selection_ok =
      begun_ ? ((current->location == range_location_ + range_length_ && current->length == 0) ||
                range_selected)
             : range_selected;
  if (!selection_ok) return fail(ErrDictationTextOwnershipLost());
  base::Result<std::string> next =
      ReplaceUTF16Range(current->value, range_location_, range_length_, text);
  if (!next) return fail(next.error());
  const auto new_length = static_cast<std::int64_t>(base::UTF16Length(text));
  // When the range already holds this text, nothing is selected or typed and the guard is not
  // asked; the bookkeeping below still runs, and a commit still closes.
  if (*next != current->value) {
    // Nothing is selected for a writer that may not write: the user's next key would replace it.
    if (base::Error err = guard()) return fail(err);
    // A writer that stops once the range was asked for takes the selection back, so the user's
    // next key replaces nothing: the caret goes back where it stood where the field still reads
    // as this writer left it (the range selected, or the selection still to come), else where
    // the field shows the user's own caret or selection now. Asked after the range, this is
    // applied after it, however late an application applies the range (even after answering
    // that it would not).
    auto take_back = [&]() KORVALUNE_REQUIRES(mu_) {
      // A field that cannot be read is left alone, since there is no known position to put the
      // caret back to.
      base::Result<OwnedTextState> now = ReadStateLocked();
      if (!now) return;
      const bool as_left = now->value == current->value &&
                           ((now->location == range_location_ && now->length == range_length_) ||
                            (now->location == current->location && now->length == current->length));
      // With the range 10 to 14 selected and the caret at 14 before, this sets 14 again; if the
      // user has moved to 3, it sets 3. An error is ignored because the writer is already ending
      // with its own.
      SetOwnedTextSelection(typing_.Desktop(), focus_, as_left ? current->location : now->location,
                            as_left ? current->length : now->length)
          .IgnoreError();
    };
    if (base::Error err =
            SetOwnedTextSelection(typing_.Desktop(), focus_, range_location_, range_length_)) {
      take_back();
      return fail(LostLocked());
    }
    // Each run is read back before the next goes out: the range selected, then what was typed
    // over it.
    platform::TextField over;
    over.value = base::EncodeUTF16(current->value);
    over.sel_location = static_cast<std::size_t>(range_location_);
    over.sel_length = static_cast<std::size_t>(range_length_);
    base::Error typed = typing_.PostUnicodeTextOverSelection(text, target_, guard, std::move(over));
    if (base::Is(typed, ErrDictationInputHandedOff())) {
      // Taken over (the user's key or click, a newer recording) after the range was asked for.
      take_back();
      // Passed on unchanged so the caller can tell a hand-off from a lost target.
      return fail(typed);
    }
    if (base::Is(typed, ErrDictationTextNotAsTyped())) {
      // The keys did not land over the range (a selection the application applies later, say).
      take_back();
      return fail(LostLocked());
    }
    if (typed) {
      if (base::Is(typed, ErrDictationTextTargetChanged())) {
        // While the key is held, a target that left the front before anything was typed only
        // holds the write back: the field still holds what it held, the range selected.
        if (!frozen_) {
          // Unchanged text with the range selected shows that no key landed. The next write
          // accepts exactly this state through range_selected, so the session can stay open.
          base::Result<OwnedTextState> now = ReadStateLocked();
          if (now && now->value == current->value && now->location == range_location_ &&
              now->length == range_length_) {
            return {kNotApplied, ErrDictationTargetNotInFront()};
          }
        }
        // Reached once frozen, or when the field no longer reads as it did before the write;
        // neither can be held back and tried again.
        typed = ErrDictationFrozenTargetChanged();
      }
      return fail(typed);
    }
  }
  // The state moves on only after the typing succeeded. The expected text is the computed one, not
  // one read back, so an application that alters the input shows up as lost ownership at the next
  // write.
  expected_value_ = std::move(*next);
  range_length_ = new_length;
  begun_ = true;
  if (commit) {
    CloseLocked();
    return {{DictationTextSessionMode::kOwnedRange, DictationTextMutationOutcome::kCommitted,
             VoiceInputOutcome::kApplied},
            {}};
  }
  return {{DictationTextSessionMode::kOwnedRange, DictationTextMutationOutcome::kApplied,
           VoiceInputOutcome::kApplied},
          {}};
}

DictationTextMutation OwnedTextRangeSession::Begin(std::string_view text,
                                                   const DictationWriteGuard& guard) {
  // The same call as Update: what differs for a first write is decided by begun_ inside Mutate,
  // not by which method was called.
  return Mutate(text, false, guard);
}
DictationTextMutation OwnedTextRangeSession::Update(std::string_view text,
                                                    const DictationWriteGuard& guard) {
  return Mutate(text, false, guard);
}
DictationTextMutation OwnedTextRangeSession::Commit(std::string_view text,
                                                    const DictationWriteGuard& guard) {
  // Closes the session once the text stands. A commit held back because the target is not in front
  // leaves it open, so the same text can be committed again.
  return Mutate(text, true, guard);
}

base::Error OwnedTextRangeSession::LostLocked() {
  // Tells a target that went away from a field that changed under the writer. It must run before
  // the session closes, since closing releases the focus the check needs; as an argument of fail
  // it is evaluated in time.
  if (ValidateTargetLocked()) return ErrDictationTextTargetChanged();
  return ErrDictationTextOwnershipLost();
}

base::Error OwnedTextRangeSession::Freeze() {
  base::MutexLock lock(mu_);
  if (closed_) return ErrDictationTextSessionExpired();
  // Set before the checks and never cleared: from here on a target that is not in front ends the
  // session instead of holding a write back.
  frozen_ = true;
  if (ValidateTargetLocked()) {
    CloseLocked();
    return ErrDictationTextTargetChanged();
  }
  if (!StateMatchesLocked()) {
    CloseLocked();
    return ErrDictationTextOwnershipLost();
  }
  return {};
}

base::Error OwnedTextRangeSession::Abandon() {
  base::MutexLock lock(mu_);
  // Leaves the text in the field as it stands and only gives up the range. Abandoning a closed
  // session succeeds too.
  CloseLocked();
  return {};
}

// ---- Status and rejection ----------------------------------------------------------------------

void NoteDictationTargetStatus(std::string_view protection, std::string_view source,
                               std::string_view validation) {
  const base::WallTime now = base::RealClock().WallNow();
  StatusRecord& s = Status();
  base::MutexLock lock(s.mu);
  // One status for the whole process: the latest note replaces the previous one, whichever focus
  // or session it came from.
  s.set = true;
  s.protection = protection;
  s.source = source;
  s.validation = validation;
  s.at = now;
}

std::optional<std::map<std::string, std::string>> SnapshotDictationTargetStatus() {
  StatusRecord& s = Status();
  base::MutexLock lock(s.mu);
  if (!s.set) return std::nullopt;
  return std::map<std::string, std::string>{{"protectionLevel", s.protection},
                                            {"targetSource", s.source},
                                            {"validation", s.validation},
                                            {"lastCheckedAt", base::FormatRFC3339Nano(s.at)}};
}

// A cleared rejection reads as an empty reason and detail; there is no separate flag for "none".
void ClearLastOwnedRangeRejection() { RecordRejection("", ""); }

OwnedRangeRejection LastOwnedRangeRejection() {
  RejectionRecord& r = Rejection();
  base::MutexLock lock(r.mu);
  return r.value;
}

}  // namespace korvalune::core::text
