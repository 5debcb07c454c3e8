/*
 * Wraps sd-bus in a connection with one dedicated thread, and converts D-Bus messages to and from
 * plain C++ values. Opening a bus builds the shared core and starts the thread. From then on other
 * threads reach the bus by posting tasks or timers, which wake the loop and receive the raw
 * `sd_bus*`. Calls and matches are made with that pointer, and their handlers run on the same
 * thread while the loop processes messages. The readers walk nested containers, from managed
 * objects down to single variants, and need the message cursor to stand at the matching container.
 */
#include "platform/dbus/dbus.h"

#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <deque>
#include <thread>

#include "base/format.h"
#include "base/process.h"
#include "base/mutex.h"
#include "base/thread.h"

namespace korvalune::platform::dbus {
namespace {

// Uses the monotonic clock because sd-bus reports its own timeouts as absolute CLOCK_MONOTONIC
// microseconds, so the loop can compare them directly with its timers.
std::uint64_t MonotonicUsec() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<std::uint64_t>(ts.tv_sec) * 1000000u +
         static_cast<std::uint64_t>(ts.tv_nsec) / 1000u;
}

// `T` must have exactly the width and sign of the D-Bus type, since sd-bus writes through the
// untyped pointer. The sign then survives widening: an 'n' holding 0xFFC4 becomes -60, while a 'q'
// with the same bits becomes 65476.
template <class T>
int ReadInteger(sd_bus_message* m, char type, Value* out) {
  T v{};
  const int r = sd_bus_message_read_basic(m, type, &v);
  if (r > 0) *out = static_cast<std::int64_t>(v);
  return r;
}

// Works for both "as" and "ao" because sd-bus hands out either element as a C string. `out` is
// assigned only after every element has been read, so a failure part way leaves it as it was.
int ReadStringArray(sd_bus_message* m, char element, Value* out) {
  const char sig[2] = {element, 0};
  int r = sd_bus_message_enter_container(m, 'a', sig);
  if (r < 0) return r;
  std::vector<std::string> items;
  for (;;) {
    const char* s = nullptr;
    r = sd_bus_message_read_basic(m, element, &s);
    if (r < 0) return r;
    if (r == 0) break;
    items.emplace_back(s ? s : "");
  }
  *out = std::move(items);
  return sd_bus_message_exit_container(m);
}

// The pointer refers into the map, so it is good only while that entry stays in place.
const Value* Find(const Properties& p, const std::string& key) {
  auto it = p.find(key);
  return it == p.end() ? nullptr : &it->second;
}

// Frees the handler a slot carries when the slot goes (reply received, match removed, bus
// closed).
template <class Handler>
void DestroyHandler(void* userdata) {
  delete static_cast<Handler*>(userdata);
}

}  // namespace

