// The control API served from the running App: the handler record filled from what the App
// offers, the embedded runtime's main flow, and the managed server that the configuration hook
// starts while the App is being built.
#pragma once

#include <functional>

#include "base/error.h"
#include "cmd/control_api.h"
#include "cmd/start.h"
#include "core/app/app.h"

namespace korvalune::cmd {

// The handler record over the App (no token). Routes whose runtime part the App does not have
// yet stay absent and answer 503. `quit` is the variant's quit; `begin_shutdown` is the App's.
ControlHandlers AppControlHandlers(core::App& app, std::function<void()> quit);

// The embedded runtime: token, handler, address, server; serves until a quit request or a
// signal, shuts the App down and stops the server (2 s).
[[nodiscard]] base::Error RunEmbeddedRuntime(RunContext& run);

// The managed control API, started inside the App's construction: on success the companion is
// given the address and the token and the returned procedure stops the server (2 s); on
// failure the start goes on without the API and the procedure is empty.
std::function<void()> StartManagedControl(core::App& app, std::function<void()> managed_quit);

}  // namespace korvalune::cmd
