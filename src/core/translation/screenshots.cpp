/*
 * Captures the screen or the active window and stores the picture as a PNG in a folder of the
 * current user. ScreenshotDir prepares and checks that folder, NewCaptureFile reserves an empty
 * file in it, and CaptureTo asks the platform for pixels and hands them to WritePng, which encodes
 * them with cairo. The region path deletes the reserved file before it captures, so a file found
 * afterwards stands for this capture. No state is held in memory between calls; what they share is
 * the folder on disk.
 */
#include "core/translation/screenshots.h"

#include <cairo.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "base/clock.h"
#include "base/format.h"
#include "base/process.h"
#include "base/timefmt.h"
#include "core/shared/permission_registry.h"
#include "log/plain.h"
#include "platform/privacy.h"
#include "platform/system_screen_capture.h"
#include "product/identity.h"

namespace korvalune::core {

namespace fs = std::filesystem;

namespace {

// The caller passes errno as a value, so the formatting done here cannot change the code that gets
// reported.
base::Error Errno(std::string_view what, const fs::path& path, int err) {
  return base::Errorf("%s %s: %s", what, path.string(), std::strerror(err));
}

fs::path TempRoot() {
  const char* tmp = std::getenv("TMPDIR");
  // An empty TMPDIR counts as unset; an empty path would make the capture folder relative to the
  // working directory.
  return fs::path(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp");
}

// A new, empty file "<prefix>_<local time>_<random>.png" in the capture folder, made by this
// call alone (so two captures in one second never share a file).
base::Result<std::string> NewCaptureFile(std::string_view prefix) {
  auto dir = ScreenshotDir();
  if (!dir) return std::unexpected(dir.error());
  const std::string stamp = base::FormatTime(base::RealClock().WallNow(), "20060102_150405", false);
  std::string name = (*dir / base::Sprintf("%s_%s_XXXXXX.png", prefix, stamp)).string();
  std::vector<char> buf(name.begin(), name.end());
  buf.push_back('\0');
  // mkostemps swaps the six X for random characters inside buf, hence the writable, NUL-terminated
  // copy of name. The 4 is the length of ".png", which has to follow the X directly.
  const int fd = ::mkostemps(buf.data(), 4, O_CLOEXEC);
  if (fd < 0) return std::unexpected(Errno("create", name, errno));
  ::close(fd);
  return std::string(buf.data());
}

std::string Guidance() { return ScreenRecordingGuidance(product::AppName()); }

// Writes the picture to path as PNG; nothing is written for an empty picture.
base::Error WritePng(const platform::ScreenPixels& pixels, const std::string& path) {
  if (pixels.width <= 0 || pixels.height <= 0) return {};
  const std::size_t count =
      static_cast<std::size_t>(pixels.width) * static_cast<std::size_t>(pixels.height);
  // rgb holds one 4-byte element per pixel with no padding between rows, so 1920x1080 needs
  // 2,073,600 elements. A shorter buffer would let the row copy below read past its end.
  if (pixels.rgb.size() != count) {
    return base::Errorf("picture %dx%d holds %d pixels", pixels.width, pixels.height,
                        static_cast<int>(pixels.rgb.size()));
  }
  // Cairo decides the row length in bytes, and the surface must be created with that value. For
  // 1920 pixels of 4 bytes it is at least 7680, so rows are copied one at a time to their own
  // offsets.
  const int stride = cairo_format_stride_for_width(CAIRO_FORMAT_RGB24, pixels.width);
  std::vector<unsigned char> data(static_cast<std::size_t>(stride) *
                                  static_cast<std::size_t>(pixels.height));
  for (int y = 0; y < pixels.height; ++y) {
    std::memcpy(
        data.data() + static_cast<std::size_t>(y) * static_cast<std::size_t>(stride),
        pixels.rgb.data() + static_cast<std::size_t>(y) * static_cast<std::size_t>(pixels.width),
        static_cast<std::size_t>(pixels.width) * 4);
  }
  cairo_surface_t* surface = cairo_image_surface_create_for_data(
      data.data(), CAIRO_FORMAT_RGB24, pixels.width, pixels.height, stride);
  const cairo_status_t status = cairo_surface_write_to_png(surface, path.c_str());
  cairo_surface_destroy(surface);
  if (status != CAIRO_STATUS_SUCCESS) {
    return base::Errorf("write %s: %s", path, cairo_status_to_string(status));
  }
  return {};
}

// Captures with capture and writes the picture to path.
template <class Capture>
base::Error CaptureTo(Capture capture, const std::string& path) {
  base::Result<platform::ScreenPixels> pixels = capture(platform::CurrentScreenCapture());
  if (!pixels) return pixels.error();
  return WritePng(*pixels, path);
}

}  // namespace

base::Result<fs::path> ScreenshotDir() {
  // With TMPDIR unset and effective uid 1000 this is /tmp/korvalune-1000.
  const fs::path dir = TempRoot() / base::Sprintf("korvalune-%d", ::geteuid());
  // EEXIST is the normal case after the first capture. It says nothing about what kind of entry is
  // there or who owns it, so the checks below run for new and existing folders alike.
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
    return std::unexpected(base::Errorf("截图目录不可用: %w", Errno("mkdir", dir, errno)));
  }
  // Opened without following a link, then checked through the descriptor: what is checked is
  // what was opened.
  base::UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd.Valid()) {
    return std::unexpected(base::Errorf("截图目录不可用: %w", Errno("open", dir, errno)));
  }
  struct stat st {};
  if (::fstat(fd.Get(), &st) != 0) {
    return std::unexpected(base::Errorf("截图目录不可用: %w", Errno("stat", dir, errno)));
  }
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) {
    return std::unexpected(base::Errorf("截图目录不可用: %s 不属于当前用户", dir.string()));
  }
  // 077 selects the group and other bits: 0755 leaves 055 and gets closed, 0700 leaves 0 and is
  // left as it is.
  if ((st.st_mode & 077) != 0 && ::fchmod(fd.Get(), 0700) != 0) {
    return std::unexpected(base::Errorf("截图目录不可用: %w", Errno("chmod", dir, errno)));
  }
  return dir;
}

