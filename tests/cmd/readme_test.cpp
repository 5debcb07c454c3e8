// The README's examples, run as a reader would run them: every fenced `sh` block, in the order
// it stands, against the built program's embedded start on a free port in a temporary HOME and
// a transcription server on 127.0.0.1 in place of the reader's own, each answer compared with
// the fenced block that follows it. A JSON answer matches when it holds every member shown (a
// list: its first entries), where the string "…" stands for any value; any other answer must
// equal the block, trailing blanks aside. The README's request to the transcription server must
// be the one the program's own speech client sends.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/json.h"
#include "base/process.h"
#include "base/text.h"
#include "stt/batch_clients.h"
#include "stt/wav.h"
#include "support/http_test_server.h"
#include "support/temp_dir.h"
#include "support/wait.h"

namespace korvalune::cmd {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kDocumentedAddr = "127.0.0.1:38787";
constexpr std::string_view kAnyValue = "…";
// The reader's transcription server as the README names it: its address, path and settings.
constexpr std::string_view kDocumentedSpeechAddr = "127.0.0.1:8000";
constexpr std::string_view kSpeechPath = "/v1/audio/transcriptions";
constexpr std::string_view kSpeechKey = "local-key";
constexpr std::string_view kSpeechModel = "whisper-1";
constexpr std::string_view kSpeechLanguage = "en";
// The recording the README has the reader make, in the working folder of its commands.
constexpr std::string_view kRecordingName = "voice.wav";

struct ReadmeExample {
  int line = 0;          // where the sh block starts
  std::string command;   // the block's text
  std::string language;  // of the answer block: "json" or "text"
  std::string answer;
};

// The sh blocks and the answer block after each. An sh block without an answer fails the test.
std::vector<ReadmeExample> ReadmeExamples(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) lines.push_back(l);
  auto block = [&](std::size_t& i) {  // i on the opening fence; ends after the closing one
    std::string body;
    for (++i; i < lines.size() && lines[i] != "```"; ++i) body += lines[i] + "\n";
    ++i;
    return body;
  };
  std::vector<ReadmeExample> out;
  for (std::size_t i = 0; i < lines.size();) {
    if (lines[i] != "```sh") {
      ++i;
      continue;
    }
    ReadmeExample e;
    e.line = static_cast<int>(i) + 1;
    e.command = block(i);
    while (i < lines.size() && base::TrimSpace(lines[i]).empty()) ++i;
    if (i < lines.size() && (lines[i] == "```json" || lines[i] == "```text")) {
      e.language = lines[i].substr(3);
      e.answer = block(i);
    } else {
      ADD_FAILURE() << "README.md:" << e.line << ": an sh block without the answer it expects";
    }
    out.push_back(std::move(e));
  }
  return out;
}

// Where `got` differs from `want` (empty when it holds it), with the path of the member.
std::string Mismatch(const base::Json& want, const base::Json& got, const std::string& path) {
  if (want.is_string() && want.get<std::string>() == kAnyValue) return {};
  if (want.is_object()) {
    if (!got.is_object()) return path + ": not an object";
    for (auto it = want.begin(); it != want.end(); ++it) {
      if (!got.contains(it.key())) return path + "." + it.key() + ": missing";
      if (std::string m = Mismatch(*it, got[it.key()], path + "." + it.key()); !m.empty()) {
        return m;
      }
    }
    return {};
  }
  if (want.is_array()) {
    if (!got.is_array() || got.size() < want.size()) return path + ": not a list that long";
    for (std::size_t i = 0; i < want.size(); ++i) {
      if (std::string m = Mismatch(want[i], got[i], path + "[" + std::to_string(i) + "]");
          !m.empty()) {
        return m;
      }
    }
    return {};
  }
  if (want != got) return path + ": " + got.dump() + " where " + want.dump() + " is written";
  return {};
}

struct ShellRun {
  std::string out;
  int code = -1;
};

