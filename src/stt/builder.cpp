/*
 * Maps the stored provider name to a recogniser and checks or fills in the settings it needs. Null
 * means that no recogniser is configured, so callers must test the result.
 */
#include "stt/builder.h"

#include <cstdlib>

#include "base/text.h"
#include "log/plain.h"
#include "product/identity.h"
#include "stt/batch_clients.h"
#include "stt/realtime_dictation.h"

namespace korvalune::stt {

std::shared_ptr<STT> BuildSTT(const config::STTConfig& settings,
                              std::span<const DeviceIDResolver> resolvers,
                              RealtimeCredentialsProvider realtime_credentials) {
  const std::string& provider = settings.provider;
  // An empty provider also takes this branch. Endpoint and key are required, while model and
  // language may stay empty.
  if (provider.empty() || provider == "groq" || provider == "custom" || provider == "openai" ||
      provider == "openai-compatible") {
    if (settings.endpoint.empty() || settings.api_key.empty()) {
      log::Printf(
          "⚠️  自定义语音转写未配置，请在托盘设置中补全服务信息");
      return nullptr;
    }
    return std::make_shared<OpenAICompatibleSTT>(settings.endpoint, settings.api_key,
                                                 settings.model, settings.language);
  }
  if (provider == "lumenvale-cloud") {
    std::string endpoint(base::TrimSpace(settings.endpoint));
    if (endpoint.empty()) endpoint = product::CloudSTTEndpoint();
    // Without a resolver the cloud client is still built; its Transcribe then reports the missing
    // device id.
    DeviceIDResolver resolver = resolvers.empty() ? DeviceIDResolver() : resolvers.front();
    auto cloud = std::make_shared<LumenvaleCloudSTT>(std::move(endpoint), std::move(resolver));
    const char* env = std::getenv(kRealtimeDictationEnv);
    // Compared as text: unset, empty or "false" all leave realtime dictation on.
    if (env != nullptr && std::string_view(env) == "0") return cloud;
    log::Printf("语音输入实时听写已开启（%s=0 可关闭）", kRealtimeDictationEnv);
    // The wrapper keeps the cloud client for batch transcription and adds streaming sessions.
    return std::make_shared<RealtimeDictationSTT>(std::move(cloud),
                                                  std::move(realtime_credentials));
  }
  log::Printf("⚠️  未知 STT provider %q，语音转写未配置", provider);
  return nullptr;
}

}  // namespace korvalune::stt
