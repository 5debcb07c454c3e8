#include "config/config.h"

#include <sys/stat.h>

#include <charconv>
#include <limits>

#include "base/clock.h"
#include "base/file.h"
#include "base/format.h"
#include "base/text.h"
#include "config/migrations.h"
#include "config/paths.h"
#include "log/plain.h"
#include "log/vlog.h"
#include "product/identity.h"

namespace korvalune::config {
namespace {

using base::Json;

// ---- encoding ----

Json Direction(const TranslationDirection& d) {
  Json j = Json::object();
  j["source_language"] = d.source_language;
  j["target_language"] = d.target_language;
  return j;
}

void PutIfNotEmpty(Json& j, const char* key, const std::string& v) {
  if (!v.empty()) j[key] = v;
}

// ---- tolerant decoding: each reader changes its target only for a value of the right type.

const Json* Field(const Json& obj, std::string_view key) {
  auto it = obj.find(key);
  return it == obj.end() ? nullptr : &*it;
}

void Read(const Json& v, std::string& out);
void Read(const Json& v, bool& out);
void Read(const Json& v, std::int64_t& out);
void Read(const Json& v, SideButtonGestureConfig& out);
void Read(const Json& v, LocalCommandConfig& out);
void Read(const Json& v, TranslationDirection& out);
void Read(const Json& v, MouseContractStoredButton& out);
void Read(const Json& v, MouseContractStoredConfig& out);
void Read(const Json& v, MouseContractVersionStore& out);
template <class T>
void Read(const Json& v, std::vector<T>& out);
template <class T>
void Read(const Json& v, std::map<std::string, T>& out);

void Read(const Json& v, std::string& out) {
  if (v.is_string()) out = v.get<std::string>();
}

void Read(const Json& v, bool& out) {
  if (v.is_boolean()) out = v.get<bool>();
}

void Read(const Json& v, std::int64_t& out) {
  if (v.is_number_unsigned()) {
    const auto u = v.get<std::uint64_t>();
    if (u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      out = static_cast<std::int64_t>(u);
    }
  } else if (v.is_number_integer()) {
    out = v.get<std::int64_t>();
  }
}

template <class T>
void ReadKey(const Json& obj, std::string_view key, T& out) {
  if (const Json* v = Field(obj, key)) Read(*v, out);
}

// An object decodes member by member over the current value; null and other types leave it.
template <class Fn>
void ReadObject(const Json& obj, std::string_view key, Fn&& fn) {
  const Json* v = Field(obj, key);
  if (v && v->is_object()) fn(*v);
}

void Read(const Json& v, SideButtonGestureConfig& out) {
  if (!v.is_object()) return;
  ReadKey(v, "id", out.id);
  ReadKey(v, "click_action", out.click_action);
  ReadKey(v, "double_click_action", out.double_click_action);
  ReadKey(v, "long_press_action", out.long_press_action);
}

void Read(const Json& v, LocalCommandConfig& out) {
  if (!v.is_object()) return;
  ReadKey(v, "id", out.id);
  ReadKey(v, "type", out.type);
  ReadKey(v, "phrase", out.phrase);
  ReadKey(v, "target", out.target);
  ReadKey(v, "enabled", out.enabled);
}

void Read(const Json& v, TranslationDirection& out) {
  if (!v.is_object()) return;
  ReadKey(v, "source_language", out.source_language);
  ReadKey(v, "target_language", out.target_language);
}

void Read(const Json& v, MouseContractStoredButton& out) {
  if (!v.is_object()) return;
  ReadKey(v, "click_action", out.click_action);
  ReadKey(v, "long_press_action", out.long_press_action);
}

void Read(const Json& v, MouseContractStoredConfig& out) {
  if (!v.is_object()) return;
  ReadKey(v, "config_revision", out.config_revision);
  ReadKey(v, "buttons", out.buttons);
}

void Read(const Json& v, MouseContractVersionStore& out) {
  if (!v.is_object()) return;
  ReadKey(v, "versions", out.versions);
}

// A list replaces the current one; element i decodes over the current element i, later
// elements over an empty one. null empties the list.
template <class T>
void Read(const Json& v, std::vector<T>& out) {
  if (v.is_null()) {
    out.clear();
    return;
  }
  if (!v.is_array()) return;
  out.resize(v.size());
  for (std::size_t i = 0; i < v.size(); ++i) Read(v[i], out[i]);
}

// Every member of the object becomes an entry decoded over an empty value; null empties it.
template <class T>
void Read(const Json& v, std::map<std::string, T>& out) {
  if (v.is_null()) {
    out.clear();
    return;
  }
  if (!v.is_object()) return;
  for (auto it = v.begin(); it != v.end(); ++it) {
    T value{};
    Read(it.value(), value);
    out[it.key()] = std::move(value);
  }
}

// Length of the JSON number at the start of s; 0 when there is none.
std::size_t NumberLength(std::string_view s) {
  std::size_t i = 0;
  auto digits = [&] {
    const std::size_t from = i;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
    return i > from;
  };
  if (i < s.size() && s[i] == '-') ++i;
  if (i < s.size() && s[i] == '0') {
    ++i;
  } else if (!digits()) {
    return 0;
  }
  if (i < s.size() && s[i] == '.') {
    ++i;
    if (!digits()) return 0;
  }
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    if (!digits()) return 0;
  }
  return i;
}

// A number beyond a double's range is well-formed JSON that the parser refuses and no
// setting can hold: rewritten to zero, so that such a file is read like any other instead of
// being set aside as broken.
std::string ParsableJSON(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  bool in_string = false;
  for (std::size_t i = 0; i < s.size();) {
    const char c = s[i];
    if (in_string && c == '\\' && i + 1 < s.size()) {
      out.append(s.substr(i, 2));
      i += 2;
      continue;
    }
    if (!in_string && (c == '-' || (c >= '0' && c <= '9'))) {
      if (const std::size_t n = NumberLength(s.substr(i))) {
        double value = 0;
        const bool out_of_range = std::from_chars(s.data() + i, s.data() + i + n, value).ec ==
                                  std::errc::result_out_of_range;
        out.append(out_of_range ? "0e0" : s.substr(i, n));
        i += n;
        continue;
      }
    }
    if (c == '"') in_string = !in_string;
    out += c;
    ++i;
  }
  return out;
}

// Where a file that cannot be read as a configuration is kept: beside it, named after it and
// the time, so that no earlier backup is ever replaced.
std::filesystem::path BackupStem(const std::filesystem::path& file) {
  return file.string() + ".bad." +
         base::FormatTime(base::RealClock().WallNow(), "20060102-150405", false);
}

}  // namespace

