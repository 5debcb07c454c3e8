/*
 * Drives the platform's Bluetooth central for one mouse and passes what happens to the
 * `korvalune0601On...` callbacks, tagged with the owner's handle. The exported functions run their
 * work on the context's sequence, which is also given to the central, so the shared state needs no
 * lock. Start makes the central, a scan reports identifiers, and connect takes one of them through
 * service and characteristic discovery to a ready report. Notify, write and read need the
 * characteristics found on that path. Disconnect keeps the central for another attempt, while
 * destroy closes it and frees the context.
 */
#include "device/ble0601_native.h"

#include <memory>
#include <optional>
#include <set>
#include <string>

#include "base/format.h"
#include "base/sequence.h"
#include "base/text.h"
#include "device/ble0601_protocol.h"
#include "platform/dbus/bluetooth_central.h"

namespace korvalune::device {
namespace {

using platform::BleResult;

void Log(const std::string& line) { platform::BluetoothLog(line); }

// Checks the form only: 36 characters, with dashes at 8, 13, 18 and 23 and hex digits of either
// case elsewhere. The cast keeps isxdigit defined for bytes above 127.
bool ValidUUID(std::string_view s) {
  if (s.size() != 36) return false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (c != '-') return false;
    } else if (!std::isxdigit(static_cast<unsigned char>(c))) {
      return false;
    }
  }
  return true;
}

// Lets a UUID match in whatever case the platform spells it; the constants it is compared with
// must be in upper case.
std::string UpperASCII(std::string s) {
  for (char& c : s) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return s;
}

// Two digits for each byte keep leading zeros: the bytes 10 and 255 give "0aff".
std::string Hex(const platform::Bytes& value) {
  std::string out;
  for (std::uint8_t b : value) out += base::Sprintf("%02x", b);
  return out;
}

// Service and UUID keep the platform's own spelling, because they are passed back to it in
// requests and compared exactly in DidUpdateValue.
struct Characteristic {
  std::string service;
  std::string uuid;
  std::uint32_t properties = 0;
};

}  // namespace

