/*
 * Builds the settings view of the mouse (side buttons, local commands, speech-to-text,
 * translation) and applies partial edits to the configuration record. MouseControlUpdateFromJson
 * checks only the JSON types and leaves absent optional members unset. ApplyMouseControlUpdate
 * then checks the values, edits a copy of the Config and puts it in place of the record once
 * everything has passed. In the other direction, MouseControlSnapshot reads the record into a view
 * that ToJson serialises. That view says whether speech-to-text is configured but carries neither
 * its key nor its endpoint.
 */
#include "config/mouse_control.h"

#include <set>

#include "base/format.h"
#include "base/text.h"
#include "config/migrations.h"
#include "config/side_buttons.h"
#include "product/identity.h"

namespace korvalune::config {
namespace {

using base::Json;

bool Blank(std::string_view s) { return base::TrimSpace(s).empty(); }

Json DirectionJson(const TranslationDirection& d) {
  Json j = Json::object();
  j["sourceLanguage"] = d.source_language;
  j["targetLanguage"] = d.target_language;
  return j;
}

Json CommandJson(const LocalCommandConfig& c) {
  Json j = Json::object();
  j["id"] = c.id;
  j["type"] = c.type;
  j["phrase"] = c.phrase;
  j["target"] = c.target;
  j["enabled"] = c.enabled;
  return j;
}

// Feeds the "configured" flag of the snapshot. An empty provider is held to the same rule as the
// key-based ones and needs both endpoint and key, while the cloud provider needs only an endpoint.
// Any other name counts as not configured, even with both filled in. Values of spaces alone count
// as missing.
bool STTConfigured(const STTConfig& stt) {
  const std::string p = product::NormalizeSTTProvider(stt.provider);
  if (p.empty() || p == "groq" || p == "custom" || p == "openai" || p == "openai-compatible") {
    return !Blank(stt.endpoint) && !Blank(stt.api_key);
  }
  if (p == product::kProviderCloud) return !Blank(stt.endpoint);
  return false;
}

// Blank input is told apart first so that it gets its own message; after that, an empty result
// from the normaliser is read as an unsupported language. The error quotes the caller's original
// text.
base::Result<std::string> ControlSourceLanguage(const std::string& value) {
  if (Blank(value)) return std::unexpected(base::Error("translation source language is required"));
  std::string l = NormalizeTranslationSourceLanguage(value, "");
  if (l.empty()) {
    return std::unexpected(base::Errorf("unsupported translation source language %q", value));
  }
  return l;
}

// Same steps as for the source, but through the target normaliser, so a language accepted on one
// side is not taken as accepted on the other.
base::Result<std::string> ControlTargetLanguage(const std::string& value) {
  if (Blank(value)) return std::unexpected(base::Error("translation target language is required"));
  std::string l = NormalizeTranslationTargetLanguage(value, "");
  if (l.empty()) {
    return std::unexpected(base::Errorf("unsupported translation target language %q", value));
  }
  return l;
}

// Checks one direction's present members and lays them over `into`.
base::Error ApplyDirection(const TranslationDirectionUpdate& u, TranslationDirection& into) {
  // The source is written before the target is checked, so a bad target leaves `into` half
  // changed. ApplyMouseControlUpdate therefore runs this on a throwaway value before touching real
  // settings.
  if (u.source_language) {
    auto l = ControlSourceLanguage(*u.source_language);
    if (!l) return l.error();
    into.source_language = *l;
  }
  if (u.target_language) {
    auto l = ControlTargetLanguage(*u.target_language);
    if (!l) return l.error();
    into.target_language = *l;
  }
  return {};
}

// Starts from the actions currently in the record, lays each update over them in a local table and
// writes the table back at the end. An error in any entry returns before `config` is changed, and
// buttons not mentioned keep their actions.
base::Error ApplySideButtonUpdates(Config& config,
                                   const std::vector<SideButtonControlUpdate>& updates) {
  SideButtonTable table = SideButtonGestureActionsByID(config);
  for (const SideButtonControlUpdate& u : updates) {
    auto id = ControlSideButtonID(u.id);
    if (!id) return id.error();
    // A reference into the table, so a second update for the same button builds on the first.
    MouseGestureActions& actions = table[*id];
    // The single-action form: with no per-gesture member, `action` is required and replaces the
    // button's whole set of gestures. As soon as one gesture is present, `action` is ignored. For
    // example, an entry with both clickAction and action changes the click alone.
    if (!u.click_action && !u.double_click_action && !u.long_press_action) {
      const std::string action = base::NormalizeWord(u.action);
      if (action.empty()) return base::Errorf("side button %s missing action", *id);
      if (!ValidMouseAction(action)) {
        return base::Errorf("unsupported side button action %q", u.action);
      }
      actions = LegacyGestureActionsForAction(action);
      continue;
    }
    struct Field {
      const std::optional<std::string>& value;
      std::string& target;
      const char* name;
    };
    // Pairs each optional input with its slot in the table entry, so one loop checks all three
    // gestures alike. An absent gesture keeps its stored action; one that is present but blank is
    // an error, not a way to clear it.
    const Field fields[] = {
        {u.click_action, actions.click_action, "click"},
        {u.double_click_action, actions.double_click_action, "double click"},
        {u.long_press_action, actions.long_press_action, "long press"},
    };
    for (const Field& f : fields) {
      if (!f.value) continue;
      const std::string action = base::NormalizeWord(*f.value);
      if (action.empty()) return base::Errorf("side button %s missing %s action", *id, f.name);
      if (!ValidMouseAction(action)) {
        return base::Errorf("unsupported side button %s action %q", f.name, *f.value);
      }
      f.target = action;
    }
    // Runs after all three slots are filled so that it sees the final combination, not a partly
    // updated one.
    actions = NormalizeGestureActions(actions);
  }
  // The new list must be stored before the next call, which brings the older button fields in line
  // with it.
  config.button.side_buttons = SideButtonGestureConfigsFromActions(table);
  SyncLegacyButtonFieldsFromSideButtons(config);
  config.button.button_mapping_version = 5;
  return {};
}

// Members that are present are stored trimmed even when blank, so an empty endpoint, model or
// language clears the stored one. The key follows a different rule below.
void ApplySTTUpdate(STTConfig& stt, const STTControlUpdate& u) {
  if (u.provider) stt.provider = product::NormalizeSTTProvider(*u.provider);
  if (u.endpoint) stt.endpoint = std::string(base::TrimSpace(*u.endpoint));
  if (u.model) stt.model = std::string(base::TrimSpace(*u.model));
  if (u.language) stt.language = std::string(base::TrimSpace(*u.language));
  // The key may come under three names; the first non-blank one in this order wins. Blank ones are
  // skipped, so a form sent with an empty key field keeps the stored key, and a key cannot be
  // cleared this way. With replacement_key " " and api_key_camel " k1 ", "k1" is stored.
  for (const auto* key : {&u.replacement_key, &u.api_key_camel, &u.api_key}) {
    if (*key && !Blank(**key)) {
      stt.api_key = std::string(base::TrimSpace(**key));
      break;
    }
  }
}

// ---- reading an update from JSON ----

const Json* Present(const Json& obj, const char* key) {
  // An explicit null is treated like a missing member, so "stt": null changes nothing. The
  // returned pointer points into `obj` and is good only while that object lives unchanged.
  auto it = obj.find(key);
  return it == obj.end() || it->is_null() ? nullptr : &*it;
}

base::Error TypeError(const char* field, const char* type) {
  return base::Errorf("invalid mouse control update: %s must be %s", field, type);
}

// Leaves `out` alone when the member is absent, which lets callers tell "not mentioned" from an
// empty string. For the endpoint the first keeps the stored value and the second blanks it.
base::Error ReadText(const Json& obj, const char* key, const char* field,
                     std::optional<std::string>& out) {
  const Json* v = Present(obj, key);
  if (!v) return {};
  if (!v->is_string()) return TypeError(field, "a string");
  out = v->get<std::string>();
  return {};
}

// Fills a local value and hands it over only when both languages were read, so `out` stays unset
// on error. An empty object still yields a direction that is present but names no language.
base::Error ReadDirection(const Json& obj, const char* key, const char* field,
                          std::optional<TranslationDirectionUpdate>& out) {
  const Json* v = Present(obj, key);
  if (!v) return {};
  if (!v->is_object()) return TypeError(field, "an object");
  TranslationDirectionUpdate d;
  if (base::Error e = ReadText(*v, "sourceLanguage", "sourceLanguage", d.source_language)) return e;
  if (base::Error e = ReadText(*v, "targetLanguage", "targetLanguage", d.target_language)) return e;
  out = std::move(d);
  return {};
}

}  // namespace

// Takes the text apart in order: scheme, "//", authority, then host and port. The path, query and
// fragment are checked for control characters only. With the authority "user@host:80", the user
// part is dropped, the host is "host" and the port "80".
bool ValidCommandURL(std::string_view url) {
  for (char c : url) {
    // Without the cast, a platform with signed char would see bytes from 0x80 up as negative and
    // reject non-ASCII text as control characters.
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return false;
  }
  const std::size_t colon = url.find(':');
  if (colon == std::string_view::npos) return false;
  const std::string scheme = base::ToLowerASCII(url.substr(0, colon));
  if (scheme != "http" && scheme != "https") return false;
  std::string_view rest = url.substr(colon + 1);
  if (!rest.starts_with("//")) return false;
  rest.remove_prefix(2);
  // With no delimiter, find_first_of gives npos and substr takes the whole rest, so a bare host
  // works too.
  std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  // The last '@' ends the user part, so an earlier one inside it does not cut the host short:
  // "a@b@h" leaves "h".
  if (const std::size_t at = authority.rfind('@'); at != std::string_view::npos) {
    authority.remove_prefix(at + 1);
  }
  std::string_view host = authority;
  std::string_view port;
  // Colons inside brackets belong to the host, so a port is looked for only after the closing
  // bracket: "[x]:80" gives host "x" and port "80". Anything else after the bracket is refused.
  if (authority.starts_with('[')) {
    const std::size_t close = authority.find(']');
    if (close == std::string_view::npos) return false;
    host = authority.substr(1, close - 1);
    std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after[0] != ':') return false;
      port = after.substr(1);
    }
  } else if (const std::size_t c = authority.rfind(':'); c != std::string_view::npos) {
    host = authority.substr(0, c);
    port = authority.substr(c + 1);
  }
  // An empty port passes, as in "host:", because the loop has nothing to check. No upper limit is
  // applied.
  for (char c : port) {
    if (c < '0' || c > '9') return false;
  }
  // Catches authorities that hold only a user part or a port, such as "user@" or ":80".
  if (host.empty()) return false;
  for (char c : host) {
    if (c == ' ' || c == '"' || c == '<' || c == '>' || c == '\\' || c == '^' || c == '`' ||
        c == '{' || c == '|' || c == '}') {
      return false;
    }
  }
  return true;
}

