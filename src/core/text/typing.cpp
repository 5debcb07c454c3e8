#include "core/text/typing.h"

#include <unicode/ubrk.h>
#include <unicode/utext.h>

#include <algorithm>
#include <set>
#include <thread>

#include "base/context.h"
#include "base/text.h"
#include "log/vlog.h"
#include "platform/system_desktop.h"
#include "product/identity.h"

namespace korvalune::core::text {

namespace {

constexpr std::size_t kRunRunes = 32;
constexpr auto kRunPause = std::chrono::milliseconds(4);
constexpr auto kDeletePause = std::chrono::milliseconds(2);
// The reads of a replacement: after the target has read its keys (at most kReadBackWait), and
// after it more reads for a toolkit that updates its accessible text a moment later (a
// multi-process browser's accessible text follows its page's by an IPC round trip, longer on a
// busy machine): kReadBackRetries reads kReadBackPause apart, each a look at the writer's guard,
// and none begun once kReadBackBound has passed since the first (a field that stops answering
// makes each read wait out the accessibility bus's bound).
constexpr auto kReadBackWait = std::chrono::milliseconds(1000);
constexpr int kReadBackRetries = 40;
constexpr auto kReadBackPause = std::chrono::milliseconds(25);
constexpr auto kReadBackBound = std::chrono::seconds(5);

std::string NotPermitted(std::string_view format) {
  const std::string prefix =
      "macOS 需要在 系统设置 > 隐私与安全性 > 辅助功能 中允许 " + product::AppName() + " 控制电脑";
  return base::Sprintf(format, prefix);
}

// A target change at a pinned target is the frozen-target error.
base::Error AsFrozen(base::Error err) {
  if (base::Is(err, ErrDictationTextTargetChanged())) return ErrDictationFrozenTargetChanged();
  return err;
}

}  // namespace

base::Error DictationWriteGuard::operator()() const {
  if (!check_) return base::Error("dictation write has no gate");
  return check_();
}

std::string TypingNotPermittedText() { return NotPermitted("%s，才能把语音输入写入当前光标位置"); }
std::string ReplacingNotPermittedText() { return NotPermitted("%s，才能替换语音输入文本"); }
std::string RewritingNotPermittedText() { return NotPermitted("%s，才能改写语音输入文本"); }

std::size_t CommonRunePrefix(std::string_view a, std::string_view b) {
  const std::vector<std::string_view> ra = base::SplitRunes(a);
  const std::vector<std::string_view> rb = base::SplitRunes(b);
  std::size_t k = 0;
  while (k < ra.size() && k < rb.size() && ra[k] == rb[k]) ++k;
  return k;
}

namespace {

// Byte offsets at which a grapheme cluster starts, and the text's length.
std::vector<std::size_t> ClusterBoundaries(std::string_view s) {
  std::vector<std::size_t> out;
  UErrorCode status = U_ZERO_ERROR;
  UText* text = utext_openUTF8(nullptr, s.data(), static_cast<std::int64_t>(s.size()), &status);
  UBreakIterator* it = ubrk_open(UBRK_CHARACTER, nullptr, nullptr, 0, &status);
  if (U_SUCCESS(status)) ubrk_setUText(it, text, &status);
  if (U_SUCCESS(status)) {
    for (std::int32_t b = ubrk_first(it); b != UBRK_DONE; b = ubrk_next(it)) {
      out.push_back(static_cast<std::size_t>(b));
    }
  } else {
    // No break iterator: every code point boundary counts.
    for (std::string_view r : base::SplitRunes(s)) {
      out.push_back(static_cast<std::size_t>(r.data() - s.data()));
    }
    out.push_back(s.size());
  }
  if (it != nullptr) ubrk_close(it);
  if (text != nullptr) utext_close(text);
  return out;
}

}  // namespace

ReplacePlan PlanReplacement(std::string_view old, std::string_view new_text) {
  if (old == new_text) return {};
  const std::vector<std::string_view> old_runes = base::SplitRunes(old);
  const std::vector<std::string_view> new_runes = base::SplitRunes(new_text);
  std::size_t bytes = 0;
  for (std::size_t k = 0;
       k < old_runes.size() && k < new_runes.size() && old_runes[k] == new_runes[k]; ++k) {
    bytes += old_runes[k].size();
  }
  const std::vector<std::size_t> a = ClusterBoundaries(old);
  const std::vector<std::size_t> b = ClusterBoundaries(new_text);
  // The longest prefix that ends on a boundary of both texts (0 always does).
  std::size_t keep = 0;
  for (std::size_t x : a) {
    if (x > bytes) break;
    if (std::binary_search(b.begin(), b.end(), x)) keep = x;
  }
  return {static_cast<int>(base::RuneCount(old.substr(keep))), std::string(old.substr(keep)),
          std::string(new_text.substr(keep))};
}

bool HasMultiCodePointCluster(std::string_view text) {
  const std::vector<std::size_t> b = ClusterBoundaries(text);
  for (std::size_t i = 1; i < b.size(); ++i) {
    if (base::RuneCount(text.substr(b[i - 1], b[i] - b[i - 1])) > 1) return true;
  }
  return false;
}

namespace {
// Where the keys for a target go, the writer's guard asked last, in the input's own order: a key
// or click the user got in before the keys is seen by it, and nothing comes between its answer
// and the keys.
platform::KeyTarget GatedKeysFor(const TextTarget& target, const DictationWriteGuard& guard) {
  platform::KeyTarget keys = target.Keys();
  keys.still_wanted = [&guard] { return !guard(); };
  return keys;
}
}  // namespace

namespace {
// Whether two texts of a field read the same. An HTML editor (a mail composer's) shows a space at
// the end of a line, or before another space, as a no-break space, and turns it back into a space
// once something follows it: to a read-back the two are one character.
bool ReadsSame(std::u16string_view a, std::u16string_view b) {
  const auto shown = [](char16_t c) { return c == u'\u00A0' ? u' ' : c; };
  return std::equal(a.begin(), a.end(), b.begin(), b.end(),
                    [&](char16_t x, char16_t y) { return shown(x) == shown(y); });
}

// Whether `typed` stands right before the field's caret, nothing selected.
bool TypedBeforeCaret(const platform::TextField& f, const std::u16string& typed) {
  const std::size_t at = f.sel_location;
  return f.sel_length == 0 && at <= f.value.size() && at >= typed.size() &&
         ReadsSame(std::u16string_view(f.value).substr(at - typed.size(), typed.size()), typed);
}
}  // namespace

bool TextInputPermissionReady() { return platform::AccessibilityTrusted() == 1; }

void TextInput::Pause(base::Duration d) const { clock_.Sleep(d, base::Context::Background()); }

// The checks before one post: the guard, then the target's process, window and title. The
// target's object is asked by the post itself, once the target has read every input before the
// keys (a click or Tab into another field), and the guard once more, last, in the input's own
// order. A guard's refusal wins over a changed target.
base::Error TextInput::CheckBeforePost(const TextTarget& target, const DictationWriteGuard& guard) {
  if (base::Error err = guard()) return err;
  if (ValidateTypingTarget(target, /*ask_field=*/false)) return ErrDictationTextTargetChanged();
  return {};
}

base::Error TextInput::ValidateTypingTarget(const TextTarget& target, bool ask_field) const {
  // This program is never a target, whoever captured it.
  if (IsThisProgram(target)) return ErrDictationTextTargetChanged();
  if (ValidateTextTarget(desktop_, target, ask_field)) return ErrDictationTextTargetChanged();
  return {};
}

void TextInput::NotePress() {
  base::Result<PressFront> front = CaptureFrontAtPress(desktop_);
  log::Info("按键时的前台窗口", "pid", front ? front->target.process_id : 0, "window",
            front ? front->target.window : 0);
  base::MutexLock lock(press_mu_);
  press_.reset();
  if (front) press_ = *std::move(front);
}

void TextInput::ForgetPress() {
  base::MutexLock lock(press_mu_);
  press_.reset();
}

std::optional<PressFront> TextInput::NotedPress() const {
  base::MutexLock lock(press_mu_);
  return press_;
}

base::Result<TextTarget> TextInput::CaptureTypingTarget(std::string* bundle_id) const {
  const std::optional<PressFront> press = NotedPress();
  base::Result<TextTarget> t = CaptureTextTarget(desktop_, bundle_id, press ? &*press : nullptr);
  if (!t || t->process_id == 0 || t->process_creation_time == 0) {
    return std::unexpected(ErrDictationTextTargetChanged());
  }
  if (IsThisProgram(*t)) return std::unexpected(ErrDictationTextTargetChanged());
  return t;
}

// Nothing is typed into a password field: the words would go where the user cannot see them.
// Nor where the desktop cannot tell whether the target's field is one: the caller keeps the
// text (the copy fallback) rather than lose it or type it there.
base::Error TextInput::CheckNotPasswordField(const TextTarget& target) {
  switch (desktop_.FocusSecrecy(target.Keys())) {
    case platform::FieldSecrecy::kSecret:
      return ErrDictationPasswordField();
    case platform::FieldSecrecy::kCannotTell:
      return ErrDictationPasswordFieldUnknown();
    case platform::FieldSecrecy::kNotSecret:
      break;
  }
  return {};
}

base::Error TextInput::PostUnicodeTextOverSelection(std::string_view text, const TextTarget& target,
                                                    const DictationWriteGuard& guard,
                                                    platform::TextField field) {
  if (text.empty()) {
    if (base::Error err = PostDeleteAtTargetGuarded(target, guard)) return err;
    return ProveRun(target, guard, u"", &field);
  }
  if (base::Error err = CheckNotPasswordField(target)) return err;
  std::size_t posted = 0;
  return PostRuns(text, target, guard, &posted, std::move(field));
}

base::Error TextInput::PostUnicodeTextToTargetGuarded(std::string_view text,
                                                      const TextTarget& target,
                                                      const DictationWriteGuard& guard) {
  std::size_t posted = 0;
  return PostUnicodeTextCounting(text, target, guard, &posted);
}

base::Error TextInput::PostUnicodeTextCounting(std::string_view text, const TextTarget& target,
                                               const DictationWriteGuard& guard,
                                               std::size_t* posted_runes) {
  *posted_runes = 0;
  if (text.empty()) return {};
  if (base::Error err = CheckNotPasswordField(target)) return err;
  return PostRuns(text, target, guard, posted_runes, ReadSettledField(target));
}

std::optional<platform::TextField> TextInput::ReadSettledField(const TextTarget& target) {
  // Read once the target has read every key posted to it. A target that pins an object is read
  // once, after that wait; one that pins none is read first, so that where it has no field at all
  // (a terminal) nothing is waited for.
  if (target.element == 0 && !desktop_.Field(target.Keys())) return std::nullopt;
  desktop_.AwaitInputRead(target.Keys(), kReadBackWait);
  return desktop_.Field(target.Keys());
}

base::Error TextInput::ReadBackUntil(const TextTarget& target, const DictationWriteGuard& guard,
                                     const std::function<bool(const platform::TextField&)>& done,
                                     const base::Error& otherwise, platform::TextField* read) {
  const base::SteadyTime until = clock_.Now() + kReadBackBound;
  for (int i = 0;; ++i) {
    std::optional<platform::TextField> now = desktop_.Field(target.Keys());
    if (now && done(*now)) {
      if (read != nullptr) *read = std::move(*now);
      return {};
    }
    // The user's own input (a hand-off) explains a field that reads otherwise.
    if (base::Error g = guard()) return g;
    if (i == kReadBackRetries || clock_.Now() >= until) return otherwise;
    Pause(kReadBackPause);
  }
}

base::Error TextInput::ProveRun(const TextTarget& target, const DictationWriteGuard& guard,
                                std::u16string_view units, platform::TextField* field) {
  if (field->sel_location > field->value.size() ||
      field->sel_length > field->value.size() - field->sel_location) {
    return ErrDictationTextNotAsTyped();
  }
  std::u16string expected = field->value;
  expected.replace(field->sel_location, field->sel_length, units);
  const std::size_t caret = field->sel_location + units.size();
  desktop_.AwaitInputRead(target.Keys(), kReadBackWait);
  return ReadBackUntil(
      target, guard,
      [&](const platform::TextField& f) {
        return ReadsSame(f.value, expected) && f.sel_location == caret && f.sel_length == 0;
      },
      ErrDictationTextNotAsTyped(), field);
}

namespace {

// Whether `now` reads as `before` with the run `units` typed over its selection, the run's
// characters in another order, and the caret after them.
bool ReadsAsRunReordered(const platform::TextField& before, const platform::TextField& now,
                         std::u16string_view units) {
  const std::size_t start = before.sel_location;
  if (start > before.value.size() || before.sel_length > before.value.size() - start) {
    return false;
  }
  std::u16string expected = before.value;
  expected.replace(start, before.sel_length, units);
  const std::size_t end = start + units.size();
  const std::u16string_view shown(now.value);
  if (now.value.size() != expected.size() || now.sel_location != end || now.sel_length != 0 ||
      !ReadsSame(shown.substr(0, start), std::u16string_view(expected).substr(0, start)) ||
      !ReadsSame(shown.substr(end), std::u16string_view(expected).substr(end))) {
    return false;
  }
  const auto sorted = [](std::u16string_view u) {
    std::u16string spaced(u);
    std::replace(spaced.begin(), spaced.end(), u'\u00A0', u' ');  // as ReadsSame reads them
    const std::string text = base::DecodeUTF16(spaced);
    std::vector<std::string_view> runes = base::SplitRunes(text);
    std::vector<std::string> out(runes.begin(), runes.end());
    std::sort(out.begin(), out.end());
    return out;
  };
  return sorted(std::u16string_view(now.value).substr(start, units.size())) == sorted(units);
}

}  // namespace

base::Error TextInput::RetypeReorderedRun(const TextTarget& target,
                                          const DictationWriteGuard& guard,
                                          std::u16string_view units,
                                          const platform::TextField& before,
                                          platform::TextField* field) {
  std::optional<platform::TextField> now = desktop_.Field(target.Keys());
  if (!now || !ReadsAsRunReordered(before, *now, units)) return ErrDictationTextNotAsTyped();
  const std::size_t start = before.sel_location;
  ReplacePlan plan;
  plan.deleted_text =
      base::DecodeUTF16(std::u16string_view(now->value).substr(start, units.size()));
  plan.delete_runes = static_cast<int>(base::RuneCount(plan.deleted_text));
  plan.insert_text = base::DecodeUTF16(units);
  if (base::Error err = ReplaceByBackspaces(plan, target, guard, *now, true)) return err;
  // The field now reads as the run's own proof asks.
  *field = before;
  return ProveRun(target, guard, units, field);
}

base::Error TextInput::PostRuns(std::string_view text, const TextTarget& target,
                                const DictationWriteGuard& guard, std::size_t* posted_runes,
                                std::optional<platform::TextField> field, bool one_at_a_time) {
  *posted_runes = 0;
  const std::vector<std::string_view> runes = base::SplitRunes(text);
  // A run also ends where the desktop could not post it in one piece.
  const std::size_t max_distinct =
      std::max<std::size_t>(1, desktop_.MaxDistinctCharactersPerPost());
  for (std::size_t start = 0, end = 0; start < runes.size(); start = end) {
    std::set<std::string_view> distinct;
    const std::size_t run_runes = one_at_a_time ? 1 : kRunRunes;
    for (end = start; end < runes.size() && end - start < run_runes; ++end) {
      if (!distinct.contains(runes[end]) && distinct.size() == max_distinct) break;
      distinct.insert(runes[end]);
    }
    const std::size_t from = static_cast<std::size_t>(runes[start].data() - text.data());
    const std::size_t to =
        static_cast<std::size_t>(runes[end - 1].data() - text.data()) + runes[end - 1].size();
    const std::u16string units = base::EncodeUTF16(text.substr(from, to - from));
    if (base::Error err = CheckBeforePost(target, guard)) return err;
    const auto pid = static_cast<std::int32_t>(target.process_id);
    if (!units.empty() && (pid == 0 || !desktop_.PostUnicode(GatedKeysFor(target, guard), units))) {
      // A post refused by the guard is its refusal; one refused because the target left the
      // front in the meantime is a target change.
      if (base::Error err = guard()) return err;
      if (ValidateTypingTarget(target)) return ErrDictationTextTargetChanged();
      return base::Error("macOS 发送语音输入文本失败");
    }
    *posted_runes = end;
    // Where the field can be read it is the proof of the run, before the next run or anything
    // else goes out: a character the application dropped, changed or put elsewhere ends the
    // typing here.
    Pause(kRunPause);
    if (field) {
      const platform::TextField before = *field;
      base::Error err = ProveRun(target, guard, units, &*field);
      // An application may put a fast burst of keys in another order (LibreOffice, right after
      // a change of the keyboard map): the run is typed again a character at a time.
      if (err && !one_at_a_time && units.size() > 1 &&
          base::Is(err, ErrDictationTextNotAsTyped())) {
        err = RetypeReorderedRun(target, guard, units, before, &*field);
      }
      if (err) return err;
    }
  }
  return {};
}

base::Error TextInput::PostDeleteAtTargetGuarded(const TextTarget& target,
                                                 const DictationWriteGuard& guard) {
  if (base::Error err = CheckBeforePost(target, guard)) return err;
  const auto pid = static_cast<std::int32_t>(target.process_id);
  if (pid == 0 || !desktop_.PostKey(GatedKeysFor(target, guard), platform::kKeyCodeDelete)) {
    if (base::Error err = guard()) return err;
    if (ValidateTypingTarget(target)) return ErrDictationTextTargetChanged();
    return base::Error("macOS 删除已写入语音输入文本失败");
  }
  Pause(kDeletePause);
  return {};
}

// The replacement in a field that can be read: one Backspace at a time, each read back (editors
// differ in what one removes: a code point, a whole cluster), until exactly what the dictation
// typed is gone, then the new text, each run proven. A Backspace that removed nothing, or more
// than the dictation's own text, ends it (ErrDictationTextNotAsTyped). No selection is set: an
// application may apply one late (after the call answered, or even after it answered false),
// when the user's next key would replace it; a Backspace goes out under the writer's gate like
// every key and deletes only what the field shows before the caret.
base::Error TextInput::ReplaceByBackspaces(const ReplacePlan& plan, const TextTarget& target,
                                           const DictationWriteGuard& guard,
                                           const platform::TextField& read, bool one_at_a_time) {
  const std::u16string deleted = base::EncodeUTF16(plan.deleted_text);
  const auto typed_before_caret = [&](const platform::TextField& f) {
    return TypedBeforeCaret(f, deleted);
  };
  platform::TextField field = read;
  if (!typed_before_caret(field)) {
    if (base::Error err = ReadBackUntil(target, guard, typed_before_caret,
                                        ErrDictationTextOwnershipLost(), &field)) {
      return err;
    }
  }
  const std::size_t from = field.sel_location - deleted.size();
  while (field.sel_location > from) {
    const std::u16string before = field.value;
    const std::size_t at = field.sel_location;
    if (base::Error err = PostDeleteAtTargetGuarded(target, guard)) return err;
    desktop_.AwaitInputRead(target.Keys(), kReadBackWait);
    const auto one_deleted = [&](const platform::TextField& f) {
      const std::size_t now = f.sel_location;
      return f.sel_length == 0 && now < at && now >= from &&
             f.value.size() == before.size() - (at - now) &&
             ReadsSame(std::u16string_view(f.value).substr(0, now),
                       std::u16string_view(before).substr(0, now)) &&
             ReadsSame(std::u16string_view(f.value).substr(now),
                       std::u16string_view(before).substr(at));
    };
    if (base::Error err =
            ReadBackUntil(target, guard, one_deleted, ErrDictationTextNotAsTyped(), &field)) {
      return err;
    }
  }
  std::size_t posted = 0;
  return PostRuns(plan.insert_text, target, guard, &posted, std::move(field), one_at_a_time);
}

base::Error TextInput::ApplyReplaceTextAtTargetPlan(const ReplacePlan& plan,
                                                    const TextTarget& target,
                                                    const DictationWriteGuard& guard) {
  if (plan.delete_runes > 0) {
    if (base::Error err = CheckNotPasswordField(target)) return err;
    if (!plan.deleted_text.empty()) {
      // Read once the target has read every key posted to it: on a busy machine the text typed
      // last may not stand in the field yet.
      std::optional<platform::TextField> field = ReadSettledField(target);
      if (field) return ReplaceByBackspaces(plan, target, guard, *field);
      if (HasMultiCodePointCluster(plan.deleted_text)) return ErrDictationDeletionUnsafe();
    }
  }
  for (int i = 0; i < plan.delete_runes; ++i) {
    if (base::Error err = PostDeleteAtTargetGuarded(target, guard)) return err;
  }
  if (plan.insert_text.empty()) return {};
  if (base::Error err = guard()) return err;
  return PostUnicodeTextToTargetGuarded(plan.insert_text, target, guard);
}

base::Error TextInput::InsertTextAtPinnedTargetGuarded(std::string_view text,
                                                       const TextTarget& target,
                                                       const DictationWriteGuard& guard) {
  if (base::Error err = guard()) return err;
  if (text.empty()) return {};
  if (!TextInputPermissionReady()) return base::Error(TypingNotPermittedText());
  return AsFrozen(PostUnicodeTextToTargetGuarded(text, target, guard));
}

base::Error TextInput::ReplaceTextAtPinnedTargetGuarded(std::string_view old,
                                                        std::string_view new_text,
                                                        const TextTarget& target,
                                                        const DictationWriteGuard& guard) {
  if (base::Error err = guard()) return err;
  if (old == new_text) return {};
  const ReplacePlan plan = PlanReplacement(old, new_text);
  if (!TextInputPermissionReady()) return base::Error(ReplacingNotPermittedText());
  return AsFrozen(ApplyReplaceTextAtTargetPlan(plan, target, guard));
}

}  // namespace korvalune::core::text
