// A spoken task through the App to a companion bridge on 127.0.0.1, with its cards drawn by the
// real card host.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <mutex>
#include <thread>

#include "agent/bridge.h"
#include "core/app/app.h"
#include "core/testing/hermetic_app.h"
#include "notification/card_host.h"
#include "notification/cards.h"
#include "platform/service/main_loop.h"
#include "support/fake_bridge.h"
#include "support/fake_clock.h"
#include "support/fake_text_metrics.h"
#include "support/wait.h"

namespace korvalune::core {
namespace {

// Turns each scene the host reports into one text line, so a test searches strings instead of live
// card objects. The callback appends to scenes_ under mu_, and the test reads under the same lock.
class AgentRuntimeCardsTest : public ::testing::Test {
 protected:
  AgentRuntimeCardsTest()
      : env_(agent::BridgeEnvHook.Replace([this](std::string_view name) {
          if (name == "MAVLIN_BRIDGE_ADDR") return std::optional(bridge_.Base());
          if (name == "MAVLIN_BRIDGE_TOKEN") return std::optional(bridge_.Token());
          // Other names read as unset, so a bridge configured on the machine running the test
          // cannot come in through this hook.
          return std::optional<std::string>();
        })) {
    notification::CardHostOptions o;
    o.metrics = &metrics_;
    o.on_scene = [this](const notification::CardScene& scene, std::string_view event) {
      const notification::Node* title = scene.content.Find("title");
      const notification::Node* body = scene.content.Find("body");
      std::lock_guard lock(mu_);
      // A node missing from the scene gives an empty field instead of a null dereference, so a
      // line keeps its two separators, as in "build|Thinking...|".
      scenes_.push_back(std::string(event) + "|" + (title ? title->text : "") + "|" +
                        (body ? body->text : ""));
      cv_.notify_all();
    };
    host_ = std::make_unique<notification::CardHost>(loop_, o);
    loop_thread_ = std::thread([this] { loop_.Run(); });
    notification::InstallCardHost(host_.get());
    notification::SetUIEnabled(true);
  }
  ~AgentRuntimeCardsTest() override {
    // The order matters: the App goes first, the remaining card is dismissed and drained while the
    // loop still runs, and only then is the host uninstalled and the loop stopped. The join must
    // precede the destruction of loop_thread_, because destroying a joinable std::thread
    // terminates the process.
    app_.reset();
    notification::DismissActiveCard();
    notification::WaitForAsyncCards();
    notification::InstallCardHost(nullptr);
    loop_.Stop();
    loop_thread_.join();
  }

  // Waits for a scene event whose line contains all the parts.
  bool WaitScene(const std::vector<std::string>& parts) {
    std::unique_lock lock(mu_);
    return test::WaitFor(
        cv_, lock,
        [&] {
          // Each check scans from the first line, so a scene that came before the call still
          // counts. It proves nothing about order, which the test compares separately.
          for (const std::string& line : scenes_) {
            bool all = true;
            for (const std::string& p : parts) all = all && line.find(p) != std::string::npos;
            if (all) return true;
          }
          return false;
        },
        "a card scene");
  }
  std::vector<std::string> Scenes() {
    std::lock_guard lock(mu_);
    return scenes_;
  }

  test::HermeticHome home_{"korvalune-agentrt-cards"};
  // Declared before env_, whose hook reads it; likewise loop_ precedes host_, so the host is
  // destroyed while its loop object still exists.
  test::FakeBridge bridge_;
  base::Hook<std::optional<std::string>(std::string_view)>::Override env_;
  test::FakeTextMetrics metrics_;
  platform::MainLoop loop_;
  std::unique_ptr<notification::CardHost> host_;
  std::thread loop_thread_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> scenes_;
  test::FakeClock clock_;
  std::shared_ptr<App> app_;
};

TEST_F(AgentRuntimeCardsTest, SpokenTaskReachesTheBridgeAndItsCardsAppear) {
  // Queued before the task is submitted, so the reply is ready when the request comes. The two
  // chunks join to "周报写好了".
  bridge_.QueueChatReply(
      {.pieces = {test::SSEEventText(test::ContentChunk("周报")),
                  test::SSEEventText(test::ContentChunk("写好了")), test::SSEEventText("[DONE]")}});
  AppOptions o = test::HermeticAppOptions(home_);
  o.clock = &clock_;
  o.save_config = [](const config::Config&) { return base::Error(); };
  o.agents.discover = [this] {
    return std::vector<AgentInfo>{{"mavlin", "http", "", bridge_.ChatEndpoint(), bridge_.Token()}};
  };
  app_ = App::NewAppWithOptions(std::move(o));
  ASSERT_EQ(app_->GetDefaultAgent(), "mavlin");

  app_->SubmitSpokenTask("帮我写周报");
  // The request is sent asynchronously; the header can be read only once the bridge has recorded
  // it.
  ASSERT_TRUE(test::WaitUntil(
      [&] {
        for (const test::BridgeRecord& r : bridge_.Requests()) {
          if (r.target == "/v1/chat/completions") return true;
        }
        return false;
      },
      "the chat request"));
  std::string session_header;
  for (const test::BridgeRecord& r : bridge_.Requests()) {
    if (r.target == "/v1/chat/completions") session_header = r.headers.at("x-mavlin-session");
  }
  const std::string slot = app_->GetActiveTaskSlotID();
  EXPECT_EQ(session_header, "korvalune:" + slot);

  // The thinking card, then the reply streamed into a card and finalised in place.
  // (The global distribution speaks English.)
  ASSERT_TRUE(WaitScene({"build|Thinking...|"})) << ::testing::PrintToString(Scenes());
  // The full body is part of the match, so an update holding only the first chunk, "周报", does not
  // satisfy it.
  ASSERT_TRUE(WaitScene({"update|帮我写周报 Reply|周报写好了"}))
      << ::testing::PrintToString(Scenes());
  // One copy serves both searches, since iterators into two separate snapshots could not be
  // compared.
  const auto scenes = Scenes();
  const auto thinking = std::find_if(scenes.begin(), scenes.end(), [](const std::string& s) {
    return s.find("Thinking...") != std::string::npos;
  });
  const auto reply = std::find_if(scenes.begin(), scenes.end(), [](const std::string& s) {
    return s.find("帮我写周报 Reply") != std::string::npos;
  });
  EXPECT_LT(thinking - scenes.begin(), reply - scenes.begin());
  const auto slots = app_->GetTaskSlots();
  ASSERT_EQ(slots.size(), 1u);
  // Indexing [0] relies on the size assertion just above.
  ASSERT_TRUE(test::WaitUntil([&] { return app_->GetTaskSlots()[0].status == "已完成"; },
                              "the slot to complete"));
  // Finalised in place: the streaming card stays the one on screen with the whole reply.
  EXPECT_TRUE(test::WaitUntil(
      [&] { return Scenes().back() == "update|帮我写周报 Reply|周报写好了"; }, "the final text"))
      << ::testing::PrintToString(Scenes());
}

}  // namespace
}  // namespace korvalune::core
