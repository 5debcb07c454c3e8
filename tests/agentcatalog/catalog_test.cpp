/*
 * Pins down how agent ids are matched and which agents are on offer. Ids match whatever their case
 * or surrounding spaces, and mavlin alone takes the brand name and fills the menu for each
 * distribution tried.
 */
#include "agentcatalog/catalog.h"

#include <gtest/gtest.h>

namespace korvalune::agentcatalog {
namespace {

TEST(AgentCatalog, DisplayName) {
  EXPECT_EQ(DisplayName("  CODEX "), "Codex");
  EXPECT_EQ(DisplayName("claude"), "Claude Code");
  EXPECT_EQ(DisplayName(" Unknown-Agent "), " Unknown-Agent ") << "unknown ids come back unchanged";
  EXPECT_EQ(DisplayNameWithBrand("mavlin", "Norvessa"), "Norvessa");
  // An empty brand falls back to the catalog's own name.
  EXPECT_EQ(DisplayNameWithBrand(" Mavlin", ""), "Mavlin");
  EXPECT_EQ(DisplayNameWithBrand("codex", "Norvessa"), "Codex")
      << "the brand names only the companion";
}

TEST(AgentCatalog, SupportedForDistribution) {
  struct Case {
    const char* distribution;
    const char* id;
    bool want;
  } cases[] = {
      {"domestic", "", false},
      {"global", "  ", false},
      {"domestic", "selvane", false},
      {"global", " SELVANE ", false},
      {"domestic", "codex", false},
      {"global", "codex", false},
      {" Domestic ", " MAVLIN ", true},
      {"global", "mavlin", true},
      {"", "mavlin", true},
      {"mars", "mavlin", true},
      {"domestic", "my-own-agent", true},
      {"global", "gemini", false},
  };
  // Blank ids and codex are refused, while my-own-agent passes. Absence from the catalog does not
  // settle it: selvane is refused although Find has no entry for it. An empty or unknown
  // distribution still offers mavlin.
  for (const auto& c : cases) {
    EXPECT_EQ(SupportedForDistribution(c.distribution, c.id), c.want)
        << c.distribution << " / " << c.id;
  }
}

TEST(AgentCatalog, MenuOrderAndDiscovery) {
  for (const char* d : {"domestic", "global", "", "other"}) {
    EXPECT_EQ(MenuOrderFor(d), std::vector<std::string>{"mavlin"}) << d;
  }
  EXPECT_TRUE(Discoverable().empty());
  // Asserted, not expected, because front() and back() on an empty list are undefined.
  ASSERT_EQ(All().size(), 10u);
  EXPECT_EQ(All().front().name, "mavlin");
  EXPECT_EQ(All().back().name, "quenby");
  EXPECT_FALSE(Find("selvane").has_value());
  EXPECT_EQ(Find("opencode")->binary, "opencode");
}

}  // namespace
}  // namespace korvalune::agentcatalog
