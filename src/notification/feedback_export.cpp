/*
 * Gathers log files into one text file, masking credentials and device identifiers on the way. An
 * export lists its candidate sources, picks a folder and a free name, and sorts out what is
 * missing or not a regular file before it creates anything, so a run with nothing to copy leaves
 * no empty export. Each kept source is then opened afresh and streamed through the redaction one
 * whole line at a time. An error in any section ends the export. Old exports are pruned only after
 * a success, and only in the program's own folder.
 */
#include "notification/feedback_export.h"

#include <fcntl.h>
#include <re2/re2.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <optional>
#include <vector>

#include "base/file.h"
#include "base/format.h"
#include "base/json.h"
#include "base/process.h"
#include "base/text.h"
#include "config/paths.h"
#include "log/pattern_replace.h"
#include "log/redact.h"
#include "product/identity.h"

namespace korvalune::notification {

namespace fs = std::filesystem;

namespace {

// ---- Redaction ----

// The rules match bytes: a log line may hold bytes that are not UTF-8, and a secret after such
// a byte must be masked all the same. Literal texts (the Chinese event words included) match
// their UTF-8 bytes exactly; \b and \s are ASCII in either mode.
RE2::Options ByteOptions() {
  RE2::Options o;
  o.set_encoding(RE2::Options::EncodingLatin1);
  return o;
}

const RE2& CloudDeviceRule() {
  // Group 1 is kept and group 2, a quoted text or a run without blanks, is masked: for this rule
  // alone, Cloud STT device id changed id="a b" becomes Cloud STT device id changed id=[REDACTED].
  // The gap between the two parts cannot cross a newline.
  static const RE2 re(R"((Cloud STT device id[^\n]*?\b(?:id|raw)=)("[^"]*"|\S+))", ByteOptions());
  return re;
}

const RE2& DeviceEventRule() {
  // Masks the first run without blanks after the event word, the colon and one space; the rest of
  // the line stays readable.
  static const RE2 re(
      "(设备已断开|设备连接|设备断开|设备已就绪|按键监听已就绪|发现在线设备|鼠标麦克风开始录音): "
      "(\\S+)",
      ByteOptions());
  return re;
}

const RE2& QuotedStringRule() {
  static const RE2 re(R"("[^"]*")", ByteOptions());
  return re;
}

const RE2& DeviceKeyRule() {
  // Three groups: key, separator and value. The separator may begin with the quote that closes a
  // JSON key, so "device_id":"abc" splits into device_id, then ": and then "abc" with its quotes.
  // The \b after the key keeps words such as devices out.
  static const RE2 re(
      R"((?i)\b((?:cloud[_-]?)?device(?:[_-]?id)?)\b(["']?[ \t]*[:=][ \t]*)("[^"]*"|'[^']*'|[^\s"',{}\[\]()]+))",
      ByteOptions());
  return re;
}

const RE2& MaskedDeviceID() {
  // Four asterisks, # and eight lowercase hex digits: a value already in this form is left as it
  // is by the device key step.
  static const RE2 re(R"(^\*\*\*\*#[0-9a-f]{8}$)", ByteOptions());
  return re;
}

}  // namespace

std::string RedactFeedbackLogLine(std::string_view line) {
  // Credentials first (the secrets this process holds, then their shapes), then the device
  // identifiers.
  std::string s = log::RedactCredentials(line);
  RE2::GlobalReplace(&s, CloudDeviceRule(), R"(\1[REDACTED])");
  RE2::GlobalReplace(&s, DeviceEventRule(), R"(\1: [REDACTED])");
  // Lines of the vendor's device records: every quoted string in them.
  if (s.find("vuze") != std::string::npos) {
    // The newline is set aside because the quoted pattern could otherwise run across it, from a
    // lone quote on this line to the next one.
    const size_t body_end = s.find('\n');
    std::string body = s.substr(0, body_end);
    RE2::GlobalReplace(&body, QuotedStringRule(), R"("[REDACTED]")");
    s = body + (body_end == std::string::npos ? "" : s.substr(body_end));
  }
  // Runs last and does not damage earlier masks: an unquoted value cannot start with a bracket, so
  // a bare [REDACTED] is not matched again, and a quoted one is replaced by itself.
  s = log::ReplaceEach(s, DeviceKeyRule(), [](const re2::StringPiece* g) {
    std::string_view value(g[3].data(), g[3].size());
    std::string quote;
    std::string_view inner = value;
    // By the rule, a value that opens with a quote also closes with the same one, so both ends can
    // be cut off here and put back around the mask.
    if (value.size() >= 2 && log::IsQuote(value.front())) {
      quote = value.substr(0, 1);
      inner = value.substr(1, value.size() - 2);
    }
    if (inner.empty() || RE2::FullMatch(inner, MaskedDeviceID())) return std::string(g[0]);
    return std::string(g[1]) + std::string(g[2]) + quote + "[REDACTED]" + quote;
  });
  return s;
}

namespace {

// ---- Sources ----

struct Source {
  std::string label;
  std::string path;
  int64_t size = 0;
};

// An unset variable and a blank one both give an empty string, which the callers take as "use the
// default".
std::string TrimmedEnv(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string(base::TrimSpace(v)) : std::string();
}

// Works on the text alone: "/a/./b/../c/" becomes "/a/c", and "/" stays whole. Links are not
// resolved, so a file reached through a link counts as a second path.
std::string Clean(const std::string& path) {
  std::string c = fs::path(path).lexically_normal().string();
  while (c.size() > 1 && c.back() == '/') c.pop_back();
  return c;
}

// The first source with a given cleaned path wins and keeps its label, so the order of the input
// matters. Sources with a blank path are dropped; the path handed on is trimmed but not cleaned.
std::vector<Source> Unique(const std::vector<Source>& in) {
  std::vector<Source> out;
  std::vector<std::string> seen;
  for (const Source& s : in) {
    std::string path(base::TrimSpace(s.path));
    if (path.empty()) continue;
    std::string cleaned = Clean(path);
    if (std::find(seen.begin(), seen.end(), cleaned) != seen.end()) continue;
    seen.push_back(cleaned);
    std::string label(base::TrimSpace(s.label));
    out.push_back({label.empty() ? "log" : s.label, path, 0});
  }
  return out;
}

// Accepts app.log, events.JSONL and rotated names such as app.log.2; a name like catalog has no
// dot before log and fails.
bool IsLogName(std::string_view name) {
  const std::string n = base::ToLowerASCII(base::TrimSpace(name));
  return n.ends_with(".log") || n.ends_with(".jsonl") || n.find(".log.") != std::string::npos;
}

// Looks at this folder only, not below it. A folder that is missing or cannot be read adds
// nothing, and an error halfway keeps the names found so far. They are sorted because a directory
// gives its entries in no fixed order.
void AppendLogFilesIn(const fs::path& dir, const std::string& label, std::vector<Source>& out) {
  std::error_code ec;
  std::vector<std::string> names;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    // An error code of its own: a failed type check on one entry must not end the loop, which
    // stops on ec.
    std::error_code type_ec;
    if (it->is_directory(type_ec)) continue;
    names.push_back(it->path().filename().string());
  }
  std::sort(names.begin(), names.end());
  for (const std::string& name : names) {
    if (IsLogName(name)) out.push_back({label, (dir / name).string(), 0});
  }
}

// Each location comes from its variable or else from a default, which may build on the one before:
// the home gives the log folder, and that gives app.log. The main log is added before the folder
// listing, so Unique keeps its more telling label when the listing finds it again.
std::vector<Source> CompanionSources(const fs::path& home) {
  std::vector<Source> out;
  std::string companion_home = TrimmedEnv("MAVLIN_HOME_DIR");
  if (companion_home.empty()) companion_home = (home / ".mavlin").string();
  std::string log_dir = TrimmedEnv("MAVLIN_LOG_DIR");
  if (log_dir.empty()) log_dir = (fs::path(companion_home) / "logs").string();
  std::string main_log = TrimmedEnv("MAVLIN_APP_LOG_PATH");
  if (main_log.empty()) main_log = (fs::path(log_dir) / "app.log").string();
  out.push_back({"Mavlin main process", main_log, 0});
  AppendLogFilesIn(log_dir, "Mavlin log", out);
  if (std::string route = TrimmedEnv("MAVLIN_INTENT_ROUTE_LOG"); !route.empty()) {
    out.push_back({"Mavlin intent routing", route, 0});
  }

  std::string registry = TrimmedEnv("MAVLIN_WORKSPACE_REGISTRY");
  if (registry.empty()) {
    std::string app_data = TrimmedEnv("MAVLIN_APP_DATA_DIR");
    if (app_data.empty()) app_data = TrimmedEnv("APPDATA");
    if (app_data.empty()) app_data = (home / ".config").string();
    registry = (fs::path(app_data) / "mavlin" / "workspaces.json").string();
  }
  // The registry is optional: if it cannot be read or decoded, or has another shape, no workspace
  // is added from it and the export goes on.
  if (base::Result<std::string> text = base::ReadFile(registry)) {
    std::string_view body = *text;
    // A UTF-8 byte order mark is not part of the JSON text and is cut off before decoding.
    if (body.starts_with("\xEF\xBB\xBF")) body.remove_prefix(3);
    base::Result<base::Json> doc = base::DecodeJSON(body);
    if (doc && doc->is_object()) {
      auto list = doc->find("workspaces");
      if (list != doc->end() && list->is_array()) {
        for (const base::Json& ws : *list) {
          if (!ws.is_object()) continue;
          std::string path(base::TrimSpace(base::JsonString(ws, "path")));
          if (path.empty()) continue;
          std::string name(base::TrimSpace(base::JsonString(ws, "name")));
          if (name.empty()) name = base::TrimSpace(base::JsonString(ws, "id"));
          AppendLogFilesIn(fs::path(path) / ".mavlin" / "logs",
                           name.empty() ? "Mavlin workspace" : "Mavlin workspace " + name, out);
        }
      }
    }
  }

  // Added last, so if the registry lists this folder too, its files keep the label with the
  // registered name.
  std::string default_ws = TrimmedEnv("MAVLIN_DEFAULT_WORKSPACE_DIR");
  if (default_ws.empty()) default_ws = (home / ".mavlin" / "workspaces" / "default").string();
  AppendLogFilesIn(fs::path(default_ws) / ".mavlin" / "logs", "Mavlin workspace default", out);
  return Unique(out);
}

base::Error NoHome() {
  return base::Errorf("获取用户目录失败: %w", base::Error("no home directory"));
}

base::Result<std::vector<Source>> FeedbackSources(bool include_companion) {
  std::optional<fs::path> config_home = config::ConfigHome();
  if (!config_home) return std::unexpected(NoHome());
  const std::string runtime_log = (*config_home / "korvalune.log").string();
  std::vector<Source> sources;
  // Sections appear in this order, from korvalune.log.3 to the plain korvalune.log. Names without
  // a file are weeded out in ExportRecentLogWith.
  for (const char* suffix : {".3", ".2", ".1", ""}) {
    sources.push_back({"Korvalune runtime", runtime_log + suffix, 0});
  }
  if (include_companion) {
    // Without a home folder the companion's logs are left out quietly, whereas a missing
    // configuration home above is an error.
    if (std::optional<fs::path> home = config::UserHomeHook()) {
      for (Source& s : CompanionSources(*home)) sources.push_back(std::move(s));
    }
  }
  return Unique(sources);
}

base::Error SystemError(int err) { return base::Error(std::strerror(err)); }

// ---- Writing ----

base::Error WriteText(int fd, std::string_view text, const char* what) {
  if (base::Error err = base::WriteAll(fd, text)) return base::Errorf(what, err);
  return {};
}

base::WallTime ModTime(const struct stat& st) {
  return base::WallTime(std::chrono::duration_cast<base::WallTime::duration>(
      std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
}

constexpr size_t kReadBuffer = 65536;

// The rules need whole lines, so an unfinished line waits in pending across reads. If one read
// ends in device_id=ab and the next starts with cd and a newline, the redaction sees
// device_id=abcd once. Memory grows with the longest line, not with the file.
base::Error CopyRedacted(int in, int out) {
  std::string pending;  // the line read so far
  char buf[kReadBuffer];
  for (;;) {
    ssize_t n = ::read(in, buf, sizeof buf);
    if (n < 0) {
      // A signal interrupted the read before it got any data; it is simply tried again.
      if (errno == EINTR) continue;
      return base::Errorf("读取日志失败: %w", SystemError(errno));
    }
    if (n == 0) break;
    std::string_view chunk(buf, static_cast<size_t>(n));
    while (!chunk.empty()) {
      size_t nl = chunk.find('\n');
      if (nl == std::string_view::npos) {
        pending.append(chunk);
        break;
      }
      pending.append(chunk.substr(0, nl + 1));
      chunk.remove_prefix(nl + 1);
      if (base::Error err =
              WriteText(out, RedactFeedbackLogLine(pending), "写入反馈日志失败: %w")) {
        return err;
      }
      pending.clear();
    }
  }
  // The last line of a log may lack its newline and would otherwise be lost.
  if (!pending.empty()) {
    return WriteText(out, RedactFeedbackLogLine(pending), "写入反馈日志失败: %w");
  }
  return {};
}

base::Error AppendSection(int out, const Source& source) {
  struct stat st;
  if (::stat(source.path.c_str(), &st) != 0) {
    // The caller saw this file a moment ago, so this means it has been removed since; the export
    // then fails rather than leaving the section out.
    if (errno == ENOENT) return base::Error(base::Sprintf("未找到日志: %s", source.path));
    return base::Errorf("读取日志状态失败: %w", SystemError(errno));
  }
  std::string head = base::Sprintf("===== %s =====\n路径: %s\n大小: %d bytes\n修改时间: %s\n\n",
                                   source.label, source.path, static_cast<int64_t>(st.st_size),
                                   base::FormatTime(ModTime(st), "2006-01-02 15:04:05", false));
  if (base::Error err = WriteText(out, head, "写入日志分段头失败: %w")) return err;
  if (st.st_size == 0) return WriteText(out, "(日志为空)\n\n", "写入反馈日志失败: %w");
  // Non-blocking open: a log replaced by a FIFO meanwhile cannot hang the export.
  base::UniqueFd in(::open(source.path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!in.Valid()) return base::Errorf("打开日志失败: %w", SystemError(errno));
  // The descriptor is checked, not the path: the name may point to something else than it did at
  // the stat above.
  struct stat opened;
  if (::fstat(in.Get(), &opened) != 0 || !S_ISREG(opened.st_mode)) {
    return base::Errorf("打开日志失败: %w", base::Error("not a regular file"));
  }
  if (base::Error err = CopyRedacted(in.Get(), out)) return err;
  // Ends a last line that had no newline, or leaves an empty line before the next section.
  return WriteText(out, "\n", "写入反馈日志失败: %w");
}

// The first free name: nothing may exist there, not even a dangling link.
std::string ExportName(const fs::path& dir, base::WallTime now) {
  const std::string base = "Korvalune-feedback-" + base::FormatTime(now, "20060102-150405", false);
  auto free = [&](const std::string& name) {
    struct stat st;
    // Only ENOENT counts as free; with any other error the name is treated as taken.
    return ::lstat((dir / name).c_str(), &st) != 0 && errno == ENOENT;
  };
  if (free(base + ".log")) return (dir / (base + ".log")).string();
  // Further exports within the same second get -01 to -98 before the extension.
  for (int i = 1; i <= 98; ++i) {
    std::string name = base::Sprintf("%s-%02d%s", base, i, ".log");
    if (free(name)) return (dir / name).string();
  }
  // This last name is not looked up. If it does exist, the exclusive open in ExportRecentLogWith
  // fails instead of writing over it.
  const int64_t nanos =
      std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count();
  return (dir / base::Sprintf("%s-%d%s", base, nanos, ".log")).string();
}

}  // namespace

// Deletes all but the newest keep exports: with keep 3 and five found, those at positions 3 and 4
// of the sorted list go. Only regular files with the export's prefix and ending count, so other
// files and links stay. A folder that cannot be listed leaves nothing to do.
void PruneFeedbackExports(const fs::path& dir, std::size_t keep) {
  struct Export {
    struct timespec modified;
    std::string name;
  };
  std::vector<Export> found;
  std::error_code ec;
  for (const fs::directory_entry& e : fs::directory_iterator(dir, ec)) {
    const std::string name = e.path().filename().string();
    if (!name.starts_with("Korvalune-feedback-") || !name.ends_with(".log")) continue;
    struct stat st;
    if (::lstat(e.path().c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    found.push_back({st.st_mtim, name});
  }
  if (found.size() <= keep) return;
  // Newest first: by modification time, then by name (the name holds the export time).
  std::sort(found.begin(), found.end(), [](const Export& a, const Export& b) {
    if (a.modified.tv_sec != b.modified.tv_sec) return a.modified.tv_sec > b.modified.tv_sec;
    if (a.modified.tv_nsec != b.modified.tv_nsec) return a.modified.tv_nsec > b.modified.tv_nsec;
    return a.name > b.name;
  });
  for (std::size_t i = keep; i < found.size(); ++i) ::unlink((dir / found[i].name).c_str());
}

namespace {

bool IsDirectory(const fs::path& p) {
  struct stat st;
  return ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// The user's desktop folder as the desktop names it: XDG_DESKTOP_DIR in user-dirs.dirs (it may
// be localised, "$HOME/桌面"), else ~/Desktop; none when that folder does not exist. A desktop
// folder set to the home folder itself means the user has none.
std::optional<fs::path> DesktopFolder(const fs::path& home) {
  const char* xdg = std::getenv("XDG_CONFIG_HOME");
  // A relative XDG_CONFIG_HOME is ignored, as the XDG base directory rules ask.
  const fs::path config = xdg && xdg[0] == '/' ? fs::path(xdg) : home / ".config";
  if (auto text = base::ReadFile((config / "user-dirs.dirs").string(), 64 * 1024)) {
    std::optional<fs::path> named;
    // Runs to the end without a break, so the last usable entry wins. The std::min calls keep the
    // cut in range on a final line without a newline: for "A\nB" the first pass removes two bytes,
    // the second one.
    for (std::string_view rest = *text; !rest.empty();) {
      const std::size_t end = std::min(rest.find('\n'), rest.size());
      std::string_view line = base::TrimSpace(rest.substr(0, end));
      rest.remove_prefix(std::min(end + 1, rest.size()));
      constexpr std::string_view kKey = "XDG_DESKTOP_DIR=";
      if (!line.starts_with(kKey)) continue;
      std::string_view value = line.substr(kKey.size());
      if (value.size() < 2 || value.front() != '"' || value.back() != '"') continue;
      value = value.substr(1, value.size() - 2);
      if (value.starts_with("$HOME")) {
        std::string_view tail = value.substr(5);
        // $HOME must be the whole first part: "$HOMEwork" names something else and is skipped.
        if (!tail.empty() && tail.front() != '/') continue;
        while (tail.starts_with('/')) tail.remove_prefix(1);
        // The leading slashes had to go first: joining an absolute path with / would discard home
        // and give "/桌面".
        named = tail.empty() ? home : home / fs::path(std::string(tail));
      } else if (value.starts_with('/')) {
        named = fs::path(std::string(value));
      }
    }
    if (named) {
      if (fs::path(*named).lexically_normal() == home.lexically_normal()) return std::nullopt;
      // A named folder that does not exist is no failure; ~/Desktop is tried next.
      if (IsDirectory(*named)) return named;
    }
  }
  if (IsDirectory(home / "Desktop")) return home / "Desktop";
  return std::nullopt;
}

}  // namespace

base::Result<std::string> ExportRecentLogWith(const FeedbackExportOptions& options) {
  base::Result<std::vector<Source>> sources = FeedbackSources(options.include_companion_logs);
  if (!sources) return std::unexpected(sources.error());

  fs::path dir;
  bool own_folder = false;  // the exports' own folder, pruned; the Desktop is the user's
  std::optional<fs::path> home = config::UserHomeHook();
  struct stat st;
  if (std::optional<fs::path> desktop = home ? DesktopFolder(*home) : std::nullopt) {
    dir = *desktop;
  } else {
    own_folder = true;
    std::optional<fs::path> config_home = config::ConfigHome();
    if (!config_home) return std::unexpected(NoHome());
    dir = *config_home / "feedback";
  }
  base::Error made = base::MakeDirs(dir, 0755);
  // Even after success the path is checked, so anything other than a folder there turns into the
  // error returned below.
  if (!made && !(::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode))) {
    made = base::Error(base::Sprintf("mkdir %s: not a directory", dir.string()));
  }
  if (made) return std::unexpected(base::Errorf("创建反馈日志目录失败: %w", made));
  const std::string path = ExportName(dir, options.now);

  // The sources that exist as files; only regular files are copied (a FIFO would block).
  std::vector<Source> kept;
  std::vector<std::string> missing;
  int64_t total = 0;
  for (const Source& s : *sources) {
    if (::stat(s.path.c_str(), &st) != 0) {
      // A missing file or parent folder is normal, as many sources are only guesses. Any other
      // failure, such as denied access, ends the export instead of silently dropping a log.
      if (errno != ENOENT && errno != ENOTDIR) {
        return std::unexpected(base::Errorf("读取日志状态失败: %w", SystemError(errno)));
      }
      missing.push_back(s.path);
      continue;
    }
    if (!S_ISREG(st.st_mode)) continue;
    kept.push_back({s.label, s.path, static_cast<int64_t>(st.st_size)});
    total += st.st_size;
  }
  if (kept.empty()) {
    std::string named;
    // A single missing path is named alone; otherwise the message lists every source that was
    // tried.
    if (missing.size() == 1) {
      named = missing[0];
    } else {
      for (const Source& s : *sources) named += (named.empty() ? "" : ", ") + s.path;
    }
    return std::unexpected(base::Error(base::Sprintf("未找到日志: %s", named)));
  }

  // Readable by its owner only: the export holds whole logs.
  base::UniqueFd out(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
  // O_EXCL also fails when something has taken the name since ExportName looked, so an existing
  // file is not overwritten.
  if (!out.Valid())
    return std::unexpected(base::Errorf("创建反馈日志失败: %w", SystemError(errno)));
  std::string paths;
  for (const Source& s : kept) paths += (paths.empty() ? "" : ", ") + s.path;
  std::string header = base::Sprintf(
      "%s 反馈日志\n导出时间: %s\n源日志: %s\n原始日志合计: %d bytes\n导出范围: 完整日志文件\n"
      "说明: token、api key、password 等敏感凭据会在导出时脱敏。\n\n",
      options.app_name, base::FormatTime(options.now, "2006-01-02 15:04:05", false), paths, total);
  if (base::Error err = WriteText(out.Get(), header, "写入反馈日志头失败: %w")) {
    return std::unexpected(err);
  }
  for (const Source& s : kept) {
    if (base::Error err = AppendSection(out.Get(), s)) return std::unexpected(err);
  }
  // Closed by hand because some file systems report a failed write only here; Release gives up
  // ownership, so the descriptor is not closed twice.
  if (::close(out.Release()) != 0) {
    return std::unexpected(base::Errorf("写入反馈日志失败: %w", SystemError(errno)));
  }
  if (own_folder) PruneFeedbackExports(dir);
  return path;
}

base::Result<std::string> ExportRecentLog() {
  return ExportRecentLogWith(
      {std::chrono::system_clock::now(), product::BundlesMavlin(), product::AppName()});
}

}  // namespace korvalune::notification
