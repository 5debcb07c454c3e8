/*
 * Covers the diagnostic aids for dictation: a debug dump of the recorded audio as WAV files,
 * labels that turn numeric codes into words, and a log line for each decision on how text gets
 * typed. The audio tests use a substitute home and a fake clock, which makes the file names
 * predictable. The log tests replace the hook that supplies the capture data and compare the
 * finished line, into which the labels and the next-step hint flow. TZ is process-wide and stays
 * set after the tests that change it.
 */
#include "core/trace/dictation_diagnostics.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "config/paths.h"
#include "config/testing/hermetic_home.h"
#include "stt/wav.h"
#include "support/fake_clock.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace korvalune::core {
namespace {

namespace fs = std::filesystem;

using test::ReadAll;

TEST(DebugAudio, Switch) {
  // Spaces around the value and its case are ignored, so " Yes " counts. The words are a fixed
  // list: "2" and "enabled" look like a yes but leave the switch off.
  struct Case {
    const char* value;
    bool want;
  } cases[] = {{" Yes ", true}, {"1", true},        {"TRUE", true}, {"on", true},
               {"2", false},    {"enabled", false}, {"", false},    {"no", false}};
  for (const Case& c : cases) {
    ::setenv("KORVALUNE_DEBUG_AUDIO", c.value, 1);
    EXPECT_EQ(ShouldWriteDebugAudio(), c.want) << '"' << c.value << '"';
  }
  ::unsetenv("KORVALUNE_DEBUG_AUDIO");
  EXPECT_FALSE(ShouldWriteDebugAudio());
}

// POSIX writes the offset with the opposite sign, so "UTC-8" is eight hours ahead of UTC.
TEST(DebugAudio, WritesWavAndReplacesSameName) {
  ::setenv("TZ", "UTC-8", 1);
  ::tzset();
  test::HermeticHome home;
  test::FakeClock clock;  // 2026-01-02 03:00:00 UTC, 11:00:00 in UTC+8
  ASSERT_FALSE(WriteDebugDictationAudio(12, "\x01\x02\x03\x04", clock));
  // The name is made of the local time and the session number: 03:00 UTC becomes 110000, and
  // session 12 becomes s12.
  const fs::path file =
      home.Path() / ".korvalune" / "debug_audio" / "voice_20260102-110000_s12.wav";
  EXPECT_EQ(ReadAll(file),
            stt::WrapPCMToWAV(std::span<const char>("\x01\x02\x03\x04", 4), 16000, 1, 16));
  // Recorded speech is private, so the file and its folder are for the owner alone.
  EXPECT_EQ(fs::status(file).permissions(), fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(fs::status(file.parent_path()).permissions(), fs::perms::owner_all);

  ASSERT_FALSE(WriteDebugDictationAudio(12, "\x05\x06", clock));  // same second, same session
  // 44 bytes of WAV header and 2 of sound. The second write replaces the first; appending would
  // give a larger file.
  EXPECT_EQ(ReadAll(file).size(), 44u + 2u);

  // Empty audio returns no error, so the caller cannot tell from the result that there is no file.
  EXPECT_FALSE(WriteDebugDictationAudio(13, "", clock));  // empty audio: nothing written
  EXPECT_FALSE(fs::exists(file.parent_path() / "voice_20260102-110000_s13.wav"));
}

TEST(DebugAudio, FailureStages) {
  // The home is different in each block below, so an obstacle planted in one does not affect the
  // next.
  test::FakeClock clock;
  {
    test::HermeticHome home;
    // debug_audio cannot be a folder: a file is in the way.
    fs::create_directories(home.Path() / ".korvalune");
    std::ofstream(home.Path() / ".korvalune" / "debug_audio") << "x";
    const base::Error err = WriteDebugDictationAudio(1, "ab", clock);
    ASSERT_TRUE(err);
    EXPECT_EQ(DictationDebugAudioFailureStage(err), "dir") << err.Message();
  }
  {
    test::HermeticHome home;
    // The configuration home is a file: the folder cannot be made.
    std::ofstream(home.Path() / ".korvalune") << "x";
    const base::Error err = WriteDebugDictationAudio(1, "ab", clock);
    ASSERT_TRUE(err);
    EXPECT_EQ(DictationDebugAudioFailureStage(err), "dir") << err.Message();
    // rfind with position 0 finds the text only at the very start, which makes this a test for a
    // prefix.
    EXPECT_EQ(err.Message().rfind("debug audio dir: ", 0), 0u) << err.Message();
  }
  {
    test::HermeticHome home;
    // A folder where the file goes: the write fails.
    ::setenv("TZ", "UTC-8", 1);
    ::tzset();
    // The folder has the exact name of the target file and is not empty, so the write cannot
    // succeed there while making debug_audio itself does.
    fs::create_directories(home.Path() / ".korvalune" / "debug_audio" /
                           "voice_20260102-110000_s5.wav" / "inner");
    const base::Error err = WriteDebugDictationAudio(5, "ab", clock);
    ASSERT_TRUE(err);
    EXPECT_EQ(DictationDebugAudioFailureStage(err), "write") << err.Message();
  }
  {
    // With no home directory known, the failure is counted under the same stage as a folder that
    // cannot be made.
    auto none = config::UserHomeHook.Replace([] { return std::optional<fs::path>(); });
    const base::Error err = WriteDebugDictationAudio(1, "ab", clock);
    EXPECT_EQ(DictationDebugAudioFailureStage(err), "dir") << err.Message();
  }
  // An error that did not come from the audio writer has no stage.
  EXPECT_EQ(DictationDebugAudioFailureStage(base::Error("other")), "unknown");
}

TEST(TextInputDiagnostics, Labels) {
  // Codes without a name of their own keep their number in the label, so that it can still be
  // looked up.
  struct Case {
    int code;
    const char* want;
  } cases[] = {{0, "Success"},
               {-25204, "CannotComplete(跨进程AX被拒，常见于自签/未公证身份)"},
               {-25211, "NotTrusted(TCC未授予辅助功能)"},
               {-25214, "NotEnoughPrecision"},
               {-25206, "AXError(-25206)"},
               {7, "AXError(7)"}};
  for (const Case& c : cases) EXPECT_EQ(AccessibilityErrorLabel(c.code), c.want);
  EXPECT_EQ(DictationAppSourceLabel(0), "systemFocusedApplication");
  EXPECT_EQ(DictationAppSourceLabel(1), "NSWorkspaceFrontmost+CreateApplication");
  EXPECT_EQ(DictationAppSourceLabel(-1), "unknown(-1)");
  EXPECT_EQ(DictationFocusScopeLabel(2), "application");
  EXPECT_EQ(DictationFocusScopeLabel(9), "none");
}

TEST(TextInputDiagnostics, NextStepHintRules) {
  const WorkspaceBundleIDs ws;
  // The order of the rules matters as well as their conditions. Missing trust wins although the
  // application error is set too. Error -25212 for the focused window gives the Electron hint with
  // 0 windows but not with 2, and the same error for the focus gives its hint at protection 2 but
  // not at 3.
  struct Case {
    const char* what;
    bool trusted;
    int app, focus, win, list, count, protection;
    const char* bundle;
    const char* starts;
  } cases[] = {
      {"untrusted wins", false, -25204, 0, 0, 0, 0, 0, "", "系统设置→隐私与安全性"},
      {"cannot complete", true, 0, 0, 0, -25204, 3, 3, "", "辅助功能列表删除本应用"},
      {"electron windows", true, 0, 0, -25212, 0, 0, 1, "x", "Electron 未暴露窗口 AX"},
      {"windows counted", true, 0, 0, -25212, 0, 2, 1, "com.ostrivane.ostrivane", "若仍兜底"},
      {"no focused field", true, 0, -25212, 0, 0, 1, 2, "", "读不到焦点输入框"},
      {"fully protected", true, 0, -25212, 0, 0, 1, 3, "", "若仍兜底"},
      {"foreign bundle", true, 0, 0, 0, 0, 1, 3, "com.other.app", "前台不是自家工作台"},
      {"host bundle", true, 0, 0, 0, 0, 1, 3, "com.ostrivane.ostrivane.host", "若仍兜底"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(DictationNextStepHint(c.trusted, c.app, c.focus, c.win, c.list, c.count, c.protection,
                                    c.bundle, ws)
                  .rfind(c.starts, 0),
              0u)
        << c.what;
  }
  // A blank own identifier falls back to "com.korvalune.mavlin"; a blank host is not tested.
  const WorkspaceBundleIDs blank{" ", " "};
  // An identifier of a single space counts as blank, so the bundle is recognised as the program's
  // own and the closing hint is reached.
  EXPECT_EQ(DictationNextStepHint(true, 0, 0, 0, 0, 1, 3, "com.korvalune.mavlin", blank),
            "若仍兜底：把本条完整日志交给开发排查");
}

TEST(TextInputDiagnostics, ChannelDecisionLines) {
  test::LogCapture log;
  {
    // The override lives until the end of its block, so each block logs its own capture data.
    auto diag = ReadDictationCaptureDiagHook().Replace([] {
      DictationCaptureDiag d;
      d.trusted = true;
      d.pid = 4242;
      d.bundle = "com.ostrivane.ostrivane";
      d.focus_scope = 1;
      d.protection = 3;
      return d;
    });
    LogDictationChannelDecision(true, "", "");
  }
  {
    // A trusted capture that found 0 windows and no focused window.
    auto diag = ReadDictationCaptureDiagHook().Replace([] {
      DictationCaptureDiag d;
      d.trusted = true;
      d.pid = 77;
      d.bundle = "com.electron.app";
      // The fields set here are chosen to reach the Electron hint: the focused window fails with
      // -25212 and the window count is 0. The focus scope is left at its default, which comes out
      // as "none".
      d.app_source = 0;
      d.focused_window_err = -25212;
      d.windows_count = 0;
      d.window_source = 0;
      d.focus_err = -25212;
      d.manual_a11y_err = -25206;
      d.protection = 1;
      return d;
    });
    LogDictationChannelDecision(false, "capture_unavailable", "err=x branch=3 ax=Failure");
  }
  {
    // The reset values (a capture by an earlier test in this process may have installed the
    // text layer's reader).
    auto diag = ReadDictationCaptureDiagHook().Replace([] { return DictationCaptureDiag{}; });
    LogDictationChannelDecision(false, "no_permission", "");
  }
  const std::vector<std::string> lines = log.Lines();
  ASSERT_EQ(lines.size(), 3u);
  // Cuts off the 20 characters of the time stamp, which change from run to run.
  auto body = [](const std::string& l) { return l.substr(20); };
  EXPECT_EQ(body(lines[0]),
            "macOS 语音写字通道=AX精确范围 | 前台bundle=com.ostrivane.ostrivane pid=4242 | "
            "TCC=true | 焦点来源=window | 保护级别=3 | 业内同路=VoiceOver/读屏(window→app AX "
            "查询)+Electron accessibilitySupport\n");
  EXPECT_EQ(body(lines[1]),
            "macOS 语音写字通道=合成键盘兜底(CGFEventPostToPid) | "
            "原因=capture_unavailable:err=x branch=3 ax=Failure | TCC=true | "
            "前台bundle=com.electron.app pid=77 | 应用解析=systemFocusedApplication err=Success | "
            "窗口 focusedWindow=NoValue(属性暂无，Electron AX树可能未开) windows=Success count=0 "
            "winSrc=0 | 焦点=NoValue(属性暂无，Electron AX树可能未开) scope=none "
            "manualA11y=AXError(-25206) | 期望payload=com.ostrivane.ostrivane "
            "host=com.ostrivane.ostrivane.host | 下一步=Electron 未暴露窗口 AX：确认已装含 "
            "accessibilitySupport 的 payload 并完全退出重启；仍失败则对照 System Events "
            "能否看到窗口\n");
  // Part of the line is enough here. With an empty detail the reason stands without the colon that
  // joins the two in the line before, and the untouched application source prints as unknown(-1).
  EXPECT_NE(body(lines[2]).find("原因=no_permission | TCC=false | 前台bundle= pid=0 | "
                                "应用解析=unknown(-1) err=Success"),
            std::string::npos)
      << lines[2];
  EXPECT_NE(body(lines[2]).find("下一步=系统设置→隐私与安全性→辅助功能"), std::string::npos);
}

}  // namespace
}  // namespace korvalune::core
