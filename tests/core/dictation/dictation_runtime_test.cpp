// The dictation runtime: the engine over the real text channel on the simulated desktop with
// the word-coded recogniser on 127.0.0.1, and the runtime's own writes, cards and copy fallback.
#include "core/voice/dictation_runtime.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <future>

#include "base/text.h"
#include "core/shared/testing/fake_cards.h"
#include "core/text/handoff.h"
#include "core/text/owned_range.h"
#include "core/text/text_session.h"
#include "core/text/typing.h"
#include "core/voice/voice_recording.h"
#include "dictation_fakes.h"
#include "log/vlog.h"
#include "platform/system_pasteboard.h"
#include "stt/batch_clients.h"
#include "support/fake_recognizer.h"
#include "support/http_test_server.h"
#include "support/log_capture.h"
#include "support/open_guard.h"
#include "support/pcm_feeder.h"
#include "support/scoped_desktop.h"
#include "support/sleep_hook_clock.h"
#include "support/task_environment.h"
#include "support/wait.h"
#include "support/word_coded_speech.h"

namespace korvalune::core {
namespace {

using namespace std::chrono_literals;

constexpr std::int32_t kEditor = 41001;
constexpr std::int32_t kBrowser = 41002;

// The hand-off as the runtime sees it: the real hand-off's counter, and when `watch` is set
// its supersede counter and its own watch of the user's input, as the App wires them;
// without it nothing supersedes and no input is watched.
class TestHandoff final : public DictationHandoffSignals {
 public:
  TestHandoff(text::DictationHandoff& handoff, const bool& watch)
      : handoff_(handoff), watch_(watch) {}
  std::uint64_t HandoffEpoch() const override { return handoff_.Epoch(); }
  std::uint64_t SupersedeEpoch() const override { return watch_ ? handoff_.SupersedeEpoch() : 0; }
  void StartUserInputWatch(std::uint64_t session, const TextTarget& target,
                           const base::Context& ctx, base::Duration timeout,
                           bool after_own_input) override {
    if (watch_) handoff_.StartPostReleaseWatch(session, target, ctx, timeout, after_own_input);
  }

 private:
  text::DictationHandoff& handoff_;
  const bool& watch_;
};

// The Accessibility guide as the start command installs it: opening it counts; the releases of
// the recording are kept.
class CountingGuide final : public AccessibilityGuideHost {
 public:
  explicit CountingGuide(bool installed = true) : installed_(installed) {}
  std::function<void()> TextInputGuide() const override {
    if (!installed_) return nullptr;
    return [this] { ++opened_; };
  }
  void ReleaseRecordingForPermission(std::string_view source) override {
    base::MutexLock lock(mu_);
    released_.emplace_back(source);
  }
  int Opened() const { return opened_.load(); }
  std::vector<std::string> Released() const {
    base::MutexLock lock(mu_);
    return released_;
  }

 private:
  const bool installed_;
  mutable std::atomic<int> opened_{0};
  mutable base::Mutex mu_;
  std::vector<std::string> released_ KORVALUNE_GUARDED_BY(mu_);
};

// The texts of one locale.
class LocaleCopy final : public CopySource {
 public:
  explicit LocaleCopy(std::string locale) : locale_(std::move(locale)) {}
  product::CopySet Copy() const override { return product::Copy(locale_); }

 private:
  std::string locale_;
};

// The system's clipboard (the simulated pasteboard) with the card layer on or off.
class TestCopyFallback final : public CopyFallbackSurface {
 public:
  explicit TestCopyFallback(bool cards_shown = true) : cards_shown_(cards_shown) {}
  base::Error SetClipboardText(std::string_view text) override {
    return SystemCopyFallbackSurface().SetClipboardText(text);
  }
  bool CardsShown() const override { return cards_shown_; }

 private:
  const bool cards_shown_;
};

// Typing that answers every write with one error: a failure in words no desktop reports
// (another platform's SendInput, say).
class RefusingTyping final : public text::TextInput {
 public:
  RefusingTyping(platform::Desktop& desktop, base::Error err)
      : TextInput(desktop), err_(std::move(err)) {}
  base::Error InsertTextAtPinnedTargetGuarded(std::string_view, const text::TextTarget&,
                                              const text::DictationWriteGuard&) override {
    return err_;
  }
  base::Error ReplaceTextAtPinnedTargetGuarded(std::string_view, std::string_view,
                                               const text::TextTarget&,
                                               const text::DictationWriteGuard&) override {
    return err_;
  }

