// A status-bar host whose main loop runs on a fixture thread, on a fake clock.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "base/sync.h"
#include "platform/dbus/status_notifier.h"
#include "platform/service/status_menu.h"
#include "support/log_capture.h"
#include "support/task_environment.h"
#include "support/wait.h"
#include "systray/host.h"

namespace korvalune::systray {

using namespace std::chrono_literals;

// The exit hook records the end of the process and stops the loop.
class HostFixture : public ::testing::Test {
 protected:
  void Launch(std::function<void()> on_ready = nullptr, std::function<void()> on_exit = nullptr) {
    app_.SetExitHook([this] {
      ++exits_;
      events_.push_back("process exit");
      loop_.Stop();
    });
    base::OneShotEvent* launched = &launched_;
    main_ = std::thread([this, on_ready, on_exit, launched] {
      host_.Run(
          [on_ready, launched] {
            if (on_ready) on_ready();
            launched->Set();
          },
          on_exit);
    });
    ASSERT_TRUE(test::WaitFor(launched_, "launched"));
  }
  void TearDown() override {
    loop_.Stop();
    if (main_.joinable()) main_.join();
  }
  // Runs fn on the main loop and waits.
  void OnMain(const std::function<void()>& fn) { ASSERT_TRUE(loop_.PostAndWait(fn, 10s)); }
  std::string Dump() {
    std::string out;
    OnMain([&] { out = platform::DumpMenu(*app_.menu()); });
    return out;
  }
  void Settle() {
    OnMain([] {});
  }

  test::LogCapture log_;
  test::TaskEnvironment env_;
  platform::MainLoop loop_{env_.Clock()};
  platform::Application app_{loop_, platform::NewDesktopStatusItem};
  std::vector<std::string> events_;  // touched on the main loop only
  int exits_ = 0;
  base::OneShotEvent launched_;
  Host host_{app_};
  std::thread main_;
};

}  // namespace korvalune::systray
