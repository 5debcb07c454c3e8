// Pattern rewrites shared by the redaction of logs and of feedback exports.
#pragma once

#include <re2/re2.h>

#include <functional>
#include <string>
#include <string_view>

namespace korvalune::log {

// The text with every match of re (a pattern with three groups) replaced by what fn makes of
// its groups (groups[0] is the whole match). An empty match copies one byte and moves on.
std::string ReplaceEach(std::string_view text, const RE2& re,
                        const std::function<std::string(const re2::StringPiece*)>& fn);

inline bool IsQuote(char c) { return c == '"' || c == '\''; }

}  // namespace korvalune::log
