#include "platform/process_loop.h"

namespace korvalune::platform {

base::Hook<MainLoop&()> ProcessMainLoopHook([]() -> MainLoop& {
  // Never destroyed: workers may still post to it while the process ends.
  static MainLoop* loop = new MainLoop();
  return *loop;
});

}  // namespace korvalune::platform