// Returns a negative errno on failure. A variant of a type not handled here is not an error: it is
// skipped and leaves `std::monostate`, so one exotic property does not spoil the whole dictionary.
int ReadVariant(sd_bus_message* m, Value* out) {
  char type = 0;
  const char* contents = nullptr;
  int r = sd_bus_message_peek_type(m, &type, &contents);
  if (r < 0) return r;
  if (r == 0 || type != SD_BUS_TYPE_VARIANT || contents == nullptr) return -EBADMSG;
  const std::string sig = contents;
  r = sd_bus_message_enter_container(m, SD_BUS_TYPE_VARIANT, contents);
  if (r < 0) return r;
  *out = std::monostate{};
  if (sig == "b") {
    // sd-bus stores a D-Bus boolean as an int, so reading straight into a `bool` would write past
    // it.
    int b = 0;
    r = sd_bus_message_read_basic(m, 'b', &b);
    if (r > 0) *out = b != 0;
  } else if (sig == "s" || sig == "o" || sig == "g") {
    const char* s = nullptr;
    r = sd_bus_message_read_basic(m, sig[0], &s);
    if (r > 0) *out = std::string(s ? s : "");
  } else if (sig == "y") {
    r = ReadInteger<std::uint8_t>(m, 'y', out);
  } else if (sig == "n") {
    r = ReadInteger<std::int16_t>(m, 'n', out);
  } else if (sig == "q") {
    r = ReadInteger<std::uint16_t>(m, 'q', out);
  } else if (sig == "i") {
    r = ReadInteger<std::int32_t>(m, 'i', out);
  } else if (sig == "u") {
    r = ReadInteger<std::uint32_t>(m, 'u', out);
  } else if (sig == "x") {
    r = ReadInteger<std::int64_t>(m, 'x', out);
  } else if (sig == "t") {
    r = ReadInteger<std::uint64_t>(m, 't', out);
  } else if (sig == "as" || sig == "ao") {
    r = ReadStringArray(m, sig[1], out);
  } else if (sig == "ay") {
    const void* data = nullptr;
    std::size_t size = 0;
    r = sd_bus_message_read_array(m, 'y', &data, &size);
    if (r >= 0) {
      // The array memory belongs to the message, so the bytes are copied to outlive it.
      const auto* bytes = static_cast<const std::uint8_t*>(data);
      *out = std::vector<std::uint8_t>(bytes, bytes + size);
    }
  } else {
    // The contents must be consumed even when unwanted, because leaving a container that still has
    // unread data fails with -EBUSY.
    r = sd_bus_message_skip(m, contents);
  }
  if (r < 0) return r;
  return sd_bus_message_exit_container(m);
}

// Merges into `out` rather than replacing it: keys already there are overwritten, others stay, and
// a repeated key keeps its last value. On an error the entries read so far remain in `out`.
int ReadProperties(sd_bus_message* m, Properties* out) {
  int r = sd_bus_message_enter_container(m, 'a', "{sv}");
  if (r < 0) return r;
  for (;;) {
    r = sd_bus_message_enter_container(m, 'e', "sv");
    if (r < 0) return r;
    // Entering a container returns 0 at the end of the enclosing array, which is how these loops
    // finish; an empty array ends on the first pass.
    if (r == 0) break;
    const char* key = nullptr;
    r = sd_bus_message_read_basic(m, 's', &key);
    if (r < 0) return r;
    Value v;
    r = ReadVariant(m, &v);
    if (r < 0) return r;
    (*out)[key ? key : ""] = std::move(v);
    r = sd_bus_message_exit_container(m);
    if (r < 0) return r;
  }
  return sd_bus_message_exit_container(m);
}

int ReadInterfaces(sd_bus_message* m, Interfaces* out) {
  int r = sd_bus_message_enter_container(m, 'a', "{sa{sv}}");
  if (r < 0) return r;
  for (;;) {
    r = sd_bus_message_enter_container(m, 'e', "sa{sv}");
    if (r < 0) return r;
    if (r == 0) break;
    const char* name = nullptr;
    r = sd_bus_message_read_basic(m, 's', &name);
    if (r < 0) return r;
    // The entry is created before its properties are read, so an interface with no properties
    // still appears in the map.
    r = ReadProperties(m, &(*out)[name ? name : ""]);
    if (r < 0) return r;
    r = sd_bus_message_exit_container(m);
    if (r < 0) return r;
  }
  return sd_bus_message_exit_container(m);
}

int ReadManagedObjects(sd_bus_message* m, ManagedObjects* out) {
  int r = sd_bus_message_enter_container(m, 'a', "{oa{sa{sv}}}");
  if (r < 0) return r;
  for (;;) {
    r = sd_bus_message_enter_container(m, 'e', "oa{sa{sv}}");
    if (r < 0) return r;
    if (r == 0) break;
    const char* path = nullptr;
    r = sd_bus_message_read_basic(m, 'o', &path);
    if (r < 0) return r;
    // As with interfaces, an object is recorded even if its interface dictionary is empty.
    r = ReadInterfaces(m, &(*out)[path ? path : ""]);
    if (r < 0) return r;
    r = sd_bus_message_exit_container(m);
    if (r < 0) return r;
  }
  return sd_bus_message_exit_container(m);
}

