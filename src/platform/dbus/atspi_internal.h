// What the accessibility client's files share (internal to platform/dbus/atspi*.cpp): the state
// the bus thread keeps between queries, and the steps of a query that one file makes and
// another calls. Each file's own steps stay in its anonymous namespace:
//   atspi_query.cpp       the calls on the bus (Query)
//   atspi_focus.cpp       the search for an application's focused object, and its secrecy
//   atspi_focus_news.cpp  the focus as the applications announce it, and the objects kept by id
//   atspi_text.cpp        a focused object's text, caret and selection, read and set
//   atspi.cpp             AtspiClient: the connection, and each query run on the bus thread
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/mutex.h"
#include "platform/dbus/atspi.h"
#include "platform/dbus/atspi_query.h"

namespace korvalune::platform {

namespace atspi_detail {

// How deep a walk goes: down an application's tree, or up an object's chain of parents.
inline constexpr std::size_t kMaxDepth = 64;
// Applications whose focused object is kept; past it the one heard from longest ago gives way.
inline constexpr std::size_t kMaxApplications = 256;

}  // namespace atspi_detail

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
    std::optional<atspi_detail::Ref> window;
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
    atspi_detail::Ref ref;
    std::uint64_t seq = 0;
    std::optional<bool> in_tree;
    std::optional<atspi_detail::Ref> window;  // the window it was in then
    std::optional<std::uint32_t> role;        // its role then, for when it no longer answers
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

namespace atspi_detail {

// The ids of objects (atspi.cpp).
std::uint64_t ElementOf(std::string_view bus, std::string_view path);

// The focus search (atspi_focus.cpp).
std::optional<Ref> FindFocused(Query& q, AtspiClient::State& s, std::int32_t pid);
// Whether `role` is an item's: a cell, row or item of a table, tree or list, an item of a menu,
// or a tab.
bool ItemRole(std::uint32_t role);
// Whether an object of `role` that offers `ifaces` is an item that takes no typing: of an item's
// role, offering no text. Qt names such
// an object focused (a side panel's cell, a menu bar's item) and leaves it FOCUSED while the
// keys go to the editor's view in the same window.
bool TakesNoTyping(std::uint32_t role, const std::set<std::string>& ifaces);
// Whether `ref` takes typing: it offers text and says it is FOCUSED, EDITABLE and SHOWING.
// Nothing when a call went unanswered.
std::optional<bool> TakesTyping(Query& q, const Ref& ref);
// The query of AtspiClient::FocusedSecrecy.
std::optional<AtspiClient::Secrecy> SecrecyOf(Query& q, AtspiClient::State& s, std::int32_t pid,
                                              std::uint64_t element);

// The focus news and the objects kept by id (atspi_focus_news.cpp).
void NoteFocus(AtspiClient::State& s, const std::string& app, const std::string& path,
               bool focused);
void FollowFocus(sd_bus* bus, const std::shared_ptr<AtspiClient::State>& state);
void WalkNewlyPinned(sd_bus* bus, AtspiClient::State& s);
// Where an object's chain of parents leads: whether it reaches its application's root (false
// once an object on it has no parent: a page's document that left the application's tree, the
// object still answering for itself; nothing when a call failed or the chain leads elsewhere),
// and the window it is in (the root's child on the chain) when it does.
struct Chain {
  std::optional<bool> in_tree;
  std::optional<Ref> window;
};
Chain WalkUp(Query& q, const Ref& ref);
std::uint64_t Remember(Query& q, AtspiClient::State& s, const Ref& ref);
void Remember(Query& q, AtspiClient::State& s, const FocusedText& f);
std::optional<std::uint32_t> KnownRole(const AtspiClient::State& s, const Ref& ref);
// Whether the bus thread asked an object's role before (as its news were weighed, or once it was
// pinned), whatever the answer.
bool RoleAsked(const AtspiClient::State& s, const Ref& ref);
std::optional<Ref> FocusedElement(Query& q, AtspiClient::State& s, std::uint64_t element);
// The query of AtspiClient::FocusOf.
std::optional<ElementFocus> FocusOfElement(Query& q, AtspiClient::State& s, std::uint64_t element);

// The text, caret and selection (atspi_text.cpp).
std::optional<FocusedText> ReadText(Query& q, AtspiClient::State& s, const Ref& ref);
// The query of AtspiClient::SetSelection.
std::optional<bool> SelectIn(Query& q, AtspiClient::State& s, std::int32_t pid,
                             std::uint64_t element, std::size_t location, std::size_t length);

}  // namespace atspi_detail

}  // namespace korvalune::platform
