/*
 * Drives the loopback control server over real sockets and checks addresses, tokens, routing, body
 * decoding, error mapping, log lines and the order of a shutdown. Most tests fill a
 * ControlHandlers with stub functions, start a server on a port the system picks and send it raw
 * HTTP, so status, headers and body bytes are compared as a client receives them. Some stubs
 * report into a shared, locked Calls record, from which the tests read which handlers ran and in
 * what order. The quit call can land after the response has been read, so tests wait for it before
 * they look at the record. The remaining tests call the address, token, environment and permission
 * functions directly.
 */
#include "cmd/control_api.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "cmd/start.h"
#include "config/mouse_contract.h"
#include "support/log_capture.h"
#include "support/raw_http_client.h"
#include "support/scoped_env.h"
#include "support/wait.h"

namespace korvalune::cmd {
namespace {

using test::RawConnection;
using test::RawExchange;
using test::RawRequest;
using test::RawResponse;
using namespace std::chrono_literals;

// The length matters to the tests below: substr(0, 42) drops exactly the last character, and the
// other near misses are built from this value too.
const std::string kToken = "T0k3n-abcdefghijklmnopqrstuvwxyz_0123456789";  // 43 characters

using test::ScopedEnv;

// Records what the routes called, in order.
struct Calls {
  // Guards names and quit_thread, which are written by handler calls and read by the test thread.
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> names;
  std::thread::id quit_thread;
  void Add(std::string n) {
    std::lock_guard lock(mu);
    names.push_back(std::move(n));
    // Notifying under the lock is fine because a waiter tests its predicate again once it owns the
    // mutex.
    cv.notify_all();
  }
  bool WaitFor(const std::string& n) {
    std::unique_lock lock(mu);
    // The test:: prefix is required, since the member's own name would hide the free function. The
    // predicate searches the whole list, so a call recorded before the wait began also satisfies
    // it.
    return test::WaitFor(
        cv, lock, [&] { return std::find(names.begin(), names.end(), n) != names.end(); },
        "the route call " + n);
  }
  // Returns a copy, so callers can compare and index the result without holding the lock.
  std::vector<std::string> Names() {
    std::lock_guard lock(mu);
    return names;
  }
};

// The revision tells the tests which stub answered: FullHandlers uses 1 for a read, 2 for a patch
// and 3 for a reset.
config::MouseContractSnapshot Snapshot(std::int64_t revision) {
  config::MouseContractSnapshot s;
  s.contract_id = "command_ble_0601_three_key";
  s.contract_version = 1;
  s.config_revision = revision;
  return s;
}

// Builds a set of stubs in which every function is present; tests replace single members before
// serving. The lambdas hold a reference to calls, so it must outlive the server. Just quit,
// begin_shutdown and update_mouse_config record themselves, so an empty record says nothing about
// the other stubs.
ControlHandlers FullHandlers(Calls& calls) {
  ControlHandlers h;
  h.status = [] {
    core::RuntimeStatus s;
    s.running = true;
    s.version = "1.0";
    return s;
  };
  h.quit = [&calls] {
    {
      // The inner block releases the mutex before Add locks it again, as std::mutex is not
      // recursive. The thread id is stored before "quit" is recorded, so whoever sees that name
      // also finds the id in place.
      std::lock_guard lock(calls.mu);
      calls.quit_thread = std::this_thread::get_id();
    }
    calls.Add("quit");
  };
  h.begin_shutdown = [&calls] { calls.Add("begin_shutdown"); };
  h.mouse_config = [] { return config::MouseControlConfig{}; };
  h.update_mouse_config =
      [&calls](const config::MouseControlUpdate& u) -> base::Result<config::MouseControlConfig> {
    calls.Add("update");
    // Seven side buttons are the trigger for a failed save. The message holds <, & and > so that a
    // test can show plain text answers and log lines leave them unescaped.
    if (u.side_buttons.size() == 7) return std::unexpected(base::Error("boom <a&b>"));
    return config::MouseControlConfig{};
  };
  h.mouse_device_config = [] { return Snapshot(1); };
  h.update_mouse_device_config =
      [](const config::MouseContractPatch& p) -> base::Result<config::MouseContractSnapshot> {
    // The action id chooses the outcome: empty succeeds with revision 2, "plain" gives an ordinary
    // error, "wrapped" hides a contract error inside another, and any other value comes back as
    // the contract error code itself.
    if (p.action_id == "plain") return std::unexpected(base::Error("save failed"));
    if (p.action_id == "wrapped") {
      // The combined message reads "outer: inner". The route is expected to treat this as an
      // internal error with status 500, not to dig out the inner code and answer 422.
      return std::unexpected(
          base::Errorf("outer: %w", config::MakeMouseContractError("invalid_action", "inner")));
    }
    if (!p.action_id.empty()) {
      return std::unexpected(config::MakeMouseContractError(p.action_id, "msg " + p.action_id));
    }
    return Snapshot(2);
  };
  h.reset_mouse_device_config = [](const config::MouseContractReset&) { return Snapshot(3); };
  h.export_diagnostics = [] { return DiagnosticExportResult{false, "", "x"}; };
  // A default-constructed base::Error means success, so this route answers 200 with ok set to
  // true.
  h.open_input_monitoring_settings = [] { return base::Error(); };
  h.request_accessibility_prompt = [] { return AccessibilityRequestResult{true, false, ""}; };
  // An error with a message turns into status 500 with that message as the body.
  h.open_accessibility_settings = [] { return base::Error("System Settings pane not available"); };
  h.open_screen_recording_settings = [] { return base::Error(); };
  h.open_microphone_settings = [] { return base::Error(); };
  h.open_bluetooth_settings = [] { return base::Error(); };
  // The state "unavailable" is what makes the warmup route answer 503; a state such as "denied"
  // with ok false still gives 200.
  h.warmup_bluetooth = [] { return BluetoothWarmupResult{false, "unavailable", ""}; };
  h.relaunch = [] { return base::Error("未找到可重启的 Mavlin.app"); };
  // An empty id is left out of the JSON, which is why the identity route answers just {} in the
  // token tests.
  h.cloud_device_id = [] { return std::string(); };
  h.token = kToken;
  return h;
}

class ControlApiTest : public ::testing::Test {
 protected:
  // Returns void because ASSERT_TRUE needs a function it can leave with a bare return. Handlers
  // must be complete before this call, since they are moved into the router.
  void Serve(ControlHandlers h) {
    auto s = StartControlServer("127.0.0.1:0", NewControlRouter(std::move(h)));
    ASSERT_TRUE(s.has_value()) << s.error().Message();
    server_ = std::move(*s);
    port_ = static_cast<std::uint16_t>(std::stoi(server_->Address().substr(10)));
  }
  void TearDown() override {
    // The pointer is null if the server did not start, and then there is nothing to shut down.
    if (server_) {
      EXPECT_FALSE(server_->Shutdown(2s));
    }
  }
  // Sends one request with the valid token by default. A caller that passes headers replaces that
  // list, so it must add the token itself if the route needs one.
  RawResponse Call(std::string_view method, std::string_view path, std::string_view body = {},
                   std::vector<std::string> headers = {"X-Korvalune-Runtime-Token: " + kToken}) {
    auto r = RawExchange(port_, RawRequest(method, path, headers, body));
    EXPECT_TRUE(r) << method << " " << path;
    // A failed exchange is already recorded as a test failure; the default response lets the
    // caller carry on without an empty optional.
    return r.value_or(RawResponse{});
  }

