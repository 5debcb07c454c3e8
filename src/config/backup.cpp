#include "config/backup.h"

#include "base/clock.h"
#include "base/file.h"
#include "base/timefmt.h"

namespace korvalune::config {

base::Result<std::filesystem::path> KeepAside(const std::filesystem::path& file) {
  base::Result<std::filesystem::path> target = base::ResolveLinks(file);
  if (!target) return target;
  const std::string stem = target->string() + ".bad." +
                           base::FormatTime(base::RealClock().WallNow(), "20060102-150405", false);
  return base::RenameAside(*target, stem, 0600);
}

}  // namespace korvalune::config
