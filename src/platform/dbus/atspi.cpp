#include "platform/dbus/atspi.h"

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <future>
#include <map>
#include <set>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include "base/text.h"
#include "platform/dbus/accessible_text.h"

namespace korvalune::platform {

namespace {

using Clock = std::chrono::steady_clock;

constexpr const char* kRegistry = "org.a11y.atspi.Registry";
constexpr const char* kRootPath = "/org/a11y/atspi/accessible/root";
constexpr const char* kNullPath = "/org/a11y/atspi/null";
constexpr const char* kAccessible = "org.a11y.atspi.Accessible";
constexpr const char* kText = "org.a11y.atspi.Text";
constexpr const char* kEditableText = "org.a11y.atspi.EditableText";

// State bits (the first word of GetState's two).
constexpr unsigned kStateActive = 1;
constexpr unsigned kStateDefunct = 6;
constexpr unsigned kStateEditable = 7;
constexpr unsigned kStateFocused = 12;
constexpr unsigned kStateShowing = 25;
constexpr unsigned kStateManagesDescendants = 31;
constexpr std::uint32_t kRolePasswordText = 40;

// The events that name the focused object, and where they are registered.
constexpr const char* kRegistryPath = "/org/a11y/atspi/registry";
constexpr const char* kRegistryInterface = "org.a11y.atspi.Registry";
constexpr const char* kFocusEvents = "org.a11y.atspi.Event.Focus";
constexpr const char* kObjectEvents = "org.a11y.atspi.Event.Object";

// Bounds of a walk through an application's tree (the fallback when no event named the focused
// object: the focus is near the top of the active window, or the walk is not worth its time),
// and of what a reply may list.
constexpr std::size_t kMaxNodes = 300;
constexpr auto kWalkTime = std::chrono::milliseconds(200);
constexpr std::size_t kMaxDepth = 64;
constexpr std::size_t kMaxChildren = 10000;
constexpr std::size_t kMaxWindows = 256;
constexpr std::size_t kMaxElements = 64;
// Applications whose focused object is kept; past it the one heard from longest ago gives way.
constexpr std::size_t kMaxApplications = 256;
// Events read at most before a look made again: a peer that floods them cannot hold a query.
constexpr int kMaxDispatch = 1024;

struct Ref {
  std::string bus;
  std::string path;
  friend bool operator<(const Ref& a, const Ref& b) {
    return std::tie(a.bus, a.path) < std::tie(b.bus, b.path);
  }
};

bool Has(std::uint32_t states, unsigned bit) { return (states >> bit) & 1U; }

// The id of an object (never 0): a hash of its connection and path.
std::uint64_t ElementOf(std::string_view bus, std::string_view path) {
  std::uint64_t h = 0xcbf29ce484222325ULL;
  auto mix = [&](std::string_view s) {
    for (unsigned char c : s) {
      h ^= c;
      h *= 0x100000001b3ULL;
    }
  };
  mix(bus);
  mix(std::string_view("\0", 1));
  mix(path);
  return h == 0 ? 1 : h;
}

// Owns a message reference.
struct Msg {
  sd_bus_message* m = nullptr;
  Msg() = default;
  Msg(const Msg&) = delete;
  Msg& operator=(const Msg&) = delete;
  ~Msg() { sd_bus_message_unref(m); }
};

}  // namespace

// What the bus thread keeps between queries (the bus thread only, except `lost`).
struct AtspiClient::State {
  std::atomic<bool> lost{false};
  std::map<std::string, std::int32_t> pids;        // connection → its process
  // Each application's (connection's) focused object as it last named it (or a walk found it),
  // with the order it came in; at most kMaxApplications, dropped when the application leaves.
  struct Named {
    std::string path;
    std::uint64_t seq = 0;
  };
  std::map<std::string, Named> focus;
  std::uint64_t focus_seq = 0;
  // Each application's last event that named an object focused (never a walk's finding), in
  // the same order as `focus`: what the application itself said last of where its focus is.
  std::map<std::string, Named> announced;
  // Element() → the object, for the text objects found focused lately (at most kMaxElements,
  // the oldest dropped first), with the order of the focus news when it was first found, and
  // whether its chain of parents reached its application then (nothing: not known).
  struct Pinned {
    Ref ref;
    std::uint64_t seq = 0;
    std::optional<bool> in_tree;
  };
  std::map<std::uint64_t, Pinned> elements;
  std::deque<std::uint64_t> element_order;
  // Elements kept by the query running now whose chain of parents is still to be walked: once
  // its caller has the answer, before the next query (WalkNewlyPinned).
  std::vector<std::uint64_t> unwalked;
  // For each kept element, whether its application named another object focused in an event
  // since it was first found (as FocusOf weighs it), mirrored after each change for readers off
  // the bus thread that must not wait for it (an input tap).
  base::Mutex mirror_mu;
  std::map<std::uint64_t, bool> moved_on KORVALUNE_GUARDED_BY(mirror_mu);
};

namespace {

// Mirrors what the events say of each kept element (the bus thread).
void MirrorAnnounced(AtspiClient::State& s) {
  std::map<std::uint64_t, bool> moved;
  for (const auto& [id, pinned] : s.elements) {
    auto said = s.announced.find(pinned.ref.bus);
    moved[id] = said != s.announced.end() && said->second.seq > pinned.seq &&
                said->second.path != pinned.ref.path;
  }
  base::MutexLock lock(s.mirror_mu);
  s.moved_on = std::move(moved);
}

// One query on the bus thread: its calls share the deadline set when the caller asked.
class Query {
 public:
  Query(sd_bus* bus, std::atomic<bool>* lost, Clock::time_point deadline)
      : bus_(bus), lost_(lost), deadline_(deadline) {}

