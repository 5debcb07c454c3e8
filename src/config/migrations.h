// Bringing older configuration files forward: legacy cloud provider names, the distribution,
// speech presets, the interface locale, the legacy key mapping, key timing and translation
// languages. Each step reports whether it changed the record.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/json.h"
#include "config/config.h"
#include "product/identity.h"

namespace korvalune::config {

// What the file itself held for the keys the migrations look at, before any default. A key
// holding null counts as absent; a key of another type as present with an empty value.
struct RawConfigView {
  std::optional<std::string> distribution;
  std::optional<std::int64_t> button_mapping_version;
  std::optional<std::string> voice_button;
  std::optional<std::string> dictation_button;
  std::size_t side_button_count = 0;  // elements of button.side_buttons; 0 when absent
  bool has_translation = false;
  bool has_selected_text = false;
  bool has_screenshot = false;
};
RawConfigView ReadRawConfigView(const base::Json& file);

// Equal after trimming white space and ignoring ASCII case.
bool SameName(std::string_view a, std::string_view b);
bool STTLooksLikePreset(const STTConfig& stt, const product::STTPreset& preset);

bool MigrateLegacyKorvaluneCloudProvider(Config& config);
std::optional<std::string> InferLegacyDistribution(const Config& config);
void ApplyDistributionDefaults(Config& config, std::string_view from, std::string_view to);
bool MigrateDistribution(Config& config, const std::optional<std::string>& raw_distribution,
                         std::string_view current_distribution);
bool MigrateDomesticCustomCloudProvider(Config& config);
bool MigrateSTTProvider(Config& config);
bool NormalizeLocaleConfig(Config& config);
bool MigrateButtonMapping(Config& config, const RawConfigView& raw);
bool NormalizeButtonTiming(Config& config);

std::string NormalizeTranslationSourceLanguage(std::string_view language,
                                               std::string_view fallback);
std::string NormalizeTranslationTargetLanguage(std::string_view language,
                                               std::string_view fallback);
TranslationDirection NormalizeTranslationDirection(const TranslationDirection& direction,
                                                   const TranslationDirection& fallback);
// The translation section with every direction normalised.
TranslationConfig NormalizedTranslation(const TranslationConfig& translation);
bool NormalizeTranslationConfig(Config& config);

// Every step above, in order, over a record decoded from a file; true when any changed it.
// The legacy cloud provider's migration replaces the speech provider's.
bool MigrateLoaded(Config& config, const RawConfigView& raw, std::string_view current_distribution);

}  // namespace korvalune::config
