// The mouse's cloud device id: what the speech client and the control API are told, and the
// voice start check of the cloud recogniser.
#include "core/link/device_session.h"
#include "log/plain.h"
#include "stt/cloud_device_id.h"

namespace korvalune::core {

namespace {
// Looks up the current mouse's cloud device id and keeps the "id missing" issue in step with the
// result. ResolveCloudSTTDeviceID is the central path: it clears the issue when an id is found and
// records it when a connected mouse has none. The voice start check builds on it and shows a card
// when the id is needed but absent. Ids are redacted before they are logged.
constexpr std::string_view kAgentRecordingOwner = "korvalune:recording:agent";
}  // namespace

void DeviceSession::PrewarmCloudSTTDeviceID(device::MouseDevice* mouse) {
  if (!parts_.speech.RequiresCloudDeviceID()) return;
  std::optional<std::string> id = CloudSTTDeviceID(mouse);
  // Returns without recording an issue, since a missing id this early is no error yet.
  if (!id) return;  // the device may not have read it yet
  parts_.issues.Clear(kIssueCloudDeviceIDMissing);
  log::Printf("Korvalune Cloud STT token ready: profile=%s token=%s", MouseDeviceProfileID(mouse),
              stt::RedactCloudDeviceID(*id));
}

std::string DeviceSession::ResolveCloudSTTDeviceID(std::string_view source) {
  std::shared_ptr<device::MouseDevice> mouse = Current();
  if (std::optional<std::string> id = CloudSTTDeviceID(mouse.get())) {
    parts_.issues.Clear(kIssueCloudDeviceIDMissing);
    log::Printf("Korvalune Cloud STT token resolved: profile=%s token=%s",
                MouseDeviceProfileID(mouse.get()), stt::RedactCloudDeviceID(*id));
    return *id;
  }
  // Without a connected mouse the missing id is explained by the missing device, so no issue is
  // recorded and the caller just gets an empty string.
  if (mouse && mouse->IsConnected()) {
    parts_.issues.Record(kIssueCloudDeviceIDMissing, source, kCloudDeviceIDMissingMessage);
    log::Printf("Korvalune Cloud STT token unavailable: profile=%s connection=%s",
                MouseDeviceProfileID(mouse.get()), device::ToString(mouse->ConnectionType()));
  }
  return {};
}

std::string DeviceSession::CurrentSTTDeviceID() {
  if (!parts_.speech.RequiresCloudDeviceID()) return {};
  return ResolveCloudSTTDeviceID("stt");
}

// A plain read: unlike ResolveCloudSTTDeviceID it neither records nor clears the issue, and it
// returns the id in normalized form.
std::string DeviceSession::RuntimeCloudDeviceID() const {
  std::optional<std::string> id = CloudSTTDeviceID(Current().get());
  return id ? stt::NormalizeCloudDeviceID(*id) : std::string();
}

// Refuses a voice start only when the recogniser needs an id, a speech client exists and no id can
// be resolved. The card's owner follows the mode: the fixed agent owner, a fresh action id for a
// translation, or empty for other modes. Only a translation also sets update_active_window.
bool DeviceSession::EnsureCloudSTTDeviceIDReady(std::string_view source, VoiceRecordingMode mode) {
  if (!parts_.speech.RequiresCloudDeviceID()) return true;
  if (!parts_.speech.HasSpeechClient()) return true;
  if (!ResolveCloudSTTDeviceID(source).empty()) return true;
  std::string owner;
  if (mode == VoiceRecordingMode::kAgent) {
    owner = kAgentRecordingOwner;
  } else if (mode == VoiceRecordingMode::kVoiceTranslation) {
    owner = parts_.speech.NewTranslationActionID("voice");
  }
  ShowCloudDeviceIDMissingCard(owner, mode == VoiceRecordingMode::kVoiceTranslation);
  return false;
}

void DeviceSession::ShowCloudDeviceIDMissingCard(const std::string& owner,
                                                 bool update_active_window) {
  const product::CopySet copy = parts_.copy.Copy();
  std::shared_ptr<device::MouseDevice> mouse = Current();
  // Without a mouse the kind is kNone, so the card text can still be chosen.
  const device::ConnectionKind kind =
      mouse ? mouse->ConnectionType() : device::ConnectionKind::kNone;
  auto [title, body] = CloudDeviceIDMissingCopy(kind, copy);
  notification::CardOption card =
      notification::SimpleCard(std::move(title), std::move(body), notification::kCardError, 5);
  card.complete_owner = owner;
  card.update_active_window = update_active_window;
  ShowCard(std::move(card));
}

}  // namespace korvalune::core
