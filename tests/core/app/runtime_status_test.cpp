/*
 * Checks the runtime status record by comparing its encoded JSON, mostly whole, so a changed
 * value, a reordered key or a field that newly appears or vanishes fails a test. Each test with a
 * runtime fills the public fields of a FakeStatusSource, passes it to BuildRuntimeStatus with a
 * version and a fixed time, and turns the result into text through ToJson. The device cases vary
 * the mouse's readiness record and check both the summary fields and the nested health object
 * derived from it. The last test covers the time format and the build state words on their own.
 */
#include "core/app/runtime_status.h"

#include <gtest/gtest.h>
#include <sys/utsname.h>

#include <functional>
#include <optional>

#include "base/json.h"
#include "base/text.h"
#include "device/testing/fake_mouse.h"
#include "stt/cloud_device_id.h"

namespace korvalune::core {
namespace {

using device::ConnectionKind;
using namespace std::chrono_literals;

// 2024-03-01T08:00:00.5Z
const base::WallTime kSeen = base::WallTime{} + std::chrono::seconds(1709280000) + 500ms;

// Serves as the source's redactor and also builds the expected text, with the same key on both
// sides. The device test therefore pins that the id goes through RedactId, not what a masked id
// looks like.
std::string Masked(std::string_view id) {
  static const unsigned char key[32] = {1, 2, 3};
  return stt::redactCloudDeviceIDWithKey(key, id);
}

// A mouse that offers its readiness record and the voice capture (supported or not).
std::shared_ptr<device::MouseDevice> RecordMouse(device::DeviceHealth health, bool voice) {
  // The mouse has the voice capture type whatever `voice` says, so a case without voice differs
  // only in the option. The record is taken by value: a caller's copy stays intact after the move.
  return std::make_shared<test::WithHealth<test::WithVoiceCapture<test::FakeMouse>>>(
      test::FakeMouse::Options{.health = std::move(health), .voice = voice});
}

// A runtime as a test sets it up: by default one with no mouse and without a configuration,
// agents or permission registry, masking ids the process-wide way.
class FakeStatusSource final : public RuntimeStatusSource {
 public:
  std::shared_ptr<device::MouseDevice> device;
  // Becomes the readiness word only while `device` is null.
  std::string no_device_readiness = "disconnected";
  // Left unset, the details carry neither "distribution" nor "locale".
  std::optional<ConfigFacts> config;
  // Unset and empty differ: unset leaves the agent keys out of the details, while a default
  // AgentFacts serves empty strings and an empty "registeredAgents" list.
  std::optional<AgentFacts> agents;
  // Borrowed, not owned: the registry has to outlive the source's use. Null leaves out the
  // permission keys.
  PermissionRegistry* permissions = nullptr;
  // An empty array is not served as an empty "deviceIssues"; the key is left out.
  base::Json device_issues = base::Json::array();
  std::optional<base::Json> voice_target;
  // Held as a function so that a test can swap in its own masking. It must not be left empty,
  // since calling an empty std::function throws.
  std::function<std::string(std::string_view)> redact = stt::RedactCloudDeviceID;

  std::shared_ptr<device::MouseDevice> CurrentDevice() const override { return device; }
  std::string NoDeviceReadiness() const override { return no_device_readiness; }
  std::optional<ConfigFacts> Config() const override { return config; }
  std::optional<AgentFacts> Agents() const override { return agents; }
  PermissionRegistry* Permissions() const override { return permissions; }
  base::Json DeviceIssues() const override { return device_issues; }
  std::optional<base::Json> VoiceTarget() const override { return voice_target; }
  std::string RedactId(std::string_view id) const override { return redact(id); }
};

// Comparing text rather than JSON values makes the order of the keys part of what is checked.
std::string Encode(const RuntimeStatus& s) { return base::EncodeJSON(ToJson(s)); }

// The system's name as the kernel gives it, lower-cased ("linux").
std::string SystemWord() {
  // Asked at run time so that the expected platform word follows the machine the tests run on.
  utsname u{};
  if (::uname(&u) != 0) return "unknown";
  return base::ToLowerASCII(u.sysname);
}

// A fragment without outer braces or a trailing comma, spliced into the expected records; each
// test adds the punctuation around it. Only the platform word varies.
const std::string kPipeline =
    R"("inputPipeline":{"schemaVersion":2,"platform":")" + SystemWord() +
    R"(","buttonSource":"command_ble","voiceCapture":"command_ble_pcm","textCommit":"accessibility","systemMicFallbackEnabled":false})";

