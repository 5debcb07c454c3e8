// The two batch recognisers: any OpenAI-compatible transcription endpoint, and the cloud
// transcription service that identifies the caller by the mouse's cloud device id.
#pragma once

#include <string>
#include <string_view>

#include "base/format.h"
#include "net/http_client.h"
#include "stt/stt.h"

namespace korvalune::stt {

inline constexpr base::Duration kBatchRequestTimeout = std::chrono::seconds(30);
inline constexpr base::Duration kWarmupTimeout = std::chrono::seconds(5);

class OpenAICompatibleSTT : public STT, public Warmable {
 public:
  OpenAICompatibleSTT(std::string endpoint, std::string api_key, std::string model,
                      std::string language, base::Duration timeout = kBatchRequestTimeout,
                      net::HttpClient* client = nullptr);

  base::Result<std::string> Transcribe(const base::Context& ctx, std::string_view wav) override;
  // Opens and closes one connection (TLS for https) to the endpoint's host; only logs.
  void Warmup() override;
  void set_warmup_timeout(base::Duration d) { warmup_timeout_ = d; }

  const std::string& endpoint() const { return endpoint_; }
  const std::string& model() const { return model_; }
  const std::string& language() const { return language_; }

 private:
  std::string endpoint_;
  std::string api_key_;
  std::string model_;
  std::string language_;
  base::Duration timeout_;
  base::Duration warmup_timeout_ = kWarmupTimeout;
  net::HttpClient* client_;
};

class LumenvaleCloudSTT : public STT {
 public:
  LumenvaleCloudSTT(std::string endpoint, DeviceIDResolver resolver,
                    base::Duration timeout = kBatchRequestTimeout,
                    net::HttpClient* client = nullptr);

  base::Result<std::string> Transcribe(const base::Context& ctx, std::string_view wav) override;

  const std::string& endpoint() const { return endpoint_; }

 private:
  std::string endpoint_;
  DeviceIDResolver resolver_;
  base::Duration timeout_;
  net::HttpClient* client_;
};

// The rule the OpenAI-compatible client follows before it sends an access key: over https to
// any host, in clear (http) only to this machine. Empty for an endpoint the key may go to; else
// the error the client refuses the transcription with.
base::Error CheckSecretTransport(std::string_view endpoint);

// A reply body as quoted into an error: at most 4 KiB, cut on a character boundary.
std::string QuotedReplyBody(std::string_view body);

}  // namespace korvalune::stt
