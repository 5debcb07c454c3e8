/*
 * Drives real editors in a test's X session: finds and activates their windows, presses keys
 * through XTest, and reads and resets the texts of three documents spread over two windows.
 * AppWindows holds an X connection of its own and does the waiting and typing; the two application
 * classes build on it. KeyedDocsApp presses a key and polls a document's state until a counter has
 * risen, while AccessibleDocsApp trades one-line commands and answers with a Python helper on the
 * accessibility bus. Keys go to whatever holds the keyboard, so a window is activated and its tab
 * shown first. A failing step returns false, zero or nullopt, which stops the chain of calls.
 */
#include "platform/x11/real_app.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <nlohmann/json.hpp>

#include "base/context.h"
#include "support/temp_dir.h"
#include "support/wait.h"

// Last: Xlib's macros clash with names above.
#include <X11/XKBlib.h>
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

namespace korvalune::test {

// Both the starting content and the target of every reset. A name that is neither the press
// document nor the tab document gets the other window's draft, so a fourth document would need a
// branch of its own.
std::string_view FirstText(std::string_view doc) {
  if (doc == kPressDoc) return kPressBefore;
  if (doc == kTabDoc) return kTabDraft;
  return kOtherWindowDraft;
}

// Works byte by byte, not by character: a UTF-8 "é" is the bytes C3 A9 and becomes "%C3%A9".
// Letters, digits and "-_.~" stay as they are, so a space becomes "%20" and "%" itself "%25",
// which lets PercentDecode() restore the input exactly.
std::string PercentEncode(std::string_view text) {
  static const char* kHex = "0123456789ABCDEF";
  std::string out;
  for (const unsigned char c : text) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
        c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      // The loop variable is unsigned, so the shift gives an index from 0 to 15; a signed char
      // above 0x7F would index before the table.
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

// The inverse of PercentEncode(), with nullopt for a broken escape. A "+" stays a plus, since form
// encoding is not used here.
std::optional<std::string> PercentDecode(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out += text[i];
      continue;
    }
    // Two characters must follow the "%". With "%41" i is 0 and 2 < 3, so it passes; with "%4" 2
    // >= 2 ends the decoding.
    if (i + 2 >= text.size()) return std::nullopt;
    const std::string hex(text.substr(i + 1, 2));
    char* end = nullptr;
    const long v = std::strtol(hex.c_str(), &end, 16);
    // The parse has to use up both characters: for "%4g" strtol stops after the "4", and the whole
    // text is refused instead of yielding byte 4.
    if (end != hex.c_str() + 2) return std::nullopt;
    out += static_cast<char>(v);
    // Skips the two digits; the loop's own step then passes the "%". In "a%20b" i goes from 1 to 3
    // and on to 4, the "b".
    i += 2;
  }
  return out;
}

// A separate connection to the session's display. If it cannot be opened the test is marked failed
// but the object lives on with a null display_, which is why the methods that talk to X check for
// null first.
AppWindows::AppWindows(X11Session& session, platform::X11Desktop& desktop)
    : session_(session), desktop_(desktop) {
  display_ = XOpenDisplay(session_.DisplayName().c_str());
  EXPECT_NE(display_, nullptr) << "no connection to " << session_.DisplayName();
}

AppWindows::~AppWindows() {
  if (display_ != nullptr) XCloseDisplay(display_);
}

namespace {

// A window property of 32-bit items, empty when it is not there.
std::vector<unsigned long> Longs(Display* d, Window w, const char* name) {
  std::vector<unsigned long> out;
  ::Atom type = None;
  // Stays 0 when the property does not exist, so the check for 32 below also covers a missing
  // property.
  int format = 0;
  unsigned long n = 0, after = 0;
  unsigned char* data = nullptr;
  if (XGetWindowProperty(d, w, XInternAtom(d, name, False), 0, 4096, False, AnyPropertyType, &type,
                         &format, &n, &after, &data) == Success &&
      data != nullptr && format == 32) {
    // Xlib hands out 32-bit items as an array of C longs, 8 bytes each on 64-bit Linux. Reading
    // them as 32-bit integers would give every second value as padding.
    const auto* items = reinterpret_cast<const unsigned long*>(data);
    out.assign(items, items + n);
  }
  // Freed whatever the format was: Xlib may allocate a buffer even for a property that is then
  // rejected.
  if (data != nullptr) XFree(data);
  return out;
}

// Swallows the errors of requests about windows that went away meanwhile.
int IgnoreXError(Display*, XErrorEvent*) { return 0; }

}  // namespace

// Takes the window manager's own list from the root window and keeps the windows whose _NET_WM_PID
// is the given process. A window that does not set that property is left out, as are windows the
// manager does not list, such as menus that bypass it.
std::vector<std::pair<std::uint64_t, std::string>> AppWindows::Windows(std::int32_t pid) {
  std::vector<std::pair<std::uint64_t, std::string>> out;
  if (display_ == nullptr) return out;
  for (const unsigned long w : Longs(display_, DefaultRootWindow(display_), "_NET_CLIENT_LIST")) {
    const std::vector<unsigned long> p = Longs(display_, w, "_NET_WM_PID");
    if (p.size() == 1 && static_cast<std::int32_t>(p[0]) == pid) out.emplace_back(w, Title(w));
  }
  return out;
}