class Korvalune0601Context final : public platform::BluetoothCentralDelegate,
                                   public std::enable_shared_from_this<Korvalune0601Context> {
 public:
  Korvalune0601Context(std::uint64_t handle, std::shared_ptr<base::Sequence> q)
      : owner_handle(handle), queue(std::move(q)) {}

  // Runs a body on the queue: inline when already there, otherwise waiting for it.
  void OnQueue(const std::function<void()>& body) { queue->Sync(body); }

  // There are two ways to have no characteristic: null for an unknown id, and a pointer to an
  // empty optional for one not discovered yet. Callers must test both.
  std::optional<Characteristic>* CharacteristicFor(int id) {
    switch (id) {
      case kBLE0601ButtonChar:
        return &button_char;
      case kBLE0601VoiceChar:
        return &voice_char;
      case kBLE0601ConfigChar:
        return &config_char;
      default:
        return nullptr;
    }
  }

  // Also false before korvalune0601_start has made the central.
  bool PoweredOn() const { return central && central->State() == platform::kCentralPoweredOn; }

  void ClearCharacteristics() {
    button_char.reset();
    voice_char.reset();
    config_char.reset();
  }

  // Cancels the current peripheral's connection; its disconnection event is then expected and
  // swallowed, and only that peripheral's, until the peripheral connects again.
  void CancelPeripheral() {
    if (!peripheral) return;
    // Noted before the cancel is sent, so the disconnection event is recognised however soon it
    // comes. The central exists here, since a peripheral is set only after the PoweredOn check in
    // connect.
    expecting_local_disconnect.insert(*peripheral);
    central->CancelConnection(*peripheral);
  }

  // Gives one result for each connection attempt; connect arms it again. A null error means ready,
  // and the text is passed as a pointer into a string that the callback must not keep.
  void ReportReadyOnce(const std::optional<std::string>& error) {
    if (ready_reported) return;
    ready_reported = true;
    korvalune0601OnReady(owner_handle, error ? error->c_str() : nullptr);
  }

  bool IsCurrent(const std::string& id) const { return peripheral && *peripheral == id; }

  // Central events.
  void DidUpdateState(platform::CentralState state) override {
    // A reset or power loss ends every link without a word for the cancels still pending.
    if (state != platform::kCentralPoweredOn) expecting_local_disconnect.clear();
    korvalune0601OnState(owner_handle, state);
  }

  void DidDiscover(const std::string& id, const std::optional<std::string>& local_name,
                   const std::string& name) override {
    int source = kSourceAdvertised;
    if (scan_mode == BLE0601ScanMode::kNameMatched) {
      // The advertised name wins; the peripheral's name serves when that is missing or empty. A
      // device with neither is skipped, and "My MOUSE 2" matches.
      const std::string shown = local_name && !local_name->empty() ? *local_name : name;
      if (shown.empty() || base::ToLowerASCII(shown).find("mouse") == std::string::npos) {
        return;
      }
      source = kSourceNameMatched;
    }
    korvalune0601OnDiscovered(owner_handle, id.c_str(), source);
  }

  void DidConnect(const std::string& id) override {
    // A fresh link: a cancel of this peripheral that was never answered can no longer be, and
    // must not swallow the loss of this link.
    expecting_local_disconnect.erase(id);
    if (!IsCurrent(id)) return;
    central->DiscoverServices(id, {std::string(kBLE0601ServiceUUID)});
  }

  void DidFailToConnect(const std::string& id, const BleResult& error) override {
    if (IsCurrent(id)) {
      peripheral.reset();
      ready = false;
    }
    // The fallback text is needed: without it an absent error would reach the owner as null, which
    // means ready.
    ReportReadyOnce(error ? error->description : std::string("connect failed"));
  }

  void DidDisconnect(const std::string& id, const BleResult&) override {
    if (auto it = expecting_local_disconnect.find(id); it != expecting_local_disconnect.end()) {
      expecting_local_disconnect.erase(it);
      return;
    }
    if (!IsCurrent(id)) return;
    // Saved before the reset below, because it decides whether the owner hears of a lost link.
    const bool was_ready = ready;
    peripheral.reset();
    ClearCharacteristics();
    ready = false;
    // There are three outcomes. A loss before any ready report becomes that attempt's failure, and
    // a loss after success is reported as a disconnection. After a setup that already failed,
    // nothing more is said.
    if (!ready_reported) {
      ReportReadyOnce(std::string("link lost during setup"));
    } else if (was_ready) {
      korvalune0601OnDisconnected(owner_handle, connection_generation);
    }
  }

  // Peripheral events (only the current peripheral has this context as its delegate).
  void DidDiscoverServices(const std::string& id, const std::vector<std::string>& services,
                           const BleResult& error) override {
    if (!IsCurrent(id)) return;
    if (error) {
      ReportReadyOnce(error->description);
      return;
    }
    std::optional<std::string> service0601;
    for (const auto& s : services) {
      Log(base::Sprintf("korvalune0601 discovered service %s", s));
    }
    for (const auto& s : services) {
      if (UpperASCII(s) == kDeviceInformationServiceUUID)
        central->DiscoverCharacteristics(id, s, {});
    }
    for (const auto& s : services) {
      if (UpperASCII(s) == kBLE0601ServiceUUID) {
        service0601 = s;
        break;
      }
    }
    if (!service0601) {
      // Only the report is made here. The peripheral stays current and its link is not cancelled
      // until korvalune0601_disconnect or korvalune0601_destroy does so.
      ReportReadyOnce(std::string("0601 service not found"));
      return;
    }
    central->DiscoverCharacteristics(
        id, *service0601,
        {std::string(kBLE0601ButtonCharUUID), std::string(kBLE0601VoiceCharUUID),
         std::string(kBLE0601ConfigCharUUID)});
  }

  void DidDiscoverCharacteristics(const std::string& id, const std::string& service,
                                  const std::vector<platform::CharacteristicInfo>& chars,
                                  const BleResult& error) override {
    if (!IsCurrent(id)) return;
    if (error) {
      ReportReadyOnce(error->description);
      return;
    }
    // Device Information results must leave here, or they would go on to the completeness check
    // below and could fail the attempt. The values read are only logged, in DidUpdateValue.
    if (UpperASCII(service) == kDeviceInformationServiceUUID) {
      for (const auto& c : chars) {
        Log(base::Sprintf("korvalune0601 device info char %s - reading", c.uuid));
        central->Read(id, service, c.uuid);
      }
      return;
    }
    for (const auto& c : chars) {
      const std::string uuid = UpperASCII(c.uuid);
      Characteristic found{service, c.uuid, c.properties};
      if (uuid == kBLE0601ButtonCharUUID) button_char = found;
      if (uuid == kBLE0601VoiceCharUUID) voice_char = found;
      if (uuid == kBLE0601ConfigCharUUID) config_char = found;
    }
    // Tests the stored members; connect cleared them, so none can be left from an earlier link.
    if (!button_char || !voice_char || !config_char) {
      ReportReadyOnce(std::string("0601 characteristics are incomplete"));
      return;
    }
    Log(base::Sprintf("korvalune0601 config char properties=%d canSendWriteWithoutResponse=%d",
                      config_char->properties, central->CanSendWriteWithoutResponse(id) ? 1 : 0));
    // Set before the report, so that a loss right after it counts as the loss of a ready link.
    ready = true;
    ReportReadyOnce(std::nullopt);
  }

  void DidUpdateValue(const std::string& id, const std::string& service,
                      const std::string& characteristic, const platform::Bytes& value,
                      const BleResult& error) override {
    if (!IsCurrent(id)) return;
    for (int cid : {kBLE0601ButtonChar, kBLE0601VoiceChar, kBLE0601ConfigChar}) {
      // The three ids in this loop are all known to CharacteristicFor, so its result is not null
      // here, though the optional may be empty.
      const auto& c = *CharacteristicFor(cid);
      if (c && c->service == service && c->uuid == characteristic) {
        // A failed update is logged and not passed on, so the owner receives values only.
        if (error) {
          Log(base::Sprintf("korvalune0601 value update error on %s: %s", characteristic,
                            error->description));
        } else {
          korvalune0601OnValue(owner_handle, cid, value.data(), static_cast<long>(value.size()));
        }
        return;
      }
    }
    // Device Information values may carry a serial number: only their masked form is logged.
    if (error) {
      Log(base::Sprintf("korvalune0601 read error on %s: %s (code %d)", characteristic,
                        error->description, error->code));
    } else {
      Log(base::Sprintf("korvalune0601 read ok on %s: %s", characteristic,
                        RedactCloudDeviceID(Hex(value))));
    }
  }

  // The outcome of a subscription is only logged. The owner learns no more than the return value
  // of korvalune0601_set_notify, which says that the request was made.
  void DidUpdateNotificationState(const std::string& id, const std::string& characteristic,
                                  bool notifying, const BleResult& error) override {
    if (!IsCurrent(id)) return;
    if (error) {
      Log(base::Sprintf("korvalune0601 notify subscribe error on %s: %s", characteristic,
                        error->description));
    } else {
      Log(base::Sprintf("korvalune0601 notify subscribed ok on %s isNotifying=%d", characteristic,
                        notifying ? 1 : 0));
    }
  }

  void DidWriteWithResponse(const std::string& id, const std::string& characteristic,
                            const BleResult& error) override {
    if (!IsCurrent(id) || !error) return;
    Log(base::Sprintf("korvalune0601 write response error on %s: %s", characteristic,
                      error->description));
  }

  void IsReadyToSendWriteWithoutResponse(const std::string& id) override {
    if (!IsCurrent(id)) return;
    Log("korvalune0601 peripheral ready to send write without response");
  }

  const std::uint64_t owner_handle;
  const std::shared_ptr<base::Sequence> queue;
  std::shared_ptr<platform::BluetoothCentral> central;
  // Set when an attempt begins, not when the link is up, so events during setup already pass
  // IsCurrent.
  std::optional<std::string> peripheral;
  std::optional<Characteristic> button_char, voice_char, config_char;
  // Goes up by one for each attempt that is started and is not reset by a disconnect. The first is
  // 1 and the next 2, so a disconnection report can be matched to its link.
  std::int32_t connection_generation = 0;
  std::optional<BLE0601ScanMode> scan_mode;  // none: not scanning
  // Holds one entry for each cancel, so two cancels of the same peripheral swallow two events.
  // DidConnect removes all entries of that peripheral at once.
  std::multiset<std::string> expecting_local_disconnect;
  bool ready = false;
  // Unlike `ready`, this is also true after a failed setup.
  bool ready_reported = false;
};

