/*
 * Locates the companion's local bridge and makes short requests to it. Settings are resolved from
 * environment variables and a JSON file, the address is reduced to a base URL, and a request path
 * is appended to that base before ExchangeWithBridge sends it. BridgeURLAllowed is asked before a
 * request goes out, because requests carry the bearer token. Failures come back as error values or
 * false, and tokens read here are registered with the log redactor before use.
 */
#include "agent/bridge.h"

#include <cstdlib>

#include "agent/bridge_transport.h"
#include "base/file.h"
#include "base/json.h"
#include "base/text.h"
#include "config/paths.h"
#include "log/redact.h"

namespace korvalune::agent {

namespace {

using namespace std::chrono_literals;

// Bounds the memory a credentials reply can take; 65,536 bytes are still accepted, one more is
// not.
constexpr std::size_t kMaxCredentialsBody = 64 * 1024;

// An unset variable and a blank one both give an empty string, so callers treat them alike.
std::string EnvTrimmed(std::string_view name) {
  const std::optional<std::string> v = BridgeEnvHook(name);
  return v ? std::string(base::TrimSpace(*v)) : std::string();
}

// Cuts the suffix at most once and returns the text unchanged when it does not match.
std::string CutSuffix(std::string s, std::string_view suffix) {
  if (s.ends_with(suffix)) s.resize(s.size() - suffix.size());
  return s;
}

// Reads a text member; a member of another type is a decoding failure.
bool ReadText(const base::Json& obj, const char* key, std::string& out) {
  // An absent or null member succeeds and leaves out as it was, so callers pass in an empty string
  // and test for that afterwards.
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return true;
  if (!it->is_string()) return false;
  out = it->get<std::string>();
  return true;
}

base::Error InsecureBridge(std::string_view base) {
  return base::Errorf("Mavlin bridge 地址不是本机地址，且未使用 https: %s", base);
}

// An empty token sends no Authorization header at all. The zero header timeout makes
// ExchangeWithBridge start no timer for the reply head.
BridgeRequest BearerRequest(std::string method, std::string url, std::string_view token) {
  BridgeRequest req;
  req.method = std::move(method);
  req.url = std::move(url);
  if (!token.empty()) req.headers.emplace_back("Authorization", "Bearer " + std::string(token));
  // The deadline on the context is the only limit of these requests.
  req.header_timeout = base::Duration::zero();
  return req;
}

}  // namespace

base::Hook<std::optional<std::string>(std::string_view)> BridgeEnvHook(
    [](std::string_view name) -> std::optional<std::string> {
      // getenv needs a terminated string, which a string_view does not promise, hence the
      // temporary copy.
      const char* v = std::getenv(std::string(name).c_str());
      if (!v) return std::nullopt;
      return std::string(v);
    });

base::Hook<base::Duration()> BridgeQuickTimeoutHook([] { return base::Duration(2s); });

namespace {

// Resolves address and token separately: a variable wins over its file member, so the address may
// come from the environment and the token from the file. Error results still carry whatever the
// environment supplied.
MavlinBridgeConfig ReadBridgeConfig() {
  const std::string env_addr = EnvTrimmed("MAVLIN_BRIDGE_ADDR");
  const std::string env_token = EnvTrimmed("MAVLIN_BRIDGE_TOKEN");

  const std::optional<std::filesystem::path> home = config::UserHomeHook();
  if (!home || home->empty()) {
    return {env_addr, env_token, base::Error("无法确定用户主目录")};
  }
  const std::filesystem::path file = *home / ".mavlin" / "mavlin-bridge.json";
  auto data = base::ReadFile(file);
  if (!data) {
    // Without a readable file the environment must supply both values. A missing address is
    // reported as the read error, and the default address is not tried.
    if (env_addr.empty()) return {"", env_token, data.error()};
    if (!env_token.empty()) return {env_addr, env_token, {}};
    return {env_addr, "", base::Errorf("Mavlin bridge token 未配置: %s", file.string())};
  }
  auto doc = base::DecodeJSON(*data);
  std::string file_addr, file_token;
  if (!doc) return {env_addr, env_token, doc.error()};
  // A file that was read must also parse: a member of the wrong type is an error even when both
  // variables are set.
  if (!doc->is_object() || !ReadText(*doc, "addr", file_addr) ||
      !ReadText(*doc, "token", file_token)) {
    return {env_addr, env_token, base::Errorf("无法解析 %s", file.string())};
  }
  std::string addr = env_addr.empty() ? std::string(base::TrimSpace(file_addr)) : env_addr;
  std::string token = env_token.empty() ? std::string(base::TrimSpace(file_token)) : env_token;
  // Reached only after the file parsed, so the default address applies when neither source names
  // one.
  if (addr.empty()) addr = kDefaultMavlinBridgeAddr;
  return {std::move(addr), std::move(token), {}};
}

}  // namespace

// The token is registered even when the result carries an error, since it may already hold the
// environment's value.
MavlinBridgeConfig ReadMavlinBridgeConfig() {
  MavlinBridgeConfig cfg = ReadBridgeConfig();
  log::HoldSecret(cfg.token);  // kept out of every log line and export from now on
  return cfg;
}

bool ExplicitMavlinBridgeConfigured() {
  return !EnvTrimmed("MAVLIN_BRIDGE_ADDR").empty() || !EnvTrimmed("MAVLIN_BRIDGE_TOKEN").empty();
}

std::string NormalizeMavlinBaseURL(std::string_view address) {
  std::string s(base::TrimSpace(address));
  while (!s.empty() && s.back() == '/') s.pop_back();
  if (s.empty()) return s;
  if (!s.starts_with("http://") && !s.starts_with("https://")) s = "http://" + s;
  return CutSuffix(std::move(s), kMavlinChatPath);
}

std::string MavlinBaseFromEndpoint(std::string_view endpoint) {
  std::string base = NormalizeMavlinBaseURL(endpoint);
  // The longer suffix must be cut first; cutting "/health" first would leave "/v1" on the base.
  base = CutSuffix(std::move(base), "/v1/health");
  return CutSuffix(std::move(base), "/health");
}

bool MavlinEndpointReachableWithToken(std::string_view endpoint, std::string_view token) {
  const std::string base = MavlinBaseFromEndpoint(endpoint);
  if (base.empty() || !BridgeURLAllowed(base)) return false;
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), BridgeQuickTimeoutHook());
  BridgeReplyHead head;
  // Only the status matters, so the body callback returns false and reading stops at the first
  // piece.
  const BridgeExchange ex = ExchangeWithBridge(
      ctx, BearerRequest("GET", base + "/health", token),
      [&](const BridgeReplyHead& h) { head = h; }, [](std::string_view) { return false; });
  cancel();
  return ex.head_received && head.status >= 200 && head.status <= 299;
}

