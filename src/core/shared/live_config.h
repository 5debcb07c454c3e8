// The configuration in force: one copy, read and changed under one reader/writer lock. The App
// owns it and hands its read side (ConfigReader) to the components that read the settings at
// each use (the key binding, the recording, the device session's speech settings), so their
// reads go straight to the configuration and not back through the App. The App's own changes
// (the mouse settings, the speech settings) take the lock for writing themselves.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "base/mutex.h"
#include "base/thread_annotations.h"
#include "config/config.h"
#include "core/shared/copy_source.h"
#include "core/shared/lock_order.h"
#include "product/copy.h"

namespace korvalune::core {

// The configuration and the texts as a component reads them.
class ConfigReader {
 public:
  virtual ~ConfigReader() = default;
  // Calls fn with the configuration while holding the configuration lock for reading; does not
  // call it when there is no configuration.
  virtual void ReadConfig(const std::function<void(const config::Config&)>& fn) = 0;
  virtual product::CopySet Copy() = 0;
};

class LiveConfig final : public ConfigReader, public CopySource {
 public:
  explicit LiveConfig(config::Config cfg) : cfg(std::move(cfg)) {}
  LiveConfig(const LiveConfig&) = delete;
  LiveConfig& operator=(const LiveConfig&) = delete;

  // ConfigReader.
  void ReadConfig(const std::function<void(const config::Config&)>& fn) override;
  product::CopySet Copy() override;
  // CopySource: the texts of the configured locale (the build's default when none is set).
  product::CopySet Copy() const override;
  // The text as the diagnostics settings allow it in logs: as it is, or redacted.
  std::string RedactText(std::string_view text) const;

  mutable base::SharedMutex mu{base::LockRank::kAppConfig, "LiveConfig::mu"};
  config::Config cfg KORVALUNE_GUARDED_BY(mu);
};

}  // namespace korvalune::core
