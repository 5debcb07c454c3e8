/*
 * Answers HTTP requests on a loopback address by calling the functions of a handler record, with a
 * shared token guarding the routes other than /status. A request goes through OnHead first, which
 * checks path, method and token and either answers from the head or returns nothing; the body is
 * then read and Serve finishes the work. Bodies are checked against a Shape before they become
 * typed updates. Quit and relaunch hand the final step to a worker so that the handler thread can
 * still answer. The managed start settles token, address and permission checks, in that order,
 * before it listens.
 */
#include "cmd/control_api.h"

#include <openssl/rand.h>

#include <cstdlib>
#include <map>
#include <set>
#include <thread>

#include "base/blocking_pool.h"
#include "base/context.h"
#include "base/format.h"
#include "base/json.h"
#include "base/mutex.h"
#include "base/text.h"
#include "base/thread_annotations.h"
#include "cmd/start.h"
#include "log/plain.h"
#include "log/redact.h"
#include "net/http_server.h"
#include "permission/permission.h"

namespace korvalune::cmd {
namespace {

using base::Json;
using net::ServerRequest;
using net::ServerRequestHead;
using net::ServerResponse;

constexpr std::string_view kLogPrefix = "Korvalune 控制 API ";

// Blanks are trimmed, so an unset variable and one holding nothing but spaces both come back empty
// and callers need a single test.
std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string(base::TrimSpace(v)) : std::string();
}

// Refusals made before the body was read pass close, since unread body bytes on a kept connection
// would otherwise be taken for the next request.
ServerResponse Plain(int status, std::string_view text, bool close = false) {
  ServerResponse r;
  r.status = status;
  r.headers = {{"Content-Type", "text/plain; charset=utf-8"},
               {"X-Content-Type-Options", "nosniff"}};
  r.body = std::string(text) + "\n";
  r.close = close;
  return r;
}

ServerResponse JsonAnswer(int status, const Json& value) {
  ServerResponse r;
  r.status = status;
  r.headers = {{"Content-Type", "application/json"}};
  r.body = base::EncodeJSON(value) + "\n";
  return r;
}

// Empty texts leave their member out instead of sending "", while the flags are present in both
// outcomes, so a client can test ok without checking for it first.
Json ToJson(const DiagnosticExportResult& r) {
  Json j = Json::object();
  j["ok"] = r.ok;
  if (!r.file_path.empty()) j["filePath"] = r.file_path;
  if (!r.message.empty()) j["message"] = r.message;
  return j;
}
Json ToJson(const BluetoothWarmupResult& r) {
  Json j = Json::object();
  j["ok"] = r.ok;
  j["state"] = r.state;
  if (!r.message.empty()) j["message"] = r.message;
  return j;
}
Json ToJson(const AccessibilityRequestResult& r) {
  Json j = Json::object();
  j["ok"] = r.ok;
  j["granted"] = r.granted;
  if (!r.message.empty()) j["message"] = r.message;
  return j;
}

// Nesting deeper than any request record needs is refused before the decoder builds it.
constexpr int kMaxBodyDepth = 1000;

// The first JSON value of a body: a request body may carry bytes after it, which are ignored.
// Nothing for a body nested deeper than kMaxBodyDepth.
std::optional<std::string_view> FirstValue(std::string_view body) {
  std::size_t i = body.find_first_not_of(" \t\r\n");
  // A body that is blank or starts with a scalar goes back whole. DecodeStrict still refuses it,
  // because the decoder fails on it or Conforms finds no object.
  if (i == std::string_view::npos || (body[i] != '{' && body[i] != '[')) return body;
  int depth = 0;
  // Brackets inside strings must not count. For {"a":"}"} x the brace in the string is skipped,
  // depth returns to 0 at index 8, and the first nine characters are returned without the trailing
  // x.
  bool in_string = false;
  for (std::size_t k = i; k < body.size(); ++k) {
    const char c = body[k];
    if (in_string) {
      if (c == '\\') {
        // The character after a backslash is stepped over, so an escaped quote does not end the
        // string. A backslash as the last byte simply ends the loop.
        ++k;
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    if (c == '"') {
      in_string = true;
    } else if (c == '{' || c == '[') {
      // Depth is raised before the test: 1000 nested levels pass and the opening bracket of level
      // 1001 refuses the body.
      if (++depth > kMaxBodyDepth) return std::nullopt;
    } else if (c == '}' || c == ']') {
      // Both closing brackets lower the same counter, so a mismatch such as {] also ends the value
      // here and is left to the decoder to reject. The depth cannot fall below zero, as the scan
      // starts on an opening bracket and returns at zero.
      if (--depth == 0) return body.substr(0, k + 1);
    }
  }
  // The value was not closed. The decoder gets the whole text and reports the failure.
  return body;
}

// Strict decoding: an object whose members are all known (nested objects by their own sets).
struct Shape {
  // Names used in objects or lists must be here as well, because Conforms looks in this set first
  // and refuses a name it lacks.
  std::set<std::string, std::less<>> members;
  // The pointers do not own their shapes; they refer to namespace constants that live as long as
  // the program.
  std::map<std::string, const Shape*, std::less<>> objects;  // member -> shape of its object
  std::map<std::string, const Shape*, std::less<>> lists;    // member -> shape of its entries
};

// Checks names, not types or presence. A missing member passes, and so does a known member of the
// wrong type, such as "stt": 5; the FromJson conversion that follows has to deal with both.
bool Conforms(const Json& v, const Shape& shape) {
  if (!v.is_object()) return false;
  for (auto it = v.begin(); it != v.end(); ++it) {
    if (!shape.members.contains(it.key())) return false;
    if (auto o = shape.objects.find(it.key()); o != shape.objects.end() && it->is_object()) {
      if (!Conforms(*it, *o->second)) return false;
    }
    if (auto l = shape.lists.find(it.key()); l != shape.lists.end() && it->is_array()) {
      for (const Json& e : *it) {
        // Entries that are not objects are passed over here and left to the conversion.
        if (e.is_object() && !Conforms(e, *l->second)) return false;
      }
    }
  }
  return true;
}

const Shape kDirectionShape{{"sourceLanguage", "targetLanguage"}, {}, {}};
const Shape kTranslationShape{
    {"sourceLanguage", "targetLanguage", "selectedText", "screenshot"},
    {{"selectedText", &kDirectionShape}, {"screenshot", &kDirectionShape}},
    {}};
// The speech key is accepted under three names, replacementKey, apiKey and api_key;
// UpdateLogFields counts any of them as a replacement key.
const Shape kSTTShape{
    {"provider", "endpoint", "replacementKey", "apiKey", "api_key", "model", "language"}, {}, {}};
const Shape kSideButtonShape{
    {"id", "action", "clickAction", "doubleClickAction", "longPressAction"}, {}, {}};
const Shape kCommandShape{{"id", "type", "phrase", "target", "enabled"}, {}, {}};
// The one shape here that uses both nested kinds: stt and translation are single objects, while
// sideButtons and commands are arrays whose object entries are checked one by one.
const Shape kUpdateShape{{"sideButtons", "commands", "stt", "translation"},
                         {{"stt", &kSTTShape}, {"translation", &kTranslationShape}},
                         {{"sideButtons", &kSideButtonShape}, {"commands", &kCommandShape}}};
const Shape kPatchShape{{"schemaVersion", "contractId", "contractVersion", "expectedConfigRevision",
                         "buttonId", "gesture", "actionId"},
                        {},
                        {}};
const Shape kResetShape{
    {"schemaVersion", "contractId", "contractVersion", "expectedConfigRevision"}, {}, {}};

// The body's first value when it is an object of the shape; nullopt otherwise (an empty or
// null body included).
std::optional<Json> DecodeStrict(std::string_view body, const Shape& shape) {
  const std::optional<std::string_view> first = FirstValue(body);
  if (!first) return std::nullopt;
  base::Result<Json> v = base::DecodeJSON(*first);
  if (!v || !Conforms(*v, shape)) return std::nullopt;
  // Moves the tree out of the local result, which saves copying the whole document.
  return std::move(*v);
}

// Builds the part of the log line that describes an update from counts and flags alone, so neither
// the key nor the endpoint of the request reaches the log this way.
std::string UpdateLogFields(const config::MouseControlUpdate& u) {
  bool stt_changed = false, replacement_key = false;
  if (u.stt) {
    // Tests whether a field was sent, not whether it differs from the stored one: sending the
    // current model again still logs sttChanged as true.
    stt_changed = u.stt->provider || u.stt->endpoint || u.stt->model || u.stt->language;
    replacement_key = u.stt->replacement_key || u.stt->api_key_camel || u.stt->api_key;
  }
  return base::Sprintf(
      "sideButtons=%d commands=%d sttChanged=%t sttReplacementKey=%t translationChanged=%t",
      static_cast<std::int64_t>(u.side_buttons.size()),
      static_cast<std::int64_t>(u.commands ? u.commands->size() : 0), stt_changed, replacement_key,
      u.translation.has_value());
}

// The command list may be absent; that counts as 0, the same as an empty list.
std::int64_t CommandCount(const config::MouseControlConfig& c) {
  return static_cast<std::int64_t>(c.commands ? c.commands->size() : 0);
}

// Turns a contract failure into a status and a JSON body. config_revision_conflict gives 409 with
// its own code, for example, while a code outside the table gives 500 and
// device_config_internal_error. The message is passed on in both cases.
ServerResponse ContractError(const base::Error& err) {
  static const std::map<std::string, int, std::less<>> kStatus = {
      {"invalid_action", 422},
      {"unknown_button", 422},
      {"unknown_gesture", 422},
      {"invalid_schema_version", 422},
      {"unsupported_device_contract", 422},
      {"config_revision_conflict", 409},
      {"device_contract_changed", 409}};
  const std::string code = config::MouseContractErrorCode(err);
  const auto it = kStatus.find(code);
  Json j = Json::object();
  j["code"] = it == kStatus.end() ? std::string("device_config_internal_error") : code;
  // The typed payload carries the bare message; an error without that payload falls back to its
  // general text.
  const auto* typed = err.Payload<config::MouseContractError>();
  j["message"] = typed ? typed->message : err.Message();
  return JsonAnswer(it == kStatus.end() ? 500 : it->second, j);
}

ServerResponse SnapshotOrError(const base::Result<config::MouseContractSnapshot>& r) {
  if (!r) return ContractError(r.error());
  return JsonAnswer(200, config::ToJson(*r));
}

// One row of the table in OpenSettings. The opener is a pointer to member, not a function, so one
// static table can serve every router and is bound to the router's own record at the call.
struct SettingsRoute {
  std::function<base::Error()> ControlHandlers::*opener;
  std::string_view label;  // empty: the input-monitoring texts
  std::string_view unavailable;
};

// Handler threads share one router without a lock of its own: the record and the options are const
// after construction, and the worker pool is the one member that changes.
class ControlRouter final : public net::HttpHandler {
 public:
  ControlRouter(ControlHandlers handlers, ControlApiOptions options)
      : h_(std::move(handlers)), options_(options) {}

  // Waits for a pending quit or relaunch worker, including the rest of its delay. On one of those
  // workers this would wait for itself.
  ~ControlRouter() override { workers_.Join(); }

  // The order decides the answer: an unknown path gives 404 and a wrong method 405 before the
  // token is looked at. Returning nothing asks the server for the body and leads to Serve.
  std::optional<ServerResponse> OnHead(const ServerRequestHead& head) override {
    const Route* route = Find(head.path);
    if (route == nullptr) return Plain(404, "404 page not found", head.has_body);
    if (!route->methods.contains(head.method)) return Plain(405, "method not allowed", true);
    // Status is answered without a token; the other routes need one.
    if (head.path != "/status") {
      if (std::optional<ServerResponse> refused = CheckToken(head)) return refused;
    }
    return (this->*route->on_head)(head);
  }

  // Reached when OnHead returned nothing, so path, method, token and the needed handler function
  // are already checked. Reset is the fall-through: a new route with a body needs its own line
  // here, or its requests would run a reset.
  ServerResponse Serve(const ServerRequest& request) override {
    const std::string& p = request.head.path;
    if (p == "/mouse/config") return UpdateMouseConfig(request);
    if (p == "/mouse/config/v2") return PatchMouseDeviceConfig(request);
    return ResetMouseDeviceConfig(request);
  }

 private:
  using HeadFn = std::optional<ServerResponse> (ControlRouter::*)(const ServerRequestHead&);
  struct Route {
    std::set<std::string, std::less<>> methods;
    HeadFn on_head;
  };

  // Matches the path exactly. The table is built once and lives until the program ends, so the
  // returned pointer stays valid; null means no such route.
  static const Route* Find(std::string_view path) {
    static const std::map<std::string, Route, std::less<>> kRoutes = {
        {"/status", {{"GET"}, &ControlRouter::Status}},
        {"/device/identity", {{"GET"}, &ControlRouter::DeviceIdentity}},
        {"/runtime/quit", {{"POST"}, &ControlRouter::Quit}},
        {"/mouse/config", {{"GET", "PUT", "POST"}, &ControlRouter::MouseConfig}},
        {"/mouse/config/v2", {{"GET", "PATCH"}, &ControlRouter::MouseDeviceConfig}},
        {"/mouse/config/v2/reset", {{"POST"}, &ControlRouter::MouseDeviceReset}},
        {"/mouse/diagnostics/export", {{"POST"}, &ControlRouter::ExportDiagnostics}},
        {"/permissions/input-monitoring/open-settings", {{"POST"}, &ControlRouter::OpenSettings}},
        {"/permissions/accessibility/open-settings", {{"POST"}, &ControlRouter::OpenSettings}},
        {"/permissions/accessibility/request", {{"POST"}, &ControlRouter::AccessibilityRequest}},
        {"/permissions/screen-recording/open-settings", {{"POST"}, &ControlRouter::OpenSettings}},
        {"/permissions/microphone/open-settings", {{"POST"}, &ControlRouter::OpenSettings}},
        {"/permissions/bluetooth/open-settings", {{"POST"}, &ControlRouter::OpenSettings}},
        {"/permissions/bluetooth/warmup", {{"POST"}, &ControlRouter::BluetoothWarmup}},
        {"/runtime/relaunch", {{"POST"}, &ControlRouter::Relaunch}},
    };
    const auto it = kRoutes.find(path);
    return it == kRoutes.end() ? nullptr : &it->second;
  }

  // The token in constant time; only its length can be learned from the answer's timing.
  std::optional<ServerResponse> CheckToken(const ServerRequestHead& head) const {
    const std::string_view want = base::TrimSpace(h_.token);
    // Without a configured token the guarded routes are closed with 503 instead of being open to
    // everyone.
    if (want.empty()) return Plain(503, "runtime token unavailable", true);
    const std::string_view got = base::TrimSpace(head.Header(kRuntimeTokenHeader).value_or(""));
    // The length test must come before the loop, which reads got at every index of want. A missing
    // header arrives here as an empty text and also gets 401.
    if (got.empty() || got.size() != want.size()) return Plain(401, "unauthorized", true);
    unsigned char diff = 0;
    for (std::size_t i = 0; i < want.size(); ++i) {
      // Differences are gathered instead of stopping at the first one. 'a' against 'b' adds 0x61 ^
      // 0x62 = 3, and later equal characters cannot clear it again.
      diff |= static_cast<unsigned char>(want[i] ^ got[i]);
    }
    if (diff != 0) return Plain(401, "unauthorized", true);
    return std::nullopt;
  }

  // Uses the steady clock, so a change of the system time does not distort the logged duration.
  static std::string Elapsed(const ServerRequestHead& head) {
    return ElapsedText(std::chrono::steady_clock::now() - head.received);
  }

  template <class... Args>
  static void Log(std::string_view format, const Args&... args) {
    // The prefix is joined after formatting and is therefore not read as part of the format.
    log::Print(std::string(kLogPrefix) + base::Sprintf(format, args...));
  }

  std::optional<ServerResponse> Status(const ServerRequestHead&) {
    if (!h_.status) return Plain(503, "runtime status unavailable");
    return JsonAnswer(200, core::ToJson(h_.status()));
  }

  // 503 means that the function is absent. An empty id still answers 200, with an empty object.
  std::optional<ServerResponse> DeviceIdentity(const ServerRequestHead&) {
    if (!h_.cloud_device_id) return Plain(503, "device identity unavailable");
    Json j = Json::object();
    if (std::string id = h_.cloud_device_id(); !id.empty()) j["cloudDeviceId"] = id;
    return JsonAnswer(200, j);
  }

  std::optional<ServerResponse> Quit(const ServerRequestHead&) {
    // Shutdown is announced before quit starts. Quit then runs on a worker, as running it here
    // would hold back the 202. With both functions absent the request is still accepted and
    // nothing happens.
    if (h_.begin_shutdown) h_.begin_shutdown();
    if (h_.quit) StartWorker(std::chrono::milliseconds(0), h_.quit);
    return JsonAnswer(202, Json::object({{"accepted", true}}));
  }

  // A GET is finished here. PUT and POST are treated alike: this stage just confirms that saving
  // is possible, and UpdateMouseConfig does the rest.
  std::optional<ServerResponse> MouseConfig(const ServerRequestHead& head) {
    if (head.method == "GET") {
      if (!h_.mouse_config) {
        Log("读取鼠标配置失败: elapsed=%s error=unavailable", Elapsed(head));
        return Plain(503, "mouse config unavailable");
      }
      const config::MouseControlConfig c = h_.mouse_config();
      const auto& t = c.translation;
      Log("读取鼠标配置完成: elapsed=%s sideButtons=%d commands=%d sttConfigured=%t "
          "translation=voice:%s->%s selected:%s->%s screenshot:%s->%s",
          Elapsed(head), static_cast<std::int64_t>(c.side_buttons.size()), CommandCount(c),
          c.stt.configured, t.main.source_language, t.main.target_language,
          t.selected_text.source_language, t.selected_text.target_language,
          t.screenshot.source_language, t.screenshot.target_language);
      return JsonAnswer(200, config::ToJson(c));
    }
    // UpdateMouseConfig calls this function without testing it again, and calling an empty
    // std::function throws, so the check has to stay ahead of the body.
    if (!h_.update_mouse_config) {
      Log("保存鼠标配置失败: elapsed=%s error=unavailable", Elapsed(head));
      return Plain(503, "mouse config unavailable", head.has_body);
    }
    return std::nullopt;  // read the body
  }

  ServerResponse UpdateMouseConfig(const ServerRequest& request) {
    const ServerRequestHead& head = request.head;
    std::optional<Json> body = DecodeStrict(request.body, kUpdateShape);
    // Malformed JSON, an unknown member and a failed conversion all end in the same error and the
    // same 400.
    base::Result<config::MouseControlUpdate> update =
        body ? config::MouseControlUpdateFromJson(*body)
             : std::unexpected(base::Error("invalid payload"));
    if (!update) {
      Log("保存鼠标配置失败: elapsed=%s error=invalid-payload", Elapsed(head));
      return Plain(400, "invalid mouse config payload");
    }
    // Taken from the request before saving, so that the failure and success lines describe it
    // alike. In the success line the first sideButtons and commands count what was sent, the
    // second pair what the saved configuration holds.
    const std::string fields = UpdateLogFields(*update);
    base::Result<config::MouseControlConfig> saved = h_.update_mouse_config(*update);
    if (!saved) {
      Log("保存鼠标配置失败: elapsed=%s %s error=%v", Elapsed(head), fields, saved.error());
      return Plain(400, saved.error().Message());
    }
    Log("保存鼠标配置完成: elapsed=%s %s sideButtons=%d commands=%d sttConfigured=%t",
        Elapsed(head), fields, static_cast<std::int64_t>(saved->side_buttons.size()),
        CommandCount(*saved), saved->stt.configured);
    return JsonAnswer(200, config::ToJson(*saved));
  }

  // Works like MouseConfig: GET returns the snapshot, and PATCH is checked for its function here
  // and carried out in PatchMouseDeviceConfig.
  std::optional<ServerResponse> MouseDeviceConfig(const ServerRequestHead& head) {
    if (head.method == "GET") {
      if (!h_.mouse_device_config) return Plain(503, "device mouse config unavailable");
      return SnapshotOrError(h_.mouse_device_config());
    }
    if (!h_.update_mouse_device_config) {
      return Plain(503, "device mouse config unavailable", head.has_body);
    }
    return std::nullopt;
  }

  // Reset always needs its body, which carries the expected revision, so this stage can refuse but
  // not complete the request.
  std::optional<ServerResponse> MouseDeviceReset(const ServerRequestHead& head) {
    if (!h_.reset_mouse_device_config) {
      return Plain(503, "device mouse config unavailable", head.has_body);
    }
    return std::nullopt;
  }

  // Uses the same code and message members as ContractError, so a client of the device routes
  // reads a malformed body and a refused change in one way.
  static ServerResponse InvalidRequest(std::string_view message) {
    return JsonAnswer(422, Json::object({{"code", "invalid_request"}, {"message", message}}));
  }

  // A body with the right member names can still fail the conversion; that gives invalid_request,
  // while errors from the handler itself keep their contract code through SnapshotOrError.
  ServerResponse PatchMouseDeviceConfig(const ServerRequest& request) {
    std::optional<Json> body = DecodeStrict(request.body, kPatchShape);
    base::Result<config::MouseContractPatch> patch =
        body ? config::MouseContractPatchFromJson(*body)
             : std::unexpected(base::Error("invalid payload"));
    if (!patch) return InvalidRequest("invalid device mouse config payload");
    return SnapshotOrError(h_.update_mouse_device_config(*patch));
  }

  ServerResponse ResetMouseDeviceConfig(const ServerRequest& request) {
    std::optional<Json> body = DecodeStrict(request.body, kResetShape);
    base::Result<config::MouseContractReset> reset =
        body ? config::MouseContractResetFromJson(*body)
             : std::unexpected(base::Error("invalid payload"));
    if (!reset) return InvalidRequest("invalid device mouse reset payload");
    return SnapshotOrError(h_.reset_mouse_device_config(*reset));
  }

  std::optional<ServerResponse> ExportDiagnostics(const ServerRequestHead& head) {
    if (!h_.export_diagnostics) {
      Log("导出诊断失败: elapsed=%s error=unavailable", Elapsed(head));
      return Plain(503, "diagnostics export unavailable");
    }
    const DiagnosticExportResult r = h_.export_diagnostics();
    // Logs whether there is a path, not the path itself. A failed export is still answered with
    // 200, and the client learns of it from ok.
    Log("导出诊断完成: elapsed=%s ok=%t hasFilePath=%t", Elapsed(head), r.ok,
        !base::TrimSpace(r.file_path).empty());
    return JsonAnswer(200, ToJson(r));
  }

  std::optional<ServerResponse> OpenSettings(const ServerRequestHead& head) {
    // Keyed by the same paths that Find sends to this handler. One handler thus serves all five
    // panes, and they differ in function, label and refusal text.
    static const std::map<std::string, SettingsRoute, std::less<>> kPanes = {
        {"/permissions/input-monitoring/open-settings",
         {&ControlHandlers::open_input_monitoring_settings, "",
          "input monitoring settings unavailable"}},
        {"/permissions/accessibility/open-settings",
         {&ControlHandlers::open_accessibility_settings, "辅助功能",
          "accessibility settings unavailable"}},
        {"/permissions/screen-recording/open-settings",
         {&ControlHandlers::open_screen_recording_settings, "屏幕录制",
          "screen recording settings unavailable"}},
        {"/permissions/microphone/open-settings",
         {&ControlHandlers::open_microphone_settings, "麦克风", "microphone settings unavailable"}},
        {"/permissions/bluetooth/open-settings",
         {&ControlHandlers::open_bluetooth_settings, "蓝牙", "bluetooth settings unavailable"}},
    };
    // The lookup is not checked for a miss, so a path routed here in Find must also have a row
    // above; without it this would dereference the end iterator.
    const SettingsRoute& pane = kPanes.find(head.path)->second;
    // The label 蓝牙 gives 打开蓝牙权限设置; the empty label of input monitoring selects the fixed text.
    const std::string what = pane.label.empty()
                                 ? std::string("打开鼠标权限设置")
                                 : base::Sprintf("打开%s权限设置", std::string(pane.label));
    const std::function<base::Error()>& opener = h_.*pane.opener;
    if (!opener) {
      Log("%s失败: elapsed=%s error=unavailable", what, Elapsed(head));
      return Plain(503, pane.unavailable);
    }
    // An error converts to true when it is set, so this branch is the failure and its message goes
    // to the client with 500.
    if (base::Error err = opener()) {
      Log("%s失败: elapsed=%s error=%v", what, Elapsed(head), err);
      return Plain(500, err.Message());
    }
    Log("%s完成: elapsed=%s", what, Elapsed(head));
    return JsonAnswer(200, Json::object({{"ok", true}}));
  }

  std::optional<ServerResponse> AccessibilityRequest(const ServerRequestHead& head) {
    if (!h_.request_accessibility_prompt) return Plain(503, "accessibility request unavailable");
    const AccessibilityRequestResult r = h_.request_accessibility_prompt();
    Log("辅助功能系统提示请求完成: elapsed=%s granted=%t", Elapsed(head), r.granted);
    // 200 says that the request was made, not that access was granted; the granted member carries
    // the result.
    return JsonAnswer(200, ToJson(r));
  }

  std::optional<ServerResponse> BluetoothWarmup(const ServerRequestHead& head) {
    if (!h_.warmup_bluetooth) return Plain(503, "bluetooth warmup unavailable");
    const BluetoothWarmupResult r = h_.warmup_bluetooth();
    Log("蓝牙预热完成: elapsed=%s ok=%t state=%s", Elapsed(head), r.ok, r.state);
    // 503 needs both conditions. A warmup that fails with the state "denied" is answered with 200,
    // and the body tells the client why.
    return JsonAnswer(!r.ok && r.state == "unavailable" ? 503 : 200, ToJson(r));
  }

  std::optional<ServerResponse> Relaunch(const ServerRequestHead& head) {
    if (!h_.relaunch) {
      Log("重启 Mavlin 失败: elapsed=%s error=unavailable", Elapsed(head));
      return Plain(503, "runtime relaunch unavailable");
    }
    // Relaunch comes before begin_shutdown: if it fails, shutdown has not begun and the program
    // carries on.
    if (base::Error err = h_.relaunch()) {
      Log("重启 Mavlin 失败: elapsed=%s error=%v", Elapsed(head), err);
      return Plain(500, err.Message());
    }
    if (h_.begin_shutdown) h_.begin_shutdown();
    Log("已接受重启 Mavlin: elapsed=%s", Elapsed(head));
    // By default quit starts no sooner than 150 ms from now, which gives the 202 time to go out.
    if (h_.quit) StartWorker(options_.relaunch_quit_delay, h_.quit);
    return JsonAnswer(202, Json::object({{"accepted", true}}));
  }

  // Runs fn on a worker of its own after delay; the router joins it when destroyed.
  void StartWorker(std::chrono::milliseconds delay, std::function<void()> fn) {
    // The worker captures the clock pointer and the function, not the router. The clock is not
    // owned here and must live until the workers are joined.
    base::Clock* clock = options_.clock;
    workers_.Post(
        [clock, delay, fn = std::move(fn)] {
          if (delay.count() > 0) {
            static_cast<void>(clock->Sleep(delay, base::Context::Background()));  // never cut short
          }
          fn();
        },
        "api-delayed");
  }

  const ControlHandlers h_;
  const ControlApiOptions options_;
  base::BlockingPool workers_;
};

}  // namespace

// The cast drops the fraction and does not round: 850.9 ms becomes "850ms" and 0.9 ms becomes
// "0s".
std::string ElapsedText(std::chrono::steady_clock::duration d) {
  return base::FormatDuration(std::chrono::duration_cast<std::chrono::milliseconds>(d));
}

// Stores the checks without running them, so building the record asks the system for nothing.
PermissionPlatform DefaultPermissionPlatform() {
  PermissionPlatform p;
  p.input_monitoring = permission::PreflightInputMonitoringPermission;
  p.accessibility = permission::PreflightAccessibilityPermission;
  p.screen_recording = permission::PreflightScreenRecordingPermission;
  p.microphone = permission::PreflightMicrophonePermission;
  p.bluetooth_authorization = permission::BluetoothAuthorization;
  p.request_bluetooth_authorization = permission::RequestBluetoothAuthorization;
  return p;
}

// Values outside 0 to 3, negative ones included, become "unavailable", so a state the table does
// not know is not reported as a grant.
std::string BluetoothAuthorizationWord(int native) {
  switch (native) {
    case 0:
      return "not_determined";
    case 1:
      return "restricted";
    case 2:
      return "denied";
    case 3:
      return "authorized";
    default:
      return "unavailable";
  }
}

void ConfigureRuntimePermissionPreflights(core::PermissionRegistry* registry,
                                          const PermissionPlatform& platform) {
  if (registry == nullptr) return;
  core::RuntimePermissionPreflights p;
  p.InputMonitoring = platform.input_monitoring;
  p.Accessibility = platform.accessibility;
  p.ScreenRecording = platform.screen_recording;
  p.Microphone = platform.microphone;
  // An absent function must stay absent. Wrapped in the lambda it would look present to the
  // registry and throw when called.
  if (platform.bluetooth_authorization) {
    // Holds a copy of the function, so it does not depend on the caller's platform record, which
    // may be gone when the check runs.
    p.BluetoothAuthorization = [read = platform.bluetooth_authorization] {
      return BluetoothAuthorizationWord(read());
    };
  }
  p.BluetoothWarmup = platform.request_bluetooth_authorization;
  registry->SetPreflights(std::move(p));
}

// A variable holding just blanks counts as unset and the next source is tried. The result is not
// checked here; EmbeddedRuntimeListenAddr does that.
std::string EmbeddedRuntimeAddr() {
  // KORVALUNE_EMBEDDED_ADDR moves the managed server too: both variants resolve alike.
  if (std::string v = Env("KORVALUNE_EMBEDDED_ADDR"); !v.empty()) return v;
  if (std::string v = Env("KORVALUNE_RUNTIME_ADDR"); !v.empty()) return v;
  return std::string(kDefaultControlAddr);
}

base::Error ValidateLoopbackAddr(std::string_view addr) {
  std::string host, port;
  if (base::Error err = net::SplitHostPort(addr, host, port)) {
    return base::Errorf("embedded runtime 地址格式错误: %w", err);
  }
  if (base::TrimSpace(port).empty()) return base::Error("embedded runtime 地址缺少端口");
  // Brackets around the host are removed so that an IPv6 address is compared bare: [::1] becomes
  // ::1.
  std::string_view h = base::TrimSpace(host);
  while (!h.empty() && (h.front() == '[' || h.front() == ']')) h.remove_prefix(1);
  while (!h.empty() && (h.back() == '[' || h.back() == ']')) h.remove_suffix(1);
  if (base::ToLowerASCII(h) != "localhost" && !net::IsLoopbackIP(h)) {
    return base::Error(base::Sprintf("embedded runtime 只允许绑定 loopback 地址: %s", addr));
  }
  // Decimal digits only, at most 65535: a larger number must not wrap to another port, and a
  // service name is no port.
  const std::string_view p = base::TrimSpace(port);
  // The limit is tested after each digit, so the value stays below 655360 and cannot overflow. For
  // 65536 the first four digits give 6553, and the last makes 65536, which is refused. Port 0
  // passes and lets the system choose.
  std::uint32_t value = 0;
  for (char c : p) {
    if (c < '0' || c > '9' || (value = value * 10 + static_cast<std::uint32_t>(c - '0')) > 65535) {
      return base::Error(
          base::Sprintf("embedded runtime 端口只允许 0-65535 的十进制数字: %s", addr));
    }
  }
  return {};
}

// An empty token passes, so callers must test for emptiness themselves, as
// EnsureRuntimeControlToken does.
base::Error ValidateRuntimeControlToken(std::string_view token) {
  if (token.size() > kMaxRuntimeControlToken) {
    return base::Error(base::Sprintf("embedded runtime token 过长: %d 字节，最多 %d 字节",
                                     token.size(), kMaxRuntimeControlToken));
  }
  for (char c : token) {
    // Bytes from 0x80 up fail whether char is signed or not: they are negative and below 0x21, or
    // else above 0x7E.
    if (c < 0x21 || c > 0x7E) {
      return base::Error(
          "embedded runtime token 只允许可打印 ASCII 字符（0x21-0x7E），不能含空白、控制字符或非 "
          "ASCII 字符");
    }
  }
  return {};
}

// Returns the address text unchanged; StartControlServer splits it again and trims the parts.
base::Result<std::string> EmbeddedRuntimeListenAddr() {
  std::string addr = EmbeddedRuntimeAddr();
  if (base::Error err = ValidateLoopbackAddr(addr)) return std::unexpected(err);
  return addr;
}

std::string RuntimeControlTokenFromEnv() { return Env("KORVALUNE_RUNTIME_TOKEN"); }

base::Result<std::string> NewRuntimeControlToken() {
  unsigned char raw[32];
  // Any result but 1 means that the bytes cannot be relied on, so no token is made; there is no
  // weaker fallback.
  if (RAND_bytes(raw, sizeof raw) != 1) {
    return std::unexpected(base::Error("crypto/rand: random source unavailable"));
  }
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  // Collects bits, of which the lowest "bits" are still unused. Bytes 0xFF 0x00 first give index
  // 63, "_", and keep two bits; with the next byte the index is 48, "w", and four bits remain.
  // Older bits shifted out at the top do no harm, since the mask takes six.
  std::uint32_t acc = 0;
  int bits = 0;
  for (unsigned char b : raw) {
    acc = (acc << 8) | b;
    bits += 8;
    while (bits >= 6) {
      bits -= 6;
      out += kAlphabet[(acc >> bits) & 0x3F];
    }
  }
  // 256 bits make 42 full groups with four bits left over. These are moved up by two to form the
  // 43rd character, and no padding follows.
  if (bits > 0) out += kAlphabet[(acc << (6 - bits)) & 0x3F];
  return out;
}

// The environment has priority, and an invalid token there is an error: it is not quietly replaced
// by a generated one, which the client that set it would not know.
base::Result<std::string> EnsureRuntimeControlToken() {
  std::string token = RuntimeControlTokenFromEnv();
  if (!token.empty()) {
    // A token that no request can carry would lock every client out without a word.
    if (base::Error err = ValidateRuntimeControlToken(token)) return std::unexpected(err);
  } else {
    base::Result<std::string> made = NewRuntimeControlToken();
    if (!made) return made;
    token = *made;
  }
  log::HoldSecret(token);  // kept out of every log line and export from now on
  return token;
}

std::shared_ptr<net::HttpHandler> NewControlRouter(ControlHandlers handlers,
                                                   ControlApiOptions options) {
  // A token given directly in the record has not passed through EnsureRuntimeControlToken, so it
  // is registered here too. This must precede the move below, which takes the token away.
  log::HoldSecret(handlers.token);
  return std::make_shared<ControlRouter>(std::move(handlers), options);
}

ControlServer::ControlServer(std::unique_ptr<net::HttpServer> server,
                             std::shared_ptr<net::HttpHandler> router)
    : server_(std::move(server)), router_(std::move(router)) {}

// Defined here because the header only declares HttpServer, and destroying the unique_ptr needs
// the complete type.
ControlServer::~ControlServer() = default;

std::string ControlServer::Address() const { return server_->Address(); }

base::Error ControlServer::Shutdown(std::chrono::milliseconds limit) {
  return server_->Shutdown(limit);
}

// Does not check that the address is a loopback one; the caller has to pass it through
// ValidateLoopbackAddr first.
base::Result<std::unique_ptr<ControlServer>> StartControlServer(
    std::string_view addr, std::shared_ptr<net::HttpHandler> router,
    std::function<void(const base::Error&)> on_serve_end) {
  std::string host, port;
  if (base::Error err = net::SplitHostPort(addr, host, port)) return std::unexpected(err);
  std::string_view h = base::TrimSpace(host);
  // Brings spellings such as LocalHost to one form before listening; other hosts are passed on as
  // given.
  if (base::ToLowerASCII(h) == "localhost") h = "localhost";
  net::HttpServerOptions options;
  options.on_serve_end = std::move(on_serve_end);
  // The router is not moved here, because the ControlServer built below takes its own share of it.
  auto server = net::HttpServer::Listen(h, base::TrimSpace(port), router, std::move(options));
  if (!server) return std::unexpected(server.error());
  // The constructor is private and open to this friend function, so make_unique could not call it.
  return std::unique_ptr<ControlServer>(new ControlServer(std::move(*server), std::move(router)));
}

base::Result<std::unique_ptr<ControlServer>> StartManagedControlServer(
    ControlHandlers handlers, core::PermissionRegistry* registry,
    const PermissionPlatform& platform) {
  // A token already in the record is kept; a blank one is replaced, since CheckToken would
  // otherwise answer 503 on every guarded route.
  if (base::TrimSpace(handlers.token).empty()) {
    base::Result<std::string> token = EnsureRuntimeControlToken();
    if (!token) return std::unexpected(token.error());
    handlers.token = std::move(*token);
  }
  base::Result<std::string> addr = EmbeddedRuntimeListenAddr();
  if (!addr) return std::unexpected(addr.error());
  // Installed after token and address have been accepted, so a failure there leaves the registry
  // untouched, and before listening, so the first request already finds the checks in place.
  ConfigureRuntimePermissionPreflights(registry, platform);
  handlers.begin_shutdown = nullptr;  // the managed quit begins the shutdown itself
  return StartControlServer(*addr, NewControlRouter(std::move(handlers)));
}

}  // namespace korvalune::cmd
