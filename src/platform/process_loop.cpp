#include "platform/process_loop.h"

namespace korvalune::platform {

base::Hook<MainLoop&()>& ProcessMainLoopHook() {
  static base::Hook<MainLoop&()> hook([]() -> MainLoop& {
    // Never destroyed: workers may still post to it while the process ends.
    static MainLoop* loop = new MainLoop();
    return *loop;
  });
  return hook;
}

}  // namespace korvalune::platform
