// Notifications through the process's notification centre: the bundle the centre needs, the
// user's answer to the authorisation, and what each delivery carries.
#include "platform/notification_center.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/dbus/desktop_notifications.h"

namespace korvalune::platform {
namespace {

// Runs initialisation twice, first with no desktop notifier and then with a bundle and a local
// centre, and reads back what that centre received. A refused authorisation is only logged:
// initialisation still returns 1 and later deliveries still arrive.
TEST(NativeNotificationTest, InitNeedsABundleAndDeliversWithASound) {
  auto no_desktop =
      ProcessDesktopNotifier.Replace([]() -> DesktopNotifier* { return nullptr; });
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(NotifyInit(), 0);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "toast(linux): 没有会话总线，桌面通知不可用\n");

  NotificationCenter center;
  auto bundle = BundleIdentifier.Replace([] { return std::string("com.example.k"); });
  // The lambda returns a pointer to the local centre, which is declared before this replacement
  // and so is destroyed after it.
  auto current = CurrentNotificationCenter.Replace([&] { return &center; });
  center.SetAuthorizationAnswer(NotificationCenter::Answer::kRefused);
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(NotifyInit(), 1);
  EXPECT_NE(::testing::internal::GetCapturedStderr().find("用户拒绝通知权限"), std::string::npos);

  NotifyDeliver("title", "body");
  NotifyDeliver(nullptr, "body");
  // The byte 0xff is never valid UTF-8. Of the three calls two arrive: the null title is dropped,
  // and this one is delivered with an empty body.
  NotifyDeliver("t", "bad \xff");
  std::vector<DeliveredNotification> got = center.Delivered();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].title, "title");
  EXPECT_EQ(got[0].sound, "default");
  EXPECT_EQ(got[0].identifier.size(), 36u);
  EXPECT_NE(got[0].identifier, got[1].identifier);
  EXPECT_EQ(got[1].body, "");
}

}  // namespace
}  // namespace korvalune::platform