// The caller holds this wrapper by a plain pointer, while the context inside is shared with the
// central as its delegate.
struct korvalune0601_context {
  std::shared_ptr<Korvalune0601Context> self;
};

korvalune0601_context* korvalune0601_create(std::uint64_t handle) {
  return korvalune0601_create_on(handle,
                                 std::make_shared<base::Sequence>("com.pravnet.korvalune.0601"));
}

// Contexts given the same sequence take turns on it.
korvalune0601_context* korvalune0601_create_on(std::uint64_t handle,
                                               std::shared_ptr<base::Sequence> queue) {
  return new (std::nothrow)
      korvalune0601_context{std::make_shared<Korvalune0601Context>(handle, std::move(queue))};
}

void korvalune0601_destroy(korvalune0601_context* ctx) {
  if (!ctx) return;
  // This copy keeps the context alive through both queue steps and past the delete of the wrapper.
  auto c = ctx->self;
  c->OnQueue([&] {
    if (!c->central) return;
    c->central->StopScan();
    // Must come before the peripheral is reset, because it reads the identifier, and before Close,
    // because it uses the central.
    c->CancelPeripheral();
    c->central->Close();
    c->peripheral.reset();
    c->ClearCharacteristics();
  });
  // The central held the context as its delegate until Close; dropping it here ends the cycle.
  c->OnQueue([&] { c->central.reset(); });
  delete ctx;
}

