// The developer commands test (a message straight to an agent, with the companion's
// conversation kept in session.json), test keys (simulated key gestures) and test notify
// (every notification and card kind, one after another).
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "agent/agent.h"
#include "base/error.h"
#include "base/timefmt.h"

namespace korvalune::cmd {

// The conversation of `test`, kept in session.json of the configuration home.
struct SessionState {
  std::string session_id;
  std::string agent;
  std::string created_at;  // RFC 3339 in seconds with the local offset
  std::string last_used;
  std::int64_t turns = 0;
};

// A random version-4 UUID in its 36-character form.
std::string NewUUID();
// "2006-01-02T15:04:05-07:00" in local time.
std::string LocalRFC3339(base::WallTime t);
// The file form: two-space indent, members in declared order.
std::string EncodeSessionState(const SessionState& s);
// Nothing for a file that is missing or does not decode.
std::optional<SessionState> ReadSessionState(const std::filesystem::path& path);
// Creates the folder (0755) and writes the file whole (0600).
[[nodiscard]] base::Error WriteSessionState(const std::filesystem::path& path,
                                            const SessionState& s);

struct TestOptions {
  std::string message = "你好";
  std::string agent;
  bool interactive = false;
};
[[nodiscard]] base::Error RunTest(const TestOptions& options);

struct TestKeysOptions {
  bool ai_click = false;
  bool ai_long = false;
  bool b_click = false;
  bool b_long = false;
};
void RunTestKeys(const TestKeysOptions& options);

struct TestNotifyOptions {
  std::int64_t interval_s = 2;
  bool card = false;
  bool toast = false;
  bool all = false;
};
void RunTestNotify(const TestNotifyOptions& options);

// "关闭/超时" for "", "<label> (id=<id>)" for a known id, else the id itself.
std::string DescribeResult(std::string_view id);

}  // namespace korvalune::cmd
