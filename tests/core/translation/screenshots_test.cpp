// Screen captures over a scripted screen, and the autostart entry in a temporary home.
#include "core/translation/screenshots.h"

#include <cairo.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "config/paths.h"
#include "core/app/login_item.h"
#include "core/shared/permission_registry.h"
#include "platform/privacy.h"
#include "platform/service/testing/sim_screen_capture.h"
#include "platform/system_screen_capture.h"
#include "product/identity.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace korvalune::core {
namespace {

namespace fs = std::filesystem;

using platform::ScreenPixels;
using platform::SimScreenCapture;
using test::ReadAll;
using test::TempDir;

// The PNG at path as width, height and its pixels (0x00RRGGBB); nothing when it does not load.
std::optional<ScreenPixels> LoadPng(const std::string& path) {
  // Cairo hands back a surface object even when the file cannot be read, so the status decides
  // whether it loaded, and the surface is destroyed on both paths.
  cairo_surface_t* img = cairo_image_surface_create_from_png(path.c_str());
  std::optional<ScreenPixels> out;
  if (cairo_surface_status(img) == CAIRO_STATUS_SUCCESS) {
    cairo_surface_flush(img);
    ScreenPixels p;
    p.width = cairo_image_surface_get_width(img);
    p.height = cairo_image_surface_get_height(img);
    // The stride is in bytes and may be larger than width * 4, so rows are found by y * stride and
    // not by counting pixels.
    const int stride = cairo_image_surface_get_stride(img);
    const unsigned char* data = cairo_image_surface_get_data(img);
    for (int y = 0; y < p.height; ++y) {
      for (int x = 0; x < p.width; ++x) {
        // Cairo keeps a pixel as one native-endian 32-bit word. The mask drops the top byte, which
        // Gradient leaves at zero, so both sides compare equal.
        p.rgb.push_back(*reinterpret_cast<const std::uint32_t*>(data + y * stride + x * 4) &
                        0xffffff);
      }
    }
    out = std::move(p);
  }
  cairo_surface_destroy(img);
  return out;
}

// A picture whose every pixel differs from its neighbours.
ScreenPixels Gradient(int width, int height) {
  ScreenPixels p;
  p.width = width;
  p.height = height;
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      // For x=1, y=2 the channels are 40, 60 and 30, giving 0x283C1E. The shifts do not clamp, so
      // a channel must stay below 256: x up to 6 and y up to 8. The largest picture used here,
      // 6x4, reaches 200, 90 and 80.
      p.rgb.push_back(static_cast<std::uint32_t>(x * 40) << 16 |
                      static_cast<std::uint32_t>(y * 30) << 8 |
                      static_cast<std::uint32_t>((x + y) * 10));
    }
  }
  return p;
}

// Points TMPDIR at a temporary folder and puts a scripted screen and scripted privacy states
// behind the platform hooks. The hooks are declared after the objects they return, so on teardown
// the overrides go first and cannot hand out a destroyed object.
class ScreenshotTest : public ::testing::Test {
 protected:
  ScreenshotTest()
      : tmpdir_("TMPDIR", root_.path().c_str()),
        screen_(platform::ScreenCaptureHook.Replace(
            [this]() -> platform::ScreenCapture& { return capture_; })),
        privacy_(
            platform::PrivacyHook.Replace([this]() -> platform::Privacy& { return *privacy; })) {}

  // Built here independently of ScreenshotDir, so that comparing the two checks the production
  // path: the temporary folder plus the effective user id.
  fs::path Dir() const { return root_.path() / ("korvalune-" + std::to_string(::geteuid())); }
  // Counts by the start of the name, so "screenshot_" also counts the "screenshot_region_" files.
  // The iterator throws when the folder does not exist, so a successful capture has to come first.
  std::size_t Files(std::string_view prefix) const {
    std::size_t n = 0;
    for (const auto& e : fs::directory_iterator(Dir())) {
      if (e.path().filename().string().starts_with(prefix)) ++n;
    }
    return n;
  }

  TempDir root_;
  test::ScopedEnv tmpdir_;
  SimScreenCapture capture_;
  base::Hook<platform::ScreenCapture&()>::Override screen_;
  // Held by pointer because the hook dereferences it at call time: a test can put in another
  // Privacy after the fixture is built and the next call sees it.
  std::unique_ptr<platform::Privacy> privacy = std::make_unique<platform::Privacy>();
  base::Hook<platform::Privacy&()>::Override privacy_;
};

