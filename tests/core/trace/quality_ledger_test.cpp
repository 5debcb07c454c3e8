/*
 * Exercises a local ledger that appends quality events as JSON lines to one file per day. Between
 * Start and Stop, Emit checks an event and queues it, and a writer thread appends it under the raw
 * folder; Start and Stop add an event of their own. Subjects are stored as keyed hashes, made with
 * a salt kept in the ledger's home. The tests first check encoding, validation, salt and pruning
 * on their own, then the running ledger with bad events, day changes, obstructed files, a full
 * queue and concurrent emitters. Most let the ledger go out of scope before reading its files,
 * since its destructor joins the writer.
 */
#include "core/trace/quality_ledger.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "base/file.h"
#include "base/json.h"
#include "support/fake_clock.h"
#include "support/log_capture.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"
#include "support/wait.h"

namespace korvalune::core {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Local time is UTC+8 for every test here, so day files and offsets are fixed.
class FixedZone : public ::testing::Environment {
 public:
  // In POSIX notation "UTC-8" lies east of Greenwich, hence UTC+8. tzset makes the C library take
  // up the new value.
  void SetUp() override {
    ::setenv("TZ", "UTC-8", 1);
    ::tzset();
  }
};
// Registered during static initialisation, before the tests run. GoogleTest owns the object and
// deletes it.
const auto* const kZone = ::testing::AddGlobalTestEnvironment(new FixedZone);

using test::TempDir;

using test::ScopedEnv;

using test::ReadAll;

// Returns just the lines that end in a newline: "a\nb" gives one entry, "a". A half-written last
// line is therefore missing from the counts below.
std::vector<std::string> SplitLines(const std::string& text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  for (std::size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1) {
    out.push_back(text.substr(start, nl - start));
  }
  return out;
}

// The log lines without their time stamps.
std::vector<std::string> Messages(const test::LogCapture& log) {
  std::vector<std::string> out;
  // The search starts at 11 to pass over the space between date and time at index 10. The next
  // space ends the stamp, and the message begins one after it.
  for (const std::string& line : log.Lines()) out.push_back(line.substr(line.find(' ', 11) + 1));
  return out;
}

// Options for a ledger in a temporary home with numbered ids and the fake clock.
QualityLedger::Options TestOptions(const fs::path& home, test::FakeClock& clock) {
  QualityLedger::Options o;
  o.clock = &clock;
  o.home = [home] { return std::optional<fs::path>(home); };
  // The counter is shared because copies of a std::function copy its captures; with a plain int
  // each copy would count on its own and ids would repeat. It is atomic because events may be
  // emitted from several threads.
  auto n = std::make_shared<std::atomic<int>>(0);
  // Counts up before use, so the first id is "id-1".
  o.new_id = [n] { return "id-" + std::to_string(++*n); };
  o.platform = "linux";
  o.arch = "x86_64";
  return o;
}

// An event of a type, with an outcome and a subject.
QualityEventInput Ev(std::string type, std::string outcome = "", std::string subject = "") {
  QualityEventInput in;
  in.event_type = std::move(type);
  in.outcome = std::move(outcome);
  in.subject = std::move(subject);
  return in;
}

// Every field that must not be empty is filled and local_day agrees with the date in occurred_at,
// so a test can spoil one field and know what caused the refusal.
QualityEvent ValidEvent() {
  QualityEvent e;
  e.event_id = "e";
  e.occurred_at = "2026-01-02T11:00:00+08:00";
  e.local_day = "2026-01-02";
  e.runtime = "korvalune";
  e.process_session_id = "p";
  e.platform = "linux";
  e.arch = "x86_64";
  e.app_version = "1.0";
  e.event_type = "voice_input_completed";
  e.subject_key = "k";
  return e;
}

TEST(QualityLedgerJson, GoCompatibleLine) {
  QualityEvent e = ValidEvent();
  e.event_id = "a<b>&c";
  e.app_version = "v\u2028x\xff";
  e.dimensions = {{"voiceSource", "hid"}, {"inputOutcome", "applied"}};
  // Names come out in sorted order whatever the order here. A whole double loses its fraction (3.0
  // becomes 3), and the largest 64-bit integer keeps all its digits, which it would not do after a
  // detour through double.
  e.metrics = {
      {"pcmDurationMs", 1e-7},         {"audioRms", 1e21},
      {"chunkSttMs", 812.25},          {"cleanupMs", 3.0},
      {"chunkCount", std::int64_t{4}}, {"fullAudioBytes", std::uint64_t{18446744073709551615ull}},
      {"calibrationReused", false}};
  e.outcome = "success";
  EXPECT_EQ(EncodeQualityEventLine(e),
            "{\"schemaVersion\":2,\"eventId\":\"a\\u003cb\\u003e\\u0026c\","
            "\"occurredAt\":\"2026-01-02T11:00:00+08:00\",\"localDay\":\"2026-01-02\","
            "\"runtime\":\"korvalune\",\"processSessionId\":\"p\",\"platform\":\"linux\","
            "\"arch\":\"x86_64\",\"appVersion\":\"v\\u2028x\\ufffd\","
            "\"eventType\":\"voice_input_completed\",\"subjectKey\":\"k\","
            "\"dimensions\":{\"inputOutcome\":\"applied\",\"voiceSource\":\"hid\"},"
            "\"metrics\":{\"audioRms\":1e+21,\"calibrationReused\":false,\"chunkCount\":4,"
            "\"chunkSttMs\":812.25,\"cleanupMs\":3,\"fullAudioBytes\":18446744073709551615,"
            "\"pcmDurationMs\":1e-7},\"outcome\":\"success\"}\n");

  // The rows sit on both sides of the two limits: 1e-6 is written out but 1.5e-7 uses an exponent,
  // and 1e20 is written out but 1e21 is not. Exponents have no leading zero.
  struct Case {
    double v;
    const char* want;
  } floats[] = {{0, "0"},
                {0.1, "0.1"},
                {1e-6, "0.000001"},
                {1.5e-7, "1.5e-7"},
                {1e20, "100000000000000000000"},
                {1e21, "1e+21"},
                {123456.789, "123456.789"},
                {2.5e-10, "2.5e-10"}};
  for (const Case& c : floats) EXPECT_EQ(FormatJSONFloat(c.v), c.want) << c.v;
}

TEST(QualityLedgerValidation, AllowLists) {
  EXPECT_TRUE(ValidKorvaluneQualityEvent(ValidEvent()));
  // Each row changes one thing in a valid event. The row with the other zone keeps 11:00+08:00,
  // which is 03:00 UTC and still the evening of January 1 at UTC-8; the day must follow the offset
  // in the time itself. Dimension values are checked too: "wechat" passes as a channel, "fax" does
  // not, and an empty value is allowed.
  struct Case {
    const char* what;
    std::function<void(QualityEvent&)> edit;
    bool valid;
  } cases[] = {
      {"schema 1", [](QualityEvent& e) { e.schema_version = 1; }, true},
      {"schema 3", [](QualityEvent& e) { e.schema_version = 3; }, false},
      {"event type", [](QualityEvent& e) { e.event_type = "voice_input"; }, false},
      {"empty id", [](QualityEvent& e) { e.event_id.clear(); }, false},
      {"empty subject", [](QualityEvent& e) { e.subject_key.clear(); }, false},
      {"bad time", [](QualityEvent& e) { e.occurred_at = "yesterday"; }, false},
      {"day of another zone", [](QualityEvent& e) { e.local_day = "2026-01-01"; }, false},
      {"runtime", [](QualityEvent& e) { e.runtime = "other"; }, false},
      {"platform macos", [](QualityEvent& e) { e.platform = "macos"; }, true},
      {"platform", [](QualityEvent& e) { e.platform = "beos"; }, false},
      {"empty arch", [](QualityEvent& e) { e.arch.clear(); }, false},
      {"outcome", [](QualityEvent& e) { e.outcome = "great"; }, false},
      {"failure class", [](QualityEvent& e) { e.failure_class = "cosmic"; }, false},
      {"dimension name", [](QualityEvent& e) { e.dimensions["colour"] = "red"; }, false},
      {"dimension value", [](QualityEvent& e) { e.dimensions["channel"] = "fax"; }, false},
      {"empty dimension", [](QualityEvent& e) { e.dimensions["channel"] = ""; }, true},
      {"free dimension", [](QualityEvent& e) { e.dimensions["channel"] = "wechat"; }, true},
      {"metric name", [](QualityEvent& e) { e.metrics["speed"] = 1.0; }, false},
      {"negative int", [](QualityEvent& e) { e.metrics["chunkCount"] = std::int64_t{-1}; }, false},
      {"negative float", [](QualityEvent& e) { e.metrics["cleanupMs"] = -0.5; }, false},
      {"NaN", [](QualityEvent& e) { e.metrics["cleanupMs"] = std::nan(""); }, false},
      {"infinity", [](QualityEvent& e) { e.metrics["cleanupMs"] = HUGE_VAL; }, false},
      {"audioRms schema 2", [](QualityEvent& e) { e.metrics["audioRms"] = 1.0; }, true},
      {"audioRms schema 1",
       [](QualityEvent& e) {
         // The metric is known from schema 2 on, so the same value that passes in the row above
         // fails here.
         e.schema_version = 1;
         e.metrics["audioRms"] = 1.0;
       },
       false},
  };
  for (const Case& c : cases) {
    // A fresh copy for each row, so that edits do not add up.
    QualityEvent e = ValidEvent();
    c.edit(e);
    EXPECT_EQ(ValidKorvaluneQualityEvent(e), c.valid) << c.what;
  }
}

TEST(QualityLedgerFiles, SaltAndSubjectKey) {
  TempDir dir;
  const fs::path home = dir.path() / "q";
  // The home does not exist yet; loading the salt creates it.
  base::Result<std::string> made = LoadKorvaluneQualitySalt(home);
  ASSERT_TRUE(made) << made.error().Message();
  EXPECT_EQ(made->size(), 32u);
  EXPECT_EQ(fs::status(home).permissions(), fs::perms::owner_all);
  EXPECT_EQ(fs::status(home / "device-salt").permissions(),
            fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(*LoadKorvaluneQualitySalt(home), *made);  // kept

  // One byte short of the 32 that a new salt has: too short to keep, so a new one is made.
  ASSERT_FALSE(base::WriteFileAtomic(home / "device-salt", std::string(31, 's'), 0600));
  base::Result<std::string> replaced = LoadKorvaluneQualitySalt(home);
  ASSERT_TRUE(replaced);
  EXPECT_EQ(replaced->size(), 32u);
  // Rules out that the short salt was merely padded to 32.
  EXPECT_NE(*replaced, std::string(32, 's'));

  ASSERT_FALSE(base::WriteFileAtomic(home / "device-salt", std::string(40, 'k'), 0600));
  // A salt longer than needed is kept whole, neither cut nor replaced. Replacing it would change
  // all later subject keys.
  EXPECT_EQ(*LoadKorvaluneQualitySalt(home), std::string(40, 'k'));

  // HMAC-SHA256 keyed with the salt, first 32 hex characters.
  EXPECT_EQ(KorvaluneQualitySubjectKey(std::string(40, 'k'), "session-1:7"),
            "06f824593a6a022b5ec6ead4dd8fa0e3");

  // A home that cannot be made.
  ASSERT_FALSE(base::WriteFileAtomic(dir.path() / "file", "x", 0600));
  // The parent of this home is a regular file, so no folder can be made in it; the result is an
  // error and not an unsaved salt.
  EXPECT_FALSE(LoadKorvaluneQualitySalt(dir.path() / "file" / "q"));
}

TEST(QualityLedgerFiles, HomeFromEnvironment) {
  {
    // Spaces around the path are removed before use.
    ScopedEnv env("KORVALUNE_QUALITY_HOME", "  /tmp/somewhere  ");
    EXPECT_EQ(KorvaluneQualityHome(), fs::path("/tmp/somewhere"));
  }
  // A value of blanks counts as unset, so the folder below HOME is used.
  ScopedEnv env("KORVALUNE_QUALITY_HOME", " ");
  ScopedEnv home("HOME", "/home/tester");
  EXPECT_EQ(KorvaluneQualityHome(), fs::path("/home/tester/.korvalune/quality"));
}

TEST(QualityLedgerFiles, PruneByDate) {
  TempDir dir;
  fs::create_directories(dir.path() / "raw");
  // Names on both sides of the cut-off, and some that are not day files. The last three do not
  // have the exact form YYYY-MM-DD.jsonl and must stay, however old their date looks.
  for (const char* name : {"2026-11-10.jsonl", "2026-11-11.jsonl", "2025-01-01.jsonl",
                           "2026-12-11.jsonl", "2026-11-10.json", "notes.txt", "2026-1-1.jsonl"}) {
    std::ofstream(dir.path() / "raw" / name) << "x";
  }
  // 2026-12-11 10:00 in UTC+8 (02:00 UTC).
  const base::WallTime now = std::chrono::sys_days{std::chrono::year{2026} / 12 / 11} + 2h;
  // The cut-off is 30 days before the local date: December 11 gives November 11. That day's file
  // is kept and the one of November 10 goes.
  PruneKorvaluneQualityRaw(dir.path(), now);
  std::set<std::string> left;
  for (const auto& e : fs::directory_iterator(dir.path() / "raw")) left.insert(e.path().filename());
  EXPECT_EQ(left, (std::set<std::string>{"2026-11-11.jsonl", "2026-12-11.jsonl", "2026-11-10.json",
                                         "notes.txt", "2026-1-1.jsonl"}));
  PruneKorvaluneQualityRaw(dir.path() / "missing", now);  // nothing to list: nothing happens
}

// A start, one dictation event and a stop, byte for byte.
TEST(QualityLedger, DayFileByteForByte) {
  TempDir dir;
  test::FakeClock clock;  // 2026-01-02 03:00 UTC = 11:00 in UTC+8
  // A salt planted beforehand makes the subject keys predictable.
  ASSERT_FALSE(base::WriteFileAtomic(dir.path() / "device-salt", std::string(40, 'k'), 0600));
  test::LogCapture log;
  {
    QualityLedger ledger(TestOptions(dir.path(), clock));
    // The spaces around the version do not reach the file.
    ledger.Start(" 1.4.0-r12 ");
    QualityEventInput in;
    in.event_type = "voice_input_completed";
    in.subject = "7";
    in.dimensions = {{"voiceSource", "command_ble"}, {"inputOutcome", "applied"}};
    in.metrics = {{"chunkCount", std::int64_t{2}},
                  {"activationLatencyMs", 350.5},
                  {"calibrationReused", true}};
    in.outcome = "success";
    // Half a second past the full second, to show that the fraction is written without trailing
    // zeros, as 01.5.
    in.occurred_at = clock.WallNow() + 1500ms;
    ledger.Emit(in);
    ledger.Stop();
  }
  EXPECT_TRUE(log.Lines().empty()) << log.Text();
  const std::string key = [](std::string_view subject) {
    // The stored key covers the session id, a colon and the subject, so here it is the hash of
    // "id-1:7".
    return KorvaluneQualitySubjectKey(std::string(40, 'k'), std::string("id-1:") += subject);
  }("7");
  // The start and stop events use the process as their subject, which is why both carry the same
  // key.
  const std::string runtime_key = KorvaluneQualitySubjectKey(
      std::string(40, 'k'), "id-1:runtime:" + std::to_string(::getpid()));
  const std::string head =
      "\"runtime\":\"korvalune\",\"processSessionId\":\"id-1\",\"platform\":\"linux\","
      "\"arch\":\"x86_64\",\"appVersion\":\"1.4.0-r12\",";
  const fs::path day = dir.path() / "raw" / "2026-01-02.jsonl";
  // The session takes id-1, so the events begin with id-2. The stop event is dated 1.5 seconds
  // before the event above it, as the fake clock has not moved: lines stand in the order of
  // emission, not of time.
  EXPECT_EQ(
      ReadAll(day),
      "{\"schemaVersion\":2,\"eventId\":\"id-2\",\"occurredAt\":\"2026-01-02T11:00:00+08:00\","
      "\"localDay\":\"2026-01-02\"," +
          head + "\"eventType\":\"runtime_session_started\",\"subjectKey\":\"" + runtime_key +
          "\",\"dimensions\":{},\"metrics\":{},\"outcome\":\"started\"}\n"
          "{\"schemaVersion\":2,\"eventId\":\"id-3\",\"occurredAt\":\"2026-01-02T11:00:01.5+08:"
          "00\","
          "\"localDay\":\"2026-01-02\"," +
          head + "\"eventType\":\"voice_input_completed\",\"subjectKey\":\"" + key +
          "\",\"dimensions\":{\"inputOutcome\":\"applied\",\"voiceSource\":\"command_ble\"},"
          "\"metrics\":{\"activationLatencyMs\":350.5,\"calibrationReused\":true,"
          "\"chunkCount\":2},\"outcome\":\"success\"}\n"
          "{\"schemaVersion\":2,\"eventId\":\"id-4\",\"occurredAt\":\"2026-01-02T11:00:00+08:00\","
          "\"localDay\":\"2026-01-02\"," +
          head + "\"eventType\":\"runtime_session_stopped\",\"subjectKey\":\"" + runtime_key +
          "\",\"dimensions\":{},\"metrics\":{},\"outcome\":\"done\"}\n");
  EXPECT_EQ(fs::status(day).permissions(), fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(fs::status(dir.path() / "raw").permissions(), fs::perms::owner_all);
}

TEST(QualityLedger, OffStatesWriteAndLogNothing) {
  TempDir dir;
  test::FakeClock clock;
  test::LogCapture log;
  QualityEventInput in = Ev("task_run_started", "", "t");
  {
    QualityLedger ledger(TestOptions(dir.path(), clock));
    // Emitting while the ledger is off is allowed and drops the event without a word.
    ledger.Emit(in);  // before start
    ledger.Stop();    // stop of a stopped ledger
    {
      // The value is trimmed, so " 1 " switches the ledger off at Start.
      ScopedEnv off("KORVALUNE_QUALITY_LEDGER_DISABLED", " 1 ");
      ledger.Start("1");
      EXPECT_FALSE(ledger.Running());
    }
    {
      // The word "true" does not switch it off, unlike the values that other switches may accept.
      ScopedEnv word("KORVALUNE_QUALITY_LEDGER_DISABLED", "true");
      ledger.Start("1");
      EXPECT_TRUE(ledger.Running());
    }
    ledger.Stop();
    ledger.Emit(in);  // after stop
  }
  const auto lines = SplitLines(ReadAll(dir.path() / "raw" / "2026-01-02.jsonl"));
  // Just the start and the stop of the one run that was on; the events emitted before and after it
  // left no trace.
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[0].find("runtime_session_started"), std::string::npos);
  EXPECT_NE(lines[1].find("runtime_session_stopped"), std::string::npos);
  EXPECT_TRUE(log.Lines().empty()) << log.Text();

  // Without a home there is nowhere to write, so Start leaves the ledger off instead of failing.
  QualityLedger::Options no_home = TestOptions(dir.path(), clock);
  no_home.home = [] { return std::optional<fs::path>(); };
  QualityLedger homeless(no_home);
  homeless.Start("1");
  EXPECT_FALSE(homeless.Running());
}

TEST(QualityLedger, RefusesInvalidEventsAndKeepsGoing) {
  TempDir dir;
  test::FakeClock clock;
  test::LogCapture log;
  {
    QualityLedger ledger(TestOptions(dir.path(), clock));
    ledger.Start("1");
    QualityEventInput negative = Ev("voice_input_completed");
    negative.metrics["chunkCount"] = std::int64_t{-1};
    ledger.Emit(negative);
    ledger.Emit(Ev("voice_input_completed", "maybe"));
    ledger.Emit(Ev("voice_input_completed", "success"));
    ledger.Stop();
  }
  // One line for each refused event, the negative count and the unknown outcome.
  EXPECT_EQ(log.Lines().size(), 2u);
  EXPECT_TRUE(log.Contains("本地质量账本拒绝事件 code=schema_invalid\n"));
  // The start, the one valid event and the stop.
  EXPECT_EQ(SplitLines(ReadAll(dir.path() / "raw" / "2026-01-02.jsonl")).size(), 3u);
}

TEST(QualityLedger, DayChangeOpensNewFileAndPrunes) {
  TempDir dir;
  test::FakeClock clock;
  fs::create_directories(dir.path() / "raw");
  // One file on each side of the cut-off that the later event brings: January 3 is 31 days before
  // February 3 and January 4 is 30.
  std::ofstream(dir.path() / "raw" / "2026-01-03.jsonl") << "";
  std::ofstream(dir.path() / "raw" / "2026-01-04.jsonl") << "";
  {
    QualityLedger ledger(TestOptions(dir.path(), clock));
    ledger.Start("1");
    // 2026-02-03 in UTC+8: its prune cut-off is 2026-01-04.
    QualityEventInput later = Ev("task_run_finished", "done");
    // January 2 and 32 days is February 3. The clock itself stays put, so it is the event's own
    // date that picks the file and triggers the pruning.
    later.occurred_at = clock.WallNow() + std::chrono::days(32);
    ledger.Emit(later);
    ledger.Stop();
  }
  EXPECT_FALSE(fs::exists(dir.path() / "raw" / "2026-01-03.jsonl"));
  EXPECT_TRUE(fs::exists(dir.path() / "raw" / "2026-01-04.jsonl"));
  EXPECT_EQ(SplitLines(ReadAll(dir.path() / "raw" / "2026-02-03.jsonl")).size(), 1u);
  // The later day's prune removed the first day's file (its start event) as well; the stop
  // event, dated on the first day again, made a new one.
  EXPECT_EQ(SplitLines(ReadAll(dir.path() / "raw" / "2026-01-02.jsonl")).size(), 1u);
}

TEST(QualityLedger, SubjectKeysDifferBetweenRuns) {
  TempDir dir;
  test::FakeClock clock;
  {
    QualityLedger ledger(TestOptions(dir.path(), clock));
    // Salt and subject are the same in both runs, so the keys can differ only through the session
    // id, which each Start must renew.
    for (int run = 0; run < 2; ++run) {
      ledger.Start("1");
      ledger.Emit(Ev("voice_input_completed", "success", "42"));
      ledger.Stop();
    }
  }
  std::vector<std::string> keys;
  for (const std::string& line : SplitLines(ReadAll(dir.path() / "raw" / "2026-01-02.jsonl"))) {
    base::Result<base::Json> j = base::DecodeJSON(line);
    ASSERT_TRUE(j);
    if ((*j)["eventType"] == "voice_input_completed") keys.push_back((*j)["subjectKey"]);
  }
  ASSERT_EQ(keys.size(), 2u);
  EXPECT_NE(keys[0], keys[1]);
  EXPECT_EQ(keys[0].size(), 32u);
}

// A folder that cannot be written: each event logs its failure and is retried with the next
// event; emitting never fails.
TEST(QualityLedger, UnwritableFolder) {
  // Each obstacle sits where the writer needs a folder or a file, and the code in the log names
  // the step that failed.
  struct Case {
    const char* what;
    std::function<void(const fs::path&)> plant;
    const char* code;
  } cases[] = {
      {"raw is a file", [](const fs::path& h) { std::ofstream(h / "raw") << "x"; },
       "本地质量账本写入失败 code=mkdir\n"},
      {"day file is a folder",
       [](const fs::path& h) { fs::create_directories(h / "raw" / "2026-01-02.jsonl"); },
       "本地质量账本写入失败 code=open\n"},
      {"day file is a FIFO",
       [](const fs::path& h) {
         fs::create_directories(h / "raw");
         // Opening a FIFO for writing normally blocks until a reader comes, which would hang the
         // writer. The ledger has to fail at once instead.
         ASSERT_EQ(::mkfifo((h / "raw" / "2026-01-02.jsonl").c_str(), 0600), 0);
       },
       "本地质量账本写入失败 code=open\n"},
      {"day file is a link",
       [](const fs::path& h) {
         fs::create_directories(h / "raw");
         // The target is an ordinary writable file, so the failure comes from the link as such:
         // the ledger does not follow it.
         std::ofstream(h / "elsewhere") << "";
         fs::create_symlink(h / "elsewhere", h / "raw" / "2026-01-02.jsonl");
       },
       "本地质量账本写入失败 code=open\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    test::FakeClock clock;
    // Planted before the ledger exists, so that the first write already meets the obstacle.
    c.plant(dir.path());
    test::LogCapture log;
    {
      QualityLedger ledger(TestOptions(dir.path(), clock));
      ledger.Start("1");
      ledger.Emit(Ev("task_run_started", "started"));
      ledger.Stop();
    }
    // start, the event and stop: three attempts, three lines.
    EXPECT_EQ(Messages(log), std::vector<std::string>(3, c.code));
  }
}

// Holds the writer inside its first open until released: a disk that hangs.
struct StalledDisk {
  std::mutex mu;
  std::condition_variable cv;
  bool entered = false;
  bool released = false;

  // The returned function refers to this object, which must therefore outlive the ledger that uses
  // it.
  std::function<base::Result<int>(const fs::path&)> Opener() {
    return [this](const fs::path& p) -> base::Result<int> {
      {
        // Locked just for the hand-shake and not during the open below. Both flags stay set, so a
        // later open passes straight through.
        std::unique_lock lock(mu);
        entered = true;
        cv.notify_all();
        test::WaitFor(
            cv, lock, [&] { return released; }, "the stalled disk's release");
      }
      const int fd = ::open(p.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
      if (fd < 0) return std::unexpected(base::Error("open failed"));
      return fd;
    };
  }
  bool WaitEntered() {
    std::unique_lock lock(mu);
    // The condition is tested before waiting, so it does not matter whether the writer got there
    // first.
    return test::WaitFor(
        cv, lock, [&] { return entered; }, "the writer's first open");
  }
  void Release() {
    std::lock_guard lock(mu);
    // Changed under the mutex so that the writer cannot miss the wake-up between its test and its
    // wait.
    released = true;
    cv.notify_all();
  }
};

TEST(QualityLedger, FullQueueDropsWithoutBlocking) {
  TempDir dir;
  test::FakeClock clock;
  StalledDisk disk;
  test::LogCapture log;
  {
    QualityLedger::Options o = TestOptions(dir.path(), clock);
    o.open_day_file = disk.Opener();
    // Short, because Stop is expected to give up on the stuck writer here and the test would have
    // to sit out the whole wait.
    o.stop_wait = 20ms;
    QualityLedger ledger(o);
    ledger.Start("1");
    // Needed for the exact counts below: until the writer has taken the start event, that event
    // still fills a place in the queue.
    ASSERT_TRUE(disk.WaitEntered()) << "the writer never took the start event";
    // The writer holds the start event; the queue takes 2048 more.
    for (int i = 0; i < 2048 + 5; ++i) {
      ledger.Emit(Ev("task_run_started", "", std::to_string(i)));
    }
    // Of 2053 events, 2048 fit and 5 are dropped.
    EXPECT_EQ(ledger.Pending(), 2048u);
    // The five drops give one log line between them, so a jam does not flood the log.
    EXPECT_EQ(Messages(log), std::vector<std::string>{"本地质量账本丢弃事件 code=queue_full\n"});
    ledger.Stop();  // returns although the writer is stuck
    EXPECT_FALSE(ledger.Running());
    // Has to come before the end of the block: the destructor joins the writer, which is still
    // waiting for this.
    disk.Release();
  }  // the ledger joins its writer, which writes what was queued
  // The start event and the 2048 queued ones. The stop event is not among them, since the queue
  // was still full when Stop was called.
  EXPECT_EQ(SplitLines(ReadAll(dir.path() / "raw" / "2026-01-02.jsonl")).size(), 1u + 2048u);
}

// Emitters on several threads while the ledger stops: every written line is one whole event.
TEST(QualityLedger, StopDuringBurst) {
  TempDir dir;
  test::FakeClock clock;
  test::LogCapture log;
  std::atomic<bool> go{true};
  std::atomic<int> emitted{0};
  {
    QualityLedger ledger(TestOptions(dir.path(), clock));
    ledger.Start("1");
    // From here to the joins nothing may return early: destroying a thread that was not joined
    // ends the process. That is why the wait below uses EXPECT and not ASSERT.
    std::vector<std::thread> emitters;
    for (int t = 0; t < 4; ++t) {
      emitters.emplace_back([&] {
        // Runs on through both stops and the restart, so events arrive in every state of the
        // ledger.
        while (go) {
          ledger.Emit(Ev("task_run_finished", "done"));
          ++emitted;
        }
      });
    }
    // The burst is under way when the ledger stops.
    EXPECT_TRUE(test::WaitUntil([&] { return emitted.load() >= 64; }, "the burst"));
    ledger.Stop();
    // The restart happens while the emitters are still busy, so a session begins in the middle of
    // the burst as well.
    ledger.Start("2");
    ledger.Stop();
    go = false;
    // The threads refer to the ledger and must be finished before it is destroyed at the end of
    // the block.
    for (auto& th : emitters) th.join();
  }
  const auto lines = SplitLines(ReadAll(dir.path() / "raw" / "2026-01-02.jsonl"));
  // Two starts and two stops at the least; how many burst events get in depends on timing.
  ASSERT_GE(lines.size(), 4u);
  int starts = 0;
  for (const std::string& line : lines) {
    base::Result<base::Json> j = base::DecodeJSON(line);
    // A line mixed from two events, or cut short, would not decode.
    ASSERT_TRUE(j) << line;
    starts += (*j)["eventType"] == "runtime_session_started";
  }
  // Both sessions left their start event, so the restart was neither lost nor doubled.
  EXPECT_EQ(starts, 2);
}

}  // namespace
}  // namespace korvalune::core
