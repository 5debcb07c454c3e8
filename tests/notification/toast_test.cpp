/*
 * Checks toasts shown as cards or logged, the mapping of open to another program, clipboard
 * writes, and pop-up images written out as files. The base fixture gives each test its own folder,
 * makes the folder's bin the whole PATH and takes the desktop notifier away. One fixture adds a
 * card host whose loop runs on a second thread; another points XDG_RUNTIME_DIR at the folder. Each
 * derived fixture sets up after the base and tears down before it, so the folder outlasts what was
 * built on it.
 */
#include "notification/toast.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <thread>

#include "notification/card_host.h"
#include "notification/cards.h"
#include "notification/popup_assets.h"
#include "platform/dbus/desktop_notifications.h"
#include "platform/programs.h"
#include "platform/system_pasteboard.h"
#include "product/identity.h"
#include "support/fake_text_metrics.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"
#include "support/wait.h"

namespace korvalune::notification {
namespace {

namespace fs = std::filesystem;

using test::ReadAll;

// A private folder with fake programs first on PATH; each records its arguments,
// NUL-separated, to <name>.args.
class FakePrograms : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and the test name keep test processes that run side by side out of each
    // other's folders.
    dir_ = fs::temp_directory_path() /
           ("cards-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_ / "bin");
    // The pop-up tests use this folder as XDG_RUNTIME_DIR, and the code they call refuses folders
    // that are not private.
    fs::permissions(dir_, fs::perms::owner_all);
    // Copied into a string, because setenv may invalidate the pointer that getenv returned.
    saved_path_ = std::getenv("PATH") ? std::getenv("PATH") : "";
    ::setenv("PATH", (dir_ / "bin").c_str(), 1);
  }
  void TearDown() override {
    ::setenv("PATH", saved_path_.c_str(), 1);
    fs::remove_all(dir_);
  }
  // Writes a shell script that appends its arguments to the .args file and then runs tail, which
  // sets its output and exit status. Appending keeps the arguments of repeated runs in one list. A
  // run without arguments still writes one NUL, which Args reads back as a single empty argument.
  void AddProgram(const std::string& name, const std::string& tail = "exit 0") {
    const fs::path p = dir_ / "bin" / name;
    // The temporary stream closes at the end of this statement, so the script is complete on disk
    // before it can be run.
    std::ofstream(p) << "#!/bin/sh\nprintf '%s\\0' \"$@\" >> '"
                     << (dir_ / (name + ".args")).string() << "'\n"
                     << tail << "\n";
    fs::permissions(p, fs::perms::owner_all);
  }
  // Splits at the NUL that ends each argument, so "a\0\0" gives "a" and an empty string. The text
  // must end in a NUL: without it find returns npos, end + 1 wraps to 0 and the loop starts over.
  std::vector<std::string> Args(const std::string& name) {
    std::vector<std::string> out;
    std::string all = ReadAll(dir_ / (name + ".args"));
    for (std::size_t at = 0; at < all.size();) {
      std::size_t end = all.find('\0', at);
      out.push_back(all.substr(at, end - at));
      at = end + 1;
    }
    return out;
  }

  fs::path dir_;
  std::string saved_path_;
  // Whatever desktop the tests run on, its notification service is not theirs.
  decltype(platform::ProcessDesktopNotifier.Replace(nullptr)) no_desktop_ =
      platform::ProcessDesktopNotifier.Replace([]() -> platform::DesktopNotifier* { return nullptr; });
};

// Without the desktop's notification service a toast is a toast card where the card host
// runs: on one line, the title before the text unless it is the application's name.
class ToastFallbackTest : public FakePrograms {
 protected:
  void SetUp() override {
    FakePrograms::SetUp();
    CardHostOptions o;
    o.metrics = &metrics_;
    host_ = std::make_unique<CardHost>(loop_, o);
    thread_ = std::thread([this] { loop_.Run(); });
    InstallCardHost(host_.get());
    SetUIEnabled(true);
  }
  // Cards are dismissed and waited for while the loop still runs, and the host is detached before
  // the loop stops. The join has to follow Stop, which is what lets Run return.
  void TearDown() override {
    DismissActiveCard();
    WaitForAsyncCards();
    InstallCardHost(nullptr);
    loop_.Stop();
    thread_.join();
    FakePrograms::TearDown();
  }

