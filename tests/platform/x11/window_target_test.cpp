// A typing target is a top-level window, not a whole process: one GTK program with two windows,
// each with an entry, on a private X11 session. Keys addressed to one of its windows go out only
// while that window is the active one with the focus; its other window in front, or the window
// gone, refuses them, at the desktop (under the server grab) and in the text layer.
#include <gtest/gtest.h>
#include <unistd.h>

#include <map>
#include <memory>
#include <optional>
#include <string>

#include "base/process.h"
#include "core/text/text_target.h"
#include "core/text/typing.h"
#include "platform/x11/x11_desktop.h"
#include "platform/x11/x11_desktop_fixture.h"
#include "support/wait.h"
#include "support/x11_session.h"

// Last: Xlib's macros clash with names above.
#include <X11/Xlib.h>

namespace korvalune {
namespace {

// Two windows A and B of one process, each with an entry. It prints "A <xid>" and "B <xid>" once
// both are shown; on stdin, "text" prints "<name>=<text>" for each window left, "destroy <name>"
// destroys that window and prints "destroyed".
constexpr const char* kTwoWindows = R"(
import sys, gi
gi.require_version('Gtk', '3.0')
gi.require_version('GdkX11', '3.0')
from gi.repository import GLib, Gtk, GdkX11
windows, entries = {}, {}
for name in ('A', 'B'):
    window = Gtk.Window(title='window ' + name)
    entry = Gtk.Entry()
    window.add(entry)
    window.show_all()
    windows[name], entries[name] = window, entry
for name in ('A', 'B'):
    print(name, windows[name].get_window().get_xid(), flush=True)
def command(source, condition):
    line = sys.stdin.readline()
    if not line:
        Gtk.main_quit()
        return False
    words = line.split()
    if words[0] == 'text':
        for name in sorted(entries):
            print(name + '=' + entries[name].get_text(), flush=True)
    elif words[0] == 'destroy':
        entries.pop(words[1])
        windows.pop(words[1]).destroy()
        print('destroyed', flush=True)
    return True
GLib.io_add_watch(sys.stdin, GLib.IO_IN | GLib.IO_HUP, command)
Gtk.main()
)";

class X11WindowTargetTest : public test::X11DesktopFixture {
 protected:
  void SetUp() override {
    X11DesktopFixture::SetUp();
    if (HasFatalFailure()) return;
    base::ProcessOptions o;
    o.argv = {"/usr/bin/python3", "-c", kTwoWindows};
    o.env = session_.Env();
    o.stdin_mode = base::Stdio::kPipe;
    o.stdout_mode = base::Stdio::kPipe;
    o.new_process_group = true;
    base::Result<std::unique_ptr<base::Process>> p = base::Process::Start(std::move(o));
    ASSERT_TRUE(p.has_value()) << p.error().Message();
    app_ = std::move(*p);
    in_ = app_->TakeStdin();
    out_ = app_->TakeStdout();
    for (const char* name : {"A", "B"}) {
      const std::optional<std::string> line = test::ReadLineBounded(out_.Get());
      ASSERT_TRUE(line.has_value()) << "no window id of " << name;
      ASSERT_EQ(line->substr(0, 2), std::string(name) + " ") << *line;
      windows_[name] = std::stoull(line->substr(2));
      ASSERT_NE(windows_[name], 0u) << *line;
    }
    display_ = XOpenDisplay(session_.DisplayName().c_str());
    ASSERT_NE(display_, nullptr);
  }

  void TearDown() override {
    if (display_ != nullptr) XCloseDisplay(display_);
  }

  std::int32_t Pid() const { return app_->Pid(); }

  // The active window as the desktop sees it, for the waits' reports.
  std::string Front() const {
    std::optional<platform::DesktopProcess> f = desktop_->Frontmost();
    return f ? "pid " + std::to_string(f->pid) + " window " + std::to_string(f->window) +
                   ", keyboard pid " + std::to_string(desktop_->KeyboardTargetPid())
             : "nothing in front";
  }

  // Asks the window manager to activate the window, as a pager does, until it is in front with
  // the keyboard and has read what came before.
  bool Activate(const std::string& name) {
    const std::uint64_t w = windows_.at(name);
    int asks = 0;
    const bool front = test::WaitUntil(
        [&] {
          std::optional<platform::DesktopProcess> f = desktop_->Frontmost();
          if (f && f->window == w && desktop_->KeyboardTargetPid() == Pid()) return true;
          if (asks++ % 100 == 0) {
            XEvent e{};
            e.xclient.type = ClientMessage;
            e.xclient.window = static_cast<Window>(w);
            e.xclient.message_type = XInternAtom(display_, "_NET_ACTIVE_WINDOW", False);
            e.xclient.format = 32;
            e.xclient.data.l[0] = 2;
            e.xclient.data.l[1] = CurrentTime;
            XSendEvent(display_, DefaultRootWindow(display_), False,
                       SubstructureRedirectMask | SubstructureNotifyMask, &e);
            XSync(display_, False);
          }
          usleep(5000);
          return false;
        },
        "window " + name + " in front with the keyboard", [&] { return Front(); });
    return front && session_.WaitActiveWindowResponsive();
  }