// A null source is a valid argument: the record says "running":false and ends after the input
// pipeline, with no "deviceHealth" and no "details".
TEST(RuntimeStatusTest, WithoutARuntimeOnlyTheDefaultsAreServed) {
  EXPECT_EQ(
      Encode(BuildRuntimeStatus(nullptr, "1.2.0", kSeen)),
      std::string(
          R"({"running":false,"connected":false,"receiverReady":false,)"
          R"("physicalLink":"offline","readiness":"disconnected","connectionType":"none",)"
          R"("supportsVoice":false,"version":"1.2.0","lastSeenAt":"2024-03-01T08:00:00.5Z",)") +
          std::string(kPipeline) + "}");
}

TEST(RuntimeStatusTest, NoMouseGivesTheDisconnectedRecordWithSortedDetails) {
  PermissionRegistry permissions{NoPermissionChecks()};
  // The two yes/no checks are served as "granted" alone. The Bluetooth check returns a word, so
  // its entry carries that word as "status" too, and "denied" gives "granted":false.
  permissions.SetPreflights({.InputMonitoring = [] { return true; },
                             .Microphone = [] { return false; },
                             .BluetoothAuthorization = [] { return std::string("denied"); }});
  // A recorded failure shows up under "permissionIssues", while "permissionStates" holds just the
  // three preflights above.
  permissions.Record("accessibility", "user_action", "Privacy_Accessibility", false);
  FakeStatusSource source;
  source.config = RuntimeStatusSource::ConfigFacts{"global", "en-US"};
  // Present but empty, so the agent keys are expected with empty values.
  source.agents = RuntimeStatusSource::AgentFacts{};
  source.permissions = &permissions;
  RuntimeStatus s = BuildRuntimeStatus(&source, "dev", kSeen);
  // Encoded by the same code as the record, so this test pins where the issue is placed, not its
  // fields.
  std::string issues = base::EncodeJSON(ToJson(permissions.Issues()[0]));
  // The top-level fields keep a fixed order, while the keys inside "details" and
  // "permissionStates" come out alphabetically. The version "dev" counts as "unidentified".
  EXPECT_EQ(Encode(s),
            std::string(
                R"({"running":true,"connected":false,"receiverReady":false,)"
                R"("physicalLink":"offline","readiness":"disconnected","connectionType":"none",)"
                R"("supportsVoice":false,"version":"dev","lastSeenAt":"2024-03-01T08:00:00.5Z",)") +
                std::string(kPipeline) +
                R"(,"details":{"activeTaskSlotId":"","buildVersionState":"unidentified",)"
                R"("defaultAgent":"","distribution":"global","locale":"en-US",)"
                R"("permissionIssues":[)" +
                issues +
                R"(],)"
                R"("permissionStates":{"bluetooth":{"granted":false,"status":"denied"},)"
                R"("input_monitoring":{"granted":true},"microphone":{"granted":false}},)"
                R"("registeredAgents":[]}})");
}

// One mouse and the pieces of its expected record. `head` has no braces because it is spliced in
// after the opening one; `health` is a complete object.
struct DeviceCase {
  std::string name;
  std::shared_ptr<device::MouseDevice> mouse;
  std::string head;    // running .. supportsVoice
  std::string health;  // the deviceHealth object
  std::string label;
};

// Sets the fields that decide readiness and leaves the rest at their defaults. The cases below
// show that an unset id, battery level or last button time is left out of the JSON, while
// "audioReady" is served as false.
device::DeviceHealth Health(ConnectionKind kind, bool transport, bool buttons, std::string link,
                            std::string recovery) {
  device::DeviceHealth h;
  h.connection_type = kind;
  h.transport_ready = transport;
  h.button_ready = buttons;
  h.physical_link = std::move(link);
  h.recovery_state = std::move(recovery);
  return h;
}

