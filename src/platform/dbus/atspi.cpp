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
constexpr const char* kCollection = "org.a11y.atspi.Collection";
constexpr const char* kApplication = "org.a11y.atspi.Application";

// State bits (the first word of GetState's two).
constexpr unsigned kStateActive = 1;
constexpr unsigned kStateDefunct = 6;
constexpr unsigned kStateEditable = 7;
constexpr unsigned kStateFocusable = 11;
constexpr unsigned kStateFocused = 12;
constexpr unsigned kStateShowing = 25;
constexpr unsigned kStateVisible = 30;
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
constexpr std::size_t kMaxNodes = 1000;
constexpr auto kWalkTime = std::chrono::milliseconds(1000);
constexpr std::size_t kMaxThoroughNodes = 5000;
constexpr auto kThoroughWalkTime = std::chrono::milliseconds(1500);
// How long a Collection call for the focused objects is waited for.
constexpr auto kCollectionWait = std::chrono::milliseconds(500);
// An object that manages its descendants is walked into while it has at most this many children.
constexpr std::size_t kMaxManagedChildren = 256;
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
  friend bool operator==(const Ref&, const Ref&) = default;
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
  std::map<std::string, std::int32_t> pids;     // connection → its process
  std::map<std::string, bool> collection;       // connection → whether it offers Collection
  std::map<std::string, std::string> toolkits;  // connection → its toolkit's name
  // Each application's (connection's) focused object as it last named it (or a walk found it),
  // with the order it came in; at most kMaxApplications, dropped when the application leaves.
  struct Named {
    std::string path;
    std::uint64_t seq = 0;
  };
  std::map<std::string, Named> focus;
  std::uint64_t focus_seq = 0;
  // Each application's last event that named an object focused (never a walk's finding), in
  // the same order as `focus`: what the application itself said last of where its focus is,
  // and what the bus thread learned of that object as the news came (WeighNews): its role, and
  // whether its chain of parents reached its application then and the window it is in.
  struct News {
    std::string path;
    std::uint64_t seq = 0;
    bool weighed = false;
    std::optional<std::uint32_t> role;
    std::optional<bool> in_tree;
    std::optional<Ref> window;
  };
  std::map<std::string, News> announced;
  // The connection whose thread this state lives on (set before any event can come): the news
  // are weighed in a task posted to it, once the events that came with them are read.
  dbus::Connection* conn = nullptr;
  bool weigh_posted = false;
  // Element() → the object, for the text objects found focused lately (at most kMaxElements,
  // the oldest dropped first), with the order of the focus news when it was first found (or of
  // the news FocusOf last found not to move its focus), and whether its chain of parents
  // reached its application then (nothing: not known).
  struct Pinned {
    Ref ref;
    std::uint64_t seq = 0;
    std::optional<bool> in_tree;
    std::optional<Ref> window;  // the window it was in then
    std::optional<std::uint32_t> role;  // its role then, for when it no longer answers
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
  ~Query() { sd_bus_slot_unref(pending_slot_); }  // an answer still out is no longer asked
  Query(const Query&) = delete;
  Query& operator=(const Query&) = delete;

  // A method call; true with the reply at its first argument, false on an error, a time-out
  // or a spent deadline. After a time-out no further call is made: an application that left one
  // call unanswered is busy, and the query is made again whole, if at all.
  template <class... Args>
  bool Call(Msg* reply, const char* dest, const char* path, const char* iface, const char* member,
            const char* types = nullptr, Args... args) {
    return CallWithin(kAtspiCallTimeout, nullptr, reply, dest, path, iface, member, types, args...);
  }

  // Call, waiting at most `bound`. A call left unanswered for `bound` (before the deadline) sets
  // *unanswered, where given, in place of the query's time-out: what the application did is
  // then read back.
  template <class... Args>
  bool CallWithin(Clock::duration bound, bool* unanswered, Msg* reply, const char* dest,
                  const char* path, const char* iface, const char* member, const char* types,
                  Args... args) {
    if (timed_out_ || lost_->load()) return false;
    const auto left = deadline_ - Clock::now();
    if (left <= Clock::duration::zero()) {
      timed_out_ = out_of_time_ = true;
      return false;
    }
    const bool own_bound = unanswered != nullptr && bound < left;
    const auto wait = std::min<Clock::duration>(left, bound);
    Msg call;
    int r = sd_bus_message_new_method_call(bus_, &call.m, dest, path, iface, member);
    if (r >= 0 && types != nullptr) r = sd_bus_message_append(call.m, types, args...);
    if (r < 0) return false;
    sd_bus_error error = SD_BUS_ERROR_NULL;
    r = sd_bus_call(bus_, call.m,
                    static_cast<std::uint64_t>(
                        std::chrono::duration_cast<std::chrono::microseconds>(wait).count()),
                    &error, &reply->m);
    sd_bus_error_free(&error);
    if (r == -ETIMEDOUT) {
      if (own_bound) {
        *unanswered = true;
      } else {
        timed_out_ = true;
        out_of_time_ = out_of_time_ || left < bound;
      }
    }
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
    const std::optional<bool> ahead = AnswerAhead(Ahead::kChildren, of, &reply);
    if (ahead == false ||
        (!ahead && !Call(&reply, of.bus.c_str(), of.path.c_str(), kAccessible, "GetChildren"))) {
      return std::nullopt;
    }
    return Refs(reply, of);
  }

  // What a walk asks of each object it looks at, asked of many objects at once (AskAhead): one
  // turn through the bus, the application and back for the lot, where each call alone takes a
  // turn of its own; on a busy machine every turn waits for three processes to be given the
  // processor, and a walk of a large tree spent its bound on those waits. The calls of the
  // query that follow take the answers from here (each once: a large answer is not kept).
  enum class Ahead { kStates, kChildren, kChildCount };
  // Sends `what` to each of `refs` not asked yet, then waits for every answer, each within one
  // call's bound of the one before (an application answers in order, so the calls wait as they
  // would one after another): an answer missing then is a time-out, as a call's would be.
  void AskAhead(Ahead what, const std::vector<Ref>& refs) {
    if (refs.empty() || timed_out_ || lost_->load()) return;
    const Clock::time_point now = Clock::now();
    if (now >= deadline_) {
      timed_out_ = out_of_time_ = true;
      return;
    }
    const auto usec_until_deadline = static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::microseconds>(deadline_ - now).count());
    std::vector<const AheadCall*> sent;
    for (const Ref& ref : refs) {
      auto key = std::pair(what, ref);
      if (ahead_.contains(key)) continue;
      Msg call;
      int r = 0;
      if (what == Ahead::kChildCount) {
        r = sd_bus_message_new_method_call(bus_, &call.m, ref.bus.c_str(), ref.path.c_str(),
                                           dbus::kPropertiesInterface, "Get");
        if (r >= 0) r = sd_bus_message_append(call.m, "ss", kAccessible, "ChildCount");
      } else {
        r = sd_bus_message_new_method_call(bus_, &call.m, ref.bus.c_str(), ref.path.c_str(),
                                           kAccessible,
                                           what == Ahead::kStates ? "GetState" : "GetChildren");
      }
      if (r < 0) continue;
      auto pending = std::make_unique<AheadCall>();
      if (sd_bus_call_async(bus_, &pending->slot, call.m, &Query::OnAheadAnswer, pending.get(),
                            usec_until_deadline) < 0) {
        continue;
      }
      sent.push_back(pending.get());
      ahead_.emplace(std::move(key), std::move(pending));
    }
    const auto answered = [&] {
      return static_cast<std::size_t>(
          std::count_if(sent.begin(), sent.end(), [](const AheadCall* c) { return c->came; }));
    };
    std::size_t came = answered();
    Clock::time_point until = std::min(deadline_, now + kAtspiCallTimeout);
    while (came < sent.size()) {
      const int r = sd_bus_process(bus_, nullptr);
      if (r < 0) {
        lost_->store(true);
        return;
      }
      const Clock::time_point at = Clock::now();
      if (const std::size_t now_came = answered(); now_came > came) {
        came = now_came;
        until = std::min(deadline_, at + kAtspiCallTimeout);
        continue;
      }
      if (at >= until) break;
      if (r > 0) continue;
      sd_bus_wait(bus_,
                  static_cast<std::uint64_t>(
                      std::chrono::duration_cast<std::chrono::microseconds>(until - at).count()));
    }
    if (came < sent.size()) {
      timed_out_ = true;
      out_of_time_ = out_of_time_ || until >= deadline_;
    }
  }
  // The states of `ref` as asked ahead, left for States to take; nothing when not asked, not
  // answered or refused.
  std::optional<std::uint32_t> StatesAhead(const Ref& ref) {
    Msg reply;
    if (AnswerAhead(Ahead::kStates, ref, &reply, Take::kLook) != true) return std::nullopt;
    return ReadStates(reply);
  }
  // The number of children of `ref` (ChildCount), as asked ahead where it was.
  std::optional<std::int32_t> ChildCount(const Ref& of) {
    Msg reply;
    std::int32_t v = 0;
    const std::optional<bool> ahead = AnswerAhead(Ahead::kChildCount, of, &reply);
    if (!ahead) return IntProperty(of, kAccessible, "ChildCount");
    if (!*ahead || sd_bus_message_read(reply.m, "v", "i", &v) < 0) return std::nullopt;
    return v;
  }

  // The objects in state FOCUSED under `app` (its root), by one Collection.GetMatches call, in
  // the order of the tree; nothing when the call failed, with *unanswered set when the
  // application left it unanswered for kCollectionWait.
  std::optional<std::vector<Ref>> FocusedMatches(const Ref& app, bool* unanswered) {
    // The match rule: every state of the set (FOCUSED), and any attributes, roles and
    // interfaces (empty sets, matched as "all"); no inversion. Then the order of the tree, at
    // most kMaxMatches, and the children of a match searched too (a focused window's panel holds
    // the focused paragraph).
    constexpr std::int32_t kMatchAll = 1;
    constexpr std::uint32_t kSortCanonical = 1;
    constexpr std::int32_t kMaxMatches = 32;
    Msg reply;
    if (!CallWithin(kCollectionWait, unanswered, &reply, app.bus.c_str(), app.path.c_str(),
                    kCollection, "GetMatches", "(aiia{ss}iaiiasib)uib", 2U,
                    std::int32_t{1} << kStateFocused, std::int32_t{0}, kMatchAll, 0U, kMatchAll, 0U,
                    kMatchAll, 0U, kMatchAll, 0, kSortCanonical, kMaxMatches, 1)) {
      return std::nullopt;
    }
    return Refs(reply, app);
  }

  // A reply's list of objects (a(so)); an empty connection name is `of`'s own.
  static std::optional<std::vector<Ref>> Refs(Msg& reply, const Ref& of) {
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
    const std::optional<bool> ahead = AnswerAhead(Ahead::kStates, of, &reply);
    if (ahead == false ||
        (!ahead && !Call(&reply, of.bus.c_str(), of.path.c_str(), kAccessible, "GetState"))) {
      return std::nullopt;
    }
    return ReadStates(reply);
  }

  // The first word of a GetState reply.
  static std::optional<std::uint32_t> ReadStates(Msg& reply) {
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

  std::optional<std::string> StringProperty(const Ref& of, const char* iface, const char* name) {
    Msg reply;
    const char* v = nullptr;
    if (!Call(&reply, of.bus.c_str(), of.path.c_str(), dbus::kPropertiesInterface, "Get", "ss",
              iface, name) ||
        sd_bus_message_read(reply.m, "v", "s", &v) < 0) {
      return std::nullopt;
    }
    return std::string(v ? v : "");
  }

  std::optional<std::int32_t> IntProperty(const Ref& of, const char* iface, const char* name) {
    Msg reply;
    std::int32_t v = 0;
    if (!Call(&reply, of.bus.c_str(), of.path.c_str(), dbus::kPropertiesInterface, "Get", "ss",
              iface, name) ||
        sd_bus_message_read(reply.m, "v", "i", &v) < 0) {
      return std::nullopt;
    }
    return v;
  }

  // The selection (its two ends in the application's offsets, ordered), or nothing selected.
  struct Selected {
    std::int32_t start = 0, end = 0;
    bool operator==(const Selected&) const = default;
  };
  std::optional<std::optional<Selected>> CurrentSelection(const Ref& of) {
    std::optional<std::int32_t> n = NSelections(of);
    if (!n) return std::nullopt;
    if (*n <= 0) return std::optional<Selected>();
    std::optional<std::pair<std::int32_t, std::int32_t>> sel = Selection(of);
    if (!sel) return std::nullopt;
    return Selected{std::min(sel->first, sel->second), std::max(sel->first, sel->second)};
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

  // A call whose reply is one boolean, its answer waited for kAtspiSelectionWait: true or false
  // as answered (false for an error), nothing when none came by then. An answer that comes
  // later is kept for LateAnswer.
  template <class... Args>
  std::optional<bool> SelectionCall(const Ref& of, const char* member, const char* types,
                                    Args... args) {
    if (timed_out_ || lost_->load()) return false;
    const Clock::time_point now = Clock::now();
    if (now >= deadline_) {
      timed_out_ = true;
      return false;
    }
    Msg call;
    int r = sd_bus_message_new_method_call(bus_, &call.m, of.bus.c_str(), of.path.c_str(), kText,
                                           member);
    if (r >= 0) r = sd_bus_message_append(call.m, types, args...);
    if (r < 0) return false;
    pending_slot_ =
        sd_bus_slot_unref(pending_slot_);  // an earlier call's answer is no longer asked
    pending_ = std::make_unique<PendingAnswer>();
    const auto bound = std::min<Clock::duration>(deadline_ - now, kAtspiCallTimeout);
    r = sd_bus_call_async(
        bus_, &pending_slot_, call.m, &Query::OnPendingAnswer, pending_.get(),
        static_cast<std::uint64_t>(
            std::chrono::duration_cast<std::chrono::microseconds>(bound).count()));
    if (r < 0) return false;
    const Clock::time_point until = std::min(deadline_, now + kAtspiSelectionWait);
    while (!pending_->came) {
      r = sd_bus_process(bus_, nullptr);
      if (r < 0) {
        lost_->store(true);
        return false;
      }
      if (r > 0) continue;
      const Clock::time_point at = Clock::now();
      if (at >= until) break;
      sd_bus_wait(bus_,
                  static_cast<std::uint64_t>(
                      std::chrono::duration_cast<std::chrono::microseconds>(until - at).count()));
    }
    if (pending_->came) return pending_->yes;
    if (Clock::now() >= deadline_) timed_out_ = true;
    return std::nullopt;
  }

  // The answer to the last SelectionCall that came after its wait, looked for once the calls
  // made since are answered (an application answers in order); nothing when none came.
  std::optional<bool> LateAnswer() {
    Dispatch();
    if (pending_ && pending_->came) return pending_->yes;
    return std::nullopt;
  }

  // Whether a call got no answer in time (or the deadline passed): what the query found then
  // says nothing about the application.
  bool TimedOut() const { return timed_out_; }
  // Whether it was the query's deadline that ran out, not a call's own bound: the application
  // answered every call it was asked in time, and the query was out of time for more (a long
  // walk, a query that waited behind others).
  bool OutOfTime() const { return out_of_time_; }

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
  // A call asked ahead and its answer (an error reply too), once it came.
  struct AheadCall {
    sd_bus_slot* slot = nullptr;
    bool came = false;
    sd_bus_message* reply = nullptr;
    AheadCall() = default;
    AheadCall(const AheadCall&) = delete;
    AheadCall& operator=(const AheadCall&) = delete;
    ~AheadCall() {
      sd_bus_slot_unref(slot);  // an answer still out is no longer asked
      sd_bus_message_unref(reply);
    }
  };
  static int OnAheadAnswer(sd_bus_message* m, void* userdata, sd_bus_error*) {
    auto* call = static_cast<AheadCall*>(userdata);
    // No answer in the call's bound reads as one made up by the library: still none.
    if (sd_bus_message_is_method_error(m, SD_BUS_ERROR_NO_REPLY) > 0 ||
        sd_bus_message_is_method_error(m, SD_BUS_ERROR_TIMEOUT) > 0) {
      return 0;
    }
    call->came = true;
    call->reply = sd_bus_message_ref(m);
    return 0;
  }
  // The answer to `what` of `ref` asked ahead, taken (else only looked at, with kLook): true
  // when it came and is no error (*reply then holds it, at its first argument), false when it
  // is an error, nothing when it was not asked or did not come (a call is made then, which
  // fails at once where the query has timed out).
  enum class Take { kTake, kLook };
  std::optional<bool> AnswerAhead(Ahead what, const Ref& ref, Msg* reply, Take take = Take::kTake) {
    auto it = ahead_.find(std::pair(what, ref));
    if (it == ahead_.end() || !it->second->came) return std::nullopt;
    sd_bus_message* m = sd_bus_message_ref(it->second->reply);
    if (take == Take::kTake) ahead_.erase(it);
    Msg held;
    held.m = m;
    if (sd_bus_message_is_method_error(m, nullptr) > 0) return false;
    if (sd_bus_message_rewind(m, 1) < 0) return false;
    reply->m = std::exchange(held.m, nullptr);
    return true;
  }

  // What came back for the last SelectionCall.
  struct PendingAnswer {
    bool came = false;
    bool yes = false;
  };
  static int OnPendingAnswer(sd_bus_message* m, void* userdata, sd_bus_error*) {
    auto* answer = static_cast<PendingAnswer*>(userdata);
    // No answer in the call's bound reads as one made up by the library: still none.
    if (sd_bus_message_is_method_error(m, SD_BUS_ERROR_NO_REPLY) > 0 ||
        sd_bus_message_is_method_error(m, SD_BUS_ERROR_TIMEOUT) > 0) {
      return 0;
    }
    int ok = 0;
    answer->came = true;
    answer->yes = sd_bus_message_is_method_error(m, nullptr) <= 0 &&
                  sd_bus_message_read(m, "b", &ok) > 0 && ok != 0;
    return 0;
  }

  sd_bus* bus_;
  std::atomic<bool>* lost_;
  Clock::time_point deadline_;
  bool timed_out_ = false;
  bool out_of_time_ = false;
  std::unique_ptr<PendingAnswer> pending_;
  std::map<std::pair<Ahead, Ref>, std::unique_ptr<AheadCall>> ahead_;
  sd_bus_slot* pending_slot_ = nullptr;  // unref'd by the destructor, before pending_ goes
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

// Where an object's chain of parents leads: whether it reaches its application's root (false
// once an object on it has no parent: a page's document that left the application's tree, the
// object still answering for itself; nothing when a call failed or the chain leads elsewhere),
// and the window it is in (the root's child on the chain) when it does.
struct Chain {
  std::optional<bool> in_tree;
  std::optional<Ref> window;
};
Chain WalkUp(Query& q, const Ref& ref) {
  Ref at = ref;
  for (std::size_t depth = 0; depth < kMaxDepth; ++depth) {
    if (at.path == kRootPath) return Chain{true, std::nullopt};
    std::optional<Ref> parent = q.Parent(at);
    if (!parent) return {};
    if (parent->path.empty() || parent->path == kNullPath) return Chain{false, std::nullopt};
    if (parent->bus != ref.bus) return {};
    if (parent->path == kRootPath) return Chain{true, std::move(at)};
    at = std::move(*parent);
  }
  return {};
}

std::optional<bool> InApplicationTree(Query& q, const Ref& ref) { return WalkUp(q, ref).in_tree; }

// A look at an object its application named focused: its states (nothing: gone, or no answer)
// and, where it says it is focused, where its chain of parents leads.
struct NamedLook {
  std::optional<std::uint32_t> states;
  Chain chain;
};
NamedLook LookAtNamed(Query& q, const Ref& named) {
  NamedLook look;
  look.states = q.States(named);
  if (look.states && Has(*look.states, kStateFocused) && !Has(*look.states, kStateDefunct)) {
    look.chain = WalkUp(q, named);
  }
  return look;
}

// Whether the object `look` saw, named focused by its application after another was pinned,
// still stands for where the application's keys go: it says it has the focus, is still in the
// application's tree, and is not in another window of the application that is without the
// keyboard while `window`, the pinned object's, has it (ACTIVE). An editor's list of
// suggestions names its entry focused beside the view that keeps the keys, and, once closed,
// its entry is gone without a word that the view has the focus again. Nothing when a call went
// unanswered.
std::optional<bool> StillNamedFocused(Query& q, const NamedLook& look,
                                      const std::optional<Ref>& window) {
  if (q.TimedOut()) return std::nullopt;
  if (!look.states) return false;  // gone
  if (!Has(*look.states, kStateFocused) || Has(*look.states, kStateDefunct)) return false;
  const Chain& chain = look.chain;
  if (chain.in_tree == false) return false;
  if (!window || !chain.window || *chain.window == *window) return true;
  const std::optional<std::uint32_t> theirs = q.States(*chain.window);
  const std::optional<std::uint32_t> ours = q.States(*window);
  if (q.TimedOut()) return std::nullopt;
  return !(theirs && ours && !Has(*theirs, kStateActive) && Has(*ours, kStateActive));
}

// The process of an application's connection (asked once, then kept).
std::optional<std::int32_t> PidOf(Query& q, AtspiClient::State& s, const std::string& app) {
  if (auto known = s.pids.find(app); known != s.pids.end()) return known->second;
  std::optional<std::int32_t> p = q.Pid(app);
  if (p) s.pids.emplace(app, *p);
  return p;
}

// The name of the toolkit of an application's connection (asked once, then kept); empty when
// it gives none.
std::string ToolkitOf(Query& q, AtspiClient::State& s, const std::string& app) {
  if (auto known = s.toolkits.find(app); known != s.toolkits.end()) return known->second;
  std::optional<std::string> name =
      q.StringProperty(Ref{app, kRootPath}, kApplication, "ToolkitName");
  if (!name) return {};
  if (s.toolkits.size() < kMaxApplications) s.toolkits.emplace(app, *name);
  return *name;
}

// What a look for the focus makes of an object its application named focused that leaves the
// question whether it still is unanswered (a busy application): nothing (the look, timed out,
// is made again where its caller is patient), or the object, at its application's word (for
// what the news told of it: whether it is a password field).
enum class Unconfirmed { kNothing, kAtItsWord };

// The object an application of pid named focused last, while it still says so; a kept object
// that says otherwise is forgotten. One that leaves the question unanswered as `unconfirmed`
// says (the query has timed out either way: q.TimedOut()).
std::optional<Ref> NamedFocus(Query& q, AtspiClient::State& s, std::int32_t pid,
                              Unconfirmed unconfirmed) {
  std::vector<Ref> named;
  for (const auto& [app, entry] : s.focus) named.push_back(Ref{app, entry.path});
  for (const Ref& ref : named) {
    std::optional<std::int32_t> p = PidOf(q, s, ref.bus);
    if (q.TimedOut()) return std::nullopt;
    if (!p || *p != pid) continue;
    if (IsFocused(q, ref)) return ref;
    if (q.TimedOut()) {
      if (unconfirmed == Unconfirmed::kAtItsWord) return ref;
      return std::nullopt;  // no answer: it may well still have the focus
    }
    NoteFocus(s, ref.bus, ref.path, false);
  }
  return std::nullopt;
}

// How far a walk goes: the objects it looks at and its time.
struct WalkBounds {
  std::size_t nodes;
  Clock::duration time;
};
// A look made at a press: the focus is near the top of the active window, or the walk is not
// worth its time.
constexpr WalkBounds kWalk{kMaxNodes, kWalkTime};
// A look that must not give up early (whether the focus is on a password field).
constexpr WalkBounds kThoroughWalk{kMaxThoroughNodes, kThoroughWalkTime};

// What a search for the focused object found: the object (nothing: none says FOCUSED), whether
// it offers text, and whether the search saw all it had to (false: a walk that ran out of its
// bound, an application that left a call unanswered or a registry that did not list the
// applications).
struct FocusSearch {
  std::optional<Ref> ref;
  bool text = false;
  bool complete = true;
};

// Picks the focused object among those in state FOCUSED: an application may say it of more
// than one (Qt of the containers and buttons whose focus goes to the focused widget, LibreOffice
// of the window's panel around the focused paragraph, a browser of the field of a tab no longer
// shown). The first with text that is SHOWING, else the first with text (GTK 4 leaves SHOWING
// off), else the first that takes the focus, else the first. A walk, which goes only through
// objects shown or visible, takes the first with text.
class FocusPicker {
 public:
  explicit FocusPicker(bool any_text) : any_text_(any_text) {}
  // Looks at an object in state `states`; true when it is the one: no other need be looked at.
  bool Offer(Query& q, const Ref& ref, std::uint32_t states) {
    if (!Has(states, kStateFocused) || Has(states, kStateDefunct)) return false;
    std::optional<std::set<std::string>> ifaces = q.Interfaces(ref);
    if (ifaces && ifaces->count(kText)) {
      if (any_text_ || Has(states, kStateShowing)) {
        shown_text_ = ref;
        return true;
      }
      if (!text_) text_ = ref;
      return false;
    }
    if (!first_) first_ = ref;
    if (!focusable_ && Has(states, kStateFocusable)) focusable_ = ref;
    return false;
  }
  FocusSearch Result(bool complete) const {
    FocusSearch out;
    out.ref = shown_text_ ? shown_text_ : text_ ? text_ : focusable_ ? focusable_ : first_;
    out.text = shown_text_ || text_;
    out.complete = complete;
    return out;
  }

 private:
  const bool any_text_;
  std::optional<Ref> shown_text_, text_, first_, focusable_;
};

// Whether an application's root offers Collection (asked once, then kept).
bool OffersCollection(Query& q, AtspiClient::State& s, const Ref& app) {
  if (auto known = s.collection.find(app.bus); known != s.collection.end()) return known->second;
  std::optional<std::set<std::string>> ifaces = q.Interfaces(app);
  if (!ifaces) return false;
  const bool offers = ifaces->count(kCollection) > 0;
  if (s.collection.size() < kMaxApplications) s.collection.emplace(app.bus, offers);
  return offers;
}

// The focused object of one application by the objects its Collection matches in state
// FOCUSED; nothing when the call failed (the walk is made instead). The application goes through
// its whole tree for the call, every child of an object that manages its descendants included
// (a spreadsheet's cells, up to 65,536 of each object in GTK's bridge): one that leaves the call
// unanswered for kCollectionWait is not asked by Collection again.
std::optional<FocusSearch> MatchFocused(Query& q, AtspiClient::State& s, const Ref& app) {
  bool unanswered = false;
  std::optional<std::vector<Ref>> matches = q.FocusedMatches(app, &unanswered);
  if (unanswered) s.collection[app.bus] = false;
  if (!matches) return std::nullopt;
  FocusPicker picker(/*any_text=*/false);
  for (const Ref& ref : *matches) {
    if (ref.bus != app.bus) continue;
    std::optional<std::uint32_t> st = q.States(ref);
    if (st && picker.Offer(q, ref, *st)) break;
    if (q.TimedOut()) break;
  }
  return picker.Result(!q.TimedOut());
}

// Whether a walk goes into the children of an object in state `st` at `depth`: it is shown or
// visible and not too deep (an object that manages its descendants needs its child count too).
bool WalkEnters(std::uint32_t st, std::size_t depth) {
  return (Has(st, kStateShowing) || Has(st, kStateVisible)) && depth + 1 <= kMaxDepth;
}

// Asks ahead, at once, what the walk will ask of the objects it takes next (from the top of its
// stack, those not looked ahead at yet, at most kLookAhead and `budget`; added to *looked):
// their states, then the child count of those that manage their descendants, then the
// children of those it will enter.
void LookAhead(Query& q, const std::vector<std::pair<Ref, std::size_t>>& stack,
               const std::set<Ref>& seen, std::size_t budget, std::set<Ref>* looked) {
  constexpr std::size_t kLookAhead = 64;
  const std::size_t want = std::min(kLookAhead, budget);
  std::vector<std::pair<Ref, std::size_t>> next;
  std::size_t scanned = 0;
  for (auto it = stack.rbegin(); it != stack.rend() && next.size() < want && scanned < 4 * want;
       ++it, ++scanned) {
    if (seen.contains(it->first)) continue;
    if (looked->insert(it->first).second) next.push_back(*it);
  }
  std::vector<Ref> refs;
  for (const auto& [ref, depth] : next) refs.push_back(ref);
  q.AskAhead(Query::Ahead::kStates, refs);
  std::vector<Ref> counted, entered;
  for (const auto& [ref, depth] : next) {
    const std::optional<std::uint32_t> st = q.StatesAhead(ref);
    if (!st || !WalkEnters(*st, depth)) continue;
    (Has(*st, kStateManagesDescendants) ? counted : entered).push_back(ref);
  }
  q.AskAhead(Query::Ahead::kChildCount, counted);
  for (const Ref& ref : counted) {
    const std::optional<std::int32_t> n = q.ChildCount(ref);
    if (n && *n >= 0 && static_cast<std::size_t>(*n) <= kMaxManagedChildren) entered.push_back(ref);
  }
  q.AskAhead(Query::Ahead::kChildren, entered);
}

// The focused object of one application found by a walk from its active window (every window
// when none is marked so), depth first in the order of the children, through the objects shown
// or visible (GTK 4 says SHOWING of its windows alone) and into an object that manages its
// descendants while it has at most kMaxManagedChildren (LibreOffice's document and its
// paragraphs; not a spreadsheet's cells), within `bounds`. A walk that passed such an object
// without entering it is not complete: the focus may be inside.
FocusSearch WalkForFocus(Query& q, const Ref& app, const WalkBounds& bounds) {
  const Clock::time_point until = Clock::now() + bounds.time;
  FocusSearch none;
  // The focus is in the active window: only that one is walked when the application marks
  // one so (a large application's other windows would cost the walk its time).
  std::optional<std::vector<Ref>> windows = q.Children(app);
  if (!windows) {
    none.complete = !q.TimedOut();
    return none;
  }
  std::vector<Ref> active;
  q.AskAhead(
      Query::Ahead::kStates,
      std::vector<Ref>(windows->begin(), windows->begin() + static_cast<std::ptrdiff_t>(std::min(
                                                                windows->size(), kMaxWindows))));
  for (std::size_t i = 0; i < windows->size() && i < kMaxWindows; ++i) {
    std::optional<std::uint32_t> st = q.States((*windows)[i]);
    if (st && Has(*st, kStateActive)) active.push_back((*windows)[i]);
  }
  const std::vector<Ref>& tops = active.empty() ? *windows : active;
  std::vector<std::pair<Ref, std::size_t>> stack;
  for (auto it = tops.rbegin(); it != tops.rend(); ++it) {
    if (it->bus == app.bus) stack.emplace_back(*it, 1);
  }
  std::set<Ref> seen{app};
  std::set<Ref> looked;  // what was asked ahead
  FocusPicker picker(/*any_text=*/true);
  bool passed_by = false;  // an object that manages its descendants was not entered
  while (!stack.empty()) {
    if (seen.size() >= bounds.nodes || Clock::now() >= until || q.TimedOut()) {
      return picker.Result(false);
    }
    if (!seen.contains(stack.back().first) && !looked.contains(stack.back().first)) {
      LookAhead(q, stack, seen, bounds.nodes - seen.size(), &looked);
    }
    auto [node, depth] = std::move(stack.back());
    stack.pop_back();
    if (!seen.insert(node).second) continue;
    std::optional<std::uint32_t> st = q.States(node);
    if (!st) continue;
    if (picker.Offer(q, node, *st)) return picker.Result(true);
    if (!WalkEnters(*st, depth)) continue;
    if (Has(*st, kStateManagesDescendants)) {
      std::optional<std::int32_t> n = q.ChildCount(node);
      if (!n || *n < 0 || static_cast<std::size_t>(*n) > kMaxManagedChildren) {
        passed_by = true;
        continue;
      }
    }
    std::optional<std::vector<Ref>> children = q.Children(node);
    if (!children) continue;
    for (auto it = children->rbegin(); it != children->rend(); ++it) {
      // Objects of other connections (embedded processes) are not followed.
      if (it->bus == node.bus && !seen.count(*it)) stack.emplace_back(*it, depth + 1);
    }
  }
  return picker.Result(!q.TimedOut() && !passed_by);
}

// The focused object among pid's, when one of them has the focus: the one its application named
// (looked at again once the events that came in meanwhile are read, when it no longer has the
// focus), else the one its Collection matches or a walk finds within `bounds`, kept as if named
// when it offers text or the search was complete (a container a cut-short walk met first is
// not: the next look searches again). A named object that leaves its focus unanswered counts as
// `unconfirmed` says.
FocusSearch SearchFocused(Query& q, AtspiClient::State& s, std::int32_t pid,
                          const WalkBounds& bounds,
                          Unconfirmed unconfirmed = Unconfirmed::kNothing) {
  FocusSearch out;
  q.Dispatch();
  for (int look = 0; look < 2; ++look) {
    if (std::optional<Ref> ref = NamedFocus(q, s, pid, unconfirmed)) {
      out.ref = std::move(ref);
      return out;
    }
    if (q.TimedOut() || !q.Dispatch()) break;
  }
  std::optional<std::vector<Ref>> apps;
  if (!q.TimedOut()) apps = q.Children(Ref{kRegistry, kRootPath});
  if (!apps) {
    out.complete = false;
    return out;
  }
  for (const Ref& app : *apps) {
    std::optional<std::int32_t> p = PidOf(q, s, app.bus);
    if (q.TimedOut()) break;
    if (!p || *p != pid) continue;
    std::optional<FocusSearch> found;
    if (OffersCollection(q, s, app)) found = MatchFocused(q, s, app);
    if (!found && !q.TimedOut()) found = WalkForFocus(q, app, bounds);
    if (!found) break;
    if (found->ref) {
      if (found->text || found->complete) NoteFocus(s, found->ref->bus, found->ref->path, true);
      return *found;
    }
    out.complete = out.complete && found->complete;
  }
  if (q.TimedOut()) out.complete = false;
  return out;
}

std::optional<Ref> FindFocused(Query& q, AtspiClient::State& s, std::int32_t pid) {
  return SearchFocused(q, s, pid, kWalk).ref;
}

// The text and selection, read once; nothing when a call fails or the offsets fall outside the
// text read (then *missed is set).
std::optional<FocusedText> ReadTextOnce(Query& q, const Ref& ref, bool editable, bool* missed);

// The focused object's text and selection; nothing when it offers no text, is a password
// field, or answers with offsets outside its text. The text and the selection come from
// separate calls, and a field being typed into may change between them: a read whose offsets
// miss its text is made again, a few times.
std::optional<FocusedText> ReadText(Query& q, AtspiClient::State& s, const Ref& ref) {
  constexpr int kReads = 3;
  std::optional<std::set<std::string>> ifaces = q.Interfaces(ref);
  if (!ifaces || !ifaces->count(kText)) return std::nullopt;
  std::optional<std::uint32_t> role = q.Role(ref);
  if (!role || *role == kRolePasswordText) return std::nullopt;
  std::optional<std::uint32_t> st = q.States(ref);
  if (!st) return std::nullopt;
  // A field takes text: EDITABLE with EditableText; in Qt, EDITABLE alone (KWrite's view offers
  // no EditableText, and its offsets and selection calls agree). Chromium's entries offer no
  // EditableText either and are left alone: their AddSelection counts UTF-16 units while their
  // text, count and selection read in code points.
  bool editable = Has(*st, kStateEditable) && ifaces->count(kEditableText) > 0;
  if (!editable && Has(*st, kStateEditable) && ToolkitOf(q, s, ref.bus) == "Qt") editable = true;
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
  // The unit of the application's offsets, where it matters: a text with a character outside
  // the BMP (a four-byte sequence) counts differently in the two. An application that gives no
  // count is taken to count code points, as AT-SPI says.
  OffsetUnit unit = OffsetUnit::kCodePoints;
  if (std::any_of(text->begin(), text->end(),
                  [](char c) { return static_cast<unsigned char>(c) >= 0xF0; })) {
    if (std::optional<std::int32_t> count = q.IntProperty(ref, kText, "CharacterCount")) {
      std::optional<OffsetUnit> counted = UnitOfCount(*text, *count);
      if (!counted) {
        *missed = true;  // the text changed between the two reads
        return std::nullopt;
      }
      unit = *counted;
    } else if (q.TimedOut()) {
      return std::nullopt;
    }
  }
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
  AccessibleText field = FieldTextOf(*text, unit);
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
  f.unit = unit;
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
  int enabled = 1;
  if (call(&reply, dbus::kPropertiesInterface, "Get", "ss", "org.a11y.Status", "IsEnabled")) {
    if (sd_bus_message_read(reply, "v", "b", &enabled) < 0) enabled = 1;
  }
  reply = sd_bus_message_unref(reply);
  if (!enabled) {
    call(&reply, dbus::kPropertiesInterface, "Set", "ssv", "org.a11y.Status", "IsEnabled", "b", 1);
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

void WeighNews(sd_bus* bus, AtspiClient::State& s);

// An application's event that names an object focused or no longer focused (the bus thread).
// An object named is weighed once the events that came with it are read (WeighNews), and the
// mirror follows then; a loss is mirrored at once.
int OnFocusEvent(sd_bus_message* m, void* userdata, sd_bus_error*) {
  const std::shared_ptr<AtspiClient::State>& held =
      *static_cast<std::shared_ptr<AtspiClient::State>*>(userdata);
  AtspiClient::State& s = *held;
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
    AtspiClient::State::News news;
    news.path = path;
    news.seq = s.focus_seq;
    s.announced[sender] = std::move(news);
    if (!s.weigh_posted && s.conn != nullptr) {
      s.weigh_posted = true;
      s.conn->Post([held](sd_bus* bus) { WeighNews(bus, *held); });
    }
    return 0;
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
  s.collection.erase(name);
  s.toolkits.erase(name);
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

// What the bus thread learns of each object an application names focused, as the news come
// rather than at a check that may find the application busy: its role (whether it is a password
// field) and the window it is in; and, for each object pinned before in that application that
// still says it has the focus, whether the one named now takes the keys from it
// (StillNamedFocused). News found not to move a pinned object's focus are weighed for it (as
// FocusOf weighs them), and the mirror that readers off this thread read (an input tap) says so
// from then on: a key of the user's into a field whose editor named its list of completions
// counts at once. Only each application's last news are weighed, once the events that came
// with them are read; news left unanswered stand as they are, for FocusOf to weigh.
void WeighNews(sd_bus* bus, AtspiClient::State& s) {
  Query q(bus, &s.lost, Clock::now() + kAtspiQueryTimeout);
  q.Dispatch();
  s.weigh_posted = false;  // news read from here on are weighed by a task of their own
  for (auto& [app, news] : s.announced) {
    if (news.weighed) continue;
    news.weighed = true;
    const Ref named{app, news.path};
    news.role = q.Role(named);
    const NamedLook look = LookAtNamed(q, named);
    news.in_tree = look.chain.in_tree;
    news.window = look.chain.window;
    for (auto& [id, pinned] : s.elements) {
      if (q.TimedOut()) break;
      if (pinned.ref.bus != app || pinned.seq >= news.seq || pinned.ref.path == news.path) continue;
      if (!IsFocused(q, pinned.ref)) continue;  // its own answer says the focus moved
      if (StillNamedFocused(q, look, pinned.window) == false) pinned.seq = news.seq;
    }
    if (q.TimedOut()) break;
  }
  MirrorAnnounced(s);
}

// Whether each element the last query kept is in its application's tree, and its role, asked
// after its caller has the answer (a press's capture does not wait for the walk up a page's
// tree) and before any other query runs on this thread, so every later look at the element
// knows it. An element its application named is known from its news where they were weighed.
void WalkNewlyPinned(sd_bus* bus, AtspiClient::State& s) {
  if (s.unwalked.empty()) return;
  Query q(bus, &s.lost, Clock::now() + kAtspiQueryTimeout);
  for (const std::uint64_t id : std::exchange(s.unwalked, {})) {
    auto it = s.elements.find(id);
    if (it == s.elements.end()) continue;
    AtspiClient::State::Pinned& pinned = it->second;
    auto said = s.announced.find(pinned.ref.bus);
    if (said != s.announced.end() && said->second.weighed && said->second.path == pinned.ref.path &&
        said->second.in_tree) {
      pinned.in_tree = said->second.in_tree;
      pinned.window = said->second.window;
      pinned.role = said->second.role;
      continue;
    }
    Chain chain = WalkUp(q, pinned.ref);
    pinned.in_tree = chain.in_tree;
    pinned.window = std::move(chain.window);
    pinned.role = q.Role(pinned.ref);
  }
}

}  // namespace

std::unique_ptr<AtspiClient> AtspiClient::Connect(const std::string& address) {
  base::Result<std::unique_ptr<dbus::Connection>> conn =
      dbus::Connection::OpenAddress(address, "atspi");
  if (!conn) return nullptr;
  auto state = std::make_shared<State>();
  state->conn = conn->get();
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
std::optional<T> AtspiClient::Patiently(const F& fn, const AtspiPatience& patience,
                                        std::int32_t pid) {
  // An attempt that timed out took its call's time; one that came back sooner (queued behind a
  // query that spent the deadline) is not made again at once.
  constexpr auto kLeastBetween = std::chrono::milliseconds(50);
  // A stalled process is asked again once it has not been asked about for this long.
  constexpr auto kForgetStalled = std::chrono::seconds(30);
  // Whether there is nothing to wait for: no patience, or one that no longer holds.
  const auto hopeless = [&] { return !patience || !patience(); };
  bool stalled = false;
  if (pid > 0) {
    base::MutexLock lock(stalled_mu_);
    if (auto it = stalled_.find(pid); it != stalled_.end()) {
      if (Clock::now() - it->second < kForgetStalled) {
        stalled = true;
      } else {
        stalled_.erase(it);
      }
    }
  }
  if (stalled && hopeless()) {
    base::MutexLock lock(stalled_mu_);
    stalled_[pid] = Clock::now();
    return std::nullopt;
  }
  const Clock::time_point until = Clock::now() + kAtspiPatience;
  for (;;) {
    const Clock::time_point started = Clock::now();
    bool timed_out = false;
    std::optional<T> answer = OnBus<T>(F(fn), &timed_out);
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
    if (Clock::now() >= until) return answer;
    std::this_thread::sleep_until(std::min(until, started + kLeastBetween));
  }
}

bool AtspiClient::Lost() const { return state_->lost.load(); }

bool AtspiClient::Answers() {
  return OnBus<bool>([](Query& q, State&) {
           return q.Children(Ref{kRegistry, kRootPath}).has_value();
         })
      .value_or(false);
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

// The role the bus thread learned of an object before (as its application named it, or when it
// was pinned), for when it does not answer now; nothing when none was learned.
std::optional<std::uint32_t> KnownRole(const AtspiClient::State& s, const Ref& ref) {
  if (auto said = s.announced.find(ref.bus);
      said != s.announced.end() && said->second.path == ref.path && said->second.role) {
    return said->second.role;
  }
  if (auto pinned = s.elements.find(ElementOf(ref.bus, ref.path)); pinned != s.elements.end()) {
    return pinned->second.role;
  }
  return std::nullopt;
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
  return Patiently<std::uint64_t>(query, patience, pid).value_or(0);
}

std::optional<FocusedText> AtspiClient::Focused(std::int32_t pid, const AtspiPatience& patience) {
  if (pid <= 0) return std::nullopt;
  auto query = [pid](Query& q, State& s) -> std::optional<FocusedText> {
    std::optional<Ref> ref = FindFocused(q, s, pid);
    if (!ref) return std::nullopt;
    std::optional<FocusedText> f = ReadText(q, s, *ref);
    if (f) Remember(q, s, *f);
    return f;
  };
  return Patiently<FocusedText>(query, patience, pid);
}

std::optional<FocusedText> AtspiClient::Text(std::uint64_t element, const AtspiPatience& patience,
                                             std::int32_t pid) {
  if (element == 0) return std::nullopt;
  auto query = [element](Query& q, State& s) -> std::optional<FocusedText> {
    std::optional<Ref> ref = FocusedElement(q, s, element);
    if (!ref) return std::nullopt;
    return ReadText(q, s, *ref);
  };
  return Patiently<FocusedText>(query, patience, pid);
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
      if (out.other_announced_since && out.says_focused) {
        const std::optional<bool> still = StillNamedFocused(
            q, LookAtNamed(q, Ref{pinned.ref.bus, said->second.path}), pinned.window);
        if (!still) return std::nullopt;
        out.other_announced_since = *still;
        if (!*still) {
          // The news up to this one are weighed: the readers of the mirror (an input tap) no
          // longer take the focus for moved either, until the application names another.
          if (auto kept = s.elements.find(element); kept != s.elements.end()) {
            kept->second.seq = said->second.seq;
          }
          MirrorAnnounced(s);
        }
      }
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

AtspiClient::Secrecy AtspiClient::FocusedSecrecy(std::int32_t pid, std::uint64_t element,
                                                 const AtspiPatience& patience) {
  if (pid <= 0) return Secrecy::kNotSecret;
  auto query = [pid, element](Query& q, State& s) -> std::optional<Secrecy> {
    // Where it could not be told: a call the application left unanswered is no answer (made
    // again while patient, else typed into: its keys wait for it); a query that ran out of its
    // own time, every call answered, could not tell.
    const auto untold = [&q]() -> std::optional<Secrecy> {
      if (q.TimedOut() && !q.OutOfTime()) return std::nullopt;
      return Secrecy::kCannotTell;
    };
    const auto of_role = [](std::uint32_t role) {
      return role == kRolePasswordText ? Secrecy::kSecret : Secrecy::kNotSecret;
    };
    // A pinned object's own role decides, whatever its application named focused since (a list
    // of suggestions beside a password field names its entry while the keys go to the field).
    if (auto pinned = s.elements.find(element); element != 0 && pinned != s.elements.end()) {
      std::optional<std::uint32_t> role = q.Role(pinned->second.ref);
      // No answer now (a busy application, an object gone): its role when it was pinned.
      if (!role) role = pinned->second.role;
      if (role) return of_role(*role);
      // An object gone, or no longer focused, takes no keys: the check of the target says so.
      if (!q.TimedOut() && !IsFocused(q, pinned->second.ref) && !q.TimedOut()) {
        return Secrecy::kNotSecret;
      }
      return untold();
    }
    // Where no event named the focus, a walk must not give up early: a thorough one at once
    // (a walk stops at the first text object it finds focused, so a field near the top costs
    // the same, and a field further down is not walked to twice).
    // A named object whose application is too busy to confirm it is taken at its word: what
    // the news told of its role decides.
    const FocusSearch found = SearchFocused(q, s, pid, kThoroughWalk, Unconfirmed::kAtItsWord);
    if (!found.ref) {
      if (q.TimedOut()) return untold();
      return found.complete ? Secrecy::kNotSecret : Secrecy::kCannotTell;
    }
    if (!found.text && !found.complete) return untold();
    std::optional<std::uint32_t> role = q.Role(*found.ref);
    if (!role) role = KnownRole(s, *found.ref);
    return role ? of_role(*role) : untold();
  };
  return Patiently<Secrecy>(query, patience, pid).value_or(Secrecy::kUnanswered);
}

bool AtspiClient::SetSelection(std::int32_t pid, std::uint64_t element, std::size_t location,
                               std::size_t length, const AtspiPatience& patience) {
  if (pid <= 0) return false;
  auto query = [=](Query& q, State& s) -> std::optional<bool> {
    std::optional<Ref> ref = element != 0 ? FocusedElement(q, s, element) : FindFocused(q, s, pid);
    if (!ref) return false;
    std::optional<FocusedText> f = ReadText(q, s, *ref);
    if (!f || !f->editable) return false;
    const AccessibleText field{std::move(f->value), std::move(f->added), f->unit};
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
    const Query::Selected wanted{s32, e32};
    // Where no answer came in the short wait, the object read back says whether it holds the
    // selection asked for, and an answer that came meanwhile counts too (a browser says yes and
    // applies it in its page a moment later). Nothing when the read-back went unanswered (the
    // query has timed out).
    auto decided = [&](std::optional<bool> answer) -> std::optional<bool> {
      if (answer) return answer;
      std::optional<std::optional<Query::Selected>> now = q.CurrentSelection(*ref);
      if (!now) return std::nullopt;
      if (q.LateAnswer() == true) return true;
      return *now == wanted;
    };
    if (*n > 0) {
      const std::optional<bool> answer =
          decided(q.SelectionCall(*ref, "SetSelection", "iii", 0, s32, e32));
      if (!answer || q.TimedOut()) return false;
      if (*answer == false) {
        // Refused, or unanswered and not taken.
        return false;
      }
      // A yes may still be a selection dropped to its end (GTK 4): the object says.
      std::optional<std::optional<Query::Selected>> now = q.CurrentSelection(*ref);
      if (!now) return false;
      if (*now == wanted || now->has_value()) return true;
      // Nothing selected any more: made again below, as where nothing was selected.
    }
    const std::optional<bool> answer =
        decided(q.SelectionCall(*ref, "AddSelection", "ii", s32, e32));
    return answer.value_or(false);
  };
  return Patiently<bool>(query, patience, pid).value_or(false);
}

std::optional<std::string> AtspiClient::SelectedText(std::int32_t pid) {
  if (pid <= 0) return std::nullopt;
  return OnBus<std::string>([pid](Query& q, State& s) -> std::optional<std::string> {
    std::optional<Ref> ref = FindFocused(q, s, pid);
    if (!ref) return std::nullopt;
    std::optional<FocusedText> f = ReadText(q, s, *ref);
    if (!f) return std::nullopt;
    if (f->sel_length == 0) return std::string();
    const std::u16string sel = f->value.substr(f->sel_location, f->sel_length);
    return base::DecodeUTF16(sel);
  });
}

}  // namespace korvalune::platform
