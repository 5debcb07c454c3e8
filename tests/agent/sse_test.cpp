/*
 * Checks the event stream reader, the progress labels made from tool names, and the headers an
 * HTTP agent carries. Bytes go through two stages: the splitter turns pieces of any size into
 * lines, and the assembler turns lines into events, handing one out when a blank line arrives.
 * Both keep state between calls, so one pair serves one stream. At the end Finish has to come
 * before Flush, because the last line may lack a line end and still belong to the pending event.
 */
#include "agent/sse.h"

#include <gtest/gtest.h>

#include "agent/http_agent.h"

namespace korvalune::agent {
namespace {

// Every event of a byte stream fed in the given pieces.
std::vector<std::string> Events(const std::vector<std::string>& pieces, std::size_t max_line,
                                std::string* error = nullptr) {
  SSELineSplitter splitter(max_line);
  SSEEventAssembler assembler;
  std::vector<std::string> out;
  // Renders an event as "name|data"; an event without a name starts with the bar.
  auto take = [&](std::optional<SSEEvent> ev) {
    if (ev) out.push_back(ev->name + "|" + ev->data);
  };
  for (const std::string& p : pieces) {
    base::Error err = splitter.Feed(p, [&](std::string_view line) {
      take(assembler.Line(line));
      return true;
    });
    // A splitter error ends the stream at once. Events already complete are returned, but Finish
    // and Flush are skipped, so a half-read event is not reported.
    if (err) {
      if (error) *error = err.Message();
      return out;
    }
  }
  if (auto last = splitter.Finish()) take(assembler.Line(*last));
  take(assembler.Flush());
  return out;
}

TEST(SSE, LinesAndEventsSurviveAnyCutOfTheBytes) {
  // The same stream with each line end the format allows, and with all of them mixed.
  const std::vector<std::string> lines = {
      ": comment", "event: mavlin.tool", "data: {\"a\":1}", "", "data:  one ", "data: two",
      "id: 7",     "",                   "event: ignored",    "", "data:",      "",
      "data: 你好", "  \t"};
  struct Case {
    const char* name;
    std::vector<std::string> ends;  // used in turn
  };
  const Case cases[] = {
      {"LF", {"\n"}},
      {"CRLF", {"\r\n"}},
      {"CR", {"\r"}},
      {"mixed", {"\r\n", "\n", "\r", "\r"}},
  };
  // Comments and ids leave no trace, and data lines are joined by a newline, with the outer spaces
  // of "data:  one " gone. An event name without data and an empty "data:" both give no event, and
  // the name "ignored" does not carry over to a later one. The line of spaces and a tab counts as
  // blank, which is why 你好 and [DONE] are separate events.
  const std::vector<std::string> want = {"mavlin.tool|{\"a\":1}", "|one\ntwo", "|你好", "|[DONE]"};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string stream;
    // In the mixed case the ends must not fuse: a blank line ended by "\n" right after a line
    // ended by "\r" would read as a single "\r\n". With this order, the only blank line ended by
    // "\n" follows one ended by "\r\n".
    for (std::size_t i = 0; i < lines.size(); ++i) stream += lines[i] + c.ends[i % c.ends.size()];
    stream += "data: [DONE]";  // no blank line, no line end: still an event at the end
    // Every split point, including one inside "\r\n" and inside a multi-byte character.
    for (std::size_t cut = 0; cut <= stream.size(); ++cut) {
      SCOPED_TRACE(cut);
      EXPECT_EQ(Events({stream.substr(0, cut), stream.substr(cut)}, kMaxSSELineBytes), want);
    }
    // One byte per piece makes every cut at once, so state has to last over many Feed calls.
    std::vector<std::string> bytes;
    for (char ch : stream) bytes.emplace_back(1, ch);
    EXPECT_EQ(Events(bytes, kMaxSSELineBytes), want);
  }
}

TEST(SSE, ACarriageReturnAndLineFeedInTwoPiecesEndOneLine) {
  // "a" CR | LF "b": one line end; "a" CR | CR: two (a blank line dispatches).
  SSELineSplitter splitter;
  std::vector<std::string> got;
  auto take = [&](std::string_view line) {
    got.emplace_back(line);
    return true;
  };
  ASSERT_FALSE(splitter.Feed("data: a\r", take));
  ASSERT_FALSE(splitter.Feed("\ndata: b\r", take));
  ASSERT_FALSE(splitter.Feed("\r", take));
  ASSERT_FALSE(splitter.Feed("\n", take));
  // The LF opening the second piece and the LF sent alone at the end each complete an earlier CR
  // and add no line. The CR sent alone adds the blank one.
  EXPECT_EQ(got, (std::vector<std::string>{"data: a", "data: b", ""}));
  EXPECT_EQ(splitter.Finish(), std::nullopt);
}

TEST(SSE, ALineLongerThanTheLimitIsAnError) {
  std::string error;
  // The limit counts the whole line, field name included but line end excluded. "data: " plus 20
  // characters is 26 bytes, over 16, while the check further down uses 6 + 10 = 16 and passes.
  const auto events =
      Events({"data: ok\n\n", "data: " + std::string(20, 'x'), "y\n\n"}, 16, &error);
  EXPECT_EQ(events, std::vector<std::string>{"|ok"});
  EXPECT_EQ(error, "SSE 行超过 16 字节");
  // Exactly the limit is fine.
  EXPECT_EQ(Events({std::string("data: ") + std::string(10, 'x') + "\n\n"}, 16),
            std::vector<std::string>{"|" + std::string(10, 'x')});
}

TEST(ToolProgress, NamesMapToLabelsInRuleOrder) {
  struct Case {
    std::string name;
    std::string want;
  };
  // Case is ignored, and the first matching rule wins: "web_search" must reach the web rule before
  // the general search rule that "search_code" falls to. An unknown name is shown trimmed, in its
  // own case.
  const Case cases[] = {
      {"web_search", "联网搜索"},
      {"WebSearchTool", "联网搜索"},
      {"Fetch_URL", "读取网页"},
      {"browse_web", "读取网页"},
      {"bash", "执行命令"},
      {"PowerShell", "执行命令"},
      {"read_file", "读取文件"},
      {"ls", "读取文件"},
      {"list_dir", "读取文件"},
      {"edit_file", "修改文件"},
      {"update_plan", "修改文件"},
      {"grep", "搜索内容"},
      {"search_code", "搜索内容"},
      {" Xyz_Tool ", "正在调用 Xyz_Tool"},
      {"  ", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ToolProgressFromName(c.name), c.want);
  }
}

TEST(ToolProgress, ToolEventsPreferTheirLabelAndMarkErrors) {
  struct Case {
    std::string data;
    std::string want;
  };
  // Only the exact status "error" adds the failure suffix; "Error" does not. An empty name gives
  // no text even with an error, so the suffix never stands alone, and data that cannot be decoded
  // gives no text either.
  const Case cases[] = {
      {R"({"tool":{"name":"bash","status":"error"}})", "执行命令失败"},
      {R"({"tool":{"name":"bash","label":" 运行脚本 ","status":"running"}})", "运行脚本"},
      {R"({"tool":{"name":"bash","status":"Error"}})", "执行命令"},
      {R"({"tool":{"name":"","status":"error"}})", ""},
      {R"({"tool":{"name":5}})", ""},
      {R"(not json)", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.data);
    EXPECT_EQ(MavlinToolProgress(c.data), c.want);
  }
}

TEST(MavlinHeaders, SourceAndSessionFollowTheSlot) {
  struct Case {
    std::string slot;
    std::optional<std::string> want;
  };
  const Case cases[] = {
      {"slot_1_2", "korvalune:slot_1_2"},
      {" korvalune:slot_1_2 ", "korvalune:slot_1_2"},
      {"", std::nullopt},
      {" \t", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.slot);
    // The agent is built with the slot "old", so the blank cases also show that no earlier session
    // header survives. Nothing is sent; only the stored headers are read.
    auto agent = NewMavlinKorvaluneAgent("http://127.0.0.1:1/v1/chat/completions", "t", "old");
    ConfigureMavlinKorvaluneHeaders(agent.get(), c.slot);
    EXPECT_EQ(agent->ExtraHeader("x-mavlin-session"), c.want);
    EXPECT_EQ(agent->ExtraHeader("x-mavlin-source"), "korvalune");
  }
  ConfigureMavlinKorvaluneHeaders(nullptr, "slot");  // nothing to configure, no crash

  HTTPAgent agent("mavlin", "http://127.0.0.1:1", "", "m");
  agent.SetExtraHeader(" x-a ", "1");
  agent.SetExtraHeader("", "ignored");
  EXPECT_EQ(agent.ExtraHeader("x-a"), "1");
  // An empty value removes the header rather than storing it empty.
  agent.SetExtraHeader("x-a", "");
  EXPECT_EQ(agent.ExtraHeader("x-a"), std::nullopt);
  EXPECT_EQ(agent.Name(), "mavlin");
}

}  // namespace
}  // namespace korvalune::agent
