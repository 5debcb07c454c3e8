/*
 * Asks on the terminal for the settings that are still missing and saves them. RunSetup works on a
 * loaded copy of the config: it adds the discovered agents, fills in a default agent and asks for
 * a recognition service only when STTConfigured finds the present one incomplete. Nothing is
 * written until Save at the end, so leaving early for want of agents changes nothing. Answers come
 * through ReadAnswer, and ReadSecretAnswer wraps the same call with the terminal's echo turned
 * off.
 */
#include "cmd/dev_setup.h"

#include <termios.h>
#include <unistd.h>

#include "agentcatalog/catalog.h"
#include "base/text.h"
#include "cmd/dev_common.h"
#include "config/config.h"
#include "net/url.h"
#include "product/copy.h"
#include "product/identity.h"

namespace korvalune::cmd {

namespace {

// One trimmed answer; the end of input is an empty answer, and so is an over-long line,
// which is read to its end so that its rest is not taken for the next answer.
std::string ReadAnswer(std::FILE* in = stdin) {
  std::optional<std::string> line = ReadInputLine(in);
  if (line) return std::string(base::TrimSpace(*line));
  for (int c = std::getc(in); c != EOF && c != '\n';) c = std::getc(in);
  return {};
}

// Services reached with a key need both an address and a key; the built-in one needs only its
// address, as RunSetup clears its key. An empty or unlisted provider counts as not configured, so
// the wizard asks.
bool STTConfigured(const config::STTConfig& stt) {
  const std::string& p = stt.provider;
  if (p == "groq" || p == "custom" || p == "openai" || p == "openai-compatible") {
    return !stt.endpoint.empty() && !stt.api_key.empty();
  }
  if (p == "lumenvale-cloud") return !stt.endpoint.empty();
  return false;
}

}  // namespace

std::vector<STTPresetChoice> BuildSTTPresets(std::string_view distribution,
                                             std::string_view locale) {
  const product::CopySet copy = product::Copy(locale);
  std::vector<STTPresetChoice> out;
  // Outer spaces and letter case are ignored, so " Domestic" counts as well.
  if (base::EqualFoldASCII(base::TrimSpace(distribution), "domestic")) {
    const product::STTPreset p = product::DefaultSTTProviderFor("domestic");
    out.push_back({p.provider, copy.built_in_stt_option, p.endpoint, p.model});
  }
  // Added for every distribution, so the list is never empty and RunSetup can take index 0 as its
  // default.
  out.push_back({"custom", copy.custom_service_option, "", ""});
  return out;
}

std::string PickDefaultAgent(const std::vector<agent::AgentInfo>& discovered,
                             std::string_view distribution) {
  // The menu order drives the outer loop, so the order of discovery does not matter here: with a
  // menu of x, y and discovered agents y, z, x the result is x.
  for (const std::string& id : agentcatalog::MenuOrderFor(distribution)) {
    for (const agent::AgentInfo& a : discovered) {
      if (a.name == id) return id;
    }
  }
  return discovered.empty() ? std::string() : discovered.front().name;
}

std::string ReadSecretAnswer(std::FILE* in) {
  const int fd = ::fileno(in);
  termios saved{};
  // Piped input has no echo to turn off, and without the saved settings they could not be
  // restored, so both cases read the answer plainly.
  if (fd < 0 || ::isatty(fd) != 1 || ::tcgetattr(fd, &saved) != 0) return ReadAnswer(in);
  termios quiet = saved;
  quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
  quiet.c_lflag |= ECHONL;  // the line end still shows, so the next output starts a new line
  // TCSAFLUSH also drops keys that the terminal has received but nobody has read, so they do not
  // become part of the secret. If the change fails, the answer is still read, with echo.
  if (::tcsetattr(fd, TCSAFLUSH, &quiet) != 0) return ReadAnswer(in);
  std::string answer = ReadAnswer(in);
  ::tcsetattr(fd, TCSAFLUSH, &saved);
  return answer;
}

bool SendsKeyInClear(std::string_view endpoint) {
  const std::optional<net::URL> url = net::ParseURL(base::TrimSpace(endpoint));
  // An endpoint that does not parse gives false. Loopback hosts are exempt because the key then
  // never leaves the machine.
  return url && url->scheme == "http" && !net::IsLoopbackHost(url->host);
}

base::Error RunSetup() {
  config::Config cfg = config::Load();
  const product::CopySet copy = product::Copy(cfg.ui.locale);

  Out("正在扫描已安装的智能体...\n");
  const std::vector<agent::AgentInfo> agents = DiscoverAgentsHook()();
  if (agents.empty()) {
    Out("没有发现已安装的智能体。请先安装或启动支持的智能体，然后重新运行 setup。\n");
    return {};
  }
  Outf("发现 %d 个智能体：\n", agents.size());
  for (std::size_t i = 0; i < agents.size(); ++i) {
    Outf("  [%d] %s (%s)\n", i + 1, agents[i].name, AgentSource(agents[i]));
  }
  for (const agent::AgentInfo& a : agents) cfg.AddAgent(a.name);
  // A default that is already set is kept, even when that agent was not discovered this time.
  if (cfg.default_agent.empty()) cfg.default_agent = PickDefaultAgent(agents, cfg.distribution);
  Outf("已关联 %d 个智能体。默认智能体：%s\n", agents.size(), cfg.default_agent);

  if (STTConfigured(cfg.stt)) {
    Out(product::NormalizeSTTProvider(cfg.stt.provider) == "lumenvale-cloud"
            ? "云端语音识别已配置：内置语音转写\n"
            : "云端语音识别已配置。\n");
  } else {
    Out("\n配置云端语音识别\n  Korvalune 会把语音转成文字，用于语音输入或发送给智能体。\n\n");
    const std::vector<STTPresetChoice> presets = BuildSTTPresets(cfg.distribution, cfg.ui.locale);
    for (std::size_t i = 0; i < presets.size(); ++i) Outf("  [%d] %s\n", i + 1, presets[i].name);
    Out("  选择服务 [1]: ");
    const std::string answer = ReadAnswer();
    // Only the first byte of the answer counts, and whatever is no valid number means the first
    // entry. With two presets "2x" picks the second, while "12", "9" and "abc" pick the first.
    std::size_t choice = 0;
    if (!answer.empty()) {
      // The cast keeps bytes above 127 positive, so the start of a Chinese character gives a
      // number far above the list's size and not a negative one.
      const int d = static_cast<unsigned char>(answer[0]) - '0';
      if (d >= 1 && static_cast<std::size_t>(d) <= presets.size()) choice = d - 1;
    }
    const STTPresetChoice& preset = presets[choice];
    cfg.stt.provider = preset.provider;
    if (product::NormalizeSTTProvider(preset.provider) == "lumenvale-cloud") {
      cfg.stt.endpoint = preset.endpoint;
      // A key left from a service used before must not stay with the built-in one.
      cfg.stt.api_key.clear();
      cfg.stt.model = preset.model;
      cfg.stt.language = "zh";
      Out("  已选择内置语音转写。国内版无需填写访问密钥。\n");
    } else {
      Out("  服务地址: ");
      cfg.stt.endpoint = ReadAnswer();
      // Only a warning, given before the key is asked for: the address is kept, and the user can
      // still leave the key empty.
      if (SendsKeyInClear(cfg.stt.endpoint)) {
        std::fprintf(stderr, "%s\n", std::string(kPlainHTTPKeyWarning).c_str());
        std::fflush(stderr);
      }
      Out("  模型: ");
      cfg.stt.model = ReadAnswer();
      Outf("  %s: ", copy.settings_access_key_label);
      const std::string key = ReadSecretAnswer(stdin);
      // An empty answer leaves the key as it was loaded, while the new provider, address and model
      // are saved all the same.
      if (!key.empty()) {
        cfg.stt.api_key = key;
        Out("  云端语音识别已配置。\n");
      } else {
        Out("  未填写访问密钥。补全设置前，云端语音识别不可用。\n");
      }
    }
  }

  if (base::Error err = cfg.Save()) return base::Errorf("save config: %w", err);
  Out("\n运行 korvalune start 启动 Korvalune。\n");
  return {};
}

}  // namespace korvalune::cmd