  // Declared before server_ so that it is destroyed after it, because the stubs held by the server
  // refer to this record.
  Calls calls_;
  test::LogCapture log_;
  std::unique_ptr<ControlServer> server_;
  std::uint16_t port_ = 0;
};

TEST(ControlAddressTest, LoopbackValidation) {
  struct Case {
    std::string addr, error;
  };
  // An empty error means the address is accepted. Ports are checked as whole numbers: 65535 passes
  // and 65536 does not, and 4294967297 is 2^32 + 1, which would turn into 1 if cut to 32 bits.
  // Leading zeros are allowed. Of host names, localhost passes in any case while another name is
  // refused, as are the short form 127.1 and an IPv6 address with a zone. A blank port gets the
  // missing-port text, not the digits one.
  const Case cases[] = {
      {"127.0.0.1:38787", ""},
      {"LOCALHOST:1", ""},
      {"[::1]:38787", ""},
      {"127.255.255.254:9", ""},
      {"[::ffff:127.0.0.1]:1", ""},
      {"127.0.0.1:abc", "embedded runtime 端口只允许 0-65535 的十进制数字: 127.0.0.1:abc"},
      {"127.0.0.1:65536", "embedded runtime 端口只允许 0-65535 的十进制数字: 127.0.0.1:65536"},
      {"127.0.0.1:4294967297",
       "embedded runtime 端口只允许 0-65535 的十进制数字: 127.0.0.1:4294967297"},
      {"127.0.0.1:-1", "embedded runtime 端口只允许 0-65535 的十进制数字: 127.0.0.1:-1"},
      {"127.0.0.1:65535", ""},
      {"127.0.0.1:00080", ""},
      {"0.0.0.0:38787", "embedded runtime 只允许绑定 loopback 地址: 0.0.0.0:38787"},
      {":38787", "embedded runtime 只允许绑定 loopback 地址: :38787"},
      {"[::]:38787", "embedded runtime 只允许绑定 loopback 地址: [::]:38787"},
      {"192.168.1.2:38787", "embedded runtime 只允许绑定 loopback 地址: 192.168.1.2:38787"},
      {"example.test:38787", "embedded runtime 只允许绑定 loopback 地址: example.test:38787"},
      {"127.1:38787", "embedded runtime 只允许绑定 loopback 地址: 127.1:38787"},
      {"[::1%lo]:1", "embedded runtime 只允许绑定 loopback 地址: [::1%lo]:1"},
      {"[fe80::1]:1", "embedded runtime 只允许绑定 loopback 地址: [fe80::1]:1"},
      {"127.0.0.1", "embedded runtime 地址格式错误: address 127.0.0.1: missing port in address"},
      {"127.0.0.1: ", "embedded runtime 地址缺少端口"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.addr);
    base::Error err = ValidateLoopbackAddr(c.addr);
    EXPECT_EQ(err ? err.Message() : "", c.error);
  }
}

// A token every request can carry: printable ASCII, at most 4 KiB.
TEST(ControlAddressTest, TokenRules) {
  // '!' and '~' are the first and last printable characters after the space, so they mark both
  // ends of the allowed range. The NUL case passes its length explicitly; without it the string
  // would end at "nul", which is a valid token.
  const std::pair<std::string, bool> cases[] = {
      {std::string(4096, 'k'), true},       {std::string(4097, 'k'), false},
      {"!~AZaz09-_.+/=", true},             {"in side", false},
      {"tab\there", false},                 {std::string("nul\0x", 5), false},
      {"del\x7f", false},                   {"caf\xc3\xa9", false},
  };
  for (const auto& [token, ok] : cases) {
    SCOPED_TRACE(token.substr(0, 20));
    base::Error err = ValidateRuntimeControlToken(token);
    EXPECT_EQ(!err, ok) << (err ? err.Message() : "");
  }
}

// Each case sits in its own block so that its environment overrides end before the next case sets
// its own.
TEST(ControlAddressTest, AddressAndTokenFromTheEnvironment) {
  {
    ScopedEnv a("KORVALUNE_EMBEDDED_ADDR", nullptr);
    ScopedEnv b("KORVALUNE_RUNTIME_ADDR", nullptr);
    EXPECT_EQ(EmbeddedRuntimeAddr(), "127.0.0.1:38787");
  }
  {
    // The first variable wins over the second, and the blanks around its value are trimmed.
    ScopedEnv a("KORVALUNE_EMBEDDED_ADDR", "  localhost:0  ");
    ScopedEnv b("KORVALUNE_RUNTIME_ADDR", "127.0.0.1:5");
    EXPECT_EQ(EmbeddedRuntimeAddr(), "localhost:0");
    // An empty set of handlers is enough here, since no request is sent; the point is that port 0
    // is replaced by the real one in Address().
    auto s = StartControlServer(*EmbeddedRuntimeListenAddr(), NewControlRouter({}));
    ASSERT_TRUE(s.has_value());
    EXPECT_TRUE((*s)->Address().starts_with("127.0.0.1:"));
    EXPECT_NE((*s)->Address(), "127.0.0.1:0");
  }
  {
    // A value of blanks counts as unset, so the second variable is used.
    ScopedEnv a("KORVALUNE_EMBEDDED_ADDR", "   ");
    ScopedEnv b("KORVALUNE_RUNTIME_ADDR", "127.0.0.1:0");
    EXPECT_EQ(EmbeddedRuntimeAddr(), "127.0.0.1:0");
  }
  {
    // EmbeddedRuntimeListenAddr also validates the address, so a non-loopback one yields an error
    // instead of a value.
    ScopedEnv a("KORVALUNE_EMBEDDED_ADDR", "0.0.0.0:1");
    EXPECT_FALSE(EmbeddedRuntimeListenAddr().has_value());
  }
  {
    ScopedEnv t("KORVALUNE_RUNTIME_TOKEN", "  spaced  ");
    // The returned token is trimmed, while the variable itself keeps its original text.
    EXPECT_EQ(*EnsureRuntimeControlToken(), "spaced");
    EXPECT_STREQ(std::getenv("KORVALUNE_RUNTIME_TOKEN"), "  spaced  ");
  }
  {
    ScopedEnv t("KORVALUNE_RUNTIME_TOKEN", nullptr);
    // With no variable set, every call makes a new token, so a caller has to keep the one it got;
    // asking again would not return it.
    const std::string a = *EnsureRuntimeControlToken(), b = *EnsureRuntimeControlToken();
    EXPECT_EQ(a.size(), 43u);
    EXPECT_EQ(
        a.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
        std::string::npos);
    EXPECT_NE(a, b);
    EXPECT_EQ(std::getenv("KORVALUNE_RUNTIME_TOKEN"), nullptr);  // kept in memory only
  }
  // Values are trimmed and compared without regard to case against whole words, so "y" and "truee"
  // both count as false.
  for (auto [v, want] : {std::pair{"1", true},
                         {" on ", true},
                         {"YES", true},
                         {"true", true},
                         {"0", false},
                         {"", false},
                         {"y", false},
                         {"truee", false}}) {
    ScopedEnv e("KORVALUNE_TEST_BOOL", v);
    EXPECT_EQ(EnvBool("KORVALUNE_TEST_BOOL"), want) << v;
  }
  ScopedEnv unset("KORVALUNE_TEST_BOOL", nullptr);
  EXPECT_FALSE(EnvBool("KORVALUNE_TEST_BOOL"));
  EXPECT_EQ(ElapsedText(0ms), "0s");
  // 850.999 ms prints as 850ms: fractions of a millisecond are cut off, not rounded.
  EXPECT_EQ(ElapsedText(850ms + 999us), "850ms");
  EXPECT_EQ(ElapsedText(1204ms), "1.204s");
  // 62500 ms is one minute and 2.5 seconds; trailing zeros of the fraction are dropped, but once a
  // larger unit appears the smaller ones are printed even when zero, as in 1h0m0s.
  EXPECT_EQ(ElapsedText(62500ms), "1m2.5s");
  EXPECT_EQ(ElapsedText(3600000ms), "1h0m0s");
}

TEST_F(ControlApiTest, MethodIsCheckedBeforeTheTokenAndTheTokenBeforeAnythingElse) {
  Serve(FullHandlers(calls_));
  const std::string T = "X-Korvalune-Runtime-Token: " + kToken;
  struct Case {
    std::string name, request;
    int status;
    std::string body;
  };
  std::string flipped = kToken;
  // Changes one bit, turning '-' into ','. The length stays 43, so the contents have to be
  // compared to tell the two apart.
  flipped[5] ^= 1;
  std::string upper = kToken;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // Stops after the Host line, so each case must add its own headers and the blank line that ends
  // the head.
  const std::string identity = "GET /device/identity HTTP/1.1\r\nHost: x\r\n";
  // Requests are written out as raw text so that header case, blanks and repeated headers reach
  // the server unchanged. A wrong method with a wrong token gives 405, which shows the method is
  // checked first. With two token headers the first one counts. Paths are matched as sent: %61
  // stands for 'a', yet /st%61tus is not found. An empty expected body skips the exact comparison.
  const Case cases[] = {
      {"status without token", "GET /status HTTP/1.1\r\nHost: x\r\n\r\n", 200, ""},
      {"status with query", "GET /status?x=1 HTTP/1.1\r\nHost: x\r\n\r\n", 200, ""},
      {"absolute form", "GET http://127.0.0.1:1/status HTTP/1.1\r\nHost: x\r\n\r\n", 200, ""},
      {"POST status", "POST /status HTTP/1.1\r\nHost: x\r\n\r\n", 405, "method not allowed\n"},
      {"HEAD status", "HEAD /status HTTP/1.1\r\nHost: x\r\n\r\n", 405, "method not allowed\n"},
      {"CORS preflight",
       "OPTIONS /mouse/config HTTP/1.1\r\nHost: x\r\nOrigin: http://evil\r\n"
       "Access-Control-Request-Method: PUT\r\n\r\n",
       405, "method not allowed\n"},
      {"wrong method, wrong token",
       "PUT /mouse/config/v2 HTTP/1.1\r\nHost: x\r\nX-Korvalune-Runtime-Token: no\r\n\r\n", 405,
       "method not allowed\n"},
      {"GET quit", "GET /runtime/quit HTTP/1.1\r\nHost: x\r\n\r\n", 405, "method not allowed\n"},
      {"no header", identity + "\r\n", 401, "unauthorized\n"},
      {"empty header", identity + "X-Korvalune-Runtime-Token:\r\n\r\n", 401, "unauthorized\n"},
      {"blank header", identity + "X-Korvalune-Runtime-Token:    \r\n\r\n", 401, "unauthorized\n"},
      {"prefix", identity + "X-Korvalune-Runtime-Token: " + kToken.substr(0, 42) + "\r\n\r\n", 401,
       "unauthorized\n"},
      {"longer", identity + "X-Korvalune-Runtime-Token: " + kToken + "x\r\n\r\n", 401,
       "unauthorized\n"},
      {"flipped", identity + "X-Korvalune-Runtime-Token: " + flipped + "\r\n\r\n", 401,
       "unauthorized\n"},
      {"upper-cased", identity + "X-Korvalune-Runtime-Token: " + upper + "\r\n\r\n", 401,
       "unauthorized\n"},
      {"query token", "GET /device/identity?token=" + kToken + " HTTP/1.1\r\nHost: x\r\n\r\n", 401,
       "unauthorized\n"},
      {"bearer", identity + "Authorization: Bearer " + kToken + "\r\n\r\n", 401, "unauthorized\n"},
      {"two headers, wrong first",
       identity + "X-Korvalune-Runtime-Token: wrong\r\n" + T + "\r\n\r\n", 401, "unauthorized\n"},
      {"spaces around", identity + "X-Korvalune-Runtime-Token:  " + kToken + "\t\r\n\r\n", 200,
       "{}\n"},
      {"lower-case name", identity + "x-korvalune-runtime-token: " + kToken + "\r\n\r\n", 200,
       "{}\n"},
      {"trailing slash", "GET /status/ HTTP/1.1\r\nHost: x\r\n\r\n", 404, "404 page not found\n"},
      {"double slash", "GET //status HTTP/1.1\r\nHost: x\r\n\r\n", 404, "404 page not found\n"},
      {"upper path", "GET /STATUS HTTP/1.1\r\nHost: x\r\n\r\n", 404, "404 page not found\n"},
      {"percent-encoded", "GET /st%61tus HTTP/1.1\r\nHost: x\r\n\r\n", 404, "404 page not found\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = RawExchange(port_, c.request);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, c.status);
    if (!c.body.empty()) {
      EXPECT_EQ(r->body, c.body);
    }
    EXPECT_FALSE(r->HasHeader("Allow"));
    // The preflight case is refused without any CORS grant, so a browser will not let a page from
    // another origin send the real request.
    EXPECT_FALSE(r->HasHeader("Access-Control-Allow-Origin"));
    if (c.status == 200) {
      EXPECT_EQ(r->Header("Content-Type"), "application/json");
      EXPECT_TRUE(r->body.ends_with("}\n"));
    } else {
      EXPECT_EQ(r->Header("Content-Type"), "text/plain; charset=utf-8");
      EXPECT_EQ(r->Header("X-Content-Type-Options"), "nosniff");
    }
  }
  // The table includes /runtime/quit and /mouse/config, so an empty record shows that refused
  // requests did not reach their handlers.
  EXPECT_TRUE(calls_.Names().empty());
}

TEST_F(ControlApiTest, AnEmptyTokenMakesEveryGuardedRouteUnavailable) {
  ControlHandlers h = FullHandlers(calls_);
  // A token of blanks counts as no token. The guarded routes then answer 503 even though Call
  // sends a well-formed token, while /status stays open because it asks for none.
  h.token = "  ";
  Serve(std::move(h));
  EXPECT_EQ(Call("GET", "/status").status, 200);
  for (auto [method, path] : {std::pair{"GET", "/device/identity"},
                              {"POST", "/runtime/quit"},
                              {"PUT", "/mouse/config"}}) {
    RawResponse r = Call(method, path);
    EXPECT_EQ(r.status, 503) << path;
    EXPECT_EQ(r.body, "runtime token unavailable\n");
  }
  EXPECT_TRUE(calls_.Names().empty());
}

TEST_F(ControlApiTest, AbsentFunctionsAnswerTheirRoutesUnavailableText) {
  // Just the token is set: without it the guarded routes would stop at "runtime token unavailable"
  // and not reach their own texts.
  ControlHandlers h;
  h.token = kToken;
  Serve(std::move(h));
  struct Case {
    std::string method, path, text;
  };
  const Case cases[] = {
      {"GET", "/status", "runtime status unavailable"},
      {"GET", "/device/identity", "device identity unavailable"},
      {"GET", "/mouse/config", "mouse config unavailable"},
      {"PUT", "/mouse/config", "mouse config unavailable"},
      {"POST", "/mouse/config", "mouse config unavailable"},
      {"GET", "/mouse/config/v2", "device mouse config unavailable"},
      {"PATCH", "/mouse/config/v2", "device mouse config unavailable"},
      {"POST", "/mouse/config/v2/reset", "device mouse config unavailable"},
      {"POST", "/mouse/diagnostics/export", "diagnostics export unavailable"},
      {"POST", "/permissions/input-monitoring/open-settings",
       "input monitoring settings unavailable"},
      {"POST", "/permissions/accessibility/open-settings", "accessibility settings unavailable"},
      {"POST", "/permissions/accessibility/request", "accessibility request unavailable"},
      {"POST", "/permissions/screen-recording/open-settings",
       "screen recording settings unavailable"},
      {"POST", "/permissions/microphone/open-settings", "microphone settings unavailable"},
      {"POST", "/permissions/bluetooth/open-settings", "bluetooth settings unavailable"},
      {"POST", "/permissions/bluetooth/warmup", "bluetooth warmup unavailable"},
      {"POST", "/runtime/relaunch", "runtime relaunch unavailable"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path);
    // Sends a valid JSON object each time, so a decoding error cannot be what decides the answer.
    RawResponse r = Call(c.method, c.path, "{}");
    EXPECT_EQ(r.status, 503);
    EXPECT_EQ(r.body, c.text + "\n");
  }
  // Quit without functions still accepts.
  RawResponse quit = Call("POST", "/runtime/quit");
  EXPECT_EQ(quit.status, 202);
  EXPECT_EQ(quit.body, "{\"accepted\":true}\n");
  // A missing function is logged as a failed call too. The match stops at "elapsed=" because the
  // time that follows varies.
  EXPECT_TRUE(log_.Contains("Korvalune 控制 API 打开鼠标权限设置失败: elapsed="));
  EXPECT_TRUE(log_.Contains("Korvalune 控制 API 打开蓝牙权限设置失败: elapsed="));
  EXPECT_TRUE(log_.Contains("Korvalune 控制 API 重启 Mavlin 失败: elapsed="));
}

TEST_F(ControlApiTest, FirstVersionBodiesAreDecodedStrictly) {
  Serve(FullHandlers(calls_));
  struct Case {
    std::string body;
    int status;
  };
  // Decoding reads one JSON object and ignores what follows it, so trailing text passes. Unknown
  // fields are refused at the top level, in nested objects and in array items. The run of 1 << 20
  // brackets is 1048576 bytes, exactly the size limit, so it is decoded and fails with 400 instead
  // of 413. Bytes that are not valid UTF-8 inside a string are accepted.
  const Case cases[] = {
      {"", 400},
      {"{}", 200},
      {"{} trailing garbage", 200},
      {R"({"sideButtons":[]}   {"more":1})", 200},
      {R"({"unknownField":1})", 400},
      {R"({"stt":{"apiKey":"k","nope":1}})", 400},
      {R"({"sideButtons":[{"id":"m","extra":true}]})", 400},
      {"[]", 400},
      {"\"x\"", 400},
      {"null", 400},
      {R"({"sideButtons":)", 400},
      {std::string(1 << 20, '['), 400},
      {"{\"stt\":{\"provider\":\"a\xff\xfe\"}}", 200},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body.substr(0, 40));
    RawResponse r = Call("PUT", "/mouse/config", c.body);
    EXPECT_EQ(r.status, c.status);
    if (c.status == 400) {
      EXPECT_EQ(r.body, "invalid mouse config payload\n");
    }
  }
  // POST is accepted on this route as well as PUT.
  EXPECT_EQ(Call("POST", "/mouse/config", "{}").status, 200);
  // Bodies past 1 MiB are refused without being decoded.
  EXPECT_EQ(Call("PUT", "/mouse/config", std::string((1 << 20) + 1, ' ')).status, 413);
  // The content type is not checked.
  EXPECT_EQ(Call("PUT", "/mouse/config", "{}",
                 {"X-Korvalune-Runtime-Token: " + kToken, "Content-Type: text/plain"})
                .status,
            200);
  EXPECT_TRUE(log_.Contains("Korvalune 控制 API 保存鼠标配置失败: elapsed="));
  // The log carries a fixed word for a payload that cannot be decoded, so no part of the body has
  // to be quoted.
  EXPECT_TRUE(log_.Contains("error=invalid-payload"));
}

TEST_F(ControlApiTest, UpdateLogsCarryFlagsNeverValues) {
  Serve(FullHandlers(calls_));
  // The key sent here appears in the log as sttReplacementKey=true. The second group of counts
  // describes the saved configuration, and the stub returns a default one, hence
  // sttConfigured=false.
  RawResponse ok = Call("PUT", "/mouse/config", R"({"stt":{"apiKey":"SECRET-XYZ"}})");
  EXPECT_EQ(ok.status, 200);
  EXPECT_TRUE(log_.Contains(
      "sideButtons=0 commands=0 sttChanged=false sttReplacementKey=true translationChanged=false "
      "sideButtons=0 commands=0 sttConfigured=false"));
  // Seven entries trigger the stub's error, and the id in the last one gives the log check below
  // something to look for. The log should state the count, 7, and not the id.
  RawResponse failed =
      Call("PUT", "/mouse/config", R"({"sideButtons":[{},{},{},{},{},{},{"id":"SECRET-ID"}]})");
  EXPECT_EQ(failed.status, 400);
  EXPECT_EQ(failed.body, "boom <a&b>\n");
  EXPECT_TRUE(
      log_.Contains("sideButtons=7 commands=0 sttChanged=false sttReplacementKey=false "
                    "translationChanged=false error=boom <a&b>"));
  // Runs after both the successful and the failed update, so it covers the log lines of each.
  EXPECT_FALSE(log_.Contains("SECRET"));
  EXPECT_FALSE(log_.Contains(kToken));
  RawResponse get = Call("GET", "/mouse/config");
  EXPECT_EQ(get.status, 200);
  EXPECT_TRUE(log_.Contains("读取鼠标配置完成: elapsed="));
  EXPECT_TRUE(log_.Contains("translation=voice:->"));
}

TEST_F(ControlApiTest, SecondVersionRoutesMapContractErrors) {
  Serve(FullHandlers(calls_));
  struct Case {
    std::string action;
    int status;
    std::string body;
  };
  // The status follows the contract code: 422 when the request itself cannot be accepted, 409 when
  // the revision or device contract no longer matches, and 500 with one general code for all other
  // errors, including a wrapped contract error.
  const Case cases[] = {
      {"invalid_action", 422, R"({"code":"invalid_action","message":"msg invalid_action"})"},
      {"unknown_button", 422, R"({"code":"unknown_button","message":"msg unknown_button"})"},
      {"unknown_gesture", 422, R"({"code":"unknown_gesture","message":"msg unknown_gesture"})"},
      {"invalid_schema_version", 422,
       R"({"code":"invalid_schema_version","message":"msg invalid_schema_version"})"},
      {"unsupported_device_contract", 422,
       R"({"code":"unsupported_device_contract","message":"msg unsupported_device_contract"})"},
      {"config_revision_conflict", 409,
       R"({"code":"config_revision_conflict","message":"msg config_revision_conflict"})"},
      {"device_contract_changed", 409,
       R"({"code":"device_contract_changed","message":"msg device_contract_changed"})"},
      {"plain", 500, R"({"code":"device_config_internal_error","message":"save failed"})"},
      {"wrapped", 500, R"({"code":"device_config_internal_error","message":"outer: inner"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.action);
    // The case name travels as actionId, and the stub hands it back as the error code, so one loop
    // covers the whole mapping.
    RawResponse r = Call("PATCH", "/mouse/config/v2", R"({"actionId":")" + c.action + "\"}");
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, c.body + "\n");
  }
  // Without an actionId the stub succeeds, so an empty object is a valid patch; the payloads below
  // fail in decoding, before the stub is called.
  EXPECT_EQ(Call("PATCH", "/mouse/config/v2", "{}").status, 200);
  for (std::string bad : {"", "{", "null", R"({"actionId":1})", R"({"extra":1})"}) {
    RawResponse r = Call("PATCH", "/mouse/config/v2", bad);
    // Decoding failures here give 422 with a JSON error, unlike /mouse/config, which answers 400
    // in plain text.
    EXPECT_EQ(r.status, 422) << bad;
    EXPECT_EQ(r.body,
              R"({"code":"invalid_request","message":"invalid device mouse config payload"})"
              "\n");
  }
  RawResponse reset_empty = Call("POST", "/mouse/config/v2/reset");
  EXPECT_EQ(reset_empty.status, 422);
  EXPECT_EQ(reset_empty.body,
            R"({"code":"invalid_request","message":"invalid device mouse reset payload"})"
            "\n");
  RawResponse reset = Call("POST", "/mouse/config/v2/reset", R"({"expectedConfigRevision":2})");
  EXPECT_EQ(reset.status, 200);
  // Revision 3 is set by the reset stub alone, so finding it shows the request went to that
  // handler.
  EXPECT_NE(reset.body.find("\"configRevision\":3"), std::string::npos);
  EXPECT_EQ(Call("GET", "/mouse/config/v2").status, 200);
}

TEST_F(ControlApiTest, ResultRoutesAnswerTheirResults) {
  ControlHandlers h = FullHandlers(calls_);
  h.cloud_device_id = [] { return std::string("0000ABC123"); };
  Serve(std::move(h));
  struct Case {
    std::string method, path;
    int status;
    std::string body;
  };
  // Empty optional fields are left out of the JSON: the export result has no file path, so just ok
  // and message appear. A failed export is still a 200 because the outcome is in ok, whereas an
  // opener or relaunch that returns an error gives 500.
  const Case cases[] = {
      {"GET", "/device/identity", 200, R"({"cloudDeviceId":"0000ABC123"})"},
      {"POST", "/mouse/diagnostics/export", 200, R"({"ok":false,"message":"x"})"},
      {"POST", "/permissions/accessibility/request", 200, R"({"ok":true,"granted":false})"},
      {"POST", "/permissions/bluetooth/warmup", 503, R"({"ok":false,"state":"unavailable"})"},
      {"POST", "/permissions/input-monitoring/open-settings", 200, R"({"ok":true})"},
      {"POST", "/permissions/accessibility/open-settings", 500,
       "System Settings pane not available"},
      {"POST", "/runtime/relaunch", 500, "未找到可重启的 Mavlin.app"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    RawResponse r = Call(c.method, c.path);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, c.body + "\n");
  }
  EXPECT_TRUE(calls_.Names().empty());  // a failed relaunch shuts nothing down
  EXPECT_TRUE(log_.Contains("Korvalune 控制 API 导出诊断完成: elapsed="));
  // Records just whether there was a file path.
  EXPECT_TRUE(log_.Contains("ok=false hasFilePath=false"));
  EXPECT_TRUE(log_.Contains("Korvalune 控制 API 打开辅助功能权限设置失败: elapsed="));
  EXPECT_TRUE(log_.Contains("Korvalune 控制 API 蓝牙预热完成: elapsed="));
  EXPECT_TRUE(log_.Contains("Korvalune 控制 API 辅助功能系统提示请求完成: elapsed="));
}

TEST_F(ControlApiTest, WarmupThatWasRefusedIsStillAnAnswer) {
  ControlHandlers h = FullHandlers(calls_);
  h.warmup_bluetooth = [] { return BluetoothWarmupResult{false, "denied", "<no>"}; };
  Serve(std::move(h));
  RawResponse r = Call("POST", "/permissions/bluetooth/warmup");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, R"({"ok":false,"state":"denied","message":"\u003cno\u003e"})"
                    "\n");
}

