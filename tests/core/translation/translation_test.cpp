// Translations end to end against a companion bridge on 127.0.0.1: the request on the wire,
// the reply rules, time-out and cancel, the cards, spoken delivery into the application that
// was in front when the recording started, and the screenshot flow.
#include "core/translation/translation.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <thread>

#include "base/context.h"
#include "base/format.h"
#include "base/json.h"
#include "core/shared/permission_registry.h"
#include "core/shared/testing/fake_cards.h"
#include "core/text/dictation_write_lease.h"
#include "support/fake_bridge.h"
#include "support/log_capture.h"
#include "support/sleep_hook_clock.h"
#include "support/wait.h"

namespace korvalune::core {
namespace {

using notification::CardOption;
using namespace std::chrono_literals;

// A desktop with one text field per application and a frontmost application, serving the
// translation as the text layer does: the target is captured at the start of a recording and
// must still be in front, and the delivery still the newest, when the text is typed.
class ScriptedTextChannel : public TranslationTextChannel {
 public:
  // An application is known by process id and start time together, so a relaunch that gets the
  // same id counts as another one. A process id of 0 means nothing is in front.
  void SetFrontmost(std::uint32_t pid, std::uint64_t started) {
    std::lock_guard lock(mu_);
    front_ = {pid, started};
  }
  std::string Field(std::uint32_t pid) {
    std::lock_guard lock(mu_);
    // Indexing the map adds an empty field for an unknown process, so a field nobody typed into
    // reads as "".
    return fields_[pid];
  }
  void SetSelection(base::Result<std::string> selection) {
    std::lock_guard lock(mu_);
    selection_ = std::move(selection);
  }
  // This and FailTyping write without taking mu_, so call them before another thread uses the
  // channel.
  void RefuseLease() { refuse_lease_ = true; }
  void FailTyping(base::Error err) { typing_error_ = std::move(err); }

  // A missing target does not fail here: the error travels in the context and comes out when the
  // text is to be inserted, as the translation is still wanted by then.
  VoiceTranslationDeliveryContext BeginVoiceTranslationDelivery() override {
    std::lock_guard lock(mu_);
    VoiceTranslationDeliveryContext d;
    // Raised even when no application is in front, so any new recording makes the earlier contexts
    // stale.
    d.generation = ++generation_;
    if (front_.first == 0) {
      d.capture_err = base::Error("frontmost macOS application identity is unavailable");
      return d;
    }
    d.target = {"darwin", 0, front_.first, 0, front_.second, ""};
    return d;
  }

  // The checks run in a fixed order: lease, generation, capture error, target, frontmost
  // application, typing error. The first that fails decides the error, and the text is added to
  // the field after all of them have passed.
  base::Error InsertVoiceTranslationForDelivery(const VoiceTranslationDeliveryContext& d,
                                                std::string_view text) override {
    if (refuse_lease_) return ErrDictationTextSessionExpired();
    std::lock_guard lock(mu_);
    // Generations start at 1, so 0 marks a context that did not come from
    // BeginVoiceTranslationDelivery. With two recordings begun, the context holding 1 is refused
    // once generation_ is 2.
    if (d.generation == 0 || d.generation != generation_) return ErrVoiceTranslationSuperseded();
    if (d.capture_err)
      return base::Errorf("capture voice translation input target: %w", d.capture_err);
    if (!d.target.Valid())
      return base::Error("voice translation input target identity is incomplete");
    if (d.target.process_id != front_.first || d.target.process_creation_time != front_.second) {
      // Wrapping with %w keeps the sentinel in the error chain, so a caller can still recognise a
      // changed target whatever text is around it.
      return base::Errorf("%w: %v", ErrVoiceTranslationTargetChanged(),
                          base::Error("frontmost application identity differs"));
    }
    if (typing_error_) return typing_error_;
    fields_[front_.first] += text;
    return {};
  }

  base::Result<std::string> ReadSelectedText() override {
    std::lock_guard lock(mu_);
    return selection_;
  }

