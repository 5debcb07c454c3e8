/*
 * Exercises the file helpers on real files, each test in a folder of its own below the system's
 * temporary directory. WriteFileAtomic and MakeDirs return an Error that converts to true on
 * failure, so ASSERT_FALSE around them means the call worked. Helpers that yield data return a
 * value or an Error instead. The tests set up files, folders and links, run a helper, then look at
 * contents, modes and the number of directory entries, which reveals leftover temporary files.
 */
#include "base/file.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <future>
#include <set>

#include "support/wait.h"

namespace korvalune::base {
namespace {

namespace fs = std::filesystem;

class FileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and the test name together keep the folders of parallel runs apart.
    dir_ = fs::temp_directory_path() /
           ("korvalune-file-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // Process ids are reused, so a folder left by an earlier killed run has to go first, or its
    // entries would upset the counts.
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  fs::path dir_;
};

TEST_F(FileTest, AtomicWriteReplacesWholeFileWithMode) {
  const fs::path path = dir_ / "config.json";
  // The first text is the longer one, so any bytes left over from it would show after the second
  // write. The mode must also follow the last write, from 0644 to 0600.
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
  // A folder exists but cannot be read as a file. Its error must not match ErrNotExist, or a
  // caller could mistake it for a missing file.
  auto folder = ReadFile(dir_);
  ASSERT_FALSE(folder.has_value());
  EXPECT_FALSE(Is(folder.error(), ErrNotExist()));
}

TEST_F(FileTest, ReadRefusesWhatIsNoRegularFileWithoutBlocking) {
  const fs::path fifo = dir_ / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const fs::path zero = dir_ / "zero";
  fs::create_symlink("/dev/zero", zero);
  // Opening a FIFO for reading normally waits for a writer, /dev/zero never ends, and a folder has
  // no bytes to read. The read runs on its own thread so that the test can notice a hang and end
  // it.
  for (const fs::path& p : {fifo, zero, dir_}) {
    SCOPED_TRACE(p.string());
    // Should the read block, a writer that opens and closes the FIFO releases it.
    auto read = std::async(std::launch::async, [&] { return ReadFile(p); });
    if (!test::WaitFor(read, "the read to end")) {
      // With O_NONBLOCK this open fails at once when no reader is there, so the release cannot
      // hang in turn.
      const int fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
      if (fd >= 0) ::close(fd);
    }
    auto r = read.get();
    ASSERT_FALSE(r.has_value());
    EXPECT_FALSE(Is(r.error(), ErrNotExist()));
    EXPECT_NE(r.error().Message().find(p.string()), std::string::npos) << r.error().Message();
  }
}

TEST_F(FileTest, ReadRefusesFilesOverTheCap) {
  const fs::path path = dir_ / "f";
  ASSERT_FALSE(WriteFileAtomic(path, std::string(16, 'x'), 0600));
  // The cap is inclusive: 16 bytes pass with a cap of 16 and fail with 15, and the error names the
  // cap.
  EXPECT_EQ(ReadFile(path, 16).value_or("<error>"), std::string(16, 'x'));
  auto over = ReadFile(path, 15);
  ASSERT_FALSE(over.has_value());
  EXPECT_NE(over.error().Message().find("15"), std::string::npos) << over.error().Message();

  // A sparse file claims its size without holding it: refused before any byte is read.
  const fs::path sparse = dir_ / "sparse";
  {
    const int fd = ::open(sparse.c_str(), O_WRONLY | O_CREAT, 0600);
    ASSERT_GE(fd, 0);
    // 1 << 40 bytes are 1 TiB, more than the default cap that the read below relies on. The shift
    // is done in off_t because an int is too narrow for it.
    ASSERT_EQ(::ftruncate(fd, off_t{1} << 40), 0);
    ::close(fd);
  }
  EXPECT_FALSE(ReadFile(sparse).has_value());
  // Through a link the target is read.
  fs::create_symlink("f", dir_ / "link");
  EXPECT_EQ(ReadFile(dir_ / "link").value_or("<error>"), std::string(16, 'x'));
}

TEST_F(FileTest, AtomicWriteGoesThroughLinks) {
  fs::create_directories(dir_ / "real");
  struct Case {
    std::string name;
    fs::path link_target;  // as written in the link
    fs::path file;         // the file that must receive the data
  };
  // Relative targets count from the folder that holds the link, not from the working directory.
  // `chain` goes through a second link, chain-next, before it reaches real/c.json.
  const Case cases[] = {
      {"absolute", dir_ / "real" / "a.json", dir_ / "real" / "a.json"},
      {"relative", "real/b.json", dir_ / "real" / "b.json"},
      {"dangling", "real/missing.json", dir_ / "real" / "missing.json"},
      {"chain", "chain-next", dir_ / "real" / "c.json"},
  };
  fs::create_symlink("real/c.json", dir_ / "chain-next");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path link = dir_ / ("link-" + c.name);
    fs::create_symlink(c.link_target, link);
    // The dangling target stays absent, so there the write itself has to create the file that the
    // link names.
    if (c.name != "dangling") {
      ASSERT_FALSE(WriteFileAtomic(c.file, "old", 0644));
    }
    ASSERT_FALSE(WriteFileAtomic(link, "new " + c.name, 0600));
    // A rename onto the link would put a plain file in its place and leave the target as it was,
    // so the link must still be a link and the target must hold the new text.
    EXPECT_TRUE(fs::is_symlink(fs::symlink_status(link)));
    EXPECT_EQ(ReadFile(c.file).value_or("<error>"), "new " + c.name);
    EXPECT_EQ(ResolveLinks(link).value_or("<error>"), c.file.lexically_normal());
    struct stat st {};
    ASSERT_EQ(::stat(c.file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
  }
  // The temporary files were made beside the targets and are gone.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_ / "real"), fs::directory_iterator()), 4);

  // Whatever a link leads to that is no regular file is never replaced.
  ASSERT_EQ(::mkfifo((dir_ / "fifo").c_str(), 0600), 0);
  fs::create_symlink("fifo", dir_ / "link-fifo");
  EXPECT_TRUE(WriteFileAtomic(dir_ / "link-fifo", "x", 0600));
  EXPECT_TRUE(WriteFileAtomic(dir_ / "fifo", "x", 0600));
  EXPECT_TRUE(fs::is_fifo(dir_ / "fifo"));
  fs::create_directories(dir_ / "folder");
  EXPECT_TRUE(WriteFileAtomic(dir_ / "folder", "x", 0600));

  // Two links that name each other never lead to a file: resolving has to give up with an error,
  // and the write must leave the link in place.
  fs::create_symlink("loop-b", dir_ / "loop-a");
  fs::create_symlink("loop-a", dir_ / "loop-b");
  EXPECT_FALSE(ResolveLinks(dir_ / "loop-a").has_value());
  EXPECT_TRUE(WriteFileAtomic(dir_ / "loop-a", "x", 0600));
  EXPECT_TRUE(fs::is_symlink(fs::symlink_status(dir_ / "loop-a")));
  // A path that is no link comes back unchanged, even though nothing exists there.
  EXPECT_EQ(ResolveLinks(dir_ / "plain").value_or("<error>"), dir_ / "plain");
}

TEST_F(FileTest, StaleTemporaryFilesAreRemovedYoungOnesKept) {
  const fs::path path = dir_ / "config.json";
  // Writes a file, then sets both its times back by `age_seconds`. The order matters, since
  // writing afterwards would make the file young again.
  auto make = [&](const std::string& name, int age_seconds) {
    const fs::path p = dir_ / name;
    ASSERT_FALSE(WriteFileAtomic(p, "secret", 0600));
    const timespec times[2] = {{::time(nullptr) - age_seconds, 0},
                               {::time(nullptr) - age_seconds, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
  };
  // Removal depends on the target's name in the prefix, a suffix of six letters or digits, and
  // age: 61 seconds is old enough, 5 is not.
  make(".config.json.tmp-a1B2c3", 3600);
  make(".config.json.tmp-Zz0099", 61);
  make(".config.json.tmp-young1", 5);
  // Not ours: another file's temporaries, other names, folders and links.
  make(".sessions.json.tmp-abcdef", 3600);
  // These are all an hour old, so it is the name alone that keeps them: suffixes of three and
  // seven characters, one with a dot, and a name without the leading dot.
  make(".config.json.tmp-abc", 3600);
  make(".config.json.tmp-abcdefg", 3600);
  make(".config.json.tmp-ab.def", 3600);
  make("config.json.tmp-abcdef", 3600);
  fs::create_directories(dir_ / ".config.json.tmp-folder");
  fs::create_symlink("config.json", dir_ / ".config.json.tmp-linkXX");

  RemoveStaleTemporaryFiles(path);
  std::set<std::string> left;
  for (const auto& e : fs::directory_iterator(dir_)) left.insert(e.path().filename().string());
  EXPECT_EQ(left, (std::set<std::string>{".config.json.tmp-young1", ".sessions.json.tmp-abcdef",
                                         ".config.json.tmp-abc", ".config.json.tmp-abcdefg",
                                         ".config.json.tmp-ab.def", "config.json.tmp-abcdef",
                                         ".config.json.tmp-folder", ".config.json.tmp-linkXX"}));

  // Behind a link the temporaries sit beside the target.
  fs::create_directories(dir_ / "real");
  fs::create_symlink("real/s.json", dir_ / "s.json");
  const fs::path stale = dir_ / "real" / ".s.json.tmp-qwerty";
  ASSERT_FALSE(WriteFileAtomic(stale, "x", 0600));
  const timespec old[2] = {{::time(nullptr) - 120, 0}, {::time(nullptr) - 120, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, stale.c_str(), old, 0), 0);
  // The target real/s.json does not exist, so the folder to clean has to be found from the link
  // alone.
  RemoveStaleTemporaryFiles(dir_ / "s.json");
  EXPECT_FALSE(fs::exists(stale));
  RemoveStaleTemporaryFiles(dir_ / "missing-dir" / "x.json");  // nothing to do, no error
}

TEST_F(FileTest, RenameAsideNeverReplacesAFile) {
  const fs::path stem = dir_ / "config.json.bad.20260102-030405";
  ASSERT_FALSE(WriteFileAtomic(stem, "first", 0600));
  ASSERT_FALSE(WriteFileAtomic(fs::path(stem.string() + ".1"), "second", 0600));
  // This link leads nowhere, yet its name is taken. A check that followed links would think .2 was
  // free.
  fs::create_symlink("nowhere", fs::path(stem.string() + ".2"));
  const fs::path broken = dir_ / "config.json";
  ASSERT_FALSE(WriteFileAtomic(broken, "broken", 0644));

  // The stem, .1 and .2 are occupied, so the file must land on .3 and the others must stay as they
  // are.
  auto moved = RenameAside(broken, stem, 0600);
  ASSERT_TRUE(moved.has_value()) << moved.error().Message();
  EXPECT_EQ(*moved, fs::path(stem.string() + ".3"));
  EXPECT_FALSE(fs::exists(broken));
  EXPECT_EQ(ReadFile(*moved).value_or("<error>"), "broken");
  EXPECT_EQ(ReadFile(stem).value_or("<error>"), "first");
  EXPECT_EQ(ReadFile(fs::path(stem.string() + ".1")).value_or("<error>"), "second");
  EXPECT_TRUE(fs::is_symlink(fs::symlink_status(fs::path(stem.string() + ".2"))));
  struct stat st {};
  // The file was written with 0644 and must now carry the mode passed to RenameAside.
  ASSERT_EQ(::stat(moved->c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  EXPECT_FALSE(RenameAside(dir_ / "missing", stem, 0600).has_value());
}

TEST_F(FileTest, MakeDirsCreatesParentsWithMode) {
  const fs::path home = dir_ / "a" / "b" / ".korvalune";
  ASSERT_FALSE(MakeDirs(home, 0700));
  struct stat st {};
  ASSERT_EQ(::stat(home.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  // Asking again for a folder that is already there succeeds.
  EXPECT_FALSE(MakeDirs(home, 0700));
}

// Something other than a folder in the way is an error, at the end of the path or above it.
TEST_F(FileTest, MakeDirsFailsWhereAFileIsInTheWay) {
  const fs::path file = dir_ / "file";
  ASSERT_FALSE(WriteFileAtomic(file, "x", 0600));
  fs::create_symlink("file", dir_ / "link");
  // The error must contain the path that blocks. For file/below that is the file above it; a link
  // to a file blocks under its own name.
  const struct {
    fs::path path;
    fs::path in_the_way;
  } cases[] = {{file, file}, {file / "below", file}, {dir_ / "link", dir_ / "link"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path.string());
    Error err = MakeDirs(c.path, 0700);
    ASSERT_TRUE(err);
    EXPECT_NE(err.Message().find(c.in_the_way.string()), std::string::npos) << err.Message();
  }
  EXPECT_EQ(ReadFile(file).value_or("<error>"), "x");
}

}  // namespace
}  // namespace korvalune::base
