/*
 * Switches start at login on and off by writing or deleting one launch-agent property list. The
 * file's existence is the whole state: nothing is cached, so a file removed by hand reads as off
 * at the next query. The executable path comes through a replaceable hook and is escaped before it
 * goes into the XML.
 */
#include "core/login_item.h"

#include <sys/stat.h>

#include <filesystem>
#include <system_error>

#include "base/file.h"
#include "base/format.h"
#include "config/paths.h"

namespace korvalune::core {

namespace fs = std::filesystem;

base::Hook<base::Result<std::string>()> ExecutablePathHook([]() -> base::Result<std::string> {
  std::error_code ec;
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return std::unexpected(base::Error("readlink /proc/self/exe: " + ec.message()));
  return exe.string();
});

namespace {

fs::path LaunchAgentsDir() {
  fs::path home = config::UserHomeHook().value_or(fs::path());
  return home / "Library" / "LaunchAgents";
}

// Works in a single pass over the input, so the ampersand of an inserted entity is not escaped
// again: A&B becomes A&amp;B. Bytes outside the five special characters, UTF-8 sequences included,
// are copied unchanged.
std::string EscapeXML(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\'':
        out += "&apos;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

}  // namespace

std::string PlistPath() {
  return (LaunchAgentsDir() / (std::string(kLaunchAgentLabel) + ".plist")).string();
}

std::string LaunchAgentPlist(std::string_view exe) {
  std::string out;
  out += "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
  out +=
      "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
      "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n";
  out += "<plist version=\"1.0\">\n";
  out += "<dict>\n";
  out += "    <key>Label</key>\n";
  out += "    <string>" + std::string(kLaunchAgentLabel) + "</string>\n";
  out += "    <key>ProgramArguments</key>\n";
  out += "    <array>\n";
  out += "        <string>" + EscapeXML(exe) + "</string>\n";
  out += "        <string>start</string>\n";
  out += "    </array>\n";
  out += "    <key>RunAtLoad</key>\n";
  out += "    <true/>\n";
  // With RunAtLoad true and KeepAlive false, launchd starts the program once at login and does not
  // restart it after the user quits.
  out += "    <key>KeepAlive</key>\n";
  out += "    <false/>\n";
  out += "    <key>ProcessType</key>\n";
  out += "    <string>Interactive</string>\n";
  out += "</dict>\n";
  out += "</plist>\n";
  return out;
}

bool IsAutoStartEnabled() {
  struct stat st {};
  // Tests existence alone: a file naming an old executable path still counts as enabled, and any
  // stat failure counts as disabled.
  return ::stat(PlistPath().c_str(), &st) == 0;
}

base::Error SetAutoStart(bool enabled) {
  const std::string path = PlistPath();
  if (!enabled) {
    std::error_code ec;
    fs::remove(path, ec);
    if (ec && ec != std::errc::no_such_file_or_directory) {
      return base::Errorf("删除 plist 失败: %w", base::Error(path + ": " + ec.message()));
    }
    return {};
  }
  // The path is resolved before anything is written, so a failure here leaves an existing file as
  // it was.
  auto exe = ExecutablePathHook();
  if (!exe) return base::Errorf("获取可执行路径失败: %w", exe.error());
  if (base::Error err = base::MakeDirs(LaunchAgentsDir(), 0755)) {
    return base::Errorf("创建 LaunchAgents 目录失败: %w", err);
  }
  if (base::Error err = base::WriteFileAtomic(path, LaunchAgentPlist(*exe), 0644)) {
    return base::Errorf("写入 plist 失败: %w", err);
  }
  return {};
}

}  // namespace korvalune::core
