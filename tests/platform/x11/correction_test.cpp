// Corrections of dictated text in real editors of a private X11 session, which do not agree on
// what one Backspace removes: GTK's entry and text view (read and selected through the
// accessibility bus), bash's readline and the terminal's own line editing in xterm (neither
// readable). The user's own text before and after the dictation must come out intact, whatever
// the script; a correction a terminal could not take leaves the typed text as it stands. Also:
// a password field gets nothing, and a focus that flips between two windows while text is typed
// never takes a character into the other one.
#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include "base/process.h"
#include "base/text.h"
#include "core/text/text_session.h"
#include "core/text/text_target.h"
#include "core/text/typing.h"
#include "platform/privacy.h"
#include "platform/system_desktop.h"
#include "platform/x11/x11_desktop.h"
#include "platform/x11/x11_desktop_fixture.h"
#include "platform/x11/x11_display.h"
#include "platform/x11/x11_pasteboard.h"
#include "support/open_guard.h"
#include "support/temp_dir.h"
#include "support/wait.h"
#include "support/x11_session.h"

// Xlib's macros last: they clash with names of ours.
#include <X11/Xatom.h>
#include <X11/Xlib.h>

namespace korvalune {
namespace {

using core::text::ProcessTargetDictationTextSession;

enum class Editor { kEntry, kTextView, kBash, kCat };

const char* EditorName(Editor e) {
  switch (e) {
    case Editor::kEntry:
      return "zenity entry";
    case Editor::kTextView:
      return "zenity text view";
    case Editor::kBash:
      return "bash read -e";
    default:
      return "cat, stty iutf8";
  }
}

bool Readable(Editor e) { return e == Editor::kEntry || e == Editor::kTextView; }

struct Script {
  const char* name;
  std::string typed, corrected;
  bool multi_code_point;  // the part the correction deletes holds a cluster of several
};

const Script kScripts[] = {
    {"latin", "my goal dust", "my gold dust", false},
    {"decomposed accents", "cafe\u0301 nai\u0308ve", "cafe\u0301 naive", true},
    {"emoji with skin tone and zwj", "ok 👍🏽 👨\u200D👩\u200D👧",
     "ok 👍🏽 👨\u200D👩\u200D👦", true},
    {"flags", "go 🇯🇵", "go 🇰🇷", true},
    {"hangul", "안녕하세요", "안녕히 가세요", false},
    {"devanagari with vowel signs", "नमस्ते दोस्त", "नमस्ते दुनिया", true},
};

constexpr const char* kBefore = "Hello: ";
constexpr const char* kAfter = " :end";

class X11CorrectionTest : public test::X11DesktopFixture {
 protected:
  X11CorrectionTest() : X11DesktopFixture(Accessibility::kGranted) {}

  std::unique_ptr<base::Process> StartFront(std::vector<std::string> argv,
                                            const std::vector<std::string>& extra = {},
                                            bool ping = true) {
    return session_.StartFront(*desktop_, std::move(argv), false, extra, ping);
  }

