#include "config/paths.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "config/testing/hermetic_home.h"

namespace korvalune::config {
namespace {

using Home = std::optional<std::filesystem::path>;

TEST(ConfigPaths, HomeAndFileFollowTheUserHome) {
  struct Case {
    Home user_home;
    Home want_home;
    Home want_file;
  };
  const Case cases[] = {
      {"/home/ann", "/home/ann/.korvalune", "/home/ann/.korvalune/config.json"},
      {"/", "/.korvalune", "/.korvalune/config.json"},
      // Without a known home nothing may land under the working directory.
      {std::nullopt, std::nullopt, std::nullopt},
      {"relative/home", std::nullopt, std::nullopt},
      {"", std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.user_home ? c.user_home->string() : "<none>");
    auto restore = UserHomeHook.Replace([&] { return c.user_home; });
    EXPECT_EQ(ConfigHome(), c.want_home);
    EXPECT_EQ(ConfigFilePath(), c.want_file);
  }
}

TEST(ConfigPaths, DefaultUserHomeIsAbsolute) {
  // The real lookup ($HOME or the password database) never yields a relative path.
  if (Home home = UserHomeHook()) {
    EXPECT_TRUE(home->is_absolute());
  }
}

TEST(ConfigPaths, EnsureConfigHomeCreatesAPrivateFolder) {
  test::HermeticHome home;
  auto dir = EnsureConfigHome();
  ASSERT_TRUE(dir.has_value()) << dir.error().Message();
  EXPECT_EQ(*dir, home.ConfigHome());
  struct stat st {};
  ASSERT_EQ(::stat(dir->c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  // A second call keeps the existing folder.
  EXPECT_TRUE(EnsureConfigHome().has_value());
}

TEST(ConfigPaths, EnsureConfigHomeFailsWithoutAHome) {
  auto restore = UserHomeHook.Replace([] { return Home(); });
  EXPECT_FALSE(EnsureConfigHome().has_value());
}

}  // namespace
}  // namespace korvalune::config