Json ToJson(const Config& c) {
  Json j = Json::object();
  j["distribution"] = c.distribution;

  Json agents = Json::object();
  agents["associated"] = c.agents.associated;
  if (!c.agents.hidden_agents.empty()) agents["hidden_agents"] = c.agents.hidden_agents;
  j["agents"] = std::move(agents);

  Json stt = Json::object();
  stt["provider"] = c.stt.provider;
  // Always written: an empty endpoint must not read back as the cloud service's address.
  stt["endpoint"] = c.stt.endpoint;
  PutIfNotEmpty(stt, "api_key", c.stt.api_key);
  PutIfNotEmpty(stt, "model", c.stt.model);
  stt["language"] = c.stt.language;
  j["stt"] = std::move(stt);

  Json ui = Json::object();
  ui["toast_duration_s"] = c.ui.toast_duration_s;
  if (c.ui.show_transcription_preview) ui["show_transcription_preview"] = true;
  PutIfNotEmpty(ui, "locale", c.ui.locale);
  j["ui"] = std::move(ui);

  Json diagnostics = Json::object();
  diagnostics["redact_text"] = c.diagnostics.redact_text;
  PutIfNotEmpty(diagnostics, "log_level", c.diagnostics.log_level);
  j["diagnostics"] = std::move(diagnostics);

  Json button = Json::object();
  button["b_key_click_threshold_ms"] = c.button.b_key_click_threshold_ms;
  button["b_key_longpress_threshold_ms"] = c.button.b_key_longpress_threshold_ms;
  if (c.button.button_mapping_version != 0) {
    button["button_mapping_version"] = c.button.button_mapping_version;
  }
  PutIfNotEmpty(button, "voice_button", c.button.voice_button);
  PutIfNotEmpty(button, "dictation_button", c.button.dictation_button);
  if (!c.button.side_buttons.empty()) {
    Json list = Json::array();
    for (const SideButtonGestureConfig& s : c.button.side_buttons) {
      Json e = Json::object();
      e["id"] = s.id;
      PutIfNotEmpty(e, "click_action", s.click_action);
      PutIfNotEmpty(e, "double_click_action", s.double_click_action);
      PutIfNotEmpty(e, "long_press_action", s.long_press_action);
      list.push_back(std::move(e));
    }
    button["side_buttons"] = std::move(list);
  }
  j["button"] = std::move(button);

  if (!c.mouse_contract_configs.empty()) {
    Json contracts = Json::object();
    for (const auto& [id, store] : c.mouse_contract_configs) {
      Json versions = Json::object();
      for (const auto& [version, stored] : store.versions) {
        Json buttons = Json::object();
        for (const auto& [button_id, b] : stored.buttons) {
          Json e = Json::object();
          e["click_action"] = b.click_action;
          e["long_press_action"] = b.long_press_action;
          buttons[button_id] = std::move(e);
        }
        Json s = Json::object();
        s["config_revision"] = stored.config_revision;
        s["buttons"] = std::move(buttons);
        versions[version] = std::move(s);
      }
      Json v = Json::object();
      v["versions"] = std::move(versions);
      contracts[id] = std::move(v);
    }
    j["mouse_contract_configs"] = std::move(contracts);
  }

  if (!c.local_commands.empty()) {
    Json list = Json::array();
    for (const LocalCommandConfig& cmd : c.local_commands) {
      Json e = Json::object();
      e["id"] = cmd.id;
      e["type"] = cmd.type;
      e["phrase"] = cmd.phrase;
      e["target"] = cmd.target;
      e["enabled"] = cmd.enabled;
      list.push_back(std::move(e));
    }
    j["local_commands"] = std::move(list);
  }

  Json translation = Json::object();
  translation["source_language"] = c.translation.source_language;
  translation["target_language"] = c.translation.target_language;
  translation["selected_text"] = Direction(c.translation.selected_text);
  translation["screenshot"] = Direction(c.translation.screenshot);
  j["translation"] = std::move(translation);

  j["default_agent"] = c.default_agent;
  if (c.default_agent_user_selected) j["default_agent_user_selected"] = true;
  if (c.setup_done) j["setup_done"] = true;
  return j;
}

