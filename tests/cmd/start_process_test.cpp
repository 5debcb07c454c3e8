// The built program in a temporary HOME: the embedded start, its log and pid file, a second
// instance, and SIGTERM.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "base/context.h"
#include "base/process.h"
#include "product/identity.h"

namespace korvalune::cmd {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::string Read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Polls for a condition for up to a minute (only to learn when the child got there).
template <class F>
bool Eventually(F f) {
  for (int i = 0; i < 600; ++i) {
    if (f()) return true;
    std::this_thread::sleep_for(100ms);
  }
  return false;
}

class StartProcess : public ::testing::Test {
 protected:
  void SetUp() override {
    home_ = fs::temp_directory_path() / ("korvalune-start-" + std::to_string(::getpid()));
    fs::remove_all(home_);
    fs::create_directories(home_);
  }
  void TearDown() override { fs::remove_all(home_); }

  std::unique_ptr<base::Process> Start(std::vector<std::string> args,
                                       base::Stdio err = base::Stdio::kNull) {
    base::ProcessOptions o;
    o.argv = {KORVALUNE_EXE};
    o.argv.insert(o.argv.end(), args.begin(), args.end());
    o.env = std::vector<std::string>{"HOME=" + home_.string(), "PATH=/usr/bin:/bin"};
    o.stderr_mode = err;
    auto p = base::Process::Start(std::move(o));
    EXPECT_TRUE(p.has_value());
    return p ? std::move(*p) : nullptr;
  }

  fs::path home_;
};

TEST_F(StartProcess, EmbeddedStartRunsUntilSIGTERMAndCleansUp) {
  const fs::path dir = home_ / ".korvalune";
  auto first = Start({"start", "--embedded"});
  ASSERT_TRUE(first);
  ASSERT_TRUE(Eventually([&] {
    return Read(dir / "korvalune.log").find("embedded 模式已启用") != std::string::npos;
  }));

  const std::string log = Read(dir / "korvalune.log");
  const std::string first_line = log.substr(0, log.find('\n'));
  const std::string banner = "=== korvalune " + std::string(product::Version()) +
                             " product=" + product::CurrentProduct() +
                             " distribution=" + product::CurrentDistribution() + " started ===";
  // "2006/01/02 15:04:05 " and the banner.
  EXPECT_EQ(first_line.size(), 20 + banner.size()) << first_line;
  EXPECT_TRUE(first_line.ends_with(banner)) << first_line;
  EXPECT_EQ(Read(dir / "korvalune.pid"), std::to_string(first->Pid()));
  EXPECT_EQ(fs::status(dir).permissions() & fs::perms::all, fs::perms::owner_all);

  // A second start while the first runs: exit 1 with the single-instance text, file kept.
  auto second = Start({"start", "--embedded"}, base::Stdio::kPipe);
  ASSERT_TRUE(second);
  auto second_status = second->Wait(base::Context::Background());
  ASSERT_TRUE(second_status.has_value());
  EXPECT_EQ(second_status->code, 1);
  EXPECT_EQ(Read(dir / "korvalune.pid"), std::to_string(first->Pid()));

  ASSERT_EQ(::kill(first->Pid(), SIGTERM), 0);
  auto status = first->Wait(base::Context::Background());
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(status->code, 0) << status->String();
  EXPECT_FALSE(fs::exists(dir / "korvalune.pid"));
  const std::string end = Read(dir / "korvalune.log");
  EXPECT_NE(end.find("收到系统信号: terminated"), std::string::npos);
  EXPECT_NE(end.find("退出完成"), std::string::npos);
  EXPECT_NE(end.find("检测到已有实例在运行，退出"), std::string::npos);
}

}  // namespace
}  // namespace korvalune::cmd
