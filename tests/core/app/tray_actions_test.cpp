// The tray's initial state and its actions over a real App, with the cards, the log export
// and the companion launcher recorded.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <thread>

#include "agentcatalog/catalog.h"
#include "base/sync.h"
#include "core/app/tray_actions.h"
#include "core/app/login_item.h"
#include "core/keys/system_actions.h"
#include "core/shared/testing/fake_cards.h"
#include "core/testing/hermetic_app.h"
#include "platform/dbus/status_notifier.h"
#include "platform/service/status_menu.h"
#include "product/copy.h"
#include "product/identity.h"
#include "support/fake_program.h"
#include "support/log_capture.h"
#include "support/wait.h"
#include "systray/host.h"

namespace korvalune::core {
namespace {

namespace fs = std::filesystem;

class NamedAgent final : public agent::Agent {
 public:
  explicit NamedAgent(std::string name) : name_(std::move(name)) {}
  base::Error Cancel() override { return {}; }
  agent::ChatResult Chat(const base::Context&, std::string_view) override { return {}; }
  base::Error Close() override { return {}; }
  std::string Name() const override { return name_; }
  base::Error Warmup() override { return {}; }

 private:
  std::string name_;
};

struct Recorder {
  std::mutex mu;
  std::vector<std::string> events;
  void Add(std::string e) {
    std::lock_guard lock(mu);
    events.push_back(std::move(e));
  }
};

class TrayCallbacksTest : public ::testing::Test {
 protected:
  void SetUp() override { MakeApp({"mavlin", "codex"}); }
  // A real App over the test's HOME with fake agents of the names given (always reachable).
  void MakeApp(std::vector<std::string> agents) {
    app_.reset();
    config::Config cfg = config::DefaultConfigFor("global");
    cfg.agents.associated.clear();
    cfg.ui.locale = "en-US";
    core::AppOptions o = test::HermeticAppOptions(home_dir_, std::move(cfg));
    o.agents.discover = [agents] {
      std::vector<agent::AgentInfo> out;
      for (const std::string& name : agents) out.push_back({name, "fake", "", "", ""});
      return out;
    };
    o.agents.create = [](const agent::AgentInfo& info, const std::string&) {
      return std::make_shared<NamedAgent>(info.name);
    };
    o.agents.supported = [](std::string_view, std::string_view) { return true; };
    o.agents.menu_order = [](std::string_view) {
      return std::vector<std::string>{"mavlin", "codex"};
    };
    o.remove_pid_file = [this] { rec_.Add("pid removed"); };
    app_ = core::App::NewAppWithOptions(std::move(o));
  }
  void TearDown() override { app_.reset(); }

  systray::TrayCallbacks Callbacks(std::string edition = "korvalune") {
    TrayServices s;
    s.cards = &cards_;
    s.export_recent_log = [this]() -> base::Result<std::string> {
      if (!export_error_.empty()) return std::unexpected(base::Error(export_error_));
      return std::string("/tmp/feedback-1.txt");
    };
    s.open_companion = [this] { return open_error_; };
    s.companion_found = [this] { return companion_found_; };
    s.stop_companion = [this] { rec_.Add("companion stopped"); };
    s.edition = [edition] { return edition; };
    s.show_settings_dialog = [this](const base::Context& ctx,
                                    const notification::STTSettings& current, bool allow_built_in) {
      if (real_dialog_) return notification::ShowSettingsDialog(ctx, current, allow_built_in);
      dialog_current_ = current;
      dialog_allowed_built_in_ = allow_built_in;
      return dialog_answer_;
    };
    s.dialogs = &dialogs_;
    return NewTrayCallbacks(
        *app_, [this] { rec_.Add("quit"); }, std::move(s));
  }

