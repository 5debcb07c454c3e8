/*
 * Checks how the speech setup code finds or makes the installation's client id, gathers realtime
 * credentials, stores the dialog's recogniser settings and words its failure messages. The
 * identity and credential tests share a fixture that points the home directory hook at a scratch
 * folder, so real files, links and FIFOs can be laid out before each call. The credential path
 * reads the identity first, then asks the local bridge named in a JSON file, and adds the device
 * id from a resolver passed by the caller. The settings and text tests need no files and compare
 * results with the product's own presets and copy.
 */
#include "core/voice/speech_setup.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>

#include "agent/bridge.h"
#include "base/file.h"
#include "config/paths.h"
#include "product/copy.h"
#include "product/identity.h"
#include "support/fake_bridge.h"

namespace korvalune::core {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Index 14 is '4' and index 19 is '8', so this id passes IsLowerV4. It is also the lower-case form
// of the upper-case id in the identity table, so both spellings must give this one result.
constexpr const char* kV4Lower = "3f2b8c1e-9d4a-4b7e-8a21-5c6d7e8f9012";

// The canonical lower-case text of a random (version 4, RFC 4122 variant) UUID.
bool IsLowerV4(const std::string& id) {
  // Must come first: the reads of id[14] and id[19] at the end rely on this length.
  if (id.size() != 36) return false;
  for (std::size_t i = 0; i < id.size(); ++i) {
    const char c = id[i];
    const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    // Fails both ways: a dash out of place, and another character where one of the four dashes
    // belongs.
    if (dash != (c == '-')) return false;
    if (!dash && !((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  // Index 14 opens the third group and holds the version. Index 19 opens the fourth, where the RFC
  // 4122 variant allows only 8, 9, a or b.
  return id[14] == '4' && std::string_view("89ab").find(id[19]) != std::string_view::npos;
}

// A file that cannot be opened also reads as "", so callers that care must check existence
// separately.
std::string Read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Uses lstat, so a link would report its own mode and not its target's. The mask drops the file
// type bits, which lets callers compare with plain values such as 0600.
mode_t Mode(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

// A private home directory for the configuration home and the companion's bridge file.
class SpeechSetupTest : public ::testing::Test {
 public:
  // The process id and test name keep test processes running side by side out of each other's
  // folders. The environment hook answers nothing, so variables set on the machine cannot steer
  // the bridge lookup. The folder is cleared first in case an earlier run left one under the same
  // name.
  SpeechSetupTest()
      : dir_(fs::temp_directory_path() /
             ("korvalune-speech-" + std::to_string(::getpid()) + "-" +
              ::testing::UnitTest::GetInstance()->current_test_info()->name())),
        home_(config::UserHomeHook.Replace([this] { return std::optional<fs::path>(dir_); })),
        env_(agent::BridgeEnvHook.Replace(
            [](std::string_view) { return std::optional<std::string>(); })) {
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  ~SpeechSetupTest() override { fs::remove_all(dir_); }

  fs::path ConfigHome() const { return dir_ / ".korvalune"; }
  fs::path IDFile() const { return ConfigHome() / kRealtimeClientIDFile; }
  // Creates the configuration home as well, so a case that calls this never reaches the check of a
  // newly made home's mode.
  void WriteID(std::string_view content) {
    fs::create_directories(ConfigHome());
    std::ofstream(IDFile(), std::ios::binary) << content;
  }
  // The values are pasted in without JSON escaping, so they must hold no quotes or backslashes.
  void WriteBridgeFile(std::string_view addr, std::string_view token) {
    fs::create_directories(dir_ / ".mavlin");
    std::ofstream(dir_ / ".mavlin" / "mavlin-bridge.json")
        << R"({"addr":")" << addr << R"(","token":")" << token << R"("})";
  }

  // Declared before home_, whose hook reads it through the fixture, so the path exists before the
  // hook can be called.
  fs::path dir_;
  base::Hook<std::optional<fs::path>()>::Override home_;
  base::Hook<std::optional<std::string>(std::string_view)>::Override env_;
};

TEST_F(SpeechSetupTest, IdentityFileIsKeptNormalizedOrReplaced) {
  // kKept returns the file's id and leaves its bytes alone, kReplaced writes a new id, and kError
  // returns a message and no id.
  enum class Want { kKept, kReplaced, kError };
  struct Case {
    const char* name;
    std::function<void(SpeechSetupTest&)> arrange;
    Want want;
    std::string id;     // the id returned when kept
    std::string error;  // the start of the error
  };
  const std::string upper = "3F2B8C1E-9D4A-4B7E-8A21-5C6D7E8F9012";
  // The huge file is 36 characters followed by 1,048,576 spaces. Trimmed, it would be a valid id,
  // so the expected error must come from its size and not its content.
  const Case cases[] = {
      {"no configuration home yet", [](SpeechSetupTest&) {}, Want::kReplaced, "", ""},
      {"missing file", [](SpeechSetupTest& t) { fs::create_directories(t.ConfigHome()); },
       Want::kReplaced, "", ""},
      {"version 4 with its line end",
       [&](SpeechSetupTest& t) { t.WriteID(std::string(kV4Lower) + "\n"); }, Want::kKept, kV4Lower,
       ""},
      {"upper case, padded", [&](SpeechSetupTest& t) { t.WriteID(" " + upper + " \r\n"); },
       Want::kKept, kV4Lower, ""},
      {"in braces", [&](SpeechSetupTest& t) { t.WriteID("{" + upper + "}"); }, Want::kKept,
       kV4Lower, ""},
      {"as a URN", [&](SpeechSetupTest& t) { t.WriteID(std::string("urn:uuid:") + kV4Lower); },
       Want::kKept, kV4Lower, ""},
      {"version 1", [](SpeechSetupTest& t) { t.WriteID("6ba7b810-9dad-11d1-80b4-00c04fd430c8\n"); },
       Want::kReplaced, "", ""},
      {"empty", [](SpeechSetupTest& t) { t.WriteID(""); }, Want::kReplaced, "", ""},
      {"not a UUID", [](SpeechSetupTest& t) { t.WriteID("3f2b8c1e-9d4a-4b7e-8a21-5c6d7e8f901z"); },
       Want::kReplaced, "", ""},
      {"dashes misplaced",
       [](SpeechSetupTest& t) { t.WriteID("3f2b8c1e9-d4a-4b7e-8a21-5c6d7e8f9012"); },
       Want::kReplaced, "", ""},
      {"a FIFO",
       [](SpeechSetupTest& t) {
         fs::create_directories(t.ConfigHome());
         // A failed assertion here leaves only this lambda; the loop still goes on to the call.
         ASSERT_EQ(::mkfifo(t.IDFile().c_str(), 0600), 0);
       },
       Want::kError, "", "读取实时听写安装身份失败: "},
      {"a folder", [](SpeechSetupTest& t) { fs::create_directories(t.IDFile()); }, Want::kError, "",
       "读取实时听写安装身份失败: "},
      {"a huge file",
       [](SpeechSetupTest& t) { t.WriteID(std::string(kV4Lower) + std::string(1 << 20, ' ')); },
       Want::kError, "", "读取实时听写安装身份失败: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts with no configuration home, which is all that the first case needs.
    fs::remove_all(ConfigHome());
    c.arrange(*this);
    // Both flags are taken after the arrangement and before the call, because the call itself may
    // create the folder and the file.
    const bool home_existed = fs::exists(ConfigHome());
    const bool existed = fs::exists(IDFile());
    // Only a regular file is read: opening a FIFO with no writer would block the test here.
    const std::string before = existed && fs::is_regular_file(IDFile()) ? Read(IDFile()) : "";
    base::Result<std::string> id = RealtimeClientID();
    switch (c.want) {
      case Want::kKept:
        ASSERT_TRUE(id) << id.error().Message();
        EXPECT_EQ(*id, c.id);
        // Normalisation affects only the returned value. A padded upper-case file gives the
        // lower-case id, while its spaces, case and line end stay on disk.
        EXPECT_EQ(Read(IDFile()), before) << "a valid file is left as it was";
        break;
      case Want::kReplaced:
        ASSERT_TRUE(id) << id.error().Message();
        EXPECT_TRUE(IsLowerV4(*id)) << *id;
        EXPECT_EQ(Read(IDFile()), *id + "\n");
        EXPECT_EQ(Mode(IDFile()), 0600u);
        // A home made by the arrangement has whatever mode the process's umask gave it, so 0700 is
        // expected only when the call created the folder.
        if (!home_existed) {
          EXPECT_EQ(Mode(ConfigHome()), 0700u);
        }
        // An error becomes "", which cannot equal the id checked above, so a failed second call
        // fails here too.
        EXPECT_EQ(RealtimeClientID().value_or(""), *id) << "kept across calls";
        break;
      case Want::kError:
        // *id is evaluated only if the assertion fails, which is just when there is a value to
        // print.
        ASSERT_FALSE(id) << *id;
        EXPECT_THAT(id.error().Message(), StartsWith(c.error));
        break;
    }
  }
}

TEST_F(SpeechSetupTest, ALinkInTheIdentitysPlaceIsReplacedNeverWrittenThrough) {
  fs::create_directories(ConfigHome());
  const fs::path outside = dir_ / "outside.txt";
  struct Case {
    const char* name;
    std::optional<std::string> target_content;  // none: a dangling link
    bool kept;
  };
  const Case cases[] = {
      {"to a file of other content", "do not touch\n", false},
      {"dangling", std::nullopt, false},
      {"to a valid identity", std::string(kV4Lower) + "\n", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Removes the link and not its target, so the target needs its own removal. Neither need exist
    // on the first pass.
    fs::remove(IDFile());
    fs::remove(outside);
    // Skipped for the dangling case; a symlink can be created without its target.
    if (c.target_content) std::ofstream(outside) << *c.target_content;
    fs::create_symlink(outside, IDFile());
    base::Result<std::string> id = RealtimeClientID();
    ASSERT_TRUE(id) << id.error().Message();
    if (c.kept) {
      EXPECT_EQ(*id, kV4Lower);
      EXPECT_TRUE(fs::is_symlink(IDFile()));
      continue;
    }
    EXPECT_TRUE(IsLowerV4(*id));
    EXPECT_FALSE(fs::is_symlink(IDFile()));
    EXPECT_EQ(Read(IDFile()), *id + "\n");
    if (c.target_content) {
      // A write that followed the link would show up here as changed content, or below as a newly
      // created file.
      EXPECT_EQ(Read(outside), *c.target_content);
    } else {
      EXPECT_FALSE(fs::exists(outside)) << "the link's target was created";
    }
  }
}

TEST_F(SpeechSetupTest, NoHomeDirectoryIsAnError) {
  // Lies over the fixture's own override and, being a local, is gone before the fixture is torn
  // down.
  auto none = config::UserHomeHook.Replace([] { return std::optional<fs::path>(); });
  base::Result<std::string> id = RealtimeClientID();
  ASSERT_FALSE(id);
  EXPECT_THAT(id.error().Message(), StartsWith("定位 korvalune 数据目录失败: "));
}

TEST_F(SpeechSetupTest, RealtimeCredentialsJoinIdentityBridgeAndDevice) {
  test::FakeBridge bridge;
  WriteBridgeFile(bridge.Base(), bridge.Token());
  WriteID(std::string(kV4Lower) + "\n");
  bridge.SetCredentialsReply(
      200, R"({"accessToken":"at-1","tenantId":"t-9","streamUrl":"wss://rt.example/s"})");

  auto creds = MavlinRealtimeCredentials(base::Context::Background(), [] { return "DEV-1"; });
  ASSERT_TRUE(creds) << creds.error().Message();
  EXPECT_EQ(creds->access_token, "at-1");
  EXPECT_EQ(creds->tenant_id, "t-9");
  EXPECT_EQ(creds->stream_url, "wss://rt.example/s");
  EXPECT_EQ(creds->client_id, kV4Lower);
  EXPECT_EQ(creds->device_id, "DEV-1");
  // One call makes exactly one request to the bridge, and the count is the base for the later
  // check that none was sent.
  ASSERT_EQ(bridge.Requests().size(), 1u);
  EXPECT_EQ(bridge.Requests()[0].target, "/v1/voice/realtime-credentials");

  creds = MavlinRealtimeCredentials(base::Context::Background(), nullptr);
  ASSERT_TRUE(creds);
  EXPECT_EQ(creds->device_id, "") << "no resolver, no device id";

  // The bridge's refusal comes back as it is.
  bridge.SetCredentialsReply(401, "{}");
  creds = MavlinRealtimeCredentials(base::Context::Background(), nullptr);
  ASSERT_FALSE(creds);
  EXPECT_EQ(creds.error().Message(), "Mavlin 未登录会员");

  // An unreadable identity stops before the bridge is asked.
  const std::size_t asked = bridge.Requests().size();
  // The valid identity must go first, since mkfifo fails on an existing path. The bridge is still
  // running, so an unchanged request count shows that the identity is read before it is asked.
  fs::remove(IDFile());
  ASSERT_EQ(::mkfifo(IDFile().c_str(), 0600), 0);
  creds = MavlinRealtimeCredentials(base::Context::Background(), nullptr);
  ASSERT_FALSE(creds);
  EXPECT_THAT(creds.error().Message(), StartsWith("读取实时听写安装身份失败: "));
  EXPECT_EQ(bridge.Requests().size(), asked);
}

TEST(SpeechSettings, DialogAnswerIsNormalizedWithTheCloudDefaults) {
  // The domestic preset is the expected result for the global cases too, so the cloud endpoint,
  // model and language must not vary with the distribution.
  const product::STTPreset cloud = product::DefaultSTTProviderFor("domestic");
  struct Case {
    const char* name;
    const char* distribution;
    config::STTConfig stored;
    config::STTConfig dialog;  // provider, endpoint, key, model (language unused)
    config::STTConfig want;
  };
  const Case cases[] = {
      {"legacy cloud name, blanks filled",
       "global",
       {"custom", "", "", "", "en"},
       {" Lumenvale ", " ", "", "", ""},
       {"lumenvale-cloud", cloud.endpoint, "", cloud.model, cloud.language}},
      {"old product cloud name, own endpoint and model kept",
       "global",
       {},
       {"korvalune-cloud", "https://stt.example/x", "k", "m1", ""},
       {"lumenvale-cloud", "https://stt.example/x", "k", "m1", cloud.language}},
      {"mixed case cloud",
       "domestic",
       {},
       {"Lumenvale-Cloud", "", "", "", ""},
       {"lumenvale-cloud", cloud.endpoint, "", cloud.model, cloud.language}},
      {"custom keeps its language",
       "domestic",
       {"custom", "", "", "", "ja"},
       {"OpenAI", "https://o.example/t", "k", "whisper-1", ""},
       {"openai", "https://o.example/t", "k", "whisper-1", "ja"}},
      {"custom with a blank language, global",
       "global",
       {"", "", "", "", " "},
       {"groq", "https://g.example/t", "k", "", ""},
       {"groq", "https://g.example/t", "k", "", "en"}},
      {"custom with a blank language, domestic",
       "domestic",
       {},
       {"custom", "https://c.example/t", "k", "", ""},
       {"custom", "https://c.example/t", "k", "", "zh"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    config::Config cfg = config::DefaultConfigFor(c.distribution);
    // Replaces the whole speech section, so the distribution can act only through the rest of the
    // configuration. With a blank stored language, a custom provider then gets "en" for global and
    // "zh" for domestic, while a stored "ja" stays.
    cfg.stt = c.stored;
    // The dialog passes no language: it comes from the cloud preset, the stored value or the
    // distribution's fallback.
    ApplySTTSettings(cfg, c.dialog.provider, c.dialog.endpoint, c.dialog.api_key, c.dialog.model);
    EXPECT_EQ(cfg.stt.provider, c.want.provider);
    EXPECT_EQ(cfg.stt.endpoint, c.want.endpoint);
    EXPECT_EQ(cfg.stt.api_key, c.want.api_key);
    EXPECT_EQ(cfg.stt.model, c.want.model);
    EXPECT_EQ(cfg.stt.language, c.want.language);
  }
}

TEST(SpeechTexts, CannotTypeBodyFollowsTheErrorAndLocale) {
  struct Case {
    const char* locale;
    base::Error err;
    // True when the message holds "SendInput" in exactly that case, even inside a wrapping error:
    // "写入失败: SendInput blocked" counts, "sendinput lower case is not it" does not. No error at all
    // gets the permission body.
    bool elevated;
  };
  const Case cases[] = {
      {"en-US", base::Error("SendInput failed: access denied"), true},
      {"en-US", base::Error("dictation text target changed"), false},
      {"zh-CN", base::Errorf("写入失败: %w", base::Error("SendInput blocked")), true},
      {"zh-CN", base::Error("sendinput lower case is not it"), false},
      {"en-US", base::Error(), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.locale) + " " + c.err.Message());
    const product::CopySet copy = product::Copy(c.locale);
    const InputFailureCopy got = DictationInputFailureCopy(c.locale, c.err);
    EXPECT_EQ(got.title, copy.input_failed_title);
    EXPECT_EQ(got.body,
              c.elevated ? copy.input_failed_elevated_body : copy.input_failed_permission_body);
  }
  // The loop compares only with the copy table, so these literal texts also pin what the table
  // says.
  EXPECT_EQ(DictationInputFailureCopy("en-US", base::Error("SendInput")).title,
            "Cannot type into this window");
  EXPECT_THAT(DictationInputFailureCopy("zh-CN", base::Error("x")).body,
              HasSubstr("请允许 " + product::AppName() + " 控制电脑"));
}

TEST(SpeechTexts, NotConfiguredTextFollowsTheProviderAndLocale) {
  for (const char* locale : {"en-US", "zh-CN"}) {
    for (const char* provider : {"", "lumenvale-cloud", "openai"}) {
      // The distribution stays global while the locale changes, so the Chinese text must come from
      // the configured locale.
      config::Config cfg = config::DefaultConfigFor("global");
      cfg.ui.locale = locale;
      cfg.stt.provider = provider;
      EXPECT_EQ(STTUnavailableMessage(cfg), product::Copy(locale).STTUnavailableMessage(provider))
          << locale << " " << provider;
    }
  }
}

}  // namespace
}  // namespace korvalune::core
