#include "notification/settings_dialog.h"

#include <vector>

#include "base/context.h"
#include "base/format.h"
#include "base/text.h"
#include "platform/programs.h"
#include "product/copy.h"
#include "product/identity.h"
#include "stt/batch_clients.h"

namespace korvalune::notification {

namespace {

struct ProviderOption {
  std::string key;
  std::string label;
  std::string endpoint;
  std::string model;
};

// Wide enough to read a service's address in the entry.
constexpr const char* kEntryWidth = "--width=480";

// Runs one zenity dialog; its trimmed standard output, or nothing when zenity could not run,
// the user cancelled (a non-zero exit) or ctx ended (zenity is then killed and reaped).
std::optional<std::string> RunDialog(const base::Context& ctx,
                                     const std::vector<std::string>& args) {
  if (ctx.Done()) return std::nullopt;
  base::Result<base::RunOutput> run = platform::RunProgramWithInput(ctx, "zenity", args, {});
  if (!run || !run->status.Success()) return std::nullopt;
  return std::string(base::TrimSpace(run->out));
}

std::optional<std::string> TextInput(const base::Context& ctx, std::string_view prompt,
                                     std::string_view default_answer, std::string_view title,
                                     bool hidden) {
  std::vector<std::string> args = {"--entry", kEntryWidth, "--title=" + std::string(title),
                                   "--text=" + EscapeDialogText(prompt)};
  if (hidden) {
    args.emplace_back("--hide-text");
  } else {
    args.push_back("--entry-text=" + std::string(default_answer));
  }
  return RunDialog(ctx, args);
}

// Why the speech client could not use this endpoint, in the dialog's language; empty when it
// can. The rule is the client's own, so the dialog never stores what the client refuses.
std::string EndpointProblem(std::string_view endpoint, const product::CopySet& copy) {
  const bool en = copy.IsEnglish();
  if (endpoint.empty()) {
    return en ? "Enter the address of the speech recognition service." : "请填写语音转写服务地址。";
  }
  if (stt::CheckSecretTransport(endpoint)) {
    return en ? "The access key is sent only over https. Enter an address that starts with "
                "https://; http:// works only for a service on this computer (localhost or "
                "127.0.0.1)."
              : "访问密钥只通过 https 发送。请填写以 https:// 开头的地址；http:// "
                "仅可用于本机上的服务（localhost 或 127.0.0.1）。";
  }
  return {};
}

// The endpoint prompt, asked again with the reason shown until the answer is one the client
// can use; nothing when the user cancels or ctx ends.
std::optional<std::string> EndpointInput(const base::Context& ctx, std::string answer,
                                         const product::CopySet& copy) {
  for (;;) {
    std::optional<std::string> endpoint =
        TextInput(ctx, copy.settings_endpoint_label + ":", answer, copy.settings_title, false);
    if (!endpoint) return std::nullopt;
    const std::string problem = EndpointProblem(*endpoint, copy);
    if (problem.empty()) return endpoint;
    // Its button brings the prompt back with the refused answer to correct; closing the
    // message (Escape, the window's close) cancels, as it does for every other dialog.
    if (!RunDialog(ctx, {"--error", "--no-markup", kEntryWidth, "--title=" + copy.settings_title,
                         "--text=" + problem})) {
      return std::nullopt;
    }
    answer = *endpoint;
  }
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

std::optional<STTSettings> ShowSettingsDialog(const base::Context& ctx, const STTSettings& current,
                                              bool allow_built_in) {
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
  std::optional<std::string> chosen = RunDialog(ctx, args);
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
  std::optional<std::string> endpoint = EndpointInput(ctx, current.endpoint, copy);
  if (!endpoint) return std::nullopt;
  // Hidden and not pre-filled; left empty it keeps the stored key, so a user who only changes
  // the model does not wipe it.
  std::optional<std::string> key =
      TextInput(ctx, copy.settings_access_key_label + ":", "", copy.settings_title, true);
  if (!key) return std::nullopt;
  if (key->empty()) *key = current.api_key;
  std::optional<std::string> model =
      TextInput(ctx, copy.settings_model_label + ":", current.model, copy.settings_title, false);
  if (!model) return std::nullopt;
  result.endpoint = *endpoint;
  result.api_key = *key;
  result.model = *model;
  return result;
}

}  // namespace korvalune::notification
