// The developer command setup: associates every discovered agent, picks a default agent when
// none is set and, when speech recognition is not usable yet, asks for a recognition service.
#pragma once

#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "agent/agent.h"
#include "base/error.h"

namespace korvalune::cmd {

struct STTPresetChoice {
  std::string provider;
  std::string name;
  std::string endpoint;
  std::string model;
};

// The built-in service (domestic distribution only), then the custom one.
std::vector<STTPresetChoice> BuildSTTPresets(std::string_view distribution,
                                             std::string_view locale);
// The first agent of the distribution's menu order that was discovered, else the first
// discovered one, else empty.
std::string PickDefaultAgent(const std::vector<agent::AgentInfo>& discovered,
                             std::string_view distribution);

// The warning written to standard error when the access key would travel in clear.
inline constexpr std::string_view kPlainHTTPKeyWarning =
    "警告: 服务地址使用未加密的 http 连接非本机主机，访问密钥将以明文传输；请改用 https。";
// True for an http endpoint whose host is not this computer.
bool SendsKeyInClear(std::string_view endpoint);

// One trimmed answer from in, typed without echo when in is a terminal (the terminal's
// settings are restored afterwards); the end of input is an empty answer.
std::string ReadSecretAnswer(std::FILE* in);

// The wizard over standard input and output; an error only when saving fails.
[[nodiscard]] base::Error RunSetup();

}  // namespace korvalune::cmd
