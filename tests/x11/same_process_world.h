// The world of the whole-program dictations into the two-window GTK program
// (platform/x11/two_windows.h) on a private X11 desktop: the embedded start (no card layer: the
// clipboard and the summary tell what happened), batch windows or the realtime service, and the
// recognisers' answers held until the test has acted at one moment of a dictation.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "base/sync.h"
#include "base/text.h"
#include "e2e/e2e_world.h"
#include "e2e/text_placement.h"
#include "support/wait.h"
#include "support/x11_session.h"

// Last: it brings Xlib, whose macros clash with names above (Bool: no ::testing::Bool here).
#include "platform/x11/two_windows.h"

namespace korvalune::test {

// The final pass may take up to 12 s after the release and its calibration 4 s more before the
// text goes to the clipboard; a loaded machine under the sanitizers gets near that.
inline constexpr std::chrono::seconds kFinalPassBound{30};

inline constexpr std::string_view kABefore = "> ";
inline constexpr std::string_view kBDraft = "B draft text";

// What the recognisers hear wrongly while the key is held.
inline std::string Misheard(std::string text) {
  for (auto [right, wrong] : {std::pair{"天气", "天汽"}, std::pair{"散步", "散布"}}) {
    for (std::size_t at; (at = text.find(right)) != std::string::npos;) {
      text.replace(at, std::string_view(right).size(), wrong);
    }
  }
  return text;
}

inline std::size_t Occurrences(std::string_view hay, std::string_view needle) {
  std::size_t n = 0;
  for (std::size_t at = hay.find(needle); at != std::string_view::npos;
       at = hay.find(needle, at + needle.size())) {
    ++n;
  }
  return n;
}

// When the test acts.
enum class Moment {
  kBeforeFirstText,  // the first answer is held until the test has acted
  kWhileTyping,      // once the first words stand in A; later answers held until it has acted
  kAfterMisheard,    // once a misheard word stands in A (the release corrects it); likewise
  kFinalPass,        // after the release, the final pass's answer held until it has acted
};

inline const char* MomentName(Moment m) {
  switch (m) {
    case Moment::kBeforeFirstText:
      return "before the first text";
    case Moment::kWhileTyping:
      return "while typing";
    case Moment::kAfterMisheard:
      return "after a misheard word was typed";
    case Moment::kFinalPass:
      return "during the final pass";
  }
  return "";
}

// The recognisers' side of one dictation: which answers wait for the test, and whether the
// answers while the key is held mishear. Shared with the recognisers' threads.
struct Answers {
  bool misheard = false;
  std::atomic<bool> hold{false};      // answers asked from now on wait for `go`
  std::atomic<bool> released{false};  // set just before the key goes up
  base::OneShotEvent asked;           // a held answer was asked for
  base::OneShotEvent go;              // the test has acted: held answers go out
};

// Sets `go` when it goes: nothing stays held when a case fails half way.
struct LetGoAtEnd {
  base::OneShotEvent& go;
  ~LetGoAtEnd() { go.Set(); }
};

// Installs `a` as both recognisers' behaviour for the next dictation. While the key is held,
// the answers asked while `hold` is set wait (batch requests, realtime partials). For the final
// pass, the answers after the release wait: batch, every request asked after `released`, and
// the one over the recording from its start (the final pass's) sets `asked`; realtime, the
// final.
inline void Script(E2EWorld& world, const std::shared_ptr<Answers>& a, Moment moment) {
  const auto whole = static_cast<std::int64_t>(world.Speech().pcm().size());
  world.Recogniser().SetFaults([a, whole, moment](const RecognitionRequest& r) {
    RecognitionFault f;
    const bool released = a->released.load();
    f.perturb = a->misheard && !released;
    const bool final_pass = moment == Moment::kFinalPass;
    if ((final_pass ? released : a->hold.load()) && !a->go.IsSet()) {
      if (!final_pass || (r.start == 0 && r.pcm_bytes >= whole / 2)) a->asked.Set();
      WaitFor(a->go, "the test to act before the recogniser answers");
    }
    return f;
  });
  if (world.Realtime() == nullptr) return;
  RealtimeFaults f;
  f.revise = [a, moment](int partial, const std::string& heard) {
    const bool final_pass = partial < 0;
    if ((final_pass && moment == Moment::kFinalPass) ||
        (!final_pass && moment != Moment::kFinalPass && a->hold.load() && !a->go.IsSet())) {
      a->asked.Set();
      WaitFor(a->go, "the test to act before the realtime service answers");
    }
    return !final_pass && a->misheard ? Misheard(heard) : std::string();
  };
  world.Realtime()->SetFaults(std::move(f));
}

// The lines the program logged from `from` on that hold `text`.
inline std::vector<std::string> LinesSince(E2EWorld& world, std::size_t from,
                                           std::string_view text) {
  std::vector<std::string> out;
  const std::vector<std::string> lines = world.Logs().Lines();
  for (std::size_t i = from; i < lines.size(); ++i) {
    if (lines[i].find(text) != std::string::npos) out.push_back(lines[i]);
  }
  return out;
}

// The embedded start on a private X11 session (without cards the clipboard and the summary
// tell what happened), batch windows or the realtime service, and the two-window program.
class SameProcessWorld : public ::testing::Test {
 protected:
  void MakeWorld(bool realtime) {
    WorldOptions o;
    o.cards = false;
    o.x11_desktop = true;
    o.realtime = realtime;
    world_ = std::make_unique<E2EWorld>(std::move(o));
    ASSERT_NE(world_->X11(), nullptr);
    ASSERT_TRUE(world_->X11()->Ready()) << world_->X11()->Error();
    ASSERT_NE(world_->X11Desktop(), nullptr);
  }

