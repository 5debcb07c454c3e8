// The translation's text rules: language labels, directions, prompts, the request body, card
// bodies and the clean-up of screenshot answers.
#include <gtest/gtest.h>

#include "base/json.h"
#include "base/text.h"
#include "core/translation/translation.h"
#include "support/fake_clock.h"

namespace korvalune::core {
namespace {

// Codes match whatever their case, outer spaces and region part: " ZH-CN " and "cmn-Hans" both
// give 中文, and cn, jp and kr work as aliases. An unknown or empty code takes the label of the
// fallback, so "xx" reads 中文 with "zh" and 英文 with "en".
TEST(TranslationLabelTest, CodesAndFallbacks) {
  struct Case {
    std::string code, fallback, label;
  };
  const Case cases[] = {
      {"zh", "en", "中文"}, {" ZH-CN ", "en", "中文"}, {"cmn-Hans", "en", "中文"},
      {"cn", "en", "中文"}, {"EN-us", "zh", "英文"},   {"jp", "zh", "日语"},
      {"kr", "zh", "韩语"}, {"fr", "zh", "法语"},      {"es", "zh", "西班牙语"},
      {"ru", "zh", "俄语"}, {"ug", "zh", "维吾尔语"},  {"xx", "zh", "中文"},
      {"xx", "en", "英文"}, {"", "en", "英文"},        {"zh-tw", "zh", "中文"},
  };
  for (const Case& c : cases) {
    // Names the row in a failure message, since the rows share one EXPECT line.
    SCOPED_TRACE(c.code + "/" + c.fallback);
    EXPECT_EQ(TranslationLanguageLabel(c.code, c.fallback), c.label);
  }
}

// Three different pairs are configured, so a kind that reads another kind's pair fails here.
TEST(TranslationDirectionTest, EachKindReadsItsPair) {
  config::TranslationConfig cfg;
  cfg.source_language = "zh";
  cfg.target_language = "en";
  cfg.selected_text = {"en", "ja"};
  cfg.screenshot = {"ko", "fr"};
  EXPECT_EQ(TranslationDirectionFor(cfg, kTranslationSelection),
            (config::TranslationDirection{"en", "ja"}));
  EXPECT_EQ(TranslationDirectionFor(cfg, kTranslationScreenshot),
            (config::TranslationDirection{"ko", "fr"}));
  EXPECT_EQ(TranslationDirectionFor(cfg, kTranslationVoice),
            (config::TranslationDirection{"zh", "en"}));
  // A kind without a pair of its own falls back to the source and target languages that voice
  // uses.
  EXPECT_EQ(TranslationDirectionFor(cfg, "other"), (config::TranslationDirection{"zh", "en"}));
}

// A prompt is the policy, a blank line, the tail of its kind and, for voice and selection, the
// trimmed user text at the very end.
TEST(TranslationPromptTest, EachKindEndsWithItsTail) {
  const std::string policy =
      "你是 Mavlin 鼠标翻译器。翻译方向：日语 -> "
      "法语。请严格按这个顺序把输入翻译成自然、准确的法语；"
      "不要根据输入语言自动反向翻译成日语。只输出译文，保留原意、数字、专有名词和必要的段落结构，"
      "不解释流程。";
  const config::TranslationDirection dir{"ja", "fr"};
  EXPECT_EQ(TranslationPromptPolicy(dir), policy);

  // User text full of template verbs stays exactly as spoken.
  MavlinTranslationRequest voice{.kind = "voice", .text = "  100%s %d %w {} \n"};
  // Outer spaces and the newline go, but %s, %d, %w and {} must survive, so the user's text may
  // not be used as a format string.
  EXPECT_EQ(BuildTranslationPromptWithDirection(voice, dir),
            policy +
                "\n\n输入来自语音转写，可能包含口语停顿或识别误差；在不改变含义的前提下修正明显转写"
                "错误后翻译。\n\n待翻译内容：\n100%s %d %w {}");

  MavlinTranslationRequest selection{.kind = "selection", .text = "\tHello %v"};
  EXPECT_EQ(BuildTranslationPromptWithDirection(selection, dir),
            policy + "\n\n输入来自用户划词选中的文字，请直接翻译。\n\n待翻译内容：\nHello %v");

  MavlinTranslationRequest shot{.kind = "screenshot", .text = "ignored"};
  // The whole prompt is compared, so the request's text "ignored" must not appear in it: a
  // screenshot's content comes with the attachment.
  EXPECT_EQ(BuildTranslationPromptWithDirection(shot, dir),
            policy +
                "\n\n输入来自附件截图，截图内容会以图片块或 OCR "
                "文本两种形式之一提供给你。请识别截图中的可见文字并翻译；如果截图中没有可识别文字，"
                "请直接说明没有识别到可翻译文字。");
}

TEST(TranslationRequestBodyTest, MembersInOrderAttachmentsOnlyWhenGiven) {
  EXPECT_EQ(
      MavlinBridgeChatRequestBody("p<&>", {}),
      R"({"model":"flash","messages":[{"role":"user","content":"p\u003c\u0026\u003e"}],"stream":false})");
  // The second attachment has an empty name, so its object carries the path alone.
  EXPECT_EQ(MavlinBridgeChatRequestBody("p", {{"/d/a.png", "a.png"}, {"/d/b.png", ""}}),
            R"({"model":"flash","messages":[{"role":"user","content":"p"}],"stream":false,)"
            R"("attachments":[{"path":"/d/a.png","name":"a.png"},{"path":"/d/b.png"}]})");
}

TEST(TranslationActionIDTest, KindAndWallNanoseconds) {
  test::FakeClock clock;
  const auto ns =
      std::chrono::duration_cast<std::chrono::nanoseconds>(clock.WallNow().time_since_epoch())
          .count();
  // The id must contain the same nanoseconds as read above, which works because the fake clock is
  // not moved between the two reads.
  EXPECT_EQ(NewMavlinTranslationActionID("voice", clock),
            "korvalune:translation:voice:" + std::to_string(ns));
  EXPECT_EQ(TranslationTitle("voice"), "语音翻译");
  EXPECT_EQ(TranslationTitle("screenshot"), "截图翻译");
  EXPECT_EQ(TranslationTitle("selection"), "划词翻译");
  // An empty kind gets the selection title.
  EXPECT_EQ(TranslationTitle(""), "划词翻译");
}

// The limit counts code points: "译" takes three bytes in UTF-8, so 360 of them are 1080 bytes and
// still fit. "ab   cd" cut at 4 leaves "ab" and two spaces, which go before the dots are added.
TEST(CompactCardBodyTest, CutsByCharactersNotBytes) {
  const std::string cjk360 = [] {
    std::string s;
    for (int i = 0; i < 360; ++i) s += "译";
    return s;
  }();
  // Trimming comes before counting: 363 characters go in, 360 remain, and no dots are added.
  EXPECT_EQ(CompactCardBody("  " + cjk360 + "\n", 360), cjk360);
  // The dots come on top of the limit: 361 characters are cut to 360 and the result is 363 long.
  EXPECT_EQ(CompactCardBody(cjk360 + "文", 360), cjk360 + "...");
  // The cut is trimmed again before the dots.
  EXPECT_EQ(CompactCardBody("ab   cd", 4), "ab...");
  // A limit of 0 turns cutting off; the body is still trimmed.
  EXPECT_EQ(CompactCardBody(" abc ", 0), "abc");
  EXPECT_EQ(CompactCardBody("😀😀😀", 2), "😀😀...");
}

TEST(LabeledTranslationTest, TheTextAfterTheLastLabel) {
  struct Case {
    std::string in;
    std::string out;
    // Tells an empty translation from a missing label: "译文：" gives empty text with true, while
    // input without a label comes back unchanged with false.
    bool found;
  };
  // Labels match in either case, after leading spaces and with spaces before the colon, which may
  // be half or full width. The result runs from the last label to the end of the input, further
  // lines included.
  const Case cases[] = {
      {"OCR: hello\n译文：你好", "你好", true},
      {"OCR：hello\n译文: 你好\n世界", "你好\n世界", true},
      {"原文：a\n翻译结果：\n  结果", "结果", true},
      {"Source: Hallo\nTranslation: Hello", "Hello", true},
      {"source\n  TRANSLATED TEXT ： done", "done", true},
      {"translation: one\ntranslation: two", "two", true},
      // A label must open a line.
      {"the translation: is inline", "the translation: is inline", false},
      // The full-width colon is one character: nothing of it is left behind.
      {"译文：", "", true},
      {"no label here", "no label here", false},
      // A byte of the full-width colon alone is no colon.
      {std::string("译文") + "\xEF\xBC" + "x", std::string("译文") + "\xEF\xBC" + "x", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    const LabeledTranslation got = ExtractLabeledTranslation(c.in);
    EXPECT_EQ(got.text, c.out);
    EXPECT_EQ(got.found, c.found);
  }
}

TEST(ScreenshotAnswerCleanupTest, Table) {
  const std::string none(kNoTranslatableText);
  struct Case {
    std::string name, in, out;
  };
  // An image or service link without a label discards the whole answer; after a label just the
  // artifact is cut and the rest kept. If nothing is left, the fixed message stands in, but blank
  // input stays empty.
  const Case cases[] = {
      {"plain", "  Hello world  ", "Hello world"},
      {"blank", " \n ", ""},
      {"ocr line then label", "OCR: Bonjour le monde\n译文：你好，世界", "你好，世界"},
      {"english label", "Text: hola\nTranslation: hello", "hello"},
      {"image only", "![截图](file:///tmp/a.png)", none},
      {"image without label discards", "你好 ![x](y)", none},
      {"image after label removed", "译文：你好\n![x](y)", "你好"},
      {"service link without label", "你好\nhttps://ocr-service.example/r/1", none},
      {"service link after label", "译文：你好 https://x.example/app-api/mavlin/ocr?id=1", "你好"},
      {"service token", "译文：结果 foo.OCR-SERVICE.bar", "结果"},
      {"internal lines dropped", "译文：\n文件：a.png\n接口: x\n你好\n\n世界", "你好\n世界"},
      {"label with only internal lines", "译文：附件：a.png", none},
      {"other links kept", "see https://example.org/page", "see https://example.org/page"},
      {"crlf", "译文：一\r\n二\r\n", "一\n二"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(SanitizeMavlinScreenshotTranslationResult(c.in), c.out);
  }
}

TEST(ScreenshotAnswerCleanupTest, RemovedTellsWhatWasTakenOut) {
  // A blank line does not count as something taken out; an internal line or an image does.
  EXPECT_FALSE(CleanMavlinTranslationInternalArtifacts("a\n\nb").removed);
  EXPECT_TRUE(CleanMavlinTranslationInternalArtifacts("a\nOCR: b").removed);
  EXPECT_TRUE(CleanMavlinTranslationInternalArtifacts("![](x)a").removed);
  EXPECT_EQ(CleanMavlinTranslationInternalArtifacts("![](x)a").text, "a");
  // The output is valid UTF-8 whatever was cut.
  const std::string cleaned = SanitizeMavlinScreenshotTranslationResult("OCR：一\n译文：二：三");
  // The cut falls after the label's own colon, so the later full-width colon stays whole.
  EXPECT_EQ(cleaned, "二：三");
}

}  // namespace
}  // namespace korvalune::core
