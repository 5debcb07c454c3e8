/*
 * Drives SessionStore against a real file in a temporary folder. Tests work in two directions:
 * some put raw bytes in place and check what a store built over them reports, others change a
 * store and compare the bytes it leaves on disk. The store reads its file while it is constructed
 * and answers from memory afterwards, so a test has to prepare the file before it builds the
 * store. A second store on the same path then shows that a value really came from disk. The later
 * tests cover the disk itself: modes, links, leftover temporary files, and places that cannot be
 * read or written.
 */
#include "agent/session_store.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <future>
#include <memory>

#include "base/file.h"
#include "base/format.h"
#include "config/paths.h"
#include "support/log_capture.h"
#include "support/wait.h"
#include "support/temp_dir.h"

namespace korvalune::agent {
namespace {

using namespace std::chrono_literals;

// GoogleTest builds a new fixture for each test, so no store file carries over from one to the
// next. Tests that loop over cases share one folder and have to reset it themselves.
class SessionStoreTest : public ::testing::Test {
 protected:
  // Only names the path. Neither the file nor its two parent folders exist until WriteFile, a test
  // or the store creates them.
  std::filesystem::path File() const {
    return dir_.path() / "home" / ".korvalune" / "sessions.json";
  }

  // The temporary stream is destroyed at the end of its statement, which flushes and closes the
  // file before a store can open it. Binary mode keeps the bytes exactly as given, including
  // invalid UTF-8.
  void WriteFile(std::string_view text) {
    std::filesystem::create_directories(File().parent_path());
    std::ofstream(File(), std::ios::binary) << text;
  }
  // The placeholder is not JSON, so a failed read shows up as a plain mismatch in the comparison
  // instead of dereferencing an empty result.
  std::string ReadBack() const {
    auto data = base::ReadFile(File());
    return data ? *data : std::string("<unreadable>");
  }
  // A missing file gives 0, which fails a comparison with 0600. The mask drops the file type bits
  // and keeps the permissions.
  mode_t Mode() const {
    struct stat st {};
    if (::stat(File().c_str(), &st) != 0) return 0;
    return st.st_mode & 0777;
  }

