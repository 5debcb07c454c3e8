#include "base/process.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

#include "support/temp_dir.h"
#include "support/wait.h"

namespace korvalune::base {

// Reaches the moment in which a group's leader was just seen running.
struct ProcessTestPeer {
  static void OnLeaderProbed(Process& p, std::function<void()> f) {
    p.leader_probed_ = std::move(f);
  }
};

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A temporary folder that also writes shell scripts.
class TempDir : public test::TempDir {
 public:
  fs::path Script(const std::string& name, const std::string& body, mode_t mode = 0755) {
    fs::path p = path() / name;
    std::ofstream(p) << "#!/bin/sh\n" << body;
    ::chmod(p.c_str(), mode);
    return p;
  }
};

// Running and not a zombie (an orphan may wait for a reaper that is slow or absent).
bool Alive(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return false;
  size_t paren = line.rfind(')');
  return paren != std::string::npos && paren + 2 < line.size() && line[paren + 2] != 'Z';
}

pid_t WaitForPidFile(const fs::path& file) {
  pid_t pid = 0;
  test::WaitUntil([&] { return bool(std::ifstream(file) >> pid) && pid != 0; }, file.string());
  return pid;
}

ProcessOptions Sh(const std::string& script) {
  ProcessOptions o;
  o.argv = {"/bin/sh", "-c", script};
  return o;
}

TEST(LookPath, FindsFirstExecutableAndSkipsUnsafeElements) {
  TempDir a, b;
  a.Script("tool", "exit 0\n", 0644);  // not executable: skipped
  fs::path want = b.Script("tool", "exit 0\n");
  fs::create_directory(a.path() / "dir");

  auto found = LookPath("tool", a.path().string() + ":" + b.path().string());
  ASSERT_TRUE(found) << found.error().Message();
  EXPECT_EQ(*found, want.string());

  // A directory of that name, an empty element or a relative one never matches.
  ::chdir(b.path().c_str());
  for (std::string path : {std::string(":"), std::string("."), a.path().string() + "::."}) {
    SCOPED_TRACE(path);
    auto r = LookPath("tool", path);
    ASSERT_FALSE(r);
    EXPECT_TRUE(Is(r.error(), ErrExecNotFound()));
    EXPECT_EQ(r.error().Message(), R"(exec: "tool": executable file not found in $PATH)");
  }
  EXPECT_FALSE(LookPath("dir", a.path().string()));
  ::chdir("/");

  // A name with a slash is taken as a path.
  EXPECT_EQ(*LookPath(want.string(), ""), want.string());
  EXPECT_TRUE(Is(LookPath((a.path() / "tool").string(), "").error(), ErrExecNotFound()));
}

TEST(Process, RunsWithExplicitEnvironmentDirectoryAndPath) {
  TempDir bin, work;
  bin.Script("greet", "printf '%s|%s|%s|%s' \"$1\" \"$GREETING\" \"$(pwd)\" \"${HOME-unset}\"\n");
  ProcessOptions opts;
  opts.argv = {"greet", "a b;$(x)"};
  opts.env = std::vector<std::string>{"PATH=" + bin.path().string(), "GREETING=hi"};
  opts.dir = work.path().string();
  auto r = base::Run(Context::Background(), opts);
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_TRUE(r->status.Success());
  // The argument reaches the child as one word, never through a shell; nothing inherited.
  EXPECT_EQ(r->out, "a b;$(x)|hi|" + fs::canonical(work.path()).string() + "|unset");
}

TEST(Process, ReportsExitCodesSignalsAndStartFailures) {
  struct Case {
    std::string script;
    std::string want;
  } cases[] = {
      {"exit 0", "exit status 0"},
      {"exit 3", "exit status 3"},
      {"kill -TERM $$", "signal: terminated"},
      {"kill -KILL $$", "signal: killed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.script);
    auto r = base::Run(Context::Background(), Sh(c.script));
    ASSERT_TRUE(r) << r.error().Message();
    EXPECT_EQ(r->status.String(), c.want);
  }

  ProcessOptions missing_opts;
  missing_opts.argv = {"no-such-program-here"};
  missing_opts.env = std::vector<std::string>{"PATH=/usr/bin:/bin"};
  auto missing = Process::Start(missing_opts);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(Is(missing.error(), ErrExecNotFound()));

  // Exec of a file that is not a valid program fails at start, not later.
  TempDir d;
  fs::path junk = d.path() / "junk";
  std::ofstream(junk) << "\x7f"
                         "ELFgarbage";
  ::chmod(junk.c_str(), 0755);
  ProcessOptions bad_opts;
  bad_opts.argv = {junk.string()};
  auto bad = Process::Start(bad_opts);
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().Message().find("fork/exec"), std::string::npos);
}

TEST(Process, PipesCarryInputAndSeparateOutputs) {
  std::string big(1 << 20, 'x');  // larger than a pipe buffer, both ways at once
  auto r = base::Run(Context::Background(), Sh("cat; echo oops >&2"), big);
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->out.size(), big.size());
  EXPECT_EQ(r->err, "oops\n");

