#include "log/redact.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "log/plain.h"
#include "log/vlog.h"
#include "support/log_capture.h"

namespace korvalune::log {
namespace {

// Held secrets stay held for the process's life: each test holds values of its own.

TEST(HeldSecrets, EveryLogLineHasThemReplacedWhoeverWroteIt) {
  HoldSecret("  held-token-0123456789  ");  // trimmed
  HoldSecret("held-token-0123456789-longer");  // holds the first: replaced whole
  HoldSecret("short7!");                       // too short: ordinary words would go
  test::LogCapture log;
  Printf("echo Authorization: Bearer %s and %s", "held-token-0123456789",
         "held-token-0123456789-longer");
  Warn("structured", "body", "x=held-token-0123456789");
  Printf("short7! stays");
  const std::string text = log.Text();
  EXPECT_EQ(text.find("held-token-0123456789"), std::string::npos) << text;
  EXPECT_TRUE(log.Contains("echo Authorization: Bearer [REDACTED] and [REDACTED]")) << text;
  EXPECT_TRUE(log.Contains("[REDACTED]")) << text;
  EXPECT_TRUE(log.Contains("short7! stays")) << text;
}

TEST(HeldSecrets, HoldingWhileOtherThreadsLogIsSafe) {
  test::LogCapture log;
  std::vector<std::thread> writers;
  for (int t = 0; t < 4; ++t) {
    writers.emplace_back([t] {
      for (int i = 0; i < 200; ++i) Printf("writer %d line %d threadsecret-%d", t, i, t);
    });
  }
  for (int t = 0; t < 4; ++t) HoldSecret("threadsecret-" + std::to_string(t));
  for (auto& w : writers) w.join();
  Printf("after threadsecret-0 threadsecret-3");
  EXPECT_TRUE(log.Contains("after [REDACTED] [REDACTED]"));
}

TEST(QuotedPeerText, RedactsThenCutsOnACharacterBoundary) {
  HoldSecret("quoted-peer-secret-abcdef");
  struct Case {
    const char* name;
    std::string body;
    std::size_t total;
    std::optional<std::size_t> read_limit;
    std::string want;
  };
  const std::string held = "quoted-peer-secret-abcdef";
  const Case cases[] = {
      {"short text as it is", "upstream down", 0, std::nullopt, "upstream down"},
      {"exactly the cap", std::string(1024, 'a'), 0, std::nullopt, std::string(1024, 'a')},
      {"over the cap", std::string(1500, 'a'), 0, std::nullopt,
       std::string(1024, 'a') + "...(共 1500 字节)"},
      {"only the start kept", std::string(1100, 'b'), 9000, std::nullopt,
       std::string(1024, 'b') + "...(共 9000 字节)"},
      {"reading stopped at a limit", std::string(1100, 'c'), 0, 4194304,
       std::string(1024, 'c') + "...(超过 4194304 字节)"},
      // 1023 bytes, then a three-byte character that would cross the cap.
      {"no half character", std::string(1023, 'd') + "中文", 0, std::nullopt,
       std::string(1023, 'd') + "...(共 1029 字节)"},
      {"echoed header", "401: got Authorization: Bearer " + held, 0, std::nullopt,
       "401: got Authorization: Bearer [REDACTED]"},
      {"redaction before the cap", std::string(1000, 'e') + " " + held + " tail", 0,
       std::nullopt, std::string(1000, 'e') + " [REDACTED] tail"},
      // Redaction comes first: the cap may fall inside the marker, never inside a secret.
      {"cap inside the marker", std::string(1016, 'h') + held + std::string(50, 'i'), 0,
       std::nullopt, std::string(1016, 'h') + "[REDACTE...(共 1091 字节)"},
      // Only the start of the text was kept and it ends in the start of a held secret: that
      // start goes too.
      {"kept start ends inside a secret", std::string(1010, 'j') + held.substr(0, 12), 5000,
       std::nullopt, std::string(1010, 'j') + "...(共 5000 字节)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(QuotedPeerText(c.body, c.total, c.read_limit), c.want);
  }
}

}  // namespace
}  // namespace korvalune::log
