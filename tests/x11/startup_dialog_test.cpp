// The start-up error dialog on the X11 desktop: a second status-bar start while the program
// runs shows zenity's error dialog with the application's name as its title, and says why in
// the log.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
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
#include "support/terminal_run.h"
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
  const fs::path dir = session.Home() / ".korvalune";

  auto first = session.Start({KORVALUNE_EXE, "start", "--embedded"}, false,
                             {"KORVALUNE_EMBEDDED_ADDR=127.0.0.1:0"});
  ASSERT_TRUE(first.has_value());
  ASSERT_TRUE(test::WaitUntilWithin(
      test::kProgramStartBound,
      [&] { return test::ReadAll(dir / "korvalune.pid") == std::to_string((*first)->Pid()); },
      "the first instance's pid file"));

  auto second = session.Start({KORVALUNE_EXE, "start"});
  ASSERT_TRUE(second.has_value());
  auto conn = platform::X11Connection::Open(session.DisplayName().c_str());
  ASSERT_NE(conn, nullptr);
  platform::X11Desktop desktop(*conn);
  const std::string title = product::AppName();
  std::int32_t dialog = 0;
  // The second start runs up to its check, then starts the dialog's program.
  ASSERT_TRUE(test::WaitUntilWithin(
      test::kProgramStartBound,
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
  const fs::path dir = session.Home() / ".korvalune";
  auto first = session.Start({KORVALUNE_EXE, "start", "--embedded"}, false,
                             {"KORVALUNE_EMBEDDED_ADDR=127.0.0.1:0"});
  ASSERT_TRUE(first.has_value());
  ASSERT_TRUE(test::WaitUntilWithin(
      test::kProgramStartBound,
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

// A start from a terminal that cannot go on says why there at once: the line is on the terminal
// while its dialog is still on screen, not once the user has closed it; after the dialog the
// start ends with status 1 and nothing more there.
TEST(X11StartupDialogTest, AFailedStartFromATerminalSaysWhyThereWhileItsDialogShows) {
  test::FakeProgram zenity("zenity");  // first on the PATH the session's programs inherit
  test::X11Session session;
  ASSERT_TRUE(session.Ready()) << session.Error();
  const fs::path dir = session.Home() / ".korvalune";
  const fs::path pid = dir / "korvalune.pid";
  fs::create_directories(dir);
  fs::permissions(dir, fs::perms::owner_all);

  struct Case {
    const char* name;
    std::function<void()> arrange;
    std::string said;  // the start of the line on the terminal
  };
  int lock = -1;  // another instance: the pid file's lock held by this test
  const Case cases[] = {
      {"another instance runs",
       [&] {
         std::ofstream(pid) << ::getpid();
         lock = ::open(pid.c_str(), O_RDONLY | O_CLOEXEC);
         ASSERT_GE(lock, 0);
         ASSERT_EQ(::flock(lock, LOCK_EX), 0);
       },
       "已有实例在运行\n"},
      {"the pid file cannot be written", [&] { fs::create_directory(pid); }, "写入 PID 文件失败: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (lock >= 0) ::close(lock);
    lock = -1;
    fs::remove_all(pid);
    c.arrange();
    const int dialog_run = zenity.Hold();
    zenity.Answer(0, "");  // the button, once the test lets the user press it
    // Whatever happens below, the held dialog ends with the case.
    struct ReleaseAtEnd {
      test::FakeProgram& zenity;
      int run;
      ~ReleaseAtEnd() { zenity.Release(run); }
    } release_at_end{zenity, dialog_run};

    auto run = test::TerminalRun::Start({KORVALUNE_EXE, "start"}, session.Env());
    ASSERT_TRUE(run);
    ASSERT_TRUE(test::WaitUntilWithin(
        test::kProgramStartBound, [&] { return zenity.HeldPid(dialog_run) != 0; },
        "the start-up dialog"));
    EXPECT_TRUE(run->WaitForOutput(c.said, "the reason on the terminal while the dialog shows"))
        << run->OutputSoFar();
    EXPECT_EQ(::kill(zenity.HeldPid(dialog_run), 0), 0) << "the dialog is still open";

    zenity.Release(dialog_run);
    EXPECT_EQ(run->Wait(), 1);
    const std::string said = run->Output();
    EXPECT_TRUE(said.starts_with(c.said)) << said;
    EXPECT_EQ(std::count(said.begin(), said.end(), '\n'), 1) << "said once: " << said;
  }
  if (lock >= 0) ::close(lock);
}

}  // namespace
}  // namespace korvalune
