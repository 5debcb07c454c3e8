/*
 * Turns event inputs into checked JSON lines, appended to one file per local day. Emit works on
 * the caller's thread: under the mutex it stamps the event, hashes its subject, checks it against
 * the allow-lists and offers it to the queue. The writer posted by Start pops events, encodes them
 * and appends them, changing files when the day changes. Queue and completion signal are held by
 * shared pointers, so a writer that Stop no longer waits for still has valid objects to work on.
 * Events are accepted from the moment Start has a salt and a queue until Stop takes the queue
 * away.
 */
#include "core/trace/quality_ledger.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <random>
#include <set>
#include <system_error>

#include "base/file.h"
#include "base/format.h"
#include "base/json.h"
#include "base/text.h"
#include "base/thread.h"
#include "base/timefmt.h"
#include "config/paths.h"
#include "log/plain.h"
#include "platform/system_info.h"

namespace korvalune::core {
namespace fs = std::filesystem;

namespace {

// Space reserved for the writer's line buffer, not a limit: a longer line makes the string grow.
constexpr std::size_t kWriteBufferSize = 16384;
constexpr int kPruneDays = 30;
// Year, month and day with leading zeros, always ten characters for four-digit years. Validation,
// file names and pruning all depend on this one form.
constexpr std::string_view kDayLayout = "2006-01-02";

// ---- Allow-lists -----------------------------------------------------------------------

const std::set<std::string_view>& EventTypes() {
  // Built on first use, which the language makes thread-safe, and then only read. The views point
  // at string literals, so they stay valid for the life of the process.
  static const std::set<std::string_view> s{
      "voice_input_completed", "voice_edit_observation_closed", "task_run_started",
      "task_run_finished",     "runtime_session_started",       "runtime_session_stopped"};
  return s;
}

const std::set<std::string_view>& Outcomes() {
  // The empty word is listed so that an event without an outcome passes; the encoder then leaves
  // the member out.
  static const std::set<std::string_view> s{
      "",          "started",     "done",      "partial",      "blocked",       "paused",
      "retry",     "needs_input", "cancelled", "success",      "copy_fallback", "no_audio",
      "no_speech", "failed",      "observed",  "not_observed", "unavailable"};
  return s;
}

const std::set<std::string_view>& FailureClasses() {
  static const std::set<std::string_view> s{"",      "runtime_crash", "timeout", "provider",
                                            "tool",  "validation",    "service", "persistence",
                                            "input", "permission",    "unknown"};
  return s;
}

// Dimension names and, for each, its allowed values.
const std::map<std::string_view, std::set<std::string_view>>& Dimensions() {
  // A new dimension or value must be added here before it is emitted, since one unlisted word
  // makes the validator refuse the whole event. Empty values need no entry, because the validator
  // lets them through for a known name.
  static const std::map<std::string_view, std::set<std::string_view>> m{
      {"scope", {"recorded_task", "ephemeral_action", "diagnostic"}},
      {"taskFamily", {"agent", "expert_team", "document_conversion", "image_generation"}},
      {"channel", {"desktop", "wechat", "korvalune", "other"}},
      {"observerStatus",
       {"observed", "completed", "focus_changed", "superseded", "unavailable", "error"}},
      {"voiceSource", {"command_ble", "vuze", "hid", "system", "fallback", "unknown"}},
      {"inputOutcome", {"unknown", "not_applied", "applied", "applied_degraded", "retained_exact"}},
  };
  return m;
}

const std::set<std::string_view>& MetricsV1() {
  // The names a schema 1 event may carry. Adding one here also admits it to schema 2, whose set
  // starts as a copy of this one.
  static const std::set<std::string_view> s{"activationLatencyMs",
                                            "firstTextLatencyMs",
                                            "finalizeLatencyMs",
                                            "sessionDurationMs",
                                            "recordingDurationMs",
                                            "chunkSttMs",
                                            "chunkInputMs",
                                            "fallbackSttMs",
                                            "calibrationMs",
                                            "cleanupMs",
                                            "finalCommitMs",
                                            "tailDrainMs",
                                            "chunkCount",
                                            "chunkFailures",
                                            "inputFailures",
                                            "calibrationFailures",
                                            "calibrationReused",
                                            "streamChars",
                                            "calibrationChars",
                                            "finalChars",
                                            "streamCalibrationEditDistance",
                                            "streamCalibrationAgreementPermille",
                                            "calibrationReplaced",
                                            "observationWindowMs",
                                            "firstEditSignalDelayMs",
                                            "durationMs",
                                            "resolutionDurationMs"};
  return s;
}

const std::set<std::string_view>& MetricsV2() {
  // Built once by the lambda: all schema 1 names plus the ones below. An event marked as schema 1
  // that uses one of the added names is refused.
  static const std::set<std::string_view> s = [] {
    std::set<std::string_view> v = MetricsV1();
    for (std::string_view k : {"recordingReadyToFirstAudioMs",
                               "firstAudioToCardRequestMs",
                               "firstAudioToFirstTextMs",
                               "fullAudioBytes",
                               "pcmDurationMs",
                               "captureCoveragePermille",
                               "tailAddedBytes",
                               "chunkSuccesses",
                               "reconcileFailures",
                               "sttFailureVadSilent",
                               "sttFailureHttp4xx",
                               "sttFailureHttp5xx",
                               "sttFailureNetwork",
                               "sttFailureTimeout",
                               "sttFailureCancelled",
                               "sttFailureUnknown",
                               "audioRms",
                               "audioPeak",
                               "audioSilencePermille",
                               "audioClippingPermille",
                               "audioSnrDb"}) {
      v.insert(k);
    }
    return v;
  }();
  return s;
}

// get_if gives null for the alternatives the variant does not hold, so one test at most applies.
// NaN and infinity must stop here because JSON has no number for them.
bool ValidMetricValue(const QualityValue& v) {
  if (const auto* i = std::get_if<std::int64_t>(&v)) return *i >= 0;
  if (const auto* d = std::get_if<double>(&v)) return std::isfinite(*d) && *d >= 0;
  return true;  // bool, unsigned
}

// ---- JSON line -------------------------------------------------------------------------

void AppendJSONString(std::string& out, std::string_view s) {
  // Encoding the text as a JSON value lets the encoder supply the quotes and the escapes.
  out += base::EncodeJSON(base::Json(std::string(s)));
}

// The name is written without escaping, so it must be a plain literal. The comma at the end means
// another member has to follow.
void AppendMember(std::string& out, std::string_view name, std::string_view text) {
  out += '"';
  out += name;
  out += "\":";
  AppendJSONString(out, text);
  out += ',';
}

void AppendValue(std::string& out, const QualityValue& v) {
  std::visit(
      [&](const auto& x) {
        using T = std::decay_t<decltype(x)>;
        // Booleans need their own branch because std::to_string would turn true into 1.
        if constexpr (std::is_same_v<T, bool>) {
          out += x ? "true" : "false";
        } else if constexpr (std::is_same_v<T, double>) {
          // std::to_string would print six fixed decimals, 0.25 as 0.250000, and lose small values
          // altogether.
          out += FormatJSONFloat(x);
        } else {
          out += std::to_string(x);
        }
      },
      v);
}

// ---- Files -----------------------------------------------------------------------------

// Writes all of data; the errno of a failure, or 0.
int WriteAll(int fd, std::string_view data) {
  // A write may take only part of the data: if 60 of 100 bytes go out, the next turn starts at
  // byte 60 with 40 left. A call interrupted by a signal before it wrote anything is simply
  // repeated.
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return 0;
}

// Opens a day file for appending, creating it 0600. A link or anything but a regular file
// (a FIFO would block the writer for ever) is refused.
base::Result<int> OpenDayFileDefault(const fs::path& path) {
  // O_NOFOLLOW refuses a symbolic link as the last path component. O_NONBLOCK makes opening a FIFO
  // without a reader fail at once instead of waiting. O_APPEND puts each write at the current end
  // of the file.
  const int fd = ::open(path.c_str(),
                        O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0600);
  if (fd < 0)
    return std::unexpected(base::Errorf("open %s: %s", path.string(), std::strerror(errno)));
  // The check looks at the open descriptor and not at the path, so it describes the very file that
  // will be written, even if the path is replaced meanwhile.
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return std::unexpected(base::Errorf("open %s: not a regular file", path.string()));
  }
  // Non-blocking mode was wanted for the open alone. WriteAll has no waiting for EAGAIN and would
  // report it as a failure.
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0) (void)::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  return fd;
}

