/*
 * Asks uname on the first call and keeps the answer.
 */
#include "platform/system_info.h"

#include <sys/utsname.h>

#include "base/text.h"

namespace korvalune::platform {

const SystemInfo& RunningSystem() {
  static const SystemInfo info = [] {
    // These values stay where uname fails or leaves a field empty.
    SystemInfo s{"unknown", "unknown"};
    struct utsname u {};
    if (uname(&u) == 0) {
      if (u.sysname[0]) s.os = base::ToLowerASCII(u.sysname);
      if (u.machine[0]) s.arch = u.machine;
    }
    return s;
  }();
  return info;
}

}  // namespace korvalune::platform