  // The text of the toast card on screen once it reads `text`.
  bool ShownToast(const std::string& text) {
    // The card is shown on the loop thread, so its scene is polled. There may be no scene yet, or
    // one without a text node; both count as not shown.
    return test::WaitUntil(
        [&] {
          auto scene = host_->CurrentScene();
          const Node* t = scene ? scene->content.Find("text") : nullptr;
          return t && t->text == text && scene->kind == static_cast<int>(LayoutKind::kToast);
        },
        "the toast card \"" + text + "\"");
  }

  // Declared before host_, which is built on the metrics and the loop: members are destroyed in
  // reverse order, so the host goes first.
  test::FakeTextMetrics metrics_;
  platform::MainLoop loop_;
  std::unique_ptr<CardHost> host_;
  std::thread thread_;
};

TEST_F(ToastFallbackTest, AToastIsAToastCardWhereTheCardHostRuns) {
  test::LogCapture log;
  const std::string app = product::AppName();
  Toast("T \"q\"", "line1\nline \"2\" \\ end\r");
  // The line break and the final \r each become a space, hence the space at the end; quotes and
  // the backslash stay as they are.
  EXPECT_TRUE(ShownToast("T \"q\"：line1 line \"2\" \\ end "));
  ToastTaskFailed(std::string(300, 'e'));
  // The 300 letters are cut to 150, with three dots added.
  EXPECT_TRUE(ShownToast(app + " ❌ 任务失败：" + std::string(150, 'e') + "..."));
  ToastTranscription("你好", "no-such-agent");
  EXPECT_TRUE(ShownToast("「你好」 → 发送给 no-such-agent"));
  ToastTaskCompleted();
  // The check mark makes this title differ from the bare application name, so it is shown; the
  // transcription toast above has the bare name as its title and shows its text alone.
  EXPECT_TRUE(ShownToast(app + " ✅：任务完成"));
  EXPECT_FALSE(log.Contains("未显示")) << log.Text();
}

// Without a card host (the embedded runtime) the toast is only logged, by its title: its text
// may be what the user said.
TEST_F(ToastFallbackTest, WithoutACardHostOnlyTheTitleIsLogged) {
  // Only the installation is taken back: host_ and its loop keep running, so the empty scene below
  // shows that the toast did not reach them.
  InstallCardHost(nullptr);
  test::LogCapture log;
  ToastTranscription("秘密的话", "no-such-agent");
  EXPECT_TRUE(log.Contains("toast: 没有桌面通知服务，也没有卡片窗口，未显示: title=\"" +
                           product::AppName() + "\""))
      << log.Text();
  EXPECT_FALSE(log.Contains("秘密的话"));
  EXPECT_FALSE(host_->CurrentScene());
  // Puts the host back, so TearDown starts from the state that SetUp left.
  InstallCardHost(host_.get());
}

TEST_F(FakePrograms, OpenMapsToXdgOpenAndNeverRunsTheConsoleTool) {
  AddProgram("open");  // what a Debian PATH holds under that name
  base::Result<platform::ProgramResult> missing =
      platform::RunProgram(base::Context::Background(), "open", {"https://example.com"});
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().Message().find("xdg-open"), std::string::npos);
  AddProgram("xdg-open", "echo opened");
  std::string output;
  // An error converts to true, so EXPECT_FALSE means success here and in the clipboard test.
  EXPECT_FALSE(platform::RunProgramCombined(base::Context::Background(), "open",
                                            {"https://example.com"}, &output));
  EXPECT_EQ(output, "opened\n");
  EXPECT_EQ(Args("xdg-open"), (std::vector<std::string>{"https://example.com"}));
  EXPECT_FALSE(fs::exists(dir_ / "open.args"));
}

TEST(ClipboardTest, WritesVerifiesAndRefusesBadText) {
  // Declared before the override whose lambda refers to it, so the hook is restored before the
  // board is destroyed.
  platform::Pasteboard board;
  auto scoped =
      platform::GeneralPasteboard.Replace([&]() -> platform::Pasteboard& { return board; });
  EXPECT_FALSE(SetClipboardText("复制的文字"));
  EXPECT_EQ(board.GetString(), "复制的文字");
  const std::int64_t count = board.ChangeCount();
  // The byte 0xFF does not occur in valid UTF-8. The space after it also ends the hex escape; a b
  // directly behind it would be read as another digit.
  base::Error bad = SetClipboardText("bad \xff byte");
  ASSERT_TRUE(bad);
  EXPECT_EQ(bad.Message(), "剪贴板写入失败");
  EXPECT_EQ(board.ChangeCount(), count) << "invalid text never touches the pasteboard";

  // Reports success without storing anything, so the write must be judged by reading the text back
  // and not by the result of SetString.
  struct StuckBoard : platform::Pasteboard {
    bool SetString(std::string_view) override { return true; }
  } stuck;
  auto scoped_stuck =
      platform::GeneralPasteboard.Replace([&]() -> platform::Pasteboard& { return stuck; });
  EXPECT_TRUE(SetClipboardText("never verified"));
}