// The order of the cases matters. The successful one runs first and leaves one picture; the
// failing ones then expect that count to stay at 1.
TEST_F(ScreenshotTest, RegionCaptureOutcomes) {
  struct Case {
    std::string name;
    // What the scripted screen answers: a picture, an empty picture that stands for a cancelled
    // selection, or an error. An empty picture gets its own message, while an error is put behind
    // the permission guidance.
    base::Result<ScreenPixels> window;
    std::string error;  // empty: success
  };
  const std::string guidance = ScreenRecordingGuidance(product::AppName());
  const Case cases[] = {
      {"the active window", Gradient(5, 3), ""},
      {"no picture", ScreenPixels{}, "截图翻译已取消或未生成截图文件"},
      {"capture failed", std::unexpected(base::Error("XGetImage 5x3+0+0: X error 8")),
       guidance + "，才能使用截图翻译: XGetImage 5x3+0+0: X error 8"},
      {"no display", std::unexpected(base::Error(platform::kNoDisplayForCapture)),
       guidance + "，才能使用截图翻译: " + platform::kNoDisplayForCapture},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    capture_.SetActiveWindow(c.window);
    base::Result<std::string> got = TakeScreenshotRegion();
    if (c.error.empty()) {
      ASSERT_TRUE(got) << got.error().Message();
      EXPECT_EQ(fs::path(*got).parent_path(), Dir());
      EXPECT_TRUE(fs::path(*got).filename().string().starts_with("screenshot_region_"));
      std::optional<ScreenPixels> png = LoadPng(*got);
      ASSERT_TRUE(png);
      EXPECT_EQ(png->width, 5);
      EXPECT_EQ(png->height, 3);
      // PNG is lossless, so the file must give back the exact pixels that went in, not just the
      // same size.
      EXPECT_EQ(png->rgb, c.window->rgb);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().Message(), c.error);
      EXPECT_EQ(Files("screenshot_region_"), 1u) << "only the earlier picture is left";
    }
  }
}

TEST_F(ScreenshotTest, WithoutScreenRecordingNothingIsCaptured) {
  platform::PrivacyStates states;
  states.screen_recording = false;
  // The states are handed over at construction, so denying the permission takes a new Privacy
  // object in place of the fixture's.
  privacy = std::make_unique<platform::Privacy>(states);
  base::Result<std::string> got = TakeScreenshotRegion();
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Message(), "macOS 需要在 系统设置 > 隐私与安全性 > 屏幕录制 中允许 " +
                                       product::AppName() + " 捕捉屏幕，才能使用截图翻译");
  EXPECT_TRUE(IsScreenRecordingPermissionError(got.error(), product::AppName()));
  // The refusal has to come before the screen is touched; an error after a capture would still
  // leave a count of 1.
  EXPECT_EQ(capture_.Captures(), 0);
  // Screen recording is still denied here, yet the answer names the empty path and not the
  // permission.
  EXPECT_EQ(TakeScreenshotRegionTo(base::Context::Background(), "").Message(), "截图保存路径为空");
}

TEST_F(ScreenshotTest, FullScreenCapture) {
  capture_.SetScreen(Gradient(6, 4));
  base::Result<std::string> a = TakeScreenshot();
  // Called straight after the first, so the names need more than a timestamp in whole seconds to
  // differ.
  base::Result<std::string> b = TakeScreenshot();
  ASSERT_TRUE(a && b);
  EXPECT_NE(*a, *b) << "two captures within a second keep their own files";
  EXPECT_TRUE(fs::path(*a).filename().string().starts_with("screenshot_"));
  std::optional<ScreenPixels> png = LoadPng(*a);
  ASSERT_TRUE(png);
  EXPECT_EQ(png->width, 6);
  EXPECT_EQ(png->rgb, Gradient(6, 4).rgb);

  // Failures name the cause and leave no file behind.
  const std::size_t before = Files("screenshot_");
  // Both failing captures below run after the count was taken, so a half-written file from either
  // would show in the last check.
  capture_.SetScreen(std::unexpected(base::Error(platform::kNoDisplayForCapture)));
  base::Result<std::string> failed = TakeScreenshot();
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Message(), std::string("截屏失败: ") + platform::kNoDisplayForCapture);
  ScreenPixels torn = Gradient(6, 4);
  // 6x4 needs 24 pixels; dropping one leaves the 23 the message reports. Size and pixel count must
  // agree before a picture is written.
  torn.rgb.pop_back();
  capture_.SetScreen(torn);
  failed = TakeScreenshot();
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Message(), "截屏失败: picture 6x4 holds 23 pixels");
  EXPECT_EQ(Files("screenshot_"), before);
}

