// The status-bar start's initial tray state and its callbacks over a real App, with the cards,
// the log export and the companion launcher recorded.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <mutex>

#include "agentcatalog/catalog.h"
#include "cmd/start.h"
#include "product/identity.h"
#include "support/log_capture.h"
#include "support/scoped_env.h"

namespace korvalune::cmd {
namespace {

namespace fs = std::filesystem;

// Gathers what the callbacks cause, so a test can compare order and content afterwards. Both lists
// share mu: Add takes the lock itself, while code that pushes to cards must take it first. The
// tests read the lists without the lock, after the callback under test has returned.
struct Recorder {
  std::mutex mu;
  std::vector<std::string> events;
  std::vector<notification::CardOption> cards;
  void Add(std::string e) {
    std::lock_guard lock(mu);
    events.push_back(std::move(e));
  }
};

class TrayCallbacksTest : public ::testing::Test {
 protected:
  // HOME is redirected before the App is built, so a path the App derives from HOME lands in the
  // temporary folder. The process id and the test name in the folder's name keep parallel runs
  // apart.
  void SetUp() override {
    home_ = fs::temp_directory_path() /
            ("korvalune-tray-" + std::to_string(::getpid()) + "-" +
             ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(home_);
    fs::create_directories(home_);
    home_env_.emplace("HOME", home_.c_str());
    core::AppOptions o;
    o.open_sessions = [this] {
      return std::make_shared<agent::SessionStore>(home_ / "sessions.json");
    };
    // The factory returns a null pointer, so the App gets no speech-to-text object in these tests.
    o.build_stt = [](const config::STTConfig&, stt::DeviceIDResolver) {
      return std::shared_ptr<stt::STT>();
    };
    // Recorded instead of deleting a file, which lets the quit test see where this step falls in
    // the order.
    o.remove_pid_file = [this] { rec_.Add("pid removed"); };
    app_ = core::App::NewAppWithOptions(std::move(o));
  }
  // The App goes before the folder because its session store is opened on a file in there.
  void TearDown() override {
    app_.reset();
    fs::remove_all(home_);
  }

  // Builds the callbacks over the real App with recorded services. The lambdas capture the fixture
  // and read export_error_ and open_error_ when called, so a test picks the outcome by setting
  // those fields first. The result must not outlive the fixture or app_.
  TrayCallbacks Callbacks(std::string edition = "korvalune") {
    TrayServices s;
    s.show_card = [this](const notification::CardOption& c) {
      std::lock_guard lock(rec_.mu);
      rec_.cards.push_back(c);
    };
    s.export_recent_log = [this]() -> base::Result<std::string> {
      // An empty export_error_ means success with a fixed path; other text becomes the error's
      // message.
      if (!export_error_.empty()) return std::unexpected(base::Error(export_error_));
      return std::string("/tmp/feedback-1.txt");
    };
    // A default-constructed error stands for success.
    s.open_companion = [this] { return open_error_; };
    s.stop_companion = [this] { rec_.Add("companion stopped"); };
    s.edition = [edition] { return edition; };
    return NewTrayCallbacks(
        *app_, [this] { rec_.Add("quit"); }, std::move(s));
  }

  fs::path home_;
  std::optional<test::ScopedEnv> home_env_;
  std::shared_ptr<core::App> app_;
  Recorder rec_;
  std::string export_error_;
  base::Error open_error_;
};

TEST(TrayCards, AgentSwitchSuccessCardFollowsTheLocale) {
  // Taken from the catalog, so the expected bodies follow a change of the display name.
  const std::string name = agentcatalog::DisplayName("codex");
  struct Case {
    const char* locale;
    const char* title;
    std::string body;
  };
  for (const Case& c : {Case{"en-US", "Agent switched", "Switched to " + name},
                        Case{"zh-CN", "智能体已切换", "已切换到 " + name}}) {
    const notification::CardOption card = AgentSwitchSuccessCardOption(c.locale, "codex");
    EXPECT_EQ(card.title, c.title) << c.locale;
    EXPECT_EQ(card.body, c.body) << c.locale;
    EXPECT_EQ(card.card_type, notification::kCardSuccess);
    EXPECT_EQ(card.duration_sec, 3);
  }
}

TEST_F(TrayCallbacksTest, InitialStateComesFromTheAppAndTheFreshConfiguration) {
  // A changed copy that is never given back to the App, so the hidden agent, locale and
  // distribution expected below show that the argument is used.
  config::Config fresh = app_->GetConfig();
  fresh.agents.hidden_agents = {"claude"};
  fresh.ui.locale = "en-US";
  fresh.distribution = "global";
  const systray::TrayState s = InitialTrayState(*app_, fresh);
  EXPECT_EQ(s.hidden_agents, std::vector<std::string>{"claude"});
  EXPECT_EQ(s.locale, "en-US");
  EXPECT_EQ(s.distribution, "global");
  EXPECT_EQ(s.version, std::string(product::Version()));
  EXPECT_FALSE(s.connected);  // no mouse yet
  EXPECT_EQ(s.readiness, "");
  EXPECT_EQ(s.default_agent, app_->GetDefaultAgent());
}

TEST_F(TrayCallbacksTest, FeedbackExportShowsThePathOrTheError) {
  for (const std::string edition : {"korvalune", "korvalune-m"}) {
    SCOPED_TRACE(edition);
    const bool managed = edition == "korvalune-m";
    const product::CopySet copy = app_->Copy();
    // The fixture outlives each pass of the loop. Without these two resets the second edition
    // would start with two old cards and with "no logs" still set, so its success half would fail.
    rec_.cards.clear();
    export_error_.clear();
    {
      test::LogCapture log;
      Callbacks(edition).on_feedback();
      EXPECT_TRUE(log.Contains("设备诊断快照开始: 用户导出反馈日志"));
      // Comparing with managed checks both ways: the line must appear for "korvalune-m" and must
      // be absent for "korvalune".
      EXPECT_EQ(log.Contains("启动诊断快照开始: 用户导出反馈日志"), managed);
      EXPECT_TRUE(log.Contains("反馈日志已导出: /tmp/feedback-1.txt"));
    }
    {
      // Set before the call, which turns the same export into a failure; the new capture holds
      // only this half's lines.
      export_error_ = "no logs";
      test::LogCapture log;
      Callbacks(edition).on_feedback();
      EXPECT_TRUE(log.Contains("导出反馈日志失败: no logs"));
    }
    ASSERT_EQ(rec_.cards.size(), 2u);
    EXPECT_EQ(rec_.cards[0].title, copy.feedback_saved_title);
    EXPECT_EQ(rec_.cards[0].body,
              product::FillText(copy.feedback_saved_body, "/tmp/feedback-1.txt"));
    EXPECT_EQ(rec_.cards[0].card_type, notification::kCardSuccess);
    EXPECT_EQ(rec_.cards[0].duration_sec, 5);
    EXPECT_EQ(rec_.cards[1].title, copy.feedback_failed_title);
    EXPECT_EQ(rec_.cards[1].body, product::FillText(copy.feedback_failed_body, "no logs"));
    EXPECT_EQ(rec_.cards[1].card_type, notification::kCardError);
    EXPECT_EQ(rec_.cards[1].duration_sec, 4);
  }
}

TEST_F(TrayCallbacksTest, OpeningTheCompanionShowsOnlyAFailure) {
  test::LogCapture log;
  Callbacks().on_open_mavlin();
  EXPECT_TRUE(log.Contains("已请求打开 Mavlin 工作台"));
  EXPECT_TRUE(rec_.cards.empty());

  // The success above left cards empty, so the single card counted below belongs to this failure.
  open_error_ = base::Error("no bundled companion");
  Callbacks().on_open_mavlin();
  EXPECT_TRUE(log.Contains("打开 Mavlin 工作台失败: no bundled companion"));
  ASSERT_EQ(rec_.cards.size(), 1u);
  EXPECT_EQ(rec_.cards[0].title, "Mavlin 打开失败");
  EXPECT_EQ(rec_.cards[0].body, "no bundled companion");
  EXPECT_EQ(rec_.cards[0].card_type, notification::kCardError);
  EXPECT_EQ(rec_.cards[0].duration_sec, 4);
}

TEST_F(TrayCallbacksTest, QuitShutsTheAppDownThenStopsTheCompanionThenQuits) {
  test::LogCapture log;
  const TrayCallbacks callbacks = Callbacks();
  // The checks follow without waiting, so the whole sequence has to finish inside this call.
  callbacks.on_quit();
  EXPECT_TRUE(log.Contains("用户点击托盘退出"));
  EXPECT_TRUE(log.Contains("退出完成"));
  EXPECT_TRUE(app_->ShuttingDown());
  // True means refusal here, despite the method's name.
  EXPECT_TRUE(app_->CheckDictationWriteAllowed());  // further writes are refused
  // Comparing the whole list fixes the order and also fails on a repeated or extra step. The first
  // entry comes from the App's own shutdown, the last from the quit function handed to
  // NewTrayCallbacks.
  EXPECT_EQ(rec_.events, (std::vector<std::string>{"pid removed", "companion stopped", "quit"}));
  // Start at login is not available here: the menu's mark stays off whatever was asked.
  EXPECT_FALSE(callbacks.on_auto_start(true));
}

}  // namespace
}  // namespace korvalune::cmd