TEST(RuntimeStatusTest, DeviceRecordsAreServedExactly) {
  // The fullest record: every optional health field is set, so each one must appear.
  device::DeviceHealth ble = Health(ConnectionKind::kBLE, true, true, "online", "ready");
  ble.device_id = "abc123";
  ble.battery_level = 55;
  ble.audio_ready = true;
  ble.last_button_event_at = kSeen;
  // Entered out of order on purpose: "alpha" is expected before "zeta".
  ble.details = {{"zeta", "1"}, {"alpha", "2"}};
  // Transport without buttons: connected, but "receiverReady" is false, and "supportsVoice" is
  // false although the mouse offers voice.
  device::DeviceHealth receiver =
      Health(ConnectionKind::kDongle24G, true, false, "online", "recovering");
  receiver.battery_level = 80;  // never served for a receiver
  // Transport and buttons are both ready, yet the summary's readiness must be "permission_blocked"
  // and not "ready".
  device::DeviceHealth blocked =
      Health(ConnectionKind::kDongle24G, true, true, "online", "permission_blocked");
  // An unrecognised link word is served as "unknown" while the transport is up, and the mouse does
  // not count as connected. The recovery word "x" passes unchanged into the health object, but the
  // summary says "recovering".
  device::DeviceHealth odd_link = Health(ConnectionKind::kBLE, true, false, "weird", "x");
  // Just past 100, so the battery level is left out rather than clamped.
  odd_link.battery_level = 101;
  // The same odd word with the transport down becomes "offline". The summary's connection type
  // drops to "none", while the health object and the label still name Bluetooth.
  device::DeviceHealth odd_offline = Health(ConnectionKind::kBLE, false, false, "weird", "x");

  const std::string masked = Masked("abc123");
  // The last case uses a plain FakeMouse with no readiness record: being connected stands in for
  // transport and buttons, while the link and the recovery state are "unknown". "connected" is
  // therefore false even though "receiverReady" is true.
  const DeviceCase cases[] = {
      {.name = "bluetooth ready with battery and voice",
       .mouse = RecordMouse(ble, true),
       .head =
           R"("running":true,"connected":true,"receiverReady":true,"physicalLink":"online","readiness":"ready","connectionType":"ble","supportsVoice":true)",
       .health =
           R"({"connectionType":"ble","deviceId":")" + masked +
           R"(","batteryLevel":55,"transportReady":true,"receiverReady":true,"physicalLink":"online","buttonReady":true,"audioReady":true,"lastButtonEventAt":"2024-03-01T08:00:00.5Z","recoveryState":"ready","details":{"alpha":"2","zeta":"1"}})",
       .label = "蓝牙"},
      {.name = "receiver with transport but no buttons",
       .mouse = RecordMouse(receiver, true),
       .head =
           R"("running":true,"connected":true,"receiverReady":false,"physicalLink":"online","readiness":"recovering","connectionType":"24g","supportsVoice":false)",
       .health =
           R"({"connectionType":"24g","transportReady":true,"receiverReady":false,"physicalLink":"online","buttonReady":false,"audioReady":false,"recoveryState":"recovering"})",
       .label = "2.4G"},
      {.name = "permission blocked wins over ready flags",
       .mouse = RecordMouse(blocked, false),
       .head =
           R"("running":true,"connected":true,"receiverReady":true,"physicalLink":"online","readiness":"permission_blocked","connectionType":"24g","supportsVoice":false)",
       .health =
           R"({"connectionType":"24g","transportReady":true,"receiverReady":true,"physicalLink":"online","buttonReady":true,"audioReady":false,"recoveryState":"permission_blocked"})",
       .label = "2.4G"},
      {.name = "unknown link word with transport, battery above 100",
       .mouse = RecordMouse(odd_link, false),
       .head =
           R"("running":true,"connected":false,"receiverReady":false,"physicalLink":"unknown","readiness":"recovering","connectionType":"ble","supportsVoice":false)",
       .health =
           R"({"connectionType":"ble","transportReady":true,"receiverReady":false,"physicalLink":"unknown","buttonReady":false,"audioReady":false,"recoveryState":"x"})",
       .label = "蓝牙"},
      {.name = "unknown link word without transport",
       .mouse = RecordMouse(odd_offline, false),
       .head =
           R"("running":true,"connected":false,"receiverReady":false,"physicalLink":"offline","readiness":"disconnected","connectionType":"none","supportsVoice":false)",
       .health =
           R"({"connectionType":"ble","transportReady":false,"receiverReady":false,"physicalLink":"offline","buttonReady":false,"audioReady":false,"recoveryState":"x"})",
       .label = "蓝牙"},
      {.name = "no readiness record but connected",
       .mouse = std::make_shared<test::FakeMouse>(
           test::FakeMouse::Options{.kind = ConnectionKind::kDongle24G, .connected = true}),
       .head =
           R"("running":true,"connected":false,"receiverReady":true,"physicalLink":"unknown","readiness":"ready","connectionType":"24g","supportsVoice":false)",
       .health =
           R"({"connectionType":"24g","transportReady":true,"receiverReady":true,"physicalLink":"unknown","buttonReady":true,"audioReady":false,"recoveryState":"unknown"})",
       .label = "2.4G"},
  };
  for (const DeviceCase& c : cases) {
    SCOPED_TRACE(c.name);
    FakeStatusSource source;
    source.device = c.mouse;
    source.no_device_readiness = "permission_blocked";  // not asked while a mouse is there
    // Replaces the process-wide redactor, whose output would not match `masked`.
    source.redact = Masked;
    const std::string got = Encode(BuildRuntimeStatus(&source, "1.0-dirty", kSeen));
    // Config, agents and permissions are unset here, so "details" holds just the build state and
    // the connection label.
    EXPECT_EQ(got, "{" + c.head +
                       R"(,"version":"1.0-dirty","lastSeenAt":"2024-03-01T08:00:00.5Z",)" +
                       std::string(kPipeline) + R"(,"deviceHealth":)" + c.health +
                       R"(,"details":{"buildVersionState":"dirty","connectionLabel":")" + c.label +
                       R"("}})");
  }
}

