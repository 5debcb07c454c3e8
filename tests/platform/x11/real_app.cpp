#include "platform/x11/real_app.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>

#include "support/wait.h"

// Last: Xlib's macros clash with names above.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>

namespace korvalune::test {

std::string_view FirstText(std::string_view doc) {
  if (doc == kPressDoc) return kPressBefore;
  if (doc == kTabDoc) return kTabDraft;
  return kOtherWindowDraft;
}

std::string PercentEncode(std::string_view text) {
  static const char* kHex = "0123456789ABCDEF";
  std::string out;
  for (const unsigned char c : text) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
        c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

std::optional<std::string> PercentDecode(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out += text[i];
      continue;
    }
    if (i + 2 >= text.size()) return std::nullopt;
    const std::string hex(text.substr(i + 1, 2));
    char* end = nullptr;
    const long v = std::strtol(hex.c_str(), &end, 16);
    if (end != hex.c_str() + 2) return std::nullopt;
    out += static_cast<char>(v);
    i += 2;
  }
  return out;
}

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
  int format = 0;
  unsigned long n = 0, after = 0;
  unsigned char* data = nullptr;
  if (XGetWindowProperty(d, w, XInternAtom(d, name, False), 0, 4096, False, AnyPropertyType, &type,
                         &format, &n, &after, &data) == Success &&
      data != nullptr && format == 32) {
    const auto* items = reinterpret_cast<const unsigned long*>(data);
    out.assign(items, items + n);
  }
  if (data != nullptr) XFree(data);
  return out;
}

// Swallows the errors of requests about windows that went away meanwhile.
int IgnoreXError(Display*, XErrorEvent*) { return 0; }

}  // namespace

std::vector<std::pair<std::uint64_t, std::string>> AppWindows::Windows(std::int32_t pid) {
  std::vector<std::pair<std::uint64_t, std::string>> out;
  if (display_ == nullptr) return out;
  for (const unsigned long w : Longs(display_, DefaultRootWindow(display_), "_NET_CLIENT_LIST")) {
    const std::vector<unsigned long> p = Longs(display_, w, "_NET_WM_PID");
    if (p.size() == 1 && static_cast<std::int32_t>(p[0]) == pid) out.emplace_back(w, Title(w));
  }
  return out;
}

std::string AppWindows::Title(std::uint64_t window) {
  if (display_ == nullptr) return {};
  XErrorHandler old = XSetErrorHandler(IgnoreXError);
  ::Atom type = None;
  int format = 0;
  unsigned long n = 0, after = 0;
  unsigned char* data = nullptr;
  std::string title;
  if (XGetWindowProperty(display_, static_cast<Window>(window),
                         XInternAtom(display_, "_NET_WM_NAME", False), 0, 1 << 16, False,
                         XInternAtom(display_, "UTF8_STRING", False), &type, &format, &n, &after,
                         &data) == Success &&
      data != nullptr && format == 8) {
    title.assign(reinterpret_cast<const char*>(data), n);
  }
  if (data != nullptr) XFree(data);
  XSync(display_, False);
  XSetErrorHandler(old);
  return title;
}

std::uint64_t AppWindows::WaitWindow(std::int32_t pid,
                                     const std::function<bool(const std::string&)>& match,
                                     std::string_view what, std::chrono::seconds bound) {
  std::uint64_t found = 0;
  std::string seen;
  WaitUntilWithin(
      bound,
      [&] {
        seen.clear();
        for (const auto& [w, title] : Windows(pid)) {
          seen += "'" + title + "' ";
          if (match(title)) {
            found = w;
            return true;
          }
        }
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
        if (match(seen = Title(window))) return true;
        usleep(2000);
        return false;
      },
      what, [&] { return "title '" + seen + "'"; });
}

bool ManagedAndShown(Display* display, std::uint64_t window) {
  const std::vector<unsigned long> clients =
      Longs(display, DefaultRootWindow(display), "_NET_CLIENT_LIST");
  if (std::find(clients.begin(), clients.end(), window) == clients.end()) return false;
  XErrorHandler old = XSetErrorHandler(IgnoreXError);
  XWindowAttributes a{};
  const bool shown = XGetWindowAttributes(display, static_cast<Window>(window), &a) != 0 &&
                     a.map_state == IsViewable;
  XSync(display, False);
  XSetErrorHandler(old);
  return shown;
}