// The wire type follows the C++ alternative, not the type a value was once read from. An integer
// read as 'q' goes out as 'x' and an object path goes out as 's', so a peer that insists on
// another type needs its argument appended by hand.
int AppendVariant(sd_bus_message* m, const Value& v) {
  return std::visit(
      [m](const auto& x) -> int {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, std::monostate>) {
          return -EINVAL;
        } else if constexpr (std::is_same_v<T, bool>) {
          // The value travels through C varargs, where sd-bus expects an int for 'b'.
          return sd_bus_message_append(m, "v", "b", static_cast<int>(x));
        } else if constexpr (std::is_same_v<T, std::int64_t>) {
          return sd_bus_message_append(m, "v", "x", x);
        } else if constexpr (std::is_same_v<T, std::string>) {
          return sd_bus_message_append(m, "v", "s", x.c_str());
        } else if constexpr (std::is_same_v<T, std::vector<std::string>>) {
          int r = sd_bus_message_open_container(m, 'v', "as");
          // Each later step runs only while `r` is non-negative, so the first error is the one
          // returned and nothing more is appended after it.
          if (r >= 0) r = sd_bus_message_open_container(m, 'a', "s");
          for (const auto& s : x) {
            if (r >= 0) r = sd_bus_message_append_basic(m, 's', s.c_str());
          }
          if (r >= 0) r = sd_bus_message_close_container(m);
          if (r >= 0) r = sd_bus_message_close_container(m);
          return r;
        } else {
          int r = sd_bus_message_open_container(m, 'v', "ay");
          if (r >= 0) r = sd_bus_message_append_array(m, 'y', x.data(), x.size());
          if (r >= 0) r = sd_bus_message_close_container(m);
          return r;
        }
      },
      v);
}

int AppendProperties(sd_bus_message* m, const Properties& props) {
  int r = sd_bus_message_open_container(m, 'a', "{sv}");
  for (const auto& [key, value] : props) {
    if (r < 0) break;
    // An unset value has no wire form and AppendVariant would reject it with -EINVAL, failing the
    // whole dictionary, so the key is left out.
    if (std::holds_alternative<std::monostate>(value)) continue;
    r = sd_bus_message_open_container(m, 'e', "sv");
    if (r >= 0) r = sd_bus_message_append_basic(m, 's', key.c_str());
    if (r >= 0) r = AppendVariant(m, value);
    if (r >= 0) r = sd_bus_message_close_container(m);
  }
  if (r >= 0) r = sd_bus_message_close_container(m);
  return r;
}

// Null means either that the key is absent or that it holds another type; these getters do not
// tell the two apart. The result points into `p`.
const bool* GetBool(const Properties& p, const std::string& key) {
  const Value* v = Find(p, key);
  return v ? std::get_if<bool>(v) : nullptr;
}
// Also matches object paths and signatures, which ReadVariant stores as strings.
const std::string* GetString(const Properties& p, const std::string& key) {
  const Value* v = Find(p, key);
  return v ? std::get_if<std::string>(v) : nullptr;
}
const std::vector<std::string>* GetStrings(const Properties& p, const std::string& key) {
  const Value* v = Find(p, key);
  return v ? std::get_if<std::vector<std::string>>(v) : nullptr;
}
const std::vector<std::uint8_t>* GetBytes(const Properties& p, const std::string& key) {
  const Value* v = Find(p, key);
  return v ? std::get_if<std::vector<std::uint8_t>>(v) : nullptr;
}

// State shared by the Connection and its thread. The thread holds its own reference, so this stays
// alive for as long as the loop runs, even if the Connection is already gone.
struct Connection::Core {
  sd_bus* bus = nullptr;  // used on the bus thread only, once started
  base::UniqueFd wake;    // eventfd: a task was posted or the connection is stopping
  std::string thread_name;