class PopupAssetTest : public FakePrograms {
 protected:
  void SetUp() override {
    FakePrograms::SetUp();
    const char* run = std::getenv("XDG_RUNTIME_DIR");
    saved_run_ = run ? run : "";
    // Kept apart from the value, so that TearDown can tell a variable that was unset from one that
    // was empty.
    had_run_ = run != nullptr;
    ::setenv("XDG_RUNTIME_DIR", dir_.c_str(), 1);
  }
  void TearDown() override {
    if (had_run_) {
      ::setenv("XDG_RUNTIME_DIR", saved_run_.c_str(), 1);
    } else {
      ::unsetenv("XDG_RUNTIME_DIR");
    }
    FakePrograms::TearDown();
  }
  std::string saved_run_;
  bool had_run_ = false;
};

TEST_F(PopupAssetTest, NamesAreExact) {
  // Differs from the known name thinking.png by its capital alone, so the lookup must not ignore
  // case.
  base::Result<std::string> bad = PopupAssetPath("Thinking.png");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(), "unknown popup asset \"Thinking.png\"");
}

TEST_F(PopupAssetTest, WrittenOnceRewrittenWhenChangedIntoAPrivateFolder) {
  base::Result<std::string> first = PopupAssetPath("connected.png");
  ASSERT_TRUE(first) << first.error().Message();
  const fs::path path = *first;
  EXPECT_EQ(path.parent_path(), dir_ / "korvalune/assets/pop-up");
  // The name is followed by a dot and 12 more characters: 14 + 12 = 26 in all.
  EXPECT_EQ(path.filename().string().size(), std::string("connected.png.").size() + 12);
  EXPECT_EQ(ReadAll(path), *PopupResource("pop-up/connected.png"));
  // A PNG file starts with the byte 0x89, so the letters begin at index 1.
  EXPECT_EQ(ReadAll(path).substr(1, 3), "PNG");
  struct stat st {};
  ASSERT_EQ(::stat(path.parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  const ino_t inode = st.st_ino;

  // value_or turns a failed call into a plain mismatch, where dereferencing the result would need
  // a check first.
  EXPECT_EQ(PopupAssetPath("connected.png").value_or(""), *first);
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_ino, inode) << "an intact cached file is not written again";

  // The name stays the same while the content changes, so finding the file there is not enough:
  // what it holds must be compared as well.
  std::ofstream(path, std::ios::trunc) << "tampered";
  EXPECT_EQ(PopupAssetPath("connected.png").value_or(""), *first);
  EXPECT_EQ(ReadAll(path), *PopupResource("pop-up/connected.png"));

  // A link planted under the name is replaced, and what it pointed at is left alone.
  const fs::path victim = dir_ / "victim";
  std::ofstream(victim) << "keep me";
  fs::remove(path);
  // Writing through the link would overwrite victim, so the test checks both that its text
  // survives and that the name is no longer a link.
  fs::create_symlink(victim, path);
  EXPECT_EQ(PopupAssetPath("connected.png").value_or(""), *first);
  EXPECT_EQ(ReadAll(victim), "keep me");
  EXPECT_FALSE(fs::is_symlink(path));
}

TEST_F(PopupAssetTest, RefusesFoldersThatAreNotPrivate) {
  // A linked folder in the path.
  fs::create_directories(dir_ / "elsewhere");
  fs::create_directory_symlink(dir_ / "elsewhere", dir_ / "korvalune");
  EXPECT_FALSE(PopupAssetPath("thinking.png"));
  // Removes the link itself and not the folder it points to, which clears the name for the real
  // folder made next.
  fs::remove(dir_ / "korvalune");
  // A folder others may write to.
  fs::create_directories(dir_ / "korvalune/assets");
  // The open folder is the second level, below one that is not shared, so the check has to go
  // further than the first folder.
  fs::permissions(dir_ / "korvalune/assets", fs::perms::owner_all | fs::perms::others_write);
  base::Result<std::string> shared = PopupAssetPath("thinking.png");
  ASSERT_FALSE(shared);
  EXPECT_NE(shared.error().Message().find("not a private folder"), std::string::npos);
}

}  // namespace
}  // namespace korvalune::notification