TEST_F(ScreenshotTest, CaptureFolderIsPrivate) {
  // Created 0700.
  auto dir = ScreenshotDir();
  ASSERT_TRUE(dir) << dir.error().Message();
  EXPECT_EQ(*dir, Dir());
  struct stat st {};
  // lstat looks at the entry itself, so a symbolic link in this place would not pass for the
  // folder it points to.
  ASSERT_EQ(::lstat(Dir().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  // One of ours that others may enter is closed to them.
  ASSERT_EQ(::chmod(Dir().c_str(), 0777), 0);
  // The folder exists by now, so this call takes the path that tightens the mode from 0777 back to
  // 0700.
  ASSERT_TRUE(ScreenshotDir());
  ASSERT_EQ(::lstat(Dir().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  // A link planted in its place is not followed.
  fs::remove_all(Dir());
  fs::create_directories(root_.path() / "elsewhere");
  // The link leads to a writable folder of the same user, so the refusal can only come from its
  // being a link.
  fs::create_directory_symlink(root_.path() / "elsewhere", Dir());
  EXPECT_FALSE(ScreenshotDir());
  EXPECT_FALSE(TakeScreenshotRegion());
  // An error alone is not enough: the capture must not have written through the link before it
  // failed.
  EXPECT_TRUE(fs::is_empty(root_.path() / "elsewhere"));

  // A folder of another user is refused (needs the right to give it away).
  fs::remove(Dir());
  fs::create_directory(Dir());
  // Changing the owner normally needs root. Without that right chown fails and the check is
  // skipped. A group of -1 leaves the group as it is.
  if (::chown(Dir().c_str(), ::geteuid() + 1000, static_cast<gid_t>(-1)) == 0) {
    auto refused = ScreenshotDir();
    ASSERT_FALSE(refused);
    EXPECT_NE(refused.error().Message().find("不属于当前用户"), std::string::npos);
  }
}

TEST_F(ScreenshotTest, WithoutTMPDIRTheSystemTemporaryFolder) {
  // A null value removes the variable, overriding the fixture's TMPDIR until the end of the test.
  // The folder is therefore made in the real /tmp, outside root_.
  test::ScopedEnv unset("TMPDIR", nullptr);
  auto dir = ScreenshotDir();
  ASSERT_TRUE(dir) << dir.error().Message();
  EXPECT_EQ(*dir, fs::path("/tmp") / ("korvalune-" + std::to_string(::geteuid())));
}

// Runs the autostart code against a temporary home and a made-up executable path, both supplied
// through hooks, so the real user's autostart folder is not touched.
class LoginItemTest : public ::testing::Test {
 protected:
  LoginItemTest()
      : home_(config::UserHomeHook.Replace([this] { return std::optional(root_.path()); })),
        exe_(ExecutablePathHook.Replace([this]() -> base::Result<std::string> { return exe; })) {}

  fs::path Entry() const {
    return root_.path() / ".config/autostart/com.tamberly.korvalune.desktop";
  }

  TempDir root_;
  // A value set on the machine running the tests would take precedence over the replaced home, so
  // it is removed first.
  test::ScopedEnv xdg_config_{"XDG_CONFIG_HOME", nullptr};
  base::Hook<std::optional<fs::path>()>::Override home_;
  // The hook reads this member at call time, so assigning to it changes the path, or the failure,
  // that the next SetAutoStart sees.
  base::Result<std::string> exe = std::string("/opt/korvalune/bin/korvalune");
  base::Hook<base::Result<std::string>()>::Override exe_;
};

TEST_F(LoginItemTest, FileBytes) {
  EXPECT_EQ(AutostartPath(), Entry().string());
  EXPECT_FALSE(IsAutoStartEnabled());
  // SetAutoStart returns an error that is true when something failed, so ASSERT_FALSE here means
  // success.
  ASSERT_FALSE(SetAutoStart(true));
  EXPECT_TRUE(IsAutoStartEnabled());
  EXPECT_EQ(ReadAll(Entry()),
            "[Desktop Entry]\n"
            "Type=Application\n"
            "Name=" +
                product::AppName() +
                "\n"
                "Exec=/opt/korvalune/bin/korvalune start\n"
                "Terminal=false\n"
                "X-GNOME-Autostart-enabled=true\n");
  struct stat st {};
  ASSERT_EQ(::stat(Entry().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  // The temporary home starts without .config, so this folder was made by SetAutoStart and its
  // mode is part of the result.
  ASSERT_EQ(::stat(Entry().parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);
}

TEST_F(LoginItemTest, ExecLinesRunThePathAsItStands) {
  struct Case {
    std::string exe;
    std::string exec;
  };
  // Two layers of escaping add up. Quoting turns $ into \$, and the string rules of desktop files
  // double that backslash, giving \\$ in the file. A single backslash becomes two and then four. A
  // percent sign is doubled because it starts a field code, and needs no quotes.
  const Case cases[] = {
      {"/opt/k/korvalune", "Exec=/opt/k/korvalune start"},
      {"/home/a b/korvalune", "Exec=\"/home/a b/korvalune\" start"},
      {"/home/$x/`k`/\"q\"/korvalune",
       "Exec=\"/home/\\\\$x/\\\\`k\\\\`/\\\\\"q\\\\\"/korvalune\" start"},
      {"/home/a\\b/korvalune", "Exec=\"/home/a\\\\\\\\b/korvalune\" start"},
      {"/home/100%/korvalune", "Exec=/home/100%%/korvalune start"},
      {"/home/开发/korvalune", "Exec=/home/开发/korvalune start"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.exe);
    exe = c.exe;
    ASSERT_FALSE(SetAutoStart(true));
    // The line breaks on both sides make it match a whole line, so extra text before or after the
    // command fails.
    EXPECT_NE(ReadAll(Entry()).find("\n" + c.exec + "\n"), std::string::npos) << ReadAll(Entry());
  }
}

TEST_F(LoginItemTest, XdgConfigHomeIsHonouredWhenAbsolute) {
  TempDir other;
  {
    test::ScopedEnv xdg("XDG_CONFIG_HOME", other.path().c_str());
    EXPECT_EQ(AutostartPath(),
              (other.path() / "autostart/com.tamberly.korvalune.desktop").string());
  }
  // The XDG rules call for absolute paths, so a relative value is ignored and the entry falls back
  // to .config in the home.
  test::ScopedEnv relative("XDG_CONFIG_HOME", "relative/config");
  EXPECT_EQ(AutostartPath(), Entry().string());
}

// Hidden=true in the entry's own group means the entry was removed (the desktop's way to turn it
// off); elsewhere, or with another value, it does not.
TEST_F(LoginItemTest, AHiddenEntryIsOff) {
  struct Case {
    const char* text;
    bool on;
  };
  // Spaces around the equals sign are accepted, X-Hidden is a different key, and a Hidden in an
  // action's group does not count. The last text ends without a line break and must still be read.
  const Case cases[] = {
      {"[Desktop Entry]\nType=Application\nHidden=true\n", false},
      {"[Desktop Entry]\nHidden = true\nExec=k start\n", false},
      {"[Desktop Entry]\nHidden=false\n", true},
      {"[Desktop Entry]\nX-Hidden=true\n", true},
      {"[Desktop Action x]\nHidden=true\n[Desktop Entry]\nType=Application\n", true},
      {"[Desktop Entry]\nType=Application", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    fs::create_directories(Entry().parent_path());
    // The temporary stream truncates the previous case's text and is closed at the end of the
    // statement, so the next line reads the complete file.
    std::ofstream(Entry()) << c.text;
    EXPECT_EQ(IsAutoStartEnabled(), c.on);
  }
}

TEST_F(LoginItemTest, SwitchingOnAndOff) {
  // Off when already off.
  EXPECT_FALSE(SetAutoStart(false));
  // On twice: the second write carries the current executable.
  ASSERT_FALSE(SetAutoStart(true));
  exe = std::string("/opt/korvalune2/korvalune");
  ASSERT_FALSE(SetAutoStart(true));
  EXPECT_NE(ReadAll(Entry()).find("Exec=/opt/korvalune2/korvalune start"), std::string::npos);
  ASSERT_FALSE(SetAutoStart(false));
  EXPECT_FALSE(IsAutoStartEnabled());
  // Switching off deletes the file; marking it Hidden=true would also read as off but would fail
  // here.
  EXPECT_FALSE(fs::exists(Entry()));
}

TEST_F(LoginItemTest, Failures) {
  exe = std::unexpected(base::Error("no exe"));
  EXPECT_EQ(SetAutoStart(true).Message(), "获取可执行路径失败: no exe");
  EXPECT_FALSE(IsAutoStartEnabled());

  // Something that cannot be removed stands where the file goes.
  fs::create_directories(Entry() / "inside");
  base::Error err = SetAutoStart(false);
  // Finding the text at position 0 checks the prefix alone, since the rest is the system's own
  // wording.
  EXPECT_EQ(err.Message().rfind("删除 plist 失败: ", 0), 0u) << err.Message();

  // The autostart folder cannot be made under a file.
  fs::remove_all(root_.path() / ".config");
  std::ofstream(root_.path() / ".config") << "x";
  // The hook still returns the error set at the top; with a valid path again, the folder is what
  // makes this call fail.
  exe = std::string("/k");
  err = SetAutoStart(true);
  EXPECT_EQ(err.Message().rfind("创建 LaunchAgents 目录失败: ", 0), 0u) << err.Message();
}

}  // namespace
}  // namespace korvalune::core