  // Output past the cap is read and dropped, so the child never blocks on a full pipe.
  auto capped = base::Run(Context::Background(), Sh("head -c 300000 /dev/zero"), {}, 1000);
  ASSERT_TRUE(capped);
  EXPECT_EQ(capped->out.size(), 1000u);
  EXPECT_TRUE(capped->status.Success());

  // A child that never reads its input does not end this process with SIGPIPE.
  auto deaf = base::Run(Context::Background(), Sh("exec 0<&-; exit 0"), big);
  ASSERT_TRUE(deaf) << deaf.error().Message();
  EXPECT_TRUE(deaf->status.Success());
}

TEST(Process, WriteAllToGoneReaderIsAnError) {
  ProcessOptions opts;
  opts.argv = {"/bin/true"};
  opts.stdin_mode = Stdio::kPipe;
  auto p = Process::Start(opts);
  ASSERT_TRUE(p);
  ASSERT_TRUE((*p)->Wait(Context::Background()));
  UniqueFd in = (*p)->TakeStdin();
  Error e = WriteAll(in.Get(), std::string(1 << 17, 'x'));
  ASSERT_TRUE(e);
  EXPECT_NE(e.Message().find("Broken pipe"), std::string::npos);
}

TEST(Process, WaitEndsWithItsContextAndKillReaps) {
  auto p = Process::Start(Sh("sleep 100"));
  ASSERT_TRUE(p);
  Process& proc = **p;
  EXPECT_FALSE(proc.TryWait());

  auto [ctx, cancel] = WithTimeout(Context::Background(), 50ms);
  auto w = proc.Wait(ctx);
  ASSERT_FALSE(w);
  EXPECT_TRUE(Is(w.error(), ErrDeadlineExceeded()));

  // Several waiters see the same status once it is killed.
  std::optional<ExitStatus> other;
  std::thread waiter([&] {
    auto s = proc.Wait(Context::Background());
    if (s) other = *s;
  });
  EXPECT_EQ(proc.Kill().signal, SIGKILL);
  waiter.join();
  ASSERT_TRUE(other);
  EXPECT_EQ(other->signal, SIGKILL);

  // After the reap a signal goes nowhere: the pid may belong to someone else by now.
  EXPECT_FALSE(proc.Signal(SIGTERM));
  EXPECT_EQ(proc.TryWait()->signal, SIGKILL);
}

TEST(Process, RunKillsTheChildWhenTheContextEnds) {
  TempDir d;
  fs::path pidfile = d.path() / "pid";
  auto [ctx, cancel] = WithCancel(Context::Background());
  pid_t pid = 0;
  std::thread canceller([&, c = cancel] {
    pid = WaitForPidFile(pidfile);
    c();
  });
  auto r = base::Run(ctx, Sh("echo $$ > " + pidfile.string() + "; exec sleep 100"));
  canceller.join();
  ASSERT_FALSE(r);
  EXPECT_TRUE(Is(r.error(), ErrCanceled()));
  EXPECT_NE(::kill(pid, 0), 0);  // killed and reaped: no zombie left behind
}

TEST(Process, GroupSignalReachesGrandchildrenAndDropKills) {
  TempDir d;
  fs::path pidfile = d.path() / "grandchild";
  pid_t grandchild = 0;
  {
    ProcessOptions opts = Sh("sleep 100 & echo $! > " + pidfile.string() + "; wait");
    opts.new_process_group = true;
    auto p = Process::Start(opts);
    ASSERT_TRUE(p);
    grandchild = WaitForPidFile(pidfile);
    ASSERT_GT(grandchild, 0);
    ASSERT_FALSE((*p)->Signal(SIGTERM));
    auto st = (*p)->Wait(Context::Background());
    ASSERT_TRUE(st);
    EXPECT_EQ(st->signal, SIGTERM);
  }
  // The grandchild got the signal too (an orphan now: wait for the signal to land).
  EXPECT_TRUE(test::WaitUntil([&] { return !Alive(grandchild); }, "the grandchild to end"));

  // Dropping a Process whose child still runs kills and reaps it.
  pid_t pid;
  {
    auto p = Process::Start(Sh("sleep 100"));
    ASSERT_TRUE(p);
    pid = (*p)->Pid();
  }
  EXPECT_NE(::kill(pid, 0), 0);
}