// The event's time, or now when occurred_at does not parse.
base::WallTime OccurredAtTime(const QualityEvent& e, const base::Clock& clock) {
  if (auto t = base::ParseRFC3339(e.occurred_at)) return *t;
  return clock.WallNow();
}

// The writer of one start: appends every queued event to its day file, then signals done.
void RunKorvaluneQualityWriter(const fs::path& home,
                               std::shared_ptr<base::BoundedQueue<QualityEvent>> events,
                               std::shared_ptr<base::OneShotEvent> done,
                               const QualityLedger::Options& options) {
  // Pruning at the start clears old files even when no event follows; it runs again for each
  // change of day below.
  PruneKorvaluneQualityRaw(home, options.clock->WallNow());
  // Empty matches no valid local day, so the first event always goes through the opening steps.
  std::string current_day;
  int fd = -1;
  std::string buffer;
  buffer.reserve(kWriteBufferSize);
  auto flush = [&]() -> bool {
    if (buffer.empty() || fd < 0) return true;
    const int err = WriteAll(fd, buffer);
    // Cleared after a failure too: the lines are given up rather than retried, so a part already
    // written is not written twice.
    buffer.clear();
    return err == 0;
  };
  // Resetting fd to -1 makes a second call harmless and marks that no file is open, which flush
  // and the loop both test.
  auto close_file = [&] {
    if (fd >= 0) {
      if (!flush()) log::Print("本地质量账本写入失败 code=flush");
      ::close(fd);
      fd = -1;
    }
  };
  // Runs until Pop returns no event; Stop closes the queue to bring that about.
  while (std::optional<QualityEvent> event = events->Pop()) {
    if (event->local_day != current_day) {
      close_file();
      // The cutoff follows the event's own time, so it agrees with the day whose file is about to
      // be opened.
      PruneKorvaluneQualityRaw(home, OccurredAtTime(*event, *options.clock));
      const fs::path raw = home / "raw";
      // MakeDirs succeeds when a file of that name is in the way: that is a mkdir failure.
      std::error_code ec;
      if (base::MakeDirs(raw, 0700) || !fs::is_directory(raw, ec)) {
        log::Print("本地质量账本写入失败 code=mkdir");
        continue;
      }
      base::Result<int> opened = options.open_day_file(raw / (event->local_day + ".jsonl"));
      if (!opened) {
        log::Print("本地质量账本写入失败 code=open");
        continue;
      }
      fd = *opened;
      // Set only after the open succeeded. If the directory or file could not be had, the event at
      // hand is dropped, and the next one of the same new day tries again.
      current_day = event->local_day;
    }
    if (fd < 0) continue;
    buffer += EncodeQualityEventLine(*event);
    if (!flush()) log::Print("本地质量账本写入失败 code=flush");
  }
  // The file is closed before done is set, so when Stop sees the signal this writer has finished
  // with the disk.
  close_file();
  done->Set();
}

