// The fixture of the text-channel tests: the text layer's typing over a simulated desktop on a
// fake clock, with every pause of the text layer (typing runs, confirmation reads) advancing
// that clock, so apply delays and time-outs are exact and no test waits in real time.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <utility>

#include "core/text/owned_range.h"
#include "core/text/typing.h"
#include "core/text/voice_translation_delivery.h"
#include "support/fake_clock.h"
#include "support/task_environment.h"
#include "support/scoped_desktop.h"
#include "support/sleep_hook_clock.h"

namespace korvalune::test {

inline constexpr std::int32_t kEditor = 40001;     // any application
inline constexpr std::int32_t kBrowser = 40002;    // another application
inline constexpr std::int32_t kWorkspace = 40003;  // the companion's workspace

// The target in front now, as a key press would capture it (a failed expectation and an empty
// target, which nothing matches, when there is none).
inline core::text::TextTarget FrontOf(const core::text::TextInput& typing) {
  base::Result<core::text::TextTarget> t = typing.CaptureTypingTarget();
  EXPECT_TRUE(t) << "nothing to type into in front";
  return t.value_or(core::text::TextTarget{});
}

// Another object of the same window than `of`'s field: a field holding `value`, its caret at
// the end, to focus in its place (SetField).
inline platform::TextField AnotherField(const platform::TextField& of, std::u16string value) {
  platform::TextField other;
  other.value = std::move(value);
  other.sel_location = other.value.size();
  other.element = of.element + 1;
  return other;
}

class TextChannelTest : public ::testing::Test {
 protected:
  TextChannelTest() : desktop_(clock_) {
    pauses_.inner = &clock_;
    pauses_.sleep = [this](base::Duration d) {
      ++pause_count_;
      env_.AdvanceClock(d);
    };
    core::text::SetWorkspaceBundleIDs({});
  }
  ~TextChannelTest() override { core::text::SetWorkspaceBundleIDs({}); }

  std::string Field(std::int32_t pid) { return desktop_->FieldText(pid); }
  core::text::TextTarget Front() { return FrontOf(typing_); }
  std::pair<std::size_t, std::size_t> Selection(std::int32_t pid) {
    std::optional<platform::TextField> f = desktop_->Field(pid);
    return f ? std::pair{f->sel_location, f->sel_length} : std::pair<std::size_t, std::size_t>{};
  }

  // The typing runs on the test's thread and pauses through pauses_: time moves as it pauses.
  TaskEnvironment env_;
  FakeClock& clock_ = env_.Clock();
  ScopedDesktop desktop_;
  // How many times the text layer paused.
  int pause_count_ = 0;
  // The text layer's pauses: each counts and advances clock_, unless a test says otherwise.
  SleepHookClock pauses_;
  core::text::TextInput typing_{*desktop_, pauses_};
};

}  // namespace korvalune::test
