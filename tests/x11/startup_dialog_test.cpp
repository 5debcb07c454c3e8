// The start-up error dialog on the X11 desktop: a second status-bar start while the program
// runs shows zenity's error dialog with the application's name as its title, and says why in
// the log.
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <memory>
#include <string>

#include "base/context.h"
#include "base/process.h"
#include "platform/system_desktop.h"
#include "platform/x11/x11_desktop.h"
#include "platform/x11/x11_display.h"
#include "product/copy.h"
#include "product/identity.h"
#include "support/fake_program.h"
#include "support/temp_dir.h"
#include "support/wait.h"
#include "support/x11_session.h"

// After the test framework, whose names Xlib's macros would take.
#include <X11/Xatom.h>
#include <X11/Xlib.h>

namespace korvalune {
namespace {

namespace fs = std::filesystem;

// The title of the active window (_NET_WM_NAME), "" when there is none.
std::string ActiveTitle(platform::X11Connection& conn) {
  return conn.Run([&conn](Display* d) {
    auto read = [&](Window w, const char* property, ::Atom type) {
      ::Atom actual = None;
      int format = 0;
      unsigned long count = 0, after = 0;
      unsigned char* data = nullptr;
      std::string out;
      if (XGetWindowProperty(d, w, conn.Atom(property), 0, 1024, False, type, &actual, &format,
                             &count, &after, &data) == Success &&
          data != nullptr) {
        if (format == 8) out.assign(reinterpret_cast<const char*>(data), count);
        if (format == 32 && count > 0) out = std::to_string(*reinterpret_cast<const long*>(data));
      }
      if (data != nullptr) XFree(data);
      return out;
    };
    const std::string active = read(DefaultRootWindow(d), "_NET_ACTIVE_WINDOW", XA_WINDOW);
    if (active.empty() || active == "0") return std::string();
    return read(static_cast<Window>(std::stoul(active)), "_NET_WM_NAME", conn.Atom("UTF8_STRING"));
  });
}

TEST(X11StartupDialogTest, ASecondStatusBarStartShowsTheDialogAndLogsWhy) {
  test::X11Session session;
  ASSERT_TRUE(session.Ready()) << session.Error();
  std::string home;
  for (const std::string& e : session.Env()) {
    if (e.starts_with("HOME=")) home = e.substr(5);
  }
  ASSERT_FALSE(home.empty());
  const fs::path dir = fs::path(home) / ".korvalune";

  auto first = session.Start({KORVALUNE_EXE, "start", "--embedded"}, false,
                             {"KORVALUNE_EMBEDDED_ADDR=127.0.0.1:0"});
  ASSERT_TRUE(first.has_value());
  ASSERT_TRUE(test::WaitUntil(
      [&] { return test::ReadAll(dir / "korvalune.pid") == std::to_string((*first)->Pid()); },
      "the first instance's pid file"));

  auto second = session.Start({KORVALUNE_EXE, "start"});
  ASSERT_TRUE(second.has_value());
  auto conn = platform::X11Connection::Open(session.DisplayName().c_str());
  ASSERT_NE(conn, nullptr);
  platform::X11Desktop desktop(*conn);
  const std::string title = product::AppName();
  std::int32_t dialog = 0;
  ASSERT_TRUE(test::WaitUntil(
      [&] {
        std::optional<platform::DesktopProcess> f = desktop.Frontmost();
        if (!f || ActiveTitle(*conn) != title) return false;
        dialog = f->pid;
        return true;
      },
      "the dialog titled with the application's name"));
  EXPECT_NE(dialog, (*second)->Pid()) << "the dialog is a program of its own";
  ASSERT_TRUE(session.WaitActiveWindowResponsive());
  ASSERT_TRUE(desktop.PostKey(dialog, platform::kKeyCodeReturn));

  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), std::chrono::minutes(1));
  auto status = (*second)->Wait(ctx);
  cancel();
  ASSERT_TRUE(status.has_value()) << "the second start did not end once the dialog closed";
  EXPECT_EQ(status->code, 1);
  const std::string log = test::ReadAll(dir / "korvalune.log");
  EXPECT_NE(log.find("启动错误: " + product::Copy(product::DefaultLocale())
                                        .startup_already_running_message.substr(0, 20)),
            std::string::npos)
      << log;
  EXPECT_EQ(log.find("启动错误对话框显示失败"), std::string::npos) << log;

  ASSERT_TRUE(!(*first)->Signal(SIGTERM));
  auto [ctx2, cancel2] = base::WithTimeout(base::Context::Background(), std::chrono::minutes(1));
  EXPECT_TRUE((*first)->Wait(ctx2).has_value());
  cancel2();
}

// A signal that ends the second start while its dialog is on screen takes the dialog with it:
// zenity is killed and reaped by the program, never left on screen without a parent.
TEST(X11StartupDialogTest, TheDialogEndsWithTheProgram) {
  test::FakeProgram zenity("zenity");  // first on the PATH the session's programs inherit
  const int dialog_run = zenity.Hold();
  test::X11Session session;
  ASSERT_TRUE(session.Ready()) << session.Error();
  std::string home;
  for (const std::string& e : session.Env()) {
    if (e.starts_with("HOME=")) home = e.substr(5);
  }
  const fs::path dir = fs::path(home) / ".korvalune";
  auto first = session.Start({KORVALUNE_EXE, "start", "--embedded"}, false,
                             {"KORVALUNE_EMBEDDED_ADDR=127.0.0.1:0"});
  ASSERT_TRUE(first.has_value());
  ASSERT_TRUE(test::WaitUntil(
      [&] { return test::ReadAll(dir / "korvalune.pid") == std::to_string((*first)->Pid()); },
      "the first instance's pid file"));

  auto second = session.Start({KORVALUNE_EXE, "start"});
  ASSERT_TRUE(second.has_value());
  ASSERT_TRUE(test::WaitUntilWithin(
      test::kProgramStartBound, [&] { return zenity.HeldPid(dialog_run) != 0; },
      "the start-up dialog"));
  const pid_t dialog = zenity.HeldPid(dialog_run);
  // To the program alone: its process group holds the dialog too.
  ASSERT_EQ(::kill((*second)->Pid(), SIGTERM), 0);
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), std::chrono::minutes(1));
  auto status = (*second)->Wait(ctx);
  cancel();
  ASSERT_TRUE(status.has_value()) << "the second start did not end on SIGTERM";
  const bool gone = ::kill(dialog, 0) == -1 && errno == ESRCH;
  EXPECT_TRUE(gone) << "the dialog outlived the program";
  if (!gone) ::kill(dialog, SIGKILL);

  ASSERT_TRUE(!(*first)->Signal(SIGTERM));
  auto [ctx2, cancel2] = base::WithTimeout(base::Context::Background(), std::chrono::minutes(1));
  EXPECT_TRUE((*first)->Wait(ctx2).has_value());
  cancel2();
}

}  // namespace
}  // namespace korvalune