bool ActivateAsPager(X11Session& session, platform::X11Desktop& desktop, Display* display,
                     std::uint64_t window, std::int32_t pid, std::string_view what) {
  const auto in_front = [&] {
    std::optional<platform::DesktopProcess> f = desktop.Frontmost();
    return f && f->window == window && desktop.KeyboardTargetPid() == pid;
  };
  const auto front = [&] { return session.State(desktop); };
  for (int round = 0; round < 3; ++round) {
    int asks = 0;
    const bool came = WaitUntil(
        [&] {
          if (in_front()) return true;
          if (asks++ % 100 == 0) {
            XEvent e{};
            e.xclient.type = ClientMessage;
            e.xclient.window = static_cast<Window>(window);
            e.xclient.message_type = XInternAtom(display, "_NET_ACTIVE_WINDOW", False);
            e.xclient.format = 32;
            e.xclient.data.l[0] = 2;  // from a pager: the user's own request
            e.xclient.data.l[1] = CurrentTime;
            XSendEvent(display, DefaultRootWindow(display), False,
                       SubstructureRedirectMask | SubstructureNotifyMask, &e);
            XSync(display, False);
          }
          usleep(5000);
          return false;
        },
        std::string(what) + " in front with the keyboard", front);
    if (!came || !session.WaitActiveWindowResponsive()) return false;
    if (in_front()) return true;
  }
  ADD_FAILURE() << what << " did not stay in front: " << front();
  return false;
}

bool AppWindows::Activate(std::uint64_t window, std::int32_t pid, std::string_view what) {
  if (display_ == nullptr) return false;
  return ActivateAsPager(session_, desktop_, display_, window, pid, what);
}

bool AppWindows::Keys(std::initializer_list<std::string_view> keysyms) {
  if (display_ == nullptr) return false;
  std::vector<KeyCode> codes;
  for (std::string_view name : keysyms) {
    const KeySym sym = XStringToKeysym(std::string(name).c_str());
    const KeyCode code = sym == NoSymbol ? 0 : XKeysymToKeycode(display_, sym);
    if (code == 0) {
      ADD_FAILURE() << "no key for " << name;
      return false;
    }
    codes.push_back(code);
  }
  for (KeyCode c : codes) XTestFakeKeyEvent(display_, c, True, CurrentTime);
  for (auto it = codes.rbegin(); it != codes.rend(); ++it) {
    XTestFakeKeyEvent(display_, *it, False, CurrentTime);
  }
  XSync(display_, False);
  return true;
}

std::string AppWindows::Front() const {
  std::optional<platform::DesktopProcess> f = desktop_.Frontmost();
  return f ? "pid " + std::to_string(f->pid) + " window " + std::to_string(f->window) +
                 ", keyboard pid " + std::to_string(desktop_.KeyboardTargetPid())
           : "nothing in front";
}

std::optional<KeyedDocsApp::DocState> KeyedDocsApp::PressUntil(
    std::string_view doc, std::initializer_list<std::string_view> keys, std::string_view what,
    const std::function<bool(const DocState& before, const DocState& now)>& done) {
  const std::optional<DocState> before = State(doc);
  if (!before) {
    ADD_FAILURE() << "document " << doc << " unreadable before " << what;
    return std::nullopt;
  }
  std::optional<DocState> now;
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

std::optional<KeyedDocsApp::DocState> KeyedDocsApp::Sync(std::string_view doc) {
  return PressUntil(doc, {"F8"}, "counting a sync",
                    [](const DocState& before, const DocState& now) {
                      return now.syncs > before.syncs;
                    });
}

bool KeyedDocsApp::ResetDoc(std::string_view doc) {
  const std::string_view first = FirstText(doc);
  return PressUntil(doc, {"Shift_L", "F8"}, "back to its first text",
                    [&](const DocState& before, const DocState& now) {
                      return now.resets > before.resets && now.text == first;
                    })
      .has_value();
}

bool KeyedDocsApp::ShowTab(int tab) {
  const std::string want(tab == 1 ? kPressDoc : kTabDoc);
  if (TabInFront() == want) return true;
  if (!windows_.Keys({"Control_L", tab == 1 ? "Prior" : "Next"})) return false;
  return WaitUntil(
      [&] {
        if (TabInFront() == want) return true;
        usleep(1000);
        return false;
      },
      "tab " + want + " in front of window A",
      [&] { return "window A's title '" + windows_.Title(a_) + "'"; });
}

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
  for (const std::string& doc : {front, std::string(front == kPressDoc ? kTabDoc : kPressDoc)}) {
    if (!ShowTab(doc == kPressDoc ? 1 : 2)) return std::nullopt;
    std::optional<DocState> s = Sync(doc);
    if (!s) return std::nullopt;
    texts[doc] = s->text;
  }
  known_ = texts;
  return texts;
}

bool KeyedDocsApp::Reset() {
  const auto changed = [&](std::string_view doc) {
    auto it = known_.find(std::string(doc));
    return it == known_.end() || it->second != FirstText(doc);
  };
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

std::optional<std::string> KeyedDocsApp::PressText() {
  if (TabInFront() != kPressDoc) return std::nullopt;
  std::optional<DocState> s = State(kPressDoc);
  if (!s) return std::nullopt;
  return s->text;
}

}  // namespace korvalune::test
