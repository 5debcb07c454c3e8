// The promise every dictation keeps, checked after a scenario in the end-to-end world: its final
// text exactly once, in the field it was spoken into or on the clipboard (with the copy card
// where the card layer is on); nothing typed into any other process; no code point deleted that
// the dictation did not type (the user's own text stays); and the session's summary saying
// which of the two happened.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "base/text.h"
#include "e2e/e2e_world.h"
#include "platform/system_desktop.h"
#include "support/wait.h"

namespace korvalune::test {

enum class TextLands { kField, kClipboard };

struct DictationPromise {
  std::uint64_t session = 0;  // the recording's session number (1 for the first)
  std::string final_text;     // the dictation's final text
  TextLands lands = TextLands::kField;
  std::string fallback_reason;  // the summary's reason when the text lands on the clipboard
  bool cards = true;            // the card layer is on: the copy card comes with the clipboard
};

inline DictationPromise InField(std::uint64_t session, std::string final_text) {
  DictationPromise d;
  d.session = session;
  d.final_text = std::move(final_text);
  return d;
}

inline DictationPromise OnClipboard(std::uint64_t session, std::string final_text,
                                    std::string fallback_reason, bool cards = true) {
  DictationPromise d = InField(session, std::move(final_text));
  d.lands = TextLands::kClipboard;
  d.fallback_reason = std::move(fallback_reason);
  d.cards = cards;
  return d;
}

// The summary line of one session; empty (after a failed wait) when it never came.
inline std::string SessionSummary(E2EWorld& world, std::uint64_t session) {
  const std::string key = "session=" + std::to_string(session) + " ";
  std::string found;
  WaitUntil(
      [&] {
        for (const std::string& line : world.Logs().Lines()) {
          if (line.find("语音输入会话汇总") != std::string::npos &&
              line.find(key) != std::string::npos) {
            found = line;
          }
        }
        return !found.empty();
      },
      "the session's summary");
  return found;
}

// The length of the final text in code points as the summary gives it ("finalChars"); none
// when the summary has no such field.
inline std::optional<std::size_t> SummaryFinalChars(const std::string& summary) {
  const std::size_t at = summary.find(" finalChars=");
  if (at == std::string::npos) return std::nullopt;
  return static_cast<std::size_t>(
      std::max(0, std::atoi(summary.c_str() + at + std::strlen(" finalChars="))));
}

// The final text of a session: over Bluetooth the whole script's, cleaned. The scripted receiver
// paces its stream on its own, and Escape ends the capture once it has sent the whole script: on
// a loaded machine the program may not have read all of it, and the word-coded recognisers then
// hear less (the script's beginning, or a word lost on the way). There the summary's length of
// the final text tells how much was heard, and the text of that length where it landed (the end
// of `field_pid`'s field, or a copy on the clipboard) is the final text judged.
inline std::string HeardFinalText(E2EWorld& world, MouseLink link, std::uint64_t session,
                                  std::int32_t field_pid = 0) {
  const std::string whole = world.Speech().Text() + "。";
  if (link != MouseLink::kReceiver) return whole;
  const std::string summary = SessionSummary(world, session);
  const std::optional<std::size_t> heard = SummaryFinalChars(summary);
  if (!heard) {
    ADD_FAILURE() << "no finalChars in " << summary;
    return whole;
  }
  const std::size_t chars = *heard;
  EXPECT_GT(chars, 1u) << summary;
  // Nothing heard: the scenario is judged against the whole script (and fails there).
  if (chars <= 1 || chars == base::RuneCount(whole)) return whole;
  const auto last_runes = [&](const std::string& text) {
    const std::vector<std::string_view> runes = base::SplitRunes(text);
    std::string out;
    for (std::size_t i = runes.size() - std::min(chars, runes.size()); i < runes.size(); ++i) {
      out += runes[i];
    }
    return out;
  };
  std::string found;
  if (field_pid != 0) {
    found = last_runes(world.Desktop()->FieldText(field_pid));
  } else {
    WaitUntil(
        [&] {
          for (const std::string& c : world.Copied()) {
            if (base::RuneCount(c) == chars && c.ends_with("。")) found = c;
          }
          return !found.empty();
        },
        "a copy of the heard final text");
  }
  EXPECT_TRUE(found.ends_with("。")) << "heard " << chars << " code points: " << summary;
  return found;
}

// Replays what reached `pid` (this program's selections, runs and Backspaces, the user's own
// typing) over the text the field held before, caret at the end, and fails for every run or
// Backspace that would delete a code point this program did not type (over a selection or before
// the caret). Returns the field as replayed.
inline std::string ReplayField(E2EWorld& world, std::int32_t pid, std::string_view before) {
  struct Rune {
    std::string text;
    bool ours = false;
  };
  std::vector<Rune> field;
  for (std::string_view r : base::SplitRunes(before)) field.push_back({std::string(r), false});
  std::size_t caret = field.size();  // in runes
  std::size_t selected = 0;          // runes selected from the caret on
  const auto rune_at_unit = [&](std::size_t units) {
    std::size_t i = 0;
    for (std::size_t u = 0; i < field.size() && u < units; ++i) u += field[i].text.size() == 4 ? 2 : 1;
    return i;
  };
  const auto delete_selection = [&] {
    for (std::size_t i = caret; i < caret + selected && i < field.size(); ++i) {
      EXPECT_TRUE(field[i].ours) << "replaced \"" << field[i].text << "\" in " << pid
                                 << ", which the dictation did not type";
    }
    const std::size_t end = std::min(field.size(), caret + selected);
    field.erase(field.begin() + static_cast<std::ptrdiff_t>(std::min(caret, end)),
                field.begin() + static_cast<std::ptrdiff_t>(end));
    selected = 0;
  };
  const std::int32_t own = world.Desktop()->OwnPid();
  for (const platform::DesktopEvent& e : world.Desktop()->Log()) {
    if (e.pid != pid) continue;
    const bool ours = e.poster_pid == own;
    if (e.kind == platform::DesktopEventKind::kSelect && ours) {
      caret = rune_at_unit(e.sel_location);
      selected = rune_at_unit(e.sel_location + e.sel_length) - caret;
    } else if ((e.kind == platform::DesktopEventKind::kUnicode && ours) ||
               e.kind == platform::DesktopEventKind::kUserText) {
      delete_selection();
      const std::string text = base::DecodeUTF16(e.units);
      for (std::string_view r : base::SplitRunes(text)) {
        field.insert(field.begin() + static_cast<std::ptrdiff_t>(std::min(caret, field.size())),
                     Rune{std::string(r), ours});
        caret = std::min(caret, field.size() - 1) + 1;
      }
    } else if (e.kind == platform::DesktopEventKind::kKey && ours &&
               e.key_code == platform::kKeyCodeDelete) {
      if (selected > 0) {
        delete_selection();
        continue;
      }
      if (caret == 0 || field.empty()) {
        ADD_FAILURE() << "a Backspace at the start of the field of " << pid;
        continue;
      }
      caret = std::min(caret, field.size()) - 1;
      EXPECT_TRUE(field[caret].ours) << "deleted \"" << field[caret].text << "\" in " << pid
                                     << ", which the dictation did not type";
      field.erase(field.begin() + static_cast<std::ptrdiff_t>(caret));
    }
  }
  std::string out;
  for (const Rune& r : field) out += r.text;
  return out;
}

// Checks the promise for the dictations of a scenario that ended. `target` is the field the
// dictations were spoken into, holding `before` at the start; `others` are the other
// processes of the desktop with what their fields held.
inline void ExpectTextWhereItBelongs(E2EWorld& world, std::int32_t target, std::string_view before,
                                     const std::vector<std::pair<std::int32_t, std::string>>& others,
                                     const std::vector<DictationPromise>& dictations) {
  // Every session has ended (its summary is its last word) before anything is judged.
  std::vector<std::string> summaries;
  for (const DictationPromise& d : dictations) summaries.push_back(SessionSummary(world, d.session));
  for (const auto& [pid, text] : others) {
    EXPECT_TRUE(world.Desktop().PostsTo(pid).empty()) << "typed into " << pid;
    EXPECT_EQ(world.Desktop()->FieldText(pid), text) << "the field of " << pid;
  }
  // A field taken away holds nothing: its text can only be on the clipboard.
  const bool field_gone = !world.Desktop()->Field(target).has_value();
  const std::string replayed = ReplayField(world, target, before);
  const std::string field = field_gone ? std::string() : world.Desktop()->FieldText(target);
  if (!field_gone) {
    EXPECT_EQ(replayed, field) << "the field as its events tell it";
    EXPECT_TRUE(field.starts_with(before)) << field;
  }
  const auto occurrences = [](std::string_view hay, std::string_view needle) {
    std::size_t n = 0;
    if (needle.empty()) return n;
    for (std::size_t at = hay.find(needle); at != std::string_view::npos;
         at = hay.find(needle, at + needle.size())) {
      ++n;
    }
    return n;
  };
  for (std::size_t i = 0; i < dictations.size(); ++i) {
    const DictationPromise& d = dictations[i];
    const std::string& summary = summaries[i];
    SCOPED_TRACE("session " + std::to_string(d.session));
    // Dictations of one scenario may say the same words: each lands exactly once.
    std::size_t in_field = 0;
    std::size_t on_clipboard = 0;
    for (const DictationPromise& o : dictations) {
      if (o.final_text != d.final_text) continue;
      (o.lands == TextLands::kField ? in_field : on_clipboard) += 1;
    }
    if (field_gone) {
      EXPECT_EQ(d.lands, TextLands::kClipboard) << "the field was taken away";
    }
    EXPECT_EQ(occurrences(field, d.final_text), in_field) << field;
    // The copy fallback writes the clipboard on a worker of its own, around the summary.
    const auto copies = [&] {
      std::size_t n = 0;
      for (const std::string& c : world.Copied()) n += c == d.final_text;
      return n;
    };
    if (on_clipboard > 0) WaitUntil([&] { return copies() >= on_clipboard; }, "the clipboard");
    std::string all_copied;
    for (const std::string& c : world.Copied()) all_copied += "[" + c + "]";
    EXPECT_EQ(copies(), on_clipboard) << "the final text on the clipboard: " << all_copied;
    if (d.lands == TextLands::kField) {
      EXPECT_NE(summary.find("status=success "), std::string::npos) << summary;
      continue;
    }
    EXPECT_NE(summary.find("status=copy_fallback "), std::string::npos) << summary;
    if (!d.fallback_reason.empty()) {
      EXPECT_NE(summary.find("fallbackReason=" + d.fallback_reason + " "), std::string::npos)
          << summary;
    }
    if (d.cards) {
      EXPECT_TRUE(world.WaitCard({"完整文字已复制到剪贴板"}));
    }
  }
}

}  // namespace korvalune::test