// High half of each byte first, so 0x4F becomes "4f" and n bytes give 2n characters.
std::string HexLower(const unsigned char* p, std::size_t n) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(2 * n);
  for (std::size_t i = 0; i < n; ++i) {
    out += kHex[p[i] >> 4];
    out += kHex[p[i] & 0xF];
  }
  return out;
}

// Only "1", with or without surrounding blanks, turns the ledger off; "0", "true" or an unset
// variable leave it on.
bool LedgerDisabled() {
  const char* v = std::getenv("KORVALUNE_QUALITY_LEDGER_DISABLED");
  return v && base::TrimSpace(v) == "1";
}

}  // namespace

// ---- Free operations -------------------------------------------------------------------

std::string FormatJSONFloat(double v) {
  // to_chars without a precision gives the shortest digits that read back equal. 64 bytes suffice
  // because fixed form is used only from 1e-6 to below 1e21: at most 21 digits before the point,
  // or about 25 characters for small values. Callers must keep out NaN and infinity.
  std::array<char, 64> buf{};
  const double a = std::fabs(v);
  // Zero is excepted because it is below 1e-6 yet must print as 0, not in exponent form.
  const bool exp = a != 0 && (a < 1e-6 || a >= 1e21);
  auto res = std::to_chars(buf.data(), buf.data() + buf.size(), v,
                           exp ? std::chars_format::scientific : std::chars_format::fixed);
  std::string s(buf.data(), res.ptr);
  // Go writes e-07 as e-7.
  const std::size_t n = s.size();
  // For 1.5e-07, n is 7, so s[3], s[4] and s[5] are 'e', '-' and '0', and erasing index 5 leaves
  // 1.5e-7. In 1e-10 the tested character is '1' and the text stays. Positive exponents start at
  // 21 and have no leading zero.
  if (exp && n >= 4 && s[n - 4] == 'e' && s[n - 3] == '-' && s[n - 2] == '0') {
    s.erase(n - 2, 1);
  }
  return s;
}