 private:
  std::mutex mu_;
  std::pair<std::uint32_t, std::uint64_t> front_{0, 0};
  std::map<std::uint32_t, std::string> fields_;
  std::uint64_t generation_ = 0;
  base::Result<std::string> selection_ = std::string();
  bool refuse_lease_ = false;
  base::Error typing_error_;
};

// The cards of a translation close at once unless a test holds them; a translation never
// streams or updates a card: those calls fail the test.
void ForbidLiveCards(test::FakeCards& cards) {
  cards.SetLiveUpdates(false);
  cards.SetUpdateWorks(false);
  cards.SetFinalUpdateWorks(false);
  // ADD_FAILURE records the failure and lets the call go on, so a forbidden call shows up without
  // cutting the translation short.
  cards.Observe([](const test::CardCall& c) {
    if (c.op == "stream") ADD_FAILURE() << "a translation streamed a card";
    if (c.op == "update" || c.op == "final") ADD_FAILURE() << "a translation updated a card";
    if (c.op == "status") ADD_FAILURE() << "a translation updated a card's status";
    if (c.op == "release") ADD_FAILURE() << "a translation released a live card";
  });
}

// The content type stays JSON even for bodies such as "<html>", so those cases reach the parser
// and do not depend on the header.
test::ChatReply JsonReply(int status, std::string body) {
  test::ChatReply r;
  r.status = status;
  r.content_type = "application/json";
  r.pieces = {std::move(body)};
  return r;
}

// Builds the smallest reply that holds a translation, choices[0].message.content. Encoding it as
// JSON lets the content contain line breaks and quotes.
std::string ContentReply(std::string_view content) {
  base::Json j = {{"choices", base::Json::array({{{"message", {{"content", content}}}}})}};
  return base::EncodeJSON(j);
}

// The fixture stands in for the App's side: the settings, the texts, the permission guides, the
// region capture and the bridge on 127.0.0.1.
class TranslationTest : public ::testing::Test,
                        public TranslationSettings,
                        public CopySource,
                        public TranslationPermissionGuides,
                        public ScreenRegionCapture,
                        public TranslationBridge {
 protected:
  // The clipboard lambda uses mu_ and the clipboard fields, which are declared after clipboard_.
  // That works because it touches them when called, not while the fixture is being built.
  TranslationTest()
      : clipboard_(SetClipboardTextHook.Replace([this](std::string_view text) -> base::Error {
          std::lock_guard lock(mu_);
          if (clipboard_fails_) return base::Error("pasteboard refused");
          clipboard_text_ = std::string(text);
          return {};
        })) {
    ForbidLiveCards(cards_);
    // Pauses are noted and return at once, so tests can compare the requested lengths without
    // waiting for them.
    pauses_.sleep = [this](base::Duration d) {
      std::lock_guard lock(mu_);
      sleeps_.push_back(d);
    };
    // Voice uses the source and target pair, zh to en; selections go en to ja and screenshots ko
    // to zh. The three differ, so a translation that picks the wrong pair shows in its prompt.
    settings_.source_language = "zh";
    settings_.target_language = "en";
    settings_.selected_text = {"en", "ja"};
    settings_.screenshot = {"ko", "zh"};
  }

  // Returns a copy taken under the lock. Code that already holds mu_ must not call into the
  // translation, since the mutex is not recursive.
  config::TranslationConfig CurrentTranslationConfig() const override {
    std::lock_guard lock(mu_);
    return settings_;
  }
  product::CopySet Copy() const override {
    std::lock_guard lock(mu_);
    return product::Copy(english_ ? "en-US" : "zh-CN");
  }
  void ShowAccessibilityGuideForError(const base::Error& e) override {
    std::lock_guard lock(mu_);
    accessibility_guides_.push_back(e.Message());
  }
  void ShowScreenRecordingGuideForError(const base::Error& e) override {
    std::lock_guard lock(mu_);
    screen_guides_.push_back(e.Message());
  }
  base::Result<std::string> TakeScreenshotRegion(const base::Context&) override {
    std::lock_guard lock(mu_);
    // Counted before the result is known, so a failing capture counts as an attempt as well.
    ++captures_;
    return capture_;
  }
  // An error set by the test wins, then a replaced endpoint, then the fake bridge. The token is
  // the bridge's own even with a replaced endpoint, which lets a test look for it in error texts.
  base::Result<agent::MavlinEndpoint> EnsureBridge(base::Duration wait) override {
    EXPECT_EQ(wait, 20s);
    if (bridge_error_) return std::unexpected(bridge_error_);
    if (!endpoint_.empty()) return agent::MavlinEndpoint{endpoint_, bridge_.Token()};
    return agent::MavlinEndpoint{bridge_.ChatEndpoint(), bridge_.Token()};
  }

  // A translation on the fixture's side, with the text layer and cards given.
  TranslationParts Parts(TranslationTextChannel& text, CardService& cards) {
    // The fixture passes itself for five of the roles; text channel and cards are parameters so
    // that a test can give one translation its own.
    return {.text = text,
            .settings = *this,
            .copy = *this,
            .permissions = permissions_,
            .guides = *this,
            .cards = cards,
            .capture = *this,
            .bridge = *this,
            .pauses = pauses_};
  }

  // The 60 s default is long enough not to interfere; the deadline test passes 300 ms to reach the
  // limit quickly.
  std::unique_ptr<Translation> Make(base::Duration exchange_timeout = 60s) {
    return std::make_unique<Translation>(Parts(text_, cards_),
                                         TranslationOptions{.exchange_timeout = exchange_timeout});
  }

  std::vector<std::string> AccessibilityGuides() {
    std::lock_guard lock(mu_);
    return accessibility_guides_;
  }
  std::string Clipboard() {
    std::lock_guard lock(mu_);
    return clipboard_text_;
  }

  test::LogCapture log_;
  test::FakeBridge bridge_;
  ScriptedTextChannel text_;
  // A blocking card returns at once, so a handler that shows its result can run to the end on the
  // test's own thread.
  test::FakeCards cards_{test::FakeCards::Blocking::kCloseAtOnce};
  PermissionRegistry permissions_{NoPermissionChecks()};
  test::SleepHookClock pauses_;  // records the pauses, sleeping none
  base::Hook<base::Error(std::string_view)>::Override clipboard_;

  // Guards the state below that the handlers reach from other threads. It is mutable because the
  // const getters for settings and texts lock it too.
  mutable std::mutex mu_;
  config::TranslationConfig settings_;
  bool english_ = false;
  bool clipboard_fails_ = false;
  std::string clipboard_text_;
  std::vector<base::Duration> sleeps_;
  std::vector<std::string> accessibility_guides_;
  std::vector<std::string> screen_guides_;
  base::Result<std::string> capture_ = std::string("/captures/screenshot_region_1.png");
  int captures_ = 0;
  base::Error bridge_error_;
  std::string endpoint_;  // in place of the bridge's own when set
};

TEST_F(TranslationTest, ReplyRules) {
  struct Case {
    std::string name;
    test::ChatReply reply;
    std::string result;  // when it succeeds
    std::string error;   // the error's text, or its start when it ends with "*"
  };
  // 4 MiB is 4,194,304 bytes. The content alone fills the limit, so the JSON around it pushes the
  // closing part past the cut and parsing fails. With 64 bytes less, the wrapper, 40 bytes in
  // compact form, fits and the whole content comes back.
  const std::string big(4u << 20, 'a');
  const Case cases[] = {
      {"content trimmed", JsonReply(200, ContentReply("  Hello\n ")), "Hello", ""},
      {"other members ignored",
       JsonReply(
           200,
           R"({"id":"x","choices":[{"message":{"content":"Hi","role":"assistant"}}],"usage":{}})"),
       "Hi", ""},
      {"error member wins over choices",
       JsonReply(
           200,
           R"({"error":{"message":"quota used up"},"choices":[{"message":{"content":"Hi"}}]})"),
       "", "Mavlin bridge 错误: quota used up"},
      {"blank error message ignored",
       JsonReply(200, R"({"error":{"message":"  "},"choices":[{"message":{"content":"Hi"}}]})"),
       "Hi", ""},
      {"no choices", JsonReply(200, R"({"choices":[]})"), "", "Mavlin bridge 返回空结果"},
      {"no choices member", JsonReply(200, "{}"), "", "Mavlin bridge 返回空结果"},
      {"blank content", JsonReply(200, ContentReply(" \n ")), "", "Mavlin bridge 返回空译文"},
      {"status outside 2xx", JsonReply(502, "  upstream down \n"), "",
       "Mavlin bridge HTTP 502: upstream down"},
      {"not JSON", JsonReply(200, "<html>"), "", "解析翻译响应失败: *"},
      {"not an object", JsonReply(200, "[1]"), "", "解析翻译响应失败: *"},
      {"cut at 4 MiB", JsonReply(200, ContentReply(big)), "", "解析翻译响应失败: *"},
      {"just under 4 MiB", JsonReply(200, ContentReply(big.substr(0, big.size() - 64))),
       big.substr(0, big.size() - 64), ""},
      {"endless reply is read no further than 4 MiB",
       [&] {
         test::ChatReply r = JsonReply(200, ContentReply(big));
         // The connection stays open after the body. A reader that waited for its end would run
         // into the exchange time-out and report a different error than the parse failure expected
         // here.
         r.hold_open = true;
         return r;
       }(),
       "", "解析翻译响应失败: *"},
      {"connection dropped mid-reply",
       [] {
         test::ChatReply r = JsonReply(200, R"({"choices":)");
         // The text received is also invalid JSON, but the broken connection must be reported as a
         // read failure, not a parse failure.
         r.cut_off = true;
         return r;
       }(),
       "", "读取翻译响应失败: *"},
  };
  // One translation serves all the cases, so a failed reply must not affect the next request.
  auto t = Make();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // One reply is queued for one request, which keeps the replies in step with the cases.
    bridge_.QueueChatReply(c.reply);
    MavlinTranslationRequest req{.kind = "selection", .text = "你好", .action_id = "a-1"};
    base::Result<std::string> got = t->SendMavlinTranslation(base::Context::Background(), req);
    if (c.error.empty()) {
      ASSERT_TRUE(got) << got.error().Message();
      EXPECT_EQ(*got, c.result);
    } else if (c.error.ends_with('*')) {
      ASSERT_FALSE(got);
      // Compares without the trailing star, because the rest of the message comes from the parser
      // or the connection.
      EXPECT_TRUE(got.error().Message().starts_with(c.error.substr(0, c.error.size() - 1)))
          << got.error().Message();
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().Message(), c.error);
    }
  }
}

