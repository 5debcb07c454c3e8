// Typing into real applications of a private X11 session: the text layer's own typing path over
// the X11 desktop, into a GTK entry (zenity prints the field's content once Return is pressed)
// and into xterm (a python3 helper in it writes the line it read).
#include "core/text/typing.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/text.h"
#include "core/text/text_target.h"
#include "core/text/voice_translation_delivery.h"
#include "platform/privacy.h"
#include "platform/system_desktop.h"
#include "platform/x11/typing_in_front.h"
#include "platform/x11/x11_desktop.h"
#include "platform/x11/x11_display.h"
#include "platform/x11/x11_pasteboard.h"
#include "support/temp_dir.h"
#include "support/wait.h"
#include "support/x11_session.h"

namespace korvalune {
namespace {}  // namespace
class X11TypingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(session_.Ready()) << session_.Error();
    conn_ = platform::X11Connection::Open(session_.DisplayName().c_str());
    ASSERT_NE(conn_, nullptr);
    desktop_ = std::make_unique<platform::X11Desktop>(*conn_);
    typing_ = std::make_unique<test::TypingInFront>(*desktop_);
    ASSERT_TRUE(desktop_->HasXTest());
    override_.emplace(
        platform::DesktopHook.Replace([d = desktop_.get()]() -> platform::Desktop& { return *d; }));
    // Typing is what these tests are about: trusted, whatever accessibility bus there is.
    privacy_override_.emplace(
        platform::PrivacyHook.Replace([this]() -> platform::Privacy& { return privacy_; }));
  }

  std::unique_ptr<base::Process> StartFront(std::vector<std::string> argv, bool pipe = false,
                                            const std::vector<std::string>& extra = {},
                                            bool ping = true) {
    return session_.StartFront(*desktop_, std::move(argv), pipe, extra, ping);
  }

  // xterm running a python3 helper that writes each line it reads to a file of its own in
  // `dir`, numbered in order. xterm answers no pings.
  std::unique_ptr<base::Process> StartTerminal(const test::TempDir& dir) {
    const std::string script =
        "import os,sys\n"
        "n=0\n"
        "for line in sys.stdin:\n"
        "  p=os.path.join(sys.argv[1],str(n))\n"
        "  open(p+'.tmp','w',encoding='utf-8').write(line.rstrip('\\n'))\n"
        "  os.rename(p+'.tmp',p)\n"
        "  n+=1\n";
    return StartFront({"xterm", "-fa", "WenQuanYi Micro Hei Mono", "-fs", "11", "-e",
                       "/usr/bin/python3", "-c", script, dir.path().string()},
                      false, {"LANG=C.UTF-8", "LC_ALL=C.UTF-8"}, false);
  }

  std::unique_ptr<base::Process> StartEntry() {
    return StartFront({"zenity", "--entry", "--title=entry", "--text=type here"}, true);
  }

  // Presses Return in the entry and reads what zenity printed.
  std::optional<std::string> Answer(base::Process& zenity) {
    EXPECT_TRUE(desktop_->PostKey(zenity.Pid(), platform::kKeyCodeReturn));
    base::UniqueFd out = zenity.TakeStdout();
    std::optional<std::string> all = test::ReadAllBounded(out.Get());
    if (all && !all->empty() && all->back() == '\n') all->pop_back();
    return all;
  }

  test::X11Session session_;
  std::unique_ptr<platform::X11Connection> conn_;
  std::unique_ptr<platform::X11Desktop> desktop_;
  std::unique_ptr<test::TypingInFront> typing_;  // over desktop_
  std::optional<base::Hook<platform::Desktop&()>::Override> override_;
  platform::Privacy privacy_;  // every service granted
  std::optional<base::Hook<platform::Privacy&()>::Override> privacy_override_;
};

