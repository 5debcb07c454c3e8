/*
 * Finds the accessibility bus and answers questions about the focused object of a process over one
 * connection. Questions that accept a patience go through Patiently, which repeats attempts that
 * time out; OnBus posts each attempt to the connection, where a Query with a deadline runs the
 * atspi_detail helpers, and waits on a promise for the answer. Client and posted work share one
 * State, so it lives as long as either needs it. Connect posts FollowFocus before handing the
 * client out, ahead of its first query.
 */
#include "platform/dbus/atspi.h"

#include <cstdlib>
#include <future>
#include <thread>
#include <utility>

#include "base/text.h"
#include "platform/dbus/atspi_internal.h"

namespace korvalune::platform {

namespace atspi_detail {

// The id of an object (never 0): a hash of its connection and path.
std::uint64_t ElementOf(std::string_view bus, std::string_view path) {
  // FNV-1a over 64 bits: xor the byte in, then multiply, with unsigned overflow wrapping.
  std::uint64_t h = 0xcbf29ce484222325ULL;
  auto mix = [&](std::string_view s) {
    for (unsigned char c : s) {
      h ^= c;
      h *= 0x100000001b3ULL;
    }
  };
  mix(bus);
  // The zero byte keeps "ab" + "c" apart from "a" + "bc". The length is given because a view built
  // from "\0" alone would be empty.
  mix(std::string_view("\0", 1));
  mix(path);
  // 0 means "no object" to callers (Text and FocusOf turn it away), so a hash of 0 becomes 1.
  return h == 0 ? 1 : h;
}

}  // namespace atspi_detail

std::uint64_t FocusedText::Element() const { return atspi_detail::ElementOf(bus_name, path); }

std::optional<std::string> FindAccessibilityBusAddress() {
  using Clock = atspi_detail::Clock;
  // An address from the environment wins and is returned even when the user bus cannot be opened.
  // The bus is still used to check IsEnabled; only GetAddress is skipped.
  std::optional<std::string> address;
  if (const char* env = std::getenv("AT_SPI_BUS_ADDRESS"); env != nullptr && *env != '\0') {
    address = env;
  }
  sd_bus* bus = nullptr;
  if (sd_bus_open_user(&bus) < 0) return address;
  // One bound for the whole lookup rather than one per call: the bus may start the launcher
  // for the first call, which on a busy login takes longer than an answer should.
  const Clock::time_point deadline = Clock::now() + kAtspiQueryTimeout;
  // Each call gets what is left of the shared deadline, and none is sent once it has passed. r
  // carries the first failure past the later steps, while the error and the message are released
  // on every path that made them.
  auto call = [&](sd_bus_message** reply, const char* iface, const char* member, auto&&... append) {
    const auto left = deadline - Clock::now();
    if (left <= Clock::duration::zero()) return false;
    const auto timeout = static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::microseconds>(left).count());
    sd_bus_message* m = nullptr;
    int r = sd_bus_message_new_method_call(bus, &m, "org.a11y.Bus", "/org/a11y/bus", iface, member);
    if constexpr (sizeof...(append) > 0) {
      if (r >= 0) r = sd_bus_message_append(m, append...);
    }
    sd_bus_error error = SD_BUS_ERROR_NULL;
    if (r >= 0) r = sd_bus_call(bus, m, timeout, &error, reply);
    sd_bus_error_free(&error);
    sd_bus_message_unref(m);
    return r >= 0;
  };
  // Toolkits that read IsEnabled build their trees only when it is set.
  sd_bus_message* reply = nullptr;
  // Starts as enabled, so a failed or unreadable Get leads to no Set; only a clear "false" does.
  int enabled = 1;
  if (call(&reply, dbus::kPropertiesInterface, "Get", "ss", "org.a11y.Status", "IsEnabled")) {
    if (sd_bus_message_read(reply, "v", "b", &enabled) < 0) enabled = 1;
  }
  // unref returns null, which empties reply before the next call fills it.
  reply = sd_bus_message_unref(reply);
  if (!enabled) {
    call(&reply, dbus::kPropertiesInterface, "Set", "ssv", "org.a11y.Status", "IsEnabled", "b", 1);
    reply = sd_bus_message_unref(reply);
  }
  if (!address && call(&reply, "org.a11y.Bus", "GetAddress")) {
    const char* a = nullptr;
    // a points into the reply, so the text is copied into address before the unref below.
    if (sd_bus_message_read(reply, "s", &a) > 0 && a != nullptr && *a != '\0') address = a;
  }
  sd_bus_message_unref(reply);
  sd_bus_flush_close_unref(bus);
  return address;
}

std::unique_ptr<AtspiClient> AtspiClient::Connect(const std::string& address) {
  base::Result<std::unique_ptr<dbus::Connection>> conn =
      dbus::Connection::OpenAddress(address, "atspi");
  if (!conn) return nullptr;
  auto state = std::make_shared<State>();
  // A borrowed pointer: the client owns the connection, and moving the unique_ptr does not move
  // the object it points to.
  state->conn = conn->get();
  (*conn)->Post([state](sd_bus* bus) { atspi_detail::FollowFocus(bus, state); });
  return std::unique_ptr<AtspiClient>(new AtspiClient(std::move(*conn), std::move(state)));
}