// A group leader that exits on its own while a helper of its group ignores SIGTERM: with
// end_group_with_leader the helper ends with it; without, it lingers (and is ended here).
TEST(Process, AGroupEndedWithItsLeaderLeavesNoHelperBehind) {
  for (const bool end_group : {true, false}) {
    SCOPED_TRACE(end_group ? "ended with the leader" : "left alone");
    TempDir d;
    const fs::path pidfile = d.path() / "helper";
    ProcessOptions opts =
        Sh("trap '' TERM; sleep 100 & echo $! > " + pidfile.string() + "; exit 0");
    opts.new_process_group = true;
    opts.end_group_with_leader = end_group;
    auto p = Process::Start(opts);
    ASSERT_TRUE(p);
    const pid_t helper = WaitForPidFile(pidfile);
    ASSERT_GT(helper, 0);
    ASSERT_TRUE((*p)->Wait(Context::Background()));
    if (end_group) {
      EXPECT_TRUE(test::WaitUntil([&] { return !Alive(helper); }, "the helper to end"));
    } else {
      EXPECT_TRUE(Alive(helper));
      ::kill(helper, SIGKILL);
    }
  }
}

// A parent that ignores SIGCHLD (inherited from whoever started it) would have the kernel reap the
// leader at its exit: its group is still ended with it, and its status kept.
TEST(Process, AGroupEndsWithItsLeaderWhenSigchldWasIgnored) {
  struct Case {
    const char* name;
    void (*handler)(int);
    int flags;
  };
  const Case cases[] = {{"SIG_IGN", SIG_IGN, 0}, {"SA_NOCLDWAIT", SIG_DFL, SA_NOCLDWAIT}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    struct sigaction ignore {
    }, old{};
    ignore.sa_handler = c.handler;
    ignore.sa_flags = c.flags;
    sigemptyset(&ignore.sa_mask);
    ASSERT_EQ(::sigaction(SIGCHLD, &ignore, &old), 0);
    TempDir d;
    const fs::path pidfile = d.path() / "helper";
    ProcessOptions opts =
        Sh("trap '' TERM; sleep 100 & echo $! > " + pidfile.string() + "; exit 4");
    opts.new_process_group = true;
    opts.end_group_with_leader = true;
    auto p = Process::Start(opts);
    ASSERT_TRUE(p);
    const pid_t helper = WaitForPidFile(pidfile);
    ASSERT_GT(helper, 0);
    auto st = (*p)->Wait(Context::Background());
    ASSERT_TRUE(st);
    EXPECT_EQ(st->String(), "exit status 4");
    EXPECT_TRUE(test::WaitUntil([&] { return !Alive(helper); }, "the helper to end"));
    if (Alive(helper)) ::kill(helper, SIGKILL);
    ::sigaction(SIGCHLD, &old, nullptr);
  }
}

// The leader exits just after a call saw it running and before that call acted on the answer:
// whichever call it is, the exit is reaped only after the group was killed, so the helper ends,
// and the leader's own status is kept.
TEST(Process, ALeaderExitingJustAfterItWasSeenRunningStillEndsItsGroup) {
  struct Case {
    const char* name;
    std::function<void(Process&)> call;
  };
  const Case cases[] = {
      {"TryWait", [](Process& p) { p.TryWait(); }},
      {"Wait", [](Process& p) { EXPECT_TRUE(p.Wait(Context::Background())); }},
      {"Signal", [](Process& p) { EXPECT_FALSE(p.Signal(SIGTERM)); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir d;
    const fs::path pidfile = d.path() / "helper";
    ProcessOptions opts =
        Sh("trap '' TERM; sleep 100 & echo $! > " + pidfile.string() + "; read line; exit 3");
    opts.stdin_mode = Stdio::kPipe;
    opts.new_process_group = true;
    opts.end_group_with_leader = true;
    auto p = Process::Start(opts);
    ASSERT_TRUE(p);
    Process& proc = **p;
    const pid_t helper = WaitForPidFile(pidfile);
    ASSERT_GT(helper, 0);
    const pid_t leader = proc.Pid();
    UniqueFd in = proc.TakeStdin();
    bool exited_there = false;
    ProcessTestPeer::OnLeaderProbed(proc, [&] {
      if (exited_there) return;
      exited_there = true;
      in.Reset();  // the leader's read ends, and so does the leader
      test::WaitUntil([&] { return !Alive(leader); }, "the leader to exit");
    });
    c.call(proc);
    EXPECT_TRUE(exited_there);
    auto st = proc.Wait(Context::Background());
    ASSERT_TRUE(st);
    EXPECT_EQ(st->String(), "exit status 3");
    EXPECT_TRUE(test::WaitUntil([&] { return !Alive(helper); }, "the helper to end"));
    if (Alive(helper)) ::kill(helper, SIGKILL);
  }
}

}  // namespace
}  // namespace korvalune::base
