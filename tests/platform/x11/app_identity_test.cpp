// Which application a process is on the X11 desktop, against real programs of a private
// session: a GTK application by its application id (longer than the kernel's 15-byte process
// name), a program by the class of its WM_CLASS (xterm), a process without a window by its
// executable.
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>

#include "base/process.h"
#include "base/text.h"
#include "core/text/text_session.h"
#include "core/text/typing.h"
#include "platform/privacy.h"
#include "platform/system_desktop.h"
#include "platform/x11/x11_desktop.h"
#include "platform/x11/x11_display.h"
#include "support/log_capture.h"
#include "support/open_guard.h"
#include "support/wait.h"
#include "support/x11_session.h"

namespace korvalune {
namespace {

// A GTK 3 application with an entry; it prints "ready" once its window is shown, and the
// entry's text when it ends (on Return).
constexpr const char* kGtkApplication = R"(
import sys, gi
gi.require_version('Gtk', '3.0')
from gi.repository import Gio, Gtk
def activate(app):
    window = Gtk.ApplicationWindow(application=app, title='identity')
    entry = Gtk.Entry()
    def done(e):
        print(e.get_text(), flush=True)
        app.quit()
    entry.connect('activate', done)
    window.add(entry)
    window.show_all()
    print('ready', flush=True)
app = Gtk.Application(application_id=sys.argv[1], flags=Gio.ApplicationFlags.NON_UNIQUE)
app.connect('activate', activate)
app.run([])
)";

class X11AppIdentityTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(session_.Ready()) << session_.Error();
    conn_ = platform::X11Connection::Open(session_.DisplayName().c_str());
    ASSERT_NE(conn_, nullptr);
    desktop_ = std::make_unique<platform::X11Desktop>(*conn_);
    typing_ = std::make_unique<core::text::TextInput>(*desktop_);
  }

  std::unique_ptr<base::Process> Start(std::vector<std::string> argv) {
    auto p = session_.Start(std::move(argv), true);
    EXPECT_TRUE(p.has_value()) << (p ? "" : p.error().Message());
    return p ? std::move(*p) : nullptr;
  }

  // The bundle identifier of the frontmost process once pid is in front.
  std::string FrontmostIdentity(std::int32_t pid) {
    std::string id;
    EXPECT_TRUE(test::WaitUntilWithin(
        test::kProgramStartBound,
        [&] {
          std::optional<platform::DesktopProcess> f = desktop_->Frontmost();
          if (!f || f->pid != pid) return false;
          id = f->bundle_id;
          return true;
        },
        "the program in front"));
    return id;
  }

  test::X11Session session_;
  std::unique_ptr<platform::X11Connection> conn_;
  std::unique_ptr<platform::X11Desktop> desktop_;
  std::unique_ptr<core::text::TextInput> typing_;  // over desktop_
};

TEST_F(X11AppIdentityTest, AnApplicationIsKnownByItsIdThenItsClassThenItsExecutable) {
  const std::string app_id = "com.ostrivane.ostrivane";
  auto gtk = Start({"/usr/bin/python3", "-c", kGtkApplication, app_id});
  ASSERT_NE(gtk, nullptr);
  base::UniqueFd gtk_out = gtk->TakeStdout();
  ASSERT_EQ(test::ReadLineBounded(gtk_out.Get()), "ready");
  EXPECT_EQ(FrontmostIdentity(gtk->Pid()), app_id);

  // Another program in front: the application is still known by its own window.
  auto xterm = Start({"xterm", "-title", "identity-xterm"});
  ASSERT_NE(xterm, nullptr);
  EXPECT_EQ(FrontmostIdentity(xterm->Pid()), "XTerm");
  std::optional<platform::DesktopProcess> behind = desktop_->Process(gtk->Pid());
  ASSERT_TRUE(behind.has_value());
  EXPECT_EQ(behind->bundle_id, app_id);

  // No window at all: the executable's name.
  auto sleeper = Start({"sleep", "60"});
  ASSERT_NE(sleeper, nullptr);
  std::optional<platform::DesktopProcess> plain = desktop_->Process(sleeper->Pid());
  ASSERT_TRUE(plain.has_value());
  EXPECT_EQ(plain->bundle_id, "sleep");
}

// The companion's workspace is a GTK application with the workspace's id: a dictation into
// it takes the owned-range channel (its decision in the log) and what it writes reads back.
TEST_F(X11AppIdentityTest, TheWorkspaceByItsIdGetsTheOwnedRangeChannel) {
  session_.Enter();  // the accessibility client finds this session's bus
  auto desktop =
      platform::DesktopHook.Replace([d = desktop_.get()]() -> platform::Desktop& { return *d; });
  platform::PrivacyStates states;
  states.accessibility = platform::X11AccessibilityGranted(*desktop_);
  ASSERT_TRUE(states.accessibility);
  platform::Privacy privacy(states);
  auto privacy_override =
      platform::PrivacyHook.Replace([&]() -> platform::Privacy& { return privacy; });

  auto gtk = Start({"/usr/bin/python3", "-c", kGtkApplication, "com.ostrivane.ostrivane"});
  ASSERT_NE(gtk, nullptr);
  base::UniqueFd out = gtk->TakeStdout();
  ASSERT_EQ(test::ReadLineBounded(out.Get()), "ready");
  const std::int32_t pid = gtk->Pid();
  int asks = 0;
  ASSERT_TRUE(test::WaitUntil(
      [&] {
        if (session_.KeyboardTargetPid() == pid && desktop_->Field(pid).has_value()) return true;
        if (++asks % 200 == 0) session_.FocusActiveWindow();
        return false;
      },
      "the workspace's entry in front with the focus"));
  ASSERT_TRUE(session_.WaitActiveWindowResponsive());

  test::LogCapture logs;
  base::Result<std::shared_ptr<core::text::DictationTextSink>> sink =
      core::text::NewPlatformDictationTextSession(*typing_);
  ASSERT_TRUE(sink.has_value()) << sink.error().Message();
  EXPECT_TRUE(logs.Contains("macOS 语音写字通道=AX精确范围")) << logs.Text();
  core::text::DictationTextMutation m = (*sink)->Begin("你好", test::OpenGuard());
  EXPECT_FALSE(m.err) << m.err.Message();
  m = (*sink)->Commit("你好，工作台😀", test::OpenGuard());
  EXPECT_FALSE(m.err) << m.err.Message();
  std::optional<platform::TextField> field = desktop_->Field(pid);
  ASSERT_TRUE(field.has_value());
  EXPECT_EQ(field->value, base::EncodeUTF16("你好，工作台😀"));
  ASSERT_TRUE(desktop_->PostKey(pid, platform::kKeyCodeReturn));
  EXPECT_EQ(test::ReadLineBounded(out.Get()), "你好，工作台😀");
}

}  // namespace
}  // namespace korvalune
