/*
 * Brings a record decoded from an older config.json to the current form, working from the record
 * and from a RawConfigView of what the file itself held. The view is needed because the record
 * starts out as defaults, so a key the file lacks looks set there. MigrateLoaded runs the steps in
 * a fixed order: the distribution is settled first, because the speech preset and the locale are
 * derived from it. The steps edit the record in place, and their combined result makes LoadFrom
 * save the file.
 */
#include "config/migrations.h"

#include <limits>

#include "base/text.h"
#include "config/side_buttons.h"
#include "log/plain.h"

namespace korvalune::config {
namespace {

using product::STTPreset;

bool Blank(std::string_view s) { return base::TrimSpace(s).empty(); }

// The pointer refers into obj and is good only while obj lives.
const base::Json* Member(const base::Json& obj, std::string_view key) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return nullptr;
  return &*it;
}

// A wrong type gives an empty string rather than nullopt, so a numeric "distribution" takes the
// explicit branch of MigrateDistribution and nothing is inferred.
std::optional<std::string> RawString(const base::Json& obj, std::string_view key) {
  const base::Json* v = Member(obj, key);
  if (!v) return std::nullopt;
  return v->is_string() ? v->get<std::string>() : std::string();
}

// Drops the key together with the old provider, so a key entered for one service is not left
// paired with the preset's endpoint.
void SetPreset(STTConfig& stt, const STTPreset& p) {
  stt.provider = p.provider;
  stt.endpoint = p.endpoint;
  stt.model = p.model;
  stt.language = p.language;
  stt.api_key.clear();
}

bool InPresetForm(const STTConfig& stt, const STTPreset& p) {
  return SameName(stt.provider, p.provider) && stt.endpoint == p.endpoint && stt.model == p.model &&
         SameName(stt.language, p.language);
}

}  // namespace

RawConfigView ReadRawConfigView(const base::Json& file) {
  RawConfigView raw;
  raw.distribution = RawString(file, "distribution");
  if (const base::Json* button = Member(file, "button")) {
    if (const base::Json* v = Member(*button, "button_mapping_version")) {
      std::int64_t n = 0;
      // An unsigned value above the int64 maximum would not survive the conversion; it stays 0, as
      // does a fraction or a string, and so counts as older than version 5.
      if (v->is_number_integer() &&
          (v->is_number_unsigned()
               ? v->get<std::uint64_t>() <=
                     static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())
               : true)) {
        n = v->get<std::int64_t>();
      }
      raw.button_mapping_version = n;
    }
    raw.voice_button = RawString(*button, "voice_button");
    raw.dictation_button = RawString(*button, "dictation_button");
    if (const base::Json* v = Member(*button, "side_buttons"); v && v->is_array()) {
      raw.side_button_count = v->size();
    }
  }
  // A "translation" of the wrong type still counts as present, with both directions absent.
  // LoadFrom then empties those directions, and NormalizedTranslation fills them from the main
  // pair.
  if (const base::Json* t = Member(file, "translation")) {
    raw.has_translation = true;
    raw.has_selected_text = Member(*t, "selected_text") != nullptr;
    raw.has_screenshot = Member(*t, "screenshot") != nullptr;
  }
  return raw;
}

bool SameName(std::string_view a, std::string_view b) {
  return base::NormalizeWord(a) == base::NormalizeWord(b);
}

// A key of the user's own rules out a match, which protects such a setup from being replaced by a
// preset. An empty language is tolerated.
bool STTLooksLikePreset(const STTConfig& stt, const STTPreset& p) {
  return SameName(stt.provider, p.provider) && stt.api_key.empty() && stt.endpoint == p.endpoint &&
         stt.model == p.model && (stt.language.empty() || SameName(stt.language, p.language));
}

// An endpoint or language already in the record is kept; the key and the model are dropped in
// every case.
bool MigrateLegacyKorvaluneCloudProvider(Config& config) {
  STTConfig& stt = config.stt;
  if (!product::IsLegacyKorvaluneCloudSTTProvider(stt.provider)) return false;
  stt.provider = std::string(product::kProviderCloud);
  if (Blank(stt.endpoint)) stt.endpoint = product::CloudSTTEndpoint();
  stt.api_key.clear();
  stt.model.clear();
  if (Blank(stt.language)) stt.language = "zh";
  return true;
}

// The domestic signs are tested first, so provider "openai" with language "zh" gives domestic. On
// a load, values the file lacked are the running distribution's defaults and count as signs too.
std::optional<std::string> InferLegacyDistribution(const Config& config) {
  const STTConfig& stt = config.stt;
  if (product::IsLegacyKorvaluneCloudSTTProvider(stt.provider) || SameName(stt.language, "zh") ||
      SameName(config.ui.locale, "zh-CN")) {
    return std::string(product::kDistributionDomestic);
  }
  if (SameName(stt.provider, "openai") || SameName(stt.provider, "groq") ||
      SameName(stt.provider, "custom") || product::IsEnglishLocale(config.ui.locale)) {
    return std::string(product::kDistributionGlobal);
  }
  return std::nullopt;
}

