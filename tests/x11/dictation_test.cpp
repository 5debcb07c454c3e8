// The whole program on a real X11 desktop: the App as the embedded start builds it, the
// scripted mouse and the recogniser fakes of the end-to-end world, and a GTK entry of a private
// X session (with its accessibility bus) as the focused field.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "e2e/e2e_world.h"
#include "support/wait.h"
#include "support/x11_session.h"

namespace korvalune::test {
namespace {

TEST(X11Dictation, ADictationTypesTheWordsIntoAGtkEntry) {
  WorldOptions o;
  o.cards = false;  // the embedded start
  o.x11_desktop = true;
  E2EWorld world(std::move(o));
  ASSERT_NE(world.X11(), nullptr);
  ASSERT_TRUE(world.X11()->Ready()) << world.X11()->Error();
  ASSERT_NE(world.X11Desktop(), nullptr);

  auto zenity = world.X11()->Start({"zenity", "--entry", "--text=dictation"}, true);
  ASSERT_TRUE(zenity.has_value());
  const std::int32_t pid = (*zenity)->Pid();
  ASSERT_TRUE(world.X11()->WaitKeyboardTarget(*world.X11Desktop(), pid, "the entry in front"));
  ASSERT_TRUE(world.X11()->WaitActiveWindowResponsive());
  ASSERT_TRUE(world.Start());

  ASSERT_TRUE(world.Dictate());
  std::string summary;
  ASSERT_TRUE(WaitUntil([&] { return !(summary = world.LastLogLine("语音输入会话汇总")).empty(); },
                        "the session summary"));

  // Return ends the entry: zenity prints the field's content.
  ASSERT_TRUE(world.X11Desktop()->PostKey(pid, platform::kKeyCodeReturn));
  base::UniqueFd out = (*zenity)->TakeStdout();
  std::optional<std::string> answer = ReadAllBounded(out.Get());
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ(*answer, world.Speech().Text() + "。\n") << summary;
  // The target was the entry itself, found through the accessibility bus the session's bus
  // launcher names on the root window.
  EXPECT_NE(world.LastLogLine("语音目标保护已建立: level=element"), "") << summary;
}

}  // namespace
}  // namespace korvalune::test