// The UTF-8 title, or an empty string when the window has none or has gone. Callers match on the
// text, so a vanished window simply does not match.
std::string AppWindows::Title(std::uint64_t window) {
  if (display_ == nullptr) return {};
  // A window can close between being listed and being asked. Xlib's default handler ends the
  // process on such an error, so it is replaced for the length of this request; the handler is
  // shared by the whole process and must be put back on every path.
  XErrorHandler old = XSetErrorHandler(IgnoreXError);
  ::Atom type = None;
  int format = 0;
  unsigned long n = 0, after = 0;
  unsigned char* data = nullptr;
  std::string title;
  // The length is counted in 32-bit units, so 1 << 16 allows titles of up to 262144 bytes.
  if (XGetWindowProperty(display_, static_cast<Window>(window),
                         XInternAtom(display_, "_NET_WM_NAME", False), 0, 1 << 16, False,
                         XInternAtom(display_, "UTF8_STRING", False), &type, &format, &n, &after,
                         &data) == Success &&
      data != nullptr && format == 8) {
    title.assign(reinterpret_cast<const char*>(data), n);
  }
  if (data != nullptr) XFree(data);
  // Forces outstanding errors to arrive while the ignoring handler is still installed; after the
  // next line they would reach the old one.
  XSync(display_, False);
  XSetErrorHandler(old);
  return title;
}

// Polls the process's windows until a title matches and returns the first match in list order. On
// a timeout the result is 0, which is no valid window id, so callers test for 0.
std::uint64_t AppWindows::WaitWindow(std::int32_t pid,
                                     const std::function<bool(const std::string&)>& match,
                                     std::string_view what, std::chrono::seconds bound) {
  std::uint64_t found = 0;
  std::string seen;
  WaitUntilWithin(
      bound,
      [&] {
        // Rebuilt in each round, so the failure message lists the titles of the last look and not
        // of all looks together.
        seen.clear();
        for (const auto& [w, title] : Windows(pid)) {
          seen += "'" + title + "' ";
          if (match(title)) {
            found = w;
            return true;
          }
        }
        // The condition paces itself: without this sleep the wait would flood the X server with
        // requests.
        usleep(20000);
        return false;
      },
      what, [&] { return "windows of pid " + std::to_string(pid) + ": " + seen; });
  return found;
}

bool AppWindows::WaitTitle(std::uint64_t window,
                           const std::function<bool(const std::string&)>& match,
                           std::string_view what) {
  std::string seen;
  return WaitUntil(
      [&] {
        // The assignment inside the call keeps the title that was tested, so the failure message
        // shows the one that did not match and not a later one.
        if (match(seen = Title(window))) return true;
        usleep(2000);
        return false;
      },
      what, [&] { return "title '" + seen + "'"; });
}

// True when the window manager lists the window and the window is viewable, which means it and all
// its ancestors are mapped. Being listed is not enough: a minimized window usually stays in the
// list while unmapped.
bool ManagedAndShown(Display* display, std::uint64_t window) {
  const std::vector<unsigned long> clients =
      Longs(display, DefaultRootWindow(display), "_NET_CLIENT_LIST");
  if (std::find(clients.begin(), clients.end(), window) == clients.end()) return false;
  // The window may close after the list was read. The attributes request then fails, returns 0 and
  // makes the answer false, instead of ending the test process.
  XErrorHandler old = XSetErrorHandler(IgnoreXError);
  XWindowAttributes a{};
  const bool shown = XGetWindowAttributes(display, static_cast<Window>(window), &a) != 0 &&
                     a.map_state == IsViewable;
  XSync(display, False);
  XSetErrorHandler(old);
  return shown;
}

// Asks the window manager to activate the window, as a taskbar would, and waits until it really
// has the keyboard. Setting the focus directly would go round the manager, which could then still
// take another window for the active one.
bool ActivateAsPager(X11Session& session, platform::X11Desktop& desktop, Display* display,
                     std::uint64_t window, std::int32_t pid, std::string_view what) {
  // Both conditions are needed: the front window can change before the keyboard focus follows, and
  // keys sent in between would land in the previous program.
  const auto in_front = [&] {
    std::optional<platform::DesktopProcess> f = desktop.Frontmost();
    return f && f->window == window && session.KeyboardTargetPid() == pid;
  };
  const auto front = [&] { return session.State(desktop); };
  // Another round is for a window that came to the front and lost it again while its program
  // caught up. A wait that times out ends the call at once.
  for (int round = 0; round < 3; ++round) {
    int asks = 0;
    const bool came = WaitUntil(
        [&] {
          if (in_front()) return true;
          // The request goes out on the first poll and then every 100 polls. At 5 ms a poll that
          // is about every half second, so a request the manager dropped is repeated without
          // flooding it. A window already in front is sent nothing.
          if (asks++ % 100 == 0) {
            // Zeroed, so the message fields not set below, among them the requestor's own active
            // window, go out as 0.
            XEvent e{};
            e.xclient.type = ClientMessage;
            e.xclient.window = static_cast<Window>(window);
            e.xclient.message_type = XInternAtom(display, "_NET_ACTIVE_WINDOW", False);
            e.xclient.format = 32;
            e.xclient.data.l[0] = 2;  // from a pager: the user's own request
            e.xclient.data.l[1] = CurrentTime;
            // Sent to the root window with these masks because the window manager is the client
            // that selects for them there; the target window itself does not act on this message.
            XSendEvent(display, DefaultRootWindow(display), False,
                       SubstructureRedirectMask | SubstructureNotifyMask, &e);
            XSync(display, False);
          }
          usleep(5000);
          return false;
        },
        std::string(what) + " in front with the keyboard", front);
    if (!came || !session.WaitActiveWindowResponsive()) return false;
    // Checked again after the program answered, since events it handled in the meantime may have
    // moved the focus.
    if (in_front()) return true;
  }
  ADD_FAILURE() << what << " did not stay in front: " << front();
  return false;
}

