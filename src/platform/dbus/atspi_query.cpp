#include "platform/dbus/atspi_query.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace korvalune::platform::atspi_detail {

namespace {

// How long a Collection call for the focused objects is waited for.
constexpr auto kCollectionWait = std::chrono::milliseconds(500);
// What a reply may list.
constexpr std::size_t kMaxChildren = 10000;
// Events read at most before a look made again: a peer that floods them cannot hold a query.
constexpr int kMaxDispatch = 1024;

}  // namespace

std::optional<std::vector<Ref>> Query::Children(const Ref& of) {
  Msg reply;
  const std::optional<bool> ahead = AnswerAhead(Ahead::kChildren, of, &reply);
  if (ahead == false ||
      (!ahead && !Call(&reply, of.bus.c_str(), of.path.c_str(), kAccessible, "GetChildren"))) {
    return std::nullopt;
  }
  return Refs(reply, of);
}

void Query::AskAhead(Ahead what, const std::vector<Ref>& refs) {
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

std::optional<std::uint32_t> Query::StatesAhead(const Ref& ref) {
  Msg reply;
  if (AnswerAhead(Ahead::kStates, ref, &reply, Take::kLook) != true) return std::nullopt;
  return ReadStates(reply);
}

std::optional<std::int32_t> Query::ChildCount(const Ref& of) {
  Msg reply;
  std::int32_t v = 0;
  const std::optional<bool> ahead = AnswerAhead(Ahead::kChildCount, of, &reply);
  if (!ahead) return IntProperty(of, kAccessible, "ChildCount");
  if (!*ahead || sd_bus_message_read(reply.m, "v", "i", &v) < 0) return std::nullopt;
  return v;
}

std::optional<std::vector<Ref>> Query::FocusedMatches(const Ref& app, bool* unanswered) {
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

std::optional<std::vector<Ref>> Query::Refs(Msg& reply, const Ref& of) {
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

std::optional<std::uint32_t> Query::States(const Ref& of) {
  Msg reply;
  const std::optional<bool> ahead = AnswerAhead(Ahead::kStates, of, &reply);
  if (ahead == false ||
      (!ahead && !Call(&reply, of.bus.c_str(), of.path.c_str(), kAccessible, "GetState"))) {
    return std::nullopt;
  }
  return ReadStates(reply);
}

std::optional<std::uint32_t> Query::ReadStates(Msg& reply) {
  const void* data = nullptr;
  std::size_t size = 0;
  if (sd_bus_message_read_array(reply.m, 'u', &data, &size) < 0) return std::nullopt;
  if (size < sizeof(std::uint32_t) || data == nullptr) return std::uint32_t{0};
  std::uint32_t first = 0;
  std::memcpy(&first, data, sizeof first);
  return first;
}

std::optional<std::set<std::string>> Query::Interfaces(const Ref& of) {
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

std::optional<std::uint32_t> Query::Role(const Ref& of) {
  Msg reply;
  std::uint32_t role = 0;
  if (!Call(&reply, of.bus.c_str(), of.path.c_str(), kAccessible, "GetRole") ||
      sd_bus_message_read(reply.m, "u", &role) < 0) {
    return std::nullopt;
  }
  return role;
}

std::optional<Ref> Query::Parent(const Ref& of) {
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

std::optional<std::int32_t> Query::Pid(const std::string& bus_name) {
  Msg reply;
  std::uint32_t pid = 0;
  if (!Call(&reply, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
            "GetConnectionUnixProcessID", "s", bus_name.c_str()) ||
      sd_bus_message_read(reply.m, "u", &pid) < 0 || pid == 0 || pid > 0x7FFFFFFF) {
    return std::nullopt;
  }
  return static_cast<std::int32_t>(pid);
}

std::optional<std::string> Query::Text(const Ref& of, std::int32_t start, std::int32_t end) {
  Msg reply;
  const char* text = nullptr;
  if (!Call(&reply, of.bus.c_str(), of.path.c_str(), kText, "GetText", "ii", start, end) ||
      sd_bus_message_read(reply.m, "s", &text) < 0) {
    return std::nullopt;
  }
  return std::string(text ? text : "");
}

std::optional<std::string> Query::StringProperty(const Ref& of, const char* iface,
                                                 const char* name) {
  Msg reply;
  const char* v = nullptr;
  if (!Call(&reply, of.bus.c_str(), of.path.c_str(), dbus::kPropertiesInterface, "Get", "ss", iface,
            name) ||
      sd_bus_message_read(reply.m, "v", "s", &v) < 0) {
    return std::nullopt;
  }
  return std::string(v ? v : "");
}

std::optional<std::int32_t> Query::IntProperty(const Ref& of, const char* iface, const char* name) {
  Msg reply;
  std::int32_t v = 0;
  if (!Call(&reply, of.bus.c_str(), of.path.c_str(), dbus::kPropertiesInterface, "Get", "ss", iface,
            name) ||
      sd_bus_message_read(reply.m, "v", "i", &v) < 0) {
    return std::nullopt;
  }
  return v;
}

std::optional<std::optional<Query::Selected>> Query::CurrentSelection(const Ref& of) {
  std::optional<std::int32_t> n = NSelections(of);
  if (!n) return std::nullopt;
  if (*n <= 0) return std::optional<Selected>();
  std::optional<std::pair<std::int32_t, std::int32_t>> sel = Selection(of);
  if (!sel) return std::nullopt;
  return Selected{std::min(sel->first, sel->second), std::max(sel->first, sel->second)};
}

std::optional<std::int32_t> Query::NSelections(const Ref& of) {
  Msg reply;
  std::int32_t n = 0;
  if (!Call(&reply, of.bus.c_str(), of.path.c_str(), kText, "GetNSelections") ||
      sd_bus_message_read(reply.m, "i", &n) < 0) {
    return std::nullopt;
  }
  return n;
}

std::optional<std::pair<std::int32_t, std::int32_t>> Query::Selection(const Ref& of) {
  Msg reply;
  std::int32_t start = 0, end = 0;
  if (!Call(&reply, of.bus.c_str(), of.path.c_str(), kText, "GetSelection", "i", 0) ||
      sd_bus_message_read(reply.m, "ii", &start, &end) < 0) {
    return std::nullopt;
  }
  return std::pair{start, end};
}

std::optional<bool> Query::LateAnswer() {
  Dispatch();
  if (pending_ && pending_->came) return pending_->yes;
  return std::nullopt;
}

bool Query::Dispatch() {
  if (lost_->load()) return false;
  bool any = false;
  for (int i = 0; i < kMaxDispatch; ++i) {
    const int r = sd_bus_process(bus_, nullptr);
    if (r <= 0) break;
    any = true;
  }
  return any;
}

int Query::OnAheadAnswer(sd_bus_message* m, void* userdata, sd_bus_error*) {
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

std::optional<bool> Query::AnswerAhead(Ahead what, const Ref& ref, Msg* reply, Take take) {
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

int Query::OnPendingAnswer(sd_bus_message* m, void* userdata, sd_bus_error*) {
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

bool IsFocused(Query& q, const Ref& ref) {
  std::optional<std::uint32_t> st = q.States(ref);
  return st && Has(*st, kStateFocused) && !Has(*st, kStateDefunct);
}

}  // namespace korvalune::platform::atspi_detail