TEST_F(ControlApiTest, QuitBeginsTheShutdownBeforeAnsweringAndQuitsOnAnotherThread) {
  Serve(FullHandlers(calls_));
  RawResponse r = Call("POST", "/runtime/quit");
  EXPECT_EQ(r.status, 202);
  EXPECT_EQ(r.body, "{\"accepted\":true}\n");
  // The quit call runs on another thread and may come after the 202 has been read, so the record
  // cannot be checked straight away.
  ASSERT_TRUE(calls_.WaitFor("quit"));
  std::vector<std::string> names = calls_.Names();
  EXPECT_EQ(names.front(), "begin_shutdown");
  // Names() must be called before this line, since it locks the same mutex and would block forever
  // while the guard is held.
  std::lock_guard lock(calls_.mu);
  EXPECT_NE(calls_.quit_thread, std::this_thread::get_id());
}

TEST_F(ControlApiTest, RelaunchAcceptsThenQuitsAfterItsDelay) {
  ControlHandlers h = FullHandlers(calls_);
  // Returning the empty error reports success, which is what leads to the 202 and the shutdown;
  // recording the call fixes its place ahead of both.
  h.relaunch = [this] {
    calls_.Add("relaunch");
    return base::Error();
  };
  Serve(std::move(h));
  RawResponse r = Call("POST", "/runtime/relaunch");
  EXPECT_EQ(r.status, 202);
  ASSERT_TRUE(calls_.WaitFor("quit"));
  // Comparing the whole list checks the order and also that nothing was called twice up to this
  // point.
  EXPECT_EQ(calls_.Names(), (std::vector<std::string>{"relaunch", "begin_shutdown", "quit"}));
  EXPECT_TRUE(log_.Contains("Korvalune 控制 API 已接受重启 Mavlin: elapsed="));
}

