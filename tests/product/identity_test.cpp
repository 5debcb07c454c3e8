/*
 * Checks how raw build settings (product, brand, distribution) and provider or locale names turn
 * into the values the program uses. The functions ending in For take the setting as an argument,
 * so one build can test spellings it wasn't compiled with. The last test then ties the versions
 * without arguments to the same rules, applied to this build's own constants.
 */
#include "product/identity.h"

#include <gtest/gtest.h>

#include "product/build_identity.h"

namespace korvalune::product {
namespace {

// Only "korvalune", trimmed and in any case, selects that edition, and its name ignores the brand.
// Anything else, even the near miss "korvaluna", becomes korvalune-m, named by its trimmed brand
// or "Mavlin" when that is blank. The ideographic space U+3000 counts as blank too.
TEST(Identity, EditionAndAppName) {
  struct Case {
    const char* product;
    const char* brand;
    const char* edition;
    const char* app;
  } cases[] = {
      {"korvalune", "Norvessa", "korvalune", "Korvalune"},
      {" Korvalune ", "", "korvalune", "Korvalune"},
      {"KORVALUNE", "Norvessa", "korvalune", "Korvalune"},
      {"korvalune-m", "Norvessa", "korvalune-m", "Norvessa"},
      {"korvalune-m", " Norvessa ", "korvalune-m", "Norvessa"},
      {"", "", "korvalune-m", "Mavlin"},
      {"korvaluna", "  ", "korvalune-m", "Mavlin"},
      {"x", "\u3000", "korvalune-m", "Mavlin"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.product) + "/" + c.brand);
    EXPECT_EQ(CurrentProductFor(c.product), c.edition);
    EXPECT_EQ(AppNameFor(c.product, c.brand), c.app);
  }
}

// An empty or misspelt value falls to global, and so to redaction being on: "domestik" must not
// turn it off.
TEST(Identity, DistributionDefaults) {
  struct Case {
    const char* value;
    const char* distribution;
    const char* locale;
    bool redact;
  } cases[] = {
      {"domestic", "domestic", "zh-CN", false}, {" Domestic ", "domestic", "zh-CN", false},
      {"global", "global", "en-US", true},      {"", "global", "en-US", true},
      {"domestik", "global", "en-US", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(CurrentDistributionFor(c.value), c.distribution);
    EXPECT_EQ(DefaultLocaleFor(c.value), c.locale);
    EXPECT_EQ(DefaultRedactTextFor(c.value), c.redact);
  }
}

TEST(Identity, STTPresets) {
  const STTPreset domestic = DefaultSTTProviderFor(" DOMESTIC ");
  EXPECT_EQ(domestic.provider, "lumenvale-cloud");
  EXPECT_TRUE(domestic.endpoint.starts_with("https://"));
  EXPECT_TRUE(domestic.endpoint.ends_with("/app-api/keyboard/audio/transcriptions"));
  // The preset and the separate accessor must name the same endpoint.
  EXPECT_EQ(domestic.endpoint, CloudSTTEndpoint());
  EXPECT_EQ(domestic.model, "");
  EXPECT_EQ(domestic.language, "zh");
  for (const char* d : {"global", ""}) {
    const STTPreset p = DefaultSTTProviderFor(d);
    EXPECT_EQ(p.provider, "custom");
    EXPECT_EQ(p.endpoint, "");
    EXPECT_EQ(p.model, "");
    EXPECT_EQ(p.language, "en");
  }
}

// The legacy flag is judged on the name as given, not on its normalised form: "lumenvale-cloud" is
// built in but not legacy, while " Lumenvale " is both. Other names are just trimmed and
// lowercased.
TEST(Identity, ProviderNames) {
  struct Case {
    const char* in;
    const char* normalized;
    bool legacy;
    bool built_in;
  } cases[] = {
      {" Lumenvale ", "lumenvale-cloud", true, true},
      {"KORVALUNE-CLOUD", "lumenvale-cloud", true, true},
      {"lumenvale-cloud", "lumenvale-cloud", false, true},
      {" Custom ", "custom", false, false},
      {"", "", false, false},
      {"OpenAI", "openai", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(NormalizeSTTProvider(c.in), c.normalized);
    EXPECT_EQ(IsLegacyKorvaluneCloudSTTProvider(c.in), c.legacy);
    EXPECT_EQ(IsBuiltInSTTProvider(c.in), c.built_in);
  }
}

// The language must be exactly "en", alone or followed by a hyphen; "en-" passes with nothing
// after it, while "eng" and "en_US" don't.
TEST(Identity, EnglishLocale) {
  for (const char* yes : {"en", "EN", " en-GB ", "en-us", "en-"})
    EXPECT_TRUE(IsEnglishLocale(yes)) << yes;
  for (const char* no : {"en_US", "eng", "english", "", "zh-CN", "fr-en"}) {
    EXPECT_FALSE(IsEnglishLocale(no)) << no;
  }
}

TEST(Identity, RedactedTextCountsCharacters) {
  EXPECT_EQ(RedactedText("你好"), "[redacted 2 chars]");
  EXPECT_EQ(RedactedText(""), "[redacted 0 chars]");
  // Characters are counted, not bytes: the emoji takes four bytes and counts once, and the invalid
  // byte \xff counts as one, giving 3.
  EXPECT_EQ(RedactedText("a😀\xff"), "[redacted 3 chars]");
}

// Expected values are derived from the build constants, so this passes for either edition.
TEST(Identity, ThisBuild) {
  EXPECT_EQ(CurrentProduct(), CurrentProductFor(build::kProduct));
  EXPECT_EQ(BundlesMavlin(), CurrentProduct() == "korvalune-m");
  EXPECT_EQ(AppName(), AppNameFor(build::kProduct, build::kBrandName));
  EXPECT_EQ(AgentMenuOrderFor("domestic"), std::vector<std::string>{"mavlin"});
  EXPECT_EQ(AgentPriorityFor("global"), std::vector<std::string>{"mavlin"});
  EXPECT_FALSE(AgentSupportedForDistribution("global", "codex"));
  EXPECT_TRUE(AgentSupportedForDistribution("global", "mavlin"));
}

}  // namespace
}  // namespace korvalune::product
