/*
 * Checks how the bridge's address and token are gathered from environment variables and a JSON
 * file under the home directory, and which addresses the token may be sent to. The fixture points
 * the home lookup at a temporary directory and the environment lookup at a map, so a test controls
 * both sources by writing the file and filling the map. Its tests then call the reading, finding,
 * showing and fetching functions and compare values and error texts. The BridgeURL tests use no
 * fixture, as the functions they check depend on their string argument alone.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <future>
#include <map>

#include "agent/bridge.h"
#include "agent/bridge_transport.h"
#include "config/paths.h"
#include "support/wait.h"
#include "support/temp_dir.h"

namespace korvalune::agent {
namespace {

// A private home and environment for the bridge's configuration lookups.
class BridgeConfigTest : public ::testing::Test {
 protected:
  BridgeConfigTest()
      : home_(config::UserHomeHook.Replace([this] { return dir_.path(); })),
        env_(BridgeEnvHook.Replace([this](std::string_view name) -> std::optional<std::string> {
          // The map is searched at each call, so a test may replace vars_ at any time. A present
          // value is returned with its blanks, which leaves the trimming to the code under test.
          auto it = vars_.find(std::string(name));
          if (it == vars_.end()) return std::nullopt;
          return it->second;
        })) {}

  std::filesystem::path BridgeFile() const {
    return dir_.path() / ".mavlin" / "mavlin-bridge.json";
  }
  void WriteBridgeFile(std::string_view text) {
    std::filesystem::create_directories(BridgeFile().parent_path());
    // The temporary stream is closed at the end of the statement, so the text is in the file
    // before the caller reads it. Opening it this way also drops whatever an earlier row wrote.
    std::ofstream(BridgeFile()) << text;
  }

  test::TempDir dir_;
  std::map<std::string, std::string> vars_;
  // The overrides are declared after dir_ and vars_ and so are destroyed before them, as their
  // lambdas read both.
  base::Hook<std::optional<std::filesystem::path>()>::Override home_;
  base::Hook<std::optional<std::string>(std::string_view)>::Override env_;
};

TEST_F(BridgeConfigTest, EnvironmentOverTheFileAndTheDefaultAddressOnlyWithAFile) {
  struct Case {
    std::string name;
    std::optional<std::string> file;
    std::map<std::string, std::string> env;
    std::string addr;
    std::string token;
    std::string error;  // substring; empty: no error
  };
  // Address and token are compared in the failing rows too. With the unreadable file "{" and a
  // token "e" in the environment, the token is still "e" while the address stays empty: the
  // default address is not filled in when the file could not be read.
  const std::string path = BridgeFile().string();
  const Case cases[] = {
      {"no file, no environment", std::nullopt, {}, "", "", "mavlin-bridge.json"},
      {"file with token only", R"({"token":" t1 "})", {}, "127.0.0.1:18021", "t1", ""},
      {"file with both", R"({"addr":" 127.0.0.1:9 ","token":"t"})", {}, "127.0.0.1:9", "t", ""},
      {"environment over file",
       R"({"addr":"127.0.0.1:9","token":"t"})",
       {{"MAVLIN_BRIDGE_ADDR", " 127.0.0.1:7 "}, {"MAVLIN_BRIDGE_TOKEN", " e "}},
       "127.0.0.1:7",
       "e",
       ""},
      {"environment pair without file",
       std::nullopt,
       {{"MAVLIN_BRIDGE_ADDR", "127.0.0.1:7"}, {"MAVLIN_BRIDGE_TOKEN", "e"}},
       "127.0.0.1:7",
       "e",
       ""},
      {"environment address without token or file",
       std::nullopt,
       {{"MAVLIN_BRIDGE_ADDR", "127.0.0.1:7"}},
       "127.0.0.1:7",
       "",
       "Mavlin bridge token 未配置: " + path},
      {"blank environment is unset",
       R"({"token":"t"})",
       {{"MAVLIN_BRIDGE_ADDR", "  "}},
       "127.0.0.1:18021",
       "t",
       ""},
      {"invalid file", "{", {{"MAVLIN_BRIDGE_TOKEN", "e"}}, "", "e", "JSON"},
      {"wrong type in file", R"({"addr":7,"token":"t"})", {}, "", "", "mavlin-bridge.json"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears what the row before left, so that a row without a file has none. On a path that does
    // not exist, remove returns false and does not throw.
    std::filesystem::remove(BridgeFile());
    if (c.file) WriteBridgeFile(*c.file);
    vars_ = c.env;
    const MavlinBridgeConfig cfg = ReadMavlinBridgeConfig();
    EXPECT_EQ(cfg.addr, c.addr);
    EXPECT_EQ(cfg.token, c.token);
    if (c.error.empty()) {
      EXPECT_FALSE(cfg.error) << cfg.error.Message();
    } else {
      EXPECT_NE(cfg.error.Message().find(c.error), std::string::npos) << cfg.error.Message();
    }
  }
}

TEST_F(BridgeConfigTest, AFileThatIsNoSmallRegularFileIsAnErrorNotAHang) {
  std::filesystem::create_directories(BridgeFile().parent_path());
  for (const bool fifo : {true, false}) {
    SCOPED_TRACE(fifo ? "fifo" : "huge");
    std::filesystem::remove(BridgeFile());
    if (fifo) {
      ASSERT_EQ(::mkfifo(BridgeFile().c_str(), 0600), 0);
    } else {
      WriteBridgeFile(R"({"token":"t"})");
      // The file still begins with valid JSON holding the token "t", and is then extended with
      // zero bytes to 1 << 30 = 1,073,741,824 bytes. The empty token expected below shows that
      // none of it was used.
      std::filesystem::resize_file(BridgeFile(), std::uintmax_t{1} << 30);
    }
    // Opening a FIFO for reading blocks until a writer comes, so the read runs on its own thread,
    // where a hang can be noticed.
    auto read = std::async(std::launch::async, [] { return ReadMavlinBridgeConfig(); });
    if (!test::WaitFor(read, "the read to end")) {
      // Opening the write end frees a reader stuck in open, and closing it gives that reader the
      // end of the file, so read.get() returns and the test fails instead of hanging. With
      // O_NONBLOCK this open cannot block either: without a reader it fails, hence the check of
      // fd.
      const int fd = ::open(BridgeFile().c_str(), O_WRONLY | O_NONBLOCK);
      if (fd >= 0) ::close(fd);
    }
    const MavlinBridgeConfig cfg = read.get();
    EXPECT_EQ(cfg.token, "");
    EXPECT_NE(cfg.error.Message().find(BridgeFile().string()), std::string::npos)
        << cfg.error.Message();
  }
}

TEST_F(BridgeConfigTest, FindingFailsBeforeAnyRequestWhenNothingIsConfigured) {
  auto r = FindMavlinEndpoint();
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().Message().find("mavlin-bridge.json"), std::string::npos);
  EXPECT_FALSE(MavlinEndpointReachable("http://127.0.0.1:18021"));

  // Here a file exists and only lacks the token, so the message has no path after it, unlike the
  // row above where the address came from the environment and there was no file.
  WriteBridgeFile(R"({"addr":"127.0.0.1:9"})");
  r = FindMavlinEndpoint();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "Mavlin bridge token 未配置");

  // The token goes in clear only to this machine.
  WriteBridgeFile(R"({"addr":"bridge.example.com:80","token":"t"})");
  r = FindMavlinEndpoint();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(),
            "Mavlin bridge 地址不是本机地址，且未使用 https: http://bridge.example.com:80");
  auto creds = FetchMavlinRealtimeCredentials(base::Context::Background());
  ASSERT_FALSE(creds);
  EXPECT_EQ(creds.error().Message(),
            "Mavlin bridge 地址不是本机地址，且未使用 https: http://bridge.example.com:80");
  EXPECT_FALSE(ShowMavlinWindow("http://bridge.example.com:80", "t").ok());

  // Trimming " / " and dropping the slash leaves nothing, which counts as a missing address and
  // not as a bad one.
  EXPECT_EQ(ShowMavlinWindow(" / ", "t").Message(), "Mavlin bridge 地址为空");
  EXPECT_EQ(ShowMavlinWindow("127.0.0.1:9", " ").Message(), "Mavlin bridge token 未配置");
  std::filesystem::remove(BridgeFile());
  creds = FetchMavlinRealtimeCredentials(base::Context::Background());
  ASSERT_FALSE(creds);
  EXPECT_TRUE(creds.error().Message().starts_with("读取 Mavlin bridge 配置失败: "));
}

TEST_F(BridgeConfigTest, ExplicitOnlyWithANonBlankVariable) {
  EXPECT_FALSE(ExplicitMavlinBridgeConfigured());
  vars_ = {{"MAVLIN_BRIDGE_ADDR", " "}};
  EXPECT_FALSE(ExplicitMavlinBridgeConfigured());
  vars_ = {{"MAVLIN_BRIDGE_TOKEN", "x"}};
  EXPECT_TRUE(ExplicitMavlinBridgeConfigured());
}

TEST(BridgeURL, AddressesNormaliseToTheBase) {
  struct Case {
    std::string in;
    std::string base;      // NormalizeMavlinBaseURL
    std::string from_end;  // MavlinBaseFromEndpoint
  };
  const Case cases[] = {
      {"127.0.0.1:18021/", "http://127.0.0.1:18021", "http://127.0.0.1:18021"},
      {" https://h.example/v1/chat/completions/ ", "https://h.example", "https://h.example"},
      {"HTTP://h", "http://HTTP://h", "http://HTTP://h"},
      {"http://h:1/v1/health", "http://h:1/v1/health", "http://h:1"},
      {"http://h:1/health//", "http://h:1/health", "http://h:1"},
      {"http://h:1/v1/chat/completions/health", "http://h:1/v1/chat/completions/health",
       "http://h:1/v1/chat/completions"},
      {" / ", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(NormalizeMavlinBaseURL(c.in), c.base);
    EXPECT_EQ(MavlinBaseFromEndpoint(c.in), c.from_end);
  }
}

TEST(BridgeURL, TokenTravelsInClearOnlyToLoopback) {
  struct Case {
    std::string url;
    bool allowed;
  };
  // The host decides, not the look of the text: a loopback address before the @ is only user
  // information, and one that merely begins a longer host name does not count. Private network
  // addresses are refused over http, while https is accepted for a remote host. Another scheme, or
  // none, is refused even for loopback.
  const Case cases[] = {
      {"http://127.0.0.1:18021", true},
      {"http://127.8.9.10/x", true},
      {"http://localhost:1/v1", true},
      {"HTTP://LocalHost", true},
      {"http://[::1]:8/", true},
      {"http://user@127.0.0.1:1", true},
      {"https://bridge.example.com", true},
      {"http://bridge.example.com", false},
      {"http://127.0.0.1.example.com", false},
      {"http://10.0.0.1:18021", false},
      {"http://127.0.0.1@evil.example", false},
      {"ftp://127.0.0.1", false},
      {"127.0.0.1:1", false},
      {"http://", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(BridgeURLAllowed(c.url), c.allowed);
  }
}

}  // namespace
}  // namespace korvalune::agent
