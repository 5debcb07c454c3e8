// A private X11 session (tests/support/x11_session.h) entered by the test, with the X11 desktop
// over a connection of the test's own, the text layer's typing over that desktop (with typing at
// the program in front, typing_in_front.h), and both that desktop and a privacy database
// installed as the process's for the test. The desktop finds the session's accessibility bus
// through the session bus, as the program does.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <optional>

#include "base/hook.h"
#include "core/text/typing.h"
#include "platform/privacy.h"
#include "platform/system_desktop.h"
#include "platform/x11/typing_in_front.h"
#include "platform/x11/x11_desktop.h"
#include "platform/x11/x11_display.h"
#include "support/x11_session.h"

namespace korvalune::test {

class X11DesktopFixture : public ::testing::Test {
 protected:
  // Where Accessibility comes from: the session's accessibility bus, which must grant it, or
  // granted whatever the bus says.
  enum class Accessibility { kFromTheBus, kGranted };

  explicit X11DesktopFixture(Accessibility accessibility = Accessibility::kFromTheBus)
      : accessibility_(accessibility) {}

  void SetUp() override {
    ASSERT_TRUE(session_.Ready()) << session_.Error();
    session_.Enter();
    conn_ = platform::X11Connection::Open(session_.DisplayName().c_str());
    ASSERT_NE(conn_, nullptr);
    desktop_ = std::make_unique<platform::X11Desktop>(*conn_);
    typing_ = std::make_unique<TypingInFront>(*desktop_);
    desktop_override_.emplace(
        platform::DesktopHook.Replace([d = desktop_.get()]() -> platform::Desktop& { return *d; }));
    platform::PrivacyStates states;
    if (accessibility_ == Accessibility::kGranted) {
      states.accessibility = true;
    } else {
      states.accessibility = platform::X11AccessibilityGranted(*desktop_);
      ASSERT_TRUE(states.accessibility);
    }
    privacy_ = std::make_unique<platform::Privacy>(states);
    privacy_override_.emplace(
        platform::PrivacyHook.Replace([p = privacy_.get()]() -> platform::Privacy& { return *p; }));
  }

  test::X11Session session_;
  std::unique_ptr<platform::X11Connection> conn_;
  std::unique_ptr<platform::X11Desktop> desktop_;
  std::unique_ptr<TypingInFront> typing_;  // over desktop_
  std::optional<base::Hook<platform::Desktop&()>::Override> desktop_override_;
  std::unique_ptr<platform::Privacy> privacy_;
  std::optional<base::Hook<platform::Privacy&()>::Override> privacy_override_;

 private:
  const Accessibility accessibility_;
};

}  // namespace korvalune::test