Json ToJson(const MouseControlConfig& s) {
  Json j = Json::object();
  Json buttons = Json::array();
  for (const SideButtonControlConfig& b : s.side_buttons) {
    Json e = Json::object();
    e["id"] = b.id;
    e["action"] = b.action;
    e["clickAction"] = b.click_action;
    e["doubleClickAction"] = b.double_click_action;
    e["longPressAction"] = b.long_press_action;
    // Empty optional texts and empty editable lists are left out of the output, here and below,
    // rather than written as "".
    if (!b.label.empty()) e["label"] = b.label;
    buttons.push_back(std::move(e));
  }
  j["sideButtons"] = std::move(buttons);
  j["actionCatalog"] = ToJson(s.action_catalog);
  if (s.commands) {
    Json list = Json::array();
    for (const LocalCommandConfig& c : *s.commands) list.push_back(CommandJson(c));
    j["commands"] = std::move(list);
  } else {
    // Null means the stored commands did not pass their check; an empty array means there are
    // none. Clients need the two kept apart.
    j["commands"] = nullptr;
  }
  Json stt = Json::object();
  if (!s.stt.provider.empty()) stt["provider"] = s.stt.provider;
  if (!s.stt.language.empty()) stt["language"] = s.stt.language;
  stt["configured"] = s.stt.configured;
  if (!s.stt.editable_fields.empty()) stt["editableFields"] = s.stt.editable_fields;
  j["stt"] = std::move(stt);
  Json t = Json::object();
  // The main direction sits directly in the translation object while the other two are nested, the
  // same shape MouseControlUpdateFromJson reads.
  t["sourceLanguage"] = s.translation.main.source_language;
  t["targetLanguage"] = s.translation.main.target_language;
  t["selectedText"] = DirectionJson(s.translation.selected_text);
  t["screenshot"] = DirectionJson(s.translation.screenshot);
  if (!s.translation.editable_fields.empty()) t["editableFields"] = s.translation.editable_fields;
  j["translation"] = std::move(t);
  if (!s.updated_at.empty()) j["updatedAt"] = s.updated_at;
  return j;
}