  // A method call; true with the reply at its first argument, false on an error, a time-out
  // or a spent deadline. After a time-out no further call is made: an application that left one
  // call unanswered is busy, and the query is made again whole, if at all.
  template <class... Args>
  bool Call(Msg* reply, const char* dest, const char* path, const char* iface, const char* member,
            const char* types = nullptr, Args... args) {
    if (timed_out_ || lost_->load()) return false;
    const auto left = deadline_ - Clock::now();
    if (left <= Clock::duration::zero()) {
      timed_out_ = true;
      return false;
    }
    const auto wait = std::min<Clock::duration>(left, kAtspiCallTimeout);
    Msg call;
    int r = sd_bus_message_new_method_call(bus_, &call.m, dest, path, iface, member);
    if (r >= 0 && types != nullptr) r = sd_bus_message_append(call.m, types, args...);
    if (r < 0) return false;
    sd_bus_error error = SD_BUS_ERROR_NULL;
    r = sd_bus_call(
        bus_, call.m,
        static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(wait).count()),
        &error, &reply->m);
    sd_bus_error_free(&error);
    if (r == -ETIMEDOUT) timed_out_ = true;
    if (r < 0) {
      if (r == -ENOTCONN || r == -ECONNRESET || r == -EPIPE || sd_bus_is_open(bus_) <= 0) {
        lost_->store(true);
      }
      return false;
    }
    return true;
  }

  std::optional<std::vector<Ref>> Children(const Ref& of) {
    Msg reply;
    if (!Call(&reply, of.bus.c_str(), of.path.c_str(), kAccessible, "GetChildren")) {
      return std::nullopt;
    }
    if (sd_bus_message_enter_container(reply.m, 'a', "(so)") < 0) return std::nullopt;
    std::vector<Ref> out;
    for (;;) {
      const char* bus = nullptr;
      const char* path = nullptr;
      const int r = sd_bus_message_read(reply.m, "(so)", &bus, &path);
      if (r < 0) return std::nullopt;
      if (r == 0) break;
      if (out.size() >= kMaxChildren) break;
      // An empty bus name means the object's own connection.
      out.push_back(Ref{bus && *bus ? bus : of.bus, path ? path : ""});
    }
    return out;
  }

  std::optional<std::uint32_t> States(const Ref& of) {
    Msg reply;
    if (!Call(&reply, of.bus.c_str(), of.path.c_str(), kAccessible, "GetState")) {
      return std::nullopt;
    }
    const void* data = nullptr;
    std::size_t size = 0;
    if (sd_bus_message_read_array(reply.m, 'u', &data, &size) < 0) return std::nullopt;
    if (size < sizeof(std::uint32_t) || data == nullptr) return std::uint32_t{0};
    std::uint32_t first = 0;
    std::memcpy(&first, data, sizeof first);
    return first;
  }

  std::optional<std::set<std::string>> Interfaces(const Ref& of) {
    Msg reply;
    if (!Call(&reply, of.bus.c_str(), of.path.c_str(), kAccessible, "GetInterfaces")) {
      return std::nullopt;
    }
    char** names = nullptr;
    if (sd_bus_message_read_strv(reply.m, &names) < 0) return std::nullopt;
    std::set<std::string> out;
    for (char** n = names; n != nullptr && *n != nullptr; ++n) {
      out.emplace(*n);
      std::free(*n);
    }
    std::free(names);
    return out;
  }

  std::optional<std::uint32_t> Role(const Ref& of) {
    Msg reply;
    std::uint32_t role = 0;
    if (!Call(&reply, of.bus.c_str(), of.path.c_str(), kAccessible, "GetRole") ||
        sd_bus_message_read(reply.m, "u", &role) < 0) {
      return std::nullopt;
    }
    return role;
  }

  // The object's parent; a path of kNullPath (or none) when it has none.
  std::optional<Ref> Parent(const Ref& of) {
    Msg reply;
    const char* bus = nullptr;
    const char* path = nullptr;
    if (!Call(&reply, of.bus.c_str(), of.path.c_str(), dbus::kPropertiesInterface, "Get", "ss",
              kAccessible, "Parent") ||
        sd_bus_message_read(reply.m, "v", "(so)", &bus, &path) < 0) {
      return std::nullopt;
    }
    return Ref{bus && *bus ? bus : of.bus, path ? path : ""};
  }