// Runs a command to its end within kWaitBound. A command that cannot start, runs out of time or
// exits with a non-zero code is a test failure; *out is then left as it was, and out may be null
// when the output does not matter.
bool RunInSession(X11Session& session, std::vector<std::string> argv, std::string_view what,
                  std::string* out) {
  base::ProcessOptions o;
  o.argv = std::move(argv);
  o.env = session.Env();
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), kWaitBound);
  base::Result<base::RunOutput> r = base::Run(ctx, std::move(o));
  if (!r || r->status.code != 0) {
    ADD_FAILURE() << what << ": "
                  << (r ? r->status.String() + " " + r->err : r.error().Message());
    return false;
  }
  if (out != nullptr) *out = r->out;
  return true;
}

// Sets the flag that toolkits look at before they offer their widgets on the accessibility bus.
// KWriteApp calls it before starting its program, so that the program finds the flag set from the
// beginning.
bool TurnAccessibilityOn(X11Session& session) {
  base::ProcessOptions o;
  // With --print-reply, dbus-send waits for the answer and exits non-zero on an error reply.
  // Without it the call would count as done as soon as it was sent.
  o.argv = {"dbus-send",
            "--session",
            "--print-reply",
            "--dest=org.a11y.Bus",
            "/org/a11y/bus",
            "org.freedesktop.DBus.Properties.Set",
            "string:org.a11y.Status",
            "string:IsEnabled",
            "variant:boolean:true"};
  o.env = session.Env();
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), kWaitBound);
  base::Result<base::RunOutput> r = base::Run(ctx, std::move(o));
  if (!r || r->status.code != 0) {
    ADD_FAILURE() << "org.a11y.Status.IsEnabled not set: " << (r ? r->err : r.error().Message());
    return false;
  }
  return true;
}

// Like WaitWindow(), for a program whose window may belong to a process the caller does not know:
// the pid is read from the window and returned with it. On a timeout, or without a display, both
// values are 0.
std::pair<std::uint64_t, std::int32_t> AppWindows::WaitAnyWindow(
    const std::function<bool(const std::string&)>& match, std::string_view what,
    std::chrono::seconds bound) {
  std::pair<std::uint64_t, std::int32_t> found{0, 0};
  std::string seen;
  if (display_ == nullptr) return found;
  WaitUntilWithin(
      bound,
      [&] {
        seen.clear();
        for (const unsigned long w :
             Longs(display_, DefaultRootWindow(display_), "_NET_CLIENT_LIST")) {
          const std::string title = Title(w);
          seen += "'" + title + "' ";
          const std::vector<unsigned long> p = Longs(display_, w, "_NET_WM_PID");
          // A window without a pid cannot be returned, but its title is already in `seen` and so
          // shows up in the failure message.
          if (p.size() == 1 && match(title)) {
            found = {w, static_cast<std::int32_t>(p[0])};
            return true;
          }
        }
        usleep(20000);
        return false;
      },
      what, [&] { return "windows: " + seen; });
  return found;
}

bool AppWindows::Activate(std::uint64_t window, std::int32_t pid, std::string_view what) {
  if (display_ == nullptr) return false;
  return ActivateAsPager(session_, desktop_, display_, window, pid, what);
}

bool AppWindows::Keys(std::initializer_list<std::string_view> keysyms) {
  // The span points into the initializer list, which lives until the caller's full expression
  // ends, so it is valid for this call but must not be stored.
  return Keys(std::span(keysyms.begin(), keysyms.size()));
}

bool AppWindows::Keys(std::span<const std::string_view> keysyms) {
  return display_ != nullptr && PressKeysThroughXTest(display_, keysyms);
}

bool PressKeysThroughXTest(Display* display, std::initializer_list<std::string_view> keysyms) {
  return PressKeysThroughXTest(display, std::span(keysyms.begin(), keysyms.size()));
}

