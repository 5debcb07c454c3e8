// The program with two test seams for the developer commands:
//   KORVALUNE_TEST_AGENTS: a JSON list of {name, type, command, endpoint, api_key} that stands
//     for the discovered agents;
//   KORVALUNE_TEST_CARD_ANSWERS: cards are shown by a card host on a loop of their own, and
//     each card built is answered with the next id of this comma-separated list ("-" closes
//     the card without a button; with the list used up, cards are closed);
//   KORVALUNE_TEST_RELAUNCH_DIR: the relaunch opens <dir>/Mavlin.app with the program
//     <dir>/open.
#include <cstdlib>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "base/clock.h"
#include "base/json.h"
#include "cmd/dev_common.h"
#include "cmd/relaunch.h"
#include "cmd/root.h"
#include "cmd/signals.h"
#include "notification/card_host.h"
#include "notification/cards.h"
#include "platform/service/main_loop.h"
#include "support/fake_text_metrics.h"

namespace {

namespace kv = korvalune;

std::vector<kv::agent::AgentInfo> AgentsFrom(const char* text) {
  std::vector<kv::agent::AgentInfo> out;
  auto j = kv::base::DecodeJSON(text);
  if (!j || !j->is_array()) return out;
  for (const kv::base::Json& a : *j) {
    out.push_back({kv::base::JsonString(a, "name"), kv::base::JsonString(a, "type"),
                   kv::base::JsonString(a, "command"), kv::base::JsonString(a, "endpoint"),
                   kv::base::JsonString(a, "api_key")});
  }
  return out;
}

// A card host on its own loop thread that answers every card it builds from a list.
class AnsweringHost {
 public:
  explicit AnsweringHost(std::string answers) {
    std::size_t pos = 0;
    while (pos <= answers.size()) {
      std::size_t end = answers.find(',', pos);
      if (end == std::string::npos) end = answers.size();
      answers_.push_back(answers.substr(pos, end - pos));
      pos = end + 1;
    }
    kv::notification::CardHostOptions o;
    o.metrics = &metrics_;
    o.on_scene = [this](const kv::notification::CardScene&, std::string_view event) {
      if (event != "build") return;
      std::string answer = "-";
      {
        std::lock_guard lock(mu_);
        if (!answers_.empty()) {
          answer = answers_.front();
          answers_.pop_front();
        }
      }
      if (answer == "-") {
        host_->CloseWindow();
      } else {
        host_->PressButton(answer);
      }
    };
    host_ = std::make_unique<kv::notification::CardHost>(loop_, o);
    thread_ = std::thread([this] { loop_.Run(); });
    kv::notification::InstallCardHost(host_.get());
  }

 private:
  kv::test::FakeTextMetrics metrics_;
  kv::platform::MainLoop loop_{kv::base::RealClock()};
  std::unique_ptr<kv::notification::CardHost> host_;
  std::thread thread_;  // runs until the process ends
  std::mutex mu_;
  std::deque<std::string> answers_;
};

}  // namespace

int main(int argc, char** argv) {
  kv::cmd::BlockTerminationSignals();
  std::vector<kv::base::Hook<std::vector<kv::agent::AgentInfo>()>::Override> keep;
  if (const char* agents = std::getenv("KORVALUNE_TEST_AGENTS")) {
    keep.push_back(
        kv::cmd::DiscoverAgentsHook().Replace([list = AgentsFrom(agents)] { return list; }));
  }
  if (const char* answers = std::getenv("KORVALUNE_TEST_CARD_ANSWERS")) {
    new AnsweringHost(answers);  // lives until the process ends
  }
  std::vector<kv::base::Hook<kv::cmd::RelaunchSettings()>::Override> relaunch;
  if (const char* dir = std::getenv("KORVALUNE_TEST_RELAUNCH_DIR")) {
    kv::cmd::RelaunchSettings s = kv::cmd::RelaunchSettingsHook()();
    s.opener = std::string(dir) + "/open";
    s.candidates = {std::string(dir) + "/Mavlin.app"};
    relaunch.push_back(kv::cmd::RelaunchSettingsHook().Replace([s] { return s; }));
  }
  kv::cmd::Exit(kv::cmd::Main(argc, argv));
}
