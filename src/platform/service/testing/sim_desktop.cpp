/*
 * Simulates a desktop in memory: processes, one front window, one text field per process, and
 * posted input that reaches its field once the clock passes its due time. No thread runs here.
 * Reads of the front or of a field's text first call ApplyDueLocked, so even const calls can
 * change state. A post holds input_mu_ while it checks the target, queues and logs under mu_, and
 * then calls the taps with mu_ released. The observer runs after these locks are dropped, so a
 * test can change the desktop between two calls of the program.
 */
#include "platform/service/testing/sim_desktop.h"

#include <algorithm>

#include "base/text.h"

namespace korvalune::platform {

namespace {

// The two halves of a UTF-16 surrogate pair. U+1F600 is stored as D83D DE00, and deleting only one
// of them would leave broken text.
bool IsHigh(char16_t u) { return u >= 0xD800 && u < 0xDC00; }
bool IsLow(char16_t u) { return u >= 0xDC00 && u < 0xE000; }

// Replaces the selection with units; the caret ends after them.
void TypeInto(TextField& f, std::u16string_view units) {
  // The selection may lie beyond the text, as SetField stores it unchecked. In "abc", location 2
  // with length 5 becomes 2 with 1. Comparing with the remaining size avoids a sum that could
  // overflow.
  f.sel_location = std::min(f.sel_location, f.value.size());
  f.sel_length = std::min(f.sel_length, f.value.size() - f.sel_location);
  f.value.replace(f.sel_location, f.sel_length, units);
  f.sel_location += units.size();
  f.sel_length = 0;
}

// Backspace: the selection, else the code point before the caret.
void DeleteBackward(TextField& f) {
  f.sel_location = std::min(f.sel_location, f.value.size());
  f.sel_length = std::min(f.sel_length, f.value.size() - f.sel_location);
  if (f.sel_length > 0) {
    f.value.erase(f.sel_location, f.sel_length);
    f.sel_length = 0;
    return;
  }
  if (f.sel_location == 0) return;
  std::size_t n = 1;
  // A whole pair goes at once: with the caret at 3 after a, D83D, DE00, n is 2 and the caret lands
  // at 1. A lone half counts as one unit.
  if (f.sel_location >= 2 && IsLow(f.value[f.sel_location - 1]) &&
      IsHigh(f.value[f.sel_location - 2])) {
    n = 2;
  }
  f.sel_location -= n;
  f.value.erase(f.sel_location, n);
}

// Forward Delete: the selection, else the code point after the caret.
void DeleteForward(TextField& f) {
  f.sel_location = std::min(f.sel_location, f.value.size());
  f.sel_length = std::min(f.sel_length, f.value.size() - f.sel_location);
  if (f.sel_length > 0) {
    // With a selection both delete keys do the same, so the caret ends where the selection began.
    DeleteBackward(f);
    return;
  }
  if (f.sel_location >= f.value.size()) return;
  std::size_t n = 1;
  // The bound is tested first, so the unit after the caret is read only when it exists. The caret
  // itself does not move.
  if (f.sel_location + 1 < f.value.size() && IsHigh(f.value[f.sel_location]) &&
      IsLow(f.value[f.sel_location + 1])) {
    n = 2;
  }
  f.value.erase(f.sel_location, n);
}

}  // namespace

// The simulated program's pid: above any the kernel hands out (PID_MAX_LIMIT is 2^22), so neither
// a test's made-up application pid nor this test process's real one is ever taken for it.
constexpr std::int32_t kSimOwnPid = (1 << 22) + 1;

// The simulated program is a process from the start, so it can be put in front and can receive
// posts like any other.
SimDesktop::SimDesktop(base::Clock& clock) : Desktop(kSimOwnPid), clock_(clock) {
  base::MutexLock lock(mu_);
  processes_[own_pid_] = DesktopProcess{own_pid_, 1, "com.korvalune.app"};
}

void SimDesktop::AddProcess(DesktopProcess process) {
  base::MutexLock lock(mu_);
  // Adding a pid again replaces its entry, while the field and the marks set for that pid stay.
  const std::int32_t pid = process.pid;
  processes_[pid] = std::move(process);
}

// The field goes as well, so posts still queued for the pid are dropped when they fall due. The
// front is left as it is, and Frontmost answers nothing while it names a removed process.
void SimDesktop::RemoveProcess(std::int32_t pid) {
  base::MutexLock lock(mu_);
  processes_.erase(pid);
  fields_.erase(pid);
}

std::optional<DesktopProcess> SimDesktop::Process(std::int32_t pid) const {
  base::MutexLock lock(mu_);
  auto it = processes_.find(pid);
  if (it == processes_.end()) return std::nullopt;
  return it->second;
}

void SimDesktop::SetFrontmost(std::int32_t pid, std::uint64_t window) {
  base::MutexLock lock(mu_);
  // Switches already due are applied first; left in the list, an older one would later override
  // this call.
  ApplyDueLocked();
  frontmost_ = pid;
  front_window_ = window;
  LogLocked(DesktopEventKind::kFocus, 0, pid);
}

void SimDesktop::SetFrontmostAt(base::SteadyTime at, std::int32_t pid) {
  base::MutexLock lock(mu_);
  // Kept in due order; switches due at the same time apply in the order they were set.
  auto pos = std::upper_bound(switches_.begin(), switches_.end(), at,
                              [](base::SteadyTime t, const auto& s) { return t < s.first; });
  switches_.emplace(pos, at, pid);
}

std::optional<DesktopProcess> SimDesktop::Frontmost() const {
  std::optional<DesktopProcess> front;
  {
    base::MutexLock lock(mu_);
    ApplyDueLocked();
    if (auto it = processes_.find(frontmost_); it != processes_.end()) {
      front = it->second;
      // The window belongs to the front state, so it is filled into the returned copy and the
      // stored process stays unchanged.
      front->window = front_window_;
    }
  }
  // The answer was taken before the observer runs, so a change the observer makes shows only in
  // the next call.
  Observe("Frontmost");
  return front;
}

void SimDesktop::SetField(std::int32_t pid, TextField field) {
  base::MutexLock lock(mu_);
  // Posts already due belong to the old field and must reach it before it is replaced. Posts due
  // later will land in the new one.
  ApplyDueLocked();
  fields_[pid] = std::move(field);
}

void SimDesktop::RemoveField(std::int32_t pid) {
  base::MutexLock lock(mu_);
  // Nothing due is applied first, so queued posts are lost with the field unless another is set
  // before they are applied.
  fields_.erase(pid);
}

std::optional<TextField> SimDesktop::Field(KeyTarget target) const {
  std::optional<TextField> field = FieldUnobserved(target);
  Observe("Field");
  return field;
}

std::optional<TextField> SimDesktop::FieldUnobserved(KeyTarget target) const {
  const std::int32_t pid = target.pid;
  base::MutexLock lock(mu_);
  ApplyDueLocked();
  auto it = fields_.find(pid);
  // A missing, hidden or secret field and a field with another element all give the same answer,
  // so the caller cannot tell them apart.
  if (it == fields_.end() || hidden_.contains(pid) || secret_.contains(pid) ||
      OtherElementLocked(target)) {
    return std::nullopt;
  }
  PinLocked(pid, it->second.element);
  return it->second;
}

// A target with element 0 names no object and matches whatever field the process has. For any
// other target a missing or hidden field counts as a different element.
bool SimDesktop::OtherElementLocked(KeyTarget target) const {
  if (target.element == 0) return false;
  auto it = fields_.find(target.pid);
  return it == fields_.end() || hidden_.contains(target.pid) ||
         it->second.element != target.element;
}

// Notes how far the focus news had come when an element was first handed out, and never moves that
// mark. If news_seq_ was 4 then, announcement 5 counts as later even when the element is read
// again after it.
void SimDesktop::PinLocked(std::int32_t pid, std::uint64_t element) const {
  if (element != 0 && !pinned_.contains(element)) pinned_[element] = Pin{pid, news_seq_};
}

std::uint64_t SimDesktop::FocusedElement(std::int32_t pid) const {
  base::MutexLock lock(mu_);
  ApplyDueLocked();
  auto it = fields_.find(pid);
  // 0 stands both for no readable field and for a field that has no element number.
  if (it == fields_.end() || hidden_.contains(pid) || secret_.contains(pid)) return 0;
  PinLocked(pid, it->second.element);
  return it->second.element;
}

// Gathers separate pieces of evidence about one element and leaves the verdict to the caller. They
// may contradict each other, for example when an element says it is focused although its process
// has announced another.
std::optional<ElementFocus> SimDesktop::FocusOf(std::uint64_t element) const {
  base::MutexLock lock(mu_);
  if (element == 0) return std::nullopt;
  ElementFocus f;
  f.says_focused = kept_focused_.contains(element);
  for (const auto& [pid, field] : fields_) {
    if (field.element == element && !hidden_.contains(pid)) f.says_focused = true;
  }
  if (auto pin = pinned_.find(element); pin != pinned_.end()) {
    auto said = announced_.find(pin->second.pid);
    // Only the latest announcement of a process is kept. For element 7 pinned at 0, announcing 8
    // as number 1 makes this true, and announcing 7 again as number 2 makes it false.
    f.other_announced_since = said != announced_.end() && said->second.seq > pin->second.seq &&
                              said->second.element != element;
  }
  f.left_tree = left_tree_.contains(element);
  return f;
}

void SimDesktop::AnnounceFocus(std::int32_t pid, std::uint64_t element) {
  base::MutexLock lock(mu_);
  // Incremented before use, so the announcement is numbered above every pin taken so far.
  announced_[pid] = Announced{element, ++news_seq_};
}

// Lets a test have an element go on claiming the focus in FocusOf although no field holds it.
void SimDesktop::KeepFocusedState(std::uint64_t element, bool keep) {
  base::MutexLock lock(mu_);
  if (keep) {
    kept_focused_.insert(element);
  } else {
    kept_focused_.erase(element);
  }
}

void SimDesktop::SetLeftTree(std::uint64_t element, bool left) {
  base::MutexLock lock(mu_);
  if (left) {
    left_tree_.insert(element);
  } else {
    left_tree_.erase(element);
  }
}

void SimDesktop::SetWindowTitle(std::uint64_t window, std::optional<std::string> title) {
  base::MutexLock lock(mu_);
  // No title removes the entry, which WindowTitle reports as nothing; an empty title is kept as a
  // title.
  if (title) {
    titles_[window] = std::move(*title);
  } else {
    titles_.erase(window);
  }
}

std::optional<std::string> SimDesktop::WindowTitle(std::uint64_t window) const {
  base::MutexLock lock(mu_);
  auto it = titles_.find(window);
  if (it == titles_.end()) return std::nullopt;
  return it->second;
}

// Takes mu_ itself, so a caller must not hold it. The front can still change once it returns,
// which is why the posting functions check the process again under their own lock.
bool SimDesktop::MayPost(const KeyTarget& target) const {
  // The object's focus first, asked without the lock (as a desktop asks it before it takes the
  // input queue), then the rest of the target rule over the front as the queue has it.
  if (target.element != 0 && !HoldsFocus(target.element)) return false;
  base::MutexLock lock(mu_);
  ApplyDueLocked();
  TargetSight seen;
  seen.pid = frontmost_;
  // A front that tells no window leaves the process to decide.
  seen.window = front_window_ != 0 ? front_window_ : target.window;
  if (auto p = processes_.find(frontmost_); p != processes_.end()) {
    seen.start_time_us = p->second.start_time_us;
  }
  // A target with an element was judged by its focus above, so the title is looked up only for one
  // without.
  if (target.element == 0 && target.title) {
    // The title of the target's window, else of the one in front.
    const std::uint64_t window = target.window != 0 ? target.window : front_window_;
    if (auto it = titles_.find(window); it != titles_.end()) seen.title = it->second;
  }
  return JudgeTarget(target, seen) == TargetVerdict::kHolds;
}

// Reads past the hidden and secret marks, pins nothing and calls no observer, so a test can check
// the text without disturbing what the program sees.
std::string SimDesktop::FieldText(std::int32_t pid) const {
  base::MutexLock lock(mu_);
  ApplyDueLocked();
  auto it = fields_.find(pid);
  return it == fields_.end() ? std::string() : base::DecodeUTF16(it->second.value);
}

void SimDesktop::SetFieldHidden(std::int32_t pid, bool hidden) {
  base::MutexLock lock(mu_);
  if (hidden) {
    hidden_.insert(pid);
  } else {
    hidden_.erase(pid);
  }
}

bool SimDesktop::SetSelection(KeyTarget target, std::size_t location, std::size_t length) {
  const bool set = SetSelectionUnobserved(target, location, length);
  Observe("SetSelection");
  return set;
}

bool SimDesktop::SetSelectionUnobserved(KeyTarget target, std::size_t location,
                                        std::size_t length) {
  const std::int32_t pid = target.pid;
  base::MutexLock lock(mu_);
  ApplyDueLocked();
  auto it = fields_.find(pid);
  if (it == fields_.end() || !it->second.selection_settable || it->second.element == 0 ||
      hidden_.contains(pid) || secret_.contains(pid) || OtherElementLocked(target)) {
    return false;
  }
  TextField& f = it->second;
  // A range that does not fit is refused, not clamped. Subtracting avoids a wrapping sum: with 5
  // units and location 3, a length up to 2 passes.
  if (location > f.value.size() || length > f.value.size() - location) return false;
  // A delayed selection has passed the check against the present text only. ApplyDueLocked checks
  // it again when it falls due, since posts may have shortened the text by then.
  if (selection_delay_ > base::Duration{0}) {
    pending_selections_.push_back(
        PendingSelection{clock_.Now() + selection_delay_, pid, location, length});
  } else {
    f.sel_location = location;
    f.sel_length = length;
  }
  LogLocked(DesktopEventKind::kSelect, own_pid_, pid);
  // LogLocked takes no selection, so the entry it has just appended is completed here, under the
  // same lock.
  log_.back().sel_location = location;
  log_.back().sel_length = length;
  // The selection has been made or queued even when the answer is false, so a test can play a
  // desktop that reports failure for a change that took effect.
  return !selections_answer_false_;
}

void SimDesktop::DropTypedCharacters(std::int32_t pid, std::string_view characters) {
  base::MutexLock lock(mu_);
  std::set<std::u16string>& dropped = dropped_[pid];
  // Each call replaces the earlier set, so an empty string drops nothing from then on.
  dropped.clear();
  for (std::string_view r : base::SplitRunes(characters)) dropped.insert(base::EncodeUTF16(r));
}

void SimDesktop::KeepSpacesAsHtmlEditors(std::int32_t pid) {
  base::MutexLock lock(mu_);
  html_spaces_.insert(pid);
}

void SimDesktop::ReorderTypedRuns(std::int32_t pid, int posts) {
  base::MutexLock lock(mu_);
  // Counts posts that are really reordered: a post of a single character is typed as it is and
  // does not use up the number.
  reordered_[pid] = posts;
}

void SimDesktop::SetSecretField(std::int32_t pid, bool secret) {
  base::MutexLock lock(mu_);
  if (secret) {
    secret_.insert(pid);
  } else {
    secret_.erase(pid);
  }
}

void SimDesktop::SetSecrecyUnknown(std::int32_t pid, bool unknown) {
  base::MutexLock lock(mu_);
  if (unknown) {
    secrecy_unknown_.insert(pid);
  } else {
    secrecy_unknown_.erase(pid);
  }
}

FieldSecrecy SimDesktop::FocusSecrecy(const KeyTarget& target) const {
  base::MutexLock lock(mu_);
  // Secret wins when a process carries both marks. A process without a mark answers not secret,
  // even if it has no field.
  if (secret_.contains(target.pid)) return FieldSecrecy::kSecret;
  if (secrecy_unknown_.contains(target.pid)) return FieldSecrecy::kCannotTell;
  return FieldSecrecy::kNotSecret;
}

void SimDesktop::AwaitInputRead(KeyTarget target, std::chrono::milliseconds bound) {
  base::MutexLock lock(mu_);
  // The posts that fall due within the bound are read now, with every post before them: the
  // wait takes no time on the desktop's clock (a fake clock would only move when told).
  const base::SteadyTime now = clock_.Now();
  std::size_t last = 0;
  for (std::size_t i = 0; i < pending_.size(); ++i) {
    // Ends up one past the last matching post, whatever process the posts before it belong to,
    // because posts apply strictly in order. With a bound of 50 ms and posts due in 10 ms for pid
    // 5 and in 20 and 90 ms for the target, last is 2.
    if (pending_[i].pid == target.pid && pending_[i].due <= now + bound) last = i + 1;
  }
  // The minimum leaves a due time that has already passed alone, so a selection that fell due
  // before that post is still applied ahead of it.
  for (std::size_t i = 0; i < last; ++i) pending_[i].due = std::min(pending_[i].due, now);
  ApplyDueLocked();
}

bool SimDesktop::PostUnicode(KeyTarget target, std::u16string_view units) {
  const bool posted = PostUnicodeUnobserved(target, units);
  Observe("PostUnicode");
  return posted;
}

bool SimDesktop::PostUnicodeUnobserved(KeyTarget target, std::u16string_view units) {
  const std::int32_t pid = target.pid;
  // Held from the target check until the taps have run, so no other post and no user input can
  // come in between, and the taps hear input in the order it was made.
  base::MutexLock order(input_mu_);
  if (!MayPost(target)) return false;
  // Every input before this one has reached the taps: the writer's gate answers for now.
  if (target.still_wanted && !target.still_wanted()) return false;
  {
    base::MutexLock lock(mu_);
    // The process may have been removed since MayPost released mu_.
    if (pid == 0 || reject_posts_ || !processes_.contains(pid)) return false;
    ApplyDueLocked();
    LogLocked(DesktopEventKind::kUnicode, own_pid_, pid, std::u16string(units));
    pending_.push_back(PendingPost{clock_.Now() + apply_delay_, pid, false, std::u16string(units)});
    // Without a delay the post is due at once and is in the field before the taps hear of it,
    // unless an earlier post is still waiting.
    ApplyDueLocked();
  }
  // A text post carries no key code or flags. The last value is own_pid_, where the User functions
  // pass 0, so a tap can tell the program's input from the user's.
  Deliver(InputEvent{InputEventType::kKeyDown, 0, 0, own_pid_});
  return true;
}

bool SimDesktop::PostKey(KeyTarget target, std::uint16_t key_code, std::uint64_t flags) {
  const bool posted = PostKeyUnobserved(target, key_code, flags);
  Observe("PostKey");
  return posted;
}

bool SimDesktop::PostKeyUnobserved(KeyTarget target, std::uint16_t key_code, std::uint64_t flags) {
  const std::int32_t pid = target.pid;
  base::MutexLock order(input_mu_);
  if (!MayPost(target)) return false;
  // Every input before this one has reached the taps: the writer's gate answers for now.
  if (target.still_wanted && !target.still_wanted()) return false;
  {
    base::MutexLock lock(mu_);
    if (pid == 0 || reject_posts_ || !processes_.contains(pid)) return false;
    ApplyDueLocked();
    LogLocked(DesktopEventKind::kKey, own_pid_, pid, {}, key_code, flags);
    // Only this key is queued to edit the field; other posted keys are logged and delivered but
    // leave the text alone.
    if (key_code == kKeyCodeDelete) {
      pending_.push_back(PendingPost{clock_.Now() + apply_delay_, pid, true, {}});
      ApplyDueLocked();
    }
  }
  Deliver(InputEvent{InputEventType::kKeyDown, key_code, flags, own_pid_});
  return true;
}

bool SimDesktop::PostSystemKeyEvent(std::uint16_t key_code, bool down, std::uint64_t flags) {
  base::MutexLock order(input_mu_);
  {
    base::MutexLock lock(mu_);
    if (reject_posts_) return false;
    ApplyDueLocked();
    // The key goes to whatever is in front, with no target check and no still_wanted gate. When
    // the front is not a known process, pid 0 is logged.
    const std::int32_t target = processes_.contains(frontmost_) ? frontmost_ : 0;
    LogLocked(down ? DesktopEventKind::kSystemKeyDown : DesktopEventKind::kSystemKeyUp, own_pid_,
              target, {}, key_code, flags);
  }
  // Taps hear presses only, although the release is in the log.
  if (down) Deliver(InputEvent{InputEventType::kKeyDown, key_code, flags, own_pid_});
  return true;
}

bool SimDesktop::RequestShowingDesktop() {
  base::MutexLock lock(mu_);
  LogLocked(DesktopEventKind::kShowDesktop, own_pid_, 0);
  return true;
}

std::optional<std::string> SimDesktop::SelectedText() {
  base::MutexLock lock(mu_);
  ApplyDueLocked();
  // Only a scripted failure gives nothing. Having no field in front, or a secret one, reads as an
  // empty selection.
  if (fail_selection_reads_) return std::nullopt;
  if (auto s = selected_text_.find(frontmost_); s != selected_text_.end()) return s->second;
  auto f = fields_.find(frontmost_);
  if (f == fields_.end() || secret_.contains(frontmost_)) return std::string();
  const TextField& field = f->second;
  // Clamped because substr throws when the start lies beyond the end; a length that is too long it
  // shortens itself. In "abc", location 9 becomes 3 and the result is empty.
  const std::size_t loc = std::min(field.sel_location, field.value.size());
  return base::DecodeUTF16(std::u16string_view(field.value).substr(loc, field.sel_length));
}

void SimDesktop::SetSelectedText(std::int32_t pid, std::optional<std::string> text) {
  base::MutexLock lock(mu_);
  if (text) {
    selected_text_[pid] = std::move(*text);
  } else {
    selected_text_.erase(pid);
  }
}

void SimDesktop::FailSelectionReads(bool fail) {
  base::MutexLock lock(mu_);
  fail_selection_reads_ = fail;
}

void SimDesktop::RejectPosts(bool reject) {
  base::MutexLock lock(mu_);
  reject_posts_ = reject;
}

void SimDesktop::SetApplyDelay(base::Duration delay) {
  base::MutexLock lock(mu_);
  apply_delay_ = delay;
}

void SimDesktop::SetSelectionDelay(base::Duration delay) {
  base::MutexLock lock(mu_);
  selection_delay_ = delay;
}

void SimDesktop::AnswerSelectionsFalse(bool answer_false) {
  base::MutexLock lock(mu_);
  selections_answer_false_ = answer_false;
}

// Held keys are scripted here alone: neither UserKeyDown nor a posted key changes what KeyState
// answers.
void SimDesktop::SetKeyState(std::uint16_t key_code, bool down) {
  base::MutexLock lock(mu_);
  if (down) {
    keys_down_.insert(key_code);
  } else {
    keys_down_.erase(key_code);
  }
}

bool SimDesktop::KeyState(std::uint16_t key_code) const {
  bool down = false;
  {
    base::MutexLock lock(mu_);
    down = keys_down_.contains(key_code);
  }
  Observe("KeyState");
  return down;
}

void SimDesktop::UserKeyDown(std::uint16_t key_code, std::uint64_t flags) {
  base::MutexLock order(input_mu_);
  // The taps see the key before the application does.
  Deliver(InputEvent{InputEventType::kKeyDown, key_code, flags, 0});
  // Locked only after Deliver, which takes mu_ itself.
  base::MutexLock lock(mu_);
  // Posts already due reach the field first, so the user's key edits the text they left behind.
  ApplyDueLocked();
  LogLocked(DesktopEventKind::kUserKey, 0, frontmost_, {}, key_code, flags);
  if (auto f = fields_.find(frontmost_); f != fields_.end()) {
    if (key_code == kKeyCodeDelete) DeleteBackward(f->second);
    if (key_code == kKeyCodeForwardDelete) DeleteForward(f->second);
  }
}

void SimDesktop::UserMouseDown(bool right, std::uint64_t window) {
  base::MutexLock order(input_mu_);
  Deliver(InputEvent{right ? InputEventType::kRightMouseDown : InputEventType::kLeftMouseDown, 0, 0,
                     0, window});
  base::MutexLock lock(mu_);
  ApplyDueLocked();
  // The click does not change the front: its window is passed to the taps, and the log names the
  // process that was already there.
  LogLocked(DesktopEventKind::kUserMouse, 0, frontmost_);
}

void SimDesktop::UserMiddleClick(std::string_view paste, std::uint64_t window) {
  base::MutexLock order(input_mu_);
  Deliver(InputEvent{InputEventType::kMiddleMouseDown, 0, 0, 0, window});
  base::MutexLock lock(mu_);
  ApplyDueLocked();
  LogLocked(DesktopEventKind::kUserMouse, 0, frontmost_);
  // A paste over a window known to be another than the front one changes no field. A 0 on either
  // side means the window is not known, and the paste then goes to the front.
  if (paste.empty() || (window != 0 && front_window_ != 0 && window != front_window_)) return;
  const std::u16string units = base::EncodeUTF16(paste);
  LogLocked(DesktopEventKind::kUserText, 0, frontmost_, units);
  if (auto f = fields_.find(frontmost_); f != fields_.end()) {
    TextField& field = f->second;
    // The paste goes in after the selection and does not replace it: in "abcd" with location 1 and
    // length 2, at is 3, and pasting "X" gives "abcXd" with the caret at 4.
    const std::size_t at = std::min(field.sel_location + field.sel_length, field.value.size());
    field.value.insert(at, units);
    field.sel_location = at + units.size();
    field.sel_length = 0;
  }
}

void SimDesktop::UserType(std::string_view text) {
  // The input lock is taken anew for each character, so a post from another thread can land in the
  // middle of the text, as it could between real key presses.
  for (std::string_view rune : base::SplitRunes(text)) {
    const std::u16string units = base::EncodeUTF16(rune);
    base::MutexLock order(input_mu_);
    // The taps see the key before the application does.
    Deliver(InputEvent{InputEventType::kKeyDown, 0, 0, 0});
    base::MutexLock lock(mu_);
    ApplyDueLocked();
    LogLocked(DesktopEventKind::kUserText, 0, frontmost_, units);
    if (auto f = fields_.find(frontmost_); f != fields_.end()) TypeInto(f->second, units);
  }
}

std::optional<int> SimDesktop::AddInputTap(InputTapCallback callback) {
  int id = 0;
  {
    base::MutexLock lock(mu_);
    if (refuse_taps_) return std::nullopt;
    id = next_tap_++;
    // Shared, so a delivery that has already copied the list keeps the callback alive if it is
    // removed meanwhile.
    taps_[id] = std::make_shared<const InputTapCallback>(std::move(callback));
  }
  Observe("AddInputTap");
  return id;
}

void SimDesktop::RemoveInputTap(int id) {
  base::MutexLock lock(mu_);
  // Does not wait for a delivery under way: a callback that Deliver has already copied can still
  // run after this returns.
  taps_.erase(id);
}

void SimDesktop::RefuseTaps(bool refuse) {
  base::MutexLock lock(mu_);
  refuse_taps_ = refuse;
}

int SimDesktop::InputTaps() const {
  base::MutexLock lock(mu_);
  return static_cast<int>(taps_.size());
}

std::vector<DesktopEvent> SimDesktop::Log() const {
  base::MutexLock lock(mu_);
  // Brings the log up to date, so scheduled focus switches that have fallen due are in the copy.
  ApplyDueLocked();
  return log_;
}

// Brings the desktop up to the present: first the front switches, then the posts with the
// selections woven in by due time, then the remaining due selections. Putting switches first
// misdirects nothing, since each post and selection carries its own pid. With nothing due a call
// changes nothing, so callers may repeat it freely.
void SimDesktop::ApplyDueLocked() const {
  const base::SteadyTime now = clock_.Now();
  while (!switches_.empty() && switches_.front().first <= now) {
    frontmost_ = switches_.front().second;
    // A scheduled switch names no window, so the one of the previous front must not linger.
    front_window_ = 0;
    // The entry carries the time at which the switch is applied, which may be later than its due
    // time.
    LogLocked(DesktopEventKind::kFocus, 0, frontmost_);
    switches_.erase(switches_.begin());
  }
  // The selections that fell due before a post, in the order they fell due; one that no longer
  // fits the field's text is dropped.
  std::size_t selected = 0;
  const auto select_until = [&](base::SteadyTime until) KORVALUNE_REQUIRES(mu_) {
    // selected persists between calls of the lambda, so each selection is handled once. The walk
    // stops at the first one that is not yet due.
    for (; selected < pending_selections_.size() && pending_selections_[selected].due <= until;
         ++selected) {
      const PendingSelection& s = pending_selections_[selected];
      auto f = fields_.find(s.pid);
      if (f == fields_.end() || s.location > f->second.value.size() ||
          s.length > f->second.value.size() - s.location) {
        continue;
      }
      f->second.sel_location = s.location;
      f->second.sel_length = s.length;
    }
  };
  // Posts reach their field in posting order; a later post never overtakes an earlier one.
  std::size_t applied = 0;
  for (; applied < pending_.size() && pending_[applied].due <= now; ++applied) {
    const PendingPost& p = pending_[applied];
    // With posts due at 20 and 40 and a selection due at 30, the order is post, selection, post.
    // On equal times the selection goes first, so the post types over it.
    select_until(p.due);
    auto f = fields_.find(p.pid);
    // The post still counts as applied, so one whose field is gone is discarded and does not hold
    // up those behind it.
    if (f == fields_.end()) continue;
    const auto html_spaces = [&](TextField& field) KORVALUNE_REQUIRES(mu_) {
      if (!html_spaces_.contains(p.pid)) return;
      std::u16string& v = field.value;
      for (std::size_t i = 0; i < v.size(); ++i) {
        if (v[i] != u' ' && v[i] != u'\u00A0') continue;
        // A space before another space or at the end of the text becomes U+00A0, and one before
        // other text becomes plain. "a  b" turns into a, U+00A0, space, b. Units are swapped one
        // for one, so the caret stays valid.
        const bool last = i + 1 == v.size() || v[i + 1] == u' ' || v[i + 1] == u'\u00A0';
        v[i] = last ? u'\u00A0' : u' ';
      }
    };
    if (p.backspace) {
      DeleteBackward(f->second);
      html_spaces(f->second);
      continue;
    }
    // Must outlive runes, whose views point into it.
    const std::string typed = base::DecodeUTF16(p.units);
    std::vector<std::string_view> runes = base::SplitRunes(typed);
    if (auto r = reordered_.find(p.pid);
        r != reordered_.end() && r->second > 0 && runes.size() > 1) {
      --r->second;
      // Moves the last character to the front: "abc" is typed as "cab".
      std::rotate(runes.begin(), runes.end() - 1, runes.end());
    }
    const auto d = dropped_.find(p.pid);
    std::u16string kept;
    for (std::string_view r : runes) {
      std::u16string units = base::EncodeUTF16(r);
      // Whole characters are compared, so a surrogate pair is dropped or kept as one.
      if (d == dropped_.end() || !d->second.contains(units)) kept += units;
    }
    // Called even when every character was dropped, since typing still removes the selection.
    TypeInto(f->second, kept);
    html_spaces(f->second);
  }
  // Erased after the loop, because p refers into pending_ and applied counts from its start.
  pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(applied));
  select_until(now);
  pending_selections_.erase(pending_selections_.begin(),
                            pending_selections_.begin() + static_cast<std::ptrdiff_t>(selected));
}