 private:
  const base::Error err_;
};

// A case's own collaborators in place of the fixture's.
struct Replace {
  DictationWriteAccess* writes = nullptr;
  const CopySource* copy = nullptr;
  CardService* cards = nullptr;
  CopyFallbackSurface* copy_fallback = nullptr;
  PermissionRegistry* permissions = nullptr;
  AccessibilityGuideHost* guide = nullptr;
  text::TextInput* text = nullptr;
};

class DictationRuntimeTest : public ::testing::Test, public SpeechClientSource {
 protected:
  DictationRuntimeTest() {
    log::SetLevel(log::Level::kDebug);
    text::SetWorkspaceBundleIDs({});
    desktop_.AddApp(kBrowser, "com.example.browser");
    desktop_.AddApp(kEditor, "com.example.editor");  // frontmost
  }
  ~DictationRuntimeTest() override {
    runtime_.reset();
    log::SetLevel(log::Level::kInfo);
  }

  std::shared_ptr<stt::STT> SpeechClient() const override { return stt_; }

  DictationRuntimeParts Parts(const Replace& r = {}) {
    return DictationRuntimeParts{
        .speech = *this,
        .writes = r.writes ? *r.writes : lease_,
        .handoff = handoff_signals_,
        .copy = r.copy ? *r.copy : copy_,
        .cards = r.cards ? *r.cards : cards_,
        .copy_fallback = r.copy_fallback ? *r.copy_fallback : copy_fallback_,
        .permissions = r.permissions ? *r.permissions : permissions_,
        .accessibility_guide = r.guide ? *r.guide : guide_,
        .text = r.text ? *r.text : typing_,
    };
  }
  DictationRuntimeSettings Settings(std::string edition = "korvalune") {
    return DictationRuntimeSettings{.edition = std::move(edition), .app_name = "Korvalune"};
  }
  DictationRuntime& Runtime() {
    if (runtime_ == nullptr) runtime_ = std::make_unique<DictationRuntime>(Parts(), Settings());
    return *runtime_;
  }
  // Makes the shutdown's first stage: no new lease, the writes in flight drained.
  void BeginShutdown() {
    lease_.MarkShuttingDown();
    ASSERT_TRUE(lease_.LockExclusive(base::RealClock(), 5s));
    lease_.UnlockExclusive();
  }
  std::vector<std::string> Bodies() const {
    std::vector<std::string> out;
    for (const notification::CardOption& c : cards_.Shown()) out.push_back(c.body);
    return out;
  }

  test::ScopedDesktop desktop_;
  platform::Pasteboard board_;
  base::Hook<platform::Pasteboard&()>::Override board_override_ =
      platform::GeneralPasteboard.Replace([this]() -> platform::Pasteboard& { return board_; });
  DictationWriteLease lease_;
  text::DictationHandoff handoff_{lease_, *desktop_};
  PermissionRegistry permissions_{NoPermissionChecks()};
  // Every card the runtime asked for; cards with actions close at once.
  test::FakeCards cards_{test::FakeCards::Blocking::kCloseAtOnce};
  std::shared_ptr<stt::STT> stt_;
  LocaleCopy copy_{"zh-CN"};
  TestCopyFallback copy_fallback_;
  CountingGuide guide_{false};  // no guide installed
  // The user's input in the target is watched as the App watches it (the hand-off's own watch).
  bool watch_user_input_ = false;
  TestHandoff handoff_signals_{handoff_, watch_user_input_};
  // The typing's pauses: real ones, unless a test acts in them.
  test::SleepHookClock pauses_;
  text::TextInput typing_{*desktop_, pauses_};
  std::unique_ptr<DictationRuntime> runtime_;
};

// ---- One dictation end to end --------------------------------------------------------------

class DictationEndToEndTest : public DictationRuntimeTest {
 protected:
  DictationEndToEndTest() {
    stt_ = std::make_shared<stt::OpenAICompatibleSTT>(fake_.URL(), "k", "", "");
  }

