// The Bluetooth permission as the runtime sees it: the control API's warm-up request (which
// starts the system's permission manager and so its question to the user), the polls that
// wait for the user's answer (a repeating task: its timer on the object's sequence, each poll
// on its worker pool), the permission and device issues kept in step with the
// authorization, the adoption of a mouse once Bluetooth is allowed, and the voice start check
// for a Bluetooth mouse.
//
// The two platform functions (read the authorization word, start the permission manager) are
// the ones installed in the permission registry; without them every check passes and the
// warm-up answers "unsupported". They, the adoptions and the cards are always called with no
// lock held.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/blocking_pool.h"
#include "base/blocking_repeating_task.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/mutex.h"
#include "base/sequence.h"
#include "base/thread_annotations.h"
#include "core/link/device_issue_registry.h"
#include "core/link/mouse_adoption.h"
#include "core/shared/card_service.h"
#include "core/shared/lock_order.h"
#include "core/shared/permission_registry.h"
#include "device/mouse_device.h"
#include "notification/card_option.h"

namespace korvalune::core {

struct BluetoothWarmupResult {
  bool ok = false;
  std::string state;    // an authorization word
  std::string message;  // left out of the JSON form when empty
  bool operator==(const BluetoothWarmupResult&) const = default;
};
base::Json ToJson(const BluetoothWarmupResult& result);

// The plain values of the permission worker.
struct BluetoothPermissionOptions {
  base::Clock* clock = nullptr;  // the real clock
  // The poll of the authorization while the user decides, and how long it waits for them.
  base::Duration poll_interval = std::chrono::milliseconds(200);
  base::Duration give_up_after = std::chrono::seconds(45);
};

// What the permission uses of the rest of the runtime; each outlives the BluetoothPermission.
struct BluetoothPermissionParts {
  PermissionRegistry& permissions;
  DeviceIssueRegistry& issues;
  // The current mouse, and the adoption after the user allowed Bluetooth.
  MouseAdoption& mice;
  // Its cards, shown without waiting.
  CardService& cards;
};

class BluetoothPermission final : public BluetoothAuthorizationState {
 public:
  BluetoothPermission(BluetoothPermissionOptions options, BluetoothPermissionParts parts);
  // Close.
  ~BluetoothPermission() override;
  BluetoothPermission(const BluetoothPermission&) = delete;
  BluetoothPermission& operator=(const BluetoothPermission&) = delete;

  BluetoothWarmupResult RequestBluetoothWarmup();
  // "requesting" for "not_determined" while the warm-up polls; the word otherwise.
  std::string RuntimeBluetoothPermissionAuthorization(const std::string& word) const;
  // The status path's reconciliation: the issue kept in step and, on the change to
  // "authorized" after a warm-up request, a mouse adoption started on a worker.
  void ReconcileBluetoothPermission();
  void ReconcileBluetoothAuthorization(std::string_view word);
  bool BluetoothPermissionDeniedOrRestricted() const;
  // BluetoothAuthorizationState, for the device session's readiness word.
  bool BluetoothDeniedOrRestricted() override { return BluetoothPermissionDeniedOrRestricted(); }
  // The voice start check: true for no mouse, a receiver, or an authorised Bluetooth mouse;
  // otherwise its card and false.
  bool EnsureBluetoothVoicePermissionReady();

  // The warm-up's polls are running.
  bool WarmupActive() const;
  // Ends the warm-up's polls (a poll that runs ends it after itself); returns at once.
  void Stop();
  // Stop, then waits for a poll that runs and joins the workers. Later requests start none.
  void Close();

 private:
  std::pair<std::function<std::string()>, std::function<base::Error()>> Dependencies() const;
  bool StartBluetoothWarmup(std::function<base::Error()> warmup,
                            std::function<std::string()> authorization);
  // One poll of the warm-up, on the pool: the first one (no deadline yet) starts the permission
  // manager and sets the deadline. Returns the wait before the next poll; none ends the warm-up.
  std::optional<base::Duration> WarmupPoll(const std::function<base::Error()>& warmup,
                                           const std::function<std::string()>& authorization,
                                           std::optional<base::SteadyTime>& deadline);
  void ShowCard(notification::CardOption card) const;

  const BluetoothPermissionOptions options_;
  base::Clock& clock_;
  const BluetoothPermissionParts parts_;
  const std::pair<base::Context, base::CancelFunc> lifetime_;

  mutable base::Mutex mu_{base::LockRank::kLeaf, "BluetoothPermission::mu_"};  // the flags below
  bool warmup_requested_ KORVALUNE_GUARDED_BY(mu_) = false;
  bool warmup_active_ KORVALUNE_GUARDED_BY(mu_) = false;
  bool warmup_ready_ KORVALUNE_GUARDED_BY(mu_) = false;
  std::string last_authorization_ KORVALUNE_GUARDED_BY(mu_);
  bool closed_ KORVALUNE_GUARDED_BY(mu_) = false;
  bool warmup_polling_ KORVALUNE_GUARDED_BY(mu_) = false;  // a poll runs
  // Idle threads wait a while: the warm-up polls every 200 ms.
  base::BlockingPool workers_{"bluetooth-warmup", std::chrono::seconds(5)};
  // The warm-up: its timer on the sequence, its polls on workers_. task_mu_ orders its Start
  // and Stop (taken before mu_, never by a poll); declared after what it runs on.
  base::Sequence sequence_{"bluetooth-warmup", clock_};
  base::Mutex task_mu_;
  base::BlockingRepeatingTask warmup_task_ KORVALUNE_GUARDED_BY(task_mu_);
};

}  // namespace korvalune::core