  std::optional<std::int32_t> Pid(const std::string& bus_name) {
    Msg reply;
    std::uint32_t pid = 0;
    if (!Call(&reply, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
              "GetConnectionUnixProcessID", "s", bus_name.c_str()) ||
        sd_bus_message_read(reply.m, "u", &pid) < 0 || pid == 0 || pid > 0x7FFFFFFF) {
      return std::nullopt;
    }
    return static_cast<std::int32_t>(pid);
  }

  std::optional<std::string> Text(const Ref& of, std::int32_t start, std::int32_t end) {
    Msg reply;
    const char* text = nullptr;
    if (!Call(&reply, of.bus.c_str(), of.path.c_str(), kText, "GetText", "ii", start, end) ||
        sd_bus_message_read(reply.m, "s", &text) < 0) {
      return std::nullopt;
    }
    return std::string(text ? text : "");
  }

  std::optional<std::int32_t> IntProperty(const Ref& of, const char* iface, const char* name) {
    Msg reply;
    std::int32_t v = 0;
    if (!Call(&reply, of.bus.c_str(), of.path.c_str(), dbus::kPropertiesInterface, "Get",
              "ss", iface, name) ||
        sd_bus_message_read(reply.m, "v", "i", &v) < 0) {
      return std::nullopt;
    }
    return v;
  }

  std::optional<std::int32_t> NSelections(const Ref& of) {
    Msg reply;
    std::int32_t n = 0;
    if (!Call(&reply, of.bus.c_str(), of.path.c_str(), kText, "GetNSelections") ||
        sd_bus_message_read(reply.m, "i", &n) < 0) {
      return std::nullopt;
    }
    return n;
  }

  std::optional<std::pair<std::int32_t, std::int32_t>> Selection(const Ref& of) {
    Msg reply;
    std::int32_t start = 0, end = 0;
    if (!Call(&reply, of.bus.c_str(), of.path.c_str(), kText, "GetSelection", "i", 0) ||
        sd_bus_message_read(reply.m, "ii", &start, &end) < 0) {
      return std::nullopt;
    }
    return std::pair{start, end};
  }

  // A call whose reply is one boolean; false for anything else.
  template <class... Args>
  bool CallBool(const Ref& of, const char* iface, const char* member, const char* types,
                Args... args) {
    Msg reply;
    int ok = 0;
    return Call(&reply, of.bus.c_str(), of.path.c_str(), iface, member, types, args...) &&
           sd_bus_message_read(reply.m, "b", &ok) > 0 && ok != 0;
  }

  // Whether a call got no answer in time (or the deadline passed): what the query found then
  // says nothing about the application.
  bool TimedOut() const { return timed_out_; }

  // Handles what came in meanwhile (the events that arrived while the query waited for its
  // replies), up to kMaxDispatch messages; whether there was any.
  bool Dispatch() {
    if (lost_->load()) return false;
    bool any = false;
    for (int i = 0; i < kMaxDispatch; ++i) {
      const int r = sd_bus_process(bus_, nullptr);
      if (r <= 0) break;
      any = true;
    }
    return any;
  }

