// The mouse's cloud device id: the normalised form sent to the cloud services and the masked
// form that is the only one written to logs, status records and feedback files.
#pragma once

#include <span>
#include <string>
#include <string_view>

namespace korvalune::stt {

// Trimmed of white space and left-padded with "0" to 32 characters; an id of 32 characters
// or more is kept whole; a blank id gives "".
std::string NormalizeCloudDeviceID(std::string_view id);

// "****#" and the first 4 bytes of HMAC-SHA256(per-process key, normalised id) in lower-case
// hex: 13 characters. A blank id gives "". The key is 32 random bytes drawn on first use and
// held only in memory; when the system cannot supply them, every id masks to "****#????????".
std::string RedactCloudDeviceID(std::string_view id);

// The masking under a given key.
std::string redactCloudDeviceIDWithKey(std::span<const unsigned char> key, std::string_view id);

}  // namespace korvalune::stt