AtspiClient::AtspiClient(std::unique_ptr<dbus::Connection> conn, std::shared_ptr<State> state)
    : conn_(std::move(conn)), state_(std::move(state)) {}

AtspiClient::~AtspiClient() = default;

// Nothing comes back when the connection is lost, time runs out or fn itself finds nothing;
// timed_out singles out the case worth repeating.
template <class T, class F>
std::optional<T> AtspiClient::OnBus(F fn, bool* timed_out) {
  using Clock = atspi_detail::Clock;
  if (timed_out != nullptr) *timed_out = false;
  if (state_->lost.load()) return std::nullopt;
  // The bound counts from here: time spent queued behind other queries is part of it.
  const Clock::time_point deadline = Clock::now() + kAtspiQueryTimeout;
  using Outcome = std::pair<std::optional<T>, bool>;  // the answer, and whether it timed out
  // Shared with the posted work, which may still set its answer after the caller has stopped
  // waiting.
  auto done = std::make_shared<std::promise<Outcome>>();
  std::future<Outcome> result = done->get_future();
  conn_->Post([done, fn = std::move(fn), state = state_, deadline](sd_bus* bus) mutable {
    atspi_detail::Query q(bus, &state->lost, deadline);
    std::optional<T> answer = fn(q, *state);
    // The answer is handed over before the walk, so the caller does not wait for it.
    done->set_value(Outcome(std::move(answer), q.TimedOut()));
    atspi_detail::WalkNewlyPinned(bus, *state);
  });
  // The query stops its calls at the deadline; the margin covers handing the result back.
  constexpr auto kMargin = std::chrono::milliseconds(100);
  if (result.wait_until(deadline + kMargin) != std::future_status::ready) {
    // A lost connection is not reported as a timeout, as asking again could not help.
    if (timed_out != nullptr) *timed_out = !state_->lost.load();
    return std::nullopt;
  }
  try {
    Outcome o = result.get();
    if (timed_out != nullptr) *timed_out = o.second;
    return std::move(o.first);
  } catch (const std::future_error&) {  // dropped: the connection is closing
    return std::nullopt;
  }
}

// Repeats fn until an attempt ends without timing out, patience is absent or gives up, or
// kAtspiPatience has passed.
template <class T, class F>
std::optional<T> AtspiClient::Patiently(const F& fn, const AtspiPatience& patience,
                                        std::int32_t pid) {
  using Clock = atspi_detail::Clock;
  // An attempt that timed out took its call's time; one that came back sooner (queued behind a
  // query that spent the deadline) is not made again at once.
  constexpr auto kLeastBetween = std::chrono::milliseconds(50);
  // A stalled process is asked again this long after it was last found stalled, however often
  // it is asked about meanwhile: a process busy for a moment is read again.
  constexpr auto kForgetStalled = std::chrono::seconds(30);
  // Whether there is nothing to wait for: no patience, or one that no longer holds.
  const auto hopeless = [&] { return !patience || !patience(); };
  bool stalled = false;
  if (pid > 0) {
    base::MutexLock lock(stalled_mu_);
    if (auto it = stalled_.find(pid); it != stalled_.end()) {
      // A process marked at 0 s and asked at 10 s without patience gets no query; at 31 s the mark
      // is dropped and it is asked again. A caller whose patience holds asks it either way.
      if (Clock::now() - it->second < kForgetStalled) {
        stalled = true;
      } else {
        stalled_.erase(it);
      }
    }
  }
  // patience is the caller's code, so it runs with stalled_mu_ released.
  if (stalled && hopeless()) return std::nullopt;
  const Clock::time_point until = Clock::now() + kAtspiPatience;
  for (;;) {
    const Clock::time_point started = Clock::now();
    bool timed_out = false;
    // A copy for each attempt, since OnBus moves it into the posted work.
    std::optional<T> answer = OnBus<T>(F(fn), &timed_out);
    // An answer of nothing that came in time is final too, and clears the mark.
    if (!timed_out) {
      if (pid > 0) {
        base::MutexLock lock(stalled_mu_);
        stalled_.erase(pid);
      }
      return answer;
    }
    if (hopeless()) {
      if (pid > 0) {
        base::MutexLock lock(stalled_mu_);
        stalled_[pid] = Clock::now();
      }
      return answer;
    }
    // Time ran out while patience still held: no new mark is set.
    if (Clock::now() >= until) return answer;
    // An attempt begun at 0 ms and back at 20 ms waits until 50 ms; one that took longer than 50
    // ms is followed at once.
    std::this_thread::sleep_until(std::min(until, started + kLeastBetween));
  }
}

bool AtspiClient::Lost() const { return state_->lost.load(); }