 private:
  sd_bus* bus_;
  std::atomic<bool>* lost_;
  Clock::time_point deadline_;
  bool timed_out_ = false;
};

bool IsFocused(Query& q, const Ref& ref) {
  std::optional<std::uint32_t> st = q.States(ref);
  return st && Has(*st, kStateFocused) && !Has(*st, kStateDefunct);
}

// Keeps `path` as the focused object of the application on connection `app`, or, when it lost
// the focus, forgets it if it is the one kept.
void NoteFocus(AtspiClient::State& s, const std::string& app, const std::string& path,
               bool focused) {
  auto it = s.focus.find(app);
  if (!focused) {
    if (it != s.focus.end() && it->second.path == path) s.focus.erase(it);
    return;
  }
  if (it == s.focus.end() && s.focus.size() >= kMaxApplications) {
    s.focus.erase(
        std::min_element(s.focus.begin(), s.focus.end(),
                         [](const auto& a, const auto& b) { return a.second.seq < b.second.seq; }));
  }
  s.focus[app] = AtspiClient::State::Named{path, ++s.focus_seq};
}

// Whether the object's chain of parents reaches its application's root: false once an object
// on it has no parent (a page's document that left the application's tree, the object still
// answering for itself); nothing when a call failed or the chain leads elsewhere.
std::optional<bool> InApplicationTree(Query& q, const Ref& ref) {
  Ref at = ref;
  for (std::size_t depth = 0; depth < kMaxDepth; ++depth) {
    if (at.path == kRootPath) return true;
    std::optional<Ref> parent = q.Parent(at);
    if (!parent) return std::nullopt;
    if (parent->path.empty() || parent->path == kNullPath) return false;
    if (parent->bus != ref.bus) return std::nullopt;
    at = std::move(*parent);
  }
  return std::nullopt;
}

// The process of an application's connection (asked once, then kept).
std::optional<std::int32_t> PidOf(Query& q, AtspiClient::State& s, const std::string& app) {
  if (auto known = s.pids.find(app); known != s.pids.end()) return known->second;
  std::optional<std::int32_t> p = q.Pid(app);
  if (p) s.pids.emplace(app, *p);
  return p;
}

// The object an application of pid named focused last, while it still says so; a kept object
// that says otherwise is forgotten. Nothing as well when a call went unanswered (q.TimedOut()).
std::optional<Ref> NamedFocus(Query& q, AtspiClient::State& s, std::int32_t pid) {
  std::vector<Ref> named;
  for (const auto& [app, entry] : s.focus) named.push_back(Ref{app, entry.path});
  for (const Ref& ref : named) {
    std::optional<std::int32_t> p = PidOf(q, s, ref.bus);
    if (q.TimedOut()) return std::nullopt;
    if (!p || *p != pid) continue;
    if (IsFocused(q, ref)) return ref;
    if (q.TimedOut()) return std::nullopt;  // no answer: it may well still have the focus
    NoteFocus(s, ref.bus, ref.path, false);
  }
  return std::nullopt;
}

// pid's focused object found by a walk from its active window, through the objects on screen,
// within kMaxNodes objects and kWalkTime.
std::optional<Ref> WalkForFocus(Query& q, AtspiClient::State& s, std::int32_t pid) {
  const Clock::time_point until = Clock::now() + kWalkTime;
  std::optional<std::vector<Ref>> apps = q.Children(Ref{kRegistry, kRootPath});
  if (!apps) return std::nullopt;
  for (const Ref& app : *apps) {
    std::optional<std::int32_t> p = PidOf(q, s, app.bus);
    if (!p || *p != pid) continue;
    // The focus is in the active window: only that one is walked when the application marks
    // one so (a large application's other windows would cost the walk its time).
    std::optional<std::vector<Ref>> windows = q.Children(app);
    if (!windows) continue;
    std::vector<Ref> active;
    for (std::size_t i = 0; i < windows->size() && i < kMaxWindows; ++i) {
      std::optional<std::uint32_t> st = q.States((*windows)[i]);
      if (st && Has(*st, kStateActive)) active.push_back((*windows)[i]);
    }
    const std::vector<Ref>& tops = active.empty() ? *windows : active;
    // Depth first, in the order of the children, through the objects on screen.
    std::vector<std::pair<Ref, std::size_t>> stack;
    for (auto it = tops.rbegin(); it != tops.rend(); ++it) {
      if (it->bus == app.bus) stack.emplace_back(*it, 1);
    }
    std::set<Ref> seen{app};
    while (!stack.empty() && seen.size() < kMaxNodes && Clock::now() < until) {
      auto [node, depth] = std::move(stack.back());
      stack.pop_back();
      if (!seen.insert(node).second) continue;
      std::optional<std::uint32_t> st = q.States(node);
      if (!st) continue;
      if (Has(*st, kStateFocused) && !Has(*st, kStateDefunct)) return node;
      if (!Has(*st, kStateShowing)) continue;
      if (Has(*st, kStateManagesDescendants) || depth + 1 > kMaxDepth) continue;
      std::optional<std::vector<Ref>> children = q.Children(node);
      if (!children) continue;
      for (auto it = children->rbegin(); it != children->rend(); ++it) {
        // Objects of other connections (embedded processes) are not followed.
        if (it->bus == node.bus && !seen.count(*it)) stack.emplace_back(*it, depth + 1);
      }
    }
  }
  return std::nullopt;
}

// The focused object among pid's, when one of them has the focus: the one its application named
// (looked at again once the events that came in meanwhile are read, when it no longer has the
// focus), else the one a walk finds, kept as if named.
std::optional<Ref> FindFocused(Query& q, AtspiClient::State& s, std::int32_t pid) {
  q.Dispatch();
  for (int look = 0; look < 2; ++look) {
    if (std::optional<Ref> ref = NamedFocus(q, s, pid)) return ref;
    if (q.TimedOut() || !q.Dispatch()) break;
  }
  if (q.TimedOut()) return std::nullopt;
  std::optional<Ref> found = WalkForFocus(q, s, pid);
  if (found) NoteFocus(s, found->bus, found->path, true);
  return found;
}

// The text and selection, read once; nothing when a call fails or the offsets fall outside the
// text read (then *missed is set).
std::optional<FocusedText> ReadTextOnce(Query& q, const Ref& ref, bool editable, bool* missed);

// The focused object's text and selection; nothing when it offers no text, is a password
// field, or answers with offsets outside its text. The text and the selection come from
// separate calls, and a field being typed into may change between them: a read whose offsets
// miss its text is made again, a few times.
std::optional<FocusedText> ReadText(Query& q, const Ref& ref) {
  constexpr int kReads = 3;
  std::optional<std::set<std::string>> ifaces = q.Interfaces(ref);
  if (!ifaces || !ifaces->count(kText)) return std::nullopt;
  std::optional<std::uint32_t> role = q.Role(ref);
  if (!role || *role == kRolePasswordText) return std::nullopt;
  std::optional<std::uint32_t> st = q.States(ref);
  if (!st) return std::nullopt;
  const bool editable = Has(*st, kStateEditable) && ifaces->count(kEditableText) > 0;
  for (int i = 0; i < kReads; ++i) {
    bool missed = false;
    if (std::optional<FocusedText> f = ReadTextOnce(q, ref, editable, &missed)) {
      f->editable_state = Has(*st, kStateEditable);
      return f;
    }
    if (!missed) break;
  }
  return std::nullopt;
}

std::optional<FocusedText> ReadTextOnce(Query& q, const Ref& ref, bool editable, bool* missed) {
  std::optional<std::string> text = q.Text(ref, 0, -1);
  if (!text) return std::nullopt;
  std::optional<std::int32_t> n = q.NSelections(ref);
  if (!n) return std::nullopt;
  std::int64_t start = 0, end = 0;
  if (*n > 0) {
    auto sel = q.Selection(ref);
    if (!sel) return std::nullopt;
    start = std::min(sel->first, sel->second);
    end = std::max(sel->first, sel->second);
  } else {
    std::optional<std::int32_t> caret = q.IntProperty(ref, kText, "CaretOffset");
    if (!caret) return std::nullopt;
    start = end = *caret;
  }
  AccessibleText field = FieldTextOf(*text);
  std::optional<std::size_t> from = FieldOffsetOf(field, start);
  std::optional<std::size_t> to = FieldOffsetOf(field, end);
  if (!from || !to) {
    *missed = true;
    return std::nullopt;
  }
  FocusedText f;
  f.bus_name = ref.bus;
  f.path = ref.path;
  f.editable = editable;
  f.value = std::move(field.value);
  f.added = std::move(field.added);
  f.sel_location = *from;
  f.sel_length = *to - *from;
  return f;
}

}  // namespace