  // Holds the key over the words (fed at the pace of speech), runs `while_held` once some text
  // stands in the editor and `before_release` once every word is fed, releases, runs
  // `after_release` after the target is pinned and finishes as the recording's finaliser does
  // (the copy fallback included).
  DictationStreamResult Dictate(const std::function<void()>& while_held = {},
                                const std::function<void()>& after_release = {},
                                const std::function<void()>& before_release = {}) {
    DictationTextCapture capture = Runtime().CaptureDictationTextSession(1);
    EXPECT_NE(capture.sink, nullptr);
    EXPECT_FALSE(capture.err);
    std::shared_ptr<DictationStreamSession> session = Runtime().NewDictationStreamSessionWithTrace(
        1, capture.sink, capture.err,
        VoiceInputLatencyTrace::New(1, {}, {}, TraceTime::Now(base::RealClock())));
    const std::string& pcm = speech_.pcm();
    const auto words_end = static_cast<std::int64_t>(speech_.segments().back().start);
    test::PcmFeeder feeder(pcm, [&](std::string_view chunk) { session->AddPCM(chunk); });
    feeder.PlayUntil(words_end);
    EXPECT_TRUE(
        test::WaitUntil([&] { return !desktop_->FieldText(kEditor).empty(); }, "typed text"));
    if (while_held) while_held();
    EXPECT_TRUE(feeder.WaitFed(words_end));
    if (before_release) before_release();
    session->Writes()
        .FreezeTextSessionTarget()
        .IgnoreError();  // a failure ends in the copy fallback
    session->Writes().NoteHandoffBaseline();
    session->FlushPending();
    session->Release().NoteRelease();
    if (after_release) after_release();
    feeder.PlayUntil(static_cast<std::int64_t>(pcm.size()));  // the tail hold
    EXPECT_TRUE(feeder.WaitFed(static_cast<std::int64_t>(pcm.size())));
    DictationStreamResult r = session->Release().CloseAndWait();
    if (r.copy_fallback) Runtime().ShowCopyFallback(r.final_text);
    return r;
  }