TEST_F(ControlApiTest, HostileConnectionsLeaveTheApiServing) {
  Serve(FullHandlers(calls_));
  {  // a 100 MB body without a token: refused from the head, never read
    RawConnection c(port_);
    c.Send("PUT /mouse/config HTTP/1.1\r\nHost: x\r\nContent-Length: 100000000\r\n\r\n");
    auto r = c.Read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 401);
    // The connection has to close, because body bytes arriving later would otherwise be read as
    // the start of the next request.
    EXPECT_TRUE(c.WaitClosed());
  }
  {  // a body sent to /status: answered without draining it, then closed
    RawConnection c(port_);
    // Sends 2 of the 1000000 bytes it announces, so a server that waited for the rest would not
    // answer.
    c.Send("GET /status HTTP/1.1\r\nHost: x\r\nContent-Length: 1000000\r\n\r\nab");
    auto r = c.Read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    EXPECT_TRUE(c.WaitClosed());
  }
  {  // pipelined status and an authenticated route
    RawConnection c(port_);
    // Both requests go out in a single send, and the answers must come back in the same order.
    c.Send(RawRequest("GET", "/status") +
           RawRequest("GET", "/device/identity", {"X-Korvalune-Runtime-Token: " + kToken}));
    auto first = c.Read();
    auto second = c.Read();
    ASSERT_TRUE(first && second);
    EXPECT_TRUE(first->body.starts_with("{\"running\":true"));
    EXPECT_EQ(second->body, "{}\n");
  }
  // A fresh connection shows that the three exchanges above left the server able to accept and
  // answer.
  EXPECT_EQ(Call("GET", "/status").status, 200);
}