bool MavlinEndpointReachable(std::string_view endpoint) {
  const MavlinBridgeConfig cfg = ReadMavlinBridgeConfig();
  if (cfg.error || cfg.token.empty()) return false;
  return MavlinEndpointReachableWithToken(endpoint, cfg.token);
}

// Checks run from cheap to costly: configuration, token, address, then one real request. The
// health check uses the same token that is returned.
base::Result<MavlinEndpoint> FindMavlinEndpoint() {
  MavlinBridgeConfig cfg = ReadMavlinBridgeConfig();
  if (cfg.error) return std::unexpected(cfg.error);
  if (cfg.token.empty()) return std::unexpected(base::Error("Mavlin bridge token 未配置"));
  const std::string base = MavlinBaseFromEndpoint(cfg.addr);
  if (base.empty()) return std::unexpected(base::Error("Mavlin bridge 地址为空"));
  if (!BridgeURLAllowed(base)) return std::unexpected(InsecureBridge(base));
  if (!MavlinEndpointReachableWithToken(base, cfg.token)) {
    return std::unexpected(base::Errorf("Mavlin bridge 不可达: %s", base));
  }
  return MavlinEndpoint{base + std::string(kMavlinChatPath), std::move(cfg.token)};
}

base::Error ShowMavlinWindow(std::string_view endpoint, std::string_view token) {
  const std::string base = MavlinBaseFromEndpoint(endpoint);
  if (base.empty()) return base::Error("Mavlin bridge 地址为空");
  if (base::TrimSpace(token).empty()) return base::Error("Mavlin bridge token 未配置");
  if (!BridgeURLAllowed(base)) return InsecureBridge(base);
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), BridgeQuickTimeoutHook());
  BridgeReplyHead head;
  const BridgeExchange ex = ExchangeWithBridge(
      ctx, BearerRequest("POST", base + "/v1/ui/show", token),
      [&](const BridgeReplyHead& h) { head = h; }, [](std::string_view) { return false; });
  cancel();
  // Without a head the status is still 0, so the transport's error is returned instead. Once a
  // head has arrived the status alone decides, and a body error is ignored.
  if (!ex.head_received) return ex.error;
  if (head.status < 200 || head.status > 299) {
    return base::Errorf("Mavlin bridge 显示工作台失败: status=%d", head.status);
  }
  return {};
}