  // Sends a command line and reads the `lines` lines of its answer.
  std::vector<std::string> Ask(const std::string& command, int lines) {
    const std::string line = command + "\n";
    EXPECT_EQ(write(in_.Get(), line.data(), line.size()), static_cast<ssize_t>(line.size()));
    std::vector<std::string> answer;
    for (int i = 0; i < lines; ++i) {
      const std::optional<std::string> l = test::ReadLineBounded(out_.Get());
      if (!l) {
        ADD_FAILURE() << "no answer to " << command;
        break;
      }
      answer.push_back(*l);
    }
    return answer;
  }

  std::unique_ptr<base::Process> app_;
  base::UniqueFd in_, out_;
  std::map<std::string, std::uint64_t> windows_;
  ::Display* display_ = nullptr;
};

// Each case in turn, in the same program: the window pinned, what changes before the post, and
// whether the post lands (in the pinned window, once) and what both entries then hold.
TEST_F(X11WindowTargetTest, KeysReachOnlyThePinnedWindowOfTheProcess) {
  const struct Case {
    std::string name;
    std::string pinned;  // the window in front at the capture
    std::string front;   // the window then brought to the front; "" closes the pinned one
    bool lands;
    std::vector<std::string> texts;  // "text"'s answer after the post
  } cases[] = {
      {"another window of the same process in front", "A", "B", false, {"A=", "B="}},
      {"the pinned window back in front", "A", "A", true, {"A=x", "B="}},
      {"the pinned window closed", "B", "", false, {"A=x"}},
  };
  // A character no key types: the post only says whether the target is in front.
  const std::u16string kNothingToType(1, u'\x01');
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The window manager may still be activating the window mapped last: capture until the
    // capture is of the window asked for.
    base::Result<core::text::TextTarget> pinned;
    ASSERT_TRUE(test::WaitUntil(
        [&] {
          if (!Activate(c.pinned)) return false;
          pinned = typing_->CaptureTypingTarget();
          return pinned && pinned->window == windows_.at(c.pinned);
        },
        "a capture of window " + c.pinned, [&] { return Front(); }));
    ASSERT_EQ(pinned->process_id, static_cast<std::uint32_t>(Pid()));
    const platform::KeyTarget keys{Pid(), windows_.at(c.pinned)};
    if (c.front.empty()) {
      ASSERT_EQ(Ask("destroy " + c.pinned, 1), std::vector<std::string>{"destroyed"});
      ASSERT_TRUE(test::WaitUntil(
          [&] {
            std::optional<platform::DesktopProcess> f = desktop_->Frontmost();
            return !f || f->window != windows_.at(c.pinned);
          },
          "the closed window out of front", [&] { return Front(); }));
      windows_.erase(c.pinned);
    } else if (c.front != c.pinned) {
      ASSERT_TRUE(Activate(c.front));
    }

    if (c.lands) {
      EXPECT_TRUE(desktop_->PostUnicode(keys, kNothingToType));
      ASSERT_FALSE(typing_->PostUnicodeTextToTargetGuarded("x", *pinned, {}));
    } else {
      // At the desktop, checked under the grab, whatever the text layer saw before.
      // (A Backspace before the character, so neither undoes the other where one lands.)
      EXPECT_FALSE(desktop_->PostKey(keys, platform::kKeyCodeDelete));
      EXPECT_FALSE(desktop_->PostUnicode(keys, u"y"));
      EXPECT_FALSE(desktop_->PostUnicode(keys, kNothingToType));
      // In the text layer: a changed target, as another application in front is.
      const base::Error err = typing_->PostUnicodeTextToTargetGuarded("z", *pinned, {});
      EXPECT_TRUE(core::text::ErrorsIsTargetChanged(err)) << err.Message();
      EXPECT_TRUE(core::text::ValidateTextTarget(*desktop_, *pinned));
    }
    // Whatever reached the program is read before its entries are.
    desktop_->AwaitInputRead(Pid(), std::chrono::seconds(2));
    EXPECT_EQ(Ask("text", static_cast<int>(windows_.size())), c.texts);
  }
}

}  // namespace
}  // namespace korvalune