namespace {
struct TypingCase {
  const char* name;
  const char* text;
};

// Each text crosses a run boundary or a keymap case of its own: distinct CJK characters beyond
// one run (the spare keycodes rotate), characters outside the Basic Multilingual Plane (one
// code point, two UTF-16 units), combining marks, Latin-1 and ASCII punctuation.
const TypingCase kTexts[] = {
    {"english", "Hello, World! It's 42 (ok) ~_~"},
    {"chinese",
     "今天天气很好，我们一起去公园散步吧。明天下雨的话就在家里看书、写字、画画和听音乐。"},
    {"emoji", "ok 👍🎉😀 𠀋 done"},
    {"combining", "e\xCC\x81 n\xCC\x83 a\xCC\x8A caf\xC3\xA9 na\xC3\xAFve"},
};

TEST_F(X11TypingTest, TypesTextIntoGtkEntry) {
  for (const TypingCase& c : kTexts) {
    SCOPED_TRACE(c.name);
    std::unique_ptr<base::Process> zenity = StartEntry();
    ASSERT_NE(zenity, nullptr);
    ASSERT_FALSE(typing_->InsertTextAtCursor(c.text));
    EXPECT_EQ(Answer(*zenity), std::string(c.text));
  }
}

TEST_F(X11TypingTest, BackspaceDeletesWhatWasTyped) {
  std::unique_ptr<base::Process> zenity = StartEntry();
  ASSERT_NE(zenity, nullptr);
  ASSERT_FALSE(typing_->InsertTextAtCursor("我们走吧👍"));
  ASSERT_FALSE(typing_->ReplaceTextAtCursorGuarded("走吧👍", "去公园", test::OpenGuard()));
  EXPECT_EQ(Answer(*zenity), "我们去公园");
}

// A desktop typed through remaps spare keycodes and schedules their restore on the connection,
// which may outlive it (the program's connection serves the clipboard and the cards too): the
// restore finds the desktop gone and does nothing.
TEST_F(X11TypingTest, ARestoreScheduledBeforeTheDesktopWentFindsItGone) {
  std::unique_ptr<base::Process> zenity = StartEntry();
  ASSERT_NE(zenity, nullptr);
  ASSERT_TRUE(desktop_->PostUnicode(zenity->Pid(), base::EncodeUTF16("好")));
  override_.reset();
  typing_.reset();
  desktop_.reset();
  // Past the restore's time: the connection's thread has run it by the time this runs.
  std::atomic<bool> ran{false};
  conn_->After(std::chrono::milliseconds(2500), [&](auto*) { ran = true; });
  EXPECT_TRUE(test::WaitUntil([&] { return ran.load(); }, "a task after the restore's time"));
  EXPECT_TRUE(conn_->Alive());
}

TEST_F(X11TypingTest, TypesTextIntoXterm) {
  // One terminal for every text.
  test::TempDir dir;
  std::unique_ptr<base::Process> xterm = StartTerminal(dir);
  ASSERT_NE(xterm, nullptr);
  int n = 0;
  for (const TypingCase& c : kTexts) {
    SCOPED_TRACE(c.name);
    ASSERT_FALSE(typing_->InsertTextAtCursor(std::string(c.text) + "\n"));
    const std::filesystem::path line = dir.path() / std::to_string(n++);
    ASSERT_TRUE(test::WaitUntil([&] { return std::filesystem::exists(line); }, "the line"));
    EXPECT_EQ(test::ReadAll(line), std::string(c.text));
  }
}

// A terminal that reads its keys late (starved of processor time on a busy machine; here
// stopped) still gets every character as typed: no spare keycode it has still to read is
// remapped to the next character or restored to no symbol under it.
TEST_F(X11TypingTest, ATerminalReadingItsKeysLateGetsEveryCharacter) {
  test::TempDir dir;
  std::unique_ptr<base::Process> xterm = StartTerminal(dir);
  ASSERT_NE(xterm, nullptr);
  // More distinct characters than there are spares: some must be remapped.
  std::string text;
  const std::size_t count = desktop_->MaxDistinctCharactersPerPost() + 16;
  for (std::size_t i = 0; i < count; ++i) base::AppendRune(text, 0x4E00 + static_cast<char32_t>(i));
  ASSERT_EQ(kill(xterm->Pid(), SIGSTOP), 0);
  std::atomic<bool> typed{false};
  base::Error err;
  std::thread typist([&] {
    err = typing_->InsertTextAtCursor(text + "\n");
    typed = true;
  });
  // Stopped past the time a spare idles before its restore.
  std::this_thread::sleep_for(std::chrono::seconds(3));
  kill(xterm->Pid(), SIGCONT);
  EXPECT_TRUE(test::WaitUntil([&] { return typed.load(); }, "the typing to end"));
  typist.join();
  EXPECT_FALSE(err) << err.Message();
  const std::filesystem::path line = dir.path() / "0";
  ASSERT_TRUE(test::WaitUntil([&] { return std::filesystem::exists(line); }, "the line"));
  EXPECT_EQ(test::ReadAll(line), text);
}

// After every change of the keyboard map the keys wait for the window's answer to a ping sent
// after the change, whichever way its toolkit sends the answer to the root window, and a window
// that once left a ping unanswered is pinged and waited for again at the next change: it owes
// that answer, but the ping that decides where a tab's keys land goes to it all the same, and
// its answer to that one ends the debt. The window (tests/x11/helper/ping_window.cpp) holds each
// answer a while and logs what it reads: a key read between a ping and its answer went out
// without waiting.
TEST_F(X11TypingTest, KeysAfterEveryChangeOfTheMapWaitForTheWindowsAnswer) {
  const struct Case {
    const char* name;
    std::vector<std::string> args;
    int unanswered;  // pings right after a change the window leaves unanswered, the first ones
  } cases[] = {
      {"Qt's answer", {"--answer=qt"}, 0},
      {"GTK's answer", {"--answer=gtk"}, 0},
      {"Qt's answer, the first ping left unanswered", {"--answer=qt", "--skip=1"}, 1},
  };
  // Runs of distinct characters, more than there are spares: a change of the map before each
  // run, some spares remapped.
  std::string text;
  for (char32_t i = 0; i < 80; ++i) base::AppendRune(text, 0x4E00 + 3 * i);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir dir;
    const std::filesystem::path log = dir.path() / "log";
    std::vector<std::string> argv = {KORVALUNE_PING_WINDOW_EXE, "--log=" + log.string(),
                                     "--hold-ms=150"};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    std::unique_ptr<base::Process> window = StartFront(argv, false, {}, /*ping=*/false);
    ASSERT_NE(window, nullptr);
    // A first key from this program's keyboard device: the server hands the device's map to the
    // clients then (a change of the map of its own, before that key).
    ASSERT_TRUE(desktop_->PostKey(window->Pid(), platform::kKeyCodeEscape));
    ASSERT_FALSE(typing_->InsertTextAtCursor(text));
    // The lines from the first key on, and every typed key (a Unicode keysym).
    std::vector<std::string> lines;
    std::string keys;
    ASSERT_TRUE(test::WaitUntil(
        [&] {
          lines.clear();
          keys.clear();
          std::istringstream in(test::ReadAll(log));
          bool typing = false;
          for (std::string line; std::getline(in, line);) {
            if (line.starts_with("key ")) {
              const unsigned long sym = std::stoul(line.substr(4), nullptr, 16);
              // Not the first key.
              if (sym >= 0x01000000) base::AppendRune(keys, static_cast<char32_t>(sym & 0xFFFFFF));
            }
            typing = typing || line.starts_with("key ");
            if (typing) lines.push_back(line);
          }
          return keys.size() >= text.size();
        },
        "every key read by the window", [&] { return keys; }));
    EXPECT_EQ(keys, text);
    std::string read;  // what the window read, for the report of a failure
    for (const std::string& line : lines) read += line + "; ";
    SCOPED_TRACE("the window read: " + read);
    // Each change of the map that keys follow (a change sends the window a notice or two): a
    // ping read after it, and its answer sent before the first key (or, for a ping the window
    // leaves unanswered, the key after the fallback).
    int changes = 0;
    for (std::size_t i = 0; i < lines.size(); ++i) {
      if (!lines[i].starts_with("map") || (i > 0 && lines[i - 1].starts_with("map"))) continue;
      std::size_t after = i;  // the first line after the change's notices
      while (after < lines.size() && lines[after].starts_with("map")) ++after;
      std::size_t next = after;  // the first key after the change
      while (next < lines.size() && !lines[next].starts_with("key ") &&
             !lines[next].starts_with("map")) {
        ++next;
      }
      // No keys after this change, or another change before them.
      if (next == lines.size() || lines[next].starts_with("map")) continue;
      ++changes;
      SCOPED_TRACE("the change before " + lines[next]);
      std::optional<std::string> pinged;  // the last ping read since the change
      bool waited = false;                // its answer sent (or left out) before the key
      for (std::size_t k = after; k < next; ++k) {
        if (lines[k].starts_with("ping ")) {
          pinged = lines[k].substr(5);
          waited = false;
        }
        if (pinged && lines[k] == "answer " + *pinged) waited = true;
        if (pinged && lines[k] == "unanswered " + *pinged) waited = true;
      }
      EXPECT_TRUE(pinged) << "no ping after the change";
      EXPECT_TRUE(waited) << "a key read before the answer to the ping";
    }
    EXPECT_GE(changes, 3);
    // The window left the ping after a change unanswered (its keys went out after the fallback):
    // it is pinged and waited for all the same at every change after it.
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                            [](const std::string& l) { return l.starts_with("unanswered "); }),
              c.unanswered);
  }
}