void SimDesktop::LogLocked(DesktopEventKind kind, std::int32_t poster, std::int32_t pid,
                           std::u16string units, std::uint16_t key_code,
                           std::uint64_t flags) const {
  log_.push_back(DesktopEvent{clock_.Now(), kind, poster, pid, std::move(units), key_code, flags});
}

// Copies the callbacks and calls them without mu_, so a tap can query the desktop or remove
// itself. The callers hold input_mu_ meanwhile.
void SimDesktop::Deliver(const InputEvent& event) const {
  std::vector<std::shared_ptr<const InputTapCallback>> taps;
  {
    base::MutexLock lock(mu_);
    for (const auto& [id, cb] : taps_) taps.push_back(cb);
  }
  for (const auto& cb : taps) (*cb)(event);
}

void SimDesktop::SetCallObserver(std::function<void(std::string_view call)> observer) {
  base::MutexLock lock(observer_mu_);
  // An empty function is stored as null, because calling an empty std::function would throw.
  observer_ =
      observer ? std::make_shared<const std::function<void(std::string_view)>>(std::move(observer))
               : nullptr;
}

void SimDesktop::Observe(std::string_view call) const {
  std::shared_ptr<const std::function<void(std::string_view)>> observer;
  {
    base::MutexLock lock(observer_mu_);
    // Copied under its own lock and called without it, so an observer can replace or clear itself
    // while it runs.
    observer = observer_;
  }
  if (observer) (*observer)(call);
}

}  // namespace korvalune::platform