ShellRun RunShell(const std::string& command, std::vector<std::string> env, const fs::path& dir) {
  base::ProcessOptions o;
  o.argv = {"/bin/sh", "-c", command};
  o.env = std::move(env);
  o.dir = dir.string();
  o.stdout_mode = base::Stdio::kPipe;
  auto proc = base::Process::Start(std::move(o));
  if (!proc) {
    ADD_FAILURE() << "sh did not start: " << proc.error().Message();
    return {};
  }
  ShellRun r;
  base::UniqueFd fd = (*proc)->TakeStdout();
  char buf[4096];
  for (ssize_t n; (n = ::read(fd.Get(), buf, sizeof buf)) > 0;) r.out.append(buf, n);
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), std::chrono::minutes(1));
  auto status = (*proc)->Wait(ctx);
  cancel();
  if (status) r.code = status->code;
  return r;
}

// A transcription server as an OpenAI-compatible one judges a request: the path, the key as a
// Bearer token, a multipart form with a WAV as `file`, a `model` and a JSON answer asked for.
// Anything else is refused with an error body that holds no `text`.
void AnswerLikeATranscriptionServer(const test::HttpTestRequest& request,
                                    test::HttpTestReply& reply) {
  if (request.method != "POST" || request.target != kSpeechPath) {
    reply.Respond(404, R"({"error": {"message": "not found"}})");
    return;
  }
  if (request.Header("Authorization") != "Bearer " + std::string(kSpeechKey)) {
    reply.Respond(401, R"({"error": {"message": "invalid api key"}})");
    return;
  }
  std::string audio, model, format;
  for (const test::MultipartPart& part : test::ParseMultipart(request)) {
    if (part.name == "file") audio = part.data;
    if (part.name == "model") model = part.data;
    if (part.name == "response_format") format = part.data;
  }
  if (!audio.starts_with("RIFF") || model.empty() || format != "json") {
    reply.Respond(400, R"({"error": {"message": "invalid request"}})");
    return;
  }
  reply.Respond(200, R"({"text": "hello from the transcription server"})",
                {{"Content-Type", "application/json"}});
}

// One multipart part as a line, the recording's bytes named rather than shown.
std::string Describe(const test::MultipartPart& part, const std::string& wav) {
  return part.name + " filename=" + part.filename + " type=" + part.content_type + " data=" +
         (part.data == wav ? std::string("<the recording>") : part.data);
}

