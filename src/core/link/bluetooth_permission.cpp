/*
 * Follows the Bluetooth authorization word and turns it into permission issues, mouse adoptions
 * and cards. A warm-up request reads the word and, while the user has not decided, starts a
 * repeating poll; WarmupPoll starts the permission manager once and then rereads the word until
 * there is an answer, the deadline passes or Stop is called. The status path and the voice check
 * read the word on their own and share the same reconciliation. The flags under mu_ tie these
 * paths together, and the platform functions are called outside that lock.
 */
#include "core/link/bluetooth_permission.h"

#include <optional>

#include "log/plain.h"

namespace korvalune::core {

namespace {

constexpr std::string_view kSettingsPane = "Privacy_Bluetooth";

bool DeniedOrRestricted(std::string_view word) { return word == "denied" || word == "restricted"; }

}  // namespace

base::Json ToJson(const BluetoothWarmupResult& result) {
  base::Json j = base::Json::object();
  j["ok"] = result.ok;
  j["state"] = result.state;
  if (!result.message.empty()) j["message"] = result.message;
  return j;
}

// The initialisers rely on the declaration order of the fields: options_ comes before clock_,
// which reads it, and clock_ before sequence_, which is built with it.
BluetoothPermission::BluetoothPermission(BluetoothPermissionOptions options,
                                         BluetoothPermissionParts parts)
    : options_(options),
      clock_(options_.clock != nullptr ? *options_.clock : base::RealClock()),
      parts_(parts),
      lifetime_(base::WithCancel(base::Context::Background())) {}

BluetoothPermission::~BluetoothPermission() { Close(); }

void BluetoothPermission::Stop() {
  // Cancelled first, so that a poll already running sees the end at its lifetime check instead of
  // asking for another interval.
  lifetime_.second();
  base::MutexLock task_lock(task_mu_);
  warmup_task_.RequestStop();
  // No poll starts any more; one that runs ends the warm-up itself.
  base::MutexLock lock(mu_);
  // While a poll runs, warmup_active_ stays set until that poll clears it. With no poll running
  // nothing else would clear it, and the state would remain "requesting".
  if (!warmup_polling_) warmup_active_ = false;
}

void BluetoothPermission::Close() {
  {
    base::MutexLock lock(mu_);
    // Set before Stop, so a start that gets task_mu_ later sees it and gives up, while one that
    // got there earlier has a task for Stop to end.
    closed_ = true;
  }
  Stop();
  {
    base::MutexLock task_lock(task_mu_);
    // Waiting here with task_mu_ held cannot deadlock with a poll, because polls take mu_ but not
    // task_mu_.
    warmup_task_.Stop();
  }
  // Comes after the task has stopped, since its polls run on these workers.
  workers_.Join();
}

// Either function may be empty when nothing is installed, so callers test the one they need before
// calling it.
std::pair<std::function<std::string()>, std::function<base::Error()>>
BluetoothPermission::Dependencies() const {
  RuntimePermissionPreflights p = parts_.permissions.Configured();
  return {std::move(p.BluetoothAuthorization), std::move(p.BluetoothWarmup)};
}

void BluetoothPermission::ShowCard(notification::CardOption card) const {
  parts_.cards.ShowAsync(card);
}

// In the result, ok says that the request could be handled, not that Bluetooth is allowed:
// "denied" comes back with ok true and the word as state.
BluetoothWarmupResult BluetoothPermission::RequestBluetoothWarmup() {
  auto [authorization, warmup] = Dependencies();
  if (!authorization || !warmup) {
    return {false, "unsupported", "当前运行环境不支持蓝牙权限预热"};
  }
  {
    base::MutexLock lock(mu_);
    // Nothing resets this, so a later status call can still start an adoption when the user allows
    // Bluetooth after the polls gave up.
    warmup_requested_ = true;
  }
  const std::string word = authorization();
  ReconcileBluetoothAuthorization(word);
  if (word == "authorized") {
    parts_.mice.RequestAdoption("蓝牙权限已就绪");
    return {true, word, {}};
  }
  if (DeniedOrRestricted(word)) return {true, word, {}};
  if (word == "unavailable") return {false, "unavailable", "无法读取当前蓝牙权限状态"};
  if (word == "not_determined") {
    if (StartBluetoothWarmup(warmup, authorization)) return {true, "requesting", {}};
    // No new warm-up began. If one is already active the answer is "requesting"; if an earlier one
    // has ended or the object is closed, it stays "not_determined".
    return {true, RuntimeBluetoothPermissionAuthorization(word), {}};
  }
  return {false, "unavailable", "未知蓝牙权限状态"};
}

bool BluetoothPermission::StartBluetoothWarmup(std::function<base::Error()> warmup,
                                               std::function<std::string()> authorization) {
  base::MutexLock task_lock(task_mu_);
  {
    base::MutexLock lock(mu_);
    // warmup_ready_ stays set once the permission manager has started, so a warm-up that timed out
    // is not started again. A failed start leaves it unset, and a later request may try again.
    if (warmup_ready_ || warmup_active_ || closed_) return false;
    warmup_active_ = true;
  }
  // The first poll at once (it starts the permission manager), the next ones poll_interval
  // after the previous one ended.
  warmup_task_.Start(
      sequence_, workers_, base::Duration::zero(),
      [this, warmup = std::move(warmup), authorization = std::move(authorization),
       deadline = std::optional<base::SteadyTime>()]() mutable {
        // The deadline lives in the mutable closure: empty for the first poll of a start, then
        // kept from poll to poll.
        return WarmupPoll(warmup, authorization, deadline);
      },
      "bluetooth-warmup");
  return true;
}

std::optional<base::Duration> BluetoothPermission::WarmupPoll(
    const std::function<base::Error()>& warmup, const std::function<std::string()>& authorization,
    std::optional<base::SteadyTime>& deadline) {
  const auto set_inactive = [this] {
    base::MutexLock lock(mu_);
    warmup_active_ = false;
  };
  {
    base::MutexLock lock(mu_);
    warmup_polling_ = true;
  }
  // Clears the flag on every return path. It runs after set_inactive, so there is no moment when
  // the polling flag is down while a finished warm-up still looks active.
  struct EndPoll {
    BluetoothPermission& self;
    ~EndPoll() {
      base::MutexLock lock(self.mu_);
      self.warmup_polling_ = false;
    }
  } end{*this};
  if (!deadline) {  // the first poll starts the permission manager
    if (base::Error err = warmup()) {
      // Reread after the failed start, because a refusal is reported as a permission issue; a
      // device issue is recorded only when the word gives no such explanation.
      const std::string word = authorization();
      set_inactive();
      ReconcileBluetoothAuthorization(word);
      if (DeniedOrRestricted(word)) return std::nullopt;  // the refusal explains the failure
      log::Printf("CoreBluetooth 权限管理器启动失败: %v", err);
      parts_.issues.Record(kIssueBluetoothRuntimeUnavailable, "corebluetooth",
                           kBluetoothRuntimeUnavailableMessage);
      return std::nullopt;
    }
    {
      base::MutexLock lock(mu_);
      warmup_ready_ = true;
    }
    parts_.issues.Clear(kIssueBluetoothRuntimeUnavailable);
    // The wait counts from the successful start, not from the request. With the defaults, polls go
    // on at 200 ms intervals until one finds more than 45 s gone.
    deadline = clock_.Now() + options_.give_up_after;
  }
  const std::string word = authorization();
  ReconcileBluetoothAuthorization(word);
  if (word == "not_determined" || word == "requesting") {
    if (clock_.Now() > *deadline) {
      log::Print("蓝牙权限仍在等待用户选择，停止后台轮询");
      set_inactive();  // after the line: whoever sees the warm-up end also sees why
      return std::nullopt;
    }
    if (lifetime_.first.Done()) {
      set_inactive();
      return std::nullopt;
    }
    return options_.poll_interval;
  }
  // Any word other than the two waiting ones ends the polling, including one this code does not
  // know.
  set_inactive();
  // This already runs on a worker, so the adoption can be tried directly instead of being
  // requested for later.
  if (word == "authorized") parts_.mice.TryAdoptAvailableDevice("蓝牙权限授权后恢复");
  return std::nullopt;
}

std::string BluetoothPermission::RuntimeBluetoothPermissionAuthorization(
    const std::string& word) const {
  base::MutexLock lock(mu_);
  if (word == "not_determined" && warmup_active_) return "requesting";
  return word;
}

// Other words change nothing: an issue raised for "denied" stays through "unavailable" or
// "not_determined" until "authorized" clears it.
void BluetoothPermission::ReconcileBluetoothAuthorization(std::string_view word) {
  if (word == "denied") {
    parts_.permissions.Ensure(kPermissionBluetooth, "corebluetooth", kSettingsPane, false);
  } else if (word == "restricted") {
    parts_.permissions.Ensure(kPermissionBluetooth, "corebluetooth_restricted", kSettingsPane,
                              false);
  } else if (word == "authorized") {
    parts_.permissions.Clear(kPermissionBluetooth);
  }
}

void BluetoothPermission::ReconcileBluetoothPermission() {
  auto [authorization, warmup] = Dependencies();
  if (!authorization) return;
  const std::string word = authorization();
  std::string previous;
  bool requested;
  {
    base::MutexLock lock(mu_);
    // Swapping under the lock lets just one of two simultaneous status calls see the change. After
    // "not_determined", a first "authorized" requests an adoption and a second does not; the empty
    // initial value also counts as a change.
    previous = std::exchange(last_authorization_, word);
    requested = warmup_requested_;
  }
  ReconcileBluetoothAuthorization(word);
  // The adoption runs on a worker: this is called by the status route, which must not wait
  // for a Bluetooth probe or a connect.
  if (requested && word == "authorized" && previous != "authorized") {
    parts_.mice.RequestAdoption("蓝牙权限授权后恢复");
  }
}

bool BluetoothPermission::BluetoothPermissionDeniedOrRestricted() const {
  auto [authorization, warmup] = Dependencies();
  return authorization && DeniedOrRestricted(authorization());
}

bool BluetoothPermission::EnsureBluetoothVoicePermissionReady() {
  std::shared_ptr<device::MouseDevice> mouse = parts_.mice.Current();
  if (!mouse || mouse->ConnectionType() != device::ConnectionKind::kBLE) return true;
  auto [authorization, warmup] = Dependencies();
  if (!authorization) return true;
  // Turning "not_determined" into "requesting" affects only the log line here; both words lead to
  // the card asking the user to answer the system prompt.
  const std::string word = RuntimeBluetoothPermissionAuthorization(authorization());
  if (word == "authorized") return true;
  if (DeniedOrRestricted(word)) ReconcileBluetoothAuthorization(word);
  log::Printf("蓝牙语音启动前权限未就绪: status=%s", word);
  notification::CardOption card;
  card.card_type = notification::kCardError;
  card.duration_sec = 5;
  if (DeniedOrRestricted(word)) {
    card.title = "蓝牙权限未开启";
    card.body = "请在 Mavlin 的权限说明中打开蓝牙权限后再试。";
  } else {
    card.title = "正在完成蓝牙授权";
    card.body = "请先在 macOS 系统弹窗中允许 Mavlin 使用蓝牙，授权后即可使用鼠标语音。";
  }
  ShowCard(std::move(card));
  return false;
}

bool BluetoothPermission::WarmupActive() const {
  base::MutexLock lock(mu_);
  return warmup_active_;
}

}  // namespace korvalune::core