// Calling it again keeps the existing central. Zero does not mean that power is on; that comes
// through korvalune0601OnState, and scans and connects fail until then.
int korvalune0601_start(korvalune0601_context* ctx) {
  if (!ctx) return -1;
  auto c = ctx->self;
  c->OnQueue([&] {
    if (c->central) return;
    c->central = platform::NewBluetoothCentral(c, c->queue);
  });
  return 0;
}

int korvalune0601_start_scan(korvalune0601_context* ctx, BLE0601ScanMode mode) {
  if (!ctx) return -1;
  auto c = ctx->self;
  int rc = 0;
  c->OnQueue([&] {
    if (!c->PoweredOn()) {
      rc = -1;
      return;
    }
    // Ends a running scan first, so a caller can change modes without stopping in between. The
    // mode is set before the new scan because DidDiscover reads it.
    c->central->StopScan();
    c->scan_mode = mode;
    if (mode != BLE0601ScanMode::kServiceFiltered) {
      c->central->ScanForPeripherals(std::nullopt);
      return;
    }
    const std::string service(kBLE0601ServiceUUID);
    // A mouse already connected to the system may not advertise, so the scan alone could miss it.
    // These callbacks run before this function returns, so the caller must not hold a lock they
    // take.
    for (const auto& id : c->central->RetrieveConnectedPeripherals(service)) {
      korvalune0601OnDiscovered(c->owner_handle, id.c_str(), kSourceSystemConnected);
    }
    c->central->ScanForPeripherals(service);
  });
  return rc;
}

