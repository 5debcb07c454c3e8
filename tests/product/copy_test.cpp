/*
 * Builds whole text sets for a chosen locale and product name and compares their fields and
 * formatting methods with literal strings in English and Chinese. AllTexts flattens a set into
 * field name and text pairs, so the completeness and wording tests can walk all the fields without
 * naming them. The other tests pin single sentences, mostly where the name, the locale or an
 * argument changes the wording. Most tests pass the name explicitly, so their results don't depend
 * on how the build is branded; the blank name and blank locale checks ask the build what to
 * expect.
 */
#include "product/copy.h"

#include <gtest/gtest.h>

#include "product/identity.h"

namespace korvalune::product {
namespace {

// Every text of both tables, by field, so gaps and swaps between the tables show up.
std::vector<std::pair<std::string, std::string>> AllTexts(const CopySet& c) {
  std::vector<std::pair<std::string, std::string>> out;
// The included list expands this macro once per entry. The en and zh arguments are dropped: the
// text is read from the set passed in, after locale and name have been applied, and #field gives
// its name for failure messages. Since the order is that of the list, index i is the same field in
// any two results.
#define KORVALUNE_COPY_TEXT(field, en, zh) out.emplace_back(#field, c.field);
#include "product/copy_texts.inc"
#undef KORVALUNE_COPY_TEXT
  return out;
}

// Case and surrounding spaces don't matter, and any English region shares the en-US table.
// Whatever isn't recognised as English gets the zh-CN table, which includes "fr" and also "en_US",
// because the underscore form doesn't count as English.
TEST(Copy, LocaleSelection) {
  struct Case {
    const char* locale;
    const char* table;
  } cases[] = {
      {"en", "en-US"},    {"EN-gb", "en-US"}, {" en-US ", "en-US"}, {"en_US", "zh-CN"},
      {"zh-TW", "zh-CN"}, {"fr", "zh-CN"},    {"zh-CN", "zh-CN"},
  };
  for (const auto& c : cases) {
    const CopySet set = CopyWithName(c.locale, "Korvalune");
    EXPECT_EQ(set.locale, c.table) << c.locale;
    EXPECT_EQ(set.IsEnglish(), std::string(c.table) == "en-US");
  }
  // A blank locale is not treated like an unknown one such as "fr": it takes the build's own
  // default, so the expected value is asked for here instead of being written out.
  EXPECT_EQ(Copy("").locale, DefaultLocale());
  EXPECT_EQ(Copy("  ").locale, DefaultLocale());
}

TEST(Copy, TablesAreCompleteAndDistinct) {
  const auto en = AllTexts(CopyWithName("en", "Korvalune"));
  const auto zh = AllTexts(CopyWithName("zh", "Korvalune"));
  // The count is fixed on purpose: adding or removing an entry in copy_texts.inc fails here until
  // both numbers are changed. It also keeps the loop below from passing on an empty list.
  ASSERT_EQ(en.size(), 102u);
  ASSERT_EQ(zh.size(), 102u);
  for (std::size_t i = 0; i < en.size(); ++i) {
    EXPECT_FALSE(en[i].second.empty()) << en[i].first;
    EXPECT_FALSE(zh[i].second.empty()) << zh[i].first;
  }
  const CopySet e = CopyWithName("en", "Korvalune");
  const CopySet z = CopyWithName("zh", "Korvalune");
  // The name is filled in at both places of this text, and the line breaks are part of it.
  EXPECT_EQ(
      e.startup_failed_message,
      "Korvalune did not start successfully.\n\nQuit and reopen Korvalune. If it still fails, "
      "contact support and include the Korvalune log.");
  // These pairs tell the two tables apart. Chinese uses one text for both transcribing bodies
  // where English has two, and English uses one text for the cancel title and its action where
  // Chinese has two, so a swapped table fails.
  EXPECT_EQ(z.transcribing_body, z.transcribing_at_cursor_body);
  EXPECT_NE(e.transcribing_body, e.transcribing_at_cursor_body);
  EXPECT_EQ(e.cancel_task_title, e.cancel_task_confirm_action);
  EXPECT_NE(z.cancel_task_title, z.cancel_task_confirm_action);
  // The %s is still in the set's text; the path is put in later, as FillText does in the last
  // test.
  EXPECT_EQ(z.feedback_saved_body, "已保存到：%s\n请将这个文件发送给客服排查。");
}

// The texts name the tools of the desktop the program runs on, never those of another system.
TEST(Copy, TextsNameThisDesktopsTools) {
  for (const char* locale : {"en", "zh"}) {
    for (const auto& [field, text] : AllTexts(CopyWithName(locale, "Korvalune"))) {
      for (const char* foreign : {"Task Manager", "Activity Monitor", "任务管理器", "活动监视器",
                                  "NSPasteboard", "Finder", "访达"}) {
        // A plain, case-sensitive substring search over the finished text. Both languages are
        // searched for the names in both scripts, so an English tool name left in a Chinese text
        // is caught too.
        EXPECT_EQ(text.find(foreign), std::string::npos) << locale << " " << field;
      }
    }
  }
  EXPECT_NE(CopyWithName("en", "Korvalune")
                .startup_already_running_message.find(
                    "end it in System Monitor, then open Korvalune again."),
            std::string::npos);
  EXPECT_NE(CopyWithName("zh", "Korvalune")
                .startup_already_running_message.find(
                    "找不到图标时，请在系统监视器中结束它，再打开 Korvalune。"),
            std::string::npos);
}

// The name passed in also decides what the companion is called: "Korvalune" opens Mavlin, while
// "Norvessa" opens Norvessa itself. The Chinese send failure text doesn't start with the name, so
// its expected prefix is the same in both rows.
TEST(Copy, ApplicationNameByEdition) {
  struct Case {
    const char* name;
    const char* locale;
    const char* settings_title;
    const char* open_companion;
    const char* quit_tooltip;
    const char* send_failed_prefix;
    const char* elevated_suffix;
  } cases[] = {
      {"Korvalune", "en", "Korvalune Settings", "Open Mavlin", "Quit Korvalune",
       "Korvalune could not send", "run Korvalune with the same permission."},
      {"Korvalune", "zh", "Korvalune 设置", "打开 Mavlin", "退出 Korvalune", "没有成功发送",
       "请用相同权限启动 Korvalune。"},
      {"Norvessa", "en", "Norvessa Settings", "Open Norvessa", "Quit Norvessa",
       "Norvessa could not send the message", "run Norvessa with the same permission."},
      {"Norvessa", "zh", "Norvessa 设置", "打开 Norvessa", "退出 Norvessa", "没有成功发送",
       "请用相同权限启动 Norvessa。"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name) + "/" + c.locale);
    const CopySet s = CopyWithName(c.locale, c.name);
    EXPECT_EQ(s.settings_title, c.settings_title);
    EXPECT_EQ(s.tray_open_companion, c.open_companion);
    EXPECT_EQ(s.tray_quit_tooltip, c.quit_tooltip);
    EXPECT_TRUE(s.send_failed_body.starts_with(c.send_failed_prefix)) << s.send_failed_body;
    EXPECT_TRUE(s.input_failed_elevated_body.ends_with(c.elevated_suffix))
        << s.input_failed_elevated_body;
    // These keep the product's own name in every edition.
    if (std::string(c.locale) == "en") {
      // Checked for the Norvessa row as well, so replacing the product name throughout the table
      // would fail here.
      EXPECT_EQ(s.waiting_device_title, "Connect your Korvalune AI Mouse");
      EXPECT_TRUE(s.mouse_audio_unavailable_body.starts_with("Korvalune did not receive"));
    }
  }
  // Texts outside the table above, with the other name. The feedback text keeps its %s for the
  // error while the name is already filled in.
  const CopySet managed = CopyWithName("en", "Norvessa");
  EXPECT_EQ(managed.new_task_failed_body,
            "Norvessa could not create a new task. Start the selected agent, then try again.");
  EXPECT_EQ(managed.feedback_failed_body, "Norvessa could not export the feedback log: %s");
  EXPECT_EQ(managed.tray_open_companion_tooltip, "Open the Norvessa workspace");
  EXPECT_EQ(managed.tray_settings_tooltip, "Open Norvessa Settings");
  EXPECT_EQ(CopyWithName("en", "Korvalune").tray_open_companion_tooltip,
            "Open the Mavlin workspace");
}

// An empty name and one of spaces are both blank. The expected title follows the build: its brand
// for a korvalune-m build that has one, otherwise "Mavlin", so the test holds for whichever
// edition is compiled.
TEST(Copy, BlankNameFallsBackToTheBuild) {
  const std::string expected = CurrentProduct() == "korvalune-m" && !BrandName().empty()
                                   ? std::string(BrandName())
                                   : "Mavlin";
  EXPECT_EQ(CopyWithName("en", "  ").settings_title, expected + " Settings");
  EXPECT_EQ(CopyWithName("en", "").settings_title, expected + " Settings");
}

// Some arguments are used in one language and ignored in the other. The Chinese connected and
// recording texts name no button, and the English disconnect text leaves out the reason that the
// Chinese one starts with. With true as its last argument, MouseConnectedBody leaves out the
// second button. The task title "fix %s" must come out unchanged, so an inserted value is never
// read as a format.
TEST(Copy, FormattingOperations) {
  const CopySet en = CopyWithName("en", "Korvalune");
  const CopySet zh = CopyWithName("zh-CN", "Korvalune");
  struct Case {
    std::string got, want;
  } cases[] = {
      {en.MouseConnectedBody("mouse button 2", "mouse button 1", false),
       "Korvalune AI Mouse is connected. Hold mouse button 2 to talk to your agent, or hold mouse "
       "button 1 to dictate into the current cursor."},
      {en.MouseConnectedBody("M", "ignored", true),
       "Korvalune AI Mouse is connected. Hold M to send voice to your agent."},
      {zh.MouseConnectedBody("a", "b", false), "AI鼠标已连接"},
      {zh.MouseConnectedBody("a", "b", true), "AI鼠标已连接"},
      {en.RecordingAgentBody("mouse button 2"),
       "Recording. Release mouse button 2 to send it to your agent."},
      {zh.RecordingAgentBody("x"), "正在录音，松开按键发送"},
      {en.FallbackAgentBody("Codex", "Norvessa"), "Codex is unavailable. Switched to Norvessa."},
      {zh.FallbackAgentBody("Codex", "Norvessa"), "Codex 不可用，已切换到 Norvessa"},
      {en.TaskBusyBody("Codex", "fix %s"),
       "Codex is still running \"fix %s\". Wait for it to finish before sending another voice "
       "request."},
      {zh.TaskBusyBody("Codex", "任务"),
       "Codex 正在执行“任务”，完成后会自动弹出结果。请等当前任务结束后再继续发送。"},
      {en.AgentNotInstalledBody("Codex"), "Codex is not installed. Install it, then try again."},
      {zh.AgentNotRunningBody("Codex"), "Codex 未运行，请先启动"},
      {en.AgentSwitchSuccessBody("Codex"), "Switched to Codex"},
      {zh.AgentSwitchSuccessBody("Codex"), "已切换到 Codex"},
      {en.DeviceDisconnectedBody("ignored"),
       "Korvalune AI Mouse disconnected. Reconnect the receiver or Bluetooth mouse to continue."},
      {zh.DeviceDisconnectedBody("蓝牙连接已断开"), "蓝牙连接已断开，正在尝试重连..."},
      {en.RecordingDictationBody(), "Keep holding to speak. Release to finish."},
      {zh.RecordingDictationContinuousBody(), "持续语音输入中，再次单击结束"},
      {en.RecordingDictationStallBody(),
       "Microphone audio stopped, so continuous voice input ended. What you said is kept."},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

// Providers fall into groups that share a message: the built-in cloud, those answered as not
// configured, and others such as "foo".
TEST(Copy, STTUnavailableByProvider) {
  const CopySet en = CopyWithName("en", "Korvalune");
  const CopySet zh = CopyWithName("zh", "Korvalune");
  const std::string cloud = en.STTUnavailableMessage("lumenvale-cloud");
  const std::string unset = en.STTUnavailableMessage("");
  const std::string other = en.STTUnavailableMessage("foo");
  EXPECT_TRUE(
      cloud.starts_with("Recording finished, but the cloud speech service is unavailable."));
  EXPECT_TRUE(unset.starts_with("Recording finished, but speech recognition is not configured."));
  EXPECT_TRUE(
      other.starts_with("Recording finished, but the selected speech service is unavailable."));
  // Trimmed and compared without case, these give the same message as an empty provider.
  for (const char* p : {" OpenAI ", "groq", "custom", "openai-compatible", "CUSTOM"}) {
    EXPECT_EQ(en.STTUnavailableMessage(p), unset) << p;
  }
  // Older names of the built-in cloud must get the cloud message, not the one for an unknown
  // service.
  EXPECT_EQ(en.STTUnavailableMessage("lumenvale"), cloud);
  EXPECT_EQ(en.STTUnavailableMessage(" Korvalune-Cloud "), cloud);
  EXPECT_EQ(zh.STTUnavailableMessage("lumenvale"),
            "录音已完成，但云端语音服务当前不可用。请检查网络后重试；如果仍然失败，请联系支持确认云"
            "端服务状态。");
  EXPECT_EQ(zh.STTUnavailableMessage("deepgram"),
            "录音已完成，但当前云端语音识别服务不可用。请打开设置补全服务信息。");
}

// The value goes in as it is: the %d inside the path survives. A text without a placeholder comes
// back unchanged and the value is dropped.
TEST(Copy, FillTextIsLiteral) {
  const CopySet en = CopyWithName("en", "Korvalune");
  EXPECT_EQ(FillText(en.feedback_saved_body, "/Users/a/100%d/x.log"),
            "Saved to: /Users/a/100%d/x.log\nSend this file to support.");
  EXPECT_EQ(FillText("no placeholder", "x"), "no placeholder");
}

}  // namespace
}  // namespace korvalune::product