TEST_F(TranslationTest, RequestOnTheWire) {
  auto t = Make();
  bridge_.QueueChatReply(JsonReply(200, ContentReply("ok")));
  bridge_.QueueChatReply(JsonReply(200, ContentReply("ok")));
  // Markup, a percent sign and outer blanks check that the text reaches the body intact, and the
  // blank action id forces a new one.
  MavlinTranslationRequest sel{.kind = "selection", .text = " 100% <b> ", .action_id = "  "};
  ASSERT_TRUE(t->SendMavlinTranslation(base::Context::Background(), sel));
  MavlinTranslationRequest shot{
      .kind = "screenshot",
      .attachments = {{"/d/screenshot_region_1.png", "screenshot_region_1.png"}},
      .action_id = "korvalune:translation:screenshot:7"};
  ASSERT_TRUE(t->SendMavlinTranslation(base::Context::Background(), shot));

  const auto reqs = bridge_.Requests();
  ASSERT_EQ(reqs.size(), 2u);
  const test::BridgeRecord& a = reqs[0];
  EXPECT_EQ(a.method, "POST");
  EXPECT_EQ(a.target, "/v1/chat/completions");
  EXPECT_EQ(a.headers.at("content-type"), "application/json");
  EXPECT_EQ(a.headers.at("accept"), "application/json");
  EXPECT_EQ(a.headers.at("authorization"), "Bearer " + bridge_.Token());
  EXPECT_EQ(a.headers.at("x-mavlin-source"), "korvalune");
  // A selection turns the task record off by header; a screenshot, checked below, leaves the
  // header out altogether.
  EXPECT_EQ(a.headers.at("x-mavlin-task-record"), "false");
  // A blank action id is made anew and sent as both session and request id.
  EXPECT_TRUE(a.headers.at("x-mavlin-session").starts_with("korvalune:translation:selection:"));
  EXPECT_EQ(a.headers.at("x-mavlin-request-id"), a.headers.at("x-mavlin-session"));
  // The expected body comes from the same builders as the real one, which proves that it was sent
  // unchanged. The direction is therefore also looked for as plain text, en to ja for a selection.
  const std::string prompt =
      BuildTranslationPromptWithDirection(sel, config::TranslationDirection{"en", "ja"});
  EXPECT_NE(prompt.find("翻译方向：英文 -> 日语"), std::string::npos);
  EXPECT_EQ(a.body, MavlinBridgeChatRequestBody(prompt, {}));

  const test::BridgeRecord& b = reqs[1];
  EXPECT_EQ(b.headers.count("x-mavlin-task-record"), 0u);
  EXPECT_EQ(b.headers.at("x-mavlin-session"), "korvalune:translation:screenshot:7");
  auto body = base::DecodeJSON(b.body);
  ASSERT_TRUE(body);
  // Compared as parsed JSON, so spacing and the order of members do not matter.
  EXPECT_EQ((*body)["attachments"],
            base::Json::parse(
                R"([{"path":"/d/screenshot_region_1.png","name":"screenshot_region_1.png"}])"));
  EXPECT_NE((*body)["messages"][0]["content"].get<std::string>().find("翻译方向：韩语 -> 中文"),
            std::string::npos);
}