std::uint64_t FocusedText::Element() const { return ElementOf(bus_name, path); }

std::optional<std::string> FindAccessibilityBusAddress() {
  std::optional<std::string> address;
  if (const char* env = std::getenv("AT_SPI_BUS_ADDRESS"); env != nullptr && *env != '\0') {
    address = env;
  }
  sd_bus* bus = nullptr;
  if (sd_bus_open_user(&bus) < 0) return address;
  // One bound for the whole lookup rather than one per call: the bus may start the launcher
  // for the first call, which on a busy login takes longer than an answer should.
  const Clock::time_point deadline = Clock::now() + kAtspiQueryTimeout;
  auto call = [&](sd_bus_message** reply, const char* iface, const char* member,
                  auto&&... append) {
    const auto left = deadline - Clock::now();
    if (left <= Clock::duration::zero()) return false;
    const auto timeout = static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::microseconds>(left).count());
    sd_bus_message* m = nullptr;
    int r = sd_bus_message_new_method_call(bus, &m, "org.a11y.Bus", "/org/a11y/bus", iface,
                                           member);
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
  int enabled = 1;
  if (call(&reply, dbus::kPropertiesInterface, "Get", "ss", "org.a11y.Status",
           "IsEnabled")) {
    if (sd_bus_message_read(reply, "v", "b", &enabled) < 0) enabled = 1;
  }
  reply = sd_bus_message_unref(reply);
  if (!enabled) {
    call(&reply, dbus::kPropertiesInterface, "Set", "ssv", "org.a11y.Status",
         "IsEnabled", "b", 1);
    reply = sd_bus_message_unref(reply);
  }
  if (!address && call(&reply, "org.a11y.Bus", "GetAddress")) {
    const char* a = nullptr;
    if (sd_bus_message_read(reply, "s", &a) > 0 && a != nullptr && *a != '\0') address = a;
  }
  sd_bus_message_unref(reply);
  sd_bus_flush_close_unref(bus);
  return address;
}