bool AtspiClient::Answers() {
  return OnBus<bool>([](atspi_detail::Query& q, State&) {
           // Only whether the registry replies counts; an empty list would do.
           return q.Children(atspi_detail::Ref{atspi_detail::kRegistry, atspi_detail::kRootPath})
               .has_value();
         })
      .value_or(false);
}

std::uint64_t AtspiClient::FocusedObject(std::int32_t pid, const AtspiPatience& patience) {
  if (pid <= 0) return 0;
  auto query = [pid](atspi_detail::Query& q, State& s) -> std::optional<std::uint64_t> {
    std::optional<atspi_detail::Ref> ref = atspi_detail::FindFocused(q, s, pid);
    if (!ref) return std::nullopt;
    // The id is a hash and cannot be turned back into a bus name and path, so the object is
    // remembered here; Text later goes from id to Ref through FocusedElement.
    return atspi_detail::Remember(q, s, *ref);
  };
  return Patiently<std::uint64_t>(query, patience, pid).value_or(0);
}

std::optional<FocusedText> AtspiClient::Focused(std::int32_t pid, const AtspiPatience& patience) {
  if (pid <= 0) return std::nullopt;
  auto query = [pid](atspi_detail::Query& q, State& s) -> std::optional<FocusedText> {
    std::optional<atspi_detail::Ref> ref = atspi_detail::FindFocused(q, s, pid);
    if (!ref) return std::nullopt;
    std::optional<FocusedText> f = atspi_detail::ReadText(q, s, *ref);
    if (f) atspi_detail::Remember(q, s, *f);
    return f;
  };
  return Patiently<FocusedText>(query, patience, pid);
}

// The object is found by element alone; pid serves only the record of stalled processes.
std::optional<FocusedText> AtspiClient::Text(std::uint64_t element, const AtspiPatience& patience,
                                             std::int32_t pid) {
  if (element == 0) return std::nullopt;
  auto query = [element](atspi_detail::Query& q, State& s) -> std::optional<FocusedText> {
    std::optional<atspi_detail::Ref> ref = atspi_detail::FocusedElement(q, s, element);
    if (!ref) return std::nullopt;
    return atspi_detail::ReadText(q, s, *ref);
  };
  return Patiently<FocusedText>(query, patience, pid);
}

std::optional<ElementFocus> AtspiClient::FocusOf(std::uint64_t element,
                                                 const AtspiPatience& patience) {
  if (element == 0) return std::nullopt;
  auto query = [element](atspi_detail::Query& q, State& s) {
    return atspi_detail::FocusOfElement(q, s, element);
  };
  return Patiently<ElementFocus>(query, patience);
}

std::optional<ElementFocus> AtspiClient::AnnouncedFocusOf(std::uint64_t element) const {
  // Reads what focus events have left in the State, with no bus call, so a stalled application
  // cannot delay it. Nothing means no such record, not that the element has the focus.
  base::MutexLock lock(state_->mirror_mu);
  auto it = state_->moved_on.find(element);
  if (it == state_->moved_on.end()) return std::nullopt;
  // The object's own answer is not asked: taken as still saying so.
  ElementFocus known;
  known.says_focused = true;
  known.other_announced_since = it->second;
  return known;
}

AtspiClient::Secrecy AtspiClient::FocusedSecrecy(std::int32_t pid, std::uint64_t element,
                                                 const AtspiPatience& patience) {
  if (pid <= 0) return Secrecy::kNotSecret;
  auto query = [pid, element](atspi_detail::Query& q, State& s) {
    return atspi_detail::SecrecyOf(q, s, pid, element);
  };
  // A query without an answer is kept apart from kNotSecret, so silence is never read as "not
  // secret".
  return Patiently<Secrecy>(query, patience, pid).value_or(Secrecy::kUnanswered);
}

bool AtspiClient::SetSelection(std::int32_t pid, std::uint64_t element, std::size_t location,
                               std::size_t length, const AtspiPatience& patience) {
  if (pid <= 0) return false;
  auto query = [=](atspi_detail::Query& q, State& s) {
    return atspi_detail::SelectIn(q, s, pid, element, location, length);
  };
  // False covers both a refusal and no answer in time.
  return Patiently<bool>(query, patience, pid).value_or(false);
}

std::optional<std::string> AtspiClient::SelectedText(std::int32_t pid) {
  if (pid <= 0) return std::nullopt;
  // One attempt, without patience. An empty string means the text was read and nothing is
  // selected; nothing means it could not be read.
  return OnBus<std::string>([pid](atspi_detail::Query& q, State& s) -> std::optional<std::string> {
    std::optional<atspi_detail::Ref> ref = atspi_detail::FindFocused(q, s, pid);
    if (!ref) return std::nullopt;
    std::optional<FocusedText> f = atspi_detail::ReadText(q, s, *ref);
    if (!f) return std::nullopt;
    if (f->sel_length == 0) return std::string();
    // Counted in UTF-16 units: in "a😀b", location 1 and length 2 take the emoji whole.
    const std::u16string sel = f->value.substr(f->sel_location, f->sel_length);
    return base::DecodeUTF16(sel);
  });
}

}  // namespace korvalune::platform