TEST(ControlPermissionsTest, PreflightsDecideThePermissionStates) {
  // No system bus, so no Bluetooth service: the platform says so.
  ScopedEnv no_bus("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/korvalune-system-bus");
  // Starts without any checks, so the states read below come from the preflights that are
  // configured next.
  core::PermissionRegistry registry{core::NoPermissionChecks()};
  ConfigureRuntimePermissionPreflights(nullptr,
                                       DefaultPermissionPlatform());  // no runtime: nothing
  ConfigureRuntimePermissionPreflights(&registry, DefaultPermissionPlatform());
  auto states = registry.States();
  ASSERT_EQ(states.size(), 5u);
  EXPECT_EQ(states.at("bluetooth").status, "unavailable");
  EXPECT_FALSE(states.at("bluetooth").granted);
  EXPECT_TRUE(states.at("microphone").granted);
  EXPECT_FALSE(registry.Configured().BluetoothWarmup());
  // The platform reports authorization as a number; 0 to 3 have their own words, and 7 stands for
  // any value outside them, which must fall back to "unavailable".
  for (auto [native, word] : {std::pair{0, "not_determined"},
                              {1, "restricted"},
                              {2, "denied"},
                              {3, "authorized"},
                              {7, "unavailable"}}) {
    PermissionPlatform p = DefaultPermissionPlatform();
    // Copies the number into the lambda, so the stored function does not depend on the loop
    // variable.
    p.bluetooth_authorization = [native = native] { return native; };
    p.accessibility = [] { return false; };
    // Configures the same registry again on each pass; the new functions must replace the earlier
    // ones for the status to change.
    ConfigureRuntimePermissionPreflights(&registry, p);
    EXPECT_EQ(registry.States().at("bluetooth").status, word);
    EXPECT_FALSE(registry.States().at("accessibility").granted);
  }
}

