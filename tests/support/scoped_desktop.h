// A simulated desktop installed as the process's desktop for one test scope, with Accessibility
// trust under the test's control and a pasteboard of the process's own (never the session's
// clipboard). Applications get pids far above any real one, so they can
// never be this process.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "base/clock.h"
#include "base/text.h"
#include "platform/privacy.h"
#include "platform/service/testing/sim_desktop.h"
#include "platform/system_desktop.h"
#include "platform/system_pasteboard.h"

namespace korvalune::test {

class ScopedDesktop {
 public:
  explicit ScopedDesktop(base::Clock& clock = base::RealClock())
      : desktop_(clock),
        desktop_override_(
            platform::DesktopHook.Replace([this]() -> platform::Desktop& { return desktop_; })),
        board_override_(platform::GeneralPasteboard.Replace(
            [this]() -> platform::Pasteboard& { return board_; })) {
    SetTrusted(true);
  }

  platform::SimDesktop* operator->() { return &desktop_; }
  platform::SimDesktop& operator*() { return desktop_; }

  // Adds a running application whose focused field holds `text` with the caret at its end (or
  // the given selection), and makes it frontmost.
  std::int32_t AddApp(std::int32_t pid, std::string bundle, std::string_view text = "",
                      std::optional<std::pair<std::size_t, std::size_t>> selection = std::nullopt,
                      std::uint64_t start_time_us = 1'700'000'000'000'000ULL) {
    desktop_.AddProcess({pid, start_time_us + static_cast<std::uint64_t>(pid), std::move(bundle)});
    platform::TextField field;
    field.value = base::EncodeUTF16(text);
    field.sel_location = selection ? selection->first : field.value.size();
    field.sel_length = selection ? selection->second : 0;
    field.element = static_cast<std::uint64_t>(pid) * 10;
    desktop_.SetField(pid, field);
    desktop_.SetFrontmost(pid);
    return pid;
  }

  // An application whose field Accessibility cannot read (a terminal): typed into, never read.
  std::int32_t AddTerminal(std::int32_t pid, std::string bundle, std::string_view text = "") {
    AddApp(pid, std::move(bundle), text);
    desktop_.SetFieldHidden(pid, true);
    return pid;
  }

  void SetTrusted(bool trusted) {
    platform::PrivacyStates states;
    states.accessibility = trusted;
    privacy_override_.reset();
    privacy_ = std::make_unique<platform::Privacy>(states);
    privacy_override_.emplace(
        platform::PrivacyHook.Replace([p = privacy_.get()]() -> platform::Privacy& { return *p; }));
  }

  // What this process posted to pid, in order: each Unicode run as its text, each Backspace as
  // "<BS>".
  std::vector<std::string> PostsTo(std::int32_t pid) const {
    std::vector<std::string> out;
    for (const platform::DesktopEvent& e : desktop_.Log()) {
      if (e.pid != pid || e.poster_pid != desktop_.OwnPid()) continue;
      if (e.kind == platform::DesktopEventKind::kUnicode) out.push_back(base::DecodeUTF16(e.units));
      if (e.kind == platform::DesktopEventKind::kKey && e.key_code == platform::kKeyCodeDelete) {
        out.push_back("<BS>");
      }
    }
    return out;
  }

 private:
  platform::SimDesktop desktop_;
  base::Hook<platform::Desktop&()>::Override desktop_override_;
  platform::Pasteboard board_;
  base::Hook<platform::Pasteboard&()>::Override board_override_;
  std::unique_ptr<platform::Privacy> privacy_;
  std::optional<base::Hook<platform::Privacy&()>::Override> privacy_override_;
};

}  // namespace korvalune::test
