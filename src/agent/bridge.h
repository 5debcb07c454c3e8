// The companion application's local bridge: where it is, which token it expects, whether it
// answers, and its two small requests (show the window, realtime dictation credentials).
// Stateless: the environment and ~/.mavlin/mavlin-bridge.json are read afresh on every call.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/format.h"
#include "base/hook.h"

namespace korvalune::agent {

inline constexpr std::string_view kDefaultMavlinBridgeAddr = "127.0.0.1:18021";
inline constexpr std::string_view kMavlinChatPath = "/v1/chat/completions";

// Reads one environment variable (the process environment; tests replace it).
extern base::Hook<std::optional<std::string>(std::string_view name)> BridgeEnvHook;
// The deadline of the health check and of the show-window request (2 s; tests shorten it).
extern base::Hook<base::Duration()> BridgeQuickTimeoutHook;

struct MavlinBridgeConfig {
  std::string addr;
  std::string token;
  base::Error error;  // set when the configuration could not be resolved
};

// The environment over the file; see the bridge notes in the header comment.
MavlinBridgeConfig ReadMavlinBridgeConfig();
// MAVLIN_BRIDGE_ADDR or MAVLIN_BRIDGE_TOKEN is set (not blank).
bool ExplicitMavlinBridgeConfigured();

// "host:port/" → "http://host:port"; a trailing "/v1/chat/completions" is cut.
std::string NormalizeMavlinBaseURL(std::string_view address);
// The base of a chat endpoint or health URL.
std::string MavlinBaseFromEndpoint(std::string_view endpoint);

// One health check of the bridge behind endpoint with the token (sent when not empty).
bool MavlinEndpointReachableWithToken(std::string_view endpoint, std::string_view token);
// Health check with the configured token; false without a configuration or a token.
bool MavlinEndpointReachable(std::string_view endpoint);

struct MavlinEndpoint {
  std::string endpoint;  // base + "/v1/chat/completions"
  std::string token;
};
// The configured bridge, only when it answers.
base::Result<MavlinEndpoint> FindMavlinEndpoint();

// Asks the companion to bring its window to the front.
base::Error ShowMavlinWindow(std::string_view endpoint, std::string_view token);

struct MavlinRealtimeCredentials {
  std::string access_token;
  std::string tenant_id;
  std::string stream_url;
};
base::Result<MavlinRealtimeCredentials> FetchMavlinRealtimeCredentials(const base::Context& ctx);

}  // namespace korvalune::agent
