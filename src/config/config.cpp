#include "config/config.h"

#include "base/file.h"
#include "base/format.h"
#include "config/backup.h"
#include "config/paths.h"
#include "log/plain.h"
#include "product/identity.h"

namespace korvalune::config {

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
  // What is there and does not read as a configuration is kept aside, never overwritten; a link
  // to anything but a configuration is kept aside itself and a regular file takes its place.
  if (ExamineStoredFile(path) == StoredFile::kUnreadable) {
    base::Result<std::filesystem::path> kept = KeepAside(path);
    if (!kept) return base::Errorf("keep %s aside before saving: %w", path.string(), kept.error());
    log::Printf("config: %s could not be read as a configuration; kept it as %s before saving",
                path.string(), kept->string());
  }
  // A link to a configuration is written where it points, so it stays linked.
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

}  // namespace korvalune::config
