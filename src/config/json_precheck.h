// A pass over configuration text before the JSON parser sees it.
#pragma once

#include <string>
#include <string_view>

namespace korvalune::config {

// A number beyond a double's range is well-formed JSON that the parser refuses and no setting
// can hold: each such number is rewritten to zero, so that the file reads like any other
// instead of being set aside as broken. Everything else, strings included, is unchanged.
std::string ParsableJSON(std::string_view text);

}  // namespace korvalune::config