TEST(RuntimeStatusTest, NoDeviceReadinessAndOptionalDetailsComeFromTheirSources) {
  FakeStatusSource source;
  source.no_device_readiness = "permission_blocked";
  source.device_issues =
      base::Json::array({base::Json::object({{"kind", "bluetoothRuntimeUnavailable"}})});
  source.voice_target = base::Json::object({{"protection", "owned"}});
  // The registered agents keep the order given, "mavlin" before "codex"; unlike the keys of the
  // details, the list is not sorted.
  source.agents = RuntimeStatusSource::AgentFacts{"mavlin", {"mavlin", "codex"}, "slot-1"};
  // Readiness is read from the JSON value, and only the details are compared as text, since the
  // other tests already pin the rest.
  const base::Json j = ToJson(BuildRuntimeStatus(&source, "1.2", kSeen));
  EXPECT_EQ(j["readiness"], "permission_blocked");
  EXPECT_EQ(
      base::EncodeJSON(j["details"]),
      R"({"activeTaskSlotId":"slot-1","buildVersionState":"identified","defaultAgent":"mavlin",)"
      R"("deviceIssues":[{"kind":"bluetoothRuntimeUnavailable"}],"registeredAgents":["mavlin","codex"],)"
      R"("voiceTarget":{"protection":"owned"}})");
}

TEST(RuntimeStatusTest, TimesAndBuildStates) {
  // The zero time means no time and gives an empty string, not a date in 1970.
  EXPECT_EQ(FormatRuntimeTime({}), "");
  // Trailing zeros of the fraction are dropped: 120 ms is written ".12", not ".120".
  EXPECT_EQ(FormatRuntimeTime(base::WallTime{} + std::chrono::seconds(1709280000) + 120ms),
            "2024-03-01T08:00:00.12Z");
  // A single nanosecond needs all nine digits, so leading zeros must be kept.
  EXPECT_EQ(FormatRuntimeTime(base::WallTime{} + std::chrono::seconds(1709280000) + 1ns),
            "2024-03-01T08:00:00.000000001Z");
  // The first entry spells out std::pair because the list's element type is deduced from it; the
  // bare braces then convert to that type. The entries cover an empty version, "dev" with spaces
  // around it, "dirty" as a suffix and alone, and a plain version.
  for (auto [v, want] : {std::pair{"", "unidentified"},
                         {"  dev ", "unidentified"},
                         {"1.2-dirty", "dirty"},
                         {"dirty", "dirty"},
                         {"1.2", "identified"}}) {
    EXPECT_EQ(RuntimeBuildVersionState(v), want) << v;
  }
}

}  // namespace
}  // namespace korvalune::core
