// JSON with declared key order and the encoding rules of the files and peers we share data
// with: two-space indent, '<' '>' '&' and U+2028/U+2029 escaped, invalid UTF-8 replaced.
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "base/error.h"

namespace korvalune::base {

using Json = nlohmann::ordered_json;

// Encodes v; indent < 0 gives the compact form. Never throws.
std::string EncodeJSON(const Json& v, int indent = -1);

// Parses one JSON document; an error (never an exception) for anything that is not one.
Result<Json> DecodeJSON(std::string_view text);

// Typed reads that keep the fallback for a missing or wrong-typed member.
std::string JsonString(const Json& obj, std::string_view key, std::string fallback = {});
bool JsonBool(const Json& obj, std::string_view key, bool fallback);
std::int64_t JsonInt(const Json& obj, std::string_view key, std::int64_t fallback);

}  // namespace korvalune::base