// The first broken rule refuses the whole event; nothing is trimmed or corrected. Emit relies on
// this as the last gate before the queue, so the writer does not check again.
bool ValidKorvaluneQualityEvent(const QualityEvent& e) {
  if (e.schema_version != 1 && e.schema_version != 2) return false;
  if (!EventTypes().contains(e.event_type)) return false;
  if (e.event_id.empty() || e.subject_key.empty()) return false;
  // An event at 23:30 with offset -05:00 belongs to the day written in its text, although in UTC
  // it is already 04:30 of the next day.
  if (!base::ParseRFC3339(e.occurred_at)) return false;
  // The date part of an RFC 3339 text is the date in the text's own offset.
  if (e.occurred_at.size() < 10 || e.local_day != std::string_view(e.occurred_at).substr(0, 10)) {
    return false;
  }
  if (e.runtime != "korvalune" || e.process_session_id.empty() || e.arch.empty() ||
      e.app_version.empty()) {
    return false;
  }
  // Besides the four fixed words, the name the running system reports is accepted, so the default
  // platform option passes on a system that is not listed.
  if (e.platform != "windows" && e.platform != "macos" && e.platform != "linux" &&
      e.platform != "other" && e.platform != RuntimePlatformWord()) {
    return false;
  }
  if (!Outcomes().contains(e.outcome) || !FailureClasses().contains(e.failure_class)) return false;
  for (const auto& [name, value] : e.dimensions) {
    auto it = Dimensions().find(name);
    if (it == Dimensions().end()) return false;
    // An empty value passes for any known name, while an unknown name is refused even when its
    // value is empty.
    if (!value.empty() && !it->second.contains(value)) return false;
  }
  const auto& names = e.schema_version == 2 ? MetricsV2() : MetricsV1();
  for (const auto& [name, value] : e.metrics) {
    if (!names.contains(name) || !ValidMetricValue(value)) return false;
  }
  return true;
}

// Built by hand to fix the member order. The maps iterate in sorted order, so equal events give
// identical lines.
std::string EncodeQualityEventLine(const QualityEvent& e) {
  std::string out;
  out.reserve(512);
  out += "{\"schemaVersion\":";
  out += std::to_string(e.schema_version);
  out += ',';
  AppendMember(out, "eventId", e.event_id);
  AppendMember(out, "occurredAt", e.occurred_at);
  AppendMember(out, "localDay", e.local_day);
  AppendMember(out, "runtime", e.runtime);
  AppendMember(out, "processSessionId", e.process_session_id);
  AppendMember(out, "platform", e.platform);
  AppendMember(out, "arch", e.arch);
  AppendMember(out, "appVersion", e.app_version);
  AppendMember(out, "eventType", e.event_type);
  AppendMember(out, "subjectKey", e.subject_key);
  out += "\"dimensions\":{";
  // Commas go before every pair but the first, so an empty map comes out as {}.
  bool first = true;
  for (const auto& [k, v] : e.dimensions) {
    if (!first) out += ',';
    first = false;
    AppendJSONString(out, k);
    out += ':';
    AppendJSONString(out, v);
  }
  out += "},\"metrics\":{";
  first = true;
  for (const auto& [k, v] : e.metrics) {
    if (!first) out += ',';
    first = false;
    AppendJSONString(out, k);
    out += ':';
    AppendValue(out, v);
  }
  out += '}';
  // The optional members bring their own leading comma, which keeps the line valid whether both,
  // one or neither is present.
  if (!e.outcome.empty()) {
    out += ",\"outcome\":";
    AppendJSONString(out, e.outcome);
  }
  if (!e.failure_class.empty()) {
    out += ",\"failureClass\":";
    AppendJSONString(out, e.failure_class);
  }
  out += "}\n";
  return out;
}