// Presses the named keys as one chord: all down in the given order, then up in reverse.
// {"Control_L", "Next"} gives Control down, Next down, Next up, Control up. Keys meant to follow
// each other need a call each.
bool PressKeysThroughXTest(Display* display, std::span<const std::string_view> keysyms) {
  std::vector<KeyCode> codes;
  for (std::string_view name : keysyms) {
    const KeySym sym = XStringToKeysym(std::string(name).c_str());
    // Gives the key alone and not the level its symbol sits on: for a shifted symbol the caller
    // has to name Shift_L as well.
    const KeyCode code = sym == NoSymbol ? 0 : XKeysymToKeycode(display, sym);
    if (code == 0) {
      ADD_FAILURE() << "no key for " << name;
      return false;
    }
    // All names are resolved before the first press, so an unknown name returns without leaving a
    // modifier held down.
    codes.push_back(code);
  }
  for (KeyCode c : codes) XTestFakeKeyEvent(display, c, True, CurrentTime);
  for (auto it = codes.rbegin(); it != codes.rend(); ++it) {
    XTestFakeKeyEvent(display, *it, False, CurrentTime);
  }
  // On return the server has processed the events, but the program may not have read them yet;
  // callers wait for the effect separately.
  XSync(display, False);
  return true;
}

// Types one character after another on the current keyboard map. It fails at the first character
// without a key, and those before it have been sent by then.
bool AppWindows::Type(std::string_view ascii) {
  if (display_ == nullptr) return false;
  const KeyCode shift = XKeysymToKeycode(display_, XK_Shift_L);
  for (const char c : ascii) {
    // Printable ASCII's keysyms are its code points.
    const auto sym = static_cast<KeySym>(static_cast<unsigned char>(c));
    // Control characters and bytes outside ASCII are refused here, line breaks and tabs included;
    // those go through Keys() by name.
    const KeyCode code = c >= 0x20 && c < 0x7f ? XKeysymToKeycode(display_, sym) : 0;
    if (code == 0) {
      ADD_FAILURE() << "no key for '" << c << "'";
      return false;
    }
    // The keyboard map's second level of the key is its shifted one.
    const bool shifted = XkbKeycodeToKeysym(display_, code, 0, 0) != sym;
    // For "A" the key's first level is "a", which differs, so Shift is held; for "a" it is the
    // same and Shift stays up. Shift is released after each character, so it cannot carry over to
    // the next.
    if (shifted) XTestFakeKeyEvent(display_, shift, True, CurrentTime);
    XTestFakeKeyEvent(display_, code, True, CurrentTime);
    XTestFakeKeyEvent(display_, code, False, CurrentTime);
    if (shifted) XTestFakeKeyEvent(display_, shift, False, CurrentTime);
  }
  XSync(display_, False);
  return true;
}

// Text for failure messages. The front window's pid and the keyboard's pid are given separately
// because they can differ during a switch.
std::string AppWindows::Front() const {
  std::optional<platform::DesktopProcess> f = desktop_.Frontmost();
  return f ? "pid " + std::to_string(f->pid) + " window " + std::to_string(f->window) +
                 ", keyboard pid " + std::to_string(session_.KeyboardTargetPid())
           : "nothing in front";
}

// Presses the keys until `done` accepts a state compared with the one before the first press, and
// returns that state. The document must already be in front. It is nullopt when the document was
// unreadable at the start or the wait ran out.
std::optional<KeyedDocsApp::DocState> KeyedDocsApp::PressUntil(
    std::string_view doc, std::initializer_list<std::string_view> keys, std::string_view what,
    const std::function<bool(const DocState& before, const DocState& now)>& done) {
  const std::optional<DocState> before = State(doc);
  if (!before) {
    ADD_FAILURE() << "document " << doc << " unreadable before " << what;
    return std::nullopt;
  }
  std::optional<DocState> now;
  // With 1 ms of sleep per poll, the keys go out at poll 0 and again about every second. Since one
  // call may press more than once, `done` must accept any rise of a counter and not just a rise by
  // one.
  int polls = 0;
  const bool reached = WaitUntil(
      [&] {
        // Pressed again now and then: right after a tab switch the key may reach the window
        // before the document has the focus back. A document counts every press.
        if (polls++ % 1000 == 0 && !windows_.Keys(keys)) return false;
        now = State(doc);
        if (now && done(*before, *now)) return true;
        usleep(1000);
        return false;
      },
      "document " + std::string(doc) + " " + std::string(what),
      [&] {
        return now ? "syncs " + std::to_string(now->syncs) + ", resets " +
                         std::to_string(now->resets) + ", text '" + now->text + "'"
                   : std::string("unreadable");
      });
  return reached ? now : std::nullopt;
}

// Returns the text from the same reading that showed the higher count, so it is not a reading from
// before the key arrived.
std::optional<KeyedDocsApp::DocState> KeyedDocsApp::Sync(std::string_view doc) {
  return PressUntil(
      doc, {"F8"}, "counting a sync",
      [](const DocState& before, const DocState& now) { return now.syncs > before.syncs; });
}

bool KeyedDocsApp::ResetDoc(std::string_view doc) {
  const std::string_view first = FirstText(doc);
  return PressUntil(doc, {"Shift_L", "F8"}, "back to its first text",
                    [&](const DocState& before, const DocState& now) {
                      // The text alone proves nothing, as it may have been right before the key
                      // arrived; the counter shows that the reset was carried out.
                      return now.resets > before.resets && now.text == first;
                    })
      .has_value();
}