TEST_F(TranslationTest, DirectionFollowsTheSettingsOfTheMoment) {
  auto t = Make();
  EXPECT_EQ(t->Direction("voice"), (config::TranslationDirection{"zh", "en"}));
  {
    // The block ends before Direction is called again: Direction reads the settings through the
    // fixture, which locks mu_, and holding it here would deadlock.
    std::lock_guard lock(mu_);
    settings_.target_language = "fr";
  }
  // The same object gives the new target, so settings are read on use and not kept from
  // construction.
  EXPECT_EQ(t->Direction("voice"), (config::TranslationDirection{"zh", "fr"}));
}

TEST_F(TranslationTest, SlowAnswerMeetsTheDeadline) {
  auto t = Make(300ms);
  test::ChatReply slow = JsonReply(200, "");
  // The bridge accepts the request but does not finish the reply, so the 300 ms limit is what ends
  // the exchange.
  slow.hold_open = true;
  bridge_.QueueChatReply(slow);
  MavlinTranslationRequest req{.kind = "voice", .text = "hi"};
  auto got = t->SendMavlinTranslation(base::Context::Background(), req);
  ASSERT_FALSE(got);
  // Checked through the error chain, since the text around the deadline error is not fixed.
  EXPECT_TRUE(base::Is(got.error(), base::ErrDeadlineExceeded())) << got.error().Message();
}

TEST_F(TranslationTest, CloseEndsTheRequestInFlightWithTheErrorCard) {
  auto t = Make();
  test::ChatReply slow = JsonReply(200, "");
  slow.hold_open = true;
  bridge_.QueueChatReply(slow);
  text_.SetSelection(std::string("hello"));
  // The handler blocks until its request ends, so it needs a thread of its own while the test
  // closes the translation.
  std::thread worker([&] { t->HandleSelectedTextTranslation(); });
  // Without this wait Close could come before the request was sent, and the test would not cover
  // one in flight.
  bridge_.WaitForRequests(1);
  // Two closers overlap on purpose: Close must cope with a second caller, and both calls have to
  // return.
  std::thread second_closer([&] { t->Close(); });
  t->Close();
  second_closer.join();
  // Joined before the cards are read, because the error card is shown by the worker.
  worker.join();
  const auto failed = cards_.Titled("划词翻译失败");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0].body, "没有成功连接 Mavlin 翻译能力。请确认 Mavlin 正在运行后重试。");
  EXPECT_EQ(failed[0].card_type, notification::kCardError);
  EXPECT_EQ(failed[0].duration_sec, 5);
  // The user sees a general message; the actual cause goes to the log alone.
  EXPECT_TRUE(log_.Contains("context canceled"));
  EXPECT_TRUE(cards_.Titled("划词翻译").size() == 1) << "the progress card";
}