  test::ScopedProxyEnv proxy_env_;
  const test::WordCodedSpeech speech_ = test::ChineseSpeech();
  test::FakeRecognizer fake_{speech_};
};

TEST_F(DictationEndToEndTest, TheWordsReachTheFocusedFieldExactly) {
  const DictationStreamResult r = Dictate();
  EXPECT_FALSE(r.copy_fallback);
  EXPECT_FALSE(r.err);
  EXPECT_EQ(desktop_->FieldText(kEditor), r.final_text);
  EXPECT_EQ(r.final_text, speech_.Text());
  EXPECT_TRUE(desktop_.PostsTo(kBrowser).empty());
  EXPECT_GE(fake_.Requests().size(), 2u);
  EXPECT_TRUE(cards_.Shown().empty());
}

TEST_F(DictationEndToEndTest, ATargetChangeAfterReleaseTypesNothingElsewhereAndCopiesTheText) {
  const DictationStreamResult r = Dictate({}, [&] { desktop_->SetFrontmost(kBrowser); });
  EXPECT_TRUE(desktop_.PostsTo(kBrowser).empty());
  EXPECT_EQ(desktop_->FieldText(kBrowser), "");
  ASSERT_TRUE(r.copy_fallback);
  EXPECT_EQ(r.fallback_reason, DictationFallbackReason::kTargetChanged);
  ASSERT_TRUE(cards_.WaitShown(1));
  const notification::CardOption toast = cards_.Shown().at(0);
  EXPECT_EQ(toast.body, "完整文字已复制到剪贴板");
  EXPECT_EQ(toast.layout, "toast");
  EXPECT_EQ(toast.card_type, notification::kCardError);
  EXPECT_EQ(toast.duration_sec, 3);
  EXPECT_TRUE(toast.no_activate);
  EXPECT_TRUE(toast.title.empty());
  EXPECT_EQ(board_.GetString(), std::string(base::TrimSpace(r.final_text)));
  EXPECT_EQ(r.final_text, speech_.Text());
}

// The target is the editor's window in front at the press: another window of the same editor
// brought to the front while the key is held holds the text back, and the final text ends on the
// clipboard, as another application in front does. The switch comes in the pause after a typed
// run, so no post is under way.
TEST_F(DictationEndToEndTest, AnotherWindowOfTheTargetInFrontEndsOnTheClipboard) {
  constexpr std::uint64_t kWindowA = 0x1200007, kWindowB = 0x1400003;
  desktop_->SetFrontmost(kEditor, kWindowA);
  std::atomic<bool> switched{false};
  std::string typed;  // the editor's text at the switch
  pauses_.sleep = [&](base::Duration d) {
    if (!switched.load() && !desktop_->FieldText(kEditor).empty()) {
      typed = desktop_->FieldText(kEditor);
      desktop_->SetFrontmost(kEditor, kWindowB);
      switched.store(true);
    }
    base::RealClock().Sleep(d, base::Context::Background());
  };
  const DictationStreamResult r = Dictate();
  pauses_.sleep = nullptr;
  ASSERT_TRUE(switched.load());
  EXPECT_EQ(desktop_->FieldText(kEditor), typed);
  EXPECT_NE(typed, r.final_text);
  ASSERT_TRUE(r.copy_fallback);
  EXPECT_EQ(r.fallback_reason, DictationFallbackReason::kTargetChanged);
  // The clipboard is written on the runtime's worker, before its card shows.
  ASSERT_TRUE(cards_.WaitShown(1));
  EXPECT_EQ(board_.GetString(), std::string(base::TrimSpace(r.final_text)));
  EXPECT_EQ(r.final_text, speech_.Text());
}

// The windows mishear two words while the key is held; after the release the final pass writes
// its correction over the typed text, and the user types a key into the field just after its
// first Backspace. The hand-off's tap sees the key before the next Backspace: the correction
// stops there, the user's key stays last in the field and the typed text is kept.
TEST_F(DictationEndToEndTest, AKeyDuringTheFinalCorrectionStopsItAtTheNextKeystroke) {
  watch_user_input_ = true;
  auto released = std::make_shared<std::atomic<bool>>(false);
  fake_.SetFaults([released](const test::RecognitionRequest&) {
    test::RecognitionFault f;
    f.perturb = !released->load();
    return f;
  });
  // The user types at the first key the final pass posts (a correction types over its
  // selection, or deletes with a Backspace).
  std::atomic<bool> user_typed{false};
  auto user_types = [&] {
    if (released->load() && !user_typed.exchange(true)) desktop_->UserType("!");
  };
  // Every post is followed by its pause: the user types at the first one after the release.
  pauses_.sleep = [&](base::Duration d) {
    user_types();
    base::RealClock().Sleep(d, base::Context::Background());
  };
  const std::size_t logged = desktop_->Log().size();

  const DictationStreamResult r = Dictate({}, {}, [&] { released->store(true); });
  pauses_.sleep = nullptr;
  ASSERT_TRUE(user_typed.load()) << "the final pass wrote no correction";
  const std::string field = desktop_->FieldText(kEditor);
  EXPECT_TRUE(field.ends_with("!")) << field;
  const std::vector<platform::DesktopEvent> log = desktop_->Log();
  bool after_user = false;
  for (std::size_t i = logged; i < log.size(); ++i) {
    after_user |= log[i].kind == platform::DesktopEventKind::kUserText;
    if (after_user && log[i].poster_pid == desktop_->OwnPid()) {
      ADD_FAILURE() << "posted after the user's key: "
                    << (log[i].kind == platform::DesktopEventKind::kKey
                            ? "a key"
                            : base::DecodeUTF16(log[i].units));
    }
  }
  EXPECT_FALSE(r.copy_fallback);
  EXPECT_FALSE(r.replaced);
  EXPECT_NE(r.calibration_reason.find("松键后用户已发送，放弃收尾改写"), std::string::npos)
      << r.calibration_reason;
  EXPECT_TRUE(cards_.Shown().empty());
}

TEST_F(DictationEndToEndTest, ShutdownWhileHeldWritesNothingMoreAndShowsNoCard) {
  std::size_t posted_at_shutdown = 0;
  std::string field_at_shutdown;
  Dictate([&] {
    BeginShutdown();
    posted_at_shutdown = desktop_.PostsTo(kEditor).size();
    field_at_shutdown = desktop_->FieldText(kEditor);
  });
  EXPECT_EQ(desktop_.PostsTo(kEditor).size(), posted_at_shutdown);
  EXPECT_EQ(desktop_->FieldText(kEditor), field_at_shutdown);
  EXPECT_TRUE(desktop_.PostsTo(kBrowser).empty());
  runtime_.reset();  // joins the card workers
  EXPECT_TRUE(cards_.Shown().empty());
  EXPECT_EQ(board_.GetString(), std::nullopt);
}

// The sessions refer to the runtime: destroying it cancels a background finaliser still
// recognising and waits until the session is gone.
TEST_F(DictationRuntimeTest, DestroyingTheRuntimeEndsALateBackgroundFinaliser) {
  test::TaskEnvironment env;
  test::FakeClock& clock = env.Clock();
  const test::WordCodedSpeech speech = test::ChineseSpeech();
  auto held = std::make_shared<test::ScriptedSTT>(speech);
  held->HoldFrom(0);  // every recognition waits until its context ends
  stt_ = held;
  DictationRuntimeSettings settings = Settings();
  settings.clock = &clock;
  runtime_ = std::make_unique<DictationRuntime>(Parts(), settings);
  const DictationTextCapture c = runtime_->CaptureDictationTextSession(3);
  std::shared_ptr<DictationStreamSession> session = runtime_->NewDictationStreamSessionWithTrace(
      3, c.sink, c.err, VoiceInputLatencyTrace::New(3, {}, {}, TraceTime::Now(clock)));
  session->AddPCM(std::string_view(speech.pcm()).substr(0, 32000));
  ASSERT_TRUE(test::WaitUntil([&] { return !held->Requests().empty(); }, "the first window"));
  session->Writes().NoteHandoffBaseline();
  session->Release().NoteRelease();
  std::future<DictationStreamResult> f =
      std::async(std::launch::async, [&] { return session->Release().CloseAndWait(); });
  ASSERT_TRUE(test::WaitUntil(
      [&] {
        env.AdvanceClock(1s);  // the recognition is held: the sequences stay busy
        return f.wait_for(5ms) == std::future_status::ready;
      },
      "the final wait to end"));
  EXPECT_TRUE(f.get().background_finalizing);
  const std::weak_ptr<DictationStreamSession> weak = session;
  session.reset();
  EXPECT_FALSE(weak.expired());  // the background finaliser holds it

  BeginShutdown();
  runtime_.reset();
  EXPECT_TRUE(weak.expired());
  EXPECT_TRUE(cards_.Shown().empty());
  EXPECT_EQ(desktop_->FieldText(kEditor), "");
}

// ---- The channel at recording start ----------------------------------------------------------

TEST_F(DictationRuntimeTest, AFailedCaptureGivesNoChannelAndTheCaptureError) {
  const base::Error capture_err("darwin dictation target unavailable");
  auto no_channel = text::NewDictationTextSessionHook.Replace(
      [&](text::TextInput&) -> base::Result<std::shared_ptr<text::DictationTextSink>> {
        return std::unexpected(capture_err);
      });
  const DictationTextCapture c = Runtime().CaptureDictationTextSession(9);
  EXPECT_EQ(c.sink, nullptr);
  EXPECT_TRUE(base::Is(c.err, capture_err));
}

TEST_F(DictationRuntimeTest, TheAdaptedChannelOffersWhatTheSessionOffersAndKeepsItsErrors) {
  const DictationTextCapture c = Runtime().CaptureDictationTextSession(1);
  ASSERT_NE(c.sink, nullptr);
  EXPECT_TRUE(c.sink->CanFreeze());
  EXPECT_TRUE(c.sink->CanAppend());
  EXPECT_TRUE(c.sink->CanRewriteTail());
  const DictationTextMutation begun = c.sink->Begin("你好", test::OpenGuard());
  EXPECT_FALSE(begun.err);
  EXPECT_EQ(begun.result.mode, DictationTextSessionMode::kCursor);
  EXPECT_EQ(begun.result.outcome, DictationTextMutationOutcome::kApplied);
  ASSERT_FALSE(c.sink->Freeze());
  EXPECT_FALSE(c.sink->RewriteTail("你好", "你们", test::OpenGuard()));
  EXPECT_EQ(desktop_->FieldText(kEditor), "你们");
  desktop_->SetFrontmost(kBrowser);
  base::Result<DictationCursorAppendMutation> m =
      c.sink->Append("你们", "你们好", false, test::OpenGuard());
  ASSERT_FALSE(m.has_value());
  EXPECT_TRUE(base::Is(m.error(), text::ErrDictationFrozenTargetChanged()));
  EXPECT_TRUE(desktop_.PostsTo(kBrowser).empty());
  EXPECT_FALSE(c.sink->Abandon());
  EXPECT_TRUE(
      base::Is(c.sink->Update("x", test::OpenGuard()).err, text::ErrDictationTextSessionExpired()));

  // The fallback channel of a demotion does not exist on this platform.
  base::Result<std::shared_ptr<DictationTextSink>> fallback = Runtime().NewFallbackTextSink("你们");
  ASSERT_FALSE(fallback.has_value());
  EXPECT_TRUE(base::Is(fallback.error(), ErrNoFallbackTextChannel()));
}

// ---- Writes at the cursor ------------------------------------------------------------------

TEST_F(DictationRuntimeTest, InsertAtTheCursorOutcomes) {
  const product::CopySet zh = product::Copy("zh-CN");
  const std::string a11y_err = AccessibilityGuidance("Korvalune");
  struct Case {
    const char* name;
    std::string edition;
    bool shutting_down;
    std::optional<base::Error> typing_err;  // nullopt: the real typing
    bool want_log;
    std::string want_body;  // empty: no card
    bool want_guide;
  } cases[] = {
      {"typed", "korvalune", false, std::nullopt, false, "", false},
      {"lease refused", "korvalune", true, std::nullopt, false, "", false},
      {"SendInput error", "korvalune", false, base::Error("SendInput failed: access denied"), true,
       zh.input_failed_elevated_body, false},
      {"other error", "korvalune", false, base::Error("macOS 发送语音输入文本失败"), true,
       zh.input_failed_permission_body, false},
      {"target changed", "korvalune", false, text::ErrDictationTextTargetChanged(), true, "",
       false},
      {"no Accessibility", "korvalune", false, base::Error(a11y_err), true,
       zh.input_failed_permission_body, true},
      {"no Accessibility, managed edition", "korvalune-m", false, base::Error(a11y_err), true, "",
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DictationWriteLease lease;
    if (c.shutting_down) lease.MarkShuttingDown();
    test::FakeCards cards(test::FakeCards::Blocking::kCloseAtOnce);
    PermissionRegistry permissions{NoPermissionChecks()};
    permissions.Record(kPermissionAccessibility, "user_action", "Privacy_Accessibility", false);
    CountingGuide guide;
    std::optional<RefusingTyping> refusing;
    if (c.typing_err) refusing.emplace(*desktop_, *c.typing_err);
    desktop_->SetField(kEditor, {});
    text::TextTarget editor;
    editor.platform = "darwin";
    editor.process_id = kEditor;
    editor.process_creation_time = desktop_->Process(kEditor)->start_time_us;
    test::LogCapture logs;
    base::Error err;
    {
      DictationRuntime runtime(Parts({.writes = &lease,
                                      .cards = &cards,
                                      .permissions = &permissions,
                                      .guide = &guide,
                                      .text = refusing ? &*refusing : nullptr}),
                               Settings(c.edition));
      err = runtime.InsertDictationTextDelta("你好", editor, runtime.WriteGateFromNow());
    }  // joins the guide's worker
    const bool ok = !c.typing_err && !c.shutting_down;
    EXPECT_EQ(static_cast<bool>(err), !ok);
    if (c.shutting_down) {
      EXPECT_TRUE(base::Is(err, ErrDictationTextSessionExpired()));
    }
    if (c.typing_err) {
      EXPECT_TRUE(base::Is(err, *c.typing_err));
    }
    EXPECT_EQ(desktop_->FieldText(kEditor), ok ? "你好" : "");
    EXPECT_EQ(logs.Contains("语音输入失败"), c.want_log);
    const std::vector<notification::CardOption> shown = cards.Shown();
    if (c.want_body.empty()) {
      EXPECT_TRUE(shown.empty());
    } else {
      ASSERT_EQ(shown.size(), 1u);
      EXPECT_EQ(shown[0].title, zh.input_failed_title);
      EXPECT_EQ(shown[0].body, c.want_body);
      EXPECT_EQ(shown[0].card_type, notification::kCardError);
      EXPECT_EQ(shown[0].duration_sec, 5);
    }
    EXPECT_EQ(guide.Opened(), c.want_guide ? 1 : 0);
    // The recording is released before the guide opens.
    EXPECT_EQ(guide.Released(), c.want_guide ? std::vector<std::string>{"accessibility"}
                                             : std::vector<std::string>{});
    // Success clears the permission issue; a missing permission records it (again).
    EXPECT_EQ(permissions.Issues().empty(), ok);
    EXPECT_EQ(lease.Holders(), 0);
  }
}

TEST_F(DictationRuntimeTest, ReplaceAtTheTargetReturnsErrorsAsTheyAreWithoutACard) {
  desktop_->SetField(kEditor, {});
  base::Result<TextTarget> editor = Runtime().CaptureCursorTarget();
  ASSERT_TRUE(editor);
  ASSERT_FALSE(
      Runtime().InsertDictationTextDelta("今天天汽", *editor, Runtime().WriteGateFromNow()));
  ASSERT_FALSE(Runtime().ReplaceTextAtTarget("今天天汽", "今天天气", *editor, test::OpenGuard()));
  EXPECT_EQ(desktop_->FieldText(kEditor), "今天天气");

  const base::Error failure("SendInput failed: access denied");
  {
    RefusingTyping refusing(*desktop_, failure);
    DictationRuntime runtime(Parts({.text = &refusing}), Settings());
    test::LogCapture logs;
    EXPECT_TRUE(
        base::Is(runtime.ReplaceTextAtTarget("a", "b", *editor, test::OpenGuard()), failure));
    EXPECT_FALSE(logs.Contains("语音输入失败"));
  }
  BeginShutdown();
  EXPECT_TRUE(
      base::Is(Runtime().ReplaceTextAtTarget("今天天气", "今天", *editor, test::OpenGuard()),
               ErrDictationTextSessionExpired()));
  EXPECT_EQ(desktop_->FieldText(kEditor), "今天天气");
  EXPECT_TRUE(cards_.Shown().empty());
}

// A text typed in one piece goes through the gate its writer noted: handed off since then (the
// user's input, the mouse's send action), it types nothing and shows no failure card; the
// caller puts it on the clipboard.
TEST_F(DictationRuntimeTest, AHandedOffGateTypesNothingAndShowsNoCard) {
  desktop_->SetField(kEditor, {});
  base::Result<TextTarget> editor = Runtime().CaptureCursorTarget();
  ASSERT_TRUE(editor);
  const text::WriteGate gate = Runtime().WriteGateFromNow();
  handoff_.HandOffDictationInput();
  test::LogCapture logs;
  EXPECT_TRUE(base::Is(Runtime().InsertDictationTextDelta("你好", *editor, gate),
                       text::ErrDictationInputHandedOff()));
  EXPECT_EQ(desktop_->FieldText(kEditor), "");
  EXPECT_TRUE(desktop_.PostsTo(kEditor).empty());
  EXPECT_TRUE(cards_.Shown().empty());
  EXPECT_FALSE(logs.Contains("语音输入失败"));
  // A gate noted after the hand-off writes.
  ASSERT_FALSE(Runtime().InsertDictationTextDelta("你好", *editor, Runtime().WriteGateFromNow()));
  EXPECT_EQ(desktop_->FieldText(kEditor), "你好");
}

TEST_F(DictationRuntimeTest, PinnedWritesGoOnlyIntoThePinnedProcess) {
  desktop_->SetField(kEditor, {});
  base::Result<TextTarget> captured = Runtime().CaptureCursorTarget();
  ASSERT_TRUE(captured.has_value());
  EXPECT_EQ(captured->process_id, static_cast<std::uint32_t>(kEditor));
  const std::optional<TextTarget> pinned = *captured;
  ASSERT_FALSE(Runtime().InsertTextDelta("今天", *pinned, test::OpenGuard()));
  ASSERT_FALSE(Runtime().ReplaceTextAtTarget("今天", "明天", *pinned, test::OpenGuard()));
  EXPECT_EQ(desktop_->FieldText(kEditor), "明天");

  // The whole capture is the target, not its process alone: one that differs in any part (here
  // another window of the same application) is not in front, although the process is.
  TextTarget other_window = *pinned;
  other_window.window = pinned->window + 7;
  EXPECT_TRUE(base::Is(Runtime().InsertTextDelta("天气", other_window, test::OpenGuard()),
                       text::ErrDictationFrozenTargetChanged()));
  EXPECT_TRUE(
      base::Is(Runtime().ReplaceTextAtTarget("明天", "后天", other_window, test::OpenGuard()),
               text::ErrDictationFrozenTargetChanged()));
  EXPECT_TRUE(base::Is(
      Runtime().InsertDictationTextDelta("天气", other_window, Runtime().WriteGateFromNow()),
      text::ErrDictationFrozenTargetChanged()));
  EXPECT_EQ(desktop_->FieldText(kEditor), "明天");

  desktop_->SetFrontmost(kBrowser);
  EXPECT_TRUE(base::Is(Runtime().InsertTextDelta("天气", *pinned, test::OpenGuard()),
                       text::ErrDictationFrozenTargetChanged()));
  EXPECT_TRUE(base::Is(Runtime().ReplaceTextAtTarget("明天", "后天", *pinned, test::OpenGuard()),
                       text::ErrDictationFrozenTargetChanged()));
  // A dictation without a stream session types only into the process of its start, and
  // nowhere when there was none.
  EXPECT_TRUE(
      base::Is(Runtime().InsertDictationTextDelta("天气", pinned, Runtime().WriteGateFromNow()),
               text::ErrDictationFrozenTargetChanged()));
  EXPECT_TRUE(base::Is(
      Runtime().InsertDictationTextDelta("天气", std::nullopt, Runtime().WriteGateFromNow()),
      text::ErrDictationFrozenTargetChanged()));
  EXPECT_TRUE(desktop_.PostsTo(kBrowser).empty());
  EXPECT_EQ(desktop_->FieldText(kEditor), "明天");
  // The copy fallback tells the user; no "Cannot type" card besides it.
  EXPECT_TRUE(cards_.Shown().empty());
  // The dictation's own gate refuses under the lease: its error, nothing typed or deleted.
  desktop_->SetFrontmost(kEditor);
  const DictationWriteGuard refuse = [] { return base::Error("handed off"); };
  EXPECT_EQ(Runtime().InsertTextDelta("了", *pinned, refuse).Message(), "handed off");
  EXPECT_EQ(Runtime().ReplaceTextAtTarget("明天", "坏", *pinned, refuse).Message(), "handed off");
  EXPECT_EQ(desktop_->FieldText(kEditor), "明天");
}

// ---- Copy fallback and recognition failures --------------------------------------------------

TEST_F(DictationRuntimeTest, CopyFallbackToasts) {
  struct StuckBoard : platform::Pasteboard {
    bool SetString(std::string_view) override { return false; }
  };
  struct Case {
    const char* name;
    std::string locale;
    std::string text;
    bool stuck;
    bool shutting_down;
    std::optional<std::string> want_body;  // nullopt: nothing shown or copied
    bool ui = true;  // false: the card layer is off (the embedded runtime); the copy still happens
  } cases[] = {
      {"copied", "zh-CN", "  今天天气不错\n", false, false, "完整文字已复制到剪贴板"},
      {"copied, English", "en-US", "hello", false, false, "Full text copied to clipboard."},
      {"clipboard failed", "zh-CN", "今天", true, false, "未能完整写入，请重新语音输入"},
      {"clipboard failed, English", "en-US", "hi", true, false,
       "Not fully inserted. Please dictate again."},
      {"blank text", "zh-CN", " \n\t", false, false, std::nullopt},
      {"shutting down", "zh-CN", "今天", false, true, std::nullopt},
      {"copied without cards", "zh-CN", " 然后吃晚饭好吗。", false, false, "完整文字已复制到剪贴板",
       false},
      {"clipboard failed without cards", "zh-CN", "今天", true, false,
       "未能完整写入，请重新语音输入", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    platform::Pasteboard board;
    StuckBoard stuck;
    auto board_override = platform::GeneralPasteboard.Replace(
        [&]() -> platform::Pasteboard& { return c.stuck ? stuck : board; });
    DictationWriteLease lease;
    if (c.shutting_down) lease.MarkShuttingDown();
    test::FakeCards cards(test::FakeCards::Blocking::kCloseAtOnce);
    const LocaleCopy copy(c.locale);
    TestCopyFallback copy_fallback(c.ui);
    test::LogCapture logs;
    {
      DictationRuntime runtime(
          Parts(
              {.writes = &lease, .copy = &copy, .cards = &cards, .copy_fallback = &copy_fallback}),
          Settings());
      runtime.ShowDictationCopyFallback(c.text);
    }  // joins the card's worker
    EXPECT_EQ(logs.Contains("完整文字写入剪贴板失败"), c.stuck);
    const std::vector<notification::CardOption> shown = cards.Shown();
    if (!c.want_body) {
      EXPECT_TRUE(shown.empty());
      EXPECT_EQ(board.GetString(), std::nullopt);
      continue;
    }
    if (c.ui) {
      ASSERT_EQ(shown.size(), 1u);
      EXPECT_EQ(shown[0].body, *c.want_body);
      EXPECT_EQ(shown[0].layout, "toast");
    } else {
      EXPECT_TRUE(shown.empty());
    }
    EXPECT_EQ(board.GetString(),
              c.stuck ? std::nullopt : std::optional(std::string(base::TrimSpace(c.text))));
  }
}

TEST_F(DictationRuntimeTest, RecognitionFailureCards) {
  const product::CopySet zh = product::Copy("zh-CN");
  struct Case {
    std::string err;
    std::string title;
    std::string body;
  } cases[] = {
      {"STT API 错误 400: vad silent", zh.no_speech_title, zh.no_speech_body},
      {"realtime error code=40270002", zh.no_speech_title, zh.no_speech_body},
      {"read tcp: i/o timeout", zh.stt_failed_title,
       zh.stt_failed_body + "\n原因：云端语音识别服务请求超时，请检查网络后重试。"},
      {"dial tcp 127.0.0.1:1: connection refused", zh.stt_failed_title,
       zh.stt_failed_body + "\n原因：无法连接云端语音识别服务，请检查网络后重试。"},
      {"Couldn't connect to server", zh.stt_failed_title,
       zh.stt_failed_body + "\n原因：无法连接云端语音识别服务，请检查网络后重试。"},
      {"STT API 错误 503: upstream", zh.stt_failed_title, zh.stt_failed_body},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.err);
    test::FakeCards cards(test::FakeCards::Blocking::kCloseAtOnce);
    DictationRuntime runtime(Parts({.cards = &cards}), Settings());
    runtime.ShowRecognitionFailure(base::Error(c.err));
    ASSERT_EQ(cards.Shown().size(), 1u);
    EXPECT_EQ(cards.Shown()[0].title, c.title);
    EXPECT_EQ(cards.Shown()[0].body, c.body);
  }
  EXPECT_EQ(SpeechFailureBodyForError("  ", base::ErrDeadlineExceeded()),
            "语音识别未完成，请稍后重试。\n原因：云端语音识别服务请求超时，请检查网络后重试。");
}

}  // namespace
}  // namespace korvalune::core