TEST(ControlManagedTest, ManagedServerHasNoShutdownOfItsOwnAndUsesTheEnvironmentToken) {
  ScopedEnv addr("KORVALUNE_EMBEDDED_ADDR", "127.0.0.1:0");
  ScopedEnv token("KORVALUNE_RUNTIME_TOKEN", kToken.c_str());
  Calls calls;
  core::PermissionRegistry registry{core::NoPermissionChecks()};
  ControlHandlers h = FullHandlers(calls);
  // Clearing the token forces the server to take it from the environment; the 202 for kToken below
  // confirms that it did.
  h.token.clear();
  // calls and registry are declared before the server, so they are destroyed after it. Starting
  // also installs the permission preflights, which is why the registry then reports five states.
  auto server = StartManagedControlServer(std::move(h), &registry);
  ASSERT_TRUE(server.has_value()) << server.error().Message();
  EXPECT_EQ(registry.States().size(), 5u);
  const auto port = static_cast<std::uint16_t>(std::stoi((*server)->Address().substr(10)));
  auto r = RawExchange(
      port, RawRequest("POST", "/runtime/quit", {"X-Korvalune-Runtime-Token: " + kToken}));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 202);
  ASSERT_TRUE(calls.WaitFor("quit"));
  // begin_shutdown was supplied, yet it must not appear here: unlike the plain router, the managed
  // server calls just quit.
  EXPECT_EQ(calls.Names(), std::vector<std::string>{"quit"});
  // The quit stub does not stop anything, so the server is still running and has to be shut down
  // here.
  EXPECT_FALSE((*server)->Shutdown(2s));
  // Overrides the address set at the top of the test; the managed start applies the same loopback
  // rule and returns an error.
  ScopedEnv bad("KORVALUNE_EMBEDDED_ADDR", "0.0.0.0:1");
  EXPECT_FALSE(StartManagedControlServer(FullHandlers(calls), &registry).has_value());
}

}  // namespace
}  // namespace korvalune::cmd
