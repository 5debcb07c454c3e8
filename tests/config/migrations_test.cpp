/*
 * Pins down how a loaded config is repaired and moved between distributions. Table rows feed one
 * input each through a normalizer or classifier and compare the whole result, while the section
 * and distribution tests mutate a Config in place and then check its fields. The in-place
 * normalizers also return whether they changed anything.
 */
#include "config/migrations.h"

#include <gtest/gtest.h>

namespace korvalune::config {
namespace {

TEST(TranslationLanguages, Directions) {
  struct Case {
    TranslationDirection in, fallback, want;
  };
  // On a collision the source wins and the target moves: en>en becomes en>zh, and cn>zh-CN becomes
  // zh>en. In ja>ja the source is what gives way, to the fallback's zh. Unusable fallbacks end in
  // built-in values, so fr with fallback xx gives zh.
  const Case cases[] = {
      {{"ja", "ja"}, {"zh", "en"}, {"zh", "ja"}},
      {{"en", "en"}, {"zh", "en"}, {"en", "zh"}},
      {{"cmn-hans", "jp"}, {"zh", "en"}, {"zh", "ja"}},
      {{" EN-US ", "KR"}, {"zh", "en"}, {"en", "ko"}},
      {{"", ""}, {"en", "fr"}, {"en", "fr"}},
      {{"", "zh"}, {"en", "fr"}, {"en", "zh"}},
      {{"", "en"}, {"en", "en"}, {"en", "zh"}},
      {{"fr", "ug"}, {"xx", "yy"}, {"zh", "ug"}},
      {{"cn", "zh-CN"}, {"zh", "xx"}, {"zh", "en"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in.source_language + ">" + c.in.target_language);
    EXPECT_EQ(NormalizeTranslationDirection(c.in, c.fallback), c.want);
  }
  EXPECT_EQ(NormalizeTranslationTargetLanguage("RU", ""), "ru");
  // The single-language helper hands its fallback back as given, unlike the direction normalizer,
  // which replaced xx with zh.
  EXPECT_EQ(NormalizeTranslationSourceLanguage("ru", "zz"), "zz");
}

TEST(TranslationLanguages, SectionFollowsItsMainDirection) {
  Config c;
  // The main en>en is settled first as en>zh; the blank nested pair then inherits that, while
  // zh>zh is repaired on its own to zh>en.
  c.translation = {"en", "en", {"", ""}, {"zh", "zh"}};
  EXPECT_TRUE(NormalizeTranslationConfig(c));
  EXPECT_EQ(c.translation, (TranslationConfig{"en", "zh", {"en", "zh"}, {"zh", "en"}}));
  // A second pass must find nothing to change, so normalization is idempotent.
  EXPECT_FALSE(NormalizeTranslationConfig(c));
}

TEST(SpeechPresets, LooksLikePreset) {
  const product::STTPreset global = product::DefaultSTTProviderFor("global");
  struct Case {
    STTConfig stt;
    bool want;
  };
  // Provider ignores case and padding, and a blank language still matches, but zh differs from the
  // global preset.
  const Case cases[] = {
      {{"custom", "", "", "", "en"}, true},   {{" CUSTOM ", "", "", "", ""}, true},
      {{"custom", "", " ", "", "en"}, false},  // any key counts
      {{"custom", " ", "", "", "en"}, false},  // endpoints compare exactly
      {{"custom", "", "", "", "zh"}, false},  {{"openai", "", "", "", "en"}, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(STTLooksLikePreset(c.stt, global), c.want) << c.stt.provider << "/" << c.stt.api_key;
  }
}

TEST(Distribution, Inference) {
  struct Case {
    std::string provider, language, locale;
    std::optional<std::string> want;
  };
  // Rows show precedence: the first provider and the ZH language both outweigh an en-US locale.
  // With ja undecided, en-GB gives global, and fr-FR leaves no answer.
  const Case cases[] = {
      {"korvalune-cloud", "en", "en-US", "domestic"}, {"custom", " ZH ", "en-US", "domestic"},
      {"custom", "en", "zh-cn", "domestic"},          {"Groq", "en", "", "global"},
      {"whisper", "ja", "en-GB", "global"},           {"whisper", "ja", "fr-FR", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.provider + "/" + c.language + "/" + c.locale);
    Config config;
    config.stt.provider = c.provider;
    config.stt.language = c.language;
    config.ui.locale = c.locale;
    EXPECT_EQ(InferLegacyDistribution(config), c.want);
  }
}

TEST(Distribution, OwnServiceKeepsEverythingButTheLanguage) {
  Config c = DefaultConfigFor("domestic");
  c.stt = {"custom", "https://api.example.com", "sk", "m", "zh"};
  ApplyDistributionDefaults(c, "domestic", "global");
  // Only the last field, the language, moves from zh to en.
  EXPECT_EQ(c.stt, (STTConfig{"custom", "https://api.example.com", "sk", "m", "en"}));
  EXPECT_EQ(c.ui.locale, "en-US");
  EXPECT_TRUE(c.diagnostics.redact_text);
  EXPECT_EQ(c.distribution, "global");
}

TEST(ButtonTiming, Thresholds) {
  struct Case {
    std::int64_t click, longpress, want_click, want_longpress;
    bool changed;
  };
  // Each bad value falls back to 500 separately. A long press of 300 survives beside a click reset
  // to 500, so it may end up below the click threshold.
  const Case cases[] = {{500, 500, 500, 500, false}, {0, 1000, 500, 500, true},
                        {-5, 300, 500, 300, true},   {250, 200, 250, 500, true},
                        {250, -1, 250, 500, true},   {700, 800, 700, 800, false}};
  for (const Case& c : cases) {
    Config config;
    config.button.b_key_click_threshold_ms = c.click;
    config.button.b_key_longpress_threshold_ms = c.longpress;
    EXPECT_EQ(NormalizeButtonTiming(config), c.changed);
    EXPECT_EQ(config.button.b_key_click_threshold_ms, c.want_click);
    EXPECT_EQ(config.button.b_key_longpress_threshold_ms, c.want_longpress);
  }
}

}  // namespace
}  // namespace korvalune::config
