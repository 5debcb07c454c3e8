/*
 * Assembles the runtime status snapshot and turns it into JSON. BuildRuntimeStatus first
 * reconciles permissions, then formats the current device's health and derives the top-level
 * readiness, link and voice fields from that formatted record, and last adds the details that the
 * source can supply. ToJson then writes the finished record. No state is kept between calls, so
 * each snapshot depends only on its arguments, the source's answers and the clock.
 */
#include "core/app/runtime_status.h"

#include "base/text.h"
#include "base/timefmt.h"
#include "platform/system_info.h"
#include "stt/cloud_device_id.h"

namespace korvalune::core {
namespace {

bool SupportsVoice(device::MouseDevice& device) {
  auto* pcm = dynamic_cast<device::PCMVoiceCaptureDevice*>(&device);
  // Having the capture interface is not enough: the device must also report that it supports
  // capture.
  return pcm != nullptr && pcm->SupportsPCMVoiceCapture();
}

std::string ConnectionWord(device::ConnectionKind kind) {
  switch (kind) {
    case device::ConnectionKind::kBLE:
      return "ble";
    case device::ConnectionKind::kDongle24G:
      return "24g";
    default:
      return "none";
  }
}

std::string ConnectionLabel(device::ConnectionKind kind) {
  switch (kind) {
    case device::ConnectionKind::kBLE:
      return "蓝牙";
    case device::ConnectionKind::kDongle24G:
      return "2.4G";
    default:
      return "未连接";
  }
}

base::Json InputPipeline() {
  base::Json j = base::Json::object();
  j["schemaVersion"] = 2;
  // The platform is the one value here taken from the running system; the rest are constants.
  j["platform"] = std::string(platform::RunningSystem().os);
  j["buttonSource"] = "command_ble";
  j["voiceCapture"] = "command_ble_pcm";
  j["textCommit"] = "accessibility";
  j["systemMicFallbackEnabled"] = false;
  return j;
}

}  // namespace

std::string FormatRuntimeTime(base::WallTime t) {
  // The zero time means "never happened" and becomes an empty string, which lets callers leave the
  // key out.
  if (t == base::WallTime{}) return {};
  return base::FormatRFC3339Nano(t);
}

std::string RuntimeBuildVersionState(std::string_view version) {
  const std::string_view v = base::TrimSpace(version);
  // The whole trimmed text must be "dev": " dev " is unidentified, while "dev-dirty" goes on to
  // the next test and is dirty.
  if (v.empty() || v == "dev") return "unidentified";
  if (version.find("dirty") != std::string_view::npos) return "dirty";
  return "identified";
}

base::Json FormatRuntimeDeviceHealth(const device::DeviceHealth& h,
                                     const std::function<std::string(std::string_view)>& redact) {
  base::Json j = base::Json::object();
  j["connectionType"] = ConnectionWord(h.connection_type);
  const auto mask = [&](std::string_view id) {
    // An empty redact function selects the cloud device id masking, so neither id is written
    // without passing through a mask.
    return redact ? redact(id) : stt::RedactCloudDeviceID(id);
  };
  if (std::string id = mask(h.device_id); !id.empty()) j["deviceId"] = id;
  if (std::string id = mask(h.cloud_device_id); !id.empty()) j["cloudDeviceId"] = id;
  // A battery level is served only over BLE with the transport ready and a value from 0 to 100
  // inclusive; a reading of 101, or any reading from a dongle, leaves the key out.
  if (h.connection_type == device::ConnectionKind::kBLE && h.transport_ready && h.battery_level &&
      *h.battery_level >= 0 && *h.battery_level <= 100) {
    j["batteryLevel"] = *h.battery_level;
  }
  j["transportReady"] = h.transport_ready;
  // A ready transport with ready buttons counts as a ready receiver even when receiver_ready
  // itself is false.
  j["receiverReady"] = h.receiver_ready || (h.transport_ready && h.button_ready);
  std::string link = h.physical_link;
  // Any other word, the empty one included, is replaced: "unknown" if the transport is ready,
  // "offline" if not. "online" is thus served only when the device reported it.
  if (link != "online" && link != "offline" && link != "unknown") {
    link = h.transport_ready ? "unknown" : "offline";
  }
  j["physicalLink"] = link;
  j["buttonReady"] = h.button_ready;
  j["audioReady"] = h.audio_ready;
  for (auto [key, t] : {std::pair{"lastVerifiedMouseInputAt", h.last_verified_mouse_input_at},
                        {"lastButtonEventAt", h.last_button_event_at},
                        {"lastAudioAt", h.last_audio_at},
                        {"lastCallbackRefreshAt", h.last_callback_refresh_at}}) {
    if (std::string text = FormatRuntimeTime(t); !text.empty()) j[key] = text;
  }
  j["recoveryState"] = h.recovery_state;
  if (!h.details.empty()) {
    base::Json details = base::Json::object();
    for (const auto& [k, v] : h.details) details[k] = v;  // std::map: already in key order
    j["details"] = std::move(details);
  }
  return j;
}

base::Json ToJson(const RuntimeStatus& s) {
  base::Json j = base::Json::object();
  // The plain fields are written even at their defaults; deviceHealth and details appear only when
  // they hold something.
  j["running"] = s.running;
  j["connected"] = s.connected;
  j["receiverReady"] = s.receiver_ready;
  j["physicalLink"] = s.physical_link;
  j["readiness"] = s.readiness;
  j["connectionType"] = s.connection_type;
  j["supportsVoice"] = s.supports_voice;
  j["version"] = s.version;
  j["lastSeenAt"] = s.last_seen_at;
  j["inputPipeline"] = InputPipeline();
  if (s.device_health) j["deviceHealth"] = *s.device_health;
  if (!s.details.empty()) {
    base::Json d = base::Json::object();
    for (const auto& [k, v] : s.details) d[k] = v;
    j["details"] = std::move(d);
  }
  return j;
}

RuntimeStatus BuildRuntimeStatus(const RuntimeStatusSource* source, std::string_view version,
                                 base::WallTime last_seen_at, const base::Clock& clock) {
  RuntimeStatus s;
  if (last_seen_at == base::WallTime{}) last_seen_at = clock.WallNow();
  s.version = std::string(version);
  s.last_seen_at = base::FormatRFC3339Nano(last_seen_at);
  // Without a runtime, the version and time are already set and the other fields keep their
  // defaults, so running stays false.
  if (source == nullptr) return s;
  s.running = true;
  s.details["buildVersionState"] = RuntimeBuildVersionState(version);
  PermissionRegistry* const permissions = source->Permissions();
  if (permissions) permissions->Reconcile();

  if (std::shared_ptr<device::MouseDevice> device = source->CurrentDevice()) {
    // Health is read from the device once and the fields below come from its formatted form, so
    // they include the receiver and link fallbacks and agree with deviceHealth. The keys read here
    // are ones the formatter writes unconditionally; renaming one there means changing it here
    // too.
    const base::Json health =
        FormatRuntimeDeviceHealth(RuntimeDeviceHealth(*device),
                                  [source](std::string_view id) { return source->RedactId(id); });
    const bool transport_ready = health["transportReady"].get<bool>();
    const std::string recovery = health["recoveryState"].get<std::string>();
    // A blocked permission is tested first because it outranks the transport: with the transport
    // down as well, the answer is still "permission_blocked". Otherwise no transport gives
    // "disconnected", and a ready transport without ready buttons gives "recovering".
    if (recovery == "permission_blocked") {
      s.readiness = "permission_blocked";
    } else if (!transport_ready) {
      s.readiness = "disconnected";
    } else {
      s.readiness = health["buttonReady"].get<bool>() ? "ready" : "recovering";
    }
    s.receiver_ready = health["receiverReady"].get<bool>();
    s.physical_link = health["physicalLink"].get<std::string>();
    // Only a reported "online" counts. A ready transport with no link word gives "unknown", so
    // connected can be false while readiness is "ready".
    s.connected = s.physical_link == "online";
    // The top-level type stays "none" until the transport is ready, although deviceHealth and
    // connectionLabel still name the device's kind.
    if (transport_ready) s.connection_type = health["connectionType"].get<std::string>();
    // Voice support is asked for only once the receiver is ready; before that it reads false.
    if (s.receiver_ready) s.supports_voice = SupportsVoice(*device);
    s.device_health = health;
    s.details["connectionLabel"] = ConnectionLabel(device->ConnectionType());
  } else {
    // With no device the link and connection fields keep their defaults; only the readiness word
    // is the source's to choose.
    s.readiness = source->NoDeviceReadiness();
  }

  if (std::optional<RuntimeStatusSource::ConfigFacts> c = source->Config()) {
    s.details["distribution"] = std::move(c->distribution);
    s.details["locale"] = std::move(c->locale);
  }
  if (std::optional<RuntimeStatusSource::AgentFacts> a = source->Agents()) {
    s.details["defaultAgent"] = std::move(a->default_agent);
    s.details["registeredAgents"] = base::Json(a->registered);  // [] when none
    s.details["activeTaskSlotId"] = std::move(a->active_task_slot_id);
  }
  if (permissions) {
    const auto states = permissions->States();
    // Empty states and empty issues each leave their own key out, so a client must treat a missing
    // key as "none".
    if (!states.empty()) {
      base::Json j = base::Json::object();
      for (const auto& [kind, state] : states) j[kind] = ToJson(state);
      s.details["permissionStates"] = std::move(j);
    }
    const auto issues = permissions->Issues();
    if (!issues.empty()) {
      base::Json j = base::Json::array();
      for (const auto& issue : issues) j.push_back(ToJson(issue));
      s.details["permissionIssues"] = std::move(j);
    }
  }
  // An answer that is not an array is left out just like an empty list.
  if (base::Json issues = source->DeviceIssues(); issues.is_array() && !issues.empty()) {
    s.details["deviceIssues"] = std::move(issues);
  }
  if (std::optional<base::Json> target = source->VoiceTarget()) {
    s.details["voiceTarget"] = std::move(*target);
  }
  return s;
}

}  // namespace korvalune::core
