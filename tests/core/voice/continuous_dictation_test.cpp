/*
 * Runs ContinuousDictation against a fake recording, a simulated desktop and a fake clock, so that
 * polls happen when a test moves time. A click toggles the recording; its start calls back into
 * the component, which arms one watcher for Escape and one for stalled audio. Both check that
 * their session number is still current before they end it. Tests attach the component before the
 * first click, wait until the watchers' timers are armed before moving the clock, and shut the
 * component down before they detach it. What happened is then read from the stops, cancels, cards
 * and log lines recorded.
 */
#include "core/voice/continuous_dictation.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <optional>
#include <string>
#include <vector>

#include "base/mutex.h"
#include "core/fake_agent_ui.h"
#include "platform/service/testing/sim_desktop.h"
#include "support/fake_clock.h"
#include "support/log_capture.h"
#include "support/task_environment.h"
#include "support/wait.h"

namespace korvalune::core {
namespace {

using namespace std::chrono_literals;

// Nanoseconds since the epoch of the wall clock, the form in which the last chunk's time is
// stored.
std::int64_t UnixNanos(base::WallTime t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

// The recording session as continuous dictation sees it: one recording at a time under one
// lock, its start calling back into the component with that lock held, as the real start does.
class FakeRecording final : public ContinuousRecordingControl, public CopySource {
 public:
  explicit FakeRecording(test::FakeClock& clock) : clock_(clock) {}

  // Watchers ask this before they act. An override set by a test wins; otherwise the session
  // counts as active while it is recording, continuous, a dictation and still the current number.
  bool ContinuousDictationSessionActive(std::uint64_t session) override {
    std::function<bool(std::uint64_t)> active;
    {
      base::MutexLock lock(mu_);
      if (!session_active_) {
        return recording_ && continuous_ && mode_ == VoiceRecordingMode::kDictation &&
               session_ == session;
      }
      // Copied under the lock and called after its release, so the callback may itself use this
      // fake without locking the mutex twice.
      active = session_active_;
    }
    return active(session);
  }
  RecordingActivity Activity() override {
    base::MutexLock lock(mu_);
    return RecordingActivity{recording_, stop_in_flight_};
  }
  // Notes the timing before deciding, so a refused start still shows up in Starts(). A start is
  // also refused while something is recording.
  bool StartDictation(const RecordingTiming& timing) override {
    base::MutexLock lock(mu_);
    starts_.push_back(timing);
    if (refuse_start_ || recording_) return false;
    recording_ = true;
    continuous_ = timing.continuous;
    mode_ = VoiceRecordingMode::kDictation;
    // The number must move before the callback below, because the watchers keep it to recognise
    // their own session.
    ++session_;
    // Without an attached component the recording starts but gets no watchers, which the toggle
    // test relies on.
    if (component_) {
      // Runs with the recording lock held: the component may arm its watchers here, but a direct
      // call back into this fake would wait for the same lock.
      component_->StartContinuousVoiceExitWatchersLocked(
          {session_, continuous_, mode_, capture_started_}, last_chunk_);
    }
    return true;
  }
  // Ends whatever is recording, whatever its kind or number, and counts the call even when nothing
  // runs. A click ends up here, the watchers do not.
  void StopRecording() override {
    base::MutexLock lock(mu_);
    ++plain_stops_;
    recording_ = false;
    cv_.NotifyAll();
  }
  // Acts on the session with this number alone; a late call for an older session leaves the
  // current recording and the list of stops as they are.
  void StopSession(std::uint64_t session) override {
    base::MutexLock lock(mu_);
    if (recording_ && session_ == session) {
      recording_ = false;
      stopped_sessions_.push_back(session);
    }
    cv_.NotifyAll();
  }
  // Stricter than StopSession, as the recording must also be a continuous dictation. The false
  // result tells the caller that there was nothing to cancel.
  bool CancelSession(std::uint64_t session) override {
    base::MutexLock lock(mu_);
    if (!(recording_ && continuous_ && mode_ == VoiceRecordingMode::kDictation &&
          session_ == session)) {
      return false;
    }
    recording_ = false;
    cancelled_sessions_.push_back(session);
    cv_.NotifyAll();
    return true;
  }
  // A fixed language and name, so that tests can compare card texts word for word.
  product::CopySet Copy() const override { return product::CopyWithName("en-US", "Korvalune"); }

  // Where a continuous dictation over this recording shows its cards.
  CardService& CardSink() { return cards_; }
  // Answers the session checks with `active` in place of the recording's state.
  void OverrideSessionActive(std::function<bool(std::uint64_t)> active) {
    base::MutexLock lock(mu_);
    session_active_ = std::move(active);
  }

  // Null detaches the component; starts after that arm no watchers.
  void Attach(ContinuousDictation* component) {
    base::MutexLock lock(mu_);
    component_ = component;
  }
  // A recording of another kind started elsewhere (another key's long press).
  void SetRunning(VoiceRecordingMode mode, bool continuous) {
    // Sets the state directly, without going through StartDictation: nothing is added to Starts()
    // and the component is not called.
    base::MutexLock lock(mu_);
    recording_ = true;
    mode_ = mode;
    continuous_ = continuous;
    ++session_;
  }
  void SetStopInFlight(bool v) {
    base::MutexLock lock(mu_);
    stop_in_flight_ = v;
  }
  void RefuseStart() {
    base::MutexLock lock(mu_);
    refuse_start_ = true;
  }
  void CaptureStarted(bool v) {
    base::MutexLock lock(mu_);
    capture_started_ = v;
  }
  // A newer recording takes the place of the running one.
  void Replace() {
    // The recording goes on under the next number, so a check for the old number fails just as it
    // would after a stop.
    base::MutexLock lock(mu_);
    ++session_;
  }
  // Stores the time without the lock; the value is atomic because watchers may read it at the same
  // moment.
  void Chunk() { last_chunk_->store(UnixNanos(clock_.WallNow())); }

  std::uint64_t Session() const {
    base::MutexLock lock(mu_);
    return session_;
  }
  bool Recording() const {
    base::MutexLock lock(mu_);
    return recording_;
  }
  std::vector<RecordingTiming> Starts() const {
    base::MutexLock lock(mu_);
    return starts_;
  }
  int PlainStops() const {
    base::MutexLock lock(mu_);
    return plain_stops_;
  }
  std::vector<std::uint64_t> Stopped() const {
    base::MutexLock lock(mu_);
    return stopped_sessions_;
  }
  std::vector<std::uint64_t> Cancelled() const {
    base::MutexLock lock(mu_);
    return cancelled_sessions_;
  }
  // The cards shown.
  std::vector<notification::CardOption> Cards() const {
    // Built anew on each call from the recorded card calls. A card shown by any operation but
    // "async" fails the test, though it is still returned.
    std::vector<notification::CardOption> shown;
    for (const test::CardCall& c : cards_.Calls()) {
      EXPECT_EQ(c.op, "async");
      shown.push_back(c.card);
    }
    return shown;
  }
  // Waits until the running recording has ended one way or another.
  bool WaitEnded() {
    base::MutexLock lock(mu_);
    // Woken by StopRecording, StopSession and CancelSession, which each notify after changing the
    // flag. The predicate reads guarded state, hence the lock requirement on the lambda.
    return test::WaitFor(
        cv_, mu_, [&]() KORVALUNE_REQUIRES(mu_) { return !recording_; }, "the recording to end");
  }
  LastChunkTime LastChunk() const { return last_chunk_; }

 private:
  test::FakeClock& clock_;
  // Mutable, so that the const getters can lock it as well.
  mutable base::Mutex mu_;  // the recording lock
  base::CondVar cv_;
  ContinuousDictation* component_ KORVALUNE_GUARDED_BY(mu_) = nullptr;
  bool recording_ KORVALUNE_GUARDED_BY(mu_) = false;
  bool continuous_ KORVALUNE_GUARDED_BY(mu_) = false;
  VoiceRecordingMode mode_ KORVALUNE_GUARDED_BY(mu_) = VoiceRecordingMode::kDictation;
  std::uint64_t session_ KORVALUNE_GUARDED_BY(mu_) = 0;
  bool stop_in_flight_ KORVALUNE_GUARDED_BY(mu_) = false;
  bool refuse_start_ KORVALUNE_GUARDED_BY(mu_) = false;
  // True by default, so an ordinary start gets the stall watcher in addition to the one for
  // Escape.
  bool capture_started_ KORVALUNE_GUARDED_BY(mu_) = true;
  std::vector<RecordingTiming> starts_ KORVALUNE_GUARDED_BY(mu_);
  int plain_stops_ KORVALUNE_GUARDED_BY(mu_) = 0;
  std::vector<std::uint64_t> stopped_sessions_ KORVALUNE_GUARDED_BY(mu_);
  std::vector<std::uint64_t> cancelled_sessions_ KORVALUNE_GUARDED_BY(mu_);
  std::function<bool(std::uint64_t)> session_active_ KORVALUNE_GUARDED_BY(mu_);
  test::FakeCards cards_;
  // Zero stands for no chunk yet, and the stall watcher must not take it for a very old one.
  // Nothing in this fake sets it back between sessions.
  const std::shared_ptr<std::atomic<std::int64_t>> last_chunk_ =
      std::make_shared<std::atomic<std::int64_t>>(0);
};

class ContinuousDictationTest : public ::testing::Test {
 protected:
  // The members are built before this body runs, so the component already exists when its address
  // is handed over.
  ContinuousDictationTest() { recording_.Attach(&component_); }
  ~ContinuousDictationTest() override {
    // Stops the watchers while the recording, desktop and clock they use still exist; members are
    // destroyed after this body.
    component_.Shutdown();
    recording_.Attach(nullptr);
  }

  // Moves the clock one step and waits until every watcher still running has armed its next
  // poll, or `ended` holds.
  template <class Pred>
  void Step(base::Duration d, std::size_t watchers, Pred ended) {
    // Moving the clock again before a watcher has armed its next timer would let it miss a poll,
    // hence the wait for pending timers. `ended` is the other way out, since a watcher that has
    // finished arms no timer and the count would stay short. A failed ASSERT leaves this helper,
    // not the calling test.
    ASSERT_TRUE(env_.FastForwardBy(d));
    ASSERT_TRUE(test::WaitUntil([&] { return ended() || clock_.PendingTimers() >= watchers; },
                                "the watchers' next poll"));
  }

  // Declaration order matters: the clock belongs to the environment, and the desktop, the
  // recording and the component below hold on to it, so they must be built later and destroyed
  // earlier.
  test::TaskEnvironment env_;
  test::FakeClock& clock_ = env_.Clock();
  platform::SimDesktop desktop_{clock_};  // Escape is read from its key state
  FakeRecording recording_{clock_};
  // The recording is passed twice, once as the recording control and once as the source of texts.
  ContinuousDictation component_{recording_, recording_, recording_.CardSink(), desktop_, clock_};
};

// One click has three outcomes: a running recording of any kind is stopped, a stop still in flight
// makes the click do nothing, and otherwise a dictation is started, which the recording may
// refuse.
TEST_F(ContinuousDictationTest, ToggleStopsStartsOrIgnores) {
  enum class Before { kIdle, kAgentRecording, kStopInFlight, kStartRefused };
  struct Case {
    const char* name;
    Before before;
    std::vector<std::string> lines;
    int plain_stops;
    std::size_t starts;
  };
  const Case cases[] = {
      {"an agent recording of another key is stopped",
       Before::kAgentRecording,
       {"[Voice] 单击 → 结束持续语音输入"},
       1,
       0},
      {"a stop still waiting for the device ignores the click",
       Before::kStopInFlight,
       {"[Voice] 单击忽略: 上一轮持续语音输入仍在收尾"},
       0,
       0},
      {"idle starts a continuous dictation",
       Before::kIdle,
       {"[Voice] 单击 → 开始持续语音输入"},
       0,
       1},
      {"a refused start is logged",
       Before::kStartRefused,
       {"[Voice] 单击 → 开始持续语音输入", "[Voice] 持续语音输入未启动"},
       0,
       1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::TaskEnvironment env;
    test::FakeClock& clock = env.Clock();
    FakeRecording rec(clock);
    // The component is not attached to the recording here, so a start arms no watchers and the log
    // holds the click's own lines alone.
    ContinuousDictation cd(rec, rec, rec.CardSink(), desktop_, clock);
    if (c.before == Before::kAgentRecording) rec.SetRunning(VoiceRecordingMode::kAgent, false);
    if (c.before == Before::kStopInFlight) rec.SetStopInFlight(true);
    if (c.before == Before::kStartRefused) rec.RefuseStart();
    test::LogCapture logs;
    cd.ToggleContinuousVoiceInput("Voice");
    // An ASSERT, because the loop below indexes the captured lines by the expected count.
    ASSERT_EQ(logs.Lines().size(), c.lines.size()) << logs.Text();
    for (std::size_t i = 0; i < c.lines.size(); ++i)
      EXPECT_NE(logs.Lines()[i].find(c.lines[i]), std::string::npos) << logs.Lines()[i];
    EXPECT_EQ(rec.PlainStops(), c.plain_stops);
    ASSERT_EQ(rec.Starts().size(), c.starts);
    // A click has a press time but no long press, so the second time stays at its default value.
    if (c.starts == 1) {
      const RecordingTiming t = rec.Starts()[0];
      EXPECT_TRUE(t.continuous);
      EXPECT_EQ(t.button_pressed_at, clock.Now());
      EXPECT_EQ(t.long_press_triggered_at, base::SteadyTime{});
    }
  }
}

TEST_F(ContinuousDictationTest, EscapeStopsAtItsFirstPollDown) {
  // Escape goes down before the poll numbered here (1 = already held at the start).
  for (int press_at : {1, 4}) {
    SCOPED_TRACE(press_at);
    // The round before leaves the key held, which would end this one at its first poll.
    desktop_.SetKeyState(platform::kKeyCodeEscape, false);
    component_.ToggleContinuousVoiceInput("Voice");
    const std::uint64_t session = recording_.Session();
    ASSERT_TRUE(recording_.Recording());
    // Both timers must be pending before time moves, or the polls counted below would not line up
    // with the clock steps.
    ASSERT_TRUE(clock_.WaitForTimers(2));  // the Escape and the stall watcher
    recording_.Chunk();
    test::LogCapture logs;
    // With press_at 4, three polls pass with the key up and the recording must still run before
    // each; the key goes down just before the fourth, which has to stop it.
    for (int poll = 1; poll <= press_at; ++poll) {
      EXPECT_TRUE(recording_.Recording()) << "stopped before Escape, poll " << poll;
      if (poll == press_at) desktop_.SetKeyState(platform::kKeyCodeEscape, true);
      // After the stop the Escape watcher arms no timer, so waiting for two would hang without the
      // check of the recording.
      Step(kContinuousEscPollInterval, 2, [&] { return !recording_.Recording(); });
    }
    ASSERT_TRUE(recording_.WaitEnded());
    // The stops of all rounds pile up in one fixture, so the last entry is the one for this round.
    EXPECT_EQ(recording_.Stopped().back(), session) << "stopped by its own session number";
    EXPECT_TRUE(logs.Contains("INFO ESC → 结束持续语音输入 session=" + std::to_string(session)))
        << logs.Text();
    EXPECT_TRUE(recording_.Cancelled().empty());
    EXPECT_EQ(recording_.PlainStops(), 0);
    // The stall watcher ends at its next poll.
    ASSERT_TRUE(env_.FastForwardBy(kContinuousStallPollInterval));
    // A timer left over from this round would be counted among the two that the next round waits
    // for.
    ASSERT_TRUE(test::WaitUntil([&] { return clock_.PendingTimers() == 0; }));
  }
  // The key still held at the next dictation's start counts as a new press.
  component_.ToggleContinuousVoiceInput("Voice");
  ASSERT_TRUE(clock_.WaitForTimers(2));
  ASSERT_TRUE(env_.FastForwardBy(kContinuousEscPollInterval));
  ASSERT_TRUE(recording_.WaitEnded());
  // Two from the loop and one from the dictation started with the key held.
  EXPECT_EQ(recording_.Stopped().size(), 3u);
}

TEST_F(ContinuousDictationTest, WatchersEndWithTheirSession) {
  struct Case {
    const char* name;
    std::function<void(ContinuousDictation&, FakeRecording&)> end;
  };
  // The click ends the recording by the plain stop, and the replacement leaves it running under a
  // new number. Neither adds to Stopped() or Cancelled(), so an entry there could come from a
  // watcher alone.
  const Case cases[] = {
      {"stopped by a click",
       [](ContinuousDictation& cd, FakeRecording&) { cd.ToggleContinuousVoiceInput("Voice"); }},
      {"replaced by a newer session",
       [](ContinuousDictation&, FakeRecording& rec) { rec.Replace(); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::TaskEnvironment env;
    test::FakeClock& clock = env.Clock();
    FakeRecording rec(clock);
    // Escape held throughout; the desktop counts the reads of its state after the end.
    platform::SimDesktop desktop(clock);
    // With the key down all the time, a watcher that read it after the end would find a press to
    // act on.
    desktop.SetKeyState(platform::kKeyCodeEscape, true);
    int esc_reads_after_end = 0;
    // Atomic because the observer may run on a watcher's thread while the test sets it.
    std::atomic<bool> ended{false};
    desktop.SetCallObserver([&](std::string_view call) {
      if (call == "KeyState" && ended) ++esc_reads_after_end;
    });
    ContinuousDictation cd(rec, rec, rec.CardSink(), desktop, clock);
    rec.Attach(&cd);
    cd.ToggleContinuousVoiceInput("Voice");
    ASSERT_TRUE(clock.WaitForTimers(2));
    // Gives the stall watcher a time to measure from; without a chunk it would not cancel at all
    // and the check would prove nothing.
    rec.Chunk();
    c.end(cd, rec);
    // Set before the clock moves, so the key reads of all later polls are counted.
    ended = true;
    // A press and a stall after the session ended act on nothing: both watchers poll once
    // more, find their session gone and end.
    ASSERT_TRUE(env.FastForwardBy(kContinuousStallLimit + kContinuousStallPollInterval));
    ASSERT_TRUE(test::WaitUntil([&] { return clock.PendingTimers() == 0; }));
    cd.Shutdown();  // stops the watchers: whatever they did is done
    EXPECT_EQ(clock.PendingTimers(), 0u) << "a watcher kept polling";
    // Zero reads shows the order inside the watcher: it checks the session first and looks at the
    // key after that.
    EXPECT_EQ(esc_reads_after_end, 0);
    EXPECT_TRUE(rec.Stopped().empty());
    EXPECT_TRUE(rec.Cancelled().empty());
    EXPECT_TRUE(rec.Cards().empty());
    rec.Attach(nullptr);
  }
}

TEST_F(ContinuousDictationTest, OnlyAContinuousDictationGetsWatchers) {
  struct Case {
    const char* name;
    ContinuousRecordingStart start;
    std::size_t watchers;
  };
  // The fields are session, continuous, mode and whether capture started. Escape needs a
  // continuous dictation; the stall watcher also needs capture, as there is no audio to miss
  // without it.
  const Case cases[] = {
      {"continuous dictation with capture", {1, true, VoiceRecordingMode::kDictation, true}, 2},
      {"capture did not start: Escape only", {1, true, VoiceRecordingMode::kDictation, false}, 1},
      {"held dictation", {1, false, VoiceRecordingMode::kDictation, true}, 0},
      {"agent", {1, true, VoiceRecordingMode::kAgent, true}, 0},
      {"translation", {1, true, VoiceRecordingMode::kVoiceTranslation, true}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::TaskEnvironment env;
    test::FakeClock& clock = env.Clock();
    FakeRecording rec(clock);
    // The session stays active throughout, so the watchers cannot end by themselves and the effect
    // of Shutdown can be seen.
    rec.OverrideSessionActive([](std::uint64_t) { return true; });
    ContinuousDictation cd(rec, rec, rec.CardSink(), desktop_, clock);
    cd.StartContinuousVoiceExitWatchersLocked(c.start, rec.LastChunk());
    if (c.watchers > 0) {
      ASSERT_TRUE(clock.WaitForTimers(c.watchers));
    }
    // The wait above ends once enough timers are pending; this also rules out an extra one.
    EXPECT_EQ(clock.PendingTimers(), c.watchers);
    cd.Shutdown();  // ends the watchers though their session stays active
    EXPECT_EQ(clock.PendingTimers(), 0u);
    cd.StartContinuousVoiceExitWatchersLocked(c.start, rec.LastChunk());
    EXPECT_EQ(clock.PendingTimers(), 0u) << "no watcher after shutdown";
  }
}

// Silence is measured from the last chunk and looked at on whole seconds. With chunks at 0 and
// 4.5, the poll at 9 sees 4.5 s of silence and lets it pass, and the poll at 10 sees 5.5 s and
// cancels.
TEST_F(ContinuousDictationTest, AudioThatStopsForTheLimitCancelsWithTheCard) {
  // Chunk times in whole seconds since the start; the stall cancel expected at a poll (0: none
  // within the horizon).
  struct Case {
    const char* name;
    std::vector<double> chunks;
    int cancel_at;
  };
  const Case cases[] = {
      {"no chunk ever: the first-audio watch applies instead", {}, 0},
      {"a first chunk, then silence", {0}, 5},
      {"a 4.5 s gap is kept, the silence after it is not", {0, 4.5}, 10},
      {"steady audio", {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11}, 0},
  };
  // Past the latest expected cancel at 10. Steady audio has its last chunk at 11, so the silence
  // is one second long when the loop ends.
  constexpr int kHorizon = 12;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::TaskEnvironment env;
    test::FakeClock& clock = env.Clock();
    FakeRecording rec(clock);
    ContinuousDictation cd(rec, rec, rec.CardSink(), desktop_, clock);
    rec.Attach(&cd);
    test::LogCapture logs;
    cd.ToggleContinuousVoiceInput("Voice");
    const std::uint64_t session = rec.Session();
    ASSERT_TRUE(clock.WaitForTimers(2));
    int cancelled_at = 0;
    std::size_t next_chunk = 0;
    // Half-second steps; the stall watcher polls on the whole seconds.
    for (int half = 0; half < 2 * kHorizon && cancelled_at == 0; ++half) {
      // Chunk times are doubled to compare them with the half-second count: 4.5 becomes 9, which a
      // double holds exactly. The chunk is stored before this step moves the clock.
      if (next_chunk < c.chunks.size() && c.chunks[next_chunk] * 2 == half) {
        rec.Chunk();
        ++next_chunk;
      }
      ASSERT_TRUE(env.FastForwardBy(500ms));
      ASSERT_TRUE(test::WaitUntil([&] { return !rec.Recording() || clock.PendingTimers() >= 2; }));
      // Step `half` ends at (half + 1) / 2 seconds: step 9 ends at 5 and step 19 at 10.
      if (!rec.Recording()) cancelled_at = (half + 1) / 2;
    }
    cd.Shutdown();  // the watcher that cancelled has shown its card and logged
    rec.Attach(nullptr);
    EXPECT_EQ(cancelled_at, c.cancel_at);
    if (c.cancel_at == 0) {
      EXPECT_TRUE(rec.Cards().empty());
      // Rows without a cancel have no card or log line to check.
      continue;
    }
    // Exactly one cancel for this session, and no stop by number beside it.
    EXPECT_EQ(rec.Cancelled(), std::vector<std::uint64_t>{session});
    EXPECT_TRUE(rec.Stopped().empty());
    ASSERT_EQ(rec.Cards().size(), 1u);
    const notification::CardOption card = rec.Cards()[0];
    EXPECT_EQ(card.title, "Mouse disconnected");
    EXPECT_EQ(card.body,
              "Microphone audio stopped, so continuous voice input ended. What you said is kept.");
    EXPECT_EQ(card.card_type, notification::kCardError);
    EXPECT_EQ(card.duration_sec, 5);
    EXPECT_TRUE(logs.Contains("WARN 持续语音输入麦克风音频已停止，自动结束 session=" +
                              std::to_string(session)))
        << logs.Text();
  }
}

// Calls both of the watchers' ending methods directly with an outdated number, as happens when a
// click comes between a watcher's check and its action.
TEST_F(ContinuousDictationTest, AStallCancelOfAnEndedSessionDoesNothing) {
  component_.ToggleContinuousVoiceInput("Voice");
  const std::uint64_t session = recording_.Session();
  component_.ToggleContinuousVoiceInput("Voice");  // stopped by a click meanwhile
  // Starts after both clicks, so their own log lines are not captured.
  test::LogCapture logs;
  component_.CancelContinuousRecordingForStalledPCM(session);
  component_.StopContinuousRecordingViaESC(session);
  EXPECT_TRUE(recording_.Cancelled().empty());
  EXPECT_TRUE(recording_.Stopped().empty());
  EXPECT_TRUE(recording_.Cards().empty());
  // Even the log lines depend on the session still being there: an ending that did not happen must
  // not be reported.
  EXPECT_TRUE(logs.Lines().empty()) << logs.Text();
}

// An exception from the session check must not escape the watcher; it is caught, logged with its
// message, and ends the polling.
TEST_F(ContinuousDictationTest, AWatcherWhoseCallbackThrowsIsLoggedAndEnds) {
  test::TaskEnvironment env;
  test::FakeClock& clock = env.Clock();
  FakeRecording rec(clock);
  // Throws at the first poll, when the watcher asks whether its session is still active.
  rec.OverrideSessionActive(
      [](std::uint64_t) -> bool { throw std::runtime_error("recording gone"); });
  ContinuousDictation cd(rec, rec, rec.CardSink(), desktop_, clock);
  test::LogCapture logs;
  // Only the Escape watcher (no capture), so one crash is logged at a time.
  cd.StartContinuousVoiceExitWatchersLocked({1, true, VoiceRecordingMode::kDictation, false},
                                            rec.LastChunk());
  ASSERT_TRUE(clock.WaitForTimers(1));
  ASSERT_TRUE(env.FastForwardBy(kContinuousEscPollInterval));
  // The line may come from another thread a little after the clock has moved, so the test waits
  // for it.
  ASSERT_TRUE(test::WaitUntil([&] {
    return logs.Contains("持续语音输入 ESC 监听 发生 panic: recording gone");
  })) << logs.Text();
  // After the exception no further poll is armed, so one failure does not repeat at each interval.
  EXPECT_EQ(clock.PendingTimers(), 0u) << "the watcher ended";
  cd.Shutdown();
}

}  // namespace
}  // namespace korvalune::core
