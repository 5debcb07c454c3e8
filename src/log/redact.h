// Secrets kept out of what this program writes: the values it holds (tokens, keys) are
// replaced wherever they appear, and texts from outside (log exports, a peer's error) also have
// credentials masked by their shape.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace korvalune::log {

inline constexpr std::string_view kRedacted = "[REDACTED]";
// Shorter values are not held: they would mask ordinary words.
inline constexpr std::size_t kMinSecretBytes = 8;
// The most of a peer's text that is quoted in an error, a log line, a slot or a card.
inline constexpr std::size_t kMaxQuotedPeerBytes = 1024;

// Holds a secret of this process (trimmed; ignored when shorter than kMinSecretBytes) for the
// rest of its life: every log line written from now on, every export and every quoted peer
// text has it replaced. Called where a secret is read or made.
void HoldSecret(std::string_view value);

// True when a held secret appears in the text.
bool HeldSecretIn(std::string_view text);
// The text with every held secret replaced by kRedacted.
std::string RedactHeldSecrets(std::string_view text);

// The held secrets, then credentials by shape: authorization headers and bearer tokens,
// cookies, user information in URLs, credential query parameters, members and assignments
// named like credentials (escaped JSON included), bare API keys, JSON web tokens and private
// key blocks.
std::string RedactCredentials(std::string_view text);

// A peer's text as it may be quoted: redacted, then cut to kMaxQuotedPeerBytes on a character
// boundary with "...(共 N 字节)" after it. total is the size of the whole text when only its
// start is given; read_limit, when set, says reading stopped at that many bytes
// ("...(超过 N 字节)"). A secret the cut splits loses its kept start as well.
std::string QuotedPeerText(std::string_view body, std::size_t total = 0,
                           std::optional<std::size_t> read_limit = std::nullopt);

}  // namespace korvalune::log
