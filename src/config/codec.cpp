// The file form of the configuration. Every record lists its keys once, in file order, in a
// field table that both encoding and decoding walk: a new setting is one line in its table.
#include <cstdint>
#include <limits>
#include <map>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <vector>

#include "config/config.h"

namespace korvalune::config {
namespace {

using base::Json;

// Whether a key is written when its value equals the default-constructed one (empty text or
// list, false, zero). Keys kept even then are the ones whose absence reads back differently.
enum class Write { kAlways, kUnlessEmpty };

template <class Record, class T>
struct Field {
  std::string_view key;
  T Record::*member;
  Write write = Write::kAlways;
};

template <class T>
struct Tag {};

constexpr Write kUnlessEmpty = Write::kUnlessEmpty;

// ---- the field tables ----

constexpr auto Fields(Tag<AgentsConfig>) {
  return std::tuple{
      Field{"associated", &AgentsConfig::associated},
      Field{"hidden_agents", &AgentsConfig::hidden_agents, kUnlessEmpty},
  };
}

constexpr auto Fields(Tag<STTConfig>) {
  return std::tuple{
      Field{"provider", &STTConfig::provider},
      // Always written: an empty endpoint must not read back as the cloud service's address.
      Field{"endpoint", &STTConfig::endpoint},
      Field{"api_key", &STTConfig::api_key, kUnlessEmpty},
      Field{"model", &STTConfig::model, kUnlessEmpty},
      Field{"language", &STTConfig::language},
  };
}

constexpr auto Fields(Tag<UIConfig>) {
  return std::tuple{
      Field{"toast_duration_s", &UIConfig::toast_duration_s},
      Field{"show_transcription_preview", &UIConfig::show_transcription_preview, kUnlessEmpty},
      Field{"locale", &UIConfig::locale, kUnlessEmpty},
  };
}

constexpr auto Fields(Tag<DiagnosticsConfig>) {
  return std::tuple{
      Field{"redact_text", &DiagnosticsConfig::redact_text},
      Field{"log_level", &DiagnosticsConfig::log_level, kUnlessEmpty},
  };
}

constexpr auto Fields(Tag<SideButtonGestureConfig>) {
  return std::tuple{
      Field{"id", &SideButtonGestureConfig::id},
      Field{"click_action", &SideButtonGestureConfig::click_action, kUnlessEmpty},
      Field{"double_click_action", &SideButtonGestureConfig::double_click_action, kUnlessEmpty},
      Field{"long_press_action", &SideButtonGestureConfig::long_press_action, kUnlessEmpty},
  };
}

constexpr auto Fields(Tag<ButtonConfig>) {
  return std::tuple{
      Field{"b_key_click_threshold_ms", &ButtonConfig::b_key_click_threshold_ms},
      Field{"b_key_longpress_threshold_ms", &ButtonConfig::b_key_longpress_threshold_ms},
      Field{"button_mapping_version", &ButtonConfig::button_mapping_version, kUnlessEmpty},
      Field{"voice_button", &ButtonConfig::voice_button, kUnlessEmpty},
      Field{"dictation_button", &ButtonConfig::dictation_button, kUnlessEmpty},
      Field{"side_buttons", &ButtonConfig::side_buttons, kUnlessEmpty},
  };
}

constexpr auto Fields(Tag<MouseContractStoredButton>) {
  return std::tuple{
      Field{"click_action", &MouseContractStoredButton::click_action},
      Field{"long_press_action", &MouseContractStoredButton::long_press_action},
  };
}

constexpr auto Fields(Tag<MouseContractStoredConfig>) {
  return std::tuple{
      Field{"config_revision", &MouseContractStoredConfig::config_revision},
      Field{"buttons", &MouseContractStoredConfig::buttons},
  };
}

constexpr auto Fields(Tag<MouseContractVersionStore>) {
  return std::tuple{Field{"versions", &MouseContractVersionStore::versions}};
}

constexpr auto Fields(Tag<LocalCommandConfig>) {
  return std::tuple{
      Field{"id", &LocalCommandConfig::id},           Field{"type", &LocalCommandConfig::type},
      Field{"phrase", &LocalCommandConfig::phrase},   Field{"target", &LocalCommandConfig::target},
      Field{"enabled", &LocalCommandConfig::enabled},
  };
}

constexpr auto Fields(Tag<TranslationDirection>) {
  return std::tuple{
      Field{"source_language", &TranslationDirection::source_language},
      Field{"target_language", &TranslationDirection::target_language},
  };
}

constexpr auto Fields(Tag<TranslationConfig>) {
  return std::tuple{
      Field{"source_language", &TranslationConfig::source_language},
      Field{"target_language", &TranslationConfig::target_language},
      Field{"selected_text", &TranslationConfig::selected_text},
      Field{"screenshot", &TranslationConfig::screenshot},
  };
}

constexpr auto Fields(Tag<Config>) {
  return std::tuple{
      Field{"distribution", &Config::distribution},
      Field{"agents", &Config::agents},
      Field{"stt", &Config::stt},
      Field{"ui", &Config::ui},
      Field{"diagnostics", &Config::diagnostics},
      Field{"button", &Config::button},
      Field{"mouse_contract_configs", &Config::mouse_contract_configs, kUnlessEmpty},
      Field{"local_commands", &Config::local_commands, kUnlessEmpty},
      Field{"translation", &Config::translation},
      Field{"default_agent", &Config::default_agent},
      Field{"default_agent_user_selected", &Config::default_agent_user_selected, kUnlessEmpty},
      Field{"setup_done", &Config::setup_done, kUnlessEmpty},
  };
}

template <class T>
concept Record = requires {
  Fields(Tag<T>{});
};

template <class Record, class Fn>
void ForEachField(Fn&& fn) {
  std::apply([&](const auto&... field) { (fn(field), ...); }, Fields(Tag<Record>{}));
}

// ---- encoding ----

template <class T>
Json Encode(const T& v) {
  return Json(v);  // text, flag or number
}

template <Record R>
Json Encode(const R& record);

template <class T>
Json Encode(const std::vector<T>& list) {
  Json out = Json::array();
  for (const T& e : list) out.push_back(Encode(e));
  return out;
}

template <class T>
Json Encode(const std::map<std::string, T>& entries) {
  Json out = Json::object();
  for (const auto& [key, value] : entries) out[key] = Encode(value);
  return out;
}

template <Record R>
Json Encode(const R& record) {
  Json out = Json::object();
  ForEachField<R>([&](const auto& field) {
    const auto& value = record.*field.member;
    if (field.write == Write::kUnlessEmpty && value == std::remove_cvref_t<decltype(value)>{}) {
      return;
    }
    out[std::string(field.key)] = Encode(value);
  });
  return out;
}

// ---- tolerant decoding: a value of the wrong type leaves its target as it was ----

void Decode(const Json& v, std::string& out) {
  if (v.is_string()) out = v.get<std::string>();
}

void Decode(const Json& v, bool& out) {
  if (v.is_boolean()) out = v.get<bool>();
}

void Decode(const Json& v, std::int64_t& out) {
  if (v.is_number_unsigned()) {
    const auto u = v.get<std::uint64_t>();
    if (u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      out = static_cast<std::int64_t>(u);
    }
  } else if (v.is_number_integer()) {
    out = v.get<std::int64_t>();
  }
}

template <Record R>
void Decode(const Json& v, R& out);

// A list replaces the current one; element i decodes over the current element i, later
// elements over an empty one. null empties the list.
template <class T>
void Decode(const Json& v, std::vector<T>& out) {
  if (v.is_null()) {
    out.clear();
    return;
  }
  if (!v.is_array()) return;
  out.resize(v.size());
  for (std::size_t i = 0; i < v.size(); ++i) Decode(v[i], out[i]);
}

// Every member of the object becomes an entry decoded over an empty value; null empties it.
template <class T>
void Decode(const Json& v, std::map<std::string, T>& out) {
  if (v.is_null()) {
    out.clear();
    return;
  }
  if (!v.is_object()) return;
  for (auto it = v.begin(); it != v.end(); ++it) {
    T value{};
    Decode(it.value(), value);
    out[it.key()] = std::move(value);
  }
}

// A record decodes member by member over the current value: keys the object lacks keep their
// values, unknown keys are ignored, and anything but an object leaves the record.
template <Record R>
void Decode(const Json& v, R& out) {
  if (!v.is_object()) return;
  ForEachField<R>([&](const auto& field) {
    if (auto it = v.find(field.key); it != v.end()) Decode(*it, out.*field.member);
  });
}

}  // namespace

Json ToJson(const Config& config) { return Encode(config); }

std::string EncodeConfig(const Config& config) { return base::EncodeJSON(ToJson(config), 2); }

void DecodeConfigOver(const Json& file, Config& config) { Decode(file, config); }

}  // namespace korvalune::config