// All or nothing: the first bad command fails the whole list. Shared by the snapshot and the
// update, so both hold commands to the same rules.
base::Result<std::vector<LocalCommandConfig>> NormalizeLocalCommands(
    const std::vector<LocalCommandConfig>& commands) {
  std::vector<LocalCommandConfig> out;
  std::set<std::string, std::less<>> seen;
  for (const LocalCommandConfig& in : commands) {
    LocalCommandConfig c{std::string(base::TrimSpace(in.id)), base::NormalizeWord(in.type),
                         std::string(base::TrimSpace(in.phrase)),
                         std::string(base::TrimSpace(in.target)), in.enabled};
    if (c.id.empty()) return std::unexpected(base::Error("local command missing id"));
    // Ids are compared after trimming, so "a" and " a " clash, while "a" and "A" do not.
    if (!seen.insert(c.id).second) {
      return std::unexpected(base::Errorf("duplicate local command id %q", c.id));
    }
    if (c.phrase.empty()) {
      return std::unexpected(base::Errorf("local command %s missing phrase", c.id));
    }
    if (c.target.empty()) {
      return std::unexpected(base::Errorf("local command %s missing target", c.id));
    }
    if (c.type != "url" && c.type != "file" && c.type != "text" && c.type != "folder") {
      return std::unexpected(base::Errorf("unsupported local command type %q", in.type));
    }
    // Only url targets are checked for form. For file, folder and text, a non-blank target is
    // enough; nothing looks at the disk.
    if (c.type == "url" && !ValidCommandURL(c.target)) {
      return std::unexpected(base::Errorf("local command %s has invalid url", c.id));
    }
    out.push_back(std::move(c));
  }
  return out;
}

