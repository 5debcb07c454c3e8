#include "core/text/typing.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <functional>
#include <utility>

#include "base/process.h"
#include "core/text/text_session.h"
#include "support/open_guard.h"
#include "text_fixture.h"

namespace korvalune::test {
namespace {

using core::text::DictationTextMutationOutcome;
using core::text::DictationTextSessionMode;
using core::text::DictationWriteGuard;
using core::text::ProcessTargetDictationTextSession;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

std::string Repeat(std::string_view s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

// ---- The typing primitive --------------------------------------------------------------------

using TypingTest = TextChannelTest;

TEST_F(TypingTest, TextIsPostedInRunsOf32CodePointsWithAPauseAfterEach) {
  desktop_.AddApp(kEditor, "com.example.editor");
  const std::string emoji33 = Repeat("😀", 33);
  const base::SteadyTime start = clock_.Now();
  ASSERT_FALSE(typing_.InsertTextAtPinnedTargetGuarded(emoji33, Front(), OpenGuard()));
  // Split by code points, not UTF-16 units: 32 emoji are 64 units in one event.
  EXPECT_THAT(desktop_.PostsTo(kEditor), ElementsAre(Repeat("😀", 32), "😀"));
  EXPECT_EQ(Field(kEditor), emoji33);
  EXPECT_EQ(clock_.Now() - start, std::chrono::milliseconds(8));
}

TEST_F(TypingTest, GuardRunsBeforeEveryRunAndStopsTheRest) {
  desktop_.AddApp(kEditor, "com.example.editor");
  const base::Error stop("stop");
  // Asked up front and before each run (and in the post itself): it refuses once the first run
  // stands.
  const DictationWriteGuard guard = [&] { return Field(kEditor).empty() ? base::Error() : stop; };
  base::Error err = typing_.InsertTextAtPinnedTargetGuarded(Repeat("a", 33), Front(), guard);
  EXPECT_TRUE(err.SameAs(stop));
  EXPECT_EQ(Field(kEditor), Repeat("a", 32));
}

TEST_F(TypingTest, EmptyTextCallsOnlyTheGuard) {
  desktop_.AddApp(kEditor, "com.example.editor");
  desktop_.SetTrusted(false);  // not even the permission is checked
  int calls = 0;
  EXPECT_FALSE(typing_.InsertTextAtPinnedTargetGuarded("", Front(), [&] {
    ++calls;
    return base::Error();
  }));
  EXPECT_EQ(calls, 1);
  EXPECT_FALSE(typing_.InsertTextAtPinnedTargetGuarded("", Front(), OpenGuard()));
  EXPECT_THAT(desktop_.PostsTo(kEditor), IsEmpty());
}

// Every replacement (at a target, the keyboard channel's commit and its tail rewrite) deletes only
// what follows the common prefix, cut back to a grapheme cluster. In a field that can be read, one
// Backspace at a time, each read back, so a cluster of several code points is deleted exactly,
// however many Backspaces it takes (here one per code point), then the new text; in one that
// cannot (a terminal), one Backspace per code point, and never across a cluster of several code
// points, which editors delete differently (refused: nothing sent).
const struct ReplaceCase {
  std::string old_text, new_text;
  std::optional<std::vector<std::string>> blind;  // into a terminal; none: refused
} kReplaceCases[] = {
    {"abc", "abc", {{}}},
    {"abc", "abd", {{"<BS>", "d"}}},
    {"abc", "ab", {{"<BS>"}}},
    {"a😀", "", {{"<BS>", "<BS>"}}},
    {"你好😀", "你好吗", {{"<BS>", "吗"}}},
    // e + combining acute becomes e + combining grave: the shared "e" is half a cluster.
    {"cafe\u0301 ok", "cafe\u0300 ok", std::nullopt},
    // A family emoji loses its last member: the sequence is one cluster, retyped whole.
    {"hi 👩\u200D👧\u200D👦", "hi 👩\u200D👧", std::nullopt},
    {"go 🇯🇵", "go 🇰🇷", std::nullopt},
    {"नमस्ते", "नमस्कार", std::nullopt},  // a conjunct is one cluster
    {"my goal dust off it",
     "my gold dust off it",
     {{"<BS>", "<BS>", "<BS>", "<BS>", "<BS>", "<BS>", "<BS>", "<BS>", "<BS>", "<BS>", "<BS>",
       "<BS>", "<BS>", "<BS>", "ld dust off it"}}},
};

// The posts of a replacement in a field that can be read: a Backspace per code point deleted (one
// each in the simulated field), each read back, then the new text.
std::vector<std::string> ReadablePosts(const ReplaceCase& c) {
  const core::text::ReplacePlan plan = core::text::PlanReplacement(c.old_text, c.new_text);
  std::vector<std::string> posts(static_cast<std::size_t>(plan.delete_runes), "<BS>");
  if (!plan.insert_text.empty()) posts.push_back(plan.insert_text);
  return posts;
}

// The field holds "user: " before and " :end" after what was typed, the caret after it.
void AddField(ScopedDesktop& desktop, std::string_view typed, bool terminal) {
  const std::string value = "user: " + std::string(typed) + " :end";
  const std::size_t caret = base::UTF16Length("user: " + std::string(typed));
  desktop.AddApp(kEditor, "com.example.editor", value, std::pair{caret, std::size_t{0}});
  if (terminal) desktop->SetFieldHidden(kEditor, true);
}

TEST_F(TypingTest, ReplaceDeletesOnlyWhatFollowsTheCommonPrefix) {
  enum class Kind { kSelectable, kReadOnlyKeys, kTerminal };
  const std::pair<Kind, const char*> kinds[] = {
      {Kind::kSelectable, "field: "},
      // An editor without the editable-text interface is corrected no differently.
      {Kind::kReadOnlyKeys, "field that cannot be selected: "},
      {Kind::kTerminal, "terminal: "},
  };
  for (const auto& [kind, label] : kinds) {
    for (const ReplaceCase& c : kReplaceCases) {
      SCOPED_TRACE(label + c.old_text + " -> " + c.new_text);
      const bool terminal = kind == Kind::kTerminal;
      ScopedDesktop desktop(clock_);
      core::text::TextInput typing(*desktop, pauses_);
      AddField(desktop, c.old_text, terminal);
      if (kind == Kind::kReadOnlyKeys) {
        platform::TextField f = *desktop->Field(kEditor);
        f.selection_settable = false;
        desktop->SetField(kEditor, f);
      }
      const base::Error err = typing.ReplaceTextAtPinnedTargetGuarded(c.old_text, c.new_text,
                                                                      FrontOf(typing), OpenGuard());
      if (terminal && !c.blind) {
        EXPECT_TRUE(base::Is(err, core::text::ErrDictationDeletionUnsafe())) << err.Message();
        EXPECT_THAT(desktop.PostsTo(kEditor), IsEmpty());
        EXPECT_EQ(desktop->FieldText(kEditor), "user: " + c.old_text + " :end");
        continue;
      }
      ASSERT_FALSE(err) << err.Message();
      EXPECT_EQ(desktop.PostsTo(kEditor), terminal ? *c.blind : ReadablePosts(c));
      EXPECT_EQ(desktop->FieldText(kEditor), "user: " + c.new_text + " :end");
      // Nothing of the program's stays selected.
      EXPECT_EQ(desktop->Field(kEditor).value_or(platform::TextField{}).sel_length, 0u);
      for (const platform::DesktopEvent& e : desktop->Log()) {
        EXPECT_NE(e.kind, platform::DesktopEventKind::kSelect) << "a selection was set";
      }
    }
  }
}

// Where the field can be read, each run is proven by it before anything else goes out: a
// character the application drops ends the typing there, with nothing typed after it and no
// Backspace that would count the missing character.
TEST_F(TypingTest, ACharacterTheFieldDropsEndsTheTypingThere) {
  desktop_.AddApp(kEditor, "com.example.editor", "abc");
  desktop_->DropTypedCharacters(kEditor, "👍");
  const std::string first_run = "今天我们用Linux测试👍" + Repeat("很", 19);  // 32 code points
  base::Error err = typing_.InsertTextAtPinnedTargetGuarded(first_run + "好", Front(), OpenGuard());
  EXPECT_TRUE(base::Is(err, core::text::ErrDictationTextNotAsTyped())) << err.Message();
  EXPECT_THAT(desktop_.PostsTo(kEditor), ElementsAre(first_run));
  // A correction of the text that does not stand as typed deletes nothing.
  err = typing_.ReplaceTextAtPinnedTargetGuarded("天气好", "天气不错", Front(), OpenGuard());
  EXPECT_TRUE(err);
  EXPECT_THAT(desktop_.PostsTo(kEditor), ElementsAre(first_run));
  EXPECT_EQ(Field(kEditor), "abc今天我们用Linux测试" + Repeat("很", 19));
}

// An HTML editor (a mail composer's) keeps a space at the end of its text as a no-break space
// and turns it back into a space once a character follows: the runs typed after the user's
// "> ", a run that ends in a space, and a correction's Backspaces all read as typed.
TEST_F(TypingTest, AFieldThatShowsItsLastSpaceAsANoBreakSpaceReadsAsTyped) {
  desktop_.AddApp(kEditor, "com.example.editor", ">\u00A0");
  desktop_->KeepSpacesAsHtmlEditors(kEditor);
  const std::string first = Repeat("很", 31) + " ";  // a run of 32 ending in a space
  base::Error err =
      typing_.InsertTextAtPinnedTargetGuarded(first + "天气好 ", Front(), OpenGuard());
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(Field(kEditor), "> " + Repeat("很", 31) + " 天气好\u00A0");
  err = typing_.ReplaceTextAtPinnedTargetGuarded("天气好 ", "天气不错", Front(), OpenGuard());
  EXPECT_FALSE(err) << err.Message();
  EXPECT_EQ(Field(kEditor), "> " + Repeat("很", 31) + " 天气不错");
}

// An application that puts a fast burst of keys in another order (LibreOffice, right after a
// change of the keyboard map): where the field shows exactly the run's characters in another
// order in the run's place, they are replaced by the run typed a character at a time, each
// proven; anything else (a character missing as well, the user's own input) ends the typing with
// nothing deleted.
TEST_F(TypingTest, ARunTheFieldPutsInAnotherOrderIsTypedAgainACharacterAtATime) {
  struct Case {
    const char* name;
    bool selectable;
    const char* dropped;
    std::vector<std::string> posts;  // after the first run
    std::string field;
    bool handed_off = false;  // the user's input comes as the run lands
  };
  const std::string run = "不错😀我们";
  const base::Error stop("stop");
  const Case cases[] = {
      {"removed by Backspaces",
       true,
       "",
       {"<BS>", "<BS>", "<BS>", "<BS>", "<BS>", "不", "错", "😀", "我", "们"},
       "abc不错😀我们好"},
      {"removed by Backspaces, a field that cannot be selected",
       false,
       "",
       {"<BS>", "<BS>", "<BS>", "<BS>", "<BS>", "不", "错", "😀", "我", "们"},
       "abc不错😀我们好"},
      {"a character missing too", true, "😀", {}, "abc们不错我"},
      {"the user's hand-off as the run lands", true, "", {}, "abc们不错😀我", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedDesktop desktop(clock_);
    core::text::TextInput typing(*desktop, pauses_);
    desktop.AddApp(kEditor, "com.example.editor", "abc");
    platform::TextField f = *desktop->Field(kEditor);
    f.selection_settable = c.selectable;
    desktop->SetField(kEditor, f);
    desktop->DropTypedCharacters(kEditor, c.dropped);
    desktop->ReorderTypedRuns(kEditor, 1);
    // The run, then a run of its own that the application keeps in order.
    const DictationWriteGuard guard = [&]() -> base::Error {
      if (c.handed_off && desktop->FieldText(kEditor) != "abc") return stop;
      return {};
    };
    base::Error err = typing.InsertTextAtPinnedTargetGuarded(run, FrontOf(typing), guard);
    if (c.handed_off) {
      EXPECT_TRUE(err.SameAs(stop)) << err.Message();
    } else if (err) {
      EXPECT_TRUE(base::Is(err, core::text::ErrDictationTextNotAsTyped())) << err.Message();
    } else {
      err = typing.InsertTextAtPinnedTargetGuarded("好", FrontOf(typing), OpenGuard());
      EXPECT_FALSE(err) << err.Message();
    }
    EXPECT_EQ(static_cast<bool>(err), c.posts.empty());
    std::vector<std::string> posts = {run};
    posts.insert(posts.end(), c.posts.begin(), c.posts.end());
    if (!c.posts.empty()) posts.push_back("好");
    EXPECT_EQ(desktop.PostsTo(kEditor), posts);
    EXPECT_EQ(desktop->FieldText(kEditor), c.field);
  }
}

TEST_F(TypingTest, AFieldThatDoesNotHoldWhatWasTypedLosesNothing) {
  struct Case {
    const char* name;
    std::string field;
    std::optional<std::pair<std::size_t, std::size_t>> selection;
    base::Duration apply_delay{};
  };
  const Case cases[] = {
      {"the user changed the typed text", "user: go 🇯🇵!", std::nullopt},
      {"the caret moved", "user: go 🇯🇵", std::pair{std::size_t{2}, std::size_t{0}}},
      {"a selection stands", "user: go 🇯🇵", std::pair{std::size_t{6}, std::size_t{4}}},
      {"the text is shorter than the part to delete", "🇵", std::nullopt},
      // The keys never reach the field: the read-back does not show the replacement.
      {"the replacement never shows", "user: go 🇯🇵", std::nullopt, std::chrono::hours(1)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedDesktop desktop(clock_);
    core::text::TextInput typing(*desktop, pauses_);
    desktop.AddApp(kEditor, "com.example.editor", c.field, c.selection);
    desktop->SetApplyDelay(c.apply_delay);
    const base::Error err =
        typing.ReplaceTextAtPinnedTargetGuarded("go 🇯🇵", "go 🇰🇷", FrontOf(typing), OpenGuard());
    // Nothing typed: the range is not ours; keys typed that never show: not as typed.
    EXPECT_TRUE(base::Is(err, c.apply_delay == base::Duration{}
                                  ? core::text::ErrDictationTextOwnershipLost()
                                  : core::text::ErrDictationTextNotAsTyped()))
        << err.Message();
    if (c.apply_delay == base::Duration{}) {
      EXPECT_THAT(desktop.PostsTo(kEditor), IsEmpty());
      EXPECT_EQ(desktop->FieldText(kEditor), c.field);
    }
  }
}

// A target that reads its keys late (a busy machine): a replacement right after the typing reads
// the field only once the typed text stands in it, and corrects that text.
TEST_F(TypingTest, AReplacementRightAfterTheTypingWaitsForTheTargetToReadItsKeys) {
  desktop_.AddApp(kEditor, "com.example.editor", "user: ");
  desktop_->SetApplyDelay(std::chrono::milliseconds(300));
  ASSERT_FALSE(typing_.InsertTextAtPinnedTargetGuarded("my goal dust", Front(), OpenGuard()));
  const base::Error err = typing_.ReplaceTextAtPinnedTargetGuarded("my goal dust", "my gold dust",
                                                                   Front(), OpenGuard());
  EXPECT_FALSE(err) << err.Message();
  desktop_->SetApplyDelay({});
  clock_.Advance(std::chrono::seconds(1));
  EXPECT_EQ(desktop_->FieldText(kEditor), "user: my gold dust");
}

// A field that stops answering while the writer reads it back (after a run's keys, after a
// correction's Backspace): each read waits out the accessibility bus's bound (5 s here) and
// answers nothing. The writer ends within the read-back's bound and reports it, never after a
// read per retry (minutes).
TEST_F(TypingTest, AFieldThatStopsAnsweringEndsTheWriterWithinItsBound) {
  struct Case {
    const char* name;
    const char* stalls_after;  // the desktop call after which the field stops answering
  };
  for (const Case c : {Case{"a run's proof", "PostUnicode"}, Case{"a correction", "PostKey"}}) {
    SCOPED_TRACE(c.name);
    ScopedDesktop desktop(clock_);
    core::text::TextInput typing(*desktop, pauses_);
    desktop.AddApp(kEditor, "com.example.editor", "user: ");
    const core::text::TextTarget target = FrontOf(typing);
    const bool correction = std::string_view(c.stalls_after) == "PostKey";
    if (correction) {
      ASSERT_FALSE(typing.InsertTextAtPinnedTargetGuarded("my goal dust", target, OpenGuard()));
    }
    bool stalled = false;
    desktop->SetCallObserver([&](std::string_view call) {
      if (call == c.stalls_after && !stalled) {
        stalled = true;
        desktop->SetFieldHidden(kEditor, true);
      }
      if (call == "Field" && stalled) env_.AdvanceClock(std::chrono::seconds(5));
    });
    const base::SteadyTime start = clock_.Now();
    const base::Error err =
        correction ? typing.ReplaceTextAtPinnedTargetGuarded("my goal dust", "my gold dust", target,
                                                             OpenGuard())
                   : typing.InsertTextAtPinnedTargetGuarded("今天天气不错", target, OpenGuard());
    desktop->SetCallObserver(nullptr);
    EXPECT_TRUE(stalled);
    EXPECT_TRUE(err) << "a field that stopped answering is no success";
    EXPECT_LT(clock_.Now() - start, std::chrono::seconds(15));
  }
}

// An application may apply a selection late: after the call answered (a browser, in its page's
// process; GTK 4), or even after the call answered false (a busy one). No correction relies on
// one: the user's key in the middle of a correction stops it, and the user's next key replaces
// nothing, whenever the application applies what it was asked.
TEST_F(TypingTest, NoSelectionOfTheProgramsStandsUnderTheUsersKey) {
  struct Case {
    const char* name;
    base::Duration selection_delay;
    bool answers_false;
  };
  const Case cases[] = {
      {"selections applied late", std::chrono::milliseconds(200), false},
      {"selections answered false and applied late", std::chrono::milliseconds(200), true},
      {"selections answered false and applied at once", {}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedDesktop desktop(clock_);
    core::text::TextInput typing(*desktop, pauses_);
    const std::string before = "user: my goal dust";
    desktop.AddApp(kEditor, "com.example.editor", before,
                   std::pair{base::UTF16Length(before), std::size_t{0}});
    desktop->SetSelectionDelay(c.selection_delay);
    desktop->AnswerSelectionsFalse(c.answers_false);
    // The user types "!" as the correction's first act reaches the application.
    bool user_typed = false;
    desktop->SetCallObserver([&](std::string_view call) {
      if ((call == "SetSelection" || call == "PostKey") && !std::exchange(user_typed, true)) {
        desktop->UserType("!");
      }
    });
    const DictationWriteGuard guard([&]() -> base::Error {
      return user_typed ? core::text::ErrDictationInputHandedOff() : base::Error();
    });
    const base::Error err = typing.ReplaceTextAtPinnedTargetGuarded("my goal dust", "my gold dust",
                                                                    FrontOf(typing), guard);
    desktop->SetCallObserver(nullptr);
    EXPECT_TRUE(user_typed);
    EXPECT_TRUE(base::Is(err, core::text::ErrDictationInputHandedOff())) << err.Message();
    // Whatever the application still had to apply, then the user's next key.
    clock_.Advance(std::chrono::seconds(1));
    const std::string left = desktop->FieldText(kEditor);
    EXPECT_TRUE(left.ends_with("!")) << left;
    desktop->UserType("?");
    EXPECT_EQ(desktop->FieldText(kEditor), left + "?") << "the user's key replaced a selection";
    desktop->SetSelectionDelay({});
    desktop->AnswerSelectionsFalse(false);
  }
}

// Nothing is typed into a password field, nor where the desktop cannot tell whether the field
// is one; each says which, so that the caller keeps the text only in the second case.
TEST_F(TypingTest, NothingIsTypedIntoAPasswordFieldOrOneThatCannotBeTold) {
  const struct {
    const char* name;
    std::function<void(platform::SimDesktop&)> make;
    const base::Error& want;
  } cases[] = {
      {"a password field", [](platform::SimDesktop& d) { d.SetSecretField(kEditor, true); },
       core::text::ErrDictationPasswordField()},
      {"a field the desktop cannot tell",
       [](platform::SimDesktop& d) { d.SetSecrecyUnknown(kEditor, true); },
       core::text::ErrDictationPasswordFieldUnknown()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedDesktop desktop(clock_);
    core::text::TextInput typing(*desktop, pauses_);
    desktop.AddApp(kEditor, "com.example.login", "secret");
    c.make(*desktop);
    EXPECT_TRUE(base::Is(
        typing.InsertTextAtPinnedTargetGuarded("hunter2", FrontOf(typing), OpenGuard()), c.want));
    EXPECT_TRUE(base::Is(
        typing.ReplaceTextAtPinnedTargetGuarded("cret", "cure", FrontOf(typing), OpenGuard()),
        c.want));
    ProcessTargetDictationTextSession s(typing, test::TargetInFront(typing));
    base::Result<core::text::DictationCursorAppendMutation> m =
        s.Append("", "my pin", false, OpenGuard());
    ASSERT_FALSE(m);
    EXPECT_TRUE(base::Is(m.error(), c.want)) << m.error().Message();
    EXPECT_THAT(desktop.PostsTo(kEditor), IsEmpty());
    EXPECT_EQ(desktop->FieldText(kEditor), "secret");
  }
}

// This program is never a target: with it in front, or nothing, there is nothing to capture,
// and a target that names it (captured by another way, a translation's) is never typed into.
TEST_F(TypingTest, NothingIsTypedWhenTheTargetIsThisProcessOrUnknown) {
  desktop_->SetFrontmost(desktop_->OwnPid());
  base::Result<core::text::TextTarget> front = typing_.CaptureTypingTarget();
  ASSERT_FALSE(front);
  EXPECT_TRUE(base::Is(front.error(), core::text::ErrDictationTextTargetChanged()));
  base::Result<core::text::TextTarget> own = core::text::CaptureTextTarget(*desktop_);
  ASSERT_TRUE(own) << own.error().Message();
  EXPECT_TRUE(base::Is(typing_.InsertTextAtPinnedTargetGuarded("x", *own, OpenGuard()),
                       core::text::ErrDictationFrozenTargetChanged()));
  EXPECT_TRUE(base::Is(typing_.ReplaceTextAtPinnedTargetGuarded("a", "b", *own, OpenGuard()),
                       core::text::ErrDictationFrozenTargetChanged()));
  desktop_->SetFrontmost(0);
  front = typing_.CaptureTypingTarget();
  ASSERT_FALSE(front);
  EXPECT_TRUE(base::Is(front.error(), core::text::ErrDictationTextTargetChanged()));
  for (const platform::DesktopEvent& e : desktop_->Log()) {
    EXPECT_NE(e.kind, platform::DesktopEventKind::kUnicode);
    EXPECT_NE(e.kind, platform::DesktopEventKind::kKey);
  }
  // The program is the desktop's own pid: on the simulated desktop an application whose
  // made-up pid is this test process's real one is an application like any other.
  const auto real = static_cast<std::int32_t>(::getpid());
  desktop_.AddApp(real, "com.example.notes");
  EXPECT_FALSE(typing_.InsertTextAtPinnedTargetGuarded("x", Front(), OpenGuard()));
  EXPECT_EQ(desktop_->FieldText(real), "x");
}

TEST_F(TypingTest, AFocusSwitchDuringTypingStopsBeforeTheNextRun) {
  desktop_.AddApp(kBrowser, "com.example.browser");
  desktop_.AddApp(kEditor, "com.example.editor");
  // The switch falls due during the pause after the first run.
  desktop_->SetFrontmostAt(clock_.Now() + std::chrono::milliseconds(2), kBrowser);
  base::Error err = typing_.InsertTextAtPinnedTargetGuarded(Repeat("b", 40), Front(), OpenGuard());
  EXPECT_TRUE(base::Is(err, core::text::ErrDictationFrozenTargetChanged()));
  EXPECT_EQ(Field(kEditor), Repeat("b", 32));
  EXPECT_EQ(Field(kBrowser), "");
}

TEST_F(TypingTest, ARelaunchedApplicationIsADifferentTarget) {
  desktop_.AddApp(kEditor, "com.example.editor");
  base::Result<core::text::TextTarget> t = typing_.CaptureTypingTarget();
  ASSERT_TRUE(t);
  desktop_->AddProcess({kEditor, t->process_creation_time + 5, "com.example.editor"});
  EXPECT_TRUE(base::Is(typing_.PostUnicodeTextToTargetGuarded("x", *t, OpenGuard()),
                       core::text::ErrDictationTextTargetChanged()));
  EXPECT_EQ(Field(kEditor), "");
}

TEST_F(TypingTest, PlatformFailuresAndMissingTrustGiveTheirTexts) {
  desktop_.AddApp(kEditor, "com.example.editor", "ab");
  desktop_->RejectPosts(true);
  EXPECT_EQ(typing_.InsertTextAtPinnedTargetGuarded("x", Front(), OpenGuard()).Message(),
            "macOS 发送语音输入文本失败");
  EXPECT_EQ(typing_.ReplaceTextAtPinnedTargetGuarded("ab", "a", Front(), OpenGuard()).Message(),
            "macOS 删除已写入语音输入文本失败");
  desktop_->RejectPosts(false);

  desktop_.SetTrusted(false);
  const std::string prefix = "macOS 需要在 系统设置 > 隐私与安全性 > 辅助功能 中允许 ";
  const std::string typing =
      typing_.InsertTextAtPinnedTargetGuarded("x", Front(), OpenGuard()).Message();
  EXPECT_EQ(typing.rfind(prefix, 0), 0u) << typing;
  EXPECT_THAT(typing, ::testing::EndsWith(" 控制电脑，才能把语音输入写入当前光标位置"));
  EXPECT_THAT(typing_.ReplaceTextAtPinnedTargetGuarded("ab", "c", Front(), OpenGuard()).Message(),
              ::testing::EndsWith("，才能替换语音输入文本"));
  ProcessTargetDictationTextSession session(typing_, test::TargetInFront(typing_));
  EXPECT_THAT(session.RewriteTail("ab", "ac", OpenGuard()).Message(),
              ::testing::EndsWith("，才能改写语音输入文本"));
  EXPECT_EQ(Field(kEditor), "ab");
}

TEST_F(TypingTest, PinnedTargetTakesNothingWhenAnotherProcessIsInFront) {
  desktop_.AddApp(kEditor, "com.example.editor", "hello wrld");
  base::Result<core::text::TextTarget> pinned = typing_.CaptureTypingTarget();
  ASSERT_TRUE(pinned);
  // The common prefix "w" stays: "rld" is deleted and "orld" typed.
  ASSERT_FALSE(typing_.ReplaceTextAtPinnedTargetGuarded("wrld", "world", *pinned, OpenGuard()));
  EXPECT_EQ(Field(kEditor), "hello world");
  EXPECT_THAT(desktop_.PostsTo(kEditor), ElementsAre("<BS>", "<BS>", "<BS>", "orld"));

  desktop_.AddApp(kBrowser, "com.example.browser", "keep");
  EXPECT_TRUE(base::Is(typing_.InsertTextAtPinnedTargetGuarded("!", *pinned, OpenGuard()),
                       core::text::ErrDictationFrozenTargetChanged()));
  EXPECT_TRUE(
      base::Is(typing_.ReplaceTextAtPinnedTargetGuarded("world", "earth", *pinned, OpenGuard()),
               core::text::ErrDictationFrozenTargetChanged()));
  EXPECT_EQ(Field(kEditor), "hello world");
  EXPECT_EQ(Field(kBrowser), "keep");
}

// A target is the application's top-level window in front at the capture, not the whole
// process: another window of it in front, or none told any more (its window closed), is a changed
// target; the pinned window back in front takes the text once.
TEST_F(TypingTest, AnotherWindowOfTheTargetProcessIsAnotherTarget) {
  constexpr std::uint64_t kWindowA = 0x1200007, kWindowB = 0x1400003;
  desktop_.AddApp(kEditor, "com.example.editor", "> ");
  desktop_->SetFrontmost(kEditor, kWindowA);
  const core::text::TextTarget pinned = Front();
  ASSERT_EQ(pinned.window, kWindowA);
  const struct Case {
    std::string name;
    std::uint64_t front_window;
    std::string message;
  } cases[] = {
      {"another window of the same process", kWindowB,
       "frontmost application identity differs: pid=40001/40001 "
       "created=1700000000040001/1700000000040001 window=20971523/18874375"},
      {"the pinned window closed", 0,
       "frontmost application identity differs: pid=40001/40001 "
       "created=1700000000040001/1700000000040001 window=0/18874375"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    desktop_->SetFrontmost(kEditor, c.front_window);
    EXPECT_EQ(core::text::ValidateTextTarget(*desktop_, pinned).Message(), c.message);
    EXPECT_TRUE(base::Is(typing_.InsertTextAtPinnedTargetGuarded("x", pinned, OpenGuard()),
                         core::text::ErrDictationFrozenTargetChanged()));
    EXPECT_TRUE(base::Is(typing_.ReplaceTextAtPinnedTargetGuarded("> ", "", pinned, OpenGuard()),
                         core::text::ErrDictationFrozenTargetChanged()));
    EXPECT_EQ(Field(kEditor), "> ");
  }
  desktop_->SetFrontmost(kEditor, kWindowA);
  ASSERT_FALSE(typing_.InsertTextAtPinnedTargetGuarded("x", pinned, OpenGuard()));
  EXPECT_EQ(Field(kEditor), "> x");
}

// A capture names one window with that window's object: another window of the process coming
// to the front between the look at the window and the one at its object gives the new window
// with its own object, never the first window with the other's object (which no check would
// ever find focused, so the dictation would lose its target for nothing).
TEST_F(TypingTest, AWindowSwitchDuringTheCaptureGivesTheNewWindowWithItsObject) {
  constexpr std::uint64_t kWindowA = 0x1200007, kWindowB = 0x1400003;
  desktop_.AddApp(kEditor, "com.example.editor", "A draft");
  desktop_->SetFrontmost(kEditor, kWindowA);
  const std::optional<platform::TextField> a = desktop_->Field(kEditor);
  ASSERT_TRUE(a.has_value());
  const platform::TextField b = AnotherField(*a, u"B draft");
  bool switched = false;
  desktop_->SetCallObserver([&](std::string_view call) {
    if (call != "Frontmost" || std::exchange(switched, true)) return;
    desktop_->SetFrontmost(kEditor, kWindowB);
    desktop_->SetField(kEditor, b);
  });
  base::Result<core::text::TextTarget> pinned = typing_.CaptureTypingTarget();
  desktop_->SetCallObserver(nullptr);
  ASSERT_TRUE(pinned) << pinned.error().Message();
  EXPECT_EQ(pinned->window, kWindowB);
  EXPECT_EQ(pinned->element, b.element);
  ASSERT_FALSE(typing_.InsertTextAtPinnedTargetGuarded("!", *pinned, OpenGuard()));
  EXPECT_EQ(Field(kEditor), "B draft!");
}

// Where the accessibility bus named the focused text object at the capture, that object is the
// target: another field of the same window focused is a changed target, and no key, selection
// or read-back reaches it; the pinned field focused again takes the text once.
TEST_F(TypingTest, AnotherFieldOfTheTargetWindowIsAnotherTarget) {
  desktop_.AddApp(kEditor, "com.example.editor", "hello world");
  const core::text::TextTarget pinned = Front();
  const std::optional<platform::TextField> mine = desktop_->Field(kEditor);
  ASSERT_TRUE(mine.has_value());
  ASSERT_EQ(pinned.element, mine->element);
  desktop_->SetField(kEditor, AnotherField(*mine, u"B draft world"));
  EXPECT_EQ(core::text::ValidateTextTarget(*desktop_, pinned).Message(),
            "focused text object differs");
  EXPECT_TRUE(base::Is(typing_.InsertTextAtPinnedTargetGuarded("x", pinned, OpenGuard()),
                       core::text::ErrDictationFrozenTargetChanged()));
  EXPECT_TRUE(
      base::Is(typing_.ReplaceTextAtPinnedTargetGuarded("world", "earth", pinned, OpenGuard()),
               core::text::ErrDictationFrozenTargetChanged()));
  EXPECT_EQ(Field(kEditor), "B draft world");
  EXPECT_TRUE(desktop_.PostsTo(kEditor).empty());

  desktop_->SetField(kEditor, *mine);
  ASSERT_FALSE(typing_.ReplaceTextAtPinnedTargetGuarded("world", "earth", pinned, OpenGuard()));
  EXPECT_EQ(Field(kEditor), "hello earth");
}

// ---- Process identity ---------------------------------------------------------------------

TEST(ProcessIdentity, StartTimeComesFromProcForALiveProcessOnly) {
  base::ProcessOptions options;
  options.argv = {"/bin/sleep", "5"};
  base::Result<std::unique_ptr<base::Process>> child = base::Process::Start(options);
  ASSERT_TRUE(child) << child.error().Message();
  const auto pid = static_cast<std::int32_t>((*child)->Pid());
  std::optional<std::uint64_t> own = platform::ProcessStartTimeMicros(getpid());
  std::optional<std::uint64_t> started = platform::ProcessStartTimeMicros(pid);
  ASSERT_TRUE(own && started);
  const auto now_us =
      static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(
                                     std::chrono::system_clock::now().time_since_epoch())
                                     .count());
  // The child started after this process and not in the future (one clock tick of slack).
  EXPECT_GE(*started + 10'000, *own);
  EXPECT_LE(*started, now_us + 10'000);
  EXPECT_EQ(platform::ProcessStartTimeMicros(pid), started);  // stable for the process's life
  (*child)->Kill();                                           // kills and reaps
  EXPECT_FALSE(platform::ProcessStartTimeMicros(pid));
  EXPECT_FALSE(platform::ProcessStartTimeMicros(0));
}

// ---- The keyboard-event session -------------------------------------------------------------

using KeyboardSessionTest = TextChannelTest;

TEST_F(KeyboardSessionTest, CommitRetypesOnlyWhatFollowsTheCommonPrefix) {
  for (const ReplaceCase& c : kReplaceCases) {
    SCOPED_TRACE(c.old_text + " -> " + c.new_text);
    ScopedDesktop desktop(clock_);
    core::text::TextInput typing(*desktop, pauses_);
    desktop.AddApp(kEditor, "com.example.editor");
    ProcessTargetDictationTextSession s(typing, test::TargetInFront(typing));
    ASSERT_TRUE(s.Append("", c.old_text, false, OpenGuard()) || c.old_text.empty());
    const core::text::DictationTextMutation done = s.Commit(c.new_text, OpenGuard());
    ASSERT_FALSE(done.err) << done.err.Message();
    std::vector<std::string> posts = desktop.PostsTo(kEditor);
    if (!c.old_text.empty()) posts.erase(posts.begin());  // the first write
    EXPECT_EQ(posts, ReadablePosts(c));
    EXPECT_EQ(desktop->FieldText(kEditor), c.new_text);
  }
}

// The target leaves the front between the session's check and the first key: nothing is
// typed and the write waits, as when the target was not in front to begin with; once it is
// back, the text follows whole.
TEST_F(KeyboardSessionTest, AFocusLostJustBeforeTheKeysHoldsTheWriteBack) {
  desktop_.AddApp(kBrowser, "com.example.browser", "chat");
  desktop_.AddApp(kEditor, "com.example.editor", "> ");
  ProcessTargetDictationTextSession s(typing_, test::TargetInFront(typing_));
  ASSERT_TRUE(s.Append("", "today", false, OpenGuard()));
  bool moved = false;
  const DictationWriteGuard away = [&]() -> base::Error {
    if (!std::exchange(moved, true)) desktop_->SetFrontmost(kBrowser);
    return {};
  };
  base::Result<core::text::DictationCursorAppendMutation> m =
      s.Append("today", "today the weather", false, away);
  ASSERT_FALSE(m);
  EXPECT_TRUE(base::Is(m.error(), core::text::ErrDictationTargetNotInFront()))
      << m.error().Message();
  EXPECT_EQ(Field(kEditor), "> today");
  EXPECT_EQ(Field(kBrowser), "chat");

  desktop_->SetFrontmost(kEditor);
  ASSERT_TRUE(s.Append("today", "today the weather", false, OpenGuard()));
  ASSERT_FALSE(s.Commit("today the weather is fine", OpenGuard()).err);
  EXPECT_EQ(Field(kEditor), "> today the weather is fine");
  EXPECT_EQ(Field(kBrowser), "chat");
}

// While the key is held, another window of the target's application in front holds the text
// back as another application does; the pinned window back in front takes it whole.
TEST_F(KeyboardSessionTest, AnotherWindowOfTheTargetHoldsTheWriteBack) {
  constexpr std::uint64_t kWindowA = 0x1200007, kWindowB = 0x1400003;
  desktop_.AddApp(kEditor, "com.example.editor", "> ");
  desktop_->SetFrontmost(kEditor, kWindowA);
  ProcessTargetDictationTextSession s(typing_, test::TargetInFront(typing_));
  ASSERT_TRUE(s.Append("", "today", false, OpenGuard()));
  desktop_->SetFrontmost(kEditor, kWindowB);
  base::Result<core::text::DictationCursorAppendMutation> m =
      s.Append("today", "today the weather", false, OpenGuard());
  ASSERT_FALSE(m);
  EXPECT_TRUE(base::Is(m.error(), core::text::ErrDictationTargetNotInFront()))
      << m.error().Message();
  EXPECT_EQ(Field(kEditor), "> today");

  desktop_->SetFrontmost(kEditor, kWindowA);
  ASSERT_TRUE(s.Append("today", "today the weather", false, OpenGuard()));
  ASSERT_FALSE(s.Commit("today the weather is fine", OpenGuard()).err);
  EXPECT_EQ(Field(kEditor), "> today the weather is fine");
}

// While the key is held, another field of the target's window focused holds the text back as
// another window does; the pinned field focused again takes it whole.
TEST_F(KeyboardSessionTest, AnotherFieldOfTheTargetHoldsTheWriteBack) {
  desktop_.AddApp(kEditor, "com.example.editor", "> ");
  ProcessTargetDictationTextSession s(typing_, test::TargetInFront(typing_));
  ASSERT_TRUE(s.Append("", "today", false, OpenGuard()));
  const std::optional<platform::TextField> mine = desktop_->Field(kEditor);
  ASSERT_TRUE(mine.has_value());
  desktop_->SetField(kEditor, AnotherField(*mine, u"B draft"));
  base::Result<core::text::DictationCursorAppendMutation> m =
      s.Append("today", "today the weather", false, OpenGuard());
  ASSERT_FALSE(m);
  EXPECT_TRUE(base::Is(m.error(), core::text::ErrDictationTargetNotInFront()))
      << m.error().Message();
  EXPECT_EQ(Field(kEditor), "B draft");

  desktop_->SetField(kEditor, *mine);
  ASSERT_TRUE(s.Append("today", "today the weather", false, OpenGuard()));
  ASSERT_FALSE(s.Commit("today the weather is fine", OpenGuard()).err);
  EXPECT_EQ(Field(kEditor), "> today the weather is fine");
}

// A browser's tab switch that its field does not tell: the field of the tab no longer shown
// still says it has the focus, while the application names the new tab's field focused, or
// takes the old tab's document out of its tree. Either holds the text back as another field
// does, and tab 2 takes nothing; the first tab shown again takes the text whole.
TEST_F(KeyboardSessionTest, ATabSwitchTheFieldDoesNotTellHoldsTheWriteBack) {
  const struct Case {
    std::string name;
    bool announced;  // the application names tab 2's field focused
    bool left_tree;  // tab 1's document leaves the application's tree
  } cases[] = {
      {"the application names tab 2's field focused", true, false},
      {"tab 1's document leaves the tree", false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedDesktop desktop(clock_);
    core::text::TextInput typing(*desktop, pauses_);
    desktop.AddApp(kBrowser, "com.example.browser", "> ");
    // A followed application: it named its focus before the press.
    desktop->AnnounceFocus(kBrowser, desktop->FocusedElement(kBrowser));
    ProcessTargetDictationTextSession s(typing, test::TargetInFront(typing));
    ASSERT_TRUE(s.Append("", "today", false, OpenGuard()));
    const std::optional<platform::TextField> tab1 = desktop->Field(kBrowser);
    ASSERT_TRUE(tab1.has_value());

    desktop->KeepFocusedState(tab1->element, true);
    const platform::TextField tab2 = AnotherField(*tab1, u"tab 2 draft");
    desktop->SetField(kBrowser, tab2);
    if (c.announced) desktop->AnnounceFocus(kBrowser, tab2.element);
    desktop->SetLeftTree(tab1->element, c.left_tree);
    base::Result<core::text::DictationCursorAppendMutation> m =
        s.Append("today", "today the weather", false, OpenGuard());
    ASSERT_FALSE(m);
    EXPECT_TRUE(base::Is(m.error(), core::text::ErrDictationTargetNotInFront()))
        << m.error().Message();
    EXPECT_EQ(desktop->FieldText(kBrowser), "tab 2 draft");
    EXPECT_THAT(desktop.PostsTo(kBrowser), ElementsAre("today"));

    desktop->SetField(kBrowser, *tab1);
    desktop->KeepFocusedState(tab1->element, false);
    if (c.announced) desktop->AnnounceFocus(kBrowser, tab1->element);
    desktop->SetLeftTree(tab1->element, false);
    ASSERT_TRUE(s.Append("today", "today the weather", false, OpenGuard()));
    ASSERT_FALSE(s.Commit("today the weather is fine", OpenGuard()).err);
    EXPECT_EQ(desktop->FieldText(kBrowser), "> today the weather is fine");
  }
}

// Where no field is known (a browser whose pages are not on the accessibility bus, a terminal),
// the window's title tells its tabs apart: it is pinned at the press, and a title change
// between two runs holds the text back as another window does; the title back takes the text
// whole. Where the field is known, the title plays no part (a page may show what is typed in
// its title).
TEST_F(KeyboardSessionTest, WithoutAFieldTheWindowTitleTellsTheTabsApart) {
  constexpr std::uint64_t kWindow = 0x1200007;
  const struct Case {
    std::string name;
    bool field_known;
  } cases[] = {{"no field known", false}, {"the field known", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedDesktop desktop(clock_);
    core::text::TextInput typing(*desktop, pauses_);
    if (c.field_known) {
      desktop.AddApp(kBrowser, "com.example.browser", "> ");
    } else {
      desktop.AddTerminal(kBrowser, "com.example.browser", "> ");
    }
    desktop->SetFrontmost(kBrowser, kWindow);
    desktop->SetWindowTitle(kWindow, "Inbox - Browser");
    const std::optional<core::text::TextTarget> pressed = test::TargetInFront(typing);
    ASSERT_TRUE(pressed.has_value());
    EXPECT_EQ(pressed->Pinned(), c.field_known ? "field" : "window and title");
    ProcessTargetDictationTextSession s(typing, pressed);
    ASSERT_TRUE(s.Append("", "today", false, OpenGuard()));

    desktop->SetWindowTitle(kWindow, "Tab 2 - Browser");
    if (c.field_known) {
      EXPECT_FALSE(core::text::ValidateTextTarget(*desktop, *pressed));
      ASSERT_TRUE(s.Append("today", "today the weather", false, OpenGuard()));
      ASSERT_FALSE(s.Commit("today the weather is fine", OpenGuard()).err);
      EXPECT_EQ(desktop->FieldText(kBrowser), "> today the weather is fine");
      continue;
    }
    EXPECT_EQ(core::text::ValidateTextTarget(*desktop, *pressed).Message(), "window title differs");
    base::Result<core::text::DictationCursorAppendMutation> m =
        s.Append("today", "today the weather", false, OpenGuard());
    ASSERT_FALSE(m);
    EXPECT_TRUE(base::Is(m.error(), core::text::ErrDictationTargetNotInFront()))
        << m.error().Message();
    EXPECT_THAT(desktop.PostsTo(kBrowser), ElementsAre("today"));
    // The keys themselves are refused for another title, whatever checked before.
    platform::KeyTarget keys(kBrowser, kWindow, 0, "Inbox - Browser");
    EXPECT_FALSE(desktop->PostUnicode(keys, u"x"));

    desktop->SetWindowTitle(kWindow, "Inbox - Browser");
    ASSERT_TRUE(s.Append("today", "today the weather", false, OpenGuard()));
    ASSERT_FALSE(s.Commit("today the weather is fine", OpenGuard()).err);
    EXPECT_EQ(desktop->FieldText(kBrowser), "> today the weather is fine");
  }
}

TEST_F(KeyboardSessionTest, MixedScriptDictationWithACorrectionEndsExact) {
  desktop_.AddApp(kEditor, "com.example.editor", "备注：");
  ProcessTargetDictationTextSession s(typing_, test::TargetInFront(typing_));
  base::Result<core::text::DictationCursorAppendMutation> m =
      s.Append("", "今天和 Alice 开会", false, OpenGuard());
  ASSERT_TRUE(m) << m.error().Message();
  EXPECT_EQ(m->mode, "prefix_append");
  m = s.Append("今天和 Alice 开会", "今天和 Alice 开会讨论 Q3 计划 🚀", false, OpenGuard());
  ASSERT_TRUE(m);
  EXPECT_EQ(m->delta, "讨论 Q3 计划 🚀");
  // A window that corrects what is written leaves it for the release pass.
  m = s.Append("今天和 Alice 开会讨论 Q3 计划 🚀", "今天和 Alicia 开会讨论 Q3 计划 🚀", false,
               OpenGuard());
  ASSERT_TRUE(m);
  EXPECT_EQ(m->mode, "deferred_correction");
  EXPECT_EQ(m->delta, "");
  ASSERT_FALSE(s.Freeze());
  ASSERT_FALSE(s.RewriteTail("今天和 Alice 开会讨论 Q3 计划 🚀", "今天和 Alicia 开会讨论 Q3 计划 🚀👍",
                             OpenGuard()));
  const core::text::DictationTextMutation done =
      s.Commit("今天和 Alicia 开会讨论 Q3 计划 🚀👍", OpenGuard());
  ASSERT_FALSE(done.err) << done.err.Message();
  EXPECT_EQ(done.result.outcome, DictationTextMutationOutcome::kCommitted);
  const std::u16string expected = u"备注：今天和 Alicia 开会讨论 Q3 计划 \U0001F680\U0001F44D";
  EXPECT_EQ(desktop_->Field(kEditor)->value, expected);
  EXPECT_EQ(Selection(kEditor), (std::pair<std::size_t, std::size_t>{expected.size(), 0}));
}

TEST_F(KeyboardSessionTest, RewriteTailKeepsTheCommonPrefix) {
  for (const ReplaceCase& c : kReplaceCases) {
    if (c.old_text.empty() || c.new_text.empty()) continue;
    SCOPED_TRACE(c.old_text + " -> " + c.new_text);
    ScopedDesktop desktop(clock_);
    core::text::TextInput typing(*desktop, pauses_);
    desktop.AddApp(kEditor, "com.example.editor");
    ProcessTargetDictationTextSession s(typing, test::TargetInFront(typing));
    ASSERT_TRUE(s.Append("", c.old_text, false, OpenGuard()));
    ASSERT_FALSE(s.RewriteTail(c.old_text, c.new_text, OpenGuard()));
    std::vector<std::string> posts = desktop.PostsTo(kEditor);
    posts.erase(posts.begin());  // the first write
    EXPECT_EQ(posts, ReadablePosts(c));
    EXPECT_EQ(desktop->FieldText(kEditor), c.new_text);
    EXPECT_EQ(s.Text(), c.new_text);
  }
}

TEST_F(KeyboardSessionTest, RewriteTailNeverDeletesInAnotherProcess) {
  for (const bool frozen : {false, true}) {
    SCOPED_TRACE(frozen ? "after the freeze" : "before the freeze");
    ScopedDesktop desktop(clock_);
    core::text::TextInput typing(*desktop, pauses_);
    desktop.AddApp(kBrowser, "com.example.browser", "url");
    desktop.AddApp(kEditor, "com.example.editor");
    ProcessTargetDictationTextSession s(typing, test::TargetInFront(typing));
    ASSERT_TRUE(s.Append("", "hello wrld", false, OpenGuard()));
    if (frozen) {
      ASSERT_FALSE(s.Freeze());
    }
    desktop->SetFrontmost(kBrowser);
    base::Error err = s.RewriteTail("hello wrld", "hello world", OpenGuard());
    if (frozen) {
      EXPECT_TRUE(core::text::ErrorsIsTargetChanged(err)) << err.Message();
    } else {
      EXPECT_TRUE(base::Is(err, core::text::ErrDictationTargetNotInFront())) << err.Message();
    }
    EXPECT_EQ(desktop->FieldText(kBrowser), "url");
    EXPECT_EQ(desktop->FieldText(kEditor), "hello wrld");
    EXPECT_EQ(s.Text(), "hello wrld");
    // Back in front, the correction goes where the text is, and later appends too.
    desktop->SetFrontmost(kEditor);
    ASSERT_FALSE(s.RewriteTail("hello wrld", "hello world", OpenGuard()));
    EXPECT_EQ(desktop->FieldText(kEditor), "hello world");
    EXPECT_TRUE(s.Freeze().ok());
  }
}

TEST_F(KeyboardSessionTest, FreezeWithoutAWritePinsTheFrontmostProcess) {
  desktop_.AddApp(kBrowser, "com.example.browser");
  desktop_.AddApp(kEditor, "com.example.editor");
  ProcessTargetDictationTextSession s(typing_, test::TargetInFront(typing_));
  ASSERT_FALSE(s.Freeze());
  desktop_->SetFrontmost(kBrowser);
  core::text::DictationTextMutation r = s.Commit("hello", OpenGuard());
  EXPECT_TRUE(base::Is(r.err, core::text::ErrDictationFrozenTargetChanged()));
  EXPECT_EQ(r.result.outcome, DictationTextMutationOutcome::kNotApplied);
  EXPECT_EQ(Field(kBrowser), "");
  // A failed commit leaves the session open; with its target back in front it goes through.
  desktop_->SetFrontmost(kEditor);
  r = s.Commit("hello", OpenGuard());
  ASSERT_FALSE(r.err);
  EXPECT_EQ(Field(kEditor), "hello");
  EXPECT_EQ(Field(kBrowser), "");
}

// A channel opened with nothing it may type into in front (this program) has no target: it
// types into no process that comes to the front later, and its freeze fails for good.
TEST_F(KeyboardSessionTest, WithoutATargetAtThePressNothingIsTyped) {
  desktop_->SetFrontmost(desktop_->OwnPid());
  ProcessTargetDictationTextSession s(typing_, test::TargetInFront(typing_));
  EXPECT_FALSE(s.WriteTarget());
  desktop_.AddApp(kEditor, "com.example.editor");
  base::Result<core::text::DictationCursorAppendMutation> m = s.Append("", "x", false, OpenGuard());
  ASSERT_FALSE(m);
  EXPECT_TRUE(base::Is(m.error(), core::text::ErrDictationTargetNotInFront()));
  EXPECT_TRUE(base::Is(s.Freeze(), core::text::ErrDictationFrozenTargetChanged()));
  EXPECT_TRUE(base::Is(s.Freeze(), core::text::ErrDictationFrozenTargetChanged()));
  EXPECT_FALSE(s.Append("", "x", false, OpenGuard()));
  EXPECT_TRUE(
      base::Is(s.Commit("x", OpenGuard()).err, core::text::ErrDictationFrozenTargetChanged()));
  EXPECT_THAT(desktop_.PostsTo(kEditor), IsEmpty());
}

// One target per dictation: the process in front when the channel opened (the key press).
// When another process is in front at the first write, or later, appends and rewrites wait and
// type nothing anywhere; back in front, the text follows from what the target holds; the
// freeze pins that process and the final commit touches nothing else. Whether the text had
// begun when the focus moved makes no difference.
TEST_F(KeyboardSessionTest, EveryWriteGoesToTheProcessInFrontAtThePress) {
  for (const bool typed_before_the_move : {false, true}) {
    SCOPED_TRACE(typed_before_the_move ? "moved after the first write" : "moved before any write");
    ScopedDesktop desktop(clock_);
    core::text::TextInput typing(*desktop, pauses_);
    desktop.AddApp(kBrowser, "com.example.browser", "chat draft");
    desktop.AddApp(kEditor, "com.example.editor", "> ");
    ProcessTargetDictationTextSession s(typing, test::TargetInFront(typing));
    std::string written;
    if (typed_before_the_move) {
      ASSERT_TRUE(s.Append("", "one", false, OpenGuard()));
      written = "one";
    }
    desktop->SetFrontmost(kBrowser);
    base::Result<core::text::DictationCursorAppendMutation> m =
        s.Append(written, "one two", false, OpenGuard());
    ASSERT_FALSE(m);
    EXPECT_TRUE(base::Is(m.error(), core::text::ErrDictationTargetNotInFront()));
    if (typed_before_the_move) {
      EXPECT_TRUE(base::Is(s.RewriteTail("one", "won", OpenGuard()),
                           core::text::ErrDictationTargetNotInFront()));
    }
    EXPECT_EQ(s.Text(), written);
    desktop->SetFrontmost(kEditor);
    ASSERT_TRUE(s.Append(written, "one two three", false, OpenGuard()));
    EXPECT_EQ(desktop->FieldText(kEditor), "> one two three");
    // Frozen with the browser in front, the pin is still the editor.
    desktop->SetFrontmost(kBrowser);
    ASSERT_FALSE(s.Freeze());
    core::text::DictationTextMutation r = s.Commit("one, two, three", OpenGuard());
    EXPECT_TRUE(base::Is(r.err, core::text::ErrDictationFrozenTargetChanged()));
    desktop->SetFrontmost(kEditor);
    r = s.Commit("one, two, three", OpenGuard());
    ASSERT_FALSE(r.err) << r.err.Message();
    EXPECT_EQ(desktop->FieldText(kEditor), "> one, two, three");
    EXPECT_EQ(desktop->FieldText(kBrowser), "chat draft");
    EXPECT_THAT(desktop.PostsTo(kBrowser), IsEmpty());
  }
}

TEST_F(KeyboardSessionTest, CommitAndClosedSessions) {
  desktop_.AddApp(kEditor, "com.example.editor");
  ProcessTargetDictationTextSession s(typing_, test::TargetInFront(typing_));
  ASSERT_FALSE(s.Begin("", OpenGuard()).err);  // types nothing
  EXPECT_THAT(desktop_.PostsTo(kEditor), IsEmpty());
  ASSERT_FALSE(s.Update("same", OpenGuard()).err);
  core::text::DictationTextMutation r = s.Commit("same", OpenGuard());
  ASSERT_FALSE(r.err);
  EXPECT_EQ(r.result,
            (core::text::DictationTextMutationResult{DictationTextSessionMode::kCursor,
                                                     DictationTextMutationOutcome::kCommitted,
                                                     core::VoiceInputOutcome::kApplied}));
  EXPECT_THAT(desktop_.PostsTo(kEditor), ElementsAre("same"));  // the commit sent nothing

  ProcessTargetDictationTextSession abandoned(typing_, test::TargetInFront(typing_));
  ASSERT_FALSE(abandoned.Abandon());
  for (const core::text::DictationTextMutation& m :
       {s.Update("x", OpenGuard()), abandoned.Update("x", OpenGuard()),
        abandoned.Begin("x", OpenGuard()), abandoned.Commit("x", OpenGuard())}) {
    EXPECT_TRUE(base::Is(m.err, core::text::ErrDictationTextSessionExpired()));
    EXPECT_EQ(m.result.outcome, DictationTextMutationOutcome::kNotApplied);
  }
  EXPECT_TRUE(base::Is(abandoned.Freeze(), core::text::ErrDictationTextSessionExpired()));
  EXPECT_EQ(Field(kEditor), "same");
}

TEST(DictationStreamAppend, DecisionsAtTheCursor) {
  struct Case {
    std::string written, next;
    bool boundary;
    std::string delta, written_after, mode;
    int common, anchor;
  };
  const Case cases[] = {
      {"", "你好", false, "你好", "你好", "prefix_append", 0, 0},
      {"你好", "你好世界", false, "世界", "你好世界", "prefix_append", 2, 0},
      {"你好", "您好世界", false, "", "你好", "deferred_correction", 0, 0},
      {"world", "hello world again", true, " again", "world again", "committed_boundary_append", 0,
       5},
      {"world", "hello world again", false, "", "world", "deferred_correction", 0, 0},
      {"ab", "ab cd ab ef", true, " cd ab ef", "ab cd ab ef", "prefix_append", 2, 0},
      {"ab", "x ab y ab z", true, "", "ab", "deferred_correction", 0, 0},  // twice: ambiguous
      {"ab", "x ab", true, "", "ab", "deferred_correction", 0, 0},         // nothing follows
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.written + " | " + c.next);
    const core::text::DictationCursorAppendMutation m =
        core::text::DecideDictationStreamAppend(c.written, c.next, c.boundary);
    EXPECT_EQ(m.delta, c.delta);
    EXPECT_EQ(m.written, c.written_after);
    EXPECT_EQ(m.mode, c.mode);
    EXPECT_EQ(m.common_prefix_runes, c.common);
    EXPECT_EQ(m.anchor_runes, c.anchor);
  }
}

}  // namespace
}  // namespace korvalune::test
