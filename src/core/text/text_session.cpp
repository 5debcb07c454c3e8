/*
 * Decides how streamed dictation text is typed as keyboard events at one process's cursor, and
 * which channel a new dictation gets. Begin and Update go through Append, which works out the text
 * to add, has TargetForAppend check the press's target, and then posts. Corrections inside text
 * already typed wait for RewriteTail or Commit, which delete and retype a tail. All of them share
 * text_, the session's record of what was typed, which changes only after a successful step.
 * Freeze comes before the final replacement, and Commit performs it itself if the caller has not.
 */
#include "core/text/text_session.h"

#include "base/text.h"
#include "core/text/owned_range.h"
#include "core/trace/dictation_diagnostics.h"

namespace korvalune::core::text {

namespace {

// Paired with the error in every failed Begin, Update and Commit, so the caller sees that the step
// was not recorded.
const DictationTextMutationResult kCursorNotApplied{DictationTextSessionMode::kCursor,
                                                    DictationTextMutationOutcome::kNotApplied,
                                                    VoiceInputOutcome::kNone};

// Counts in runes, not bytes, so a multi-byte character is never cut: k = 1 on "éab" gives "ab". A
// k at or past the end gives an empty string.
std::string RunesFrom(std::string_view s, std::size_t k) {
  const std::vector<std::string_view> runes = base::SplitRunes(s);
  std::string out;
  for (std::size_t i = k; i < runes.size(); ++i) out += runes[i];
  return out;
}

}  // namespace

// Never asks for a deletion: either next extends written, or the delta is empty and written
// stands. With "abc" and "abcde" the common prefix is 3 runes and the delta is "de". With "cat"
// and "car" the prefix is 2 of 3 runes, so the correction is deferred.
DictationCursorAppendMutation DecideDictationStreamAppend(std::string_view written,
                                                          std::string_view next,
                                                          bool allow_boundary) {
  const std::size_t k = CommonRunePrefix(written, next);
  const auto common = static_cast<std::int64_t>(k);
  if (k == base::RuneCount(written)) {
    std::string delta = RunesFrom(next, k);
    return {std::string(written) + delta, delta, common, 0, "prefix_append"};
  }
  if (allow_boundary && !written.empty()) {
    // Here next has gained text in front of what was typed. With written "world" and next "hello
    // world again", the match is at byte 6 and ends at 11 of 17, so " again" is typed and "hello "
    // is left out. The match must be unique, since with two the place to continue from would be
    // ambiguous, and something must follow it.
    const std::size_t first = next.find(written);
    if (first != std::string_view::npos && first == next.rfind(written) &&
        first + written.size() < next.size()) {
      std::string delta(next.substr(first + written.size()));
      return {std::string(written) + delta, delta, common,
              static_cast<std::int64_t>(base::RuneCount(written)), "committed_boundary_append"};
    }
  }
  return {std::string(written), "", common, 0, "deferred_correction"};
}

ProcessTargetDictationTextSession::ProcessTargetDictationTextSession(
    TextInput& typing, std::optional<TextTarget> target)
    : typing_(typing), target_(std::move(target)) {}

std::optional<TextTarget> ProcessTargetDictationTextSession::WriteTarget() const { return target_; }

base::Result<ProcessTargetDictationTextSession::TargetChoice>
ProcessTargetDictationTextSession::TargetForAppend() {
  bool frozen = false;
  {
    // State is copied out and the lock dropped before the target is validated. The frozen flag
    // read here also picks the error kind below and travels on in TargetChoice, so one append
    // reports consistently even if Freeze runs meanwhile.
    base::MutexLock lock(mu_);
    if (closed_) return std::unexpected(ErrDictationTextSessionExpired());
    frozen = frozen_;
    if (frozen && freeze_err_) return std::unexpected(freeze_err_);
  }
  // One target per dictation, the process in front at the press: nothing goes elsewhere.
  // While the key is held another process in front only holds the text back.
  if (!target_) {
    return std::unexpected(frozen ? ErrDictationFrozenTargetChanged()
                                  : ErrDictationTargetNotInFront());
  }
  if (typing_.ValidateTypingTarget(*target_)) {
    return std::unexpected(frozen ? ErrDictationFrozenTargetChanged()
                                  : ErrDictationTargetNotInFront());
  }
  return TargetChoice{*target_, frozen};
}

base::Result<DictationCursorAppendMutation> ProcessTargetDictationTextSession::Append(
    std::string_view written, std::string_view next, bool allow_boundary,
    const DictationWriteGuard& guard) {
  DictationCursorAppendMutation m = DecideDictationStreamAppend(written, next, allow_boundary);
  // With nothing to type, neither permission nor target is checked, so a repeated text or a
  // deferred correction succeeds even while another process is in front. Only a closed session
  // refuses it.
  if (m.delta.empty()) {
    base::MutexLock lock(mu_);
    if (closed_) return std::unexpected(ErrDictationTextSessionExpired());
    text_ = m.written;
    return m;
  }
  if (!TextInputPermissionReady()) return std::unexpected(base::Error(TypingNotPermittedText()));
  base::Result<TargetChoice> choice = TargetForAppend();
  if (!choice) return std::unexpected(choice.error());
  std::size_t posted = 0;
  if (base::Error err = typing_.PostUnicodeTextCounting(m.delta, choice->target, guard, &posted)) {
    // Tested before the posted count: once frozen, a changed target is final and must not be
    // turned into the error that means wait. If some text already went out, the original error is
    // passed on, because retrying the whole delta would type that part twice.
    if (choice->frozen && ErrorsIsTargetChanged(err)) {
      return std::unexpected(ErrDictationFrozenTargetChanged());
    }
    // The target left the front between the check and the first run: nothing went out, and
    // the text waits for it as when it was not in front to begin with.
    if (posted == 0 && base::Is(err, ErrDictationTextTargetChanged())) {
      return std::unexpected(ErrDictationTargetNotInFront());
    }
    return std::unexpected(err);
  }
  base::MutexLock lock(mu_);
  // Abandon may have closed the session during typing; text_ then keeps its earlier value.
  if (!closed_) text_ = m.written;
  return m;
}

DictationTextMutation ProcessTargetDictationTextSession::Begin(std::string_view text,
                                                               const DictationWriteGuard& guard) {
  // An empty written makes the whole text the delta.
  base::Result<DictationCursorAppendMutation> r = Append("", text, false, guard);
  if (!r) return {kCursorNotApplied, r.error()};
  return {{DictationTextSessionMode::kCursor, DictationTextMutationOutcome::kApplied,
           VoiceInputOutcome::kApplied},
          {}};
}

// The outcome is kApplied even when a correction was deferred and no key was sent; Text() tells
// what actually stands. The lock is released before Append, which takes it again.
DictationTextMutation ProcessTargetDictationTextSession::Update(std::string_view text,
                                                                const DictationWriteGuard& guard) {
  std::string written;
  {
    base::MutexLock lock(mu_);
    written = text_;
  }
  base::Result<DictationCursorAppendMutation> r = Append(written, text, false, guard);
  if (!r) return {kCursorNotApplied, r.error()};
  return {{DictationTextSessionMode::kCursor, DictationTextMutationOutcome::kApplied,
           VoiceInputOutcome::kApplied},
          {}};
}

// The plan is built from the caller's old text, not from text_, so old must be what really stands
// at the cursor. An empty plan returns success before any check and leaves text_ alone.
base::Error ProcessTargetDictationTextSession::RewriteTail(std::string_view old,
                                                           std::string_view new_text,
                                                           const DictationWriteGuard& guard) {
  const ReplacePlan plan = PlanReplacement(old, new_text);
  if (plan.delete_runes == 0 && plan.insert_text.empty()) return {};
  if (!TextInputPermissionReady()) return base::Error(RewritingNotPermittedText());
  // Deletions go only where the text went: the dictation's one process.
  base::Result<TargetChoice> choice = TargetForAppend();
  if (!choice) return choice.error();
  if (base::Error err = typing_.ApplyReplaceTextAtTargetPlan(plan, choice->target, guard)) {
    if (choice->frozen && ErrorsIsTargetChanged(err)) return ErrDictationFrozenTargetChanged();
    return err;
  }
  base::MutexLock lock(mu_);
  if (!closed_) text_ = std::string(new_text);
  return {};
}

base::Error ProcessTargetDictationTextSession::Freeze() {
  base::MutexLock lock(mu_);
  if (closed_) return ErrDictationTextSessionExpired();
  // Repeated calls return the first call's result, success or failure.
  if (frozen_) return freeze_err_;
  frozen_ = true;
  // The target is the press's; the freeze does not check that it is in front (the next write
  // does). Without one nothing can be written after the release.
  if (!target_) freeze_err_ = ErrDictationFrozenTargetChanged();
  return freeze_err_;
}

// Replaces the typed text with the final one and closes the session. From "hello word" to "hello
// world" only "d" is deleted and "ld" typed. A failure leaves text_ and closed_ as they were,
// though the session stays frozen.
DictationTextMutation ProcessTargetDictationTextSession::Commit(std::string_view text,
                                                                const DictationWriteGuard& guard) {
  std::string written;
  bool frozen = false;
  {
    base::MutexLock lock(mu_);
    if (closed_) return {kCursorNotApplied, ErrDictationTextSessionExpired()};
    written = text_;
    frozen = frozen_;
  }
  if (!frozen) {
    if (base::Error err = Freeze()) return {kCursorNotApplied, err};
  }
  // Only what follows the common prefix is deleted and typed again.
  const ReplacePlan plan = PlanReplacement(written, text);
  {
    base::MutexLock lock(mu_);
    // Catches an earlier Freeze that failed, since the branch above is skipped then. The
    // dereference of target_ below depends on this check.
    if (freeze_err_) return {kCursorNotApplied, freeze_err_};
  }
  const TextTarget& target = *target_;  // a freeze without a target failed above
  if (plan.delete_runes > 0 || !plan.insert_text.empty()) {
    if (!TextInputPermissionReady()) {
      return {kCursorNotApplied, base::Error(ReplacingNotPermittedText())};
    }
    if (base::Error err = typing_.ApplyReplaceTextAtTargetPlan(plan, target, guard)) {
      if (ErrorsIsTargetChanged(err)) err = ErrDictationFrozenTargetChanged();
      return {kCursorNotApplied, err};
    }
  }
  base::MutexLock lock(mu_);
  text_ = std::string(text);
  closed_ = true;
  return {{DictationTextSessionMode::kCursor, DictationTextMutationOutcome::kCommitted,
           VoiceInputOutcome::kApplied},
          {}};
}

base::Error ProcessTargetDictationTextSession::Abandon() {
  base::MutexLock lock(mu_);
  // Only sets the flag: text already typed stays in the field, and a post in progress is not
  // interrupted.
  closed_ = true;
  return {};
}

std::string ProcessTargetDictationTextSession::Text() const {
  base::MutexLock lock(mu_);
  return text_;
}

base::Result<std::shared_ptr<DictationTextSink>> NewPlatformDictationTextSession(
    TextInput& typing) {
  // Cleared first, so that a reason read further down belongs to this opening and not to an
  // earlier dictation.
  ClearLastOwnedRangeRejection();
  // The process in front at the press is the dictation's one target, whichever channel writes:
  // captured once, and the owned range's field is its focused object. With nothing in front that
  // may be typed into, the owned range looks for itself (its refusal gives its own reason).
  std::string bundle_id;
  base::Result<TextTarget> front = typing.CaptureTypingTarget(&bundle_id);
  std::optional<TextTarget> pressed;
  std::shared_ptr<DictationTextSink> owned;
  if (front) {
    // Copied before front is moved from on the next line; the keyboard channel needs it if the
    // owned range is refused.
    pressed = *front;
    owned = TryNewOwnedTextRangeSession(typing, PressCapture{*std::move(front), bundle_id});
  } else {
    owned = TryNewOwnedTextRangeSession(typing);
  }
  if (owned) {
    LogDictationChannelDecision(true, "", "", WorkspaceBundleIDsSnapshot());
    return owned;
  }
  OwnedRangeRejection rejection = LastOwnedRangeRejection();
  if (rejection.reason.empty()) rejection.reason = "no_focused_text_field";
  LogDictationChannelDecision(false, rejection.reason, rejection.detail,
                              WorkspaceBundleIDsSnapshot());
  // When the capture failed, pressed is empty and the session is still created; its writes and its
  // Freeze then report the missing target.
  return std::make_shared<ProcessTargetDictationTextSession>(typing, std::move(pressed));
}

base::Hook<base::Result<std::shared_ptr<DictationTextSink>>(TextInput&)>
    NewDictationTextSessionHook{NewPlatformDictationTextSession};

}  // namespace korvalune::core::text
