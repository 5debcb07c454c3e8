#include "cmd/composition.h"

#include <utility>

#include "cmd/runtime_control.h"
#include "cmd/start.h"
#include "log/plain.h"
#include "notification/card_host.h"
#include "notification/card_renderer.h"
#include "notification/card_window.h"
#include "notification/cards.h"
#include "permission/permission.h"
#include "platform/process_loop.h"
#include "platform/x11/x11_display.h"
#include "product/identity.h"

namespace korvalune::cmd {

std::unique_ptr<Composition> Composition::Build(CompositionOptions options) {
  std::unique_ptr<Composition> c(new Composition());
  const bool embedded = options.embedded;
  c->embedded_ = embedded;
  if (options.desktop != nullptr) {
    c->desktop_.emplace(platform::DesktopHook.Replace(
        [d = options.desktop]() -> platform::Desktop& { return *d; }));
  }
  if (options.bluetooth_central) {
    c->central_.emplace(
        platform::NewBluetoothCentral.Replace(std::move(options.bluetooth_central)));
  }
  // The user-interface gate: an embedded start shows no card, tray or dialog.
  notification::SetUIEnabled(!embedded);

  // The status-bar start's cards: a host on the process main loop (the status-bar loop runs it
  // once the tray starts), installed before the App exists so that every card the runtime
  // shows from its first moment reaches it.
  if (!embedded) {
    const notification::TextMetrics* metrics = options.card_metrics;
    if (metrics == nullptr) {
      c->own_metrics_ = std::make_unique<notification::PangoTextMetrics>();
      metrics = c->own_metrics_.get();
    }
    notification::CardHostOptions host;
    host.metrics = metrics;
    // Pictures named by a card ("image:<path>") are drawn when the file is a PNG that loads.
    host.image_loads = notification::PngLoads;
    // On screen when an X server answers: the cards are placed on its primary monitor.
    platform::X11Connection* display =
        options.card_display ? options.card_display() : platform::X11Connection::Shared();
    c->card_window_ = notification::CardWindow::Open(display);
    if (c->card_window_) {
      // Read again for each card: a panel added later, or a monitor changed, moves the cards.
      host.current_visible_frame = [window = c->card_window_.get()] {
        return window->VisibleFrame();
      };
    } else {
      log::Print("没有可用的 X11 显示（DISPLAY），卡片不会显示在屏幕上");
    }
    host.on_scene = [window = c->card_window_.get(), record = std::move(options.on_card_scene)](
                        const notification::CardScene& scene, std::string_view event) {
      if (window != nullptr) window->OnScene(scene, event);
      if (record) record(scene, event);
    };
    c->cards_ = std::make_unique<notification::CardHost>(platform::ProcessMainLoop(), host);
    if (c->card_window_) c->card_window_->SetHost(c->cards_.get());
    notification::InstallCardHost(c->cards_.get());
  }

  // The App with the configuration hook, which in the managed edition's status-bar start
  // starts the managed control API while the App is being built.
  core::AppOptions app = std::move(options.app);
  app.embedded = embedded;
  app.remove_pid_file = std::move(options.remove_pid_file);
  Composition* self = c.get();
  app.configure = [self, embedded,
                   managed_quit = std::move(options.managed_quit)](core::App& a) {
    if (embedded || EditionHook()() != product::kEditionManaged) return;
    self->control_stop_ = StartManagedControl(a, [&a, managed_quit] {
      if (managed_quit) {
        managed_quit(a);
        return;
      }
      a.BeginShutdown();
      a.Shutdown();
    });
  };
  c->app_ = core::App::NewAppWithOptions(std::move(app));

  // Permission preparation.
  if (embedded) {
    log::Print("embedded 模式已启用：跳过独立托盘和 Korvalune 权限引导");
  } else if (EditionHook()() == product::kEditionManaged) {
    log::Print(
        "Mavlin 标准包不主动弹出 macOS 权限请求；权限缺失只记录状态，由 Mavlin 页面说明弹窗承接");
  } else {
    permission::PreRequestMicrophone();
    c->app_->SetTextInputPermissionGuideFunc(permission::ShowAccessibilityGuide);
    c->app_->SetScreenRecordingPermissionGuideFunc(permission::ShowScreenRecordingGuide);
  }
  return c;
}

Composition::~Composition() {
  // The control API answers no request once the App is gone.
  StopControl();
  control_stop_ = nullptr;
  app_.reset();
  if (!cards_) return;
  notification::DismissActiveCard();
  notification::WaitForAsyncCards();
  notification::InstallCardHost(nullptr);
  if (card_window_) card_window_->SetHost(nullptr);
  // The host's own tasks already on the main loop (a dismissal) run before the host goes.
  platform::ProcessMainLoop().PostAndWait([] {}, std::chrono::seconds(2));
}

void Composition::StopControl() {
  // Stopped once, and the stop (with the server it holds) is kept: destroying the server joins
  // its delayed workers, one of which may be the managed quit that is ending the process and
  // waits on the main loop this ending runs for.
  if (control_stopped_.exchange(true)) return;
  if (control_stop_) control_stop_();
}

}  // namespace korvalune::cmd
