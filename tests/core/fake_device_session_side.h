// The runtime around a device session, as a fake: the runtime's shutdown flag and texts, the
// speech settings, the key input, the key bindings and the recording's reset, the cards, the
// tray and the Bluetooth authorization, each configurable and each call noted (in the journal
// when one is given).
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/format.h"
#include "core/link/device_session.h"
#include "core/shared/testing/fake_cards.h"
#include "device/testing/fake_mouse.h"

namespace korvalune::test {

class FakeDeviceSessionSide final : public core::ShutdownFlag,
                                    public core::CopySource,
                                    public core::CloudSpeechSettings,
                                    public core::DeviceSessionKeys,
                                    public core::DeviceSwitchRecording,
                                    public core::ReadinessDisplay,
                                    public core::BluetoothAuthorizationState {
 public:
  // Notes "rebind", "fed:<button>:<action>", "reset-buttons", "sync-isolation",
  // "reset-recording:<reason>", "card:<title>" and "tray:<readiness>" in the journal.
  explicit FakeDeviceSessionSide(Journal* journal = nullptr) : journal_(journal) {
    cards_.SetLiveUpdates(false);
    cards_.SetUpdateWorks(false);
    cards_.SetFinalUpdateWorks(false);
    cards_.Observe([this](const CardCall& c) {
      if (c.op == "async") {
        Note("card:" + c.card.title);
      } else if (c.op == "blocking") {
        ADD_FAILURE() << "a device session waited for a card";
      } else if (c.op == "stream") {
        ADD_FAILURE() << "a device session streamed a card";
      } else {
        ADD_FAILURE() << "a device session used a live card (" << c.op << ")";
      }
    });
  }

  core::DeviceSessionParts Parts(core::PermissionRegistry& permissions,
                                 core::DeviceIssueRegistry& issues) {
    return {.permissions = permissions,
            .issues = issues,
            .shutdown = *this,
            .copy = *this,
            .speech = *this,
            .cards = cards_,
            .tray = *this};
  }
  // What the composition hands over after building the session.
  core::DeviceSessionBindings Bindings() {
    return {.keys = *this, .recording = *this, .bluetooth = *this};
  }

  // What the fake answers.
  std::atomic<bool> shutting_down{false};
  std::atomic<bool> cloud{false};  // the cloud recogniser is configured
  std::atomic<bool> bluetooth_denied{false};
  void SetLocale(std::string locale) {
    std::lock_guard lock(mu_);
    locale_ = std::move(locale);
  }
  void SetDefaultAgent(std::string agent) {
    std::lock_guard lock(mu_);
    agent_ = std::move(agent);
  }

  // A key's actions (nothing: not a key of the device); a key not set has every action at its
  // default, none disabled.
  void SetGestureActions(device::Button button,
                         std::optional<config::MouseGestureActions> actions) {
    std::lock_guard lock(mu_);
    gestures_[button] = std::move(actions);
  }
  void SetKeyLabels(Labels labels) {
    std::lock_guard lock(mu_);
    labels_ = std::move(labels);
  }
  // Runs after a device switch's recording reset is noted (before the session is built).
  void OnResetRecording(std::function<void(std::string_view reason)> fn) {
    std::lock_guard lock(mu_);
    on_reset_recording_ = std::move(fn);
  }

  // The cards shown, and the tray's updates as "readiness|agent".
  std::vector<notification::CardOption> Cards() const { return cards_.Shown(); }
  std::vector<std::string> Tray() const {
    std::lock_guard lock(mu_);
    return tray_;
  }
  void ClearCards() { cards_.Clear(); }
  void ClearTray() {
    std::lock_guard lock(mu_);
    tray_.clear();
  }

  bool ShuttingDown() const override { return shutting_down.load(); }
  product::CopySet Copy() const override {
    std::lock_guard lock(mu_);
    return product::CopyWithName(locale_, "Korvalune");
  }
  bool RequiresCloudDeviceID() override { return cloud.load(); }
  bool HasSpeechClient() override { return true; }
  std::string NewTranslationActionID(std::string_view source) override {
    return "korvalune:translation:" + std::string(source) + ":1";
  }
  void RebindGestures() override { Note("rebind"); }
  void FeedButton(device::ButtonEvent e) override {
    Note(base::Sprintf("fed:%d:%d", static_cast<int>(e.button), static_cast<int>(e.action)));
  }
  void ResetButtons() override { Note("reset-buttons"); }
  std::optional<config::MouseGestureActions> GestureActions(device::Button button) override {
    std::lock_guard lock(mu_);
    auto it = gestures_.find(button);
    if (it == gestures_.end()) return config::MouseGestureActions{};
    return it->second;
  }
  void SyncIsolation() override { Note("sync-isolation"); }
  Labels KeyLabels() override {
    std::lock_guard lock(mu_);
    return labels_;
  }
  void ResetForDeviceSwitch(std::string_view reason) override {
    Note("reset-recording:" + std::string(reason));
    std::function<void(std::string_view)> fn;
    {
      std::lock_guard lock(mu_);
      fn = on_reset_recording_;
    }
    if (fn) fn(reason);
  }
  void ShowReadiness(const std::string& readiness, const std::string& agent) override {
    {
      std::lock_guard lock(mu_);
      tray_.push_back(readiness + "|" + agent);
    }
    Note("tray:" + readiness);
  }
  std::string DefaultAgent() override {
    std::lock_guard lock(mu_);
    return agent_;
  }
  bool BluetoothDeniedOrRestricted() override { return bluetooth_denied.load(); }

 private:
  void Note(std::string event) {
    if (journal_ != nullptr) journal_->Add(std::move(event));
  }

  Journal* const journal_;
  mutable std::mutex mu_;
  std::string locale_ = "zh-CN";
  std::string agent_ = "mavlin";
  std::vector<std::string> tray_;
  std::map<device::Button, std::optional<config::MouseGestureActions>> gestures_;
  Labels labels_;
  std::function<void(std::string_view)> on_reset_recording_;
  // A session shows its cards without waiting; any other card call is a fault.
  FakeCards cards_{FakeCards::Blocking::kCloseAtOnce};
};

}  // namespace korvalune::test
