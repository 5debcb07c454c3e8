// Recording stand-ins for the agent runtime's tray and scripted agents; its cards are
// test::FakeCards (core/shared/testing/fake_cards.h).
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "agent/agent.h"
#include "base/sync.h"
#include "core/shared/testing/fake_cards.h"
#include "core/shared/tray_service.h"
#include "support/wait.h"

namespace korvalune::test {

using core::CardService;
using core::TrayService;

// A fresh folder named after the running test, removed when the owner ends; declare it first
// so that it outlives the workers that write into it.
class TestDir {
 public:
  explicit TestDir(std::string_view prefix)
      : path_(std::filesystem::temp_directory_path() /
              (std::string(prefix) + std::to_string(::getpid()) + "-" +
               ::testing::UnitTest::GetInstance()->current_test_info()->name())) {
    std::filesystem::create_directories(path_);
  }
  ~TestDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TestDir(const TestDir&) = delete;
  TestDir& operator=(const TestDir&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// Keeps every tray call as a line: "agent mavlin", "status mavlin on", "add codex on",
// "slots <active> <n>".
class FakeTray final : public TrayService {
 public:
  void UpdateAgent(const std::string& name) override { Add("agent " + name); }
  void UpdateAgentStatus(const std::string& name, bool online) override {
    Add("status " + name + (online ? " on" : " off"));
  }
  void AddAgentWithStatus(const std::string& name, bool online) override {
    Add("add " + name + (online ? " on" : " off"));
  }
  void UpdateTaskSlots(const std::vector<systray::TaskSlotState>& slots,
                       const std::string& active_id) override {
    std::lock_guard lock(mu_);
    slots_ = slots;
    lines_.push_back("slots " + active_id + " " + std::to_string(slots.size()));
  }
  std::vector<std::string> Lines() const {
    std::lock_guard lock(mu_);
    return lines_;
  }
  std::vector<systray::TaskSlotState> Slots() const {
    std::lock_guard lock(mu_);
    return slots_;
  }
  void Clear() {
    std::lock_guard lock(mu_);
    lines_.clear();
  }

 private:
  void Add(std::string line) {
    std::lock_guard lock(mu_);
    lines_.push_back(std::move(line));
  }
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
  std::vector<systray::TaskSlotState> slots_;
};

// An agent whose turn waits until the test releases it, then answers or fails; it may stream
// updates first.
class ScriptedAgent final : public agent::ProgressStreamingAgent {
 public:
  explicit ScriptedAgent(std::string name) : name_(std::move(name)) {}
  base::Error Cancel() override { return {}; }
  agent::ChatResult Chat(const base::Context& ctx, std::string_view text) override {
    return ChatStreamUpdates(ctx, text, nullptr);
  }
  agent::ChatResult ChatStreamUpdates(const base::Context& ctx, std::string_view text,
                                      const agent::StreamCallback& on_update) override {
    {
      std::lock_guard lock(mu_);
      texts_.emplace_back(text);
    }
    started.Set();
    for (const std::string& piece : stream_) {
      if (on_update) (void)on_update({agent::ReplyText(piece), "写代码"});
    }
    if (gate_) gate_->Wait(ctx);
    if (!fail_.empty()) return {"", base::Error(fail_)};
    return {reply_, {}};
  }
  base::Error Close() override { return {}; }
  std::string Name() const override { return name_; }
  base::Error Warmup() override { return {}; }

  void Script(std::string reply, std::vector<std::string> stream = {}, std::string fail = {},
              base::OneShotEvent* gate = nullptr) {
    reply_ = std::move(reply);
    stream_ = std::move(stream);
    fail_ = std::move(fail);
    gate_ = gate;
  }
  std::vector<std::string> Texts() const {
    std::lock_guard lock(mu_);
    return texts_;
  }
  base::OneShotEvent started;

 private:
  std::string name_;
  std::string reply_ = "done";
  std::vector<std::string> stream_;
  std::string fail_;
  base::OneShotEvent* gate_ = nullptr;
  mutable std::mutex mu_;
  std::vector<std::string> texts_;
};

}  // namespace korvalune::test