  // Starts the two-window program (A's entry "> ", B's "B draft text") with A in front, then
  // the program.
  void StartApp(const TwoWindows::Options& options) {
    app_ = std::make_unique<TwoWindows>(*world_->X11(), *world_->X11Desktop(), options);
    if (HasFatalFailure()) return;
    ASSERT_TRUE(Reset());
    ASSERT_TRUE(world_->Start());
  }

  // Both entries back to their first text and A in front.
  bool Reset() {
    return app_->Set("A", std::string(kABefore)) && app_->Set("B", std::string(kBDraft)) &&
           app_->Activate("A");
  }

  std::string FinalText() const { return world_->Speech().Text() + "。"; }

  // Whether `text` is what the dictation ended with: its final text, or, where the final pass
  // timed out (on a loaded machine, while the test held its answer), the stream's text that
  // the program keeps, of which the summary gives only the length (it may be misheard, and a
  // chunk that timed out too may have left it short).
  bool IsFinal(std::string_view text, const std::string& summary) const {
    if (summary.find("reason=整段校准超时") == std::string::npos) return text == FinalText();
    const std::optional<std::size_t> chars = SummaryFinalChars(summary);
    return chars && !text.empty() && base::RuneCount(text) == *chars;
  }
  // The copies of what the dictation ended with put on the clipboard since `from`.
  std::vector<std::string> FinalCopies(std::size_t from, const std::string& summary) const {
    std::vector<std::string> out;
    const std::vector<std::string> copied = world_->Copied();
    for (std::size_t i = from; i < copied.size(); ++i) {
      if (IsFinal(copied[i], summary)) out.push_back(copied[i]);
    }
    return out;
  }

  std::unique_ptr<E2EWorld> world_;
  std::unique_ptr<TwoWindows> app_;
  std::uint64_t session_ = 0;
};

// The parameters of a suite over both recognition modes and both ways of reading the fields:
// batch windows or realtime; the fields read through the accessibility bus, or not at all (GTK
// without its accessibility bridge).
inline std::string ModeCaseName(const ::testing::TestParamInfo<std::tuple<bool, bool>>& info) {
  return std::string(std::get<0>(info.param) ? "Realtime" : "Windows") +
         (std::get<1>(info.param) ? "Readable" : "Unreadable");
}

}  // namespace korvalune::test