// The first line holds the sync and reset counts, and all that follows is the text, line breaks
// included. "3 1\nab\ncd" gives syncs 3, resets 1 and text "ab\ncd". The text may be empty.
std::optional<KeyedDocsApp::DocState> KeyedDocsApp::ReadStateFile(
    const std::filesystem::path& path) {
  const std::string file = ReadAll(path);
  const std::size_t line = file.find('\n');
  // Without a line break the counts may be incomplete. Callers poll, so nullopt here means "try
  // again" and not a failed test.
  if (line == std::string::npos) return std::nullopt;
  DocState s;
  if (std::sscanf(file.c_str(), "%d %d", &s.syncs, &s.resets) != 2) return std::nullopt;
  s.text = file.substr(line + 1);
  return s;
}

bool KeyedDocsApp::WaitDocsReadable(std::string_view what) {
  return WaitUntilWithin(
      kProgramStartBound,
      [&] {
        // Starts over at the first unreadable document, so success means all three were readable
        // within one round.
        for (std::string_view doc : {kPressDoc, kTabDoc, kOtherWindowDoc}) {
          if (!State(doc)) {
            usleep(10000);
            return false;
          }
        }
        return true;
      },
      what);
}

// Window A must have the keyboard, as the keys go to the window in front. Nothing is pressed when
// the tab is already showing, because the key would then leave it.
bool KeyedDocsApp::ShowTab(int tab) {
  const std::string want(tab == 1 ? kPressDoc : kTabDoc);
  if (TabInFront() == want) return true;
  if (!windows_.Keys(tab == 1 ? tab_keys_.previous : tab_keys_.next)) return false;
  return WaitUntil(
      [&] {
        if (TabInFront() == want) return true;
        usleep(1000);
        return false;
      },
      "tab " + want + " in front of window A",
      [&] { return "window A's title '" + windows_.Title(a_) + "'"; });
}

// Visits all three documents and has each one count a sync before its text is taken. Window B goes
// first, so that window A is in front at the end; its tab may be the other one than before.
std::optional<std::map<std::string, std::string>> KeyedDocsApp::Texts() {
  std::map<std::string, std::string> texts;
  if (!ActivateB()) return std::nullopt;
  std::optional<DocState> b = Sync(kOtherWindowDoc);
  if (!b) return std::nullopt;
  texts[std::string(kOtherWindowDoc)] = b->text;
  if (!ActivateA()) return std::nullopt;
  const std::string front = TabInFront();
  if (front != kPressDoc && front != kTabDoc) {
    ADD_FAILURE() << "window A shows no document: '" << windows_.Title(a_) << "'";
    return std::nullopt;
  }
  // Begins with the tab that is showing, so one switch is enough: with tab 2 in front the order is
  // tab 2, then tab 1.
  for (const std::string& doc : {front, std::string(front == kPressDoc ? kTabDoc : kPressDoc)}) {
    if (!ShowTab(doc == kPressDoc ? 1 : 2)) return std::nullopt;
    std::optional<DocState> s = Sync(doc);
    if (!s) return std::nullopt;
    texts[doc] = s->text;
  }
  // Kept after all three were read. Reset() decides by this copy, and not by asking the windows,
  // which documents need a reset.
  known_ = texts;
  return texts;
}

bool KeyedDocsApp::Reset() {
  // A document that was never read counts as changed, so the first Reset() goes through all three.
  const auto changed = [&](std::string_view doc) {
    auto it = known_.find(std::string(doc));
    return it == known_.end() || it->second != FirstText(doc);
  };
  // The && order leaves window B alone when its text is unchanged, which saves two activations.
  if (changed(kOtherWindowDoc) && !(ActivateB() && ResetDoc(kOtherWindowDoc))) return false;
  if (!ActivateA()) return false;
  if (changed(kTabDoc) && !(ShowTab(2) && ResetDoc(kTabDoc))) return false;
  // The press field always: the reset also focuses it and puts the caret at its end.
  if (!(ShowTab(1) && ResetDoc(kPressDoc))) return false;
  known_.clear();
  for (std::string_view doc : {kPressDoc, kTabDoc, kOtherWindowDoc}) {
    known_[std::string(doc)] = FirstText(doc);
  }
  return true;
}

// Reads without pressing anything, so it does not disturb a dictation in progress, but the text
// may lag behind keys just sent. It is nullopt while window A shows the other tab.
std::optional<std::string> KeyedDocsApp::PressText() {
  if (TabInFront() != kPressDoc) return std::nullopt;
  std::optional<DocState> s = State(kPressDoc);
  if (!s) return std::nullopt;
  return s->text;
}

