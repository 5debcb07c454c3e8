/*
 * Supplies what speech recognition needs before it connects, and the texts shown when it or typing
 * fails. RealtimeClientID keeps one random identity per installation in a file under the
 * configuration home, using the UUID helpers to read, make and write it. MavlinRealtimeCredentials
 * joins that identity with the tokens fetched through the bridge. ApplySTTSettings normalises user
 * choices into the configuration, and the remaining functions choose message texts.
 */
#include "core/voice/speech_setup.h"

#include <openssl/rand.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <optional>

#include "agent/bridge.h"
#include "base/file.h"
#include "base/format.h"
#include "base/mutex.h"
#include "base/text.h"
#include "config/paths.h"
#include "core/shared/lock_order.h"
#include "product/copy.h"
#include "product/identity.h"

namespace korvalune::core {
namespace {

using UUID = std::array<unsigned char, 16>;

// An identity file holds 37 bytes; anything much larger is not one.
constexpr std::size_t kMaxIdentityFileSize = 4096;

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The UUID forms people and other programs write: canonical ("xxxxxxxx-xxxx-xxxx-xxxx-
// xxxxxxxxxxxx"), in braces, with the "urn:uuid:" prefix, or 32 hexadecimal digits.
std::optional<UUID> ParseUUID(std::string_view s) {
  // Both wrappers leave the 36-character dashed form, so the 32-digit form is accepted only bare.
  // The prefix matches in any letter case.
  if (s.size() == 36 + 9 && base::ToLowerASCII(s.substr(0, 9)) == "urn:uuid:") {
    s.remove_prefix(9);
  } else if (s.size() == 36 + 2 && s.front() == '{' && s.back() == '}') {
    s = s.substr(1, 36);
  }
  const bool dashed = s.size() == 36;
  if (!dashed && s.size() != 32) return std::nullopt;
  if (dashed && (s[8] != '-' || s[13] != '-' || s[18] != '-' || s[23] != '-')) return std::nullopt;
  UUID out{};
  std::size_t pos = 0;
  // Sixteen bytes take 32 digits, plus four dashes when dashed, so the length check above keeps
  // every read inside the string. A dash is skipped only in the dashed form; in the bare form
  // position 8 is a digit. The pair "4f" gives 4 << 4 | 15, which is 79.
  for (unsigned char& byte : out) {
    if (dashed && (pos == 8 || pos == 13 || pos == 18 || pos == 23)) ++pos;
    const int hi = HexValue(s[pos]);
    const int lo = HexValue(s[pos + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    byte = static_cast<unsigned char>(hi << 4 | lo);
    pos += 2;
  }
  return out;
}

std::string FormatUUID(const UUID& id) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(36);
  for (std::size_t i = 0; i < id.size(); ++i) {
    // Dashes before bytes 4, 6, 8 and 10 give groups of 8, 4, 4, 4 and 12 digits, 36 characters in
    // all.
    if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
    out.push_back(kHex[id[i] >> 4]);
    out.push_back(kHex[id[i] & 0xf]);
  }
  return out;
}

base::Result<UUID> NewRandomUUID() {
  UUID id{};
  // RAND_bytes reports success only as 1; zero and negative values are both failures.
  if (RAND_bytes(id.data(), static_cast<int>(id.size())) != 1) {
    return std::unexpected(base::Error("random source unavailable"));
  }
  // The high half of the byte is replaced and the low half stays random: 0xb7 becomes 0x47.
  // RealtimeClientID accepts a stored identity only with this 4, so without the step each call
  // would make a new one.
  id[6] = static_cast<unsigned char>((id[6] & 0x0f) | 0x40);  // version 4
  id[8] = static_cast<unsigned char>((id[8] & 0x3f) | 0x80);  // RFC 4122 variant
  return id;
}

// Writes the identity in the file's place. A link there is removed first, so the new file
// takes its place rather than overwriting whatever the link points at.
base::Error WriteIdentityFile(const std::filesystem::path& path, std::string_view content) {
  struct stat st {};
  // lstat looks at the link itself, not at its target. If it fails, as when nothing is there yet,
  // the write goes ahead; a link already gone by the time of the unlink is no error either.
  if (::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode) && ::unlink(path.c_str()) != 0 &&
      errno != ENOENT) {
    return base::Error(base::Sprintf("remove link %s: %s", path.string(), std::strerror(errno)));
  }
  return base::WriteFileAtomic(path, content, 0600);
}

}  // namespace

// Returns the stored identity, or makes and stores one when the file is missing or does not hold a
// version 4 UUID. The result is in lower-case dashed form whichever accepted form the file has.
base::Result<std::string> RealtimeClientID() {
  // Connections starting together read and make the identity one at a time, so one process
  // never hands out two identities.
  static base::Mutex mu{base::LockRank::kLeaf, "RealtimeClientID"};
  base::MutexLock lock(mu);
  const std::optional<std::filesystem::path> home = config::ConfigHome();
  if (!home) {
    return std::unexpected(base::Errorf("定位 korvalune 数据目录失败: %w",
                                        base::Error("user home directory is not known")));
  }
  const std::filesystem::path path = *home / kRealtimeClientIDFile;
  base::Result<std::string> data = base::ReadFile(path, kMaxIdentityFileSize);
  // Only a missing file leads on to a new identity. Any other read error is returned, so a passing
  // failure does not replace an identity that may still be there.
  if (!data && !base::Is(data.error(), base::ErrNotExist())) {
    return std::unexpected(base::Errorf("读取实时听写安装身份失败: %w", data.error()));
  }
  if (data) {
    const std::optional<UUID> id = ParseUUID(base::TrimSpace(*data));
    // The version is the high half of byte 6. A UUID of another version counts as no identity and
    // is replaced below.
    if (id && ((*id)[6] >> 4) == 4) return FormatUUID(*id);
  }
  if (base::Result<std::filesystem::path> made = config::EnsureConfigHome(); !made) {
    return std::unexpected(base::Errorf("创建 korvalune 数据目录失败: %w", made.error()));
  }
  base::Result<UUID> fresh = NewRandomUUID();
  if (!fresh) return std::unexpected(base::Errorf("写入实时听写安装身份失败: %w", fresh.error()));
  const std::string text = FormatUUID(*fresh);
  // The identity is returned only once it is written; otherwise the caller would use one that the
  // next call could not find.
  if (base::Error err = WriteIdentityFile(path, text + "\n")) {
    return std::unexpected(base::Errorf("写入实时听写安装身份失败: %w", err));
  }
  return text;
}

base::Result<stt::RealtimeCredentials> MavlinRealtimeCredentials(
    const base::Context& ctx, const stt::DeviceIDResolver& resolver) {
  // The local identity comes first, so when it cannot be had the bridge is not asked for tokens.
  base::Result<std::string> client_id = RealtimeClientID();
  if (!client_id) return std::unexpected(client_id.error());
  base::Result<agent::MavlinRealtimeCredentials> bridge =
      agent::FetchMavlinRealtimeCredentials(ctx);
  if (!bridge) return std::unexpected(bridge.error());
  return stt::RealtimeCredentials{.access_token = std::move(bridge->access_token),
                                  .device_id = resolver ? resolver() : std::string(),
                                  .client_id = std::move(*client_id),
                                  .tenant_id = std::move(bridge->tenant_id),
                                  .stream_url = std::move(bridge->stream_url)};
}

// The key is stored as given for every provider; presets touch only the provider, endpoint, model
// and language.
void ApplySTTSettings(config::Config& cfg, std::string_view provider, std::string_view endpoint,
                      std::string_view api_key, std::string_view model) {
  config::STTConfig& stt = cfg.stt;
  stt.provider = product::NormalizeSTTProvider(provider);
  stt.endpoint = endpoint;
  stt.api_key = api_key;
  stt.model = model;
  if (stt.provider == product::kProviderCloud) {
    const product::STTPreset preset = product::DefaultSTTProviderFor("domestic");
    // When the preset names another provider, its endpoint and model replace the given ones as a
    // set, since values meant for one provider do not fit another. When it names the same one,
    // only blank values are filled, and white space alone counts as blank. The language comes from
    // the preset in both cases.
    const bool replaced = stt.provider != preset.provider;
    if (replaced) {
      stt.provider = preset.provider;
      stt.endpoint = preset.endpoint;
    } else if (base::TrimSpace(stt.endpoint).empty()) {
      stt.endpoint = preset.endpoint;
    }
    if (replaced || base::TrimSpace(stt.model).empty()) stt.model = preset.model;
    stt.language = preset.language;
    return;
  }
  // For other providers a language already configured is kept; a blank one takes the default of
  // the configured distribution.
  if (base::TrimSpace(stt.language).empty()) {
    stt.language = product::DefaultSTTProviderFor(cfg.distribution).language;
  }
}

InputFailureCopy DictationInputFailureCopy(std::string_view locale, const base::Error& err) {
  return DictationInputFailureCopy(product::Copy(locale), err);
}

InputFailureCopy DictationInputFailureCopy(const product::CopySet& copy, const base::Error& err) {
  // The choice rests on the wording of the error: a message containing "SendInput" selects the
  // elevated text. Without an error the permission text is used, and the message is not read.
  const bool elevated = err && err.Message().find("SendInput") != std::string::npos;
  return {copy.input_failed_title,
          elevated ? copy.input_failed_elevated_body : copy.input_failed_permission_body};
}

std::string STTUnavailableMessage(const config::Config& cfg) {
  return product::Copy(cfg.ui.locale).STTUnavailableMessage(cfg.stt.provider);
}

}  // namespace korvalune::core
