// The program's three compositions, built one way for the start sequence and the tests:
//
// - the embedded runtime: cards, tray and dialogs off (the companion shows them), no
//   permission preparation;
// - the status-bar start of the standalone edition: the card host on the process main loop,
//   its cards drawn in windows on the X11 display when there is one, the microphone
//   pre-request, the Accessibility and Screen Recording guides;
// - the status-bar start of the managed edition: the card host, the managed control API
//   started inside the App's construction, no permission prompts (the companion explains what
//   is missing) and no guides.
//
// The builder stops short of what belongs to the process alone: the log file, the
// single-instance guard, the pid file, the quality ledger, the signal watcher, the status-bar
// loop (which runs the process main loop the card host lives on) and the process's end. It
// never fails (the App's construction reports no failure).
//
// Threads: Build on the start sequence's thread. The card host lives as long as the
// composition; the start sequence keeps its composition until the process ends.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/app/app.h"
#include "notification/card_scene.h"
#include "notification/text_metrics.h"
#include "platform/dbus/bluetooth_central.h"
#include "platform/system_desktop.h"

namespace korvalune::notification {
class CardHost;
class CardWindow;
}
namespace korvalune::platform {
class X11Connection;
}

namespace korvalune::cmd {

struct CompositionOptions {
  bool embedded = false;
  // Runs at the App's shutdown (removes the pid file); by default nothing.
  std::function<void()> remove_pid_file;
  // The managed edition's quit for the managed control API's quit and relaunch requests: ends
  // the start sequence. By default only the App's shutdown.
  std::function<void(core::App&)> managed_quit;
  // The App's seams (devices, recognisers, agents, configuration); the start sequence takes
  // them from AppOptionsHook, which gives none in the shipped program. The builder sets the
  // embedded flag, the configuration hook and the pid-file removal itself.
  core::AppOptions app;
  // The card host's text measuring; the renderer's fonts when null.
  const notification::TextMetrics* card_metrics = nullptr;
  // Every scene the card host builds, updates or closes, on the main loop; by default nothing.
  std::function<void(const notification::CardScene&, std::string_view event)> on_card_scene;
  // The platform under the program while the composition lives; by default the system's (the
  // X11 desktop when DISPLAY names a server, BlueZ on the system bus).
  platform::Desktop* desktop = nullptr;
  platform::CentralFactory bluetooth_central;
  // The X server the status-bar start shows its cards on; by default the process's connection
  // to DISPLAY. None: the cards run without a window.
  std::function<platform::X11Connection*()> card_display;
};

class Composition {
 public:
  [[nodiscard]] static std::unique_ptr<Composition> Build(CompositionOptions options);
  // Stops the managed control API, then takes the card host out of the card layer (the App
  // must have been shut down).
  ~Composition();
  Composition(const Composition&) = delete;
  Composition& operator=(const Composition&) = delete;

  core::App& App() const { return *app_; }
  const std::shared_ptr<core::App>& SharedApp() const { return app_; }
  bool Embedded() const { return embedded_; }
  // The status-bar start's card host (on the process main loop); null in the embedded start.
  notification::CardHost* Cards() const { return cards_.get(); }
  // The window the status-bar start's cards are drawn in; null without a display.
  notification::CardWindow* CardScreen() const { return card_window_.get(); }
  // Stops the managed control API (2 s); nothing when it did not start. At most once.
  void StopControl();

 private:
  Composition() = default;

  bool embedded_ = false;
  // Released last: the App and the card host never outlive the platform they were built on.
  std::optional<decltype(platform::DesktopHook)::Override> desktop_;
  std::optional<decltype(platform::NewBluetoothCentral)::Override> central_;
  std::unique_ptr<const notification::TextMetrics> own_metrics_;
  std::unique_ptr<notification::CardWindow> card_window_;  // outlives the host's scenes
  std::unique_ptr<notification::CardHost> cards_;
  std::shared_ptr<core::App> app_;
  std::function<void()> control_stop_;
  std::atomic<bool> control_stopped_{false};
};

}  // namespace korvalune::cmd