TEST_F(X11TypingTest, RefusesToTypeOnceAnotherWindowComesToTheFront) {
  std::unique_ptr<base::Process> first = StartEntry();
  ASSERT_NE(first, nullptr);
  base::Result<core::text::TextTarget> target = typing_->CaptureTypingTarget();
  ASSERT_TRUE(target.has_value());
  EXPECT_EQ(target->process_id, static_cast<std::uint32_t>(first->Pid()));

  // The second run of the text finds another window in front.
  std::unique_ptr<base::Process> second;
  int runs = 0;
  const std::string text =
      "abcdefghijklmnopqrstuvwxyzABCDEF"
      "GHIJ";  // 32 + 4 code points
  // The guard is asked on this thread before each run, and again by the post under the server
  // grab on the connection's thread, where it must not block: the window starts from the former.
  const std::thread::id typist = std::this_thread::get_id();
  base::Error err = typing_->PostUnicodeTextToTargetGuarded(text, *target, [&]() -> base::Error {
    if (std::this_thread::get_id() == typist && ++runs == 2) second = StartEntry();
    return {};
  });
  EXPECT_TRUE(base::Is(err, core::text::ErrDictationTextTargetChanged())) << err.Message();
  ASSERT_NE(second, nullptr);
  EXPECT_EQ(Answer(*second), "");
  // zenity ends after Return: the first window comes back, holding the first run only.
  ASSERT_TRUE(test::WaitUntil(
      [&] {
        std::optional<platform::DesktopProcess> f = desktop_->Frontmost();
        return f && f->pid == first->Pid();
      },
      "the first window back in front"));
  // A run is at most 32 code points, and no more distinct ones than the server's spare keycodes.
  const std::size_t first_run = std::min<std::size_t>(32, desktop_->MaxDistinctCharactersPerPost());
  EXPECT_EQ(Answer(*first), text.substr(0, first_run));
}