TEST(Readme, ExamplesAnswerAsWritten) {
  const std::vector<ReadmeExample> examples =
      ReadmeExamples(test::ReadAll(fs::path(KORVALUNE_SOURCE_DIR) / "README.md"));
  ASSERT_FALSE(examples.empty()) << "no sh examples in README.md";

  test::TempDir home("korvalune-readme");
  test::TempDir work("korvalune-readme-work");  // the reader's working folder
  const std::string token = "readme-token-7Hq2Lp9Xv4Rn";

  // The reader's transcription server, and the recording the README has them make: a second of
  // quiet as the mouse records it.
  test::ScopedProxyEnv no_proxy;
  test::HttpTestServer speech(AnswerLikeATranscriptionServer);
  const std::string speech_addr = "127.0.0.1:" + std::to_string(speech.port());
  const std::string wav = stt::WrapPCMToWAV(std::vector<char>(32000, 0), 16000, 1, 16);
  {
    std::ofstream out(work.path() / kRecordingName, std::ios::binary);
    out << wav;
  }
  // What the program itself sends that server for that recording.
  stt::OpenAICompatibleSTT client(speech.URL(kSpeechPath), std::string(kSpeechKey),
                                  std::string(kSpeechModel), std::string(kSpeechLanguage));
  ASSERT_TRUE(client.Transcribe(base::Context::Background(), wav).has_value());
  ASSERT_EQ(speech.Requests().size(), 1u);

  const std::vector<std::string> shell_env = {"HOME=" + home.path().string(), "PATH=/usr/bin:/bin",
                                              "KORVALUNE_RUNTIME_TOKEN=" + token};
  base::ProcessOptions o;
  o.argv = {KORVALUNE_EXE, "start", "--embedded"};
  o.env = shell_env;
  o.env->push_back("KORVALUNE_EMBEDDED_ADDR=127.0.0.1:0");
  auto started = base::Process::Start(std::move(o));
  ASSERT_TRUE(started.has_value()) << started.error().Message();
  base::Process& runtime = **started;

  const fs::path log = home.path() / ".korvalune" / "korvalune.log";
  const std::string prefix = "embedded runtime HTTP 服务已启动: 127.0.0.1:";
  std::string addr;
  ASSERT_TRUE(test::WaitUntil(
      [&] {
        const std::string text = test::ReadAll(log);
        const auto at = text.find(prefix);
        if (at == std::string::npos) return false;
        const std::string port =
            text.substr(at + prefix.size(), text.find('\n', at) - at - prefix.size());
        addr = "127.0.0.1:" + std::string(base::TrimSpace(port));
        return true;
      },
      "the embedded runtime's address in the log"));

  for (const ReadmeExample& e : examples) {
    SCOPED_TRACE("README.md:" + std::to_string(e.line) + ": " + e.command);
    std::string command = e.command;
    for (std::size_t at; (at = command.find(kDocumentedAddr)) != std::string::npos;) {
      command.replace(at, kDocumentedAddr.size(), addr);
    }
    for (std::size_t at; (at = command.find(kDocumentedSpeechAddr)) != std::string::npos;) {
      command.replace(at, kDocumentedSpeechAddr.size(), speech_addr);
    }
    const ShellRun run = RunShell(command, shell_env, work.path());
    EXPECT_EQ(run.code, 0);
    if (e.language == "json") {
      const base::Result<base::Json> want = base::DecodeJSON(e.answer);
      ASSERT_TRUE(want.has_value()) << "the written answer is no JSON: " << e.answer;
      const base::Result<base::Json> got = base::DecodeJSON(run.out);
      ASSERT_TRUE(got.has_value()) << "the answer is no JSON: " << run.out;
      EXPECT_EQ(Mismatch(*want, *got, "answer"), "") << run.out;
    } else {
      EXPECT_EQ(base::TrimSpace(run.out), base::TrimSpace(e.answer));
    }
  }

  // The README's request to the transcription server is the program's: the same key, and the
  // same parts in the same order, the recording as `file` under the program's name and type.
  const std::vector<test::HttpTestRequest> requests = speech.Requests();
  ASSERT_GE(requests.size(), 2u) << "no README example posts to the transcription server";
  const test::HttpTestRequest& program = requests[0];
  const test::HttpTestRequest& readme = requests[1];
  EXPECT_EQ(readme.method, program.method);
  EXPECT_EQ(readme.target, program.target);
  EXPECT_EQ(readme.Header("Authorization"), program.Header("Authorization"));
  std::vector<std::string> program_parts, readme_parts;
  for (const test::MultipartPart& p : test::ParseMultipart(program)) {
    program_parts.push_back(Describe(p, wav));
  }
  for (const test::MultipartPart& p : test::ParseMultipart(readme)) {
    readme_parts.push_back(Describe(p, wav));
  }
  EXPECT_FALSE(program_parts.empty());
  EXPECT_EQ(readme_parts, program_parts);

  // The examples end with the quit: the runtime ends by itself, cleanly.
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), std::chrono::minutes(1));
  auto exit = runtime.Wait(ctx);
  cancel();
  ASSERT_TRUE(exit.has_value()) << "the runtime still runs after the README's last example";
  EXPECT_EQ(exit->code, 0) << exit->String();
}

// The comparison the test above relies on: members shown must match, others are free, "…"
// takes anything, a list is matched on its first entries.
TEST(Readme, AnswersMatchOnTheMembersShown) {
  const base::Json got =
      base::Json::parse(R"({"a": 1, "b": {"c": "x", "d": [1, 2, 3]}, "v": "2026.1"})");
  struct Case {
    const char* want;
    bool matches;
  };
  for (const Case& c :
       {Case{R"({"a": 1})", true}, Case{R"({"b": {"d": [1, 2]}})", true},
        Case{R"({"v": "…", "b": "…"})", true}, Case{R"({"a": 2})", false},
        Case{R"({"z": "…"})", false}, Case{R"({"b": {"d": [2]}})", false},
        Case{R"({"b": {"d": [1, 2, 3, 4]}})", false}, Case{R"({"a": "1"})", false}}) {
    EXPECT_EQ(Mismatch(base::Json::parse(c.want), got, "answer").empty(), c.matches) << c.want;
  }
}

}  // namespace
}  // namespace korvalune::cmd
