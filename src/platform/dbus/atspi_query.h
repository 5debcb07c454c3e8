// The accessibility client's calls on its bus (internal to platform/dbus/atspi*.cpp): the names
// and state bits of the accessibility interfaces, an object's address (Ref), and the Query that
// makes a query's calls on the bus thread within their time bounds.
#pragma once

#include <systemd/sd-bus.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "platform/dbus/atspi.h"

namespace korvalune::platform::atspi_detail {

using Clock = std::chrono::steady_clock;

inline constexpr const char* kRegistry = "org.a11y.atspi.Registry";
inline constexpr const char* kRootPath = "/org/a11y/atspi/accessible/root";
inline constexpr const char* kNullPath = "/org/a11y/atspi/null";
inline constexpr const char* kAccessible = "org.a11y.atspi.Accessible";
inline constexpr const char* kText = "org.a11y.atspi.Text";
inline constexpr const char* kEditableText = "org.a11y.atspi.EditableText";
inline constexpr const char* kCollection = "org.a11y.atspi.Collection";
inline constexpr const char* kApplication = "org.a11y.atspi.Application";

// State bits (the first word of GetState's two).
inline constexpr unsigned kStateActive = 1;
inline constexpr unsigned kStateDefunct = 6;
inline constexpr unsigned kStateEditable = 7;
inline constexpr unsigned kStateFocusable = 11;
inline constexpr unsigned kStateFocused = 12;
inline constexpr unsigned kStateShowing = 25;
inline constexpr unsigned kStateVisible = 30;
inline constexpr unsigned kStateManagesDescendants = 31;
// Roles.
inline constexpr std::uint32_t kRoleAlert = 2;
inline constexpr std::uint32_t kRoleCheckMenuItem = 8;
inline constexpr std::uint32_t kRoleDialog = 16;
inline constexpr std::uint32_t kRoleFrame = 23;
inline constexpr std::uint32_t kRoleListItem = 32;
inline constexpr std::uint32_t kRoleMenuItem = 35;
inline constexpr std::uint32_t kRolePageTab = 37;
inline constexpr std::uint32_t kRolePasswordText = 40;
inline constexpr std::uint32_t kRoleRadioMenuItem = 45;
inline constexpr std::uint32_t kRoleTableCell = 56;
inline constexpr std::uint32_t kRoleTearoffMenuItem = 59;
inline constexpr std::uint32_t kRoleTableRow = 90;
inline constexpr std::uint32_t kRoleTreeItem = 91;

struct Ref {
  std::string bus;
  std::string path;
  friend bool operator<(const Ref& a, const Ref& b) {
    return std::tie(a.bus, a.path) < std::tie(b.bus, b.path);
  }
  friend bool operator==(const Ref&, const Ref&) = default;
};

inline bool Has(std::uint32_t states, unsigned bit) { return (states >> bit) & 1U; }

// Owns a message reference.
struct Msg {
  sd_bus_message* m = nullptr;
  Msg() = default;
  Msg(const Msg&) = delete;
  Msg& operator=(const Msg&) = delete;
  ~Msg() { sd_bus_message_unref(m); }
};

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

  std::optional<std::vector<Ref>> Children(const Ref& of);

  // What a walk asks of each object it looks at, asked of many objects at once (AskAhead): one
  // turn through the bus, the application and back for the lot, where each call alone takes a
  // turn of its own; on a busy machine every turn waits for three processes to be given the
  // processor, and a walk of a large tree spent its bound on those waits. The calls of the
  // query that follow take the answers from here (each once: a large answer is not kept).
  enum class Ahead { kStates, kChildren, kChildCount };
  // Sends `what` to each of `refs` not asked yet, then waits for every answer, each within one
  // call's bound of the one before (an application answers in order, so the calls wait as they
  // would one after another): an answer missing then is a time-out, as a call's would be.
  void AskAhead(Ahead what, const std::vector<Ref>& refs);
  // The states of `ref` as asked ahead, left for States to take; nothing when not asked, not
  // answered or refused.
  std::optional<std::uint32_t> StatesAhead(const Ref& ref);
  // The number of children of `ref` (ChildCount), as asked ahead where it was.
  std::optional<std::int32_t> ChildCount(const Ref& of);

