// The focused text of an application through the accessibility bus (AT-SPI2 over D-Bus, on
// sd-bus): which object of the application has the focus, that object's text, caret and
// selection (org.a11y.atspi.Text) and the selection set on it.
//
// The focus is followed as the applications announce it: the client registers the focus and
// focused-state events with the registry and keeps, for each application (its connection), the
// object it named focused last, until it names another, says that one lost the focus, or leaves
// the bus; the bus thread asks that object's role and window as the news come, and weighs them
// against the objects pinned before. A look for pid's focused object is then one state call on
// the object its application named (still FOCUSED), whatever the size of its tree. Only when no
// event named one (the focus moved before the client connected) is it searched for: with one
// Collection.GetMatches call for the objects in state FOCUSED where the application offers
// Collection (GTK 3 and every toolkit on its accessibility bridge: the browsers, LibreOffice),
// through objects that manage their descendants and however large the tree; else (Qt, GTK 4) by a
// walk from its active window (every window when none is marked so) through the objects shown or
// visible (GTK 4 sets SHOWING on its windows alone), into an object that manages its descendants
// only while it has few children, within a bound. The walk asks what it needs of the objects it
// takes next many at a time, so that a busy machine, where every call waits for three processes to
// be given the processor, makes it slower rather than cut short. What it finds is kept as if named.
// An application may say FOCUSED of more than one object (Qt of the containers and buttons whose
// focus goes to the focused widget, LibreOffice of the window's panel, a browser of a field in a
// tab no longer shown): the one with text is the focused one (a SHOWING one first), else one that
// takes the focus, else the first. An application whose Collection leaves the call unanswered for a
// while (it goes through every child of a huge table for it) is walked from then on. An object's
// own FOCUSED state is not the last word: a browser leaves it set on the field of a tab no longer
// shown, whose document it takes out of its tree, while its events name the new tab's field
// (FocusOf tells both).
//
// Offsets: AT-SPI counts characters in the application's own unit: code points (GTK, the
// browsers) or UTF-16 units (Qt, LibreOffice, whatever toolkit name it gives), which the
// character count against the text's code points tells, for each read of a text with characters
// outside the BMP (platform/dbus/accessible_text.h); the text layer counts UTF-16 units. The
// conversions happen here: a field's value and selection come out in UTF-16 units, and a range
// in units that splits a surrogate pair or runs past the text is refused. What an application
// adds to the text it reports (a U+FEFF after each character outside the BMP) is not the
// field's: the value leaves it out and offsets step over it.
//
// A selection is set with SetSelection where the object has one and AddSelection where it has
// none, and the object read back decides where the application's answer does not: GTK 4 takes
// AddSelection but never answers it, and answers SetSelection yes while it drops the selection
// to its end (AddSelection then makes it). A selection call is waited for kAtspiSelectionWait.

// Every reply is checked: a peer that answers with other types, offsets outside its text, a
// tree with cycles or no end, or not at all gives "no focused text", never a crash or a hang
// (each call waits at most kCallTimeout; a caller at most kQueryTimeout from its request, the
// time its query waits behind others included).
//
// No answer is not "no": a query whose call the application left unanswered (or whose deadline
// passed) has timed out, which an answer that the object is gone, not focused or refused never
// is. Given an AtspiPatience, the queries of the typing path are made again after a time-out
// while the patience says the application is still the one to wait for, until kAtspiPatience
// has passed since the first: an application whose main loop is busy for a while (a long
// redraw, a blocking save) is waited for rather than taken for a moved focus.
//
// Threads: any. The bus connection has its own thread (platform/dbus/dbus.h); the blocking calls of
// a query run there, one query at a time, and the caller waits for its result.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/mutex.h"
#include "platform/dbus/accessible_text.h"
#include "platform/dbus/dbus.h"
#include "platform/service/desktop.h"

namespace korvalune::platform {

inline constexpr auto kAtspiCallTimeout = std::chrono::milliseconds(1000);
inline constexpr auto kAtspiQueryTimeout = std::chrono::milliseconds(3000);
// How long a query that timed out is made again while its patience holds: a busy application is
// ridden out for this long (an attempt started before it ends still runs to its own bound).
inline constexpr auto kAtspiPatience = std::chrono::milliseconds(5000);
// How long a call that sets a selection is waited for before the object read back decides.
inline constexpr auto kAtspiSelectionWait = std::chrono::milliseconds(250);

// Whether an application that left a query unanswered is still the one to wait for (its window
// still the active one with the input focus, its process running). Called on the caller's
// thread between the attempts; empty: a time-out ends the query.
using AtspiPatience = std::function<bool()>;

// The address of the accessibility bus: AT_SPI_BUS_ADDRESS, else the session bus's
// org.a11y.Bus.GetAddress; nothing when neither answers. Either way the session bus's
// org.a11y.Status.IsEnabled is set when it is false, so that toolkits that look at it expose
// their trees.
std::optional<std::string> FindAccessibilityBusAddress();

// A focused object with text.
struct FocusedText {
  std::string bus_name;  // the application's connection on the accessibility bus
  std::string path;      // the object
  // A field to type into: EDITABLE state with Text and EditableText, or in a Qt application
  // EDITABLE with Text alone (KWrite's view offers no EditableText; Chromium's entries do not
  // either, and their selection calls count otherwise than their text, so they are no field).
  bool editable = false;
  // The EDITABLE state, whatever the interfaces: text the user types into (an editor's view or a
  // browser's entry may offer no EditableText, and is still read back).
  bool editable_state = false;
  std::u16string value;
  std::size_t sel_location = 0;  // UTF-16 units; the caret when nothing is selected
  std::size_t sel_length = 0;
  // Where the application's text holds characters the value does not (AccessibleText::added).
  std::vector<std::size_t> added;
  // The unit of the application's offsets for this object.
  OffsetUnit unit = OffsetUnit::kCodePoints;
  // A stable id of the object (never 0): the same object gives the same id.
  std::uint64_t Element() const;
};

class AtspiClient {
 public:
  // Connects to the accessibility bus at `address`; nothing when it cannot be reached.
  static std::unique_ptr<AtspiClient> Connect(const std::string& address);
  ~AtspiClient();
  AtspiClient(const AtspiClient&) = delete;
  AtspiClient& operator=(const AtspiClient&) = delete;

