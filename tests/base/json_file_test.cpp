/*
 * Checks JSON encoding and decoding in memory, then the file helpers on real files. The JSON tests
 * compare exact output text and the fallbacks of the typed getters. The file tests work in a
 * folder that the fixture makes before each test and deletes after it; there, an Error that
 * converts to true means that the call failed.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "base/file.h"
#include "base/json.h"

namespace korvalune::base {
namespace {

namespace fs = std::filesystem;

TEST(Json, EncodesLikeGo) {
  Json v = Json::object();
  v["b"] = "<a href=\"x\">&</a>";
  v["a"] = Json::array();
  v["line"] = "x\u2028y\u2029";
  v["bad"] = std::string("ok\xff");
  v["中"] = "文";
  EXPECT_EQ(
      EncodeJSON(v),
      R"({"b":"\u003ca href=\"x\"\u003e\u0026\u003c/a\u003e","a":[],"line":"x\u2028y\u2029","bad":"ok)"
      "\xef\xbf\xbd"
      R"(","中":"文"})");
  // Even with an indent of 2, an empty array stays on one line.
  EXPECT_EQ(EncodeJSON(Json{{"k", Json::array()}, {"n", nullptr}}, 2),
            "{\n  \"k\": [],\n  \"n\": null\n}");
}

TEST(Json, DecodeNeverThrows) {
  EXPECT_TRUE(DecodeJSON(R"({"a":1})").has_value());
  // The last text is a complete document followed by more, which must be refused just like one
  // that is cut short.
  for (const char* bad : {"", "{", "{\"a\":}", "[1,]", "nul", "{\"a\":1} x"}) {
    auto r = DecodeJSON(bad);
    ASSERT_FALSE(r.has_value()) << bad;
    EXPECT_NE(r.error().Message().find("invalid JSON"), std::string::npos);
  }
  // A member of the wrong type gives the fallback and is not converted: the string "7" read as an
  // integer yields 9.
  const Json obj = *DecodeJSON(R"({"s":5,"b":"yes","i":"7","ok":true,"n":3})");
  EXPECT_EQ(JsonString(obj, "s", "dflt"), "dflt");
  EXPECT_EQ(JsonBool(obj, "b", true), true);
  EXPECT_EQ(JsonInt(obj, "i", 9), 9);
  EXPECT_EQ(JsonBool(obj, "ok", false), true);
  EXPECT_EQ(JsonInt(obj, "n", 0), 3);
  EXPECT_EQ(JsonInt(Json::array(), "n", 4), 4);
}

class FileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() /
           ("korvalune-file-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // A killed run with the same process id may have left entries that would upset the counts
    // below.
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  fs::path dir_;
};

TEST_F(FileTest, AtomicWriteReplacesWholeFileWithMode) {
  const fs::path path = dir_ / "config.json";
  // The longer text goes first, so that leftovers of it would show behind "second".
  ASSERT_FALSE(WriteFileAtomic(path, "first version, long text", 0644));
  ASSERT_FALSE(WriteFileAtomic(path, "second", 0600));
  EXPECT_EQ(*ReadFile(path), "second");
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // No temporary file is left behind.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()), 1);
}

TEST_F(FileTest, FailedWriteKeepsTheOldFile) {
  const fs::path path = dir_ / "sessions.json";
  ASSERT_FALSE(WriteFileAtomic(path, "old", 0600));
  // A folder in the way of the rename: the write fails and the old content survives elsewhere.
  const fs::path blocked = dir_ / "blocked";
  fs::create_directories(blocked / "inner");
  EXPECT_TRUE(WriteFileAtomic(blocked, "new", 0600));
  EXPECT_TRUE(fs::is_directory(blocked / "inner"));
  EXPECT_EQ(*ReadFile(path), "old");
  // The failed write cleaned up its temporary file.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()), 2);
  EXPECT_TRUE(WriteFileAtomic(dir_ / "missing-dir" / "f", "x", 0600));
}

TEST_F(FileTest, ReadErrorsSayWhetherTheFileExists) {
  auto missing = ReadFile(dir_ / "nope");
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(Is(missing.error(), ErrNotExist()));
  // A folder must not be reported as missing, since something does exist at that path.
  auto folder = ReadFile(dir_);
  ASSERT_FALSE(folder.has_value());
  EXPECT_FALSE(Is(folder.error(), ErrNotExist()));
}

TEST_F(FileTest, MakeDirsCreatesParentsWithMode) {
  const fs::path home = dir_ / "a" / "b" / ".korvalune";
  ASSERT_FALSE(MakeDirs(home, 0700));
  struct stat st {};
  ASSERT_EQ(::stat(home.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_FALSE(MakeDirs(home, 0700));
}

}  // namespace
}  // namespace korvalune::base