  // The GTK field's text, once it reads `want` (or the last text read on giving up).
  std::string FieldSettlesOn(std::int32_t pid, const std::string& want) {
    std::string last;
    test::WaitUntil(
        [&] {
          std::optional<platform::TextField> f = desktop_->Field(pid);
          if (f) last = base::DecodeUTF16(f->value);
          return last == want;
        },
        "the field's text");
    return last;
  }
};

// A terminal program that writes each line it reads into dir/<n>.
std::vector<std::string> TerminalArgv(Editor e, const std::string& dir) {
  const std::string bash_loop =
      "n=0; while IFS= read -re line; do printf %s \"$line\" > \"$0/$n.tmp\"; "
      "mv \"$0/$n.tmp\" \"$0/$n\"; n=$((n+1)); done";
  const std::string cat_loop =
      "stty iutf8; n=0; while IFS= read -r line; do printf %s \"$line\" > \"$0/$n.tmp\"; "
      "mv \"$0/$n.tmp\" \"$0/$n\"; n=$((n+1)); done";
  return {"xterm",
          "-fa",
          "WenQuanYi Micro Hei Mono",
          "-fs",
          "11",
          "-e",
          "/bin/bash",
          "--norc",
          "--noprofile",
          "-c",
          e == Editor::kBash ? bash_loop : cat_loop,
          dir};
}

TEST_F(X11CorrectionTest, ACorrectionNeverTouchesTheUsersText) {
  for (Editor editor : {Editor::kEntry, Editor::kTextView, Editor::kBash, Editor::kCat}) {
    SCOPED_TRACE(EditorName(editor));
    test::TempDir dir;
    std::unique_ptr<base::Process> program;
    if (editor == Editor::kEntry) {
      program = StartFront({"zenity", "--entry", "--text=field"});
    } else if (editor == Editor::kTextView) {
      program = StartFront({"zenity", "--text-info", "--editable"});
    } else {
      program = StartFront(TerminalArgv(editor, dir.path().string()),
                           {"LANG=C.UTF-8", "LC_ALL=C.UTF-8"}, /*ping=*/false);
    }
    ASSERT_NE(program, nullptr);
    const std::int32_t pid = program->Pid();
    if (Readable(editor)) {
      ASSERT_TRUE(test::WaitUntil([&] { return desktop_->Field(pid).has_value(); },
                                  "the field through the accessibility bus"));
    }
    int line = 0;
    for (const Script& s : kScripts) {
      for (const bool at_release : {false, true}) {
        SCOPED_TRACE(std::string(s.name) + (at_release ? ", at release" : ", while speaking"));
        // The user's text: before the caret, and in a GTK field after it as well.
        if (Readable(editor)) {
          ASSERT_TRUE(desktop_->PostKey(pid, /*a*/ 0, platform::kFlagControl));  // select all
          ASSERT_FALSE(typing_->InsertTextAtCursor(std::string(kBefore) + kAfter));
          ASSERT_EQ(FieldSettlesOn(pid, std::string(kBefore) + kAfter),
                    std::string(kBefore) + kAfter);
          ASSERT_TRUE(desktop_->SetSelection(pid, base::UTF16Length(kBefore), 0));
        } else {
          ASSERT_FALSE(typing_->InsertTextAtCursor(kBefore));
        }
        ProcessTargetDictationTextSession session(*typing_, test::TargetInFront(*typing_));
        ASSERT_TRUE(session.Append("", s.typed, false, test::OpenGuard()));
        base::Error err;
        if (at_release) {
          ASSERT_FALSE(session.Freeze());
          err = session.Commit(s.corrected, test::OpenGuard()).err;
        } else {
          err = session.RewriteTail(s.typed, s.corrected, test::OpenGuard());
        }
        const bool refused = !Readable(editor) && s.multi_code_point;
        if (refused) {
          EXPECT_TRUE(base::Is(err, core::text::ErrDictationDeletionUnsafe())) << err.Message();
        } else {
          EXPECT_FALSE(err) << err.Message();
        }
        const std::string want = std::string(kBefore) + (refused ? s.typed : s.corrected) +
                                 (Readable(editor) ? kAfter : "");
        if (Readable(editor)) {
          EXPECT_EQ(FieldSettlesOn(pid, want), want);
        } else {
          ASSERT_TRUE(desktop_->PostKey(pid, platform::kKeyCodeReturn));
          const std::filesystem::path file = dir.path() / std::to_string(line++);
          ASSERT_TRUE(test::WaitUntil([&] { return std::filesystem::exists(file); }, "the line"));
          EXPECT_EQ(test::ReadAll(file), want);
        }
      }
    }
  }
}

TEST_F(X11CorrectionTest, NothingIsTypedIntoAPasswordField) {
  auto p = session_.Start({"zenity", "--password"}, true);
  ASSERT_TRUE(p.has_value());
  const std::int32_t pid = (*p)->Pid();
  ASSERT_TRUE(test::WaitUntilWithin(
      test::kProgramStartBound, [&] { return session_.KeyboardTargetPid() == pid; },
      "the password dialog in front"));
  ASSERT_TRUE(session_.WaitActiveWindowResponsive());
  ASSERT_TRUE(test::WaitUntil(
      [&] { return desktop_->FocusSecrecy(pid) == platform::FieldSecrecy::kSecret; },
      "the password field seen through the accessibility bus"));
  ProcessTargetDictationTextSession session(*typing_, test::TargetInFront(*typing_));
  base::Result<core::text::DictationCursorAppendMutation> m =
      session.Append("", "my secret words", false, test::OpenGuard());
  ASSERT_FALSE(m);
  EXPECT_TRUE(base::Is(m.error(), core::text::ErrDictationPasswordField())) << m.error().Message();
  EXPECT_TRUE(
      base::Is(typing_->InsertTextAtCursor("hunter2"), core::text::ErrDictationPasswordField()));
  // Return ends the dialog: zenity prints what the field holds.
  ASSERT_TRUE(desktop_->PostKey(pid, platform::kKeyCodeReturn));
  base::UniqueFd out = (*p)->TakeStdout();
  EXPECT_EQ(test::ReadAllBounded(out.Get()), std::optional<std::string>("\n"));
}

// Another client moves the focus between two windows, each move 20 ms after the last one landed,
// while text is typed into the first: each run is checked and posted under one server grab, so a
// run either lands whole in the first window or not at all, the second window never gets a
// character, and the first ends with the text exactly once. At most one focus request is in
// flight, so none is left to move the focus once the typing has ended.
TEST_F(X11CorrectionTest, AFlippingFocusNeverTakesACharacterElsewhere) {
  auto started = session_.Start({"zenity", "--entry", "--text=other"}, true);
  ASSERT_TRUE(started.has_value());
  std::unique_ptr<base::Process> other = std::move(*started);
  ASSERT_TRUE(session_.WaitKeyboardTarget(*desktop_, other->Pid(), "the other window in front"));
  std::unique_ptr<base::Process> target = StartFront({"zenity", "--entry", "--text=target"});
  ASSERT_NE(target, nullptr);
  ASSERT_TRUE(test::WaitUntil([&] { return desktop_->Field(target->Pid()).has_value(); },
                              "the field through the accessibility bus"));
  base::Result<core::text::TextTarget> pinned = typing_->CaptureTypingTarget();
  ASSERT_TRUE(pinned);
  ASSERT_EQ(pinned->process_id, static_cast<std::uint32_t>(target->Pid()));

  // The windows of the two programs, by their pids.
  std::unique_ptr<::Display, int (*)(::Display*)> display(
      XOpenDisplay(session_.DisplayName().c_str()), XCloseDisplay);
  ASSERT_NE(display, nullptr);
  ::Display* d = display.get();
  auto window_of = [&](std::int32_t pid) -> Window {
    ::Atom type = 0;
    int format = 0;
    unsigned long n = 0, after = 0;
    unsigned char* data = nullptr;
    Window found = None;
    if (XGetWindowProperty(d, DefaultRootWindow(d), XInternAtom(d, "_NET_CLIENT_LIST", False), 0,
                           1024, False, XA_WINDOW, &type, &format, &n, &after, &data) == Success &&
        data != nullptr) {
      const auto* windows = reinterpret_cast<const unsigned long*>(data);
      for (unsigned long i = 0; i < n && found == None; ++i) {
        unsigned char* pd = nullptr;
        unsigned long pn = 0;
        if (XGetWindowProperty(d, windows[i], XInternAtom(d, "_NET_WM_PID", False), 0, 1, False,
                               XA_CARDINAL, &type, &format, &pn, &after, &pd) == Success &&
            pd != nullptr && pn == 1 &&
            *reinterpret_cast<unsigned long*>(pd) == static_cast<unsigned long>(pid)) {
          found = windows[i];
        }
        if (pd != nullptr) XFree(pd);
      }
    }
    if (data != nullptr) XFree(data);
    return found;
  };
  const Window windows[2] = {window_of(target->Pid()), window_of(other->Pid())};
  const std::int32_t pids[2] = {target->Pid(), other->Pid()};
  ASSERT_NE(windows[0], None);
  ASSERT_NE(windows[1], None);
  // Asks the window manager to give windows[which] the focus, as a pager would, and waits until
  // it holds the keyboard (or `bound` passes). The display is the flipping thread's while it runs.
  auto focus = [&](int which, std::chrono::milliseconds bound) {
    XEvent e{};
    e.xclient.type = ClientMessage;
    e.xclient.window = windows[which];
    e.xclient.message_type = XInternAtom(d, "_NET_ACTIVE_WINDOW", False);
    e.xclient.format = 32;
    e.xclient.data.l[0] = 2;
    e.xclient.data.l[1] = CurrentTime;
    XSendEvent(d, DefaultRootWindow(d), False, SubstructureRedirectMask | SubstructureNotifyMask,
               &e);
    XSync(d, False);
    const auto deadline = std::chrono::steady_clock::now() + bound;
    while (session_.KeyboardTargetPid() != pids[which]) {
      if (std::chrono::steady_clock::now() >= deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
  };
  struct Flipper {
    std::atomic<bool> stop{false};
    std::atomic<int> flips{0}, unlanded{0};
    std::thread thread;
    ~Flipper() {
      stop.store(true);
      if (thread.joinable()) thread.join();
    }
  } flip;
  flip.thread = std::thread([&] {
    for (int i = 0; !flip.stop.load(); ++i) {
      // A move the window manager has not made within 2 s is left; the next one replaces it.
      if (!focus((i + 1) % 2, std::chrono::seconds(2))) ++flip.unlanded;
      ++flip.flips;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  });

  // 500 characters in writes of 20 distinct letters. A write goes out in runs (fewer
  // characters where the server has fewer spare keycodes); a run refused for the focus is tried
  // again from where the write stopped.
  std::string typed;
  int refusals = 0;
  for (int write = 0; write < 25; ++write) {
    std::string rest = std::string("abcdefghijklmnopqrst").substr(write % 2, 19) +
                       static_cast<char>('0' + write % 10);
    typed += rest;
    for (int attempt = 0; !rest.empty(); ++attempt) {
      ASSERT_LT(attempt, 2000) << "the target never kept the focus";
      std::size_t posted = 0;  // ASCII: code points are bytes
      const base::Error err =
          typing_->PostUnicodeTextCounting(rest, *pinned, test::OpenGuard(), &posted);
      rest.erase(0, posted);
      if (!err) break;
      // A post the server refused for the focus reads as a target change, or, when the focus
      // is back by the time the text layer looks again, as a refused post.
      EXPECT_TRUE(core::text::ErrorsIsTargetChanged(err) ||
                  err.Message() == "macOS 发送语音输入文本失败")
          << err.Message();
      ++refusals;
      std::this_thread::sleep_for(std::chrono::milliseconds(3));
    }
  }
  flip.stop.store(true);
  flip.thread.join();
  const std::string flips = std::to_string(flip.flips.load()) + " focus moves (" +
                            std::to_string(flip.unlanded.load()) + " not made within 2 s), " +
                            std::to_string(refusals) + " refused posts";
  auto keyboard = [&] {
    return "the keyboard with pid " + std::to_string(session_.KeyboardTargetPid()) + " (target " +
           std::to_string(pids[0]) + ", other " + std::to_string(pids[1]) + "); " + flips;
  };
  // The target's field, read once it has the focus back.
  ASSERT_TRUE(test::WaitUntil([&] { return focus(0, std::chrono::seconds(2)); },
                              "the target window to take the focus back", keyboard));
  std::string in_target;
  test::WaitUntil(
      [&] {
        std::optional<platform::TextField> f = desktop_->Field(target->Pid());
        if (f) in_target = base::DecodeUTF16(f->value);
        return in_target == typed;
      },
      "the target's text", [&] { return "\"" + in_target + "\"; " + keyboard(); });
  EXPECT_EQ(in_target, typed) << flips;
  // The other entry: Return ends it, and zenity prints what it holds.
  ASSERT_TRUE(test::WaitUntil(
      [&] {
        return focus(1, std::chrono::seconds(2)) &&
               desktop_->PostKey(other->Pid(), platform::kKeyCodeReturn);
      },
      "Return in the other window", keyboard));
  base::UniqueFd out = other->TakeStdout();
  EXPECT_EQ(test::ReadAllBounded(out.Get()), std::optional<std::string>("\n")) << flips;
}

// A window that says it answers _NET_WM_PING and never does (a GTK program stopped with
// SIGSTOP): the first question about it on the accessibility bus and the first ping it leaves
// unanswered cost 1 s each, and from then on it is typed into as a window without pings is, and
// once its process has also let the wait for it to read its keys pass, spares are remapped after
// the settling time; the connection's thread stays free for others meanwhile. The window without
// pings is xterm's.
TEST_F(X11CorrectionTest, AWindowThatNeverAnswersPingsCostsOneWaitNotOnePerCharacter) {
  // 96 distinct characters: more than the spare keycodes, so spares are remapped, and three
  // changes of the map or more.
  std::string text;
  for (char32_t cp = 0x4E00; cp < 0x4E00 + 96; ++cp) base::AppendRune(text, cp);

  test::TempDir dir;
  std::unique_ptr<base::Process> xterm =
      StartFront(TerminalArgv(Editor::kCat, dir.path().string()),
                 {"LANG=C.UTF-8", "LC_ALL=C.UTF-8"}, /*ping=*/false);
  ASSERT_NE(xterm, nullptr);
  // The program's own clipboard, which another client reads while the typing goes on.
  platform::X11Pasteboard clipboard(*conn_);
  ASSERT_TRUE(clipboard.SetString("clipboard text"));
  std::unique_ptr<platform::X11Connection> other_conn =
      platform::X11Connection::Open(session_.DisplayName().c_str());
  ASSERT_NE(other_conn, nullptr);
  platform::X11Pasteboard reader(*other_conn);
  auto type_into = [&](base::Process& program) -> std::chrono::steady_clock::duration {
    // Another client reads the clipboard over and over while the text is typed.
    std::atomic<bool> stop{false};
    std::chrono::steady_clock::duration slowest{};
    std::thread reading([&] {
      while (!stop.load()) {
        const auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(reader.GetString(), std::optional<std::string>("clipboard text"));
        slowest = std::max(slowest, std::chrono::steady_clock::now() - start);
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
    });
    const auto start = std::chrono::steady_clock::now();
    const base::Error err = typing_->InsertTextAtCursor(text + "\n");
    const auto took = std::chrono::steady_clock::now() - start;
    stop.store(true);
    reading.join();
    EXPECT_FALSE(err) << err.Message();
    EXPECT_LT(slowest, std::chrono::seconds(1)) << "a clipboard read waited behind the typing";
    (void)program;
    return took;
  };
  const auto without_ping = type_into(*xterm);
  const std::filesystem::path line = dir.path() / "0";
  ASSERT_TRUE(test::WaitUntil([&] { return std::filesystem::exists(line); }, "the line"));
  EXPECT_EQ(test::ReadAll(line), text);
  xterm.reset();

  std::unique_ptr<base::Process> stopped = StartFront({"zenity", "--entry", "--text=stopped"});
  ASSERT_NE(stopped, nullptr);
  ASSERT_EQ(::kill(stopped->Pid(), SIGSTOP), 0);
  const auto never_answered = type_into(*stopped);
  ::kill(stopped->Pid(), SIGCONT);
  // One question on the accessibility bus left unanswered (1 s: the next ones about the stopped
  // process are not waited for), one unanswered ping (1 s) and one wait for the stopped process
  // to read its keys (5 s), with room for a busy machine; never a wait per question, per change
  // of the map, per spare or per character.
  EXPECT_LT(never_answered, std::chrono::seconds(10))
      << std::chrono::duration_cast<std::chrono::milliseconds>(never_answered).count() << " ms vs "
      << std::chrono::duration_cast<std::chrono::milliseconds>(without_ping).count()
      << " ms without pings";
}

}  // namespace
}  // namespace korvalune