  base::Mutex mu;
  std::deque<std::function<void(sd_bus*)>> tasks KORVALUNE_GUARDED_BY(mu);
  // Keyed by absolute due time in monotonic microseconds. Being a multimap, it keeps timers with
  // the same due time, in the order they were added.
  std::multimap<std::uint64_t, std::function<void(sd_bus*)>> timers KORVALUNE_GUARDED_BY(mu);
  bool stopping KORVALUNE_GUARDED_BY(mu) = false;

  // The eventfd counter stays readable until it is read, so a wake that lands just before `poll`
  // is not lost, and several wakes collapse into one. The write's result can be ignored: it would
  // only refuse a full counter, which is readable anyway.
  void Wake() {
    const std::uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(wake.Get(), &one, sizeof one);
  }

  // Runs the posted tasks and the timers that are due; returns the next timer's time (or
  // UINT64_MAX) and whether the connection is stopping.
  std::pair<std::uint64_t, bool> RunDue() {
    std::deque<std::function<void(sd_bus*)>> batch;
    std::vector<std::function<void(sd_bus*)>> due;
    bool stop = false;
    {
      base::MutexLock lock(mu);
      // Taking the whole queue at once lets the callbacks run without `mu`, so they may call Post
      // or PostDelayed themselves. What they post waits for the next pass, which keeps a task that
      // reposts itself from starving the bus.
      batch.swap(tasks);
      const std::uint64_t now = MonotonicUsec();
      while (!timers.empty() && timers.begin()->first <= now) {
        due.push_back(std::move(timers.begin()->second));
        timers.erase(timers.begin());
      }
      stop = stopping;
    }
    for (auto& t : batch) t(bus);
    for (auto& t : due) t(bus);
    base::MutexLock lock(mu);
    // The timers are looked at again because the callbacks just run may have added an earlier one.
    return {timers.empty() ? UINT64_MAX : timers.begin()->first, stopping || stop};
  }

  // The thread's loop: run due work, let sd-bus process, and sleep only when both have nothing
  // left to do. After the bus breaks, the loop goes on serving tasks and timers until it is told
  // to stop.
  void Run() {
    bool broken = false;
    for (;;) {
      auto [next_timer, stop] = RunDue();
      if (stop) break;
      if (!broken) {
        const int r = sd_bus_process(bus, nullptr);
        if (r < 0) broken = true;  // the bus went away: pending calls were failed by the library
        // One call handles a limited amount of work, and a positive result means there may be
        // more. Polling now could sleep on messages sd-bus has already buffered; going round also
        // gives posted tasks their turn between messages.
        if (r > 0) continue;
      }
      pollfd fds[2] = {{wake.Get(), POLLIN, 0}, {-1, 0, 0}};
      nfds_t count = 1;
      std::uint64_t until = next_timer;
      if (!broken) {
        fds[1].fd = sd_bus_get_fd(bus);
        const int events = sd_bus_get_events(bus);
        fds[1].events = static_cast<short>(events > 0 ? events : 0);
        count = 2;
        std::uint64_t bus_until = UINT64_MAX;
        // sd-bus has deadlines of its own, such as call timeouts, so the sleep ends at whichever
        // comes first, its deadline or the next timer.
        if (sd_bus_get_timeout(bus, &bus_until) >= 0 && bus_until < until) until = bus_until;
      }
      int timeout_ms = -1;
      if (until != UINT64_MAX) {
        const std::uint64_t now = MonotonicUsec();
        // Rounds up to whole milliseconds: 1500 µs left gives 2 ms, and 1 µs gives 1 ms rather
        // than 0, which would spin until the time came. The cap of 60000 ms keeps the value within
        // an int; a longer wait simply goes round the loop again.
        timeout_ms = until <= now ? 0 : static_cast<int>(std::min<std::uint64_t>((until - now + 999) / 1000, 60000));
      }
      // Only the eventfd needs draining here, or `poll` would return at once forever. Activity on
      // the bus descriptor is picked up by sd_bus_process on the next pass.
      if (::poll(fds, count, timeout_ms) > 0 && (fds[0].revents & POLLIN)) {
        std::uint64_t n = 0;
        [[maybe_unused]] auto got = ::read(wake.Get(), &n, sizeof n);
      }
    }
    // Tasks posted before the stop have run; send what they queued, then close.
    if (!broken) sd_bus_flush(bus);
    sd_bus_flush_close_unref(bus);
    bus = nullptr;
  }
};