void ApplyDistributionDefaults(Config& config, std::string_view from, std::string_view to) {
  // Must be decided before the language is overwritten below, since STTLooksLikePreset compares it
  // with the old distribution's preset. Without a reset the provider, endpoint, model and key
  // stay, but the language still changes.
  const bool reset = product::IsLegacyKorvaluneCloudSTTProvider(config.stt.provider) ||
                     STTLooksLikePreset(config.stt, product::DefaultSTTProviderFor(from));
  const STTPreset target = product::DefaultSTTProviderFor(to);
  config.distribution = std::string(to);
  config.ui.locale = product::DefaultLocaleFor(to);
  config.diagnostics.redact_text = product::DefaultRedactTextFor(to);
  config.stt.language = target.language;
  if (reset) SetPreset(config.stt, target);
}

// With the current distribution "global", a stored " Global " only has its spelling corrected,
// while a different name brings in the new defaults. When the file names no distribution the
// result is always true, so that the name gets written.
bool MigrateDistribution(Config& config, const std::optional<std::string>& raw_distribution,
                         std::string_view current) {
  if (raw_distribution) {
    const std::string_view from = base::TrimSpace(*raw_distribution);
    if (SameName(from, current)) {
      if (config.distribution == current) return false;
      config.distribution = std::string(current);
      return true;
    }
    ApplyDistributionDefaults(config, from, current);
    return true;
  }
  const std::optional<std::string> inferred = InferLegacyDistribution(config);
  if (inferred && !SameName(*inferred, current)) {
    ApplyDistributionDefaults(config, *inferred, current);
  } else {
    config.distribution = std::string(current);
  }
  return true;
}

// Applies only when no key is set and the endpoint is blank or already the cloud's; a custom
// endpoint elsewhere is left alone. It reads config.distribution, so the distribution must be
// settled first.
bool MigrateDomesticCustomCloudProvider(Config& config) {
  STTConfig& stt = config.stt;
  const std::string cloud = product::CloudSTTEndpoint();
  if (!SameName(config.distribution, product::kDistributionDomestic) ||
      !SameName(stt.provider, product::kProviderCustom) || !Blank(stt.api_key) ||
      !(Blank(stt.endpoint) || base::TrimSpace(stt.endpoint) == cloud)) {
    return false;
  }
  stt.provider = std::string(product::kProviderCloud);
  stt.endpoint = cloud;
  stt.model.clear();
  if (Blank(stt.language)) stt.language = "zh";
  return true;
}

bool MigrateSTTProvider(Config& config) {
  if (MigrateLegacyKorvaluneCloudProvider(config)) return true;
  if (MigrateDomesticCustomCloudProvider(config)) return true;
  const STTPreset preset = product::DefaultSTTProviderFor(config.distribution);
  // Given the first test, the second can fail only on an empty language, so this fills in the
  // preset's language and leaves a complete preset unreported.
  if (STTLooksLikePreset(config.stt, preset) && !InPresetForm(config.stt, preset)) {
    SetPreset(config.stt, preset);
    return true;
  }
  const std::string& provider = config.stt.provider;
  if (SameName(provider, "openai") || SameName(provider, "groq") ||
      SameName(provider, "openai-compatible")) {
    // With a key, only the provider name changes and the endpoint, model and key are kept; without
    // one, the distribution's preset replaces the whole setup.
    if (!config.stt.api_key.empty()) {
      config.stt.provider = std::string(product::kProviderCustom);
    } else {
      SetPreset(config.stt, preset);
    }
    return true;
  }
  return false;
}

// The locale follows the distribution alone: a different value in the file is overwritten at each
// load.
bool NormalizeLocaleConfig(Config& config) {
  std::string want = product::DefaultLocaleFor(config.distribution);
  if (config.ui.locale == want) return false;
  config.ui.locale = std::move(want);
  return true;
}