  test::TempDir dir_;
};

// Local wall-clock text of t without fraction or zone, and the zone, as the file writes them.
std::string LocalSeconds(base::WallTime t) {
  // The expected text is computed at run time because the file holds local times, which depend on
  // the zone of the machine running the test.
  return base::FormatTime(t, "2006-01-02T15:04:05", false);
}
// The zone is asked for per time, since a zone's offset can change over the year.
std::string LocalZone(base::WallTime t) { return base::FormatTime(t, "Z07:00", false); }

TEST_F(SessionStoreTest, MissingFileGivesEmptyStoreAndFirstChangeCreatesPrivateFile) {
  SessionStore store(File());
  EXPECT_FALSE(store.Get("codex").has_value());
  auto [slots, active] = store.LoadTaskSlots();
  EXPECT_TRUE(slots.empty());
  EXPECT_EQ(active, "");
  // Building a store and reading from it must leave the disk alone; the file appears with the
  // first change.
  EXPECT_FALSE(std::filesystem::exists(File()));

  store.Save("codex", {"thread-1", 2});
  EXPECT_EQ(Mode(), 0600);
  // Empty parts are left out altogether: there is no task_slots or active_task_slot member, and no
  // newline after the last brace.
  EXPECT_EQ(ReadBack(),
            "{\n  \"agent_sessions\": {\n    \"codex\": {\n      \"session_id\": \"thread-1\",\n"
            "      \"turns\": 2\n    }\n  }\n}");
  EXPECT_EQ(SessionStore(File()).Get("codex"), (SessionData{"thread-1", 2}));
}

TEST_F(SessionStoreTest, UserStoreLivesInTheConfigurationHome) {
  // The hook has to be in place before New() works out its path, or the test would touch the real
  // home of whoever runs it.
  auto home = config::UserHomeHook.Replace([this] { return dir_.path() / "home"; });
  auto store = SessionStore::New();
  EXPECT_EQ(store->Path(), File());
  store->Save("codex", {"t", 1});
  EXPECT_TRUE(std::filesystem::exists(File()));
}

TEST_F(SessionStoreTest, EmptyStoreIsWrittenAsBracesAndDeleteOfAbsentKeyStillWrites) {
  SessionStore store(File());
  store.Delete("absent");
  EXPECT_EQ(ReadBack(), "{}");
  // The bytes change behind a live store. Delete does not read them again: it writes the state
  // held in memory, which is still empty, over them.
  WriteFile("garbage");
  store.Delete("absent");
  EXPECT_EQ(ReadBack(), "{}");
}

TEST_F(SessionStoreTest, WritingFormKeepsKeyOrderEscapesAndTrimsFractions) {
  SessionStore store(File());
  // Saved out of order on purpose. The file lists keys sorted as text: "codex", then
  // "codex:latest-thread", then "codex:slot_2".
  store.Save("codex:slot_2", {"b", 1});
  store.Save("codex", {"a<b>&c", 3});
  store.Save("codex:latest-thread", {"t", 0});

  // Three times cover the fraction rules: none for a whole second, ".12" for 120 ms with its
  // trailing zero trimmed, and ".000000001" for a single nanosecond.
  const base::WallTime whole = base::WallTime(std::chrono::seconds(1786000000));
  const base::WallTime milli = whole + 120ms;
  const base::WallTime nano = whole + 1ns;
  // The empty last response of this slot must produce no member at all, while the next slot's
  // filled one is written.
  TaskSlotData slot{"slot_1_1", "mavlin", "a<b&c>", "completed", "", 4, whole, milli, false};
  TaskSlotData second{"slot_1_2", "codex", "t", "failed", "出错了", 1, nano, nano, false};
  store.SaveTaskSlots("slot_1_1", {slot, second});

  const std::string want =
      "{\n"
      "  \"agent_sessions\": {\n"
      "    \"codex\": {\n      \"session_id\": \"a\\u003cb\\u003e\\u0026c\",\n      \"turns\": 3\n "
      "   },\n"
      "    \"codex:latest-thread\": {\n      \"session_id\": \"t\",\n      \"turns\": 0\n    },\n"
      "    \"codex:slot_2\": {\n      \"session_id\": \"b\",\n      \"turns\": 1\n    }\n"
      "  },\n"
      "  \"task_slots\": [\n"
      "    {\n      \"id\": \"slot_1_1\",\n      \"agent\": \"mavlin\",\n"
      "      \"title\": \"a\\u003cb\\u0026c\\u003e\",\n      \"status\": \"completed\",\n"
      "      \"turns\": 4,\n      \"created_at\": \"" +
      LocalSeconds(whole) + LocalZone(whole) + "\",\n      \"updated_at\": \"" +
      LocalSeconds(milli) + ".12" + LocalZone(milli) +
      "\"\n    },\n"
      "    {\n      \"id\": \"slot_1_2\",\n      \"agent\": \"codex\",\n      \"title\": \"t\",\n"
      "      \"status\": \"failed\",\n      \"last_response\": \"出错了\",\n      \"turns\": 1,\n"
      "      \"created_at\": \"" +
      LocalSeconds(nano) + ".000000001" + LocalZone(nano) + "\",\n      \"updated_at\": \"" +
      LocalSeconds(nano) + ".000000001" + LocalZone(nano) +
      "\"\n    }\n"
      "  ],\n"
      "  \"active_task_slot\": \"slot_1_1\"\n"
      "}";
  EXPECT_EQ(ReadBack(), want);

  // Whole slots are compared after a reread, so titles must come back unescaped and times must
  // keep their last nanosecond.
  SessionStore reread(File());
  auto [slots, active] = reread.LoadTaskSlots();
  EXPECT_EQ(active, "slot_1_1");
  ASSERT_EQ(slots.size(), 2u);
  EXPECT_EQ(slots[0], slot);
  EXPECT_EQ(slots[1], second);
}

TEST_F(SessionStoreTest, ReadsEachFormOrStartsEmpty) {
  // For codex, nullopt means the key is absent, while SessionData{"", 0} means it is present with
  // default values. The null case depends on that difference.
  struct Case {
    std::string name;
    std::string file;
    std::optional<SessionData> codex;
    std::size_t slots;
    std::string active;
  };
  // The two times differ in form: one has a fraction and a numeric offset, the other neither a
  // fraction nor an offset but a Z.
  const std::string slot =
      R"({"id":"s1","agent":"mavlin","title":"t","status":"running","turns":1,)"
      R"("created_at":"2026-01-02T03:04:05.5+08:00","updated_at":"2026-01-02T03:04:06Z"})";
  // Decoding is all or nothing. In the case with the time "yesterday", the codex session beside it
  // is well formed, yet it is dropped too and the store starts empty. Unknown members such as
  // "extra" are skipped without harm, and a null counts as the default rather than as an error.
  const Case cases[] = {
      {"legacy map", R"({"codex":{"session_id":"t","turns":2}})", SessionData{"t", 2}, 0, ""},
      {"current form",
       R"({"agent_sessions":{"codex":{"session_id":"x","turns":1}},"task_slots":[)" + slot +
           R"(],"active_task_slot":"s1","extra":[1,2]})",
       SessionData{"x", 1}, 1, "s1"},
      {"fallback active id", R"({"active_task_slot_id":"s9"})", std::nullopt, 0, "s9"},
      {"primary active id wins", R"({"active_task_slot":"a","active_task_slot_id":"b"})",
       std::nullopt, 0, "a"},
      {"empty slot array", R"({"task_slots":[]})", std::nullopt, 0, ""},
      {"nulls are defaults",
       R"({"agent_sessions":{"codex":{"session_id":null,"turns":null}},)"
       R"("task_slots":[{"id":"s","created_at":null}]})",
       SessionData{"", 0}, 1, ""},
      {"invalid JSON", R"({"agent_sessions":)", std::nullopt, 0, ""},
      {"time not RFC 3339",
       R"({"agent_sessions":{"codex":{"session_id":"x"}},)"
       R"("task_slots":[{"id":"s","created_at":"yesterday"}]})",
       std::nullopt, 0, ""},
      {"turns as text", R"({"agent_sessions":{"codex":{"session_id":"x","turns":"2"}}})",
       std::nullopt, 0, ""},
      {"turns not an integer", R"({"codex":{"session_id":"x","turns":1.5}})", std::nullopt, 0, ""},
      {"slots not an array", R"({"task_slots":{"id":"s"}})", std::nullopt, 0, ""},
      {"legacy member of wrong type", R"({"codex":{"session_id":"x"},"other":3})", std::nullopt, 0,
       ""},
      {"array document", R"([{"session_id":"x"}])", std::nullopt, 0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WriteFile(c.file);
    // Each case needs its own store, because the file is read only at construction.
    SessionStore store(File());
    EXPECT_EQ(store.Get("codex"), c.codex);
    auto [slots, active] = store.LoadTaskSlots();
    EXPECT_EQ(slots.size(), c.slots);
    EXPECT_EQ(active, c.active);
  }
}

TEST_F(SessionStoreTest, ManyConversationsRoundTripAndRepeatedMembersReadOverEachOther) {
  // The map orders keys as text, so "codex:10" comes before "codex:2". Encode's output from this
  // map has to match, byte for byte, what the store later writes itself.
  std::map<std::string, SessionData, std::less<>> many;
  for (int i = 0; i < 3000; ++i) many["codex:" + std::to_string(i)] = {"t" + std::to_string(i), i};
  const std::string file = SessionStore::Encode(many, {}, "");
  WriteFile(file);
  SessionStore store(File());
  EXPECT_EQ(store.Get("codex:2999"), (SessionData{"t2999", 2999}));
  store.Save("codex:0", {"t0", 0});  // unchanged: the file is written back byte for byte
  EXPECT_EQ(ReadBack(), file);

  // A repeated key, in a small object and in one past the index threshold: the later members
  // are read over the earlier ones, as everywhere the decoder meets a repeated member.
  std::string big = R"({"agent_sessions":{"codex":{"session_id":"a","turns":1,"session_id":"b"},)";
  // Each key carries its own number as turns, so it is visible whether an earlier value survived.
  // "k7" first gets turns 7; the later object sets only session_id, and the merged result is
  // {"again", 7}.
  for (int i = 0; i < 40; ++i) big += base::Sprintf(R"("k%d":{"turns":%d},)", i, i);
  big += R"("k7":{"session_id":"again"},"k39":null}})";
  WriteFile(big);
  SessionStore repeated(File());
  EXPECT_EQ(repeated.Get("codex"), (SessionData{"b", 1}));
  EXPECT_EQ(repeated.Get("k7"), (SessionData{"again", 7}));
  // A later null resets the entry instead of leaving it as it was: the 39 turns read first are
  // gone. "k38" appears once and keeps its 38.
  EXPECT_EQ(repeated.Get("k39"), (SessionData{"", 0}));
  EXPECT_EQ(repeated.Get("k38"), (SessionData{"", 38}));
}

TEST_F(SessionStoreTest, OlderFormsAreRewrittenInTheCurrentForm) {
  WriteFile(R"({"codex":{"session_id":"t","turns":2}})");
  SessionStore legacy(File());
  // Deleting an absent key changes nothing in memory but still writes the file, so the result
  // shows the change of form alone.
  legacy.Delete("absent");
  EXPECT_EQ(ReadBack(),
            "{\n  \"agent_sessions\": {\n    \"codex\": {\n      \"session_id\": \"t\",\n"
            "      \"turns\": 2\n    }\n  }\n}");

  WriteFile(R"({"active_task_slot_id":"s1"})");
  SessionStore fallback(File());
  fallback.Delete("absent");
  // The id read from the fallback member is written back under the primary name, and the old name
  // disappears.
  EXPECT_EQ(ReadBack(), "{\n  \"active_task_slot\": \"s1\"\n}");
}

TEST_F(SessionStoreTest, ZeroTimesRoundTripAndSlotTimesKeepNanoseconds) {
  WriteFile(R"({"task_slots":[{"id":"s","updated_at":"0001-01-01T00:00:00Z",)"
            R"("created_at":"2026-03-04T05:06:07.123456789-02:30"}]})");
  SessionStore store(File());
  auto [slots, active] = store.LoadTaskSlots();
  ASSERT_EQ(slots.size(), 1u);
  EXPECT_TRUE(IsZeroTime(slots[0].updated_at));
  // 05:06:07 at offset -02:30 is 07:36:07 in UTC. Comparing instants rather than texts makes the
  // check independent of the local zone.
  EXPECT_EQ(slots[0].created_at, *base::ParseRFC3339("2026-03-04T07:36:07.123456789Z"));
  store.SaveTaskSlots(active, slots);
  // The zero time is written back in UTC exactly as it was read, unlike ordinary times, which are
  // written in the local zone.
  EXPECT_NE(ReadBack().find("\"updated_at\": \"0001-01-01T00:00:00Z\""), std::string::npos);
}

TEST_F(SessionStoreTest, ResultsAreCopiesAndWritesReplaceTheFileWhole) {
  SessionStore store(File());
  TaskSlotData slot;
  slot.id = "s1";
  slot.title = "x";
  store.SaveTaskSlots("s1", {slot});
  auto [slots, active] = store.LoadTaskSlots();
  // Changing and clearing the returned vector must not reach the store, which the fresh load below
  // confirms.
  slots[0].title = "changed";
  slots.clear();
  EXPECT_EQ(store.LoadTaskSlots().first.at(0).title, "x");

  // The write goes to a new file renamed into place: nothing is left beside it, and an old
  // file's mode does not leak into the private store.
  ::chmod(File().c_str(), 0644);
  store.Save("codex", {"t", 1});
  EXPECT_EQ(Mode(), 0600);
  std::size_t entries = 0;
  for (const auto& e : std::filesystem::directory_iterator(File().parent_path())) {
    (void)e;
    ++entries;
  }
  // Exactly one entry means that the temporary file used for the write is gone.
  EXPECT_EQ(entries, 1u);
}

TEST_F(SessionStoreTest, FileThatCannotBeReadIsNeverOverwritten) {
  // make puts an object that cannot serve as a store at the given path. The parent folder already
  // exists when it is called.
  struct Case {
    std::string name;
    std::function<void(const std::filesystem::path&)> make;
  };
  const Case cases[] = {
      {"fifo", [](const std::filesystem::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }},
      // Never a real device: should the file be written after all, only the test's own
      // folder suffers.
      {"link to a FIFO",
       [](const std::filesystem::path& p) {
         ASSERT_EQ(::mkfifo((p.parent_path() / "fifo").c_str(), 0600), 0);
         // The target is relative, so it resolves from the link's own folder to the FIFO created
         // just before.
         std::filesystem::create_symlink("fifo", p);
       }},
      {"larger than the cap",
       [](const std::filesystem::path& p) {
         std::ofstream(p, std::ios::binary) << R"({"agent_sessions":{}})";
         // The file starts as valid JSON and is then extended to 65 MiB (68157440 bytes) with zero
         // bytes, so its size comes without writing that much data.
         std::filesystem::resize_file(p, std::uintmax_t{65} << 20);
       }},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    // Clears what the previous case left; otherwise creating the next object at the same path
    // would fail.
    std::filesystem::remove_all(File().parent_path());
    std::filesystem::create_directories(File().parent_path());
    tc.make(File());
    // symlink_status does not follow the link, so a store that replaced the link with a file would
    // be noticed. The size is taken only for a regular file and stays 0 for the others.
    const auto kind = std::filesystem::symlink_status(File()).type();
    const auto size =
        kind == std::filesystem::file_type::regular ? std::filesystem::file_size(File()) : 0;
    // Capture has to start before the store is built, because the message is logged during
    // construction.
    korvalune::test::LogCapture capture;
    // Opening a FIFO for reading can block until a writer appears. The store is therefore built on
    // another thread, so that a blocked read does not hang the test here.
    auto open =
        std::async(std::launch::async, [&] { return std::make_unique<SessionStore>(File()); });
    if (!test::WaitFor(open, "reading the store to end")) {
      // Opening the write end releases a reader stuck in open, and closing it gives that reader
      // end of file, so get() below can return. O_NONBLOCK makes this open fail at once if nobody
      // is reading, instead of blocking in turn.
      const int fd = ::open(File().c_str(), O_WRONLY | O_NONBLOCK);
      if (fd >= 0) ::close(fd);
    }
    std::unique_ptr<SessionStore> store = open.get();
    EXPECT_TRUE(capture.Contains("cannot read")) << capture.Text();
    // Changes live on in memory; the file they would replace stays as it was.
    store->Save("codex", {"t", 1});
    TaskSlotData slot;
    slot.id = "s1";
    store->SaveTaskSlots("s1", {slot});
    EXPECT_EQ(store->Get("codex"), (SessionData{"t", 1}));
    EXPECT_EQ(store->LoadTaskSlots().second, "s1");
    EXPECT_EQ(std::filesystem::symlink_status(File()).type(), kind);
    if (size != 0) {
      EXPECT_EQ(std::filesystem::file_size(File()), size);
    }
  }
}

TEST_F(SessionStoreTest, LargeStoreIsRead) {
  // Every slot keeps its last reply, so the store may be far larger than a settings file.
  SessionStore store(File());
  TaskSlotData slot;
  slot.id = "s1";
  // 6 MiB of text (6291456 bytes) in a single value, which has to survive both the write and the
  // reread.
  slot.last_response = std::string(6 << 20, 'r');
  store.SaveTaskSlots("s1", {slot});
  SessionStore reread(File());
  auto [slots, active] = reread.LoadTaskSlots();
  ASSERT_EQ(slots.size(), 1u);
  EXPECT_EQ(slots[0].last_response.size(), std::size_t{6} << 20);
}

TEST_F(SessionStoreTest, LinkedStoreStaysLinked) {
  // The link's target either exists or is missing. Both must end the same way: the link is kept
  // and the new data sits in the target.
  for (const bool dangling : {false, true}) {
    SCOPED_TRACE(dangling ? "dangling" : "existing");
    std::filesystem::remove_all(dir_.path() / "home");
    const std::filesystem::path real = dir_.path() / "home" / "sync" / "sessions.json";
    std::filesystem::create_directories(real.parent_path());
    if (!dangling) std::ofstream(real, std::ios::binary) << R"({"codex":{"session_id":"old"}})";
    std::filesystem::create_directories(File().parent_path());
    // The target is relative to the folder holding the link, so
    // home/.korvalune/../sync/sessions.json names the same file as real.
    std::filesystem::create_symlink("../sync/sessions.json", File());

    SessionStore store(File());
    // A dangling link reads like a missing file, giving an empty store; with an existing target
    // the old session is found.
    EXPECT_EQ(store.Get("codex").has_value(), !dangling);
    store.Save("codex", {"new", 2});
    // A rename onto the link's own path would put a regular file in its place, so the write has to
    // go to the path the link points at.
    EXPECT_TRUE(std::filesystem::is_symlink(std::filesystem::symlink_status(File())));
    EXPECT_EQ(SessionStore(real).Get("codex"), (SessionData{"new", 2}));
  }
}

TEST_F(SessionStoreTest, StaleTemporaryFilesAreRemovedAtLoad) {
  WriteFile(R"({"codex":{"session_id":"t"}})");
  const auto stale = File().parent_path() / ".sessions.json.tmp-Q1w2E3";
  const auto young = File().parent_path() / ".sessions.json.tmp-R4t5Y6";
  std::ofstream(stale) << "{";
  std::ofstream(young) << "{";
  // Sets access and modification time ten minutes back. Both leftovers have the same name pattern
  // and content, so age is what separates them: the old one goes, and the fresh one, which could
  // belong to a write still under way, stays.
  const timespec old[2] = {{::time(nullptr) - 600, 0}, {::time(nullptr) - 600, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, stale.c_str(), old, 0), 0);
  SessionStore store(File());
  EXPECT_FALSE(std::filesystem::exists(stale));
  EXPECT_TRUE(std::filesystem::exists(young));
  EXPECT_EQ(store.Get("codex"), (SessionData{"t", 0}));
}

TEST_F(SessionStoreTest, BadTextLosesOnlyItsOwnValue) {
  // Half a surrogate pair, and a byte that is no UTF-8, read as U+FFFD as Go reads them.
  WriteFile(
      "{\"agent_sessions\":{\"codex\":{\"session_id\":\"t\\ud800\",\"turns\":2},"
      "\"codex:s1\":{\"session_id\":\"x\xff\"}},"
      "\"task_slots\":[{\"id\":\"s1\",\"title\":\"\\udc00a\",\"turns\":1}],"
      "\"active_task_slot\":\"s1\"}");
  SessionStore store(File());
  // EF BF BD is U+FFFD in UTF-8. Only the broken half pair is replaced; the "t" before it and the
  // turns beside it are kept.
  EXPECT_EQ(store.Get("codex"), (SessionData{"t\xEF\xBF\xBD", 2}));
  EXPECT_EQ(store.Get("codex:s1"), (SessionData{"x\xEF\xBF\xBD", 0}));
  auto [slots, active] = store.LoadTaskSlots();
  ASSERT_EQ(slots.size(), 1u);
  // The literal is split because a hex escape takes as many hex digits as follow, and "a" is one:
  // joined up, it would become part of the last escape.
  EXPECT_EQ(slots[0].title,
            "\xEF\xBF\xBD"
            "a");
  EXPECT_EQ(active, "s1");
}

TEST_F(SessionStoreTest, UnwritablePlaceKeepsStateInMemory) {
  // The folder's place is taken by a file: every write fails, the store still answers.
  std::filesystem::create_directories(dir_.path() / "home");
  // A regular file stands where the store needs a folder, so no path below it can be created.
  std::ofstream(dir_.path() / "home" / ".korvalune") << "x";
  SessionStore store(File());
  store.Save("codex", {"t", 1});
  EXPECT_EQ(store.Get("codex"), (SessionData{"t", 1}));
}

}  // namespace
}  // namespace korvalune::agent