namespace {

// The accessible documents' helper (AccessibleDocsApp): python3 -c <this> <pid> <how> <docs>,
// how "first", "name", "writer" or "composer", docs {name: [key, first text]}.
constexpr const char* kAccessibleDocsReader = R"(
import json, sys, time, gi
gi.require_version('Atspi', '2.0')
from gi.repository import Atspi, GLib
# An application on a busy machine may take seconds to answer: the library's own bound for a call
# (under a second) would turn a slow answer into a failed read or reset.
Atspi.set_timeout(15000, 30000)
pid, how, wanted = int(sys.argv[1]), sys.argv[2], json.loads(sys.argv[3])  # doc -> [key, first]
def editable(o):
    return o.get_state_set().contains(Atspi.StateType.EDITABLE)
def matches(o, doc, docs):
    key, first = wanted[doc]
    role = o.get_role()
    if how == 'writer':
        return role == Atspi.Role.DOCUMENT_TEXT
    if how == 'composer':
        return role == Atspi.Role.DOCUMENT_WEB and editable(o)
    return role == Atspi.Role.TEXT and editable(o) and \
        o.get_state_set().contains(Atspi.StateType.MULTI_LINE) and \
        ((how == 'name' and o.get_name() == key) or
         (how == 'first' and o not in docs.values() and Atspi.Text.get_text(o, 0, -1) == first))
def walk(o, depth, docs, only):
    # Depth first, until every document wanted under `o` is found.
    for doc in only:
        if doc not in docs and matches(o, doc, docs):
            docs[doc] = o
            return
    if depth < 40:
        for k in range(o.get_child_count()):
            if all(doc in docs for doc in only):
                return
            child = o.get_child_at_index(k)
            if child is not None:
                walk(child, depth + 1, docs, only)
def find(docs):
    desktop = Atspi.get_desktop(0)
    for i in range(desktop.get_child_count()):
        app = desktop.get_child_at_index(i)
        if app is None or app.get_process_id() != pid:
            continue
        app.clear_cache()
        if how not in ('writer', 'composer'):
            walk(app, 0, docs, list(wanted))
            continue
        # Writer, a composer: each document under its own window, by the window's title.
        for k in range(app.get_child_count()):
            frame = app.get_child_at_index(k)
            for doc, (key, _) in wanted.items():
                if frame is not None and doc not in docs and frame.get_name() == key:
                    walk(frame, 0, docs, [doc])
def paragraphs(d):
    d.clear_cache()
    return [p for p in (d.get_child_at_index(k) for k in range(d.get_child_count()))
            if p is not None and p.get_role() == Atspi.Role.PARAGRAPH]
class Changed(Exception):
    def __init__(self):
        super().__init__('the body changed while it was read')
def embedded(o, at):
    # The object of the embedded object character at `at` of o's text.
    link = Atspi.Hypertext.get_link(o, Atspi.Hypertext.get_link_index(o, at))
    child = Atspi.Hyperlink.get_object(link, 0) if link is not None else None
    if child is None:
        raise Changed()  # the editor rebuilt the text between the two questions
    return child
def shown(o):
    # A composer's body as its window shows it: each embedded object read through (the body's
    # own text is one U+FFFC per paragraph, the paragraphs hold the text), each paragraph a line
    # of its own without the line break that keeps an empty one a line high, and the no-break
    # spaces an HTML editor writes for a space at a line's end (or after another) read as the
    # spaces they show. Not the U+FEFF the browser engine adds after a character outside the
    # Basic Multilingual Plane (its offsets then count as UTF-16 units do): the body has none.
    lines, run, previous = [], '', ''
    for at, c in enumerate(Atspi.Text.get_text(o, 0, -1)):
        added = c == '\ufeff' and previous > '\uffff'
        previous = c
        if added:
            continue
        if c != '\ufffc':
            run += c
            continue
        child = embedded(o, at)
        if child.get_role() != Atspi.Role.PARAGRAPH:
            run += shown(child)
            continue
        if run:
            lines.append(run)
            run = ''
        lines.append(shown(child).removesuffix('\n'))
    if run or not lines:
        lines.append(run)
    return '\n'.join(lines).replace('\xa0', ' ')
def text(o):
    if how == 'writer':
        return '\n'.join(Atspi.Text.get_text(p, 0, -1) for p in paragraphs(o))
    if how == 'composer':
        for _ in range(10):
            try:
                return shown(o)
            except Changed:
                time.sleep(0.01)
        return shown(o)
    return Atspi.Text.get_text(o, 0, -1)
def reset(o, first):
    if how == 'composer':
        # The body answers EditableText and changes nothing: only keys put it back, into the body
        # focused here (the one its window gives the keys once in front). Back means the text in
        # one paragraph, as a new message holds it, so that a reader of the body meets the
        # embedded object a user's message has.
        Atspi.Component.grab_focus(o)
        ps = paragraphs(o)
        if text(o) != first or len(ps) != 1 or Atspi.Text.get_text(o, 0, -1) != '\ufffc':
            return False
        # The caret at the paragraph's end, in its own offsets.
        end = len(Atspi.Text.get_text(ps[0], 0, -1).removesuffix('\n'))
        return Atspi.Text.set_caret_offset(ps[0], end)
    if how == 'writer':
        ps = paragraphs(o)
        if len(ps) != 1:
            return False
        o = ps[0]
    if Atspi.Text.get_text(o, 0, -1) != first and \
            not ('EditableText' in o.get_interfaces() and
                 Atspi.EditableText.set_text_contents(o, first)):
        return False
    # The caret at the end, also where the text was right (an editor opens a file at its start).
    return Atspi.Text.set_caret_offset(o, len(first))
docs, deadline = {}, time.monotonic() + 30
while len(docs) < len(wanted) and time.monotonic() < deadline:
    find(docs)
    if len(docs) < len(wanted):
        time.sleep(0.1)
print('ready' if len(docs) == len(wanted) else 'missing ' + ' '.join(sorted(set(wanted) - set(docs))), flush=True)
for line in sys.stdin:
    command = line.strip()
    try:
        if command == 'text':
            print(json.dumps({d: text(o) for d, o in docs.items()}), flush=True)
        elif command == 'reset':
            failed = [d for d, o in docs.items() if not reset(o, wanted[d][1])]
            print('reset' if not failed else 'not reset ' + ' '.join(failed), flush=True)
        else:
            print('unknown command ' + command, flush=True)
    except (GLib.Error, Changed) as e:
        print('error ' + str(e).replace('\n', ' '), flush=True)
)";

}  // namespace

