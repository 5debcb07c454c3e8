// The fixed table of agents this system knows: ids, display names, command names, and which
// distribution offers each. Pure functions, no state.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace korvalune::agentcatalog {

struct Definition {
  std::string_view name;  // agent id, lower-case
  std::string_view display_name;
  std::string_view binary;  // command name; empty for agents without one
  bool domestic;            // offered in the "domestic" distribution
  bool global;              // offered in every other distribution
};

// The catalog in menu and priority order.
std::span<const Definition> All();

std::string NormalizeName(std::string_view id);
bool IsDomestic(std::string_view distribution);
std::optional<Definition> Find(std::string_view normalized_id);

// The name to show for an agent id; the companion shows the build's brand name. An id the
// catalog does not know is returned unchanged.
std::string DisplayName(std::string_view id);
std::string DisplayNameWithBrand(std::string_view id, std::string_view companion_brand);

bool SupportedForDistribution(std::string_view distribution, std::string_view id);
std::vector<std::string> MenuOrderFor(std::string_view distribution);
std::vector<Definition> Discoverable();

}  // namespace korvalune::agentcatalog