// The digest has 32 bytes, or 64 hex characters; the key keeps the first half, 128 bits. The same
// salt and value always give the same key, so events about one subject can be grouped without
// storing the subject.
std::string KorvaluneQualitySubjectKey(std::string_view salt, std::string_view value) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int len = 0;
  HMAC(EVP_sha256(), salt.data(), static_cast<int>(salt.size()),
       reinterpret_cast<const unsigned char*>(value.data()), value.size(), digest.data(), &len);
  return HexLower(digest.data(), len).substr(0, 32);
}

base::Result<std::string> LoadKorvaluneQualitySalt(const fs::path& home) {
  const fs::path path = home / "device-salt";
  constexpr std::size_t kMin = 32;
  constexpr std::size_t kCap = 4096;  // a salt file is a few bytes; never read a huge one whole
  // A missing, unreadable or too short file leads to a new salt below. Replacing the salt changes
  // every later subject key.
  if (auto existing = base::ReadFile(path, kCap); existing && existing->size() >= kMin) {
    return *existing;
  }
  if (base::Error err = base::MakeDirs(home, 0700)) return std::unexpected(err);
  std::string salt(kMin, '\0');
  if (RAND_bytes(reinterpret_cast<unsigned char*>(salt.data()), static_cast<int>(kMin)) != 1) {
    return std::unexpected(base::Error("random bytes unavailable"));
  }
  if (base::Error err = base::WriteFileAtomic(path, salt, 0600)) {
    // When the write fails, a good salt that is on disk by now is used, for instance one stored by
    // another process. The new bytes are not returned unsaved, since the next start would not find
    // them.
    if (auto again = base::ReadFile(path, kCap); again && again->size() >= kMin) return *again;
    return std::unexpected(err);
  }
  return salt;
}

std::optional<fs::path> KorvaluneQualityHome() {
  // A variable that is set but blank counts as unset and falls through to the configuration home.
  if (const char* v = std::getenv("KORVALUNE_QUALITY_HOME")) {
    const std::string_view t = base::TrimSpace(v);
    if (!t.empty()) return fs::path(std::string(t));
  }
  if (auto home = config::ConfigHome()) return *home / "quality";
  return std::nullopt;
}

void PruneKorvaluneQualityRaw(const fs::path& home, base::WallTime now) {
  using namespace std::chrono;
  // The error_code forms keep the file system calls from throwing on disk errors. A missing raw
  // directory, normal before the first event, just ends the function.
  std::error_code ec;
  fs::directory_iterator it(home / "raw", ec);
  if (ec) return;
  // now's local calendar date minus 30 days.
  const std::string today = base::FormatTime(now, kDayLayout, false);
  int y = 0;
  unsigned m = 0, d = 0;
  if (std::sscanf(today.c_str(), "%d-%u-%u", &y, &m, &d) != 3) return;
  // Calendar arithmetic on whole days crosses month and year ends: 10 March of a common year minus
  // 30 days is 8 February.
  const year_month_day cut{sys_days{year{y} / month{m} / day{d}} - days{kPruneDays}};
  // Padded to the width used in file names, so that comparing the texts compares the dates.
  const std::string cutoff =
      fmt::format("{:04}-{:02}-{:02}", static_cast<int>(cut.year()),
                  static_cast<unsigned>(cut.month()), static_cast<unsigned>(cut.day()));
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return;
    const std::string name = it->path().filename().string();
    // 16 is ten characters of date plus six of ".jsonl"; files with other names are left alone.
    // The comparison is strict, so the file of the cutoff day itself stays.
    if (name.size() == 16 && name.ends_with(".jsonl") && name.substr(0, 10) < cutoff) {
      // A separate code keeps a failed removal from being taken for a failed iteration; the
      // remaining files are still visited.
      std::error_code rm;
      fs::remove(it->path(), rm);
    }
  }
}

