/*
 * Checks the diagnostics text line by line, then its delivery as a single log entry. Header,
 * system, event count and footer are compared exactly, while the time is checked by its shape
 * because its value changes from run to run.
 */
#include "device/diagnostics.h"

#include <gtest/gtest.h>
#include <sys/utsname.h>

#include "support/log_capture.h"

namespace korvalune::device {
namespace {

// Splits at newlines and keeps what follows the last one, so "a\n" gives "a" and an empty string.
// A newline after the footer would thus show up as a fifth line.
std::vector<std::string> Lines(const std::string& s) {
  std::vector<std::string> out;
  std::size_t start = 0;
  for (std::size_t nl; (nl = s.find('\n', start)) != std::string::npos; start = nl + 1) {
    out.push_back(s.substr(start, nl - start));
  }
  out.push_back(s.substr(start));
  return out;
}

// "2006-01-02 15:04:05.000": digits where the layout has digits, the separators as they are.
bool LooksLikeLocalTime(std::string_view s) {
  constexpr std::string_view layout = "2006-01-02 15:04:05.000";
  if (s.size() != layout.size()) return false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    const bool digit = layout[i] >= '0' && layout[i] <= '9';
    if (digit ? !(s[i] >= '0' && s[i] <= '9') : s[i] != layout[i]) return false;
  }
  return true;
}

TEST(Diagnostics, FourLinesWithTheRunningSystem) {
  struct Case {
    std::string label;
    std::string header, footer;
  } cases[] = {
      {"x", "=== Korvalune 设备诊断快照开始: x ===", "=== Korvalune 设备诊断快照结束: x ==="},
      {"", "=== Korvalune 设备诊断快照开始:  ===", "=== Korvalune 设备诊断快照结束:  ==="},
  };
  struct utsname u {};
  ASSERT_EQ(uname(&u), 0);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const std::string text = BuildDiagnostics(c.label);
    EXPECT_NE(text.back(), '\n');
    auto lines = Lines(text);
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_EQ(lines[0], c.header);
    const std::string tail = std::string(" os=linux arch=") + u.machine;
    ASSERT_TRUE(lines[1].starts_with("time=") && lines[1].ends_with(tail)) << lines[1];
    // Cuts out what lies between "time=", five characters long, and the system tail.
    EXPECT_TRUE(
        LooksLikeLocalTime(std::string_view(lines[1]).substr(5, lines[1].size() - 5 - tail.size())))
        << lines[1];
    EXPECT_EQ(lines[2], "recent.events=0");
    EXPECT_EQ(lines[3], c.footer);
  }
  // The time and the system can also be passed in, and then the running system's values must not
  // appear.
  const auto fixed = BuildDiagnostics("y", std::chrono::system_clock::time_point{},
                                      platform::SystemInfo{"plan9", "mips"});
  EXPECT_NE(fixed.find(" os=plan9 arch=mips\n"), std::string::npos);
}

TEST(Diagnostics, DumpIsOneLogEntry) {
  test::LogCapture logs;
  DumpDiagnostics("export");
  auto lines = logs.Lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("设备诊断快照开始: export"), std::string::npos);
  // The newline after the footer belongs to the log entry; the text from BuildDiagnostics ends
  // without one.
  EXPECT_NE(lines[0].find("设备诊断快照结束: export ===\n"), std::string::npos);
}

}  // namespace
}  // namespace korvalune::device
