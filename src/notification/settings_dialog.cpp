#include "notification/settings_dialog.h"

#include <vector>

#include "base/context.h"
#include "base/format.h"
#include "base/text.h"
#include "platform/programs.h"
#include "product/copy.h"
#include "product/identity.h"

namespace korvalune::notification {

namespace {

struct ProviderOption {
  std::string key;
  std::string label;
  std::string endpoint;
  std::string model;
};

// Only backslashes and double quotes: a default answer keeps its line breaks.
std::string EscapeDefaultAnswer(std::string_view s) {
  return base::ReplaceAll(base::ReplaceAll(s, "\\", "\\\\"), "\"", "\\\"");
}

// Runs one script; its trimmed standard output, or nothing when osascript could not run or
// exited with a failure (the user pressed Cancel).
std::optional<std::string> RunScript(const std::string& script) {
  base::Result<base::RunOutput> run =
      platform::RunProgramWithInput(base::Context::Background(), "osascript", {}, script);
  if (!run || !run->status.Success()) return std::nullopt;
  return std::string(base::TrimSpace(run->out));
}

std::optional<std::string> TextInput(std::string_view prompt, std::string_view default_answer,
                                     std::string_view title, bool hidden) {
  std::string script = base::Sprintf(
      "display dialog \"%s\" with title \"%s\" default answer \"%s\"%s with icon note",
      EscapeAppleScriptLiteral(prompt), EscapeAppleScriptLiteral(title),
      EscapeDefaultAnswer(default_answer), hidden ? " with hidden answer" : "");
  std::optional<std::string> out = RunScript(script);
  if (!out) return std::nullopt;
  static constexpr std::string_view kMarker = "text returned:";
  size_t at = out->find(kMarker);
  if (at == std::string::npos) return std::nullopt;
  return out->substr(at + kMarker.size());
}

}  // namespace

std::string EscapeAppleScriptLiteral(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    switch (c) {
      case '\\':
        out += "\\\\";
        break;
      case '"':
        out += "\\\"";
        break;
      case '\r':
      case '\n':
        out += ' ';
        break;
      default:
        out += c;
    }
  }
  return out;
}

std::optional<STTSettings> ShowSettingsDialog(const STTSettings& current, bool allow_built_in) {
  const product::CopySet copy = product::Copy(current.locale);
  std::vector<ProviderOption> options;
  if (allow_built_in) {
    product::STTPreset preset = product::DefaultSTTProviderFor(product::kDistributionDomestic);
    options.push_back({std::string(product::kProviderCloud), copy.built_in_stt_option,
                       preset.endpoint, preset.model});
  }
  options.push_back({std::string(product::kProviderCustom), copy.custom_service_option, "", ""});

  const ProviderOption* selected = &options.back();
  for (const ProviderOption& o : options) {
    if (o.key == current.provider) selected = &o;
  }
  if (product::NormalizeSTTProvider(current.provider) == product::kProviderCloud) {
    selected = allow_built_in ? &options.front() : &options.back();
  }

  std::string list = "{";
  for (size_t i = 0; i < options.size(); ++i) {
    if (i > 0) list += ", ";
    list += "\"" + EscapeAppleScriptLiteral(options[i].label) + "\"";
  }
  list += "}";
  std::optional<std::string> chosen = RunScript(base::Sprintf(
      "choose from list %s with prompt \"%s\" with title \"%s\" default items {\"%s\"}", list,
      EscapeAppleScriptLiteral(copy.settings_service_prompt),
      EscapeAppleScriptLiteral(copy.settings_title), EscapeAppleScriptLiteral(selected->label)));
  if (!chosen || *chosen == "false") return std::nullopt;

  // An answer that names no entry is not a choice: storing an empty provider would leave
  // speech recognition without a service.
  const ProviderOption* entry = nullptr;
  for (const ProviderOption& o : options) {
    if (o.label == *chosen) entry = &o;
  }
  if (!entry) return std::nullopt;

  STTSettings result;
  result.provider = entry->key;
  if (product::NormalizeSTTProvider(entry->key) == product::kProviderCloud) {
    result.endpoint = entry->endpoint;
    result.model = entry->model;
    return result;
  }
  std::optional<std::string> endpoint =
      TextInput(copy.settings_endpoint_label + ":", current.endpoint, copy.settings_title, false);
  if (!endpoint) return std::nullopt;
  // The key stays pre-filled, hidden: an empty field would wipe the stored key of a user
  // who only changes the model.
  std::optional<std::string> key =
      TextInput(copy.settings_access_key_label + ":", current.api_key, copy.settings_title, true);
  if (!key) return std::nullopt;
  std::optional<std::string> model =
      TextInput(copy.settings_model_label + ":", current.model, copy.settings_title, false);
  if (!model) return std::nullopt;
  result.endpoint = *endpoint;
  result.api_key = *key;
  result.model = *model;
  return result;
}

}  // namespace korvalune::notification