void korvalune0601_stop_scan(korvalune0601_context* ctx) {
  if (!ctx) return;
  auto c = ctx->self;
  c->OnQueue([&] {
    c->scan_mode.reset();
    if (c->central) c->central->StopScan();
  });
}

// Returns -1 for a null context, a malformed identifier or a central without power, and -2 when
// the central does not know the peripheral. Zero means only that the attempt began; its result
// comes through korvalune0601OnReady.
int korvalune0601_connect(korvalune0601_context* ctx, const char* identifier,
                          std::int32_t* out_generation) {
  if (!ctx) return -1;
  auto c = ctx->self;
  int rc = 0;
  c->OnQueue([&] {
    if (!identifier || !ValidUUID(identifier) || !c->PoweredOn()) {
      rc = -1;
      return;
    }
    const std::string id = identifier;
    if (!c->central->RetrievePeripheral(id)) {
      rc = -2;
      return;
    }
    c->central->StopScan();
    // The state of the last attempt is cleared before Connect, so the first event of the new one
    // finds a fresh record.
    c->peripheral = id;
    c->ClearCharacteristics();
    c->ready = false;
    c->ready_reported = false;
    ++c->connection_generation;
    // Written before Connect is called, so the number is set before the new link can report
    // anything. The pointer may be null.
    if (out_generation) *out_generation = c->connection_generation;
    c->central->Connect(id);
  });
  return rc;
}

int korvalune0601_set_notify(korvalune0601_context* ctx, int characteristic, bool enabled) {
  if (!ctx) return -1;
  auto c = ctx->self;
  int rc = 0;
  c->OnQueue([&] {
    auto* ch = c->CharacteristicFor(characteristic);
    // Fails for an unknown id, for a characteristic not discovered yet and when no peripheral is
    // current.
    if (!ch || !*ch || !c->peripheral) {
      rc = -1;
      return;
    }
    c->central->SetNotify(*c->peripheral, (*ch)->service, (*ch)->uuid, enabled);
  });
  return rc;
}

int korvalune0601_write(korvalune0601_context* ctx, int characteristic, const std::uint8_t* bytes,
                        std::size_t length) {
  // A null pointer is accepted with a length of zero and gives an empty write.
  if (!ctx || (!bytes && length > 0)) return -1;
  auto c = ctx->self;
  int rc = 0;
  c->OnQueue([&] {
    auto* ch = c->CharacteristicFor(characteristic);
    if (!ch || !*ch || !c->peripheral) {
      rc = -1;
      return;
    }
    // The bytes are copied here, and no answer from the mouse is asked for, so zero does not
    // confirm that they arrived.
    c->central->WriteWithoutResponse(*c->peripheral, (*ch)->service, (*ch)->uuid,
                                     platform::Bytes(bytes, bytes + length));
  });
  return rc;
}

// The value comes later through korvalune0601OnValue, the same way as a notification; a read error
// is only logged.
int korvalune0601_read(korvalune0601_context* ctx, int characteristic) {
  if (!ctx) return -1;
  auto c = ctx->self;
  int rc = 0;
  c->OnQueue([&] {
    auto* ch = c->CharacteristicFor(characteristic);
    if (!ch || !*ch || !c->peripheral) {
      rc = -1;
      return;
    }
    c->central->Read(*c->peripheral, (*ch)->service, (*ch)->uuid);
  });
  return rc;
}

void korvalune0601_disconnect(korvalune0601_context* ctx) {
  if (!ctx) return;
  auto c = ctx->self;
  c->OnQueue([&] {
    c->ready = false;
    if (!c->central) return;
    c->central->StopScan();
    if (c->peripheral) {
      // The cancel needs the identifier, so it precedes the reset. Its disconnection event is
      // swallowed, and the owner gets no korvalune0601OnDisconnected for a link it ended itself.
      c->CancelPeripheral();
      c->peripheral.reset();
      c->ClearCharacteristics();
    }
  });
}

}  // namespace korvalune::device
