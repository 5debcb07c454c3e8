// Spoken local commands: phrase normalisation, matching, and each command kind carried out
// against a recording opener program, real files and a recorded text insertion.
#include "core/voice/local_commands.h"

#include <gtest/gtest.h>

#include <fstream>

#include "core/action_fakes.h"
#include "core/shared/testing/fake_cards.h"
#include "core/text/typing.h"
#include "support/log_capture.h"
#include "support/scoped_desktop.h"
#include "support/sleep_hook_clock.h"
#include "support/wait.h"

namespace korvalune::core {
namespace {

TEST(LocalCommandPhraseTest, Normalisation) {
  const std::pair<std::string, std::string> cases[] = {
      {"Open Mail。", "openmail"},
      {"  open   mail  ", "openmail"},
      {"打开\u3000邮件？", "打开邮件"},
      {"ÉCOLE!", "école"},
      {"，。！？ ", ""},
      {"a.b", "a.b"},  // marks inside stay
      {"\u00a0hi\u00a0there\u2003", "hithere"},
  };
  for (const auto& [in, want] : cases) {
    EXPECT_EQ(NormalizeLocalCommandPhrase(in), want) << in;
  }
}

TEST(LocalCommandPathTest, Validation) {
  struct Case {
    std::string in, want, error;
  };
  const Case cases[] = {
      {"  ", "", "目标路径为空"},
      {"docs/a.txt", "", "目标路径必须是绝对路径"},
      {"-a /Applications", "", "目标路径必须是绝对路径"},
      {" /a//b/./c/ ", "/a/b/c", ""},
      {"/a/../../b", "/b", ""},
      {"/", "/", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    base::Result<std::string> got = ValidateLocalCommandPath(c.in);
    if (c.error.empty()) {
      ASSERT_TRUE(got.has_value()) << got.error().Message();
      EXPECT_EQ(*got, c.want);
    } else {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().Message(), c.error);
    }
  }
}

// The fixture is the commands' configuration, write lease, thinking card and copy fallback: it
// counts the leases taken and given back and the thinking cards cleared, and keeps the copies.
class LocalCommandsTest : public ::testing::Test,
                          public LocalCommandSettings,
                          public DictationWriteAccess,
                          public PreShownThinkingCard,
                          public LocalCommandCopyFallback {
 protected:
  LocalCommandsTest() {
    pauses_.sleep = [](base::Duration) {};
    std::ofstream(dir_.path() / "notes.txt") << "n";
    std::filesystem::create_directory(dir_.path() / "folder");
    std::filesystem::create_symlink(dir_.path() / "folder", dir_.path() / "link");
  }

  std::optional<std::vector<config::LocalCommandConfig>> ConfiguredLocalCommands() const override {
    return commands_;
  }
  std::string RedactForLog(std::string_view s) const override {
    return "[redacted " + std::to_string(s.size()) + "]";
  }
  base::Result<Release> Acquire() override {
    ++leases_;
    return Release([this] { ++released_; });
  }
  base::Error CheckAllowed() const override {
    return shutting_down_ ? base::Error("shutting down") : base::Error();
  }
  bool ShuttingDown() const override { return shutting_down_; }
  void ClearPreShownThinkingCard() override { ++thinking_cleared_; }
  void ShowCopyFallback(std::string_view text) override { copied_.emplace_back(text); }

  LocalCommands Make() { return Make(cards_); }
  LocalCommands Make(CardService& cards) {
    return LocalCommands(*this, *this, handoff_, *this, cards, typing_, *this);
  }
  // The editor, in front since the fixture began: the target of a task begun now.
  std::optional<text::TextTarget> Front() { return Make().CaptureTarget(); }
  std::string Path(std::string_view name) const { return (dir_.path() / name).string(); }

  test::TempDir dir_;
  std::optional<std::vector<config::LocalCommandConfig>> commands_;
  int thinking_cleared_ = 0, leases_ = 0, released_ = 0;
  // The hand-off counters the commands' gates compare with.
  struct Counters final : text::HandoffCounters {
    std::uint64_t epoch = 0, superseded = 0;
    std::uint64_t HandoffEpoch() const override { return epoch; }
    std::uint64_t SupersedeEpoch() const override { return superseded; }
  } handoff_;
  std::vector<std::string> copied_;
  bool shutting_down_ = false;
  test::FakeCards cards_;
  // The application a text command types into, and the pauses of the command and of its typing
  // (none, unless a test acts in them).
  test::ScopedDesktop desktop_;
  const std::int32_t editor_ = desktop_.AddApp(46001, "com.example.editor");
  test::SleepHookClock pauses_;
  text::TextInput typing_{*desktop_, pauses_};
};

TEST_F(LocalCommandsTest, FirstEnabledEqualPhraseWins) {
  commands_ = {{"1", "url", "open mail", "https://off.example", false},
               {"2", "url", "", "https://empty.example", true},
               {"3", "url", "Open  Mail.", "https://first.example", true},
               {"4", "url", "openmail", "https://second.example", true}};
  LocalCommands cmds = Make();
  auto m = cmds.Match("open mail。");
  ASSERT_TRUE(m.has_value());
  EXPECT_EQ(m->id, "3");
  EXPECT_FALSE(cmds.Match("open").has_value());
  EXPECT_FALSE(cmds.Match("。").has_value());  // an empty text never matches the empty phrase
  commands_.reset();
  EXPECT_FALSE(Make().Match("open mail").has_value());
}

TEST_F(LocalCommandsTest, DisabledCommandLeavesTheTextToTheAgent) {
  commands_ = {{"1", "url", "open mail", "https://example.com", false}};
  EXPECT_FALSE(Make().TryExecute("open mail", Front(), Make().GateFromNow()));
  EXPECT_TRUE(cards_.Shown().empty());
  EXPECT_EQ(thinking_cleared_, 0);
}

TEST_F(LocalCommandsTest, EachKindOpensItsTargetOrFailsWithItsError) {
  struct Case {
    std::string type, target;
    std::string opened;  // the opener's one argument; empty when it must not run
    std::string error;   // the logged error; empty on success
  };
  const std::vector<Case> cases = {
      {"url", " https://example.com/p?q=1 ", "https://example.com/p?q=1", ""},
      {"url", "HTTP://example.com", "http://example.com", ""},
      {"url", "example.com", "", "网址格式无效"},
      {"url", "ftp://example.com", "", "网址格式无效"},
      {"url", "http://", "", "网址格式无效"},
      {"url", "javascript:alert(1)", "", "网址格式无效"},
      {"file", Path("folder/../notes.txt"), Path("notes.txt"), ""},
      {"file", Path("folder"), "", "目标是文件夹，不是文件"},
      {"file", Path("missing"), "", "文件不存在: stat " + Path("missing") + ": No such file"},
      {"file", "notes.txt", "", "目标路径必须是绝对路径"},
      {"folder", Path("link") + "/", Path("link"), ""},
      {"folder", Path("notes.txt"), "", "目标是文件，不是文件夹"},
      {"folder", Path("gone"), "", "文件夹不存在: "},
      {"URL", "https://example.com", "", "unsupported local command type \"URL\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.type + " " + c.target);
    test::FakeOpener opener;
    test::LogCapture logs;
    test::FakeCards cards;
    commands_ = {{"x", c.type, "打开 目标", c.target, true}};
    ASSERT_TRUE(Make(cards).TryExecute("打开目标。", Front(), Make().GateFromNow()));
    ASSERT_EQ(cards.Shown().size(), 1u);
    const notification::CardOption card = cards.Shown()[0];
    if (c.error.empty()) {
      ASSERT_TRUE(test::WaitUntil([&] { return opener.Log().ends_with("end\n"); }, "the opener"));
      EXPECT_EQ(opener.Log(), "1\n" + c.opened + "\nend\n");
      EXPECT_EQ(card.title, "本地指令已执行");
      EXPECT_EQ(card.body, "已执行“打开 目标”。");
      EXPECT_EQ(card.card_type, notification::kCardSuccess);
      EXPECT_EQ(card.duration_sec, 3);
    } else {
      EXPECT_TRUE(logs.Contains("本地指令执行失败: phrase=\"[redacted 13]\" type=" + c.type +
                                " err=" + c.error))
          << logs.Text();
      EXPECT_EQ(card.title, "本地指令执行失败");
      EXPECT_EQ(card.body, "“打开 目标”没有成功执行。请检查目标是否仍然可用。");
      EXPECT_EQ(card.card_type, notification::kCardError);
      EXPECT_EQ(card.duration_sec, 5);
      EXPECT_FALSE(std::filesystem::exists(opener.log()));
    }
  }
  EXPECT_EQ(thinking_cleared_, static_cast<int>(cases.size()));
}

TEST_F(LocalCommandsTest, LoggedPhraseAndTargetAreRedacted) {
  test::FakeOpener opener;
  test::LogCapture logs;
  commands_ = {{"x", "url", "secret words", "https://example.com/private", true}};
  ASSERT_TRUE(Make().TryExecute("secret words", Front(), Make().GateFromNow()));
  EXPECT_TRUE(logs.Contains("本地指令命中: phrase=\"[redacted 12]\" type=url target=[redacted 27]"))
      << logs.Text();
  EXPECT_FALSE(logs.Contains("secret"));
}

TEST_F(LocalCommandsTest, TextCommandTypesUnderTheLeaseAndStopsAtShutdown) {
  std::vector<std::string> calls;
  cards_.Observe([&](const test::CardCall& c) {
    if (c.op == "dismiss-active") calls.push_back("dismiss");
  });
  // The pause before anything is typed is the command's own; the pause after the typed run
  // tells what stands typed and whether the lease is held.
  pauses_.sleep = [&](base::Duration d) {
    const std::string typed = desktop_->FieldText(editor_);
    if (typed.empty()) {
      calls.push_back(
          "sleep " +
          std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(d).count()));
      return;
    }
    calls.push_back("type " + typed + " lease=" + std::to_string(leases_ - released_));
  };
  commands_ = {{"x", "text", "sign", "Best regards", true}};
  ASSERT_TRUE(Make().TryExecute("Sign", Front(), Make().GateFromNow()));
  EXPECT_EQ(calls, (std::vector<std::string>{"dismiss", "sleep 80", "type Best regards lease=1"}));
  EXPECT_EQ(released_, 1);
  EXPECT_EQ(cards_.Shown().back().title, "本地指令已执行");

  shutting_down_ = true;
  ASSERT_TRUE(Make().TryExecute("sign", Front(), Make().GateFromNow()));
  EXPECT_EQ(cards_.Shown().back().title, "本地指令执行失败");
  EXPECT_EQ(released_, 2);
}

// A text command types into the target of its task's start, whatever is in front when it runs:
// never into another application. When its target is not in front (or there was none) the text
// goes to the clipboard with the copy toast, and no card says the command ran.
TEST_F(LocalCommandsTest, ATextCommandTypesOnlyIntoTheTargetOfItsStart) {
  constexpr std::int32_t kEditor = 46011, kChat = 46012;
  struct Case {
    const char* name;
    bool with_target;  // the editor in front at the start; else none
    std::function<void(test::ScopedDesktop&)> after_start;
    bool typed;  // into the editor
  };
  const Case cases[] = {
      {"its target in front", true, [](test::ScopedDesktop&) {}, true},
      {"the chat in front", true, [](test::ScopedDesktop& d) { d->SetFrontmost(kChat); }, false},
      {"no target at the start", false, [](test::ScopedDesktop&) {}, false},
      // Taken over since the start: the text lands neither in a newer dictation's text nor
      // among the user's own keys.
      {"a newer recording began", true,
       [this](test::ScopedDesktop&) { ++handoff_.superseded, ++handoff_.epoch; }, false},
      {"the user typed into the target", true, [this](test::ScopedDesktop&) { ++handoff_.epoch; },
       false},
      {"the chat comes to the front as the keys are about to go out", true,
       [](test::ScopedDesktop& d) {
         // After the look at the front before the first run.
         auto looks = std::make_shared<int>(0);
         d->SetCallObserver([looks, &d](std::string_view call) {
           if (call == "Frontmost" && ++*looks == 1) d->SetFrontmost(kChat);
         });
       },
       false},
  };
  commands_ = {{"x", "text", "sign", "Best regards", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::ScopedDesktop desktop;
    desktop.AddApp(kChat, "com.example.chat", "chat draft");
    desktop.AddApp(kEditor, "com.example.editor", "> ");
    text::TextInput typing(*desktop, pauses_);
    test::FakeCards cards;
    copied_.clear();
    LocalCommands commands(*this, *this, handoff_, *this, cards, typing, *this);
    const std::optional<text::TextTarget> target =
        c.with_target ? commands.CaptureTarget() : std::nullopt;
    ASSERT_EQ(target.has_value(), c.with_target);
    const text::WriteGate gate = commands.GateFromNow();
    c.after_start(desktop);
    ASSERT_TRUE(commands.TryExecute("sign", target, gate));
    desktop->SetCallObserver(nullptr);
    EXPECT_TRUE(desktop.PostsTo(kChat).empty());
    EXPECT_EQ(desktop->FieldText(kChat), "chat draft");
    EXPECT_EQ(desktop->FieldText(kEditor), c.typed ? "> Best regards" : "> ");
    EXPECT_EQ(copied_,
              c.typed ? std::vector<std::string>{} : std::vector<std::string>{"Best regards"});
    std::vector<std::string> titles;
    for (const notification::CardOption& card : cards.Shown()) titles.push_back(card.title);
    EXPECT_EQ(titles,
              c.typed ? std::vector<std::string>{"本地指令已执行"} : std::vector<std::string>{});
  }
  EXPECT_EQ(leases_, released_);
}

TEST_F(LocalCommandsTest, RefusedLeaseTypesNothing) {
  commands_ = {{"x", "text", "sign", "t", true}};
  DictationWriteLease lease;  // the real lease, refusing once shutting down
  lease.MarkShuttingDown();
  test::LogCapture logs;
  LocalCommands commands(*this, lease, handoff_, *this, cards_, typing_, *this);
  ASSERT_TRUE(commands.TryExecute("sign", Front(), commands.GateFromNow()));
  EXPECT_TRUE(desktop_.PostsTo(editor_).empty());
  EXPECT_TRUE(logs.Contains("err=dictation text session expired")) << logs.Text();
}

}  // namespace
}  // namespace korvalune::core