  // HOME, with the autostart folder under it.
  test::HermeticHome home_dir_{"korvalune-tray"};
  const fs::path home_ = home_dir_.Path();
  test::FakeCards cards_;
  std::shared_ptr<core::App> app_;
  Recorder rec_;
  std::string export_error_;
  base::Error open_error_;
  bool companion_found_ = true;
  // The settings dialog itself, over a fake zenity, in place of the recorded answer.
  bool real_dialog_ = false;
  notification::DialogGroup dialogs_;
  std::optional<notification::STTSettings> dialog_answer_;
  std::optional<notification::STTSettings> dialog_current_;
  bool dialog_allowed_built_in_ = false;
};

TEST(TrayCards, AgentSwitchSuccessCardFollowsTheLocale) {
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
    cards_.Clear();
    export_error_.clear();
    {
      test::LogCapture log;
      Callbacks(edition).on_feedback();
      EXPECT_TRUE(log.Contains("设备诊断快照开始: 用户导出反馈日志"));
      EXPECT_EQ(log.Contains("启动诊断快照开始: 用户导出反馈日志"), managed);
      EXPECT_TRUE(log.Contains("反馈日志已导出: /tmp/feedback-1.txt"));
    }
    {
      export_error_ = "no logs";
      test::LogCapture log;
      Callbacks(edition).on_feedback();
      EXPECT_TRUE(log.Contains("导出反馈日志失败: no logs"));
    }
    ASSERT_EQ(cards_.Shown().size(), 2u);
    EXPECT_EQ(cards_.Shown()[0].title, copy.feedback_saved_title);
    EXPECT_EQ(cards_.Shown()[0].body,
              product::FillText(copy.feedback_saved_body, "/tmp/feedback-1.txt"));
    EXPECT_EQ(cards_.Shown()[0].card_type, notification::kCardSuccess);
    EXPECT_EQ(cards_.Shown()[0].duration_sec, 5);
    EXPECT_EQ(cards_.Shown()[1].title, copy.feedback_failed_title);
    EXPECT_EQ(cards_.Shown()[1].body, product::FillText(copy.feedback_failed_body, "no logs"));
    EXPECT_EQ(cards_.Shown()[1].card_type, notification::kCardError);
    EXPECT_EQ(cards_.Shown()[1].duration_sec, 4);
  }
}

TEST_F(TrayCallbacksTest, OpeningTheCompanionShowsOnlyAFailure) {
  test::LogCapture log;
  Callbacks().on_open_mavlin();
  EXPECT_TRUE(log.Contains("已请求打开 Mavlin 工作台"));
  EXPECT_TRUE(cards_.Shown().empty());

  open_error_ = base::Error("no bundled companion");
  Callbacks().on_open_mavlin();
  EXPECT_TRUE(log.Contains("打开 Mavlin 工作台失败: no bundled companion"));
  ASSERT_EQ(cards_.Shown().size(), 1u);
  EXPECT_EQ(cards_.Shown()[0].title, "Mavlin 打开失败");
  EXPECT_EQ(cards_.Shown()[0].body, "no bundled companion");
  EXPECT_EQ(cards_.Shown()[0].card_type, notification::kCardError);
  EXPECT_EQ(cards_.Shown()[0].duration_sec, 4);
}

// No workspace to open when the tray starts: a click on the status item opens the menu, never
// an error card about a missing file. The Open item still tries, so a workspace installed
// since opens.
TEST_F(TrayCallbacksTest, WithoutACompanionWorkspaceTheClickOpensTheMenu) {
  companion_found_ = false;
  test::LogCapture log;
  const systray::TrayCallbacks callbacks = Callbacks("korvalune-m");
  EXPECT_FALSE(callbacks.click_opens_companion);
  EXPECT_TRUE(log.Contains("未找到 Mavlin 工作台，点击状态栏图标打开菜单"));
  EXPECT_TRUE(cards_.Shown().empty());
  callbacks.on_open_mavlin();
  EXPECT_TRUE(log.Contains("已请求打开 Mavlin 工作台"));
  EXPECT_TRUE(cards_.Shown().empty());
  companion_found_ = true;
  EXPECT_TRUE(Callbacks("korvalune-m").click_opens_companion);
}

TEST_F(TrayCallbacksTest, QuitShutsTheAppDownThenStopsTheCompanionThenQuits) {
  test::LogCapture log;
  const systray::TrayCallbacks callbacks = Callbacks();
  callbacks.on_quit();
  EXPECT_TRUE(log.Contains("用户点击托盘退出"));
  EXPECT_TRUE(log.Contains("退出完成"));
  EXPECT_TRUE(app_->ShuttingDown());
  EXPECT_TRUE(app_->CheckDictationWriteAllowed());  // further writes are refused
  EXPECT_EQ(rec_.events, (std::vector<std::string>{"pid removed", "companion stopped", "quit"}));
}

TEST_F(TrayCallbacksTest, InitialStateCarriesAgentStatusSlotsAndStartAtLogin) {
  const config::Config fresh = app_->GetConfig();
  ASSERT_FALSE(app_->NewTaskSlot());
  systray::TrayState s = InitialTrayState(*app_, fresh);
  EXPECT_EQ(s.agent_status, (std::map<std::string, bool>{{"codex", true}, {"mavlin", true}}));
  ASSERT_EQ(s.task_slots.size(), 1u);
  EXPECT_EQ(s.task_slots[0].id, s.active_task_slot_id);
  EXPECT_EQ(s.task_slots[0].agent, s.default_agent);
  EXPECT_FALSE(s.auto_start);

  ASSERT_FALSE(SetAutoStart(true));
  EXPECT_TRUE(InitialTrayState(*app_, fresh).auto_start);
}

TEST_F(TrayCallbacksTest, AgentSwitchShowsTheSuccessCardOnlyWhenTheSwitchHappened) {
  const systray::TrayCallbacks callbacks = Callbacks();
  ASSERT_EQ(app_->GetDefaultAgent(), "mavlin");
  callbacks.on_switch_agent("codex");
  EXPECT_EQ(app_->GetDefaultAgent(), "codex");
  ASSERT_EQ(cards_.Shown().size(), 1u);
  EXPECT_EQ(cards_.Shown()[0].body, AgentSwitchSuccessCardOption("en-US", "codex").body);

  // Not installed: the runtime shows its own card, the default stays and no success card.
  test::LogCapture log;
  callbacks.on_switch_agent("claude");
  EXPECT_TRUE(log.Contains("切换失败: claude 未安装"));
  EXPECT_EQ(app_->GetDefaultAgent(), "codex");
  EXPECT_EQ(cards_.Shown().size(), 1u);
}

TEST_F(TrayCallbacksTest, TaskSlotCallbacksRunTheSlotOperationsWithTheirCards) {
  const systray::TrayCallbacks callbacks = Callbacks();
  const product::CopySet copy = app_->Copy();
  struct Want {
    std::string title;
    std::int64_t type;
    std::int64_t seconds;
  };
  auto expect_last_card = [&](const Want& w) {
    ASSERT_FALSE(cards_.Shown().empty());
    EXPECT_EQ(cards_.Shown().back().title, w.title);
    EXPECT_EQ(cards_.Shown().back().card_type, w.type);
    EXPECT_EQ(cards_.Shown().back().duration_sec, w.seconds);
  };

  callbacks.on_new_task_slot();
  expect_last_card({copy.new_task_created_title, notification::kCardSuccess, 2});
  const std::string first = app_->GetActiveTaskSlotID();
  callbacks.on_new_task_slot();
  const std::string second = app_->GetActiveTaskSlotID();
  ASSERT_NE(first, second);
  ASSERT_EQ(app_->GetTaskSlots().size(), 2u);

  callbacks.on_switch_task_slot(first);
  EXPECT_EQ(app_->GetActiveTaskSlotID(), first);
  expect_last_card({copy.task_switched_title, notification::kCardSuccess, 2});

  callbacks.on_archive_task_slot(second);
  EXPECT_EQ(app_->GetTaskSlots().size(), 1u);
  expect_last_card({copy.task_ended_title, notification::kCardNeutral, 2});

  // Unknown slots: nothing changes and no success card.
  const size_t cards = cards_.Shown().size();
  callbacks.on_switch_task_slot("no-such-slot");
  callbacks.on_archive_task_slot("no-such-slot");
  EXPECT_EQ(app_->GetActiveTaskSlotID(), first);
  EXPECT_EQ(cards_.Shown().size(), cards);
}

TEST_F(TrayCallbacksTest, NewTaskSlotWithoutAnyAgentShowsTheFailureCard) {
  MakeApp({});
  test::LogCapture log;
  Callbacks().on_new_task_slot();
  EXPECT_TRUE(log.Contains("新建任务失败: "));
  const product::CopySet copy = app_->Copy();
  ASSERT_EQ(cards_.Shown().size(), 1u);
  EXPECT_EQ(cards_.Shown()[0].title, copy.new_task_failed_title);
  EXPECT_EQ(cards_.Shown()[0].body, copy.new_task_failed_body);
  EXPECT_EQ(cards_.Shown()[0].card_type, notification::kCardError);
  EXPECT_EQ(cards_.Shown()[0].duration_sec, 3);
  EXPECT_TRUE(app_->GetTaskSlots().empty());
}

TEST_F(TrayCallbacksTest, StartAtLoginReturnsTheStateInForce) {
  const systray::TrayCallbacks callbacks = Callbacks();
  {
    test::LogCapture log;
    EXPECT_TRUE(callbacks.on_auto_start(true));
    EXPECT_TRUE(log.Contains("开机自启: 已开启"));
    EXPECT_TRUE(fs::exists(AutostartPath()));
    EXPECT_FALSE(callbacks.on_auto_start(false));
    EXPECT_TRUE(log.Contains("开机自启: 已关闭"));
    EXPECT_FALSE(fs::exists(AutostartPath()));
  }
  EXPECT_TRUE(cards_.Shown().empty());

  // The autostart folder cannot be made (a file stands in its place): the switch fails, the
  // failure card shows and the mark stays off.
  fs::remove_all(home_ / ".config" / "autostart");
  fs::create_directories(home_ / ".config");
  { std::ofstream(home_ / ".config" / "autostart") << "not a folder"; }
  test::LogCapture log;
  EXPECT_FALSE(callbacks.on_auto_start(true));
  EXPECT_TRUE(log.Contains("设置开机自启失败: "));
  const product::CopySet copy = app_->Copy();
  ASSERT_EQ(cards_.Shown().size(), 1u);
  EXPECT_EQ(cards_.Shown()[0].title, copy.start_at_login_failed_title);
  EXPECT_EQ(cards_.Shown()[0].body, copy.start_at_login_failed_body);
  EXPECT_EQ(cards_.Shown()[0].card_type, notification::kCardError);
  EXPECT_EQ(cards_.Shown()[0].duration_sec, 3);
}

// The tray menu over the callbacks of a real App: the menu model on a main loop of the test's
// own, opened and clicked as the desktop's status item does it.
class TrayMenuTest : public TrayCallbacksTest {
 public:
  void StartMenu(const std::string& edition) {
    desktop_.SetExitHook([this] { loop_.Stop(); });
    const systray::TrayEnvironment env{edition == product::kEditionManaged, "global",
                                       product::AppName()};
    tray_ = std::make_unique<systray::Tray>(
        host_, pending_, env, InitialTrayState(*app_, app_->GetConfig()), Callbacks(edition));
    main_ = std::thread([this] {
      host_.Run(
          [this] {
            tray_->SetUp();
            built_.Set();
          },
          nullptr);
    });
    ASSERT_TRUE(test::WaitFor(built_, "the menu"));
  }
  void TearDown() override {
    loop_.Stop();
    if (main_.joinable()) main_.join();
    tray_.reset();
    TrayCallbacksTest::TearDown();
  }
  // The menu as the desktop would draw it ("✓ " before a checked item).
  std::string Menu() {
    std::string out;
    EXPECT_TRUE(loop_.PostAndWait([&] { out = platform::DumpMenu(*desktop_.menu()); },
                                  std::chrono::seconds(10)));
    return out;
  }
  bool Shows(const std::string& line) {
    return ("\n" + Menu()).find("\n" + line + "\n") != std::string::npos;
  }
  // A click on the item titled so, once the tray waits for it; the item's tag (0: none).
  std::int64_t Click(const std::string& title) {
    std::int64_t tag = 0;
    EXPECT_TRUE(
        loop_.PostAndWait([&] { tag = Find(*desktop_.menu(), title); }, std::chrono::seconds(10)));
    EXPECT_NE(tag, 0) << title;
    if (tag == 0) return 0;
    EXPECT_TRUE(
        host_.clicks().WaitForReceiver(static_cast<uint32_t>(tag), std::chrono::seconds(10)));
    EXPECT_TRUE(desktop_.InjectMenuSelection(tag));
    return tag;
  }
  static std::int64_t Find(const platform::NativeMenu& menu, const std::string& title) {
    for (const auto& item : menu.items) {
      if (!item->separator && item->title == title) return item->tag;
      if (item->submenu) {
        if (std::int64_t t = Find(*item->submenu, title)) return t;
      }
    }
    return 0;
  }
  // The desktop's session settings write the autostart entry, with Hidden=true when they turn
  // it off, without this program knowing.
  void WriteEntryBehindTheProgram(bool hidden) {
    fs::create_directories(fs::path(AutostartPath()).parent_path());
    std::ofstream(AutostartPath())
        << AutostartEntry("/usr/bin/korvalune") << (hidden ? "Hidden=true\n" : "");
  }