// An endpoint that does not parse as a URL is refused before anything is sent.
TEST_F(TranslationTest, AnEndpointThatIsNoURLNeverBecomesARequest) {
  auto t = Make();
  // An IPv6 bracket left open, a text without a scheme, and a port above 65535. Each fails in a
  // different part of the URL.
  for (const std::string endpoint :
       {"http://[::1/v1/chat", "not a url", "http://127.0.0.1:99999999/v1"}) {
    SCOPED_TRACE(endpoint);
    endpoint_ = endpoint;
    MavlinTranslationRequest req{.kind = "selection", .text = "hi", .action_id = "a-1"};
    auto got = t->SendMavlinTranslation(base::Context::Background(), req);
    ASSERT_FALSE(got);
    EXPECT_TRUE(got.error().Message().starts_with("创建翻译请求失败: ")) << got.error().Message();
    // The token was already handed over with the endpoint, so the message must be checked for not
    // repeating it.
    EXPECT_EQ(got.error().Message().find(bridge_.Token()), std::string::npos);
  }
  EXPECT_TRUE(bridge_.Requests().empty());
}

TEST_F(TranslationTest, UnreachableBridgeGivesTheErrorCardAndNoRequest) {
  // Set before any request, so the translation fails while asking for the endpoint and the fake
  // bridge sees nothing.
  bridge_error_ = base::Error("Mavlin bridge 不可用");
  auto t = Make();
  MavlinTranslationRequest req{
      .kind = "voice", .text = "hi", .action_id = "owner-1", .progress_card_shown = true};
  // RunMavlinTranslation returns no error to check; the outcome is read from the cards and the
  // log.
  t->RunMavlinTranslation(req);
  EXPECT_TRUE(bridge_.Requests().empty());
  const auto failed = cards_.Titled("语音翻译失败");
  ASSERT_EQ(failed.size(), 1u);
  // The error card carries the action id as the owner it completes, which ties it to the progress
  // card the caller put up.
  EXPECT_EQ(failed[0].complete_owner, "owner-1");
  EXPECT_TRUE(cards_.Titled("语音翻译").empty()) << "the caller shows the progress";
  EXPECT_TRUE(log_.Contains("Mavlin 翻译失败: actionId=owner-1 kind=voice"));
}

// A peer's error text reaches the log redacted and cut to 1 KiB, however long it is and
// however it echoes the bridge token.
TEST_F(TranslationTest, APeerErrorIsRedactedAndCutBeforeItIsLogged) {
  const std::string token = bridge_.Token();
  // The page is 6 + 2,097,152 + 7 = 2,097,165 bytes. The 1 KiB cut applies to the page without the
  // status prefix: "<html>" takes 6 bytes and 1018 of the x's follow, then the note with the full
  // size.
  const std::string html = "<html>" + std::string(2u << 20, 'x') + "</html>";
  struct Case {
    std::string name;
    test::ChatReply reply;
    std::string want;  // the error as logged
  };
  const Case cases[] = {
      {"2 MB error page", JsonReply(500, html),
       "Mavlin bridge HTTP 500: <html>" + std::string(1018, 'x') +
           base::Sprintf("...(共 %d 字节)", html.size())},
      {"echoed headers",
       JsonReply(401, "Authorization: Bearer " + token + " {\"authorization\":\"Bearer " + token +
                          "\"} auth=" + token),
       "Mavlin bridge HTTP 401: Authorization: Bearer [REDACTED] {\"authorization\":\"Bearer "
       "[REDACTED]\"} auth=[REDACTED]"},
      {"echo in the error member",
       JsonReply(200, "{\"error\":{\"message\":\"bad token " + token + "\"}}"),
       "Mavlin bridge 错误: bad token [REDACTED]"},
  };
  auto t = Make();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A capture per case, so that the line found and the search for the token concern this reply
    // and not an earlier one.
    test::LogCapture log;
    bridge_.QueueChatReply(c.reply);
    t->RunMavlinTranslation({.kind = "selection", .text = "你好", .action_id = "a-1"});
    std::string line;
    for (const std::string& l : log.Lines()) {
      if (l.find("Mavlin 翻译失败") != std::string::npos) line = l;
    }
    // The line break directly after the expected text proves that nothing follows the error. The
    // output on failure is shortened because the line may be very long.
    EXPECT_NE(line.find(" error=" + c.want + "\n"), std::string::npos) << line.substr(0, 2000);
    // The token must be missing from the whole log, not just from the line about the failure.
    EXPECT_EQ(log.Text().find(token), std::string::npos);
  }
}