MouseControlConfig MouseControlSnapshot(const Config& config, base::WallTime updated_at,
                                        const base::Clock& clock) {
  // A default-constructed time stands for "not given" and is replaced by the current time.
  if (updated_at == base::WallTime{}) updated_at = clock.WallNow();
  MouseControlConfig s;
  for (const auto& [id, label] :
       {std::pair{kSideButton1, "鼠标按键2"}, {kSideButton2, "鼠标按键1"}}) {
    const MouseGestureActions a = MouseGestureActionsForSideButton(config, id);
    s.side_buttons.push_back({std::string(id), PrimaryMouseAction(a), a.click_action,
                              a.double_click_action, a.long_press_action, label});
  }
  s.action_catalog = MouseActionCatalog();
  // A failed check leaves `commands` unset instead of failing the snapshot. One bad stored entry
  // therefore hides the whole list, which ToJson writes as null.
  if (auto commands = NormalizeLocalCommands(config.local_commands)) s.commands = *commands;

  s.stt.provider = product::NormalizeSTTProvider(config.stt.provider);
  s.stt.language = std::string(base::TrimSpace(config.stt.language));
  s.stt.configured = STTConfigured(config.stt);
  s.stt.editable_fields = {"provider", "language"};
  // Offered for every provider but the cloud one, which STTConfigured accepts without a key.
  if (s.stt.provider != product::kProviderCloud) s.stt.editable_fields.push_back("replacementKey");

  const TranslationConfig t = NormalizedTranslation(config.translation);
  s.translation.main = {t.source_language, t.target_language};
  s.translation.selected_text = t.selected_text;
  s.translation.screenshot = t.screenshot;
  s.translation.editable_fields = {"sourceLanguage",
                                   "targetLanguage",
                                   "selectedText.sourceLanguage",
                                   "selectedText.targetLanguage",
                                   "screenshot.sourceLanguage",
                                   "screenshot.targetLanguage"};
  s.updated_at = base::FormatRFC3339Nano(updated_at);
  return s;
}