std::string NewRandomUUID() {
  std::array<unsigned char, 16> b{};
  if (RAND_bytes(b.data(), static_cast<int>(b.size())) != 1) {
    // No cryptographic source: an id must still be unique, not secret.
    std::random_device rd;
    for (auto& x : b) x = static_cast<unsigned char>(rd());
  }
  // The upper half of byte 6 becomes 4, the version, and the top two bits of byte 8 become 10, the
  // variant: 0xAB turns into 0x4B and 0xFF into 0xBF. The other 122 bits stay random.
  b[6] = static_cast<unsigned char>((b[6] & 0x0F) | 0x40);
  b[8] = static_cast<unsigned char>((b[8] & 0x3F) | 0x80);
  const std::string h = HexLower(b.data(), b.size());
  // Cuts the 32 hex characters into groups of 8, 4, 4, 4 and 12.
  return h.substr(0, 8) + '-' + h.substr(8, 4) + '-' + h.substr(12, 4) + '-' + h.substr(16, 4) +
         '-' + h.substr(20);
}

std::string_view RuntimePlatformWord() { return platform::RunningSystem().os; }

std::string_view RuntimeArchWord() { return platform::RunningSystem().arch; }

// ---- The ledger ------------------------------------------------------------------------

QualityLedger::QualityLedger() : QualityLedger(Options{}) {}

QualityLedger::QualityLedger(Options options)
    : options_([&] {
        // options_ is const, so the default must be filled in before it is initialised. The
        // function is local to this source file and cannot be named as a default in the header.
        if (!options.open_day_file) options.open_day_file = OpenDayFileDefault;
        return std::move(options);
      }()) {}

// Stop waits for a limited time only. The join must follow because a writer keeps a pointer to
// options_, which must outlive it.
QualityLedger::~QualityLedger() {
  Stop();
  writers_.Join();
}

void QualityLedger::Start(std::string_view app_version) {
  if (LedgerDisabled()) return;
  {
    base::MutexLock lock(mu_);
    // A present queue is the mark of a running ledger. The lock is held through the whole setup,
    // so of two concurrent starts just one creates a writer.
    if (events_) return;
    const std::optional<fs::path> home = options_.home();
    if (!home || home->empty()) return;
    base::Result<std::string> salt = LoadKorvaluneQualitySalt(*home);
    // Nothing has been changed up to here, so a failed start leaves the ledger off and a later one
    // can try again.
    if (!salt) return;
    const std::string_view version = base::TrimSpace(app_version);
    app_version_ = version.empty() ? "unknown" : std::string(version);
    process_session_id_ = options_.new_id();
    salt_ = std::move(*salt);
    events_ = std::make_shared<Queue>(options_.capacity);
    done_ = std::make_shared<base::OneShotEvent>();
    drop_warned_ = false;
    // The writer owns copies of the home and of both shared pointers, and so does not touch the
    // guarded members. A restart can replace them while an older writer is still finishing.
    writers_.Post([home = *home, events = events_, done = done_, options = &options_] {
      RunKorvaluneQualityWriter(home, events, done, *options);
    });
  }
  // Sent after the lock is released, because Emit takes the same mutex.
  EmitLifecycle("runtime_session_started", "started");
}

void QualityLedger::EmitLifecycle(std::string_view event_type, std::string_view outcome) {
  QualityEventInput in;
  in.event_type = std::string(event_type);
  in.subject = "runtime:" + std::to_string(::getpid());
  in.outcome = std::string(outcome);
  in.occurred_at = options_.clock->WallNow();
  Emit(std::move(in));
}