  platform::MainLoop loop_;
  platform::Application desktop_{loop_, platform::NewDesktopStatusItem};
  systray::Host host_{desktop_};
  systray::PendingReadiness pending_;
  std::unique_ptr<systray::Tray> tray_;
  base::OneShotEvent built_;
  std::thread main_;
};

TEST_F(TrayMenuTest, StartAtLoginShowsTheFileWhenTheMenuOpens) {
  StartMenu("korvalune");
  ASSERT_TRUE(Shows("Start at login")) << Menu();
  struct Step {
    const char* what;
    std::function<void()> change;
    bool checked;
  };
  const Step steps[] = {
      {"the entry written", [&] { WriteEntryBehindTheProgram(false); }, true},
      {"Hidden=true added", [&] { WriteEntryBehindTheProgram(true); }, false},
      {"Hidden=true taken out", [&] { WriteEntryBehindTheProgram(false); }, true},
      {"the entry removed", [&] { fs::remove(AutostartPath()); }, false},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    step.change();
    desktop_.MenuAboutToShow();  // what the desktop's status item does before it shows the menu
    // (The desktop waits a bounded time for the mark; a loaded machine may apply it later.)
    const std::string want = step.checked ? "✓ Start at login" : "Start at login";
    EXPECT_TRUE(test::WaitUntil([&] { return Shows(want); }, "the mark")) << Menu();
  }
}

// The menu is open with the mark read just before it showed; the desktop's session settings
// then write the entry behind it (with Hidden=true when `hidden_behind`). The click asks for
// the opposite of the mark the user saw, whatever the file says by then, and the mark follows
// the file the switch left.
void ClickAfterAChangeBehind(TrayMenuTest& t, bool shown, bool hidden_behind) {
  if (shown) t.WriteEntryBehindTheProgram(false);
  t.StartMenu("korvalune");
  t.desktop_.MenuAboutToShow();
  const std::string mark = shown ? "✓ Start at login" : "Start at login";
  ASSERT_TRUE(test::WaitUntil([&] { return t.Shows(mark); }, "the mark")) << t.Menu();
  t.WriteEntryBehindTheProgram(hidden_behind);
  ASSERT_EQ(IsAutoStartEnabled(), !shown) << "the file now says what the click asks for";
  test::LogCapture log;
  const std::int64_t tag = t.Click("Start at login");
  // The tray waits for clicks again once the mark is set.
  ASSERT_TRUE(test::WaitUntil([&] { return log.Contains("开机自启: "); }, "the switch"));
  ASSERT_TRUE(
      t.host_.clicks().WaitForReceiver(static_cast<uint32_t>(tag), std::chrono::seconds(10)));
  EXPECT_TRUE(log.Contains(shown ? "开机自启: 已关闭" : "开机自启: 已开启")) << log.Text();
  EXPECT_EQ(IsAutoStartEnabled(), !shown);
  EXPECT_TRUE(t.Shows(shown ? "Start at login" : "✓ Start at login")) << t.Menu();
}

TEST_F(TrayMenuTest, AClickOnTheUncheckedMarkTurnsItOnThoughTheEntryWasCreatedBehindTheMenu) {
  ClickAfterAChangeBehind(*this, false, false);
}

TEST_F(TrayMenuTest, AClickOnTheCheckedMarkTurnsItOffThoughHiddenWasAddedBehindTheMenu) {
  ClickAfterAChangeBehind(*this, true, true);
}

// No workspace on this computer: the status item's click opens the menu, and the menu's Open
// item says in plain words why nothing opens.
TEST_F(TrayMenuTest, WithoutAWorkspaceTheOpenItemSaysItIsNotInstalled) {
  companion_found_ = false;
  open_error_ = base::Error(
      "未找到 bundled Mavlin workspace: stat /opt/korvalune/Mavlin/Mavlin: No such file or "
      "directory");
  test::LogCapture log;
  StartMenu("korvalune-m");
  int pop_ups = 0;
  desktop_.InjectStatusItemMouseDown(platform::AppEvent{platform::kLeftMouseDown, 0});
  ASSERT_TRUE(
      loop_.PostAndWait([&] { pop_ups = desktop_.menu_pop_ups(); }, std::chrono::seconds(10)));
  EXPECT_EQ(pop_ups, 1) << "the left click opened the menu";

  const product::CopySet copy = product::CopyWithName("en-US", product::AppName());
  Click(copy.tray_open_companion);
  ASSERT_TRUE(test::WaitUntil([&] { return !cards_.Shown().empty(); }, "the card"));
  ASSERT_EQ(cards_.Shown().size(), 1u);
  const notification::CardOption card = cards_.Shown()[0];
  EXPECT_EQ(card.title, kMavlinOpenFailedTitle);
  EXPECT_EQ(card.body, "这台电脑上没有安装 " + product::AppName() + " 工作台");
  for (const char* detail : {"/", "stat", "No such file", "errno", "bundled"}) {
    EXPECT_EQ(card.body.find(detail), std::string::npos) << detail;
  }
  EXPECT_EQ(card.card_type, notification::kCardError);
  EXPECT_EQ(card.duration_sec, 4);
  // The log keeps what was looked at.
  EXPECT_TRUE(log.Contains("打开 Mavlin 工作台失败: 未找到 bundled Mavlin workspace: stat /opt/"))
      << log.Text();
}

}  // namespace
}  // namespace korvalune::core