namespace {

// An application's event that names an object focused or no longer focused (the bus thread).
int OnFocusEvent(sd_bus_message* m, void* userdata, sd_bus_error*) {
  AtspiClient::State& s = **static_cast<std::shared_ptr<AtspiClient::State>*>(userdata);
  const char* sender = sd_bus_message_get_sender(m);
  const char* path = sd_bus_message_get_path(m);
  // Only an application's own connection names its objects.
  if (sender == nullptr || sender[0] != ':' || path == nullptr) return 0;
  bool focused = true;
  if (sd_bus_message_is_signal(m, kObjectEvents, "StateChanged") > 0) {
    const char* state = nullptr;
    std::int32_t now = 0;
    if (sd_bus_message_read(m, "si", &state, &now) < 0 || state == nullptr ||
        std::strcmp(state, "focused") != 0) {
      return 0;
    }
    focused = now != 0;
  } else if (sd_bus_message_is_signal(m, kFocusEvents, "Focus") <= 0) {
    return 0;
  }
  NoteFocus(s, sender, path, focused);
  // An object the application then says lost the focus is no longer its word on where the
  // focus is (a window of it that went to the back and came forward again).
  if (!focused) {
    if (auto said = s.announced.find(sender);
        said != s.announced.end() && said->second.path == path) {
      s.announced.erase(said);
    }
  } else {
    if (!s.announced.contains(sender) && s.announced.size() >= kMaxApplications) {
      s.announced.erase(std::min_element(
          s.announced.begin(), s.announced.end(),
          [](const auto& a, const auto& b) { return a.second.seq < b.second.seq; }));
    }
    s.announced[sender] = AtspiClient::State::Named{path, s.focus_seq};
  }
  MirrorAnnounced(s);
  return 0;
}

// A connection that left the bus: what was kept of its application goes (the bus thread).
int OnNameOwnerChanged(sd_bus_message* m, void* userdata, sd_bus_error*) {
  AtspiClient::State& s = **static_cast<std::shared_ptr<AtspiClient::State>*>(userdata);
  const char* name = nullptr;
  const char* old_owner = nullptr;
  const char* new_owner = nullptr;
  if (sd_bus_message_read(m, "sss", &name, &old_owner, &new_owner) < 0 || name == nullptr ||
      new_owner == nullptr || *new_owner != '\0') {
    return 0;
  }
  s.focus.erase(name);
  s.announced.erase(name);
  s.pids.erase(name);
  MirrorAnnounced(s);
  return 0;
}

// Adds a match whose messages go to `handler` with the state, without waiting for the bus's
// answer; the state stays with the match until the connection closes.
void AddStateMatch(sd_bus* bus, const char* rule, sd_bus_message_handler_t handler,
                   const std::shared_ptr<AtspiClient::State>& state) {
  auto* held = new std::shared_ptr<AtspiClient::State>(state);
  sd_bus_slot* slot = nullptr;
  if (sd_bus_add_match_async(bus, &slot, rule, handler, nullptr, held) < 0) {
    delete held;
    return;
  }
  sd_bus_slot_set_destroy_callback(
      slot, [](void* p) { delete static_cast<std::shared_ptr<AtspiClient::State>*>(p); });
  sd_bus_slot_set_floating(slot, 1);
  sd_bus_slot_unref(slot);
}

// Follows the focus as the applications announce it: the matches for their focus events and
// for connections leaving, then the events registered with the registry (applications send
// them only while someone listens). Nothing is waited for (the bus thread).
void FollowFocus(sd_bus* bus, const std::shared_ptr<AtspiClient::State>& state) {
  AddStateMatch(bus, "type='signal',interface='org.a11y.atspi.Event.Focus',member='Focus'",
                OnFocusEvent, state);
  AddStateMatch(bus,
                "type='signal',interface='org.a11y.atspi.Event.Object',member='StateChanged',"
                "arg0='focused'",
                OnFocusEvent, state);
  AddStateMatch(bus,
                "type='signal',sender='org.freedesktop.DBus',interface='org.freedesktop.DBus',"
                "member='NameOwnerChanged',arg2=''",
                OnNameOwnerChanged, state);
  const auto timeout = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::microseconds>(kAtspiCallTimeout).count());
  for (const char* event : {"focus:", "object:state-changed:focused"}) {
    dbus::Connection::Call(
        bus, kRegistry, kRegistryPath, kRegistryInterface, "RegisterEvent",
        [event](sd_bus_message* call) { return sd_bus_message_append(call, "s", event); },
        [](sd_bus_message*, const dbus::CallError*) {}, timeout);
  }
}

// Whether each element the last query kept is in its application's tree, asked after its
// caller has the answer (a press's capture does not wait for the walk up a page's tree) and
// before any other query runs on this thread, so every later look at the element knows it.
void WalkNewlyPinned(sd_bus* bus, AtspiClient::State& s) {
  if (s.unwalked.empty()) return;
  Query q(bus, &s.lost, Clock::now() + kAtspiQueryTimeout);
  for (const std::uint64_t id : std::exchange(s.unwalked, {})) {
    if (auto it = s.elements.find(id); it != s.elements.end()) {
      it->second.in_tree = InApplicationTree(q, it->second.ref);
    }
  }
}

}  // namespace

std::unique_ptr<AtspiClient> AtspiClient::Connect(const std::string& address) {
  base::Result<std::unique_ptr<dbus::Connection>> conn =
      dbus::Connection::OpenAddress(address, "atspi");
  if (!conn) return nullptr;
  auto state = std::make_shared<State>();
  (*conn)->Post([state](sd_bus* bus) { FollowFocus(bus, state); });
  return std::unique_ptr<AtspiClient>(new AtspiClient(std::move(*conn), std::move(state)));
}