TEST_F(TranslationTest, SelectionResultCardShowsTheStartAndCopiesEverything) {
  // 400 characters of three UTF-8 bytes each, 1200 bytes in all, which is over the card's limit of
  // 360 characters.
  std::string long_text;
  for (int i = 0; i < 400; ++i) long_text += "字";
  bridge_.QueueChatReply(JsonReply(200, ContentReply(long_text)));
  text_.SetSelection(std::string("  some selected text  "));
  auto t = Make();
  t->HandleSelectedTextTranslation();

  const auto all = cards_.Calls();
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0].op, "async");
  EXPECT_EQ(all[0].card.title, "划词翻译");
  EXPECT_EQ(all[0].card.body, "正在翻译选中的文字...");
  EXPECT_EQ(all[0].card.duration_sec, 120);
  const CardOption& result = all[1].card;
  EXPECT_EQ(all[1].op, "blocking");
  EXPECT_EQ(result.title, "划词翻译");
  // 360 characters are 1080 bytes here. The limit counts characters; a cut at 360 bytes would show
  // only 120 of them.
  EXPECT_EQ(result.body, long_text.substr(0, 360 * 3) + "...");
  // The uncut text stays with the card, so the copy action is not limited to what is shown.
  EXPECT_EQ(result.full_body, long_text);
  EXPECT_EQ(result.card_type, notification::kCardSuccess);
  EXPECT_EQ(result.duration_sec, 0);
  EXPECT_EQ(result.agent_name, "mavlin");
  ASSERT_EQ(result.actions.size(), 1u);
  EXPECT_EQ(result.actions[0].id, "copy");
  EXPECT_EQ(result.actions[0].label, "复制");
  // One action id ties the cards and the bridge session together.
  const auto reqs = bridge_.Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(result.complete_owner, reqs[0].headers.at("x-mavlin-session"));
  // The progress card's owner is the result card's complete_owner, so the result can replace the
  // progress card.
  EXPECT_EQ(all[0].card.owner, result.complete_owner);
  // The text goes to the bridge as read, trimmed in the prompt.
  EXPECT_NE(reqs[0].body.find("待翻译内容：\\nsome selected text\""), std::string::npos)
      << reqs[0].body;
}

TEST_F(TranslationTest, SelectionThatCannotBeReadOrIsBlank) {
  auto t = Make();
  // The last character is a full-width space, so the blank check has to know more than ASCII white
  // space.
  text_.SetSelection(std::string(" \n\t　"));
  t->HandleSelectedTextTranslation();
  auto blank = cards_.Titled("未读取到选中文本");
  ASSERT_EQ(blank.size(), 1u);
  EXPECT_EQ(blank[0].body, "请先选中要翻译的文字，再触发划词翻译。");
  // An empty selection is a mistake in use, not a missing permission, so no guide opens.
  EXPECT_TRUE(AccessibilityGuides().empty());

  const std::string refusal =
      "macOS 需要在 系统设置 > 隐私与安全性 > 辅助功能 中允许本应用控制电脑，才能读取当前选中文本";
  text_.SetSelection(std::unexpected(base::Error(refusal)));
  t->HandleSelectedTextTranslation();
  auto failed = cards_.Titled("划词翻译失败");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0].body, "没有成功读取当前选中的文字。请确认目标窗口允许复制后重试。");
  // The guide receives the original error text, while the card shows a general message.
  EXPECT_EQ(AccessibilityGuides(), std::vector<std::string>{refusal});
  EXPECT_TRUE(bridge_.Requests().empty());
}