void QualityLedger::Stop() {
  // Must come before the queue is taken away, or Emit would drop it. On a ledger that is off this
  // does nothing.
  EmitLifecycle("runtime_session_stopped", "done");
  std::shared_ptr<Queue> events;
  std::shared_ptr<base::OneShotEvent> done;
  {
    base::MutexLock lock(mu_);
    // Taking the pointers out under the lock means that of two concurrent stops one closes the
    // queue and the other returns. From here on Emit finds no queue and Start may begin anew.
    events = std::exchange(events_, nullptr);
    done = std::exchange(done_, nullptr);
    if (!events) return;
    // Closed under the lock: no emitter can offer to a closed queue unseen.
    events->Close();
  }
  // A writer that ends in time is gone when Stop returns; the destructor joins any other.
  static_cast<void>(done->WaitFor(options_.stop_wait));
}

void QualityLedger::Emit(QualityEventInput in) {
  // Carried out of the locked block so that the message is printed without holding the mutex.
  bool invalid = false;
  {
    base::MutexLock lock(mu_);
    if (!events_) return;
    // Both the time text and the local day below come from this one value; two clock readings
    // around midnight could disagree and fail validation.
    const base::WallTime t =
        in.occurred_at == base::WallTime{} ? options_.clock->WallNow() : in.occurred_at;
    QualityEvent e;
    e.schema_version = 2;
    e.event_id = options_.new_id();
    e.occurred_at = base::FormatTime(t, base::kRFC3339Nano, false);
    e.local_day = base::FormatTime(t, kDayLayout, false);
    e.runtime = "korvalune";
    e.process_session_id = process_session_id_;
    e.platform = options_.platform;
    e.arch = options_.arch;
    e.app_version = app_version_;
    e.event_type = std::move(in.event_type);
    // The session id is part of the hashed text, so a subject keeps its key within one session and
    // gets another in the next.
    e.subject_key = KorvaluneQualitySubjectKey(salt_, process_session_id_ + ":" + in.subject);
    e.dimensions = std::move(in.dimensions);
    e.metrics = std::move(in.metrics);
    e.outcome = std::move(in.outcome);
    e.failure_class = std::move(in.failure_class);
    if (!ValidKorvaluneQualityEvent(e)) {
      invalid = true;
    } else if (!events_->TryPush(std::move(e)) && !drop_warned_) {
      // Only the first drop after a start is logged; Start resets the flag. Later drops are
      // silent, so a full queue does not flood the log.
      drop_warned_ = true;
      log::Print("本地质量账本丢弃事件 code=queue_full");
    }
  }
  if (invalid) log::Print("本地质量账本拒绝事件 code=schema_invalid");
}

bool QualityLedger::Running() const {
  base::MutexLock lock(mu_);
  // Turns false as soon as Stop has taken the queue, even if the writer is still working through
  // the remaining events.
  return events_ != nullptr;
}

std::size_t QualityLedger::Pending() const {
  base::MutexLock lock(mu_);
  return events_ ? events_->Size() : 0;
}

QualityLedger& ProcessQualityLedger() {
  // Created on first use and left on the heap, so no destructor runs at exit and its join cannot
  // block. An orderly end therefore needs StopQualityLedger.
  static QualityLedger* ledger = new QualityLedger();
  return *ledger;
}

void StartQualityLedger(std::string_view app_version) { ProcessQualityLedger().Start(app_version); }

void StopQualityLedger() { ProcessQualityLedger().Stop(); }

base::Hook<void(const QualityEventInput&)>& EmitQualityEventHook() {
  // The default passes a copy of the input, as Emit takes its argument by value and moves from it.
  static base::Hook<void(const QualityEventInput&)> hook(
      [](const QualityEventInput& in) { ProcessQualityLedger().Emit(in); });
  return hook;
}

// Goes through the hook and not straight to the ledger, so that a replacement receives these
// events too.
void EmitKorvaluneQualityEvent(const QualityEventInput& input) { EmitQualityEventHook()(input); }

}  // namespace korvalune::core