bool MigrateButtonMapping(Config& config, const RawConfigView& raw) {
  bool changed = false;
  ButtonConfig& button = config.button;
  // The raw view is tested because defaults fill the record: a file without a version would show 5
  // there but counts as 0 here. An old voice "b" with dictation "ai", "b" or absent becomes voice
  // "ai" and dictation "b".
  if (raw.button_mapping_version.value_or(0) < 5 && raw.voice_button &&
      SameName(*raw.voice_button, "b") &&
      (!raw.dictation_button || SameName(*raw.dictation_button, "ai") ||
       SameName(*raw.dictation_button, "b"))) {
    button.voice_button = "ai";
    button.dictation_button = "b";
    changed = true;
  }
  // Zero covers an absent, empty or wrong-typed list. The default gestures already in the record
  // are then replaced by ones built from the record, after the key swap above.
  if (raw.side_button_count == 0) {
    button.side_buttons = LegacySideButtonGestureConfigs(config);
    changed = true;
  } else if (NormalizeStoredSideButtonGestures(config)) {
    changed = true;
  }
  SyncLegacyButtonFieldsFromSideButtons(config);
  if (button.button_mapping_version != 5) {
    button.button_mapping_version = 5;
    changed = true;
  }
  return changed;
}

bool NormalizeButtonTiming(Config& config) {
  bool changed = false;
  std::int64_t& click = config.button.b_key_click_threshold_ms;
  std::int64_t& longpress = config.button.b_key_longpress_threshold_ms;
  if (click <= 0) {
    click = 500;
    changed = true;
  }
  // Long-press values of exactly 200 and 1000 are replaced like unset ones, whereas 350 is kept.
  if (longpress <= 0 || longpress == 200 || longpress == 1000) {
    longpress = 500;
    changed = true;
  }
  return changed;
}

std::string NormalizeTranslationSourceLanguage(std::string_view language,
                                               std::string_view fallback) {
  const std::string l = base::NormalizeWord(language);
  if (l == "zh" || l == "cn" || l == "zh-cn" || l == "cmn-hans") return "zh";
  if (l == "en" || l == "en-us") return "en";
  return std::string(fallback);
}

std::string NormalizeTranslationTargetLanguage(std::string_view language,
                                               std::string_view fallback) {
  const std::string l = base::NormalizeWord(language);
  if (l == "zh" || l == "cn" || l == "zh-cn" || l == "cmn-hans") return "zh";
  if (l == "en" || l == "en-us") return "en";
  if (l == "es" || l == "fr" || l == "ru" || l == "ug") return l;
  if (l == "ja" || l == "jp") return "ja";
  if (l == "ko" || l == "kr") return "ko";
  return std::string(fallback);
}

// The result has "zh" or "en" as source and a known target that differs from it. For {"en", "en"}
// with fallback {"zh", "en"}, the target equals the source, the fallback's target does too, and
// the last step picks "zh".
TranslationDirection NormalizeTranslationDirection(const TranslationDirection& direction,
                                                   const TranslationDirection& fallback) {
  const std::string fallback_source =
      NormalizeTranslationSourceLanguage(fallback.source_language, "zh");
  std::string source =
      NormalizeTranslationSourceLanguage(direction.source_language, fallback_source);
  // The empty fallback marks an unknown language, so that the direction's own fallback can be
  // tried next.
  std::string target = NormalizeTranslationTargetLanguage(direction.target_language, "");
  if (target.empty() || target == source) {
    target = NormalizeTranslationTargetLanguage(fallback.target_language, "");
  }
  if (target.empty() || target == source) target = source == "en" ? "zh" : "en";
  return {std::move(source), std::move(target)};
}

// The main pair is normalised first because it is the fallback for the other two: with main "en"
// to "ja", an empty screenshot direction also becomes "en" to "ja".
TranslationConfig NormalizedTranslation(const TranslationConfig& t) {
  const TranslationDirection main =
      NormalizeTranslationDirection({t.source_language, t.target_language}, {"zh", "en"});
  return {main.source_language, main.target_language,
          NormalizeTranslationDirection(t.selected_text, main),
          NormalizeTranslationDirection(t.screenshot, main)};
}

bool NormalizeTranslationConfig(Config& config) {
  TranslationConfig next = NormalizedTranslation(config.translation);
  if (next == config.translation) return false;
  config.translation = std::move(next);
  return true;
}

bool MigrateLoaded(Config& c, const RawConfigView& raw, std::string_view current_distribution) {
  // Each result goes into its own variable before they are combined; chaining the calls with ||
  // would skip the steps after the first change.
  const bool legacy = MigrateLegacyKorvaluneCloudProvider(c);
  const bool distribution = MigrateDistribution(c, raw.distribution, current_distribution);
  if (distribution) log::Printf("config distribution migrated to %s", c.distribution);
  const bool provider = !legacy && MigrateSTTProvider(c);
  const bool locale = NormalizeLocaleConfig(c);
  const bool mapping = MigrateButtonMapping(c, raw);
  const bool timing = NormalizeButtonTiming(c);
  const bool translation = NormalizeTranslationConfig(c);
  return legacy || distribution || provider || locale || mapping || timing || translation;
}

}  // namespace korvalune::config