// Sets no deadline of its own, so the caller's ctx must bound the wait for the reply.
base::Result<MavlinRealtimeCredentials> FetchMavlinRealtimeCredentials(const base::Context& ctx) {
  const MavlinBridgeConfig cfg = ReadMavlinBridgeConfig();
  if (cfg.error) return std::unexpected(base::Errorf("读取 Mavlin bridge 配置失败: %w", cfg.error));
  const std::string base = NormalizeMavlinBaseURL(cfg.addr);
  if (base.empty() || cfg.token.empty())
    return std::unexpected(base::Error("Mavlin bridge 未配置"));
  if (!BridgeURLAllowed(base)) return std::unexpected(InsecureBridge(base));

  BridgeReplyHead head;
  std::string body;
  bool too_long = false;
  const BridgeExchange ex = ExchangeWithBridge(
      ctx, BearerRequest("POST", base + "/v1/voice/realtime-credentials", cfg.token),
      [&](const BridgeReplyHead& h) { head = h; },
      [&](std::string_view piece) {
        // Tested before appending, so the buffer never exceeds the cap: with 60,000 bytes held, a
        // piece of 6,000 is refused. Stopping is not an error to the transport, so too_long has to
        // record the reason.
        if (body.size() + piece.size() > kMaxCredentialsBody) {
          too_long = true;
          return false;
        }
        body.append(piece);
        return true;
      });
  if (!ex.head_received) return std::unexpected(base::Errorf("Mavlin bridge 不可达: %w", ex.error));
  if (head.status == 401) return std::unexpected(base::Error("Mavlin 未登录会员"));
  if (head.status != 200) {
    return std::unexpected(base::Errorf("Mavlin bridge 实时凭据请求失败: status=%d", head.status));
  }
  const base::Error unreadable("Mavlin bridge 实时凭据响应无法解析");
  // A truncated, oversized or malformed body gives the same message, which quotes none of the body
  // because that can contain the access token.
  if (ex.error || too_long) return std::unexpected(unreadable);
  auto doc = base::DecodeJSON(body);
  MavlinRealtimeCredentials creds;
  if (!doc || !doc->is_object() || !ReadText(*doc, "accessToken", creds.access_token) ||
      !ReadText(*doc, "tenantId", creds.tenant_id) ||
      !ReadText(*doc, "streamUrl", creds.stream_url)) {
    return std::unexpected(unreadable);
  }
  // Registered before the completeness check, so the token is covered even when the reply is then
  // rejected.
  log::HoldSecret(creds.access_token);
  if (base::TrimSpace(creds.tenant_id).empty() || base::TrimSpace(creds.stream_url).empty()) {
    return std::unexpected(base::Error("Mavlin bridge 实时凭据不完整"));
  }
  return creds;
}

}  // namespace korvalune::agent
