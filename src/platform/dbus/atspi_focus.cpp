// The search for an application's focused object where no event of its named one: its
// Collection's match of the objects in state FOCUSED, else a walk through its tree; and whether
// the focused object is a password field.
#include <algorithm>
#include <iterator>
#include <set>
#include <utility>

#include "platform/dbus/atspi_internal.h"

namespace korvalune::platform::atspi_detail {

namespace {

// Bounds of a walk through an application's tree (the fallback when no event named the focused
// object: the focus is near the top of the active window, or the walk is not worth its time).
constexpr std::size_t kMaxNodes = 1000;
constexpr auto kWalkTime = std::chrono::milliseconds(1000);
constexpr std::size_t kMaxThoroughNodes = 5000;
constexpr auto kThoroughWalkTime = std::chrono::milliseconds(1500);
// An object that manages its descendants is walked into while it has at most this many children.
constexpr std::size_t kMaxManagedChildren = 256;
constexpr std::size_t kMaxWindows = 256;

// The process of an application's connection (asked once, then kept).
std::optional<std::int32_t> PidOf(Query& q, AtspiClient::State& s, const std::string& app) {
  if (auto known = s.pids.find(app); known != s.pids.end()) return known->second;
  std::optional<std::int32_t> p = q.Pid(app);
  if (p) s.pids.emplace(app, *p);
  return p;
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

// The field that takes the keys where pid's application named `named` focused, an item that
// takes no typing: the object of the application that says FOCUSED and takes typing, found as
// where nothing was named, when it is in the item's window (Kate names its side panel's cells
// and, after an Alt chord, its menu bar's items focused, and leaves them FOCUSED, while its
// view keeps the keys). Nothing where there is none (an item a user moved the focus to: the
// view no longer says FOCUSED), or the item's window or the field's is not known.
std::optional<Ref> FieldBesideItem(Query& q, AtspiClient::State& s, const Ref& named) {
  // The role as the news told it, where they were weighed (or as it was when pinned): a look at
  // a named field costs no more than its state.
  std::optional<std::uint32_t> role = KnownRole(s, named);
  if (!role && !RoleAsked(s, named)) role = q.Role(named);
  if (!role || !ItemRole(*role)) return std::nullopt;
  // An item that no longer answers once it said FOCUSED is gone (a panel filled again), and took
  // no typing: the field takes the keys as beside one that left the tree.
  std::optional<std::set<std::string>> ifaces = q.Interfaces(named);
  if (q.TimedOut() || (ifaces && !TakesNoTyping(*role, *ifaces))) return std::nullopt;
  const Ref app{named.bus, kRootPath};
  std::optional<FocusSearch> found;
  if (OffersCollection(q, s, app)) found = MatchFocused(q, s, app);
  if (!found && !q.TimedOut()) found = WalkForFocus(q, app, kWalk);
  if (!found || !found->text || !found->ref || *found->ref == named) return std::nullopt;
  if (TakesTyping(q, *found->ref) != true) return std::nullopt;
  // An item in the tree stands where the field is not in its window. One that left the tree, or
  // whose chain of parents breaks off (a panel filled again: the cell named is going, yet
  // answered FOCUSED), is in no window: the field found in the active window takes the keys.
  const Chain theirs = WalkUp(q, named);
  if (q.TimedOut()) return std::nullopt;
  if (theirs.in_tree == true) {
    if (!theirs.window) return std::nullopt;
    const std::optional<Ref> ours = WalkUp(q, *found->ref).window;
    if (!ours || *ours != *theirs.window) return std::nullopt;
  }
  return found->ref;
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
      // An item named where the keys go to a field beside it: the field, kept as if named.
      if (std::optional<Ref> field = FieldBesideItem(q, s, *ref)) {
        NoteFocus(s, field->bus, field->path, true);
        out.ref = std::move(field);
        out.text = true;
        return out;
      }
      // Left unanswered, the item is not taken for where the keys go (a look made again where
      // its caller is patient), unless it is taken at its application's word.
      if (q.TimedOut() && unconfirmed == Unconfirmed::kNothing) {
        out.complete = false;
        return out;
      }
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

}  // namespace

bool ItemRole(std::uint32_t role) {
  constexpr std::uint32_t kItems[] = {kRoleCheckMenuItem, kRoleListItem,        kRoleMenuItem,
                                      kRolePageTab,       kRoleRadioMenuItem,   kRoleTableCell,
                                      kRoleTableRow,      kRoleTearoffMenuItem, kRoleTreeItem};
  return std::find(std::begin(kItems), std::end(kItems), role) != std::end(kItems);
}

bool TakesNoTyping(std::uint32_t role, const std::set<std::string>& ifaces) {
  return ItemRole(role) && !ifaces.contains(kText) && !ifaces.contains(kEditableText);
}

std::optional<bool> TakesTyping(Query& q, const Ref& ref) {
  const std::optional<std::uint32_t> st = q.States(ref);
  if (!st) return q.TimedOut() ? std::nullopt : std::optional<bool>(false);
  if (!Has(*st, kStateFocused) || Has(*st, kStateDefunct) || !Has(*st, kStateEditable) ||
      !Has(*st, kStateShowing)) {
    return false;
  }
  const std::optional<std::set<std::string>> ifaces = q.Interfaces(ref);
  if (!ifaces) return q.TimedOut() ? std::nullopt : std::optional<bool>(false);
  return ifaces->contains(kText);
}

std::optional<Ref> FindFocused(Query& q, AtspiClient::State& s, std::int32_t pid) {
  return SearchFocused(q, s, pid, kWalk).ref;
}

std::optional<AtspiClient::Secrecy> SecrecyOf(Query& q, AtspiClient::State& s, std::int32_t pid,
                                              std::uint64_t element) {
  using Secrecy = AtspiClient::Secrecy;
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
}

}  // namespace korvalune::platform::atspi_detail
