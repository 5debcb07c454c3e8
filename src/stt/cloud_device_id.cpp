/*
 * Pads device ids to a fixed width and masks them for logging with a keyed hash. The key is shared
 * by the whole process, so equal ids mask alike within one run but not across runs.
 */
#include "stt/cloud_device_id.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>
#include <sys/random.h>

#include <array>
#include <mutex>
#include <optional>

#include "base/text.h"
#include "log/plain.h"

namespace korvalune::stt {
namespace {

constexpr std::size_t kIDLength = 32;

using Key = std::array<unsigned char, 32>;

std::optional<Key> DrawKey() {
  Key key{};
  for (int attempt = 0; attempt < 3; ++attempt) {
    if (RAND_bytes(key.data(), static_cast<int>(key.size())) == 1) return key;
    // Tried when RAND_bytes fails; a short read counts as a failure too.
    if (getrandom(key.data(), key.size(), 0) == static_cast<ssize_t>(key.size())) return key;
  }
  return std::nullopt;
}

const std::optional<Key>& ProcessKey() {
  static std::once_flag once;
  static std::optional<Key> key;
  // Runs once even when threads race, and a failed draw is not retried later.
  std::call_once(once, [] {
    key = DrawKey();
    if (!key) log::Printf("云端设备 ID 脱敏密钥生成失败，设备 ID 将以占位符记录");
  });
  return key;
}

}  // namespace

std::string NormalizeCloudDeviceID(std::string_view id) {
  const std::string_view trimmed = base::TrimSpace(id);
  if (trimmed.empty()) return {};
  std::string out;
  // Lengths count bytes: "abc" gets 29 zeros in front.
  if (trimmed.size() < kIDLength) out.assign(kIDLength - trimmed.size(), '0');
  out.append(trimmed);
  return out;
}

std::string redactCloudDeviceIDWithKey(std::span<const unsigned char> key, std::string_view id) {
  // Normalising first makes an id and its padded form mask alike.
  const std::string normalized = NormalizeCloudDeviceID(id);
  if (normalized.empty()) return {};
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int mac_len = 0;
  if (HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
           reinterpret_cast<const unsigned char*>(normalized.data()), normalized.size(), mac,
           &mac_len) == nullptr ||
      mac_len < 4) {
    return "****#????????";
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "****#";
  // Four bytes give eight digits, high half first: 0xa7 becomes "a7".
  for (int i = 0; i < 4; ++i) {
    out.push_back(kHex[mac[i] >> 4]);
    out.push_back(kHex[mac[i] & 15]);
  }
  return out;
}

std::string RedactCloudDeviceID(std::string_view id) {
  // Tested first, so a blank id never draws the key.
  if (NormalizeCloudDeviceID(id).empty()) return {};
  const auto& key = ProcessKey();
  if (!key) return "****#????????";
  return redactCloudDeviceIDWithKey(*key, id);
}

}  // namespace korvalune::stt