// Each absent part leaves its stored settings alone. Commands and translation are checked first,
// then the side buttons are applied to the copy; the steps after that report no errors. New checks
// that can fail belong before the final move into `config`.
base::Error ApplyMouseControlUpdate(Config& config, const MouseControlUpdate& update) {
  // Everything is applied to a copy that replaces the record only when all of it passed.
  Config next = config;
  std::vector<LocalCommandConfig> commands;
  if (update.commands) {
    auto normalized = NormalizeLocalCommands(*update.commands);
    if (!normalized) return normalized.error();
    commands = std::move(*normalized);
  }
  if (update.translation) {
    const TranslationControlUpdate& t = *update.translation;
    // Only the errors matter in this pass, so the three directions can share one scratch value
    // whose contents are thrown away.
    TranslationDirection scratch;
    if (base::Error e = ApplyDirection({t.source_language, t.target_language}, scratch)) return e;
    if (t.selected_text) {
      if (base::Error e = ApplyDirection(*t.selected_text, scratch)) return e;
    }
    if (t.screenshot) {
      if (base::Error e = ApplyDirection(*t.screenshot, scratch)) return e;
    }
  }
  if (!update.side_buttons.empty()) {
    if (base::Error e = ApplySideButtonUpdates(next, update.side_buttons)) return e;
  }
  // Replaces the whole list rather than merging by id, so a client must send back the commands it
  // wants kept; an empty list removes them all.
  if (update.commands) next.local_commands = std::move(commands);
  if (update.stt) ApplySTTUpdate(next.stt, *update.stt);
  if (update.translation) {
    const TranslationControlUpdate& u = *update.translation;
    TranslationConfig& t = next.translation;
    // The main languages are two separate fields of the configuration, so they are gathered into a
    // direction for ApplyDirection and copied back afterwards.
    TranslationDirection main{t.source_language, t.target_language};
    // Validated above: the update is known to apply.
    ApplyDirection({u.source_language, u.target_language}, main).IgnoreError();
    t.source_language = main.source_language;
    t.target_language = main.target_language;
    for (auto [direction, stored] :
         {std::pair{&u.selected_text, &t.selected_text}, {&u.screenshot, &t.screenshot}}) {
      // `direction` points to an optional: one star reaches the optional, two the update itself.
      if (!*direction) continue;
      ApplyDirection(**direction, *stored).IgnoreError();
      *stored = NormalizeTranslationDirection(*stored, {"zh", "en"});
    }
    NormalizeTranslationConfig(next);
  }
  config = std::move(next);
  return {};
}

