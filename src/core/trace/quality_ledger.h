// The local quality ledger: an append-only journal of anonymised quality events, one file of
// JSON lines per local day under the ledger home (KORVALUNE_QUALITY_HOME, else "quality" in
// the configuration home). Nothing is sent anywhere and nothing reads the files back.
//
// Emitting validates the event against fixed allow-lists and offers it to a bounded queue
// (2048) without waiting: a full queue drops it. One writer thread per start appends the
// queue to the day files, flushing after every event, and prunes day files older than 30
// days. Stop waits at most 500 ms for the writer; a writer stuck on the disk after that keeps
// running and is joined when the ledger object is destroyed.
//
// Any thread may emit, start or stop.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <variant>
#include <vector>

#include "base/blocking_pool.h"
#include "base/bounded_queue.h"
#include "base/clock.h"
#include "base/error.h"
#include "base/hook.h"
#include "base/mutex.h"
#include "base/sync.h"

namespace korvalune::core {

// A metric value: a boolean, an integer or a real number.
using QualityValue = std::variant<bool, std::int64_t, std::uint64_t, double>;

// What an emitter hands to the ledger.
struct QualityEventInput {
  std::string event_type;
  std::string subject;  // stored only as a salted keyed hash
  std::map<std::string, std::string> dimensions;
  std::map<std::string, QualityValue> metrics;
  std::string outcome;
  std::string failure_class;
  base::WallTime occurred_at{};  // zero: the time of emitting
};

// One stored event, members in the order of the JSON line.
struct QualityEvent {
  int schema_version = 2;
  std::string event_id;
  std::string occurred_at;  // RFC 3339, up to nine fraction digits, the time's own offset
  std::string local_day;    // 2006-01-02 of occurred_at
  std::string runtime;
  std::string process_session_id;
  std::string platform;
  std::string arch;
  std::string app_version;
  std::string event_type;
  std::string subject_key;
  std::map<std::string, std::string> dimensions;  // std::map: byte order of the names
  std::map<std::string, QualityValue> metrics;
  std::string outcome;        // left out when empty
  std::string failure_class;  // left out when empty
};

// Every allow-list rule: schema, event type, ids, time and day, runtime, platform, outcome,
// failure class, dimension names and values, metric names of the schema and their values
// (booleans, non-negative integers, finite non-negative reals).
bool ValidKorvaluneQualityEvent(const QualityEvent& event);

// The event as one JSON line (with its line feed), as Go's encoding/json writes it.
std::string EncodeQualityEventLine(const QualityEvent& event);

// A JSON number as Go's encoding/json writes a float64: the shortest text that reads back to
// the same value, exponent form only below 1e-6 or from 1e21 up.
std::string FormatJSONFloat(double v);

// The first 32 lower-case hex characters of HMAC-SHA256(salt, value).
std::string KorvaluneQualitySubjectKey(std::string_view salt, std::string_view value);

// The salt in <home>/device-salt (at least 32 bytes), made (32 random bytes, 0600, the home
// 0700) when missing or short.
[[nodiscard]] base::Result<std::string> LoadKorvaluneQualitySalt(const std::filesystem::path& home);

// KORVALUNE_QUALITY_HOME trimmed when not empty, else <configuration home>/quality; nothing
// when neither is known.
std::optional<std::filesystem::path> KorvaluneQualityHome();

// Removes <home>/raw/YYYY-MM-DD.jsonl files dated before now's local date minus 30 days.
void PruneKorvaluneQualityRaw(const std::filesystem::path& home, base::WallTime now);

// A random version 4 UUID, 36 lower-case characters.
std::string NewRandomUUID();

// The running system's name, lower-cased, and machine, as the kernel gives them ("linux",
// "x86_64"...).
std::string_view RuntimePlatformWord();
std::string_view RuntimeArchWord();

class QualityLedger {
 public:
  struct Options {
    base::Clock* clock = &base::RealClock();
    std::function<std::optional<std::filesystem::path>()> home = KorvaluneQualityHome;
    std::function<std::string()> new_id = NewRandomUUID;
    // Opens a day file for appending (0600), refusing anything but a regular file; the
    // descriptor or the error.
    std::function<base::Result<int>(const std::filesystem::path&)> open_day_file;
    std::size_t capacity = 2048;
    std::chrono::milliseconds stop_wait{500};
    std::string platform{RuntimePlatformWord()};
    std::string arch{RuntimeArchWord()};
  };

  QualityLedger();
  explicit QualityLedger(Options options);
  // Stops the ledger and joins every writer it started (waiting for a stuck one).
  ~QualityLedger();
  QualityLedger(const QualityLedger&) = delete;
  QualityLedger& operator=(const QualityLedger&) = delete;

  // Starts once (a start while running does nothing); stays off when
  // KORVALUNE_QUALITY_LEDGER_DISABLED is "1", when there is no home or no salt.
  void Start(std::string_view app_version) KORVALUNE_EXCLUDES(mu_);
  // Emits "runtime_session_stopped", closes the queue and waits up to stop_wait for the writer.
  void Stop() KORVALUNE_EXCLUDES(mu_);
  // Validates and queues one event without waiting; drops it when the ledger is off or full.
  void Emit(QualityEventInput input) KORVALUNE_EXCLUDES(mu_);

  bool Running() const KORVALUNE_EXCLUDES(mu_);
  // Events queued and not yet taken by the writer.
  std::size_t Pending() const KORVALUNE_EXCLUDES(mu_);

 private:
  using Queue = base::BoundedQueue<QualityEvent>;
  void EmitLifecycle(std::string_view event_type, std::string_view outcome) KORVALUNE_EXCLUDES(mu_);

  const Options options_;

  // Guards the running state below. No other lock is taken while it is held (the queue's own
  // lock is a leaf).
  mutable base::Mutex mu_;
  std::string app_version_ KORVALUNE_GUARDED_BY(mu_) = "unknown";
  std::string process_session_id_ KORVALUNE_GUARDED_BY(mu_);
  std::string salt_ KORVALUNE_GUARDED_BY(mu_);
  std::shared_ptr<Queue> events_ KORVALUNE_GUARDED_BY(mu_);  // present only while running
  std::shared_ptr<base::OneShotEvent> done_ KORVALUNE_GUARDED_BY(mu_);
  bool drop_warned_ KORVALUNE_GUARDED_BY(mu_) = false;
  base::BlockingPool writers_{"ledger"};  // each writer's thread ends with it
};

// The process's ledger (never destroyed: a writer stuck on the disk must not hold up exit).
QualityLedger& ProcessQualityLedger();
// Start and stop of the process's ledger, called by the start command.
void StartQualityLedger(std::string_view app_version);
void StopQualityLedger();

// The one way to record a quality event: the process's ledger by default; tests replace it.
base::Hook<void(const QualityEventInput&)>& EmitQualityEventHook();
void EmitKorvaluneQualityEvent(const QualityEventInput& input);

}  // namespace korvalune::core
