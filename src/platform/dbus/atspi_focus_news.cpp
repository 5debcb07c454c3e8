// The focus as the applications announce it: the events that name an object focused (or no
// longer focused), what the bus thread learns of each named object as the news come, and the
// objects kept by id (Element()) with what the news say of their focus since.
#include <algorithm>
#include <cstring>
#include <set>
#include <utility>

#include "platform/dbus/atspi_internal.h"

namespace korvalune::platform::atspi_detail {

namespace {

// The events that name the focused object, and where they are registered.
constexpr const char* kRegistryPath = "/org/a11y/atspi/registry";
constexpr const char* kRegistryInterface = "org.a11y.atspi.Registry";
constexpr const char* kFocusEvents = "org.a11y.atspi.Event.Focus";
constexpr const char* kObjectEvents = "org.a11y.atspi.Event.Object";
// Objects kept by id at most (State::elements); past it the oldest gives way.
constexpr std::size_t kMaxElements = 64;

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

}  // namespace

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

Chain WalkUp(Query& q, const Ref& ref) {
  Ref at = ref;
  for (std::size_t depth = 0; depth < kMaxDepth; ++depth) {
    if (at.path == kRootPath) return Chain{true, std::nullopt};
    std::optional<Ref> parent = q.Parent(at);
    if (!parent) return {};
    if (parent->path.empty() || parent->path == kNullPath) return Chain{false, std::nullopt};
    // An object the application put right under the desktop (a popup panel of Thunderbird's) is
    // a window of its own.
    if (parent->bus != ref.bus && parent->path == kRootPath) return Chain{true, std::move(at)};
    if (parent->bus != ref.bus) return {};
    if (parent->path == kRootPath) return Chain{true, std::move(at)};
    at = std::move(*parent);
  }
  return {};
}

namespace {

std::optional<bool> InApplicationTree(Query& q, const Ref& ref) { return WalkUp(q, ref).in_tree; }

// A look at an object its application named focused, of `role` where known: its states
// (nothing: gone, or no answer) and, where it says it is focused, where its chain of parents
// leads and whether it is an item that takes no typing (TakesNoTyping).
struct NamedLook {
  std::optional<std::uint32_t> states;
  Chain chain;
  bool item = false;
};
NamedLook LookAtNamed(Query& q, const Ref& named, std::optional<std::uint32_t> role) {
  NamedLook look;
  look.states = q.States(named);
  if (look.states && Has(*look.states, kStateFocused) && !Has(*look.states, kStateDefunct)) {
    look.chain = WalkUp(q, named);
    if (role && ItemRole(*role)) {
      const std::optional<std::set<std::string>> ifaces = q.Interfaces(named);
      look.item = ifaces && TakesNoTyping(*role, *ifaces);
    }
  }
  return look;
}

// Whether the object `look` saw, named focused by its application after another was pinned,
// still stands for where the application's keys go: it says it has the focus, is still in the
// application's tree, is not in another of the application's own windows (a frame or a dialog:
// the desktop tells which of those has the keyboard), and is not in another window of it (a
// popup) that is without the keyboard while `window`, the pinned object's, has it (ACTIVE). An
// editor's list of suggestions names its entry focused beside the view that keeps the keys, and,
// once closed, its entry is gone without a word that the view has the focus again. An item that
// takes no typing named in the pinned object's own window does not take the keys from it while it
// still takes typing there (Kate's side panel's cells, named focused as its view keeps the keys).
// Nothing when a call went unanswered.
std::optional<bool> StillNamedFocused(Query& q, const NamedLook& look, const Ref& pinned,
                                      const std::optional<Ref>& window) {
  if (q.TimedOut()) return std::nullopt;
  if (!look.states) return false;  // gone
  if (!Has(*look.states, kStateFocused) || Has(*look.states, kStateDefunct)) return false;
  const Chain& chain = look.chain;
  if (chain.in_tree == false) return false;
  if (!window || !chain.window) return true;
  if (*chain.window == *window) {
    if (!look.item) return true;
    const std::optional<bool> typed_into = TakesTyping(q, pinned);
    if (!typed_into) return std::nullopt;
    return !*typed_into;
  }
  // Another of the application's own windows (a frame, a dialog) is a top-level window of the
  // desktop, which tells where the keys go among those: a target's window is checked in front
  // with the keyboard before its object's focus is asked. Whatever that window's states say
  // (Thunderbird leaves a compose window ACTIVE for seconds after another came to the front, and
  // the one in front reads no states meanwhile), it is not where the keys go. A popup (a list of
  // suggestions, a menu, a panel) may take them while the window stays in front: its ACTIVE
  // state tells.
  const std::optional<std::uint32_t> their_role = q.Role(*chain.window);
  if (q.TimedOut()) return std::nullopt;
  if (their_role &&
      (*their_role == kRoleFrame || *their_role == kRoleDialog || *their_role == kRoleAlert)) {
    return false;
  }
  const std::optional<std::uint32_t> theirs = q.States(*chain.window);
  const std::optional<std::uint32_t> ours = q.States(*window);
  if (q.TimedOut()) return std::nullopt;
  return !(theirs && ours && !Has(*theirs, kStateActive) && Has(*ours, kStateActive));
}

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

}  // namespace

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

namespace {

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
    const NamedLook look = LookAtNamed(q, named, news.role);
    news.in_tree = look.chain.in_tree;
    news.window = look.chain.window;
    for (auto& [id, pinned] : s.elements) {
      if (q.TimedOut()) break;
      if (pinned.ref.bus != app || pinned.seq >= news.seq || pinned.ref.path == news.path) continue;
      if (!IsFocused(q, pinned.ref)) continue;  // its own answer says the focus moved
      if (StillNamedFocused(q, look, pinned.ref, pinned.window) == false) pinned.seq = news.seq;
    }
    if (q.TimedOut()) break;
  }
  MirrorAnnounced(s);
}

}  // namespace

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