namespace korvalune::core {
namespace {

TEST_F(TrayCallbacksTest, SpeechSettingsAreAppliedAndAFailedSaveIsShown) {
  app_->UpdateConfig([](config::Config& c) {
    c.stt = {"custom", "https://old.example/t", "old-key", "old-model", "en"};
  });
  // A cancelled dialog changes nothing; the dialog offers the built-in service only in the
  // domestic distribution.
  for (const char* distribution : {"global", "domestic"}) {
    SCOPED_TRACE(distribution);
    app_->UpdateConfig([&](config::Config& c) { c.distribution = distribution; });
    test::LogCapture logs;
    Callbacks().on_settings();
    ASSERT_TRUE(dialog_current_);
    EXPECT_EQ(dialog_current_->provider, "custom");
    EXPECT_EQ(dialog_current_->endpoint, "https://old.example/t");
    EXPECT_EQ(dialog_current_->api_key, "old-key");
    EXPECT_EQ(dialog_current_->model, "old-model");
    EXPECT_EQ(dialog_current_->locale, "en-US");
    EXPECT_EQ(dialog_allowed_built_in_, std::string_view(distribution) == "domestic");
    EXPECT_EQ(app_->GetConfig().stt.endpoint, "https://old.example/t");
    EXPECT_FALSE(logs.Contains("STT 配置")) << logs.Text();
  }

  dialog_answer_ = notification::STTSettings{"OpenAI", "https://o.example/t", "k1", "m1", ""};
  {
    test::LogCapture logs;
    Callbacks().on_settings();
    EXPECT_TRUE(logs.Contains("STT 配置已更新: provider=OpenAI")) << logs.Text();
    const config::STTConfig stt = app_->GetConfig().stt;
    EXPECT_EQ(stt.provider, "openai");
    EXPECT_EQ(stt.endpoint, "https://o.example/t");
    const std::string saved = [&] {
      std::ifstream in(home_ / ".korvalune" / "config.json");
      return std::string(std::istreambuf_iterator<char>(in), {});
    }();
    EXPECT_NE(saved.find("https://o.example/t"), std::string::npos) << saved;
    std::lock_guard lock(rec_.mu);
    EXPECT_TRUE(cards_.Shown().empty());
  }

  // config.json cannot be written: the settings are in use, the failure is shown and no
  // "updated" line claims otherwise.
  // (Its folder is a loop of links: nothing there can be kept aside or written, even by root.)
  fs::rename(home_ / ".korvalune", home_ / "moved");
  fs::create_symlink(".korvalune", home_ / ".korvalune");
  dialog_answer_ = notification::STTSettings{"groq", "https://g.example/t", "k2", "", ""};
  test::LogCapture logs;
  Callbacks().on_settings();
  EXPECT_FALSE(logs.Contains("STT 配置已更新")) << logs.Text();
  EXPECT_TRUE(logs.Contains("STT 配置保存失败: provider=groq: ")) << logs.Text();
  EXPECT_EQ(app_->GetConfig().stt.provider, "groq");
  EXPECT_EQ(app_->GetConfig().stt.endpoint, "https://g.example/t");
  std::lock_guard lock(rec_.mu);
  ASSERT_EQ(cards_.Shown().size(), 1u);
  EXPECT_EQ(cards_.Shown()[0].title, "Speech settings not saved");
  EXPECT_NE(cards_.Shown()[0].body.find("config.json"), std::string::npos)
      << cards_.Shown()[0].body;
  EXPECT_EQ(cards_.Shown()[0].card_type, notification::kCardError);
}

}  // namespace
}  // namespace korvalune::core

