// The speech settings dialog through real zenity windows in a private X session: the test
// answers each dialog as a user would, typing through the X11 desktop's keys.
#include "notification/settings_dialog.h"

#include <gtest/gtest.h>

#include <fstream>
#include <future>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include "base/text.h"
#include "platform/system_desktop.h"
#include "platform/x11/x11_desktop.h"
#include "platform/x11/x11_display.h"
#include "product/copy.h"
#include "product/identity.h"
#include "support/wait.h"
#include "support/x11_session.h"

namespace korvalune::notification {
namespace {

constexpr std::uint16_t kKeyCodeTab = 48;

std::string ProcessName(std::int32_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/comm");
  std::string name;
  std::getline(in, name);
  return name;
}

class X11SettingsDialogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(session_.Ready()) << session_.Error();
    session_.Enter();  // zenity is started with this process's environment
    conn_ = platform::X11Connection::Open(session_.DisplayName().c_str());
    ASSERT_NE(conn_, nullptr);
    desktop_ = std::make_unique<platform::X11Desktop>(*conn_);
    ASSERT_TRUE(desktop_->HasXTest());
  }

  // Waits for the next zenity dialog to take the keyboard and read its events; gives its pid.
  std::int32_t NextDialog() {
    std::int32_t pid = 0;
    int asks = 0;
    EXPECT_TRUE(test::WaitUntilWithin(
        test::kProgramStartBound,
        [&] {
          const std::int32_t target = session_.KeyboardTargetPid();
          if (target > 0 && !seen_.contains(target) && ProcessName(target) == "zenity") {
            pid = target;
            return true;
          }
          // Active without the focus: ask for it now and then, as the user would click.
          std::optional<platform::DesktopProcess> f = desktop_->Frontmost();
          if (f && f->pid > 0 && !seen_.contains(f->pid) && ++asks % 200 == 0) {
            session_.FocusActiveWindow();
          }
          return false;
        },
        "a zenity dialog in front"));
    if (pid == 0) return 0;
    seen_.insert(pid);
    EXPECT_TRUE(session_.WaitActiveWindowResponsive());
    return pid;
  }

  void Type(std::int32_t pid, std::string_view text) {
    ASSERT_TRUE(desktop_->PostUnicode(pid, base::EncodeUTF16(text)));
  }
  void Key(std::int32_t pid, std::uint16_t code, int times = 1) {
    for (int i = 0; i < times; ++i) ASSERT_TRUE(desktop_->PostKey(pid, code));
  }
  // The list's focus goes from the rows to Cancel, then OK.
  void PressListOK(std::int32_t pid) {
    Key(pid, kKeyCodeTab, 2);
    Key(pid, platform::kKeyCodeReturn);
  }

  // Opens the dialog over `current` and answers its list with OK (the ticked entry): gives the
  // endpoint prompt's pid, or 0 when a dialog did not come.
  std::int32_t OpenAtEndpoint(const STTSettings& current,
                              std::future<std::optional<STTSettings>>& answer) {
    // Bounded: a dialog a failed test leaves open ends with the deadline, and the future with it.
    answer = std::async(std::launch::async, [current] {
      auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), std::chrono::seconds(60));
      return ShowSettingsDialog(ctx, current, true);
    });
    const std::int32_t list = NextDialog();
    if (list == 0) return 0;
    PressListOK(list);
    return NextDialog();
  }

  test::X11Session session_;
  std::unique_ptr<platform::X11Connection> conn_;
  std::unique_ptr<platform::X11Desktop> desktop_;
  std::set<std::int32_t> seen_;
};

// The list with the current service ticked, then the three prompts: the endpoint replaced, the
// key typed into the hidden prompt (or left empty: the stored one stays), the pre-filled model
// kept with Return.
TEST_F(X11SettingsDialogTest, TheDialogsFillTheSettings) {
  struct Case {
    std::string name;
    std::string typed_key;
    std::string want_key;
  };
  const Case cases[] = {
      {"a new key", "sk-typed-123", "sk-typed-123"},
      {"the key left empty", "", "sk-stored"},
  };
  const STTSettings current{"custom", "http://old.example", "sk-stored", "whisper-1", "en-US"};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::future<std::optional<STTSettings>> answer;
    // The endpoint, pre-filled: cleared, then typed.
    const std::int32_t endpoint = OpenAtEndpoint(current, answer);
    ASSERT_NE(endpoint, 0);
    Key(endpoint, platform::kKeyCodeDelete, static_cast<int>(current.endpoint.size()));
    Type(endpoint, "https://stt.example/v1");
    Key(endpoint, platform::kKeyCodeReturn);

    const std::int32_t key = NextDialog();
    ASSERT_NE(key, 0);
    if (!c.typed_key.empty()) Type(key, c.typed_key);
    Key(key, platform::kKeyCodeReturn);

    const std::int32_t model = NextDialog();
    ASSERT_NE(model, 0);
    Key(model, platform::kKeyCodeReturn);

    ASSERT_TRUE(test::WaitFor(answer, "the dialog's settings"));
    std::optional<STTSettings> got = answer.get();
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->provider, "custom");
    EXPECT_EQ(got->endpoint, "https://stt.example/v1");
    EXPECT_EQ(got->api_key, c.want_key);
    EXPECT_EQ(got->model, "whisper-1") << "the model prompt starts with the current model";
  }
}

// An endpoint the speech client would refuse (here http to another computer) brings zenity's
// message; once it is closed, the prompt comes back with the refused answer to correct.
TEST_F(X11SettingsDialogTest, ARefusedEndpointIsExplainedAndAskedAgain) {
  const STTSettings current{"custom", "http://old.example", "sk-stored", "whisper-1", "en-US"};
  std::future<std::optional<STTSettings>> answer;
  const std::int32_t endpoint = OpenAtEndpoint(current, answer);
  ASSERT_NE(endpoint, 0);
  Key(endpoint, platform::kKeyCodeReturn);  // the stored http address, as it stands

  const std::int32_t message = NextDialog();
  ASSERT_NE(message, 0);
  Key(message, platform::kKeyCodeReturn);

  const std::int32_t again = NextDialog();
  ASSERT_NE(again, 0);
  Key(again, platform::kKeyCodeDelete, static_cast<int>(current.endpoint.size()));
  Type(again, "https://stt.example/v1");
  Key(again, platform::kKeyCodeReturn);
  for (int prompt = 0; prompt < 2; ++prompt) {  // the key kept, the model kept
    const std::int32_t next = NextDialog();
    ASSERT_NE(next, 0);
    Key(next, platform::kKeyCodeReturn);
  }
  ASSERT_TRUE(test::WaitFor(answer, "the dialog's settings"));
  std::optional<STTSettings> got = answer.get();
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->endpoint, "https://stt.example/v1");
  EXPECT_EQ(got->api_key, "sk-stored");
}

// Escape in a prompt cancels the whole dialog: no settings, no further prompt.
TEST_F(X11SettingsDialogTest, EscapeCancels) {
  const STTSettings current{"custom", "http://old.example", "sk-stored", "whisper-1", "en-US"};
  std::future<std::optional<STTSettings>> answer;
  const std::int32_t endpoint = OpenAtEndpoint(current, answer);
  ASSERT_NE(endpoint, 0);
  Type(endpoint, "/ignored");
  Key(endpoint, platform::kKeyCodeEscape);
  ASSERT_TRUE(test::WaitFor(answer, "the dialog's end"));
  EXPECT_FALSE(answer.get().has_value());
}

}  // namespace
}  // namespace korvalune::notification
