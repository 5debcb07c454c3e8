// Which build is running: edition, distribution, brand and the defaults that follow from
// them. Every rule also has a form over explicit values so both editions and distributions
// can be checked from one build.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace korvalune::product {

inline constexpr std::string_view kEditionStandalone = "korvalune";
inline constexpr std::string_view kEditionManaged = "korvalune-m";
inline constexpr std::string_view kDistributionDomestic = "domestic";
inline constexpr std::string_view kDistributionGlobal = "global";
inline constexpr std::string_view kProviderCloud = "lumenvale-cloud";
inline constexpr std::string_view kProviderCustom = "custom";
inline constexpr std::string_view kCloudTranscriptionPath =
    "/app-api/keyboard/audio/transcriptions";

// The build-time values, as placed into this executable.
std::string_view ProductValue();
std::string_view DistributionValue();
std::string_view BrandName();
std::string_view BundledPayloadDirName();
std::string_view BundledPayloadExeName();
std::string_view BundledPayloadBundleID();
std::string_view BundledHostBundleID();
std::string_view Version();

// "korvalune" for the product value korvalune (trimmed, any case), else "korvalune-m".
std::string CurrentProductFor(std::string_view product_value);
std::string CurrentProduct();
bool BundlesMavlin();
// "domestic" for the distribution value domestic (trimmed, any case), else "global".
std::string CurrentDistributionFor(std::string_view distribution_value);
std::string CurrentDistribution();
// "Korvalune" in the standalone edition; otherwise the brand, or "Mavlin" without one.
std::string AppNameFor(std::string_view product_value, std::string_view brand);
std::string AppName();

std::string DefaultLocaleFor(std::string_view distribution);
std::string DefaultLocale();

struct STTPreset {
  std::string provider;
  std::string endpoint;
  std::string model;
  std::string language;
};
// The cloud endpoint of this build: https://<cloud host>/app-api/keyboard/audio/transcriptions.
std::string CloudSTTEndpoint();
STTPreset DefaultSTTProviderFor(std::string_view distribution);
STTPreset DefaultSTTProvider();

std::string NormalizeSTTProvider(std::string_view provider);
bool IsLegacyKorvaluneCloudSTTProvider(std::string_view provider);
bool IsBuiltInSTTProvider(std::string_view provider);

bool DefaultRedactTextFor(std::string_view distribution);
bool DefaultRedactText();
// "[redacted N chars]" with the number of Unicode characters of text.
std::string RedactedText(std::string_view text);

// "en" or a locale beginning with "en-" (trimmed, any case).
bool IsEnglishLocale(std::string_view locale);

std::vector<std::string> AgentMenuOrderFor(std::string_view distribution);
std::vector<std::string> AgentPriorityFor(std::string_view distribution);
bool AgentSupportedForDistribution(std::string_view distribution, std::string_view agent_id);

}  // namespace korvalune::product