namespace korvalune::core {
namespace {

class SettingsDialogCallbackTest : public TrayCallbacksTest {
 protected:
  void SetUp() override {
    TrayCallbacksTest::SetUp();
    real_dialog_ = true;
    app_->UpdateConfig([](config::Config& c) {
      c.stt = {"custom", "https://old.example/t", "old-key", "old-model", "en"};
    });
    ASSERT_TRUE(!app_->GetConfig().Save());
    saved_ = ConfigFile();
    ASSERT_NE(saved_.find("https://old.example/t"), std::string::npos) << saved_;
  }
  std::string ConfigFile() const {
    std::ifstream in(home_ / ".korvalune" / "config.json");
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  std::string saved_;  // config.json before the dialog
};

// Quitting while the settings dialog waits for the user closes it: zenity is killed and reaped
// (not left on screen as an orphan whose answer goes nowhere), the quit does not wait for an
// answer, and nothing is applied.
TEST_F(SettingsDialogCallbackTest, QuitClosesTheOpenDialog) {
  test::FakeProgram zenity("zenity");
  zenity.Answer(0, "Custom service\n");
  const int prompt = zenity.Hold();
  zenity.Answer(1, "");  // should the dialog outlive the quit: its cancel, once released
  const systray::TrayCallbacks callbacks = Callbacks();
  std::thread settings([&] { callbacks.on_settings(); });
  ASSERT_TRUE(test::WaitUntil([&] { return zenity.HeldPid(prompt) != 0; }, "the endpoint prompt"));
  const pid_t pid = zenity.HeldPid(prompt);

  callbacks.on_quit();
  const bool gone = ::kill(pid, 0) == -1 && errno == ESRCH;
  EXPECT_TRUE(gone) << "the dialog outlived the quit";
  if (!gone) zenity.Release(prompt);
  settings.join();
  EXPECT_EQ(rec_.events, (std::vector<std::string>{"pid removed", "companion stopped", "quit"}));
  EXPECT_EQ(app_->GetConfig().stt.endpoint, "https://old.example/t");
  EXPECT_EQ(ConfigFile(), saved_);

  // A Settings click during or after the quit shows nothing.
  callbacks.on_settings();
  EXPECT_EQ(zenity.Calls().size(), 2u);
}

// An emptied endpoint is not stored: the dialog asks again, config.json stays as it was until
// the answer is one the speech client can use, and that answer is saved.
TEST_F(SettingsDialogCallbackTest, AnEmptiedEndpointIsAskedAgainBeforeAnythingIsSaved) {
  test::FakeProgram zenity("zenity");
  zenity.Answer(0, "Custom service\n");
  zenity.Answer(0, "\n");  // the endpoint emptied
  zenity.Answer(0, "");    // the message's button
  const int second = zenity.Hold();
  zenity.Answer(0, "https://new.example/v1\n");
  zenity.Answer(0, "\n");  // the stored key kept
  zenity.Answer(0, "whisper\n");
  const systray::TrayCallbacks callbacks = Callbacks();
  std::thread settings([&] { callbacks.on_settings(); });
  ASSERT_TRUE(test::WaitUntil([&] { return zenity.HeldPid(second) != 0; }, "the second prompt"));
  EXPECT_EQ(ConfigFile(), saved_);
  EXPECT_EQ(app_->GetConfig().stt.endpoint, "https://old.example/t");
  zenity.Release(second);
  settings.join();

  const std::vector<test::FakeProgram::Call> calls = zenity.Calls();
  ASSERT_EQ(calls.size(), 6u);
  EXPECT_EQ(calls[1].args[0], "--entry");
  EXPECT_EQ(calls[2].args[0], "--error");
  EXPECT_EQ(calls[3].args[0], "--entry");
  const config::STTConfig stt = app_->GetConfig().stt;
  EXPECT_EQ(stt.endpoint, "https://new.example/v1");
  EXPECT_EQ(stt.api_key, "old-key");
  EXPECT_EQ(stt.model, "whisper");
  const std::string saved = ConfigFile();
  EXPECT_NE(saved.find("https://new.example/v1"), std::string::npos) << saved;
  EXPECT_EQ(saved.find("\"endpoint\": \"\""), std::string::npos) << saved;
}

TEST_F(SettingsDialogCallbackTest, ARefusedOrCancelledDialogLeavesTheFileAlone) {
  struct Case {
    const char* name;
    std::vector<std::pair<int, std::string>> answers;
    size_t runs;
    bool refused;  // the third dialog is the message saying why
  };
  const Case cases[] = {
      {"service list cancelled", {{1, ""}}, 1, false},
      {"remote http refused, then cancelled",
       {{0, "Custom service\n"}, {0, "http://stt.example/v1\n"}, {0, ""}, {1, ""}},
       4,
       true},
      {"empty endpoint refused, then cancelled",
       {{0, "Custom service\n"}, {0, "\n"}, {0, ""}, {1, ""}},
       4,
       true},
      {"model cancelled",
       {{0, "Custom service\n"}, {0, "https://n.example\n"}, {0, "k\n"}, {1, ""}},
       4,
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::FakeProgram zenity("zenity");
    for (const auto& [status, out] : c.answers) zenity.Answer(status, out);
    Callbacks().on_settings();
    const std::vector<test::FakeProgram::Call> calls = zenity.Calls();
    ASSERT_EQ(calls.size(), c.runs);
    if (c.runs > 2) {
      EXPECT_EQ(calls[2].args[0] == "--error", c.refused);
    }
    EXPECT_EQ(ConfigFile(), saved_);
    EXPECT_EQ(app_->GetConfig().stt.endpoint, "https://old.example/t");
  }
}

}  // namespace
}  // namespace korvalune::core