AccessibleDocsApp::~AccessibleDocsApp() {
  // Closing its input ends the helper's read loop; the kill covers a helper still busy with a
  // call. app_ is null when a subclass holds its program itself, as KWriteApp does.
  in_.Reset();
  if (reader_) reader_->Kill();
  if (app_) app_->Kill();
}

// Starts the program with `first` and keeps it running, then runs `second` to its end. `first`
// must not be empty and `second` needs at least two entries, since its second one goes into the
// failure message.
bool AccessibleDocsApp::StartTwoWindows(std::vector<std::string> first,
                                        std::vector<std::string> second) {
  const std::string name(Name());
  auto started = session_.Start(first);
  if (!started) {
    ADD_FAILURE() << first.front() << ": " << started.error().Message();
    return false;
  }
  app_ = std::move(*started);
  pid_ = app_->Pid();
  // Either title is accepted, because which of the two tabs a program shows at the start is its
  // own choice.
  a_ = windows_.WaitWindow(
      pid_, [&](const std::string& t) { return Shows(t, kPressDoc) || Shows(t, kTabDoc); },
      name + "'s window of two documents", kProgramStartBound);
  if (a_ == 0) return false;
  base::ProcessOptions o;
  o.argv = std::move(second);
  o.env = session_.Env();
  // Built now because argv is moved into the run below and could no longer be named in the failure
  // message.
  const std::string command = o.argv.front() + " " + o.argv[1];
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), kProgramStartBound);
  base::Result<base::RunOutput> r = base::Run(ctx, std::move(o));
  if (!r || r->status.code != 0) {
    ADD_FAILURE() << command << ": "
                  << (r ? r->status.String() + " " + r->err : r.error().Message());
    return false;
  }
  // Looks under the first process's pid: this works for programs whose second start hands its file
  // to the running one and exits.
  b_ = windows_.WaitWindow(
      pid_, [&](const std::string& t) { return Shows(t, kOtherWindowDoc); },
      name + "'s second window", kProgramStartBound);
  return b_ != 0;
}

// Starts the helper and returns once it has found every document. pid_ must be set and the windows
// open by then; `keys` maps each document to what it is found by, such as a file name or a window
// title, depending on `find`.
bool AccessibleDocsApp::StartReader(Find find, const std::map<std::string, std::string>& keys) {
  nlohmann::json docs;
  for (const auto& [doc, key] : keys) docs[doc] = {key, std::string(FirstText(doc))};
  base::ProcessOptions h;
  h.argv = {"/usr/bin/python3",
            "-c",
            kAccessibleDocsReader,
            std::to_string(pid_),
            find == Find::kByFirstText ? "first"
            : find == Find::kByName    ? "name"
            : find == Find::kWriter    ? "writer"
                                       : "composer",
            docs.dump()};
  h.env = session_.Env();
  h.stdin_mode = base::Stdio::kPipe;
  h.stdout_mode = base::Stdio::kPipe;
  h.new_process_group = true;
  auto helper = base::Process::Start(std::move(h));
  if (!helper) {
    ADD_FAILURE() << "the document reader: " << helper.error().Message();
    return false;
  }
  reader_ = std::move(*helper);
  in_ = reader_->TakeStdin();
  out_ = reader_->TakeStdout();
  // It looks for the documents for up to 30 s.
  std::optional<std::string> ready;
  for (int i = 0; i < 4 && !ready; ++i) ready = ReadLineBounded(out_.Get());
  // An empty optional also differs from "ready", so silence fails here as well. Otherwise the line
  // names the documents that were not found.
  if (ready != "ready") {
    ADD_FAILURE() << "the document reader found: " << ready.value_or("(no answer)");
    return false;
  }
  return true;
}

// One line goes out and one comes back; the helper answers unknown commands and failed bus calls
// with a line too, which keeps questions and answers in step. An empty string stands for a failed
// write or no answer.
std::string AccessibleDocsApp::Ask(const std::string& command) {
  const std::string line = command + "\n";
  if (!base::WriteAll(in_.Get(), line).ok()) return {};
  return ReadLineBounded(out_.Get()).value_or("");
}

std::optional<std::map<std::string, std::string>> AccessibleDocsApp::Read() {
  const std::string answer = Ask("text");
  // The last argument turns exceptions off: an "error ..." line or an empty answer becomes a
  // discarded value, which is no object and is reported below with the raw answer.
  nlohmann::json j = nlohmann::json::parse(answer, nullptr, false);
  if (!j.is_object()) {
    ADD_FAILURE() << "the document reader answered: " << answer;
    return std::nullopt;
  }
  std::map<std::string, std::string> texts;
  for (auto& [doc, text] : j.items()) {
    if (!text.is_string()) return std::nullopt;
    texts[doc] = text.get<std::string>();
  }
  return texts;
}