// A spoken text recorded with the translate key is translated and typed into the application
// that was in front when the recording started.
TEST_F(TranslationTest, SpokenTranslationIsTypedIntoTheTargetCapturedAtRecordingStart) {
  // Records the permission as missing beforehand. Text that was really typed proves otherwise, so
  // the issue must be gone at the end.
  permissions_.Record(kPermissionAccessibility, "dictation", "Privacy_Accessibility", false);
  text_.SetFrontmost(4242, 1'700'000'000'000'000);
  // Taken before the translation runs, as at the start of a recording; the target is the
  // application in front at this moment.
  const VoiceTranslationDeliveryContext delivery = text_.BeginVoiceTranslationDelivery();
  const std::string action_id = NewMavlinTranslationActionID(kTranslationVoice);
  bridge_.QueueChatReply(JsonReply(200, ContentReply("  Good morning, everyone.\n")));

  auto t = Make();
  t->RunMavlinTranslation({.kind = "voice",
                           .text = "大家早上好",
                           .action_id = action_id,
                           .progress_card_shown = true,
                           .voice_delivery = delivery});

  EXPECT_EQ(text_.Field(4242), "Good morning, everyone.");
  const auto all = cards_.Calls();
  ASSERT_EQ(all.size(), 1u) << "only the recording card is dismissed";
  EXPECT_EQ(all[0].op, "dismiss");
  EXPECT_EQ(all[0].owner, action_id);
  // One pause of 80 ms is asked for on the way to typing; it is noted by the fixture and not
  // slept.
  EXPECT_EQ(sleeps_, std::vector<base::Duration>{80ms});
  EXPECT_TRUE(permissions_.Issues().empty());
  EXPECT_EQ(Clipboard(), "");
  // The 23 characters are counted after trimming; the answer itself has two blanks in front and a
  // line break at the end, 26 in all.
  EXPECT_TRUE(log_.Contains("语音翻译已直接写入当前输入位置: actionId=" + action_id + " chars=23"));
  ASSERT_EQ(bridge_.Requests().size(), 1u);
  EXPECT_NE(bridge_.Requests()[0].body.find("输入来自语音转写"), std::string::npos);
}

TEST_F(TranslationTest, SpokenTranslationThatCannotBeTypedIsCopied) {
  struct Case {
    std::string name;
    // Plays the desktop's part and returns the context captured at the start, so what happens
    // after the capture decides why typing fails.
    std::function<VoiceTranslationDeliveryContext(ScriptedTextChannel&)> scenario;
    bool english = false;
    bool clipboard_fails = false;
    bool guide = false;
    std::string toast;
  };
  const Case cases[] = {
      {"another application came to the front",
       [](ScriptedTextChannel& d) {
         d.SetFrontmost(10, 1);
         auto ctx = d.BeginVoiceTranslationDelivery();
         // Another application is in front by the time of delivery, so the target captured as
         // process 10 no longer matches.
         d.SetFrontmost(11, 2);
         return ctx;
       },
       false, false, false, "完整译文已复制到剪贴板"},
      {"the same application relaunched",
       [](ScriptedTextChannel& d) {
         d.SetFrontmost(10, 1);
         auto ctx = d.BeginVoiceTranslationDelivery();
         // The process id stays 10 and only the start time changes, from 1 to 2; comparing ids
         // alone would type into the wrong instance.
         d.SetFrontmost(10, 2);
         return ctx;
       },
       false, false, false, "完整译文已复制到剪贴板"},
      {"a newer translation recording started",
       [](ScriptedTextChannel& d) {
         d.SetFrontmost(10, 1);
         // This context holds generation 1; the discarded call after it raises the channel to 2
         // and so makes it stale.
         auto ctx = d.BeginVoiceTranslationDelivery();
         (void)d.BeginVoiceTranslationDelivery();
         return ctx;
       },
       true, false, false, "Full translation copied to clipboard."},
      {"no application in front at the start",
       [](ScriptedTextChannel& d) { return d.BeginVoiceTranslationDelivery(); }, false, false,
       false, "完整译文已复制到剪贴板"},
      {"typing refused",
       [](ScriptedTextChannel& d) {
         d.SetFrontmost(10, 1);
         // The error names the accessibility setting, and this is the one case that expects a
         // guide on top of the copied text.
         d.FailTyping(base::Error(
             "macOS 需要在 系统设置 > 隐私与安全性 > 辅助功能 中允许 Korvalune 控制电脑"));
         return d.BeginVoiceTranslationDelivery();
       },
       false, false, true, "完整译文已复制到剪贴板"},
      {"clipboard refused too",
       [](ScriptedTextChannel& d) {
         d.SetFrontmost(10, 1);
         auto ctx = d.BeginVoiceTranslationDelivery();
         d.SetFrontmost(11, 1);
         return ctx;
       },
       true, true, false, "Not fully inserted. Please translate again."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh desktop per case starts with empty fields and generation 0, so nothing carries over
    // from the case before.
    ScriptedTextChannel desktop;
    text_.SetFrontmost(0, 0);
    const VoiceTranslationDeliveryContext delivery = c.scenario(desktop);
    {
      // Released before the delivery, which takes the same lock for the texts, the clipboard and
      // the guides.
      std::lock_guard lock(mu_);
      english_ = c.english;
      clipboard_fails_ = c.clipboard_fails;
      clipboard_text_.clear();
      accessibility_guides_.clear();
    }
    test::FakeCards cards(test::FakeCards::Blocking::kCloseAtOnce);
    ForbidLiveCards(cards);
    Translation t(Parts(desktop, cards));
    base::Error err = t.DeliverVoiceTranslationResult("  Hello there \n", "owner-9", delivery);
    // Copying to the clipboard is a fallback and not a success: the caller still gets the reason
    // the text was not typed.
    EXPECT_TRUE(err);
    // 10 and 11 are the process ids the scenarios put in front. The second value of the pair
    // serves the failure message alone.
    for (const auto& [pid, start] : {std::pair{10u, 0}, std::pair{11u, 0}}) {
      EXPECT_EQ(desktop.Field(pid), "") << "nothing typed into " << pid << " " << start;
    }
    // The clipboard gets the trimmed text, and stays empty when it refuses.
    EXPECT_EQ(Clipboard(), c.clipboard_fails ? "" : "Hello there");
    const auto shown = cards.Calls();
    ASSERT_EQ(shown.size(), 2u);
    // The recording card has to go first, and the toast comes after it.
    EXPECT_EQ(shown[0].op, "dismiss");
    const CardOption& toast = shown[1].card;
    EXPECT_EQ(toast.body, c.toast);
    EXPECT_EQ(toast.title, "");
    EXPECT_EQ(toast.layout, "toast");
    EXPECT_EQ(toast.card_type, notification::kCardError);
    EXPECT_EQ(toast.duration_sec, 3);
    EXPECT_TRUE(toast.no_activate);
    EXPECT_EQ(AccessibilityGuides().size(), c.guide ? 1u : 0u);
  }
}

TEST_F(TranslationTest, SpokenTranslationAfterShutdownBeganIsDroppedQuietly) {
  text_.SetFrontmost(10, 1);
  const auto delivery = text_.BeginVoiceTranslationDelivery();
  // Refused after the delivery began, as when shutdown starts while the translation is under way.
  text_.RefuseLease();
  auto t = Make();
  base::Error err = t->DeliverVoiceTranslationResult("Hello", "owner", delivery);
  // The expired session is returned as it is, with no copy and no toast, unlike the other reasons
  // for not typing.
  EXPECT_TRUE(base::Is(err, ErrDictationTextSessionExpired()));
  EXPECT_EQ(Clipboard(), "");
  EXPECT_EQ(cards_.Calls().size(), 1u) << "the dismissal only";
  EXPECT_TRUE(AccessibilityGuides().empty());

  // The lease is still refused, yet the error is about the blank text, so emptiness is checked
  // before the channel is asked.
  err = t->DeliverVoiceTranslationResult(" \n", "owner", delivery);
  EXPECT_EQ(err.Message(), "语音翻译结果为空");
}

TEST_F(TranslationTest, ScreenshotTranslationSendsTheCaptureAndCleansTheAnswer) {
  // Recorded as missing first, so the empty list at the end shows that a capture that worked
  // clears the issue.
  permissions_.Record(kPermissionScreenRecording, "screenshot", "Privacy_ScreenCapture", false);
  // The answer mixes the recognised text, a labelled translation and an image link. Only the part
  // after the label may reach the card.
  bridge_.QueueChatReply(JsonReply(
      200, ContentReply(
               "OCR: Guten Morgen\n译文：早上好\n![img](https://x.example/ocr-service/1.png)")));
  auto t = Make();
  t->HandleScreenshotTranslation();

  const auto reqs = bridge_.Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].headers.count("x-mavlin-task-record"), 0u);
  auto body = base::DecodeJSON(reqs[0].body);
  ASSERT_TRUE(body);
  EXPECT_EQ((*body)["attachments"][0]["path"], "/captures/screenshot_region_1.png");
  EXPECT_EQ((*body)["attachments"][0]["name"], "screenshot_region_1.png");

  const auto all = cards_.Calls();
  // Two progress cards, one for selecting the region and one for the translation, and then the
  // result.
  ASSERT_EQ(all.size(), 3u);
  EXPECT_EQ(all[0].card.body, "正在打开截图框选，请拖拽选择要翻译的区域。");
  EXPECT_EQ(all[1].card.body, "正在识别截图并翻译...");
  EXPECT_EQ(all[2].card.title, "截图翻译");
  EXPECT_EQ(all[2].card.full_body, "早上好");
  EXPECT_EQ(all[0].card.owner, all[2].card.complete_owner);
  EXPECT_TRUE(permissions_.Issues().empty());
  // Matched up to the equals sign because the elapsed time varies.
  EXPECT_TRUE(log_.Contains("截图翻译区域框选完成: elapsed="));
}