  // The objects in state FOCUSED under `app` (its root), by one Collection.GetMatches call, in
  // the order of the tree; nothing when the call failed, with *unanswered set when the
  // application left it unanswered for kCollectionWait.
  std::optional<std::vector<Ref>> FocusedMatches(const Ref& app, bool* unanswered);

  // A reply's list of objects (a(so)); an empty connection name is `of`'s own.
  static std::optional<std::vector<Ref>> Refs(Msg& reply, const Ref& of);

  std::optional<std::uint32_t> States(const Ref& of);

  // The first word of a GetState reply.
  static std::optional<std::uint32_t> ReadStates(Msg& reply);

  std::optional<std::set<std::string>> Interfaces(const Ref& of);

  std::optional<std::uint32_t> Role(const Ref& of);

  // The object's parent; a path of kNullPath (or none) when it has none.
  std::optional<Ref> Parent(const Ref& of);

  std::optional<std::int32_t> Pid(const std::string& bus_name);

  std::optional<std::string> Text(const Ref& of, std::int32_t start, std::int32_t end);

  std::optional<std::string> StringProperty(const Ref& of, const char* iface, const char* name);

  std::optional<std::int32_t> IntProperty(const Ref& of, const char* iface, const char* name);

  // The selection (its two ends in the application's offsets, ordered), or nothing selected.
  struct Selected {
    std::int32_t start = 0, end = 0;
    bool operator==(const Selected&) const = default;
  };
  std::optional<std::optional<Selected>> CurrentSelection(const Ref& of);

  std::optional<std::int32_t> NSelections(const Ref& of);

  std::optional<std::pair<std::int32_t, std::int32_t>> Selection(const Ref& of);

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
  std::optional<bool> LateAnswer();

  // Whether a call got no answer in time (or the deadline passed): what the query found then
  // says nothing about the application.
  bool TimedOut() const { return timed_out_; }
  // Whether it was the query's deadline that ran out, not a call's own bound: the application
  // answered every call it was asked in time, and the query was out of time for more (a long
  // walk, a query that waited behind others).
  bool OutOfTime() const { return out_of_time_; }

  // Handles what came in meanwhile (the events that arrived while the query waited for its
  // replies), up to kMaxDispatch messages; whether there was any.
  bool Dispatch();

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
  static int OnAheadAnswer(sd_bus_message* m, void* userdata, sd_bus_error*);
  // The answer to `what` of `ref` asked ahead, taken (else only looked at, with kLook): true
  // when it came and is no error (*reply then holds it, at its first argument), false when it
  // is an error, nothing when it was not asked or did not come (a call is made then, which
  // fails at once where the query has timed out).
  enum class Take { kTake, kLook };
  std::optional<bool> AnswerAhead(Ahead what, const Ref& ref, Msg* reply, Take take = Take::kTake);

  // What came back for the last SelectionCall.
  struct PendingAnswer {
    bool came = false;
    bool yes = false;
  };
  static int OnPendingAnswer(sd_bus_message* m, void* userdata, sd_bus_error*);

  sd_bus* bus_;
  std::atomic<bool>* lost_;
  Clock::time_point deadline_;
  bool timed_out_ = false;
  bool out_of_time_ = false;
  std::unique_ptr<PendingAnswer> pending_;
  std::map<std::pair<Ahead, Ref>, std::unique_ptr<AheadCall>> ahead_;
  sd_bus_slot* pending_slot_ = nullptr;  // unref'd by the destructor, before pending_ goes
};

// Whether the object says it has the focus (FOCUSED, not DEFUNCT).
bool IsFocused(Query& q, const Ref& ref);

}  // namespace korvalune::platform::atspi_detail
