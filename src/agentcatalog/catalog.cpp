/*
 * Answers questions about agents from one constant table, whose row order is also the order of the
 * lists built from it. Find compares ids exactly, so the functions that take a raw id normalize it
 * first. An unknown id is no error: its display name is the id as given, and the distribution
 * check lets it through.
 */
#include "agentcatalog/catalog.h"

#include <array>

#include "base/text.h"
#include "product/build_identity.h"

namespace korvalune::agentcatalog {
namespace {

// Has to equal the name in the companion's row, or the brand name is never applied.
constexpr std::string_view kCompanion = "mavlin";

constexpr std::array<Definition, 10> kCatalog{{
    {"mavlin", "Mavlin", "", true, true},
    {"vessik", "Vessik", "vessik", false, false},
    {"openclaw", "OpenClaw", "openclaw", false, false},
    {"claude", "Claude Code", "claude", false, false},
    {"codex", "Codex", "codex", false, false},
    {"cursor", "Cursor", "cursor", false, false},
    {"gemini", "Gemini", "gemini", false, false},
    {"opencode", "OpenCode", "opencode", false, false},
    {"tarmund", "Tarmund", "", false, false},
    {"quenby", "Quenby", "", false, false},
}};

}  // namespace

std::span<const Definition> All() { return kCatalog; }

std::string NormalizeName(std::string_view id) { return base::NormalizeWord(id); }

bool IsDomestic(std::string_view distribution) {
  return base::EqualFoldASCII(base::TrimSpace(distribution), "domestic");
}

std::optional<Definition> Find(std::string_view normalized_id) {
  for (const Definition& d : kCatalog) {
    if (d.name == normalized_id) return d;
  }
  return std::nullopt;
}

std::string DisplayNameWithBrand(std::string_view id, std::string_view companion_brand) {
  const auto def = Find(NormalizeName(id));
  if (!def) return std::string(id);
  // An empty brand falls through to the table's display name.
  if (def->name == kCompanion && !companion_brand.empty()) return std::string(companion_brand);
  return std::string(def->display_name);
}

std::string DisplayName(std::string_view id) {
  return DisplayNameWithBrand(id, product::build::kAgentBrandName);
}

bool SupportedForDistribution(std::string_view distribution, std::string_view id) {
  const std::string name = NormalizeName(id);
  // "selvane" has no row, so without this test it would pass as an unknown id below.
  if (name.empty() || name == "selvane") return false;
  const auto def = Find(name);
  if (!def) return true;
  return IsDomestic(distribution) ? def->domestic : def->global;
}

std::vector<std::string> MenuOrderFor(std::string_view distribution) {
  std::vector<std::string> out;
  for (const Definition& d : kCatalog) {
    if (SupportedForDistribution(distribution, d.name)) out.emplace_back(d.name);
  }
  return out;
}

std::vector<Definition> Discoverable() {
  std::vector<Definition> out;
  for (const Definition& d : kCatalog) {
    // Needs both a command name and a distribution: "mavlin" is offered but has no binary, so it
    // is left out.
    if (!d.binary.empty() && (d.domestic || d.global)) out.push_back(d);
  }
  return out;
}

}  // namespace korvalune::agentcatalog
