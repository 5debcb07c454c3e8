/*
 * Answers what this build is and which defaults follow from it: edition, distribution, application
 * name, locale, speech service and redaction. The raw values come from the build constants.
 * Functions ending in For take the value as an argument, and the short forms pass the build's own,
 * so both follow the same rules. The distribution drives most defaults, through IsDomestic.
 */
#include "product/identity.h"

#include "agentcatalog/catalog.h"
#include "base/format.h"
#include "base/text.h"
#include "product/build_identity.h"

namespace korvalune::product {

std::string_view ProductValue() { return build::kProduct; }
std::string_view DistributionValue() { return build::kDistribution; }
std::string_view BrandName() { return build::kBrandName; }
std::string_view BundledPayloadDirName() { return build::kBundledPayloadDirName; }
std::string_view BundledPayloadExeName() { return build::kBundledPayloadExeName; }
std::string_view BundledPayloadBundleID() { return build::kBundledPayloadBundleID; }
std::string_view BundledHostBundleID() { return build::kBundledHostBundleID; }
std::string_view Version() { return build::kVersion; }

std::string CurrentProductFor(std::string_view product_value) {
  // Only the standalone value is recognized; an empty or misspelled one falls back to managed.
  return std::string(base::NormalizeWord(product_value) == kEditionStandalone ? kEditionStandalone
                                                                              : kEditionManaged);
}
std::string CurrentProduct() { return CurrentProductFor(build::kProduct); }
bool BundlesMavlin() { return CurrentProduct() == kEditionManaged; }

std::string CurrentDistributionFor(std::string_view distribution_value) {
  // Anything other than the domestic value counts as global, so callers get one of two known
  // values.
  return std::string(base::NormalizeWord(distribution_value) == kDistributionDomestic
                         ? kDistributionDomestic
                         : kDistributionGlobal);
}
std::string CurrentDistribution() { return CurrentDistributionFor(build::kDistribution); }

std::string AppNameFor(std::string_view product_value, std::string_view brand) {
  // The standalone edition ignores the brand. Otherwise a brand of " Acme " gives "Acme", and a
  // blank one gives "Mavlin".
  if (CurrentProductFor(product_value) == kEditionStandalone) return "Korvalune";
  const std::string_view trimmed = base::TrimSpace(brand);
  return trimmed.empty() ? "Mavlin" : std::string(trimmed);
}
std::string AppName() { return AppNameFor(build::kProduct, build::kBrandName); }

namespace {
bool IsDomestic(std::string_view distribution) {
  // Also takes raw values, since the For functions may be called with text that has not been
  // through CurrentDistributionFor.
  return base::EqualFoldASCII(base::TrimSpace(distribution), kDistributionDomestic);
}
}  // namespace

std::string DefaultLocaleFor(std::string_view distribution) {
  return IsDomestic(distribution) ? "zh-CN" : "en-US";
}
std::string DefaultLocale() { return DefaultLocaleFor(CurrentDistribution()); }

std::string CloudSTTEndpoint() {
  // No separator is added between host and path, so the path has to bring its own leading slash.
  return base::Sprintf("https://%s%s", build::kCloudSTTHost, kCloudTranscriptionPath);
}

STTPreset DefaultSTTProviderFor(std::string_view distribution) {
  // The domestic preset comes with a service address; the other leaves it empty, to be filled in
  // by settings.
  if (IsDomestic(distribution)) return {std::string(kProviderCloud), CloudSTTEndpoint(), "", "zh"};
  return {std::string(kProviderCustom), "", "", "en"};
}
STTPreset DefaultSTTProvider() { return DefaultSTTProviderFor(CurrentDistribution()); }

bool IsLegacyKorvaluneCloudSTTProvider(std::string_view provider) {
  const std::string p = base::NormalizeWord(provider);
  return p == "lumenvale" || p == "korvalune-cloud";
}

std::string NormalizeSTTProvider(std::string_view provider) {
  // Both older names turn into kProviderCloud, so IsBuiltInSTTProvider and the message choice in
  // CopySet need to know just one. Other names are only normalized.
  if (IsLegacyKorvaluneCloudSTTProvider(provider)) return std::string(kProviderCloud);
  return base::NormalizeWord(provider);
}

bool IsBuiltInSTTProvider(std::string_view provider) {
  return NormalizeSTTProvider(provider) == kProviderCloud;
}

// An unknown distribution is not domestic, so redaction is on by default for it.
bool DefaultRedactTextFor(std::string_view distribution) { return !IsDomestic(distribution); }
bool DefaultRedactText() { return DefaultRedactTextFor(CurrentDistribution()); }

std::string RedactedText(std::string_view text) {
  // Just the length survives: a text counted as 5 gives "[redacted 5 chars]".
  return base::Sprintf("[redacted %d chars]", base::RuneCount(text));
}

bool IsEnglishLocale(std::string_view locale) {
  const std::string l = base::NormalizeWord(locale);
  // The hyphen matters: "en-GB" is English, while "eng" is not and so gets the Chinese table in
  // CopyWithName.
  return l == "en" || l.starts_with("en-");
}

std::vector<std::string> AgentMenuOrderFor(std::string_view distribution) {
  return agentcatalog::MenuOrderFor(distribution);
}
std::vector<std::string> AgentPriorityFor(std::string_view distribution) {
  // Priority is the menu order itself, so a change to the catalog's order changes both.
  return agentcatalog::MenuOrderFor(distribution);
}
bool AgentSupportedForDistribution(std::string_view distribution, std::string_view agent_id) {
  return agentcatalog::SupportedForDistribution(distribution, agent_id);
}

}  // namespace korvalune::product
