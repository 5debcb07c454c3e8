// The privacy states: the configuration's form (KORVALUNE_PRIVACY, KORVALUNE_PRIVACY_FILE) and
// where it is read from.
#include "platform/privacy.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

namespace korvalune::platform {
namespace {

// Covers how the privacy configuration is parsed and which source supplies it. Parsing starts from
// defaults, overrides the keys present and rejects the whole text on a wrong type or value.
// Loading takes the variable first, then the file, and with neither set marks the states as live.
TEST(PrivacyStatesTest, ParsesTheConfigurationAndRefusesWrongForms) {
  base::Result<PrivacyStates> ok = ParsePrivacyStates(
      R"({"accessibility": false, "microphone": 0, "bluetooth": 2, "other": 1,
          "grant_on_prompt": ["microphone"]})");
  ASSERT_TRUE(ok) << ok.error().Message();
  // input_monitoring is absent from the text, so this is its default. The unknown key "other" does
  // not make the parse fail.
  EXPECT_TRUE(ok->input_monitoring);
  EXPECT_FALSE(ok->accessibility);
  EXPECT_EQ(ok->microphone, 0);
  EXPECT_EQ(ok->bluetooth, 2);
  EXPECT_TRUE(ok->grant_on_prompt[static_cast<int>(PrivacyService::kMicrophone)]);
  EXPECT_FALSE(ok->grant_on_prompt[static_cast<int>(PrivacyService::kAccessibility)]);

  // In order: a root that is not an object, truncated JSON, a string for a boolean, a number out
  // of range, a boolean for a number, an unknown service, and a string where a list is needed.
  for (const char* bad :
       {"[]", "{", R"({"accessibility": "yes"})", R"({"microphone": 4})", R"({"bluetooth": true})",
        R"({"grant_on_prompt": ["camera"]})", R"({"grant_on_prompt": "microphone"})"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(ParsePrivacyStates(bad));
  }
}

TEST(PrivacyStatesTest, LoadsFromTheEnvironmentOrAFile) {
  struct Env {
    const char* json;
    const char* file;
  };
  // Both variables are set or removed on every call, so neither the outer environment nor an
  // earlier case affects the result. A null field means unset.
  auto load = [](Env env) {
    if (env.json) {
      ::setenv("KORVALUNE_PRIVACY", env.json, 1);
    } else {
      ::unsetenv("KORVALUNE_PRIVACY");
    }
    if (env.file) {
      ::setenv("KORVALUNE_PRIVACY_FILE", env.file, 1);
    } else {
      ::unsetenv("KORVALUNE_PRIVACY_FILE");
    }
    base::Result<PrivacyStates> states = LoadPrivacyStates();
    ::unsetenv("KORVALUNE_PRIVACY");
    ::unsetenv("KORVALUNE_PRIVACY_FILE");
    return states;
  };
  const std::string fixture = KORVALUNE_PRIVACY_FIXTURES "/untrusted.json";

  base::Result<PrivacyStates> none = load({nullptr, nullptr});
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->live) << "without configuration the desktop answers";

  base::Result<PrivacyStates> file = load({nullptr, fixture.c_str()});
  ASSERT_TRUE(file) << file.error().Message();
  EXPECT_FALSE(file->accessibility);
  EXPECT_EQ(file->bluetooth, 0);
  EXPECT_TRUE(file->grant_on_prompt[static_cast<int>(PrivacyService::kBluetooth)]);

  // The fixture denies accessibility, so the true checked below shows that the file is ignored
  // entirely, not merged under the variable.
  base::Result<PrivacyStates> env_first = load({R"({"microphone": 1})", fixture.c_str()});
  ASSERT_TRUE(env_first);
  EXPECT_EQ(env_first->microphone, 1);
  EXPECT_TRUE(env_first->accessibility) << "the variable wins over the file";
  EXPECT_FALSE(env_first->live);

  // A FIFO or a missing file is an error, never a hang.
  const std::string fifo = ::testing::TempDir() + "privacy-fifo";
  ::unlink(fifo.c_str());
  // A plain blocking open of a FIFO for reading waits for a writer, and none exists here. The
  // unlink before it matters because mkfifo fails on an existing path.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  EXPECT_FALSE(load({nullptr, fifo.c_str()}));
  ::unlink(fifo.c_str());
  EXPECT_FALSE(load({nullptr, "/nonexistent/privacy.json"}));
}

}  // namespace
}  // namespace korvalune::platform