namespace {

// `r` is a negative errno as sd-bus returns it, so -2 for the system bus yields "system bus: No
// such file or directory".
base::Result<std::unique_ptr<Connection>> Fail(const std::string& what, int r) {
  return std::unexpected(base::Error(base::Sprintf("%s: %s", what, std::strerror(-r))));
}

}  // namespace

base::Result<std::unique_ptr<Connection>> Connection::Open(Bus which,
                                                           const std::string& thread_name) {
  sd_bus* bus = nullptr;
  const int r = which == Bus::kSystem ? sd_bus_open_system(&bus) : sd_bus_open_user(&bus);
  if (r < 0) return Fail(which == Bus::kSystem ? "system bus" : "session bus", r);
  auto core = std::make_shared<Core>();
  core->bus = bus;
  core->thread_name = thread_name;
  return std::unique_ptr<Connection>(new Connection(std::move(core)));
}

base::Result<std::unique_ptr<Connection>> Connection::OpenAddress(const std::string& address,
                                                                  const std::string& thread_name) {
  sd_bus* bus = nullptr;
  int r = sd_bus_new(&bus);
  if (r >= 0) r = sd_bus_set_address(bus, address.c_str());
  // Marks the peer as a message bus, so that starting the connection performs the Hello handshake;
  // the sd_bus_open_* functions do this themselves.
  if (r >= 0) r = sd_bus_set_bus_client(bus, 1);
  if (r >= 0) r = sd_bus_start(bus);
  if (r < 0) {
    sd_bus_flush_close_unref(bus);
    return Fail("bus " + address, r);
  }
  auto core = std::make_shared<Core>();
  core->bus = bus;
  core->thread_name = thread_name;
  return std::unique_ptr<Connection>(new Connection(std::move(core)));
}

Connection::Connection(std::shared_ptr<Core> core) : core_(std::move(core)) {
  // The eventfd must exist before the thread starts, because the loop polls it at once.
  core_->wake.Reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  thread_ = base::NamedThread(core_->thread_name, [core = core_] { core->Run(); });
}

// Setting the flag under the lock makes later posts drop their work. The wake then gets the loop
// out of `poll`, which may have no timeout. Timers not yet due are discarded without running.
Connection::~Connection() {
  {
    base::MutexLock lock(core_->mu);
    core_->stopping = true;
  }
  core_->Wake();
  base::JoinOrDetach(thread_);
}

// May be called from any thread, including the bus thread. Tasks run in the order posted; once the
// connection is stopping, a task is dropped silently, so callers must not count on it running.
void Connection::Post(std::function<void(sd_bus*)> task) {
  {
    base::MutexLock lock(core_->mu);
    if (core_->stopping) return;
    core_->tasks.push_back(std::move(task));
  }
  core_->Wake();
}

void Connection::PostDelayed(std::chrono::microseconds delay, std::function<void(sd_bus*)> task) {
  {
    base::MutexLock lock(core_->mu);
    if (core_->stopping) return;
    // A negative delay counts as zero; cast unchecked, it would become a huge unsigned number.
    // Even a zero delay runs from the loop, not inside this call.
    const auto due = MonotonicUsec() + static_cast<std::uint64_t>(std::max<std::int64_t>(delay.count(), 0));
    core_->timers.emplace(due, std::move(task));
  }
  // The loop may be sleeping towards a later deadline, so it has to wake and work out its timeout
  // again.
  core_->Wake();
}

