// Loading config.json: the defaults, the file laid over them, the migrations, a save when
// anything changed, and the structured logger's level. A load never fails.
#include <optional>

#include "base/file.h"
#include "base/text.h"
#include "config/backup.h"
#include "config/config.h"
#include "config/json_precheck.h"
#include "config/migrations.h"
#include "config/paths.h"
#include "log/plain.h"
#include "log/redact.h"
#include "log/vlog.h"
#include "product/identity.h"

namespace korvalune::config {
namespace {

using base::Json;

// The configured level filters the structured logger only; plain log lines are always written.
// Every load sets it, so an edit of diagnostics.log_level takes effect at the next load.
void ApplyLogLevel(const Config& c) { log::SetLevelFromString(c.diagnostics.log_level); }

// The speech service's key is kept out of every log line and export from its load on.
void HoldSecrets(const Config& c) { log::HoldSecret(c.stt.api_key); }

}  // namespace

Config LoadFrom(const std::optional<std::filesystem::path>& path, std::string_view distribution,
                LoadReport* report) {
  LoadReport local;
  LoadReport& r = report ? *report : local;
  r = {};
  Config c = DefaultConfigFor(distribution);
  auto finish = [&]() -> Config {
    ApplyLogLevel(c);
    HoldSecrets(c);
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
    // Keep what the user had before the defaults take its place.
    base::Result<std::filesystem::path> backup = KeepAside(*path);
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

  r.migrated = MigrateLoaded(c, raw, product::CurrentDistributionFor(distribution));
  if (r.migrated || !raw.has_translation) save();
  return finish();
}

Config LoadFor(std::string_view distribution, LoadReport* report) {
  return LoadFrom(ConfigFilePath(), distribution, report);
}

Config Load() { return LoadFor(product::CurrentDistribution()); }

}  // namespace korvalune::config