TEST_F(TranslationTest, OneScreenshotTranslationAtATime) {
  bridge_.QueueChatReply(JsonReply(200, ContentReply("one")));
  bridge_.QueueChatReply(JsonReply(200, ContentReply("two")));
  auto t = Make();
  // A toast closes by itself: only the result card stays open.
  cards_.HoldOpenWhen([](const CardOption& o) { return o.layout != "toast"; });
  // On its own thread because the held result card blocks the handler until the test lets it
  // close.
  std::thread first([&] { t->HandleScreenshotTranslation(); });
  cards_.WaitOpen();  // the result card is open

  // The first flow still counts as running while its result card is open, so this call returns
  // without capturing.
  t->HandleScreenshotTranslation();
  EXPECT_TRUE(log_.Contains("截图翻译已有流程进行中，忽略重复触发"));
  {
    std::lock_guard lock(mu_);
    EXPECT_EQ(captures_, 1);
  }
  // Letting the card close ends the first flow, and the join makes sure that its flag is released
  // before the next try.
  cards_.HoldOpen(false);
  first.join();

  t->HandleScreenshotTranslation();
  // Locked after the handler has returned; the handler's capture takes the same lock.
  std::lock_guard lock(mu_);
  EXPECT_EQ(captures_, 2);
  EXPECT_EQ(bridge_.Requests().size(), 2u);
}

TEST_F(TranslationTest, FailedCaptureOpensTheGuideAndReleasesTheFlag) {
  // The message carries the screen recording wording, which is what leads to the guide as well as
  // the error card.
  capture_ =
      std::unexpected(base::Error("macOS 需要在 系统设置 > 隐私与安全性 > 屏幕录制 中允许 "
                                  "Korvalune 捕捉屏幕，才能使用截图翻译"));
  auto t = Make();
  t->HandleScreenshotTranslation();
  const auto failed = cards_.Titled("截图翻译失败");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0].body, "没有成功截取屏幕区域。请重新拖拽选择要翻译的区域。");
  {
    std::lock_guard lock(mu_);
    EXPECT_EQ(screen_guides_.size(), 1u);
  }
  EXPECT_TRUE(bridge_.Requests().empty());
  // A successful TryBeginScreenshotTranslation takes the flag itself, so it is paired with the
  // Finish call below.
  EXPECT_TRUE(t->TryBeginScreenshotTranslation()) << "the flag was released";
  t->FinishScreenshotTranslation();
}

}  // namespace
}  // namespace korvalune::core