bool Connection::OnBusThread() const { return std::this_thread::get_id() == thread_.Id(); }

// Must run on the bus thread, with the `bus` given to a task. `done` gets either the reply or an
// error, with the other pointer null. If the call can't be built or sent, `done` runs before this
// function returns, so callers must not hold a lock that it takes.
void Connection::Call(sd_bus* bus, const char* destination, const char* path,
                      const char* interface, const char* member, const ArgsWriter& args,
                      ReplyHandler done, std::uint64_t timeout_usec) {
  sd_bus_message* m = nullptr;
  int r = sd_bus_message_new_method_call(bus, &m, destination, path, interface, member);
  if (r >= 0 && args) r = args(m);
  auto* handler = new ReplyHandler(std::move(done));
  sd_bus_slot* slot = nullptr;
  if (r >= 0) {
    r = sd_bus_call_async(
        bus, &slot, m,
        [](sd_bus_message* reply, void* userdata, sd_bus_error*) -> int {
          auto& h = *static_cast<ReplyHandler*>(userdata);
          if (!h) return 0;
          // Moving the handler to the stack makes it run at most once and frees its captures when
          // the callback returns, without waiting for the slot to go.
          ReplyHandler once = std::move(h);
          h = nullptr;
          if (sd_bus_message_is_method_error(reply, nullptr)) {
            const sd_bus_error* e = sd_bus_message_get_error(reply);
            CallError err{e && e->name ? e->name : "", e && e->message ? e->message : ""};
            once(nullptr, &err);
          } else {
            once(reply, nullptr);
          }
          return 0;
        },
        handler, timeout_usec);
  }
  sd_bus_message_unref(m);
  if (r < 0) {
    ReplyHandler once = std::move(*handler);
    // No destroy callback is attached on this path yet, so the handler has to be freed by hand.
    delete handler;
    CallError err{"org.freedesktop.DBus.Error.Failed", std::strerror(-r)};
    if (once) once(nullptr, &err);
    return;
  }
  // From here the slot owns the handler. Attaching this only after the call succeeded keeps the
  // failure path above from freeing it twice.
  sd_bus_slot_set_destroy_callback(slot, DestroyHandler<ReplyHandler>);
  sd_bus_slot_set_floating(slot, 1);  // the bus keeps the slot until the reply or its close
  sd_bus_slot_unref(slot);
}

// Must run on the bus thread. Returns 0 or a negative errno, and on failure `on_message` is freed
// without being called. sd_bus_add_match waits for the bus to answer, so the loop stands still
// until the match is in place.
int Connection::AddMatch(sd_bus* bus, const std::string& rule,
                         std::function<void(sd_bus_message*)> on_message) {
  using Handler = std::function<void(sd_bus_message*)>;
  auto* handler = new Handler(std::move(on_message));
  sd_bus_slot* slot = nullptr;
  const int r = sd_bus_add_match(
      bus, &slot, rule.c_str(),
      [](sd_bus_message* m, void* userdata, sd_bus_error*) -> int {
        (*static_cast<Handler*>(userdata))(m);
        // Zero tells sd-bus that the message is not consumed, so other matches on it still get
        // their turn.
        return 0;
      },
      handler);
  if (r < 0) {
    delete handler;
    return r;
  }
  sd_bus_slot_set_destroy_callback(slot, DestroyHandler<Handler>);
  // A floating slot belongs to the bus, and no handle is given back, so the match and whatever
  // `on_message` captured last until the connection closes.
  sd_bus_slot_set_floating(slot, 1);
  sd_bus_slot_unref(slot);
  return 0;
}

}  // namespace korvalune::platform::dbus
