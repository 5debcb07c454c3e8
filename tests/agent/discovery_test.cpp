/*
 * Checks how agent programs are located and which environment their child processes receive. Tests
 * that need installs build a fake tree in a temporary directory and pass it in as the install
 * roots, so home and system locations resolve there. Lookups through PATH still reach the real
 * machine. The environment functions take and return plain lists, which are compared whole, order
 * included.
 */
#include "agent/discovery.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "support/temp_dir.h"

namespace korvalune::agent {
namespace {

namespace fs = std::filesystem;

// Parent directories are made as needed, and chmod sets the exact mode whatever the umask is.
void Touch(const fs::path& p, mode_t mode = 0755) {
  fs::create_directories(p.parent_path());
  std::ofstream(p) << "#!/bin/sh\n";
  ::chmod(p.c_str(), mode);
}

class DiscoveryTest : public ::testing::Test {
 protected:
  // The first root is the home, the second the prefix for system paths. The home lies inside the
  // system root, so one temporary directory holds both.
  InstallRoots Roots() const { return {(root_.path() / "home").string(), root_.path().string()}; }
  std::string Home(const std::string& rel) const { return (root_.path() / "home" / rel).string(); }
  std::string Sys(const std::string& rel) const { return (root_.path() / rel).string(); }

  test::TempDir root_;
};

TEST_F(DiscoveryTest, CandidatePathsInOrderNewestNodeFirst) {
  // The versions are created out of order and compare as numbers: sorted as text, v9.11.2 would
  // come before v20.1.0.
  for (const char* v : {"v9.11.2", "v20.1.0", "v18.0.0"}) {
    Touch(Home(std::string(".nvm/versions/node/") + v + "/bin/codex"));
  }
  Touch(Home(".fnm/node-versions/v8.0.0/installation/bin/codex"));
  // An empty bundle directory is enough to have its three inner paths listed. Candidates are not
  // checked for existence: the Homebrew path is expected though nothing was created there.
  fs::create_directories(Sys("Applications/Codex.app"));
  EXPECT_EQ(CandidatePaths("codex", Roots()),
            (std::vector<std::string>{
                Sys("opt/homebrew/bin/codex"),
                Sys("usr/local/bin/codex"),
                Home(".local/bin/codex"),
                Home(".volta/bin/codex"),
                Home(".nodebrew/current/bin/codex"),
                Home(".nvm/versions/node/v20.1.0/bin/codex"),
                Home(".nvm/versions/node/v18.0.0/bin/codex"),
                Home(".nvm/versions/node/v9.11.2/bin/codex"),
                Home(".fnm/node-versions/v8.0.0/installation/bin/codex"),
                Sys("Applications/Codex.app/Contents/MacOS/codex"),
                Sys("Applications/Codex.app/Contents/MacOS/Codex"),
                Sys("Applications/Codex.app/Contents/Resources/app/bin/codex"),
            }));
  // Without a home only the system locations are tried.
  EXPECT_EQ(CandidatePaths("other", InstallRoots{"", Sys("")}).size(), 2u);
}

TEST_F(DiscoveryTest, FindBinaryFallsBackToAnExistingInstallPath) {
  // Only existence counts for install paths: a non-executable file is still found.
  Touch(Sys("opt/homebrew/bin/kv-agent-x"), 0644);
  auto found = FindBinary("kv-agent-x", Roots());
  ASSERT_TRUE(found) << found.error().Message();
  EXPECT_EQ(*found, Sys("opt/homebrew/bin/kv-agent-x"));

  auto missing = FindBinary("kv-agent-y", Roots());
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Message(), "executable file not found in $PATH");
  // A name on PATH wins.
  auto sh = FindBinary("sh", Roots());
  ASSERT_TRUE(sh);
  EXPECT_TRUE(sh->ends_with("/sh"));
}

TEST_F(DiscoveryTest, ExtraPathsAndEnrichedEnvironment) {
  // PATHX guards against matching the variable by prefix alone.
  const std::vector<std::string> env = {"HOME=/h", "PATH=/usr/bin", "PATHX=1"};
  EXPECT_TRUE(ExtraPaths(Roots()).empty());
  EXPECT_EQ(EnrichPath(env, ExtraPaths(Roots())), env);

  Touch(Sys("opt/homebrew/bin/node"));
  Touch(Sys("usr/local/bin/node"));  // only the first of the two
  Touch(Home(".volta/bin/node"));
  // Of the two nvm versions only the newest contributes its directory.
  Touch(Home(".nvm/versions/node/v9.11.2/bin/node"));
  Touch(Home(".nvm/versions/node/v20.1.0/bin/node"));
  Touch(Home("Library/Application Support/fnm/node-versions/v21.0.0/installation/bin/node"));
  auto extra = ExtraPaths(Roots());
  EXPECT_EQ(extra,
            (std::vector<std::string>{
                Sys("opt/homebrew/bin"), Home(".volta/bin"), Home(".nvm/versions/node/v20.1.0/bin"),
                Home("Library/Application Support/fnm/node-versions/v21.0.0/installation/bin")}));
  // Only the first PATH entry is extended, with the new directory in front; the second stays as it
  // was.
  auto enriched =
      EnrichPath({"PATHX=1", "PATH=/usr/bin", "PATH=/second"}, {Sys("opt/homebrew/bin")});
  EXPECT_EQ(enriched,
            (std::vector<std::string>{"PATHX=1", "PATH=" + Sys("opt/homebrew/bin") + ":/usr/bin",
                                      "PATH=/second"}));
  // Without a PATH entry none is added, even though there are directories to offer.
  EXPECT_EQ(EnrichPath({"HOME=/h"}, extra), std::vector<std::string>{"HOME=/h"});
}

TEST_F(DiscoveryTest, ChildrenGetNoTokens) {
  // Both token variables go, while the API key, proxy and certificate settings stay in their
  // original order.
  EXPECT_EQ(WithoutSecrets({"KORVALUNE_RUNTIME_TOKEN=t", "KORVALUNE_RUNTIME_ADDR=a",
                            "MAVLIN_BRIDGE_TOKEN=b", "CODEX_HOME=/c", "OPENAI_API_KEY=k",
                            "HTTPS_PROXY=p", "SSL_CERT_FILE=f"}),
            (std::vector<std::string>{"KORVALUNE_RUNTIME_ADDR=a", "CODEX_HOME=/c",
                                      "OPENAI_API_KEY=k", "HTTPS_PROXY=p", "SSL_CERT_FILE=f"}));
}

}  // namespace
}  // namespace korvalune::agent