base::Result<std::string> TakeScreenshot(const base::Context& ctx) {
  auto path = NewCaptureFile("screenshot");
  if (!path) return std::unexpected(base::Errorf("截屏失败: %w", path.error()));
  if (ctx.Err()) return std::unexpected(base::Errorf("截屏失败: %w", ctx.Err()));
  if (base::Error err = CaptureTo(
          [](platform::ScreenCapture& screen) { return screen.CaptureScreen(); }, *path)) {
    // The error_code overload keeps a failed cleanup from throwing, so the caller still gets the
    // capture error.
    std::error_code ec;
    fs::remove(*path, ec);
    return std::unexpected(base::Errorf("截屏失败: %w", err));
  }
  log::Printf("截屏已保存: %s", *path);
  return *path;
}

base::Result<std::string> TakeScreenshotRegion(const base::Context& ctx) {
  auto path = NewCaptureFile("screenshot_region");
  if (!path) return std::unexpected(path.error());
  if (base::Error err = TakeScreenshotRegionTo(ctx, *path)) return std::unexpected(err);
  log::Printf("区域截图已保存: %s", *path);
  return *path;
}

base::Error TakeScreenshotRegionTo(const base::Context& ctx, const std::string& path) {
  if (path.empty()) return base::Error("截图保存路径为空");
  std::error_code ec;
  fs::remove(path, ec);  // a stale file would pass for a capture
  if (!EnsureScreenRecordingPermission()) {
    return base::Errorf("%s，才能使用截图翻译", Guidance());
  }
  base::Error err = ctx.Err();
  // A cancelled ctx skips the capture but takes the same error path, with the same cleanup and
  // wrapping.
  if (!err) {
    err = CaptureTo([](platform::ScreenCapture& screen) { return screen.CaptureActiveWindow(); },
                    path);
  }
  if (err) {
    fs::remove(path, ec);
    return base::Errorf("%s，才能使用截图翻译: %w", Guidance(), err);
  }
  // WritePng reports success for an empty picture without writing. As the old file was removed at
  // the start, that case shows up here as a missing file, apart from a file of zero bytes.
  const auto size = fs::file_size(path, ec);
  if (ec) return base::Error("截图翻译已取消或未生成截图文件");
  if (size == 0) {
    fs::remove(path, ec);
    return base::Error("截图翻译生成了空截图文件");
  }
  return {};
}

bool EnsureScreenRecordingPermission() {
  return platform::CurrentPrivacy().PreflightScreenCaptureAccess();
}

}  // namespace korvalune::core