std::string EncodeConfig(const Config& config) { return base::EncodeJSON(ToJson(config), 2); }

void DecodeConfigOver(const Json& file, Config& c) {
  if (!file.is_object()) return;
  ReadKey(file, "distribution", c.distribution);
  ReadObject(file, "agents", [&](const Json& o) {
    ReadKey(o, "associated", c.agents.associated);
    ReadKey(o, "hidden_agents", c.agents.hidden_agents);
  });
  ReadObject(file, "stt", [&](const Json& o) {
    ReadKey(o, "provider", c.stt.provider);
    ReadKey(o, "endpoint", c.stt.endpoint);
    ReadKey(o, "api_key", c.stt.api_key);
    ReadKey(o, "model", c.stt.model);
    ReadKey(o, "language", c.stt.language);
  });
  ReadObject(file, "ui", [&](const Json& o) {
    ReadKey(o, "toast_duration_s", c.ui.toast_duration_s);
    ReadKey(o, "show_transcription_preview", c.ui.show_transcription_preview);
    ReadKey(o, "locale", c.ui.locale);
  });
  ReadObject(file, "diagnostics", [&](const Json& o) {
    ReadKey(o, "redact_text", c.diagnostics.redact_text);
    ReadKey(o, "log_level", c.diagnostics.log_level);
  });
  ReadObject(file, "button", [&](const Json& o) {
    ReadKey(o, "b_key_click_threshold_ms", c.button.b_key_click_threshold_ms);
    ReadKey(o, "b_key_longpress_threshold_ms", c.button.b_key_longpress_threshold_ms);
    ReadKey(o, "button_mapping_version", c.button.button_mapping_version);
    ReadKey(o, "voice_button", c.button.voice_button);
    ReadKey(o, "dictation_button", c.button.dictation_button);
    ReadKey(o, "side_buttons", c.button.side_buttons);
  });
  ReadKey(file, "mouse_contract_configs", c.mouse_contract_configs);
  ReadKey(file, "local_commands", c.local_commands);
  ReadObject(file, "translation", [&](const Json& o) {
    ReadKey(o, "source_language", c.translation.source_language);
    ReadKey(o, "target_language", c.translation.target_language);
    ReadKey(o, "selected_text", c.translation.selected_text);
    ReadKey(o, "screenshot", c.translation.screenshot);
  });
  ReadKey(file, "default_agent", c.default_agent);
  ReadKey(file, "default_agent_user_selected", c.default_agent_user_selected);
  ReadKey(file, "setup_done", c.setup_done);
}

Config DefaultConfigFor(std::string_view distribution) {
  Config c;
  const product::STTPreset stt = product::DefaultSTTProviderFor(distribution);
  c.distribution = product::CurrentDistributionFor(distribution);
  c.stt = {stt.provider, stt.endpoint, "", stt.model, stt.language};
  c.ui.toast_duration_s = 5;
  c.ui.locale = product::DefaultLocaleFor(distribution);
  c.diagnostics.redact_text = product::DefaultRedactTextFor(distribution);
  c.diagnostics.log_level = "info";
  c.button.b_key_click_threshold_ms = 500;
  c.button.b_key_longpress_threshold_ms = 500;
  c.button.button_mapping_version = 5;
  c.button.voice_button = "ai";
  c.button.dictation_button = "b";
  c.button.side_buttons = DefaultSideButtonGestureConfigs();
  c.translation = {"zh", "en", {"zh", "en"}, {"zh", "en"}};
  return c;
}