bool RoleAsked(const AtspiClient::State& s, const Ref& ref) {
  if (auto said = s.announced.find(ref.bus);
      said != s.announced.end() && said->second.path == ref.path && said->second.weighed) {
    return true;
  }
  const std::uint64_t id = ElementOf(ref.bus, ref.path);
  return s.elements.contains(id) &&
         std::find(s.unwalked.begin(), s.unwalked.end(), id) == s.unwalked.end();
}

// The object of a remembered element while it says it holds the focus.
std::optional<Ref> FocusedElement(Query& q, AtspiClient::State& s, std::uint64_t element) {
  auto it = s.elements.find(element);
  if (it == s.elements.end() || !IsFocused(q, it->second.ref)) return std::nullopt;
  return it->second.ref;
}

std::optional<ElementFocus> FocusOfElement(Query& q, AtspiClient::State& s, std::uint64_t element) {
  // The events that came in meanwhile first: the application may have said more since.
  q.Dispatch();
  auto it = s.elements.find(element);
  if (it == s.elements.end()) return std::nullopt;
  const AtspiClient::State::Pinned pinned = it->second;
  ElementFocus out;
  out.says_focused = IsFocused(q, pinned.ref);
  if (q.TimedOut()) return std::nullopt;
  if (auto said = s.announced.find(pinned.ref.bus); said != s.announced.end()) {
    out.other_announced_since =
        said->second.seq > pinned.seq && said->second.path != pinned.ref.path;
    if (out.other_announced_since && out.says_focused) {
      const Ref named{pinned.ref.bus, said->second.path};
      std::optional<std::uint32_t> role = KnownRole(s, named);
      if (!role && !q.TimedOut()) role = q.Role(named);
      const std::optional<bool> still =
          StillNamedFocused(q, LookAtNamed(q, named, role), pinned.ref, pinned.window);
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
}

}  // namespace korvalune::platform::atspi_detail