  // Whether the registry answers (an empty list of applications is an answer).
  bool Answers();
  // Whether the connection was lost (the bus went away); a lost client answers nothing.
  bool Lost() const;

  // The queries below take a patience (see above); without one a time-out answers as nothing.

  // The object with the focus among pid's accessible objects, whatever its role (an editable
  // field, a terminal's text, a document, a read-only view, a button): its id, as
  // FocusedText::Element gives it, which Text and FocusOf then address; 0 when pid names no
  // focused object or no answer came.
  std::uint64_t FocusedObject(std::int32_t pid, const AtspiPatience& patience = {});
  // The object with the focus among pid's accessible objects, when it offers text (a password
  // field never counts); its value and selection read now.
  std::optional<FocusedText> Focused(std::int32_t pid, const AtspiPatience& patience = {});
  // Whether the object of `element` (an id a look for the focus gave), else pid's focused object,
  // is a password field (role password text): the element's own role, whatever its application
  // named focused since; where the application is too busy to answer, the role learned as it
  // named the object or as it was pinned. kNotSecret when it is not, or pid has no accessible
  // objects, or none has the focus, or the element is gone or no longer focused (it takes no
  // keys); kCannotTell when the search saw only part of the tree (a thorough walk that ran out
  // of its bound before it found a text object, or passed an object managing more descendants
  // than it enters, or a query that ran out of its time with every call answered) or a focused
  // element does not tell its role; kUnanswered when the application left a call unanswered for
  // the patience (a busy or stopped process) and nothing was learned of the object before.
  enum class Secrecy { kNotSecret, kSecret, kCannotTell, kUnanswered };
  Secrecy FocusedSecrecy(std::int32_t pid, std::uint64_t element = 0,
                         const AtspiPatience& patience = {});
  // The object of `element` (an Element() a Focused answer gave) while it holds the focus, its
  // value and selection read now; nothing when it is gone, has lost the focus or is unknown.
  std::optional<FocusedText> Text(std::uint64_t element, const AtspiPatience& patience = {},
                                  std::int32_t pid = 0);
  // What is known of the focus of `element`'s object (ElementFocus): its own answer, whether its
  // application named another object focused in an event since the object was first found, and
  // whether the object, in its application's tree then, has left it (asked only while nothing
  // else already says the focus moved). Nothing when the object is unknown or no answer came.
  std::optional<ElementFocus> FocusOf(std::uint64_t element, const AtspiPatience& patience = {});
  // What the events say of `element`'s focus (whether its application named another object
  // focused since, less the news found not to move it: weighed on the bus thread as they came,
  // or by FocusOf where that went unanswered), without a call or a wait for the bus thread: for
  // callers that must not block. The object's own state is not asked (taken as focused).
  // Nothing when unknown.
  std::optional<ElementFocus> AnnouncedFocusOf(std::uint64_t element) const;
  // Selects [location, location + length) (UTF-16 units) in the object of `element` while it
  // holds the focus (0: the focused text object of pid), or moves the caret to location when
  // length is 0. False when the focus is elsewhere, the object is not editable, the range is
  // outside the text or splits a character, or the application refused. (A selection made
  // again after a time-out is the same selection: the first one may still land late.)
  bool SetSelection(std::int32_t pid, std::uint64_t element, std::size_t location,
                    std::size_t length, const AtspiPatience& patience = {});
  // The selected text of pid's focused text object: empty for no selection; nothing when no
  // object with text has the focus.
  std::optional<std::string> SelectedText(std::int32_t pid);

  // What the bus thread keeps between queries (internal).
  struct State;

 private:
  AtspiClient(std::unique_ptr<dbus::Connection> conn, std::shared_ptr<State> state);
  // Runs fn on the bus thread and waits for it (bounded); nothing when it did not finish.
  // *timed_out, when given, tells whether a call of the query or the query itself timed out.
  template <class T, class F>
  std::optional<T> OnBus(F fn, bool* timed_out = nullptr);
  // OnBus, made again after a time-out while `patience` holds, within kAtspiPatience. A query
  // about process `pid` (0: not known) that timed out with nothing to wait for (no patience, or
  // one that no longer holds: its window not in front, its process stopped) leaves pid stalled:
  // its next queries with nothing to wait for answer nothing at once, until one of its queries
  // is answered or 30 s have passed since it was found stalled (however often it was asked
  // about meanwhile), so a dictation pays the wait once, not once per question, and a process
  // busy for a moment is read again. A busy application still in front is waited for as before.
  template <class T, class F>
  std::optional<T> Patiently(const F& fn, const AtspiPatience& patience, std::int32_t pid = 0);

  std::unique_ptr<dbus::Connection> conn_;
  std::shared_ptr<State> state_;
  base::Mutex stalled_mu_;  // a leaf lock
  // Each stalled process and when a query it left unanswered last found it so.
  std::map<std::int32_t, std::chrono::steady_clock::time_point> stalled_
      KORVALUNE_GUARDED_BY(stalled_mu_);
};

}  // namespace korvalune::platform