bool AccessibleDocsApp::ShowTab(int tab) {
  // A program without tabs has just its first document in window A, so asking for tab 1 succeeds
  // without a key and tab 2 is refused.
  if (!tabs_) return tab == 1;
  const std::string_view want = tab == 1 ? kPressDoc : kTabDoc;
  if (Shows(windows_.Title(a_), want)) return true;
  if (!windows_.Keys(tab == 1 ? tab_keys_.previous : tab_keys_.next)) return false;
  return windows_.WaitTitle(
      a_, [&](const std::string& t) { return Shows(t, want); },
      "tab " + std::string(want) + " in front of window A");
}

// Brings a document in front with the keyboard, as the key-based part of Reset() needs before it
// selects and deletes.
bool AccessibleDocsApp::ShowDoc(std::string_view doc) {
  if (doc == kOtherWindowDoc) return ActivateB();
  return ActivateA() && ShowTab(doc == kPressDoc ? 1 : 2);
}

// Lets the helper write the texts over the accessibility bus first and falls back to keys for the
// documents it names as not reset. Any other answer, such as an error line, fails at once.
bool AccessibleDocsApp::Reset() {
  const std::string answer = Ask("reset");
  if (answer != "reset") {
    if (!answer.starts_with("not reset ")) {
      ADD_FAILURE() << "the documents were not reset: " << answer;
      return false;
    }
    // Objects that cannot be written: each document selected whole, deleted and typed again.
    std::string_view rest = std::string_view(answer).substr(std::string_view("not reset ").size());
    // The names are separated by single spaces, so a document's name must not contain one. From "X
    // Y" the first round takes "X" and leaves "Y"; the second finds no space, takes "Y" and leaves
    // nothing.
    while (!rest.empty()) {
      const std::size_t space = rest.find(' ');
      const std::string doc(rest.substr(0, space));
      rest = space == std::string_view::npos ? std::string_view() : rest.substr(space + 1);
      if (!ShowDoc(doc)) return false;
      // Each entry is a chord of its own, pressed one after the other, so a program that needs
      // several steps to select everything can list them.
      for (const std::vector<std::string_view>& keys : select_whole_) {
        if (!windows_.Keys(keys)) return false;
      }
      // Deleted before the typing: an editor may enclose a selection in a bracket typed over
      // it (KWrite does with ">").
      if (!windows_.Keys({"Delete"}) || !windows_.Type(FirstText(doc))) return false;
      for (const std::vector<std::string_view>& keys : after_typing_) {
        if (!windows_.Keys(keys)) return false;
      }
      // Declared outside the wait so that the failure message can show the last text read.
      std::optional<std::map<std::string, std::string>> texts;
      // The keys are handled some time after they were sent, so the text is read until it matches
      // before the next document is brought in front.
      if (!WaitUntil(
              [&] {
                texts = Read();
                if (texts && (*texts)[doc] == FirstText(doc)) return true;
                usleep(5000);
                return false;
              },
              "document " + doc + " back to its first text by keys",
              [&] { return texts ? (*texts)[doc] : std::string("(unreadable)"); })) {
        return false;
      }
    }
  }
  // The fallback may have left window B or tab 2 in front; a test starts from the press document
  // in either case.
  return ActivateA() && ShowTab(1);
}

// Asks for the reset once more but without the fallback to keys: "not reset ..." is a failure
// here. For documents that keys put back, this checks the result and lets the helper place the
// carets.
bool AccessibleDocsApp::ConfirmReset() {
  const std::string answer = Ask("reset");
  if (answer != "reset") {
    ADD_FAILURE() << "the documents did not read as reset: " << answer;
    return false;
  }
  return true;
}

std::optional<std::map<std::string, std::string>> AccessibleDocsApp::Texts() {
  desktop_.AwaitInputRead(pid_, std::chrono::seconds(2));
  // Its answer to a ping comes once it has handled every key before it.
  if (!session_.WaitActiveWindowResponsive()) return std::nullopt;
  std::optional<std::map<std::string, std::string>> last = Read();
  // With no settle time the first reading is final; an unreadable first one is returned as it is.
  if (settle_.count() == 0 || !last) return last;
  auto since = std::chrono::steady_clock::now();
  const bool settled = WaitUntil(
      [&] {
        std::optional<std::map<std::string, std::string>> now = Read();
        // Any difference restarts the clock, an unreadable reading included. With a settle time of
        // 200 ms and a change seen after 150 ms, the earliest return is at 350 ms.
        if (now != last) {
          last = std::move(now);
          since = std::chrono::steady_clock::now();
        }
        if (std::chrono::steady_clock::now() - since >= settle_) return true;
        usleep(20000);
        return false;
      },
      "the documents to stay the same",
      [&] { return last ? (*last)[std::string(kPressDoc)] : std::string("(unreadable)"); });
  return settled ? last : std::nullopt;
}

// A single reading without waiting for pending keys or a settled text, so it can show a dictation
// half typed; Texts() is the one to compare final results with.
std::optional<std::string> AccessibleDocsApp::PressText() {
  std::optional<std::map<std::string, std::string>> texts = Read();
  if (!texts) return std::nullopt;
  return (*texts)[std::string(kPressDoc)];
}

}  // namespace korvalune::test
