// The speech client's set-up around the builder (stt/builder.h): the credentials a realtime
// dictation session connects with, the installation identity they carry, the settings
// dialog's answer applied to the configuration, and two texts of the voice paths.
//
// Threads: any. RealtimeClientID and MavlinRealtimeCredentials run on the realtime client's
// connection worker and touch only files under the configuration home and the companion
// bridge; ApplySTTSettings changes only the record it is given (the caller holds the
// configuration lock).
#pragma once

#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "config/config.h"
#include "product/copy.h"
#include "stt/stt.h"

namespace korvalune::core {

// The installation identity file in the configuration home.
inline constexpr std::string_view kRealtimeClientIDFile = "realtime-client-id";

// The installation identity: the version-4 UUID kept in the identity file, lower-cased; a
// missing, empty, unreadable-as-UUID or other-version content is replaced by a new random one
// (file mode 0600, the configuration home made with mode 0700 when missing). A link in the
// file's place is replaced, never written through. A file that cannot be read (a FIFO, a
// folder, one too large for an identity) is an error.
base::Result<std::string> RealtimeClientID();

// The credentials of one realtime connection: the installation identity, the companion
// bridge's token, tenant and stream address, and the resolver's device id (empty without one).
base::Result<stt::RealtimeCredentials> MavlinRealtimeCredentials(
    const base::Context& ctx, const stt::DeviceIDResolver& resolver);

// The speech settings dialog's answer applied to cfg: the provider normalised; for the
// built-in cloud service its endpoint, model and language defaults; for any other a blank
// language set to the distribution's default.
void ApplySTTSettings(config::Config& cfg, std::string_view provider, std::string_view endpoint,
                      std::string_view api_key, std::string_view model);

// The "cannot type" card: its title and, by the error, the body for an elevated target
// ("SendInput" in the error) or the permission body.
struct InputFailureCopy {
  std::string title;
  std::string body;
};
InputFailureCopy DictationInputFailureCopy(std::string_view locale, const base::Error& err);
InputFailureCopy DictationInputFailureCopy(const product::CopySet& copy, const base::Error& err);

// The body of the "speech recognition is not configured" card for the configured provider.
std::string STTUnavailableMessage(const config::Config& cfg);

}  // namespace korvalune::core
