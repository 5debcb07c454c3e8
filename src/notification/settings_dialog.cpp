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

// Runs one zenity dialog; its trimmed standard output, or nothing when zenity could not run or
// the user cancelled (a non-zero exit).
std::optional<std::string> RunDialog(const std::vector<std::string>& args) {
  base::Result<base::RunOutput> run =
      platform::RunProgramWithInput(base::Context::Background(), "zenity", args, {});
  if (!run || !run->status.Success()) return std::nullopt;
  return std::string(base::TrimSpace(run->out));
}

std::optional<std::string> TextInput(std::string_view prompt, std::string_view default_answer,
                                     std::string_view title, bool hidden) {
  std::vector<std::string> args = {"--entry", "--title=" + std::string(title),
                                   "--text=" + EscapeDialogText(prompt)};
  if (hidden) {
    args.emplace_back("--hide-text");
  } else {
    args.push_back("--entry-text=" + std::string(default_answer));
  }
  return RunDialog(args);
}

}  // namespace

std::string EscapeDialogText(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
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

  std::vector<std::string> args = {"--list",
                                   "--radiolist",
                                   "--title=" + copy.settings_title,
                                   "--text=" + EscapeDialogText(copy.settings_service_prompt),
                                   "--column=",
                                   "--column=" + copy.settings_service_prompt,
                                   "--hide-header"};
  for (const ProviderOption& o : options) {
    args.emplace_back(&o == selected ? "TRUE" : "FALSE");
    args.push_back(o.label);
  }
  std::optional<std::string> chosen = RunDialog(args);
  if (!chosen || chosen->empty()) return std::nullopt;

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
  // Hidden and not pre-filled; left empty it keeps the stored key, so a user who only changes
  // the model does not wipe it.
  std::optional<std::string> key =
      TextInput(copy.settings_access_key_label + ":", "", copy.settings_title, true);
  if (!key) return std::nullopt;
  if (key->empty()) *key = current.api_key;
  std::optional<std::string> model =
      TextInput(copy.settings_model_label + ":", current.model, copy.settings_title, false);
  if (!model) return std::nullopt;
  result.endpoint = *endpoint;
  result.api_key = *key;
  result.model = *model;
  return result;
}

}  // namespace korvalune::notification