AtspiClient::AtspiClient(std::unique_ptr<dbus::Connection> conn, std::shared_ptr<State> state)
    : conn_(std::move(conn)), state_(std::move(state)) {}

AtspiClient::~AtspiClient() = default;

template <class T, class F>
std::optional<T> AtspiClient::OnBus(F fn, bool* timed_out) {
  if (timed_out != nullptr) *timed_out = false;
  if (state_->lost.load()) return std::nullopt;
  // The bound counts from here: time spent queued behind other queries is part of it.
  const Clock::time_point deadline = Clock::now() + kAtspiQueryTimeout;
  using Outcome = std::pair<std::optional<T>, bool>;  // the answer, and whether it timed out
  auto done = std::make_shared<std::promise<Outcome>>();
  std::future<Outcome> result = done->get_future();
  conn_->Post([done, fn = std::move(fn), state = state_, deadline](sd_bus* bus) mutable {
    Query q(bus, &state->lost, deadline);
    std::optional<T> answer = fn(q, *state);
    done->set_value(Outcome(std::move(answer), q.TimedOut()));
    WalkNewlyPinned(bus, *state);
  });
  // The query stops its calls at the deadline; the margin covers handing the result back.
  constexpr auto kMargin = std::chrono::milliseconds(100);
  if (result.wait_until(deadline + kMargin) != std::future_status::ready) {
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

template <class T, class F>
std::optional<T> AtspiClient::Patiently(const F& fn, const AtspiPatience& patience) {
  // An attempt that timed out took its call's time; one that came back sooner (queued behind a
  // query that spent the deadline) is not made again at once.
  constexpr auto kLeastBetween = std::chrono::milliseconds(50);
  const Clock::time_point until = Clock::now() + kAtspiPatience;
  for (;;) {
    const Clock::time_point started = Clock::now();
    bool timed_out = false;
    std::optional<T> answer = OnBus<T>(F(fn), &timed_out);
    if (!timed_out || !patience || Clock::now() >= until || !patience()) return answer;
    std::this_thread::sleep_until(std::min(until, started + kLeastBetween));
  }
}

bool AtspiClient::Lost() const { return state_->lost.load(); }

bool AtspiClient::Answers() {
  return OnBus<bool>([](Query& q, State&) {
           return q.Children(Ref{kRegistry, kRootPath}).has_value();
         }).value_or(false);
}

namespace {

// Keeps an object by its id, for calls that address it later; its id. An object kept for the
// first time notes where the focus news stand, and whether it is in its application's tree is
// asked once the query has answered (WalkNewlyPinned).
std::uint64_t Remember(Query&, AtspiClient::State& s, const Ref& ref) {
  const std::uint64_t id = ElementOf(ref.bus, ref.path);
  if (s.elements.contains(id)) return id;
  AtspiClient::State::Pinned& pinned = s.elements[id];
  pinned.ref = ref;
  pinned.seq = s.focus_seq;
  s.unwalked.push_back(id);
  s.element_order.push_back(id);
  if (s.element_order.size() > kMaxElements) {
    s.elements.erase(s.element_order.front());
    s.element_order.pop_front();
  }
  MirrorAnnounced(s);
  return id;
}
void Remember(Query& q, AtspiClient::State& s, const FocusedText& f) {
  Remember(q, s, Ref{f.bus_name, f.path});
}

// The object of a remembered element while it says it holds the focus.
std::optional<Ref> FocusedElement(Query& q, AtspiClient::State& s, std::uint64_t element) {
  auto it = s.elements.find(element);
  if (it == s.elements.end() || !IsFocused(q, it->second.ref)) return std::nullopt;
  return it->second.ref;
}

}  // namespace

std::uint64_t AtspiClient::FocusedObject(std::int32_t pid, const AtspiPatience& patience) {
  if (pid <= 0) return 0;
  auto query = [pid](Query& q, State& s) -> std::optional<std::uint64_t> {
    std::optional<Ref> ref = FindFocused(q, s, pid);
    if (!ref) return std::nullopt;
    return Remember(q, s, *ref);
  };
  return Patiently<std::uint64_t>(query, patience).value_or(0);
}

std::optional<FocusedText> AtspiClient::Focused(std::int32_t pid, const AtspiPatience& patience) {
  if (pid <= 0) return std::nullopt;
  auto query = [pid](Query& q, State& s) -> std::optional<FocusedText> {
    std::optional<Ref> ref = FindFocused(q, s, pid);
    if (!ref) return std::nullopt;
    std::optional<FocusedText> f = ReadText(q, *ref);
    if (f) Remember(q, s, *f);
    return f;
  };
  return Patiently<FocusedText>(query, patience);
}

std::optional<FocusedText> AtspiClient::Text(std::uint64_t element, const AtspiPatience& patience) {
  if (element == 0) return std::nullopt;
  auto query = [element](Query& q, State& s) -> std::optional<FocusedText> {
    std::optional<Ref> ref = FocusedElement(q, s, element);
    if (!ref) return std::nullopt;
    return ReadText(q, *ref);
  };
  return Patiently<FocusedText>(query, patience);
}

bool AtspiClient::HoldsFocus(std::uint64_t element, const AtspiPatience& patience) {
  if (element == 0) return false;
  auto query = [element](Query& q, State& s) { return FocusedElement(q, s, element).has_value(); };
  return Patiently<bool>(query, patience).value_or(false);
}

std::optional<ElementFocus> AtspiClient::FocusOf(std::uint64_t element,
                                                 const AtspiPatience& patience) {
  if (element == 0) return std::nullopt;
  auto query = [element](Query& q, State& s) -> std::optional<ElementFocus> {
    // The events that came in meanwhile first: the application may have said more since.
    q.Dispatch();
    auto it = s.elements.find(element);
    if (it == s.elements.end()) return std::nullopt;
    const State::Pinned pinned = it->second;
    ElementFocus out;
    out.says_focused = IsFocused(q, pinned.ref);
    if (q.TimedOut()) return std::nullopt;
    if (auto said = s.announced.find(pinned.ref.bus); said != s.announced.end()) {
      out.other_announced_since =
          said->second.seq > pinned.seq && said->second.path != pinned.ref.path;
    }
    if (out.says_focused && !out.other_announced_since && pinned.in_tree.value_or(false)) {
      out.left_tree = InApplicationTree(q, pinned.ref) == std::optional<bool>(false);
      if (q.TimedOut()) return std::nullopt;
    }
    return out;
  };
  return Patiently<ElementFocus>(query, patience);
}

std::optional<ElementFocus> AtspiClient::AnnouncedFocusOf(std::uint64_t element) const {
  base::MutexLock lock(state_->mirror_mu);
  auto it = state_->moved_on.find(element);
  if (it == state_->moved_on.end()) return std::nullopt;
  // The object's own answer is not asked: taken as still saying so.
  ElementFocus known;
  known.says_focused = true;
  known.other_announced_since = it->second;
  return known;
}

bool AtspiClient::FocusedIsPassword(std::int32_t pid, const AtspiPatience& patience) {
  if (pid <= 0) return false;
  auto query = [pid](Query& q, State& s) {
    std::optional<Ref> ref = FindFocused(q, s, pid);
    if (!ref) return false;
    std::optional<std::uint32_t> role = q.Role(*ref);
    return role && *role == kRolePasswordText;
  };
  return Patiently<bool>(query, patience).value_or(false);
}

bool AtspiClient::SetSelection(std::int32_t pid, std::uint64_t element, std::size_t location,
                               std::size_t length, const AtspiPatience& patience) {
  if (pid <= 0) return false;
  auto query = [=](Query& q, State& s) {
    std::optional<Ref> ref = element != 0 ? FocusedElement(q, s, element) : FindFocused(q, s, pid);
    if (!ref) return false;
    std::optional<FocusedText> f = ReadText(q, *ref);
    if (!f || !f->editable) return false;
    const AccessibleText field{std::move(f->value), std::move(f->added)};
    std::optional<std::int64_t> start = ReportedOffsetOf(field, location);
    std::optional<std::int64_t> end = ReportedOffsetOf(field, location + length);
    if (!start || !end || *end > INT32_MAX) return false;
    const auto s32 = static_cast<std::int32_t>(*start);
    const auto e32 = static_cast<std::int32_t>(*end);
    std::optional<std::int32_t> n = q.NSelections(*ref);
    if (!n) return false;
    if (length == 0) {
      if (*n > 0) q.CallBool(*ref, kText, "RemoveSelection", "i", 0);
      return q.CallBool(*ref, kText, "SetCaretOffset", "i", s32);
    }
    if (*n > 0) return q.CallBool(*ref, kText, "SetSelection", "iii", 0, s32, e32);
    return q.CallBool(*ref, kText, "AddSelection", "ii", s32, e32);
  };
  return Patiently<bool>(query, patience).value_or(false);
}

std::optional<std::string> AtspiClient::SelectedText(std::int32_t pid) {
  if (pid <= 0) return std::nullopt;
  return OnBus<std::string>([pid](Query& q, State& s) -> std::optional<std::string> {
    std::optional<Ref> ref = FindFocused(q, s, pid);
    if (!ref) return std::nullopt;
    std::optional<FocusedText> f = ReadText(q, *ref);
    if (!f) return std::nullopt;
    if (f->sel_length == 0) return std::string();
    const std::u16string sel = f->value.substr(f->sel_location, f->sel_length);
    return base::DecodeUTF16(sel);
  });
}

}  // namespace korvalune::platform
