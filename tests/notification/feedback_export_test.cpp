#include "notification/feedback_export.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "base/timefmt.h"
#include "config/paths.h"
#include "log/redact.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace korvalune::notification {
namespace {

namespace fs = std::filesystem;

TEST(FeedbackRedactionTest, MasksCredentialsAndDeviceIdentifiers) {
  struct Case {
    const char* in;
    const char* want;
  };
  const Case cases[] = {
      // Authorization headers and bearer credentials.
      {"Authorization: Bearer abc.def~1\n", "Authorization: Bearer [REDACTED]\n"},
      {"sent bearer short123", "sent bearer short123"},
      {"commit 0123456789abcdef0123456789abcdef01234567 builds",
       "commit 0123456789abcdef0123456789abcdef01234567 builds"},
      {"sent Bearer abcdefghijklmnop", "sent Bearer [REDACTED]"},
      // Credentials by name, the plain forms.
      {"api_key=\"sk-1\", next", "api_key=\"[REDACTED]\", next"},
      {"token: abc def", "token: [REDACTED] def"},
      {"sttApiKey='k1'}", "sttApiKey='[REDACTED]'}"},
      {"PASSWORD = hunter2", "PASSWORD = [REDACTED]"},
      // JSON members, a word prefix before the name, whole quoted values.
      {"{\"api_key\": \"sk-12345\"}", "{\"api_key\": \"[REDACTED]\"}"},
      {"access_token=abcdef123", "access_token=[REDACTED]"},
      {"AccessToken:xyz123", "AccessToken:[REDACTED]"},
      {"OPENAI_API_KEY=sk-abc", "OPENAI_API_KEY=[REDACTED]"},
      {"KORVALUNE_RUNTIME_TOKEN=abc", "KORVALUNE_RUNTIME_TOKEN=[REDACTED]"},
      {"password=\"two words\" user=x", "password=\"[REDACTED]\" user=x"},
      {"password=\"unclosed", "password=\"[REDACTED]"},
      {"{\"x-api-key\":\"a b\",\"ok\":1}", "{\"x-api-key\":\"[REDACTED]\",\"ok\":1}"},
      {"中文token=abc 结束", "中文token=[REDACTED] 结束"},
      // Bytes that are not UTF-8 hide nothing after them.
      {"x\xff token=ab\xff"
       "cd tail",
       "x\xff token=[REDACTED] tail"},
      {"设备连接: \xfe\xfe-x", "设备连接: [REDACTED]"},
      // Words that only contain a name stay.
      {"max_tokens=5 tokenizer=x", "max_tokens=5 tokenizer=x"},
      // Cloud device ids and device events.
      {"Cloud STT device id: raw=\"ab cd\" x", "Cloud STT device id: raw=[REDACTED] x"},
      {"设备连接: MyMouse-01 ok", "设备连接: [REDACTED] ok"},
      {"鼠标麦克风开始录音: 设备A", "鼠标麦克风开始录音: [REDACTED]"},
      {"found vuze \"dev-1\" and \"dev-2\"\n", "found vuze \"[REDACTED]\" and \"[REDACTED]\"\n"},
      // Device ids by key: quotes kept, the masked form and empty values left alone.
      {"device_id=\"abc123\"", "device_id=\"[REDACTED]\""},
      {"cloud_device_id='x'", "cloud_device_id='[REDACTED]'"},
      {"\"device_id\": \"abc\"", "\"device_id\": \"[REDACTED]\""},
      {"deviceId: ****#0123abcd", "deviceId: ****#0123abcd"},
      {"device=\"****#0123abcd\"", "device=\"****#0123abcd\""},
      {"device_id=\"\"", "device_id=\"\""},
      {"device: MX-42,", "device: [REDACTED],"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(RedactFeedbackLogLine(c.in), c.want) << c.in;
  }
}

using test::ReadAll;

void Write(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

class FeedbackExportTest : public ::testing::Test {
 protected:
  FeedbackExportTest()
      : home_(MakeHome()),
        override_(config::UserHomeHook.Replace([this] { return std::optional(home_); })) {}
  ~FeedbackExportTest() override {
    std::error_code ec;
    fs::permissions(home_, fs::perms::owner_all, ec);
    fs::remove_all(home_, ec);
  }

  static fs::path MakeHome() {
    std::string tmpl = (fs::temp_directory_path() / "feedback-home-XXXXXX").string();
    EXPECT_NE(mkdtemp(tmpl.data()), nullptr);
    return tmpl;
  }

  fs::path Runtime(const char* suffix = "") const {
    return home_ / ".korvalune" / (std::string("korvalune.log") + suffix);
  }

  base::Result<std::string> Export(bool companion = false) {
    return ExportRecentLogWith({now_, companion, "Korvalune"});
  }

  static std::string ModTime(const fs::path& p) {
    struct stat st;
    EXPECT_EQ(::stat(p.c_str(), &st), 0);
    return base::FormatTime(base::WallTime(std::chrono::seconds(st.st_mtim.tv_sec)),
                            "2006-01-02 15:04:05", false);
  }

  fs::path home_;
  base::Hook<std::optional<fs::path>()>::Override override_;
  base::WallTime now_ =
      std::chrono::system_clock::from_time_t(1767225600) + std::chrono::nanoseconds(123456789);
  const std::string stamp_ = base::FormatTime(now_, "20060102-150405", false);
};

TEST_F(FeedbackExportTest, OneRuntimeLogGoesToTheFeedbackFolderWithoutADesktop) {
  const std::string log = "line one\napi_key=secret\nlast line without break";
  Write(Runtime(), log);
  base::Result<std::string> path = Export();
  ASSERT_TRUE(path) << path.error().Message();
  EXPECT_EQ(
      *path,
      (home_ / ".korvalune" / "feedback" / ("Korvalune-feedback-" + stamp_ + ".log")).string());
  const std::string want =
      "Korvalune 反馈日志\n导出时间: " + base::FormatTime(now_, "2006-01-02 15:04:05", false) +
      "\n源日志: " + Runtime().string() + "\n原始日志合计: " + std::to_string(log.size()) +
      " bytes\n导出范围: 完整日志文件\n说明: token、api key、password "
      "等敏感凭据会在导出时脱敏。\n\n===== Korvalune runtime =====\n路径: " +
      Runtime().string() + "\n大小: " + std::to_string(log.size()) +
      " bytes\n修改时间: " + ModTime(Runtime()) +
      "\n\nline one\napi_key=[REDACTED]\nlast line without break\n";
  EXPECT_EQ(ReadAll(*path), want);
  struct stat st;
  ASSERT_EQ(::stat(path->c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u) << "the export is readable by its owner only";
}

// Every credential shape, and the secrets this process holds in any shape at all, leave the
// export masked.
TEST_F(FeedbackExportTest, CredentialsInEveryShapeAndHeldSecretsAreMasked) {
  log::HoldSecret("bridge-tok-7f3a9c2e");        // the companion bridge's token
  log::HoldSecret("sk-proj-HeldKey0123456789");  // the speech service's key
  log::HoldSecret("rt-Runtime_Token-42");        // the control API's token
  struct Case {
    const char* in;
    const char* want;
  };
  const Case cases[] = {
      // Headers.
      {"Authorization: Bearer abc.def~1", "Authorization: Bearer [REDACTED]"},
      {"sent Bearer abcdefghijklmnop", "sent Bearer [REDACTED]"},
      {"Authorization: Basic dXNlcjpwYXNzd29yZA==", "Authorization: Basic [REDACTED]"},
      {"Proxy-Authorization: Basic YWxpY2U6czNjcjN0", "Proxy-Authorization: Basic [REDACTED]"},
      {"Cookie: session=abc123; theme=dark", "Cookie: [REDACTED]"},
      {"Set-Cookie: sid=xyz789; HttpOnly", "Set-Cookie: [REDACTED]"},
      // Assignments and members by name.
      {"api_key=\"sk-1\", next", "api_key=\"[REDACTED]\", next"},
      {"token: abc def", "token: [REDACTED] def"},
      {"sttApiKey='k1'}", "sttApiKey='[REDACTED]'}"},
      {"replacementKey=rk-123", "replacementKey=[REDACTED]"},
      {"PASSWORD = hunter2", "PASSWORD = [REDACTED]"},
      {"passwd=hunter2 user=bob", "passwd=[REDACTED] user=bob"},
      {"client_secret=cs_live_1", "client_secret=[REDACTED]"},
      {"secret: s3cr3t", "secret: [REDACTED]"},
      {"access_token=abcdef123", "access_token=[REDACTED]"},
      {"AccessToken:xyz123", "AccessToken:[REDACTED]"},
      {"OPENAI_API_KEY=sk-abc", "OPENAI_API_KEY=[REDACTED]"},
      {"KORVALUNE_RUNTIME_TOKEN=abc", "KORVALUNE_RUNTIME_TOKEN=[REDACTED]"},
      {"private_key: MIIEvQIBADANBg", "private_key: [REDACTED]"},
      {"aws_secret_access_key = wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY",
       "aws_secret_access_key = [REDACTED]"},
      {"{\"api_key\": \"sk-12345\"}", "{\"api_key\": \"[REDACTED]\"}"},
      {"{\"x-api-key\":\"a b\",\"ok\":1}", "{\"x-api-key\":\"[REDACTED]\",\"ok\":1}"},
      // Escaped JSON inside a logged string.
      {"body=\"{\\\"token\\\":\\\"tk-123\\\"}\"", "body=\"{\\\"token\\\":\\\"[REDACTED]\\\"}\""},
      {"\\\"api_key\\\": \\\"k e y\\\", \\\"n\\\": 1",
       "\\\"api_key\\\": \\\"[REDACTED]\\\", \\\"n\\\": 1"},
      // URLs: user information (proxies too) and credentials in the query.
      {"GET https://bob:pa55@api.example.com/v1", "GET https://[REDACTED]@api.example.com/v1"},
      {"proxy http://alice:s3cret@10.0.0.1:8080", "proxy http://[REDACTED]@10.0.0.1:8080"},
      {"callback /oauth?code=4/0Adeu5B&state=x", "callback /oauth?code=[REDACTED]&state=x"},
      {"GET /v1/models?key=AIzaSyD-abc&alt=json", "GET /v1/models?key=[REDACTED]&alt=json"},
      {"ws://h/stream?auth=tok123 open", "ws://h/stream?auth=[REDACTED] open"},
      // Bare keys and tokens.
      {"using sk-proj-Abc123Def456Ghi789Jkl0", "using [REDACTED]"},
      {"using sk-ant-api03-Abc123Def456Ghi789-x", "using [REDACTED]"},
      {"jwt eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiIxMjMifQ.SflKxwRJSMeKKF2QT4fwpM",
       "jwt [REDACTED]"},
      {"key id AKIAIOSFODNN7EXAMPLE used", "key id [REDACTED] used"},
      {"AKIAIOSFODNN7EXAMPLE wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY", "[REDACTED] [REDACTED]"},
      {"creds ASIAIOSFODNN7EXAMPLE, region x:Je7MtGbClwBF/2Zp9Utk/h3yCo8nvbEXAMPLEKEY ok",
       "creds [REDACTED], region x:[REDACTED] ok"},
      {"-----BEGIN PRIVATE KEY-----MIIEvQIBADAN-----END PRIVATE KEY----- ok", "[REDACTED] ok"},
      // Held values, whatever stands around them.
      {"bad token bridge-tok-7f3a9c2e", "bad token [REDACTED]"},
      {"key sk-proj-HeldKey0123456789", "key [REDACTED]"},
      {"X-Korvalune-Runtime-Token:rt-Runtime_Token-42", "X-Korvalune-Runtime-Token:[REDACTED]"},
      {"echo[bridge-tok-7f3a9c2e]", "echo[[REDACTED]]"},
      // What only looks close stays.
      {"max_tokens=5 tokenizer=x", "max_tokens=5 tokenizer=x"},
      {"sent bearer short123", "sent bearer short123"},
      {"commit 0123456789abcdef0123456789abcdef01234567 builds",
       "commit 0123456789abcdef0123456789abcdef01234567 builds"},
      {"see https://example.com/a@b and user@example.com",
       "see https://example.com/a@b and user@example.com"},
  };
  std::string log, want;
  for (const Case& c : cases) {
    EXPECT_EQ(RedactFeedbackLogLine(c.in), c.want) << c.in;
    log += std::string(c.in) + "\n";
    want += std::string(c.want) + "\n";
  }
  Write(Runtime(), log);
  base::Result<std::string> path = Export();
  ASSERT_TRUE(path) << path.error().Message();
  const std::string out = ReadAll(*path);
  EXPECT_NE(out.find("\n\n" + want), std::string::npos) << out;
  for (const char* secret :
       {"bridge-tok-7f3a9c2e", "HeldKey0123456789", "rt-Runtime_Token-42", "hunter2", "pa55",
        "s3cret", "eyJzdWIi", "wJalrXUtnFEMI", "Je7MtGbClwBF"}) {
    EXPECT_EQ(out.find(secret), std::string::npos) << secret;
  }
}

// The desktop folder the user's desktop names (user-dirs.dirs, often localised) when it exists,
// else ~/Desktop, else the exports' own folder.
TEST_F(FeedbackExportTest, ExportsGoToTheDesktopFolderTheDesktopNames) {
  test::ScopedEnv xdg("XDG_CONFIG_HOME", nullptr);
  Write(Runtime(), "now\n");
  struct Case {
    const char* dirs;  // user-dirs.dirs, or null for none
    const char* make;  // a folder made under home, or null
    std::string want;  // the export's folder under home
  };
  const Case cases[] = {
      {"# written by xdg-user-dirs-update\nXDG_DESKTOP_DIR=\"$HOME/桌面\"\n", "桌面", "桌面"},
      {"XDG_DESKTOP_DIR=\"$HOME/桌面\"\n", "Desktop", "Desktop"},        // named but missing
      {"XDG_DESKTOP_DIR=\"$HOME/\"\n", nullptr, ".korvalune/feedback"},  // no desktop at all
      {nullptr, "Desktop", "Desktop"},
      {nullptr, nullptr, ".korvalune/feedback"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.dirs ? c.dirs : "no user-dirs.dirs");
    std::error_code ec;
    for (const char* d : {"桌面", "Desktop", ".config"}) fs::remove_all(home_ / d, ec);
    if (c.dirs) {
      fs::create_directories(home_ / ".config");
      std::ofstream(home_ / ".config" / "user-dirs.dirs") << c.dirs;
    }
    if (c.make) fs::create_directories(home_ / c.make);
    base::Result<std::string> path = Export();
    ASSERT_TRUE(path) << path.error().Message();
    EXPECT_EQ(fs::path(*path).parent_path(), home_ / c.want);
  }
}

TEST_F(FeedbackExportTest, SectionsOldestFirstEmptyLogsAndSpecialFiles) {
  fs::create_directories(home_ / "Desktop");
  Write(Runtime(".3"), "");
  fs::create_directories(Runtime(".2"));                // a folder is skipped
  ASSERT_EQ(::mkfifo(Runtime(".1").c_str(), 0600), 0);  // never opened: it would block
  Write(Runtime(), "now\n");
  base::Result<std::string> path = Export();
  ASSERT_TRUE(path) << path.error().Message();
  EXPECT_EQ(fs::path(*path).parent_path(), home_ / "Desktop");
  const std::string text = ReadAll(*path);
  EXPECT_NE(text.find("源日志: " + Runtime(".3").string() + ", " + Runtime().string() + "\n"),
            std::string::npos);
  EXPECT_NE(text.find("原始日志合计: 4 bytes"), std::string::npos);
  const size_t empty = text.find("大小: 0 bytes");
  ASSERT_NE(empty, std::string::npos);
  EXPECT_NE(text.find("\n\n(日志为空)\n\n===== Korvalune runtime =====", empty), std::string::npos);
  EXPECT_TRUE(text.ends_with("\n\nnow\n\n"));
}

// The exports' own folder keeps the newest exports only; what else is there, and every export
// on the Desktop (the user's), stays.
TEST_F(FeedbackExportTest, TheFeedbackFolderKeepsTheNewestExports) {
  Write(Runtime(), "x\n");
  for (const bool desktop : {false, true}) {
    SCOPED_TRACE(desktop ? "Desktop" : "feedback folder");
    if (desktop) fs::create_directories(home_ / "Desktop");
    const fs::path dir = desktop ? home_ / "Desktop" : home_ / ".korvalune" / "feedback";
    fs::create_directories(dir);
    Write(dir / "notes.txt", "mine\n");
    fs::create_symlink(home_ / "elsewhere", dir / "Korvalune-feedback-link.log");
    std::vector<std::string> made;
    for (std::size_t i = 0; i < kKeptFeedbackExports + 5; ++i) {
      now_ += std::chrono::seconds(1);
      base::Result<std::string> path = Export();
      ASSERT_TRUE(path) << path.error().Message();
      made.push_back(*path);
    }
    std::set<std::string> left;
    for (const auto& e : fs::directory_iterator(dir)) left.insert(e.path().string());
    const std::size_t kept = desktop ? made.size() : kKeptFeedbackExports;
    EXPECT_EQ(left.size(), kept + 2);
    for (std::size_t i = 0; i < made.size(); ++i) {
      EXPECT_EQ(left.count(made[i]), i >= made.size() - kept ? 1u : 0u) << made[i];
    }
    EXPECT_EQ(ReadAll(dir / "notes.txt"), "mine\n");
    EXPECT_TRUE(fs::is_symlink(dir / "Korvalune-feedback-link.log"));
  }
}

TEST_F(FeedbackExportTest, LongLinesAreCopiedWhole) {
  std::string huge(200000, 'x');
  Write(Runtime(), huge + " password=p\n" + huge);
  base::Result<std::string> path = Export();
  ASSERT_TRUE(path) << path.error().Message();
  EXPECT_TRUE(ReadAll(*path).ends_with("\n\n" + huge + " password=[REDACTED]\n" + huge + "\n"));
}

TEST_F(FeedbackExportTest, NameChoice) {
  Write(Runtime(), "x\n");
  const fs::path dir = home_ / ".korvalune" / "feedback";
  const std::string base = "Korvalune-feedback-" + stamp_;
  Write(dir / (base + ".log"), "");
  ASSERT_EQ(fs::path(*Export()).filename(), base + "-01.log");
  for (int i = 2; i <= 98; ++i) {
    char name[16];
    std::snprintf(name, sizeof name, "-%02d.log", i);
    fs::create_symlink("/nonexistent", dir / (base + name));  // a dangling link counts as taken
  }
  base::Result<std::string> path = Export();
  ASSERT_TRUE(path) << path.error().Message();
  EXPECT_EQ(fs::path(*path).filename(), base + "-1767225600123456789.log");
}

TEST_F(FeedbackExportTest, Failures) {
  // An export folder that cannot be made.
  Write(home_ / ".korvalune" / "feedback", "a file in the way");
  base::Result<std::string> blocked = Export();
  ASSERT_FALSE(blocked);
  EXPECT_TRUE(blocked.error().Message().starts_with("创建反馈日志目录失败: "))
      << blocked.error().Message();
  fs::remove(home_ / ".korvalune" / "feedback");

  // Nothing to export: all four runtime paths are named.
  base::Result<std::string> none = Export();
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Message(), "未找到日志: " + Runtime(".3").string() + ", " +
                                        Runtime(".2").string() + ", " + Runtime(".1").string() +
                                        ", " + Runtime().string());
  // Exactly one missing, the others folders: that one path.
  for (const char* s : {".3", ".2", ".1"}) fs::create_directories(Runtime(s));
  none = Export();
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Message(), "未找到日志: " + Runtime().string());

  Write(Runtime(), "x\n");
  auto no_home = config::UserHomeHook.Replace([] { return std::optional<fs::path>(); });
  base::Result<std::string> homeless = Export();
  ASSERT_FALSE(homeless);
  EXPECT_TRUE(homeless.error().Message().starts_with("获取用户目录失败: "));
}

class EnvVar {
 public:
  EnvVar(const char* name, const std::string& value) : name_(name) {
    if (const char* old = std::getenv(name)) saved_ = old;
    ::setenv(name, value.c_str(), 1);
  }
  ~EnvVar() {
    if (saved_) {
      ::setenv(name_, saved_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }

 private:
  const char* name_;
  std::optional<std::string> saved_;
};

TEST_F(FeedbackExportTest, CompanionLogsOnlyInTheCompanionEdition) {
  Write(Runtime(), "runtime\n");
  const fs::path logs = home_ / "mlogs";
  Write(logs / "b.jsonl", "{}\n");
  Write(logs / "a.log", "a\n");
  Write(logs / "c.log.1", "c\n");
  Write(logs / "notes.txt", "no\n");
  fs::create_directories(logs / "dir.log");
  Write(home_ / "main.log", "main\n");
  Write(home_ / "ws1" / ".mavlin" / "logs" / "w.log", "w\n");
  Write(home_ / "ws2" / ".mavlin" / "logs" / "v.log", "v\n");
  Write(home_ / "reg.json",
        "\xEF\xBB\xBF{\"workspaces\": [{\"id\": \"one\", \"name\": \" \", \"path\": \" " +
            (home_ / "ws1").string() + " \"}, {\"path\": \"\"}, {\"name\": \"Two\", \"path\": \"" +
            (home_ / "ws2").string() + "\"}]}");
  Write(home_ / "def" / ".mavlin" / "logs" / "d.log", "d\n");
  EnvVar log_dir("MAVLIN_LOG_DIR", " " + logs.string() + " ");
  EnvVar main_log("MAVLIN_APP_LOG_PATH", (home_ / "main.log").string());
  EnvVar registry("MAVLIN_WORKSPACE_REGISTRY", (home_ / "reg.json").string());
  EnvVar def("MAVLIN_DEFAULT_WORKSPACE_DIR", (home_ / "def").string());
  EnvVar route("MAVLIN_INTENT_ROUTE_LOG", (logs / "a.log").string());  // a duplicate

  base::Result<std::string> standalone = Export(false);
  ASSERT_TRUE(standalone);
  EXPECT_EQ(ReadAll(*standalone).find("Mavlin"), std::string::npos);

  base::Result<std::string> managed = Export(true);
  ASSERT_TRUE(managed) << managed.error().Message();
  const std::string text = ReadAll(*managed);
  std::vector<std::string> heads;
  for (size_t at = text.find("===== "); at != std::string::npos; at = text.find("===== ", at + 1)) {
    const size_t end = text.find(" =====\n路径: ", at);
    const size_t path_end = text.find('\n', end + 12);
    heads.push_back(text.substr(at + 6, end - at - 6) + " | " +
                    fs::path(text.substr(end + 14, path_end - end - 14)).filename().string());
    at = path_end;
  }
  const std::vector<std::string> want = {"Korvalune runtime | korvalune.log",
                                         "Mavlin main process | main.log",
                                         "Mavlin log | a.log",
                                         "Mavlin log | b.jsonl",
                                         "Mavlin log | c.log.1",
                                         "Mavlin workspace one | w.log",
                                         "Mavlin workspace Two | v.log",
                                         "Mavlin workspace default | d.log"};
  EXPECT_EQ(heads, want);

  // An unreadable registry gives no workspaces, and nothing else changes.
  fs::permissions(home_ / "reg.json", fs::perms::none);
  if (::access((home_ / "reg.json").c_str(), R_OK) != 0) {
    base::Result<std::string> again = Export(true);
    ASSERT_TRUE(again);
    EXPECT_EQ(ReadAll(*again).find("Mavlin workspace one"), std::string::npos);
    EXPECT_NE(ReadAll(*again).find("Mavlin workspace default"), std::string::npos);
  }
}

}  // namespace
}  // namespace korvalune::notification