Config DefaultConfig() { return DefaultConfigFor(product::CurrentDistribution()); }

base::Error Config::Save() const {
  const std::optional<std::filesystem::path> path = ConfigFilePath();
  if (!path) return base::Error("cannot save the configuration: user home directory is not known");
  return SaveTo(*path);
}

base::Error Config::SaveTo(const std::filesystem::path& path) const {
  // A linked file is written where the link points, so it stays linked.
  const base::Result<std::filesystem::path> target = base::ResolveLinks(path);
  if (!target) return target.error();
  if (target->has_parent_path()) {
    if (base::Error e = base::MakeDirs(target->parent_path(), 0700)) return e;
  }
  return base::WriteFileAtomic(*target, EncodeConfig(*this), 0600);
}

void Config::AddAgent(std::string_view name) {
  for (const std::string& a : agents.associated) {
    if (a == name) return;
  }
  agents.associated.emplace_back(name);
}

base::Result<Config> Config::Clone() const { return *this; }

Config LoadFrom(const std::optional<std::filesystem::path>& path, std::string_view distribution,
                LoadReport* report) {
  LoadReport local;
  LoadReport& r = report ? *report : local;
  r = {};
  Config c = DefaultConfigFor(distribution);
  auto finish = [&]() -> Config {
    log::SetLevelFromString(c.diagnostics.log_level);
    return std::move(c);
  };
  auto save = [&] {
    if (!c.SaveTo(*path)) r.saved = true;
  };
  if (!path) return finish();

  base::RemoveStaleTemporaryFiles(*path);
  base::Result<std::string> data = base::ReadFile(*path, base::kMaxSettingsFileSize);
  if (!data) {
    if (base::Is(data.error(), base::ErrNotExist())) {
      save();
    } else {
      // Possibly a passing condition: never overwrite a file that could not be read.
      log::Printf("config: cannot read %s, using the defaults for now: %v", path->string(),
                  data.error());
    }
    return finish();
  }

  const std::string text = ParsableJSON(*data);
  base::Result<Json> parsed = base::DecodeJSON(text);
  Json file = parsed ? std::move(*parsed) : Json();
  if (!file.is_object()) {
    // Not a configuration at all: the defaults, as for a missing file, with no migration.
    if (base::TrimSpace(text).empty()) {
      save();
      return finish();
    }
    // Keep what the user had before the defaults take its place: the file itself, where a
    // link points, so that the link stays.
    base::Result<std::filesystem::path> backup = base::ResolveLinks(*path);
    if (backup) backup = base::RenameAside(*backup, BackupStem(*backup), 0600);
    if (!backup) {
      log::Printf(
          "config: %s is not a valid configuration and could not be kept aside (%v); "
          "using the defaults without saving",
          path->string(), backup.error());
      return finish();
    }
    r.backup = *backup;
    log::Printf("config: %s is not a valid configuration; kept it as %s and restored the defaults",
                path->string(), backup->string());
    save();
    return finish();
  }

  const RawConfigView raw = ReadRawConfigView(file);
  DecodeConfigOver(file, c);
  if (raw.has_translation) {
    if (!raw.has_selected_text) c.translation.selected_text = {};
    if (!raw.has_screenshot) c.translation.screenshot = {};
  }

  const bool legacy = MigrateLegacyKorvaluneCloudProvider(c);
  const bool distribution_changed =
      MigrateDistribution(c, raw.distribution, product::CurrentDistributionFor(distribution));
  if (distribution_changed) log::Printf("config distribution migrated to %s", c.distribution);
  const bool provider = !legacy && MigrateSTTProvider(c);
  const bool locale = NormalizeLocaleConfig(c);
  const bool mapping = MigrateButtonMapping(c, raw);
  const bool timing = NormalizeButtonTiming(c);
  const bool translation = NormalizeTranslationConfig(c);
  r.migrated =
      legacy || distribution_changed || provider || locale || mapping || timing || translation;
  if (r.migrated || !raw.has_translation) save();
  return finish();
}

Config LoadFor(std::string_view distribution, LoadReport* report) {
  return LoadFrom(ConfigFilePath(), distribution, report);
}

Config Load() { return LoadFor(product::CurrentDistribution()); }

}  // namespace korvalune::config