// Unknown members are ignored, and the first member of a wrong type ends the reading with an
// error.
base::Result<MouseControlUpdate> MouseControlUpdateFromJson(const Json& body) {
  if (!body.is_object()) return std::unexpected(TypeError("the body", "an object"));
  MouseControlUpdate u;
  if (const Json* list = Present(body, "sideButtons")) {
    if (!list->is_array()) return std::unexpected(TypeError("sideButtons", "a list"));
    for (const Json& e : *list) {
      // A null entry is kept as an update with empty fields, not dropped, so
      // ApplySideButtonUpdates gets to judge it.
      if (e.is_null()) {
        u.side_buttons.emplace_back();
        continue;
      }
      if (!e.is_object()) return std::unexpected(TypeError("sideButtons", "a list of objects"));
      SideButtonControlUpdate s;
      std::optional<std::string> id, action;
      if (base::Error err = ReadText(e, "id", "sideButtons.id", id)) return std::unexpected(err);
      if (base::Error err = ReadText(e, "action", "sideButtons.action", action)) {
        return std::unexpected(err);
      }
      // Absent texts become empty here; an empty action is refused later only if the entry names
      // no gesture either.
      s.id = id.value_or("");
      s.action = action.value_or("");
      for (auto [key, out] : {std::pair{"clickAction", &s.click_action},
                              {"doubleClickAction", &s.double_click_action},
                              {"longPressAction", &s.long_press_action}}) {
        if (base::Error err = ReadText(e, key, key, *out)) return std::unexpected(err);
      }
      u.side_buttons.push_back(std::move(s));
    }
  }
  if (const Json* list = Present(body, "commands")) {
    if (!list->is_array()) return std::unexpected(TypeError("commands", "a list"));
    std::vector<LocalCommandConfig> commands;
    for (const Json& e : *list) {
      // A null entry or missing texts leave empty fields, which NormalizeLocalCommands refuses
      // later. A missing "enabled" keeps the default of the type.
      LocalCommandConfig c;
      if (!e.is_null()) {
        if (!e.is_object()) return std::unexpected(TypeError("commands", "a list of objects"));
        for (auto [key, out] : {std::pair{"id", &c.id},
                                {"type", &c.type},
                                {"phrase", &c.phrase},
                                {"target", &c.target}}) {
          std::optional<std::string> v;
          if (base::Error err = ReadText(e, key, key, v)) return std::unexpected(err);
          *out = v.value_or("");
        }
        if (const Json* enabled = Present(e, "enabled")) {
          if (!enabled->is_boolean()) return std::unexpected(TypeError("enabled", "a boolean"));
          c.enabled = enabled->get<bool>();
        }
      }
      commands.push_back(std::move(c));
    }
    // Set even for an empty list, which is what separates "remove all commands" from a body that
    // does not mention them.
    u.commands = std::move(commands);
  }
  if (const Json* stt = Present(body, "stt")) {
    if (!stt->is_object()) return std::unexpected(TypeError("stt", "an object"));
    STTControlUpdate s;
    // The three key spellings are kept apart here; ApplySTTUpdate picks among them.
    for (auto [key, out] : {std::pair{"provider", &s.provider},
                            {"endpoint", &s.endpoint},
                            {"replacementKey", &s.replacement_key},
                            {"apiKey", &s.api_key_camel},
                            {"api_key", &s.api_key},
                            {"model", &s.model},
                            {"language", &s.language}}) {
      if (base::Error err = ReadText(*stt, key, key, *out)) return std::unexpected(err);
    }
    u.stt = std::move(s);
  }
  if (const Json* t = Present(body, "translation")) {
    if (!t->is_object()) return std::unexpected(TypeError("translation", "an object"));
    TranslationControlUpdate tu;
    if (base::Error e = ReadText(*t, "sourceLanguage", "sourceLanguage", tu.source_language)) {
      return std::unexpected(e);
    }
    if (base::Error e = ReadText(*t, "targetLanguage", "targetLanguage", tu.target_language)) {
      return std::unexpected(e);
    }
    if (base::Error e = ReadDirection(*t, "selectedText", "selectedText", tu.selected_text)) {
      return std::unexpected(e);
    }
    if (base::Error e = ReadDirection(*t, "screenshot", "screenshot", tu.screenshot)) {
      return std::unexpected(e);
    }
    u.translation = std::move(tu);
  }
  return u;
}

}  // namespace korvalune::config