TEST_F(X11TypingTest, NeverTargetsAProcessThatIsNotInFront) {
  std::unique_ptr<base::Process> zenity = StartEntry();
  ASSERT_NE(zenity, nullptr);
  EXPECT_FALSE(desktop_->PostUnicode(zenity->Pid() + 100000, u"x"));
  EXPECT_FALSE(desktop_->PostKey(zenity->Pid() + 100000, platform::kKeyCodeDelete));
  EXPECT_FALSE(desktop_->PostUnicode(0, u"x"));
  EXPECT_EQ(Answer(*zenity), "");
}

TEST_F(X11TypingTest, SelectedTextIsReadFromTheSelectionAndTheClipboardIsLeftAlone) {
  // The clipboard as the program sees it, holding another client's text.
  platform::X11Pasteboard clipboard(*conn_);
  auto board_override =
      platform::GeneralPasteboard.Replace([&]() -> platform::Pasteboard& { return clipboard; });
  std::unique_ptr<platform::X11Connection> other_conn =
      platform::X11Connection::Open(session_.DisplayName().c_str());
  ASSERT_NE(other_conn, nullptr);
  platform::X11Pasteboard other(*other_conn);
  ASSERT_TRUE(other.SetString("earlier clipboard"));
  const std::int64_t other_changes = other.ChangeCount();

  std::unique_ptr<base::Process> zenity = StartEntry();
  ASSERT_NE(zenity, nullptr);
  ASSERT_FALSE(typing_->InsertTextAtCursor("选中的文字 selected 👍"));
  // The user selects the whole field (Ctrl+A).
  ASSERT_TRUE(desktop_->PostKey(zenity->Pid(), /*a*/ 0, platform::kFlagControl));
  base::Result<std::string> selected = base::Result<std::string>(std::string());
  ASSERT_TRUE(test::WaitUntil(
      [&] {
        selected = core::text::ReadSelectedText(*typing_);
        return selected && !selected->empty();
      },
      "the selection"));
  EXPECT_EQ(*selected, "选中的文字 selected 👍");
  // The other client still owns the clipboard.
  EXPECT_EQ(other.GetString(), "earlier clipboard");
  EXPECT_EQ(other.ChangeCount(), other_changes);
  EXPECT_EQ(clipboard.GetString(), "earlier clipboard");
  // Nothing was typed into the field by the reading.
  EXPECT_EQ(Answer(*zenity), "选中的文字 selected 👍");
}

}  // namespace
}  // namespace korvalune
