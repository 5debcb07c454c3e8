#include "core/text/text_target.h"

#include "base/format.h"
#include "log/vlog.h"
#include "platform/system_desktop.h"

namespace korvalune::core::text {

platform::KeyTarget TextTarget::Keys() const {
  platform::KeyTarget keys(static_cast<std::int32_t>(process_id),
                           static_cast<std::uint64_t>(window), element,
                           element == 0 ? title : std::nullopt);
  keys.start_time_us = process_creation_time;
  return keys;
}

std::string_view TextTarget::Pinned() const {
  if (element != 0) return "field";
  return title ? "window and title" : "window";
}

bool TextTarget::Valid() const {
  if (platform == "darwin") return process_id != 0 && process_creation_time != 0;
  if (platform == "windows") {
    return window != 0 && process_id != 0 && thread_id != 0 && process_creation_time != 0;
  }
  return false;
}

const base::Error& ErrDictationTextTargetChanged() {
  static const base::Error e("dictation text target changed");
  return e;
}
const base::Error& ErrDictationFrozenTargetChanged() {
  static const base::Error e("dictation frozen target changed");
  return e;
}

const base::Error& ErrDictationTargetNotInFront() {
  static const base::Error e("dictation target not in front");
  return e;
}
const base::Error& ErrDictationTextOwnershipLost() {
  static const base::Error e("dictation text ownership lost");
  return e;
}
const base::Error& ErrDictationTextNotAsTyped() {
  static const base::Error e("dictation text does not read as typed");
  return e;
}
const base::Error& ErrDictationInputHandedOff() {
  static const base::Error e("dictation input handed off by user after release");
  return e;
}
const base::Error& ErrDictationTextTooLong() {
  static const base::Error e("dictation text exceeds the safe TSF composition limit");
  return e;
}
const base::Error& ErrDictationPasswordField() {
  static const base::Error e("dictation does not type into password fields");
  return e;
}
const base::Error& ErrDictationPasswordFieldUnknown() {
  static const base::Error e("dictation cannot tell whether the focused field is a password field");
  return e;
}
const base::Error& ErrDictationDeletionUnsafe() {
  static const base::Error e("dictation text cannot be deleted key by key");
  return e;
}
const base::Error& ErrDictationTargetUnavailable() {
  static const base::Error e =
      base::Errorf("darwin dictation target unavailable: %w", ErrDictationTextTargetChanged());
  return e;
}
const base::Error& ErrFocusedTextContextUnavailable() {
  static const base::Error e("TSF focused text context is unavailable");
  return e;
}

bool ErrorsIsTargetChanged(const base::Error& err) {
  return base::Is(err, ErrDictationTextTargetChanged()) ||
         base::Is(err, ErrDictationFrozenTargetChanged());
}

namespace {

// The front as a target, without its focused object; *bundle_id: its application's identifier.
base::Result<TextTarget> CaptureFront(const platform::Desktop& desktop, std::string* bundle_id) {
  std::optional<platform::DesktopProcess> front = desktop.Frontmost();
  if (!front || front->pid <= 0 || front->start_time_us == 0) {
    return std::unexpected(base::Error("frontmost macOS application identity is unavailable"));
  }
  TextTarget t;
  t.platform = "darwin";
  t.process_id = static_cast<std::uint32_t>(front->pid);
  t.process_creation_time = front->start_time_us;
  t.window = static_cast<std::uintptr_t>(front->window);
  if (front->window != 0) t.title = desktop.WindowTitle(front->window);
  *bundle_id = std::move(front->bundle_id);
  return t;
}

// Whether both name the same top-level window of the same process (where the desktop tells
// no window, the same process).
bool SameWindow(const TextTarget& a, const TextTarget& b) {
  return a.process_id == b.process_id && a.process_creation_time == b.process_creation_time &&
         a.window == b.window;
}

}  // namespace

base::Result<PressFront> CaptureFrontAtPress(const platform::Desktop& desktop) {
  PressFront press;
  base::Result<TextTarget> front = CaptureFront(desktop, &press.bundle_id);
  if (!front) return std::unexpected(front.error());
  press.target = *std::move(front);
  return press;
}

base::Result<TextTarget> CaptureTextTarget(const platform::Desktop& desktop, std::string* bundle_id,
                                           const PressFront* press) {
  // The focused object whatever its role (a field, a terminal's text, a document): each tab of a
  // window is its own target. The window alone only where the application names none.
  // The object is asked after the window: when another window came to the front meanwhile (the
  // user or the window manager switching at the press), the object may be the new window's, so
  // the front is looked at again and the pair taken again while it moves, a few times.
  // Where no object is named, the window's title stands in for it (taken with the window, in
  // the same look).
  constexpr int kLooks = 3;
  std::string bundle;
  base::Result<TextTarget> t = CaptureFront(desktop, &bundle);
  for (int look = 0; t; ++look) {
    t->element = desktop.FocusedElement(static_cast<std::int32_t>(t->process_id));
    if (look + 1 == kLooks) break;
    std::string again_bundle;
    base::Result<TextTarget> again = CaptureFront(desktop, &again_bundle);
    if (again) again->element = t->element;
    if (again && *again == *t) break;
    t = std::move(again);
    bundle = std::move(again_bundle);
  }
  if (press != nullptr && !(t && SameWindow(*t, press->target))) {
    log::Info("按键时的窗口已不在前台，目标仍是按键时的窗口", "pid", press->target.process_id,
              "window", press->target.window, "front_pid", t ? t->process_id : 0, "front_window",
              t ? t->window : 0);
    if (bundle_id != nullptr) *bundle_id = press->bundle_id;
    return press->target;
  }
  if (t && t->element != 0) t->title.reset();
  if (t && bundle_id != nullptr) *bundle_id = std::move(bundle);
  return t;
}

base::Error ValidateTextTarget(const platform::Desktop& desktop, const TextTarget& target,
                               bool ask_field) {
  const platform::TargetCheck c = desktop.CheckTarget(target.Keys(), ask_field);
  switch (c.verdict) {
    case platform::TargetVerdict::kHolds:
      return {};
    case platform::TargetVerdict::kNothingInFront:
      return base::Error("frontmost macOS application identity is unavailable");
    case platform::TargetVerdict::kFieldLostFocus:
      return base::Error("focused text object differs");
    case platform::TargetVerdict::kOtherTitle:
      return base::Error("window title differs");
    case platform::TargetVerdict::kOtherProcess:
    case platform::TargetVerdict::kOtherWindow:
      break;
  }
  if (c.seen.window == target.window) {
    return base::Errorf("frontmost application identity differs: pid=%d/%d created=%d/%d",
                        c.seen.pid, target.process_id, c.seen.start_time_us,
                        target.process_creation_time);
  }
  // Another top-level window in front (of the same application or not).
  return base::Errorf(
      "frontmost application identity differs: pid=%d/%d created=%d/%d window=%d/%d", c.seen.pid,
      target.process_id, c.seen.start_time_us, target.process_creation_time, c.seen.window,
      target.window);
}

}  // namespace korvalune::core::text
