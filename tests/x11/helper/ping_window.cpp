// A top-level window for the typing tests that answers _NET_WM_PING the way a given toolkit
// does, and writes what it reads to a log, one line each, in the order it read it:
//   ready                   its window is mapped
//   map <request> <first keycode> <count>
//                           a change of the keyboard map (MappingNotify; one change of the
//                           keyboard extension's map may send two)
//   ping <stamp>            a ping
//   answer <stamp>          its answer, sent --hold-ms after the ping (the events read meanwhile
//                           are written before it)
//   unanswered <stamp>      a ping it leaves unanswered (the first --skip ones that come right
//                           after a change of the map)
//   key <keysym, hex>       a key press, looked up in the map it holds (the core protocol's: it
//                           reads keys and changes on its one connection, in order)
// Arguments: --log=PATH, --answer=qt|gtk (both to the root window: Qt's with StructureNotify,
// GTK's with SubstructureNotify, each with SubstructureRedirect for the window manager),
// --skip=N, --hold-ms=N, --pid=N (the process its window names in _NET_WM_PID, its own by
// default: a test process that answers for it on the accessibility bus).
#include <X11/XKBlib.h>
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <string>
#include <string_view>

namespace {

using Clock = std::chrono::steady_clock;

struct Options {
  std::string log;
  bool qt = true;
  int skip = 0;
  int hold_ms = 0;
  unsigned long pid = 0;
};

Options Parse(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    const std::string_view a = argv[i];
    if (a.starts_with("--log=")) o.log = std::string(a.substr(6));
    if (a == "--answer=gtk") o.qt = false;
    if (a.starts_with("--skip=")) o.skip = std::atoi(argv[i] + 7);
    if (a.starts_with("--hold-ms=")) o.hold_ms = std::atoi(argv[i] + 10);
    if (a.starts_with("--pid=")) o.pid = std::strtoul(argv[i] + 6, nullptr, 10);
  }
  return o;
}

}  // namespace

int main(int argc, char** argv) {
  const Options o = Parse(argc, argv);
  std::FILE* log = std::fopen(o.log.c_str(), "w");
  if (log == nullptr) return 2;
  auto write = [&](const std::string& line) {
    std::fputs((line + "\n").c_str(), log);
    std::fflush(log);
  };
  // The core protocol's keyboard map, refreshed on each MappingNotify.
  XkbIgnoreExtension(True);
  Display* d = XOpenDisplay(nullptr);
  if (d == nullptr) return 3;
  const Window root = DefaultRootWindow(d);
  const Window w = XCreateSimpleWindow(d, root, 0, 0, 320, 120, 0, 0, 0xFFFFFF);
  const Atom protocols = XInternAtom(d, "WM_PROTOCOLS", False);
  const Atom ping = XInternAtom(d, "_NET_WM_PING", False);
  Atom offered[] = {XInternAtom(d, "WM_DELETE_WINDOW", False), ping};
  XSetWMProtocols(d, w, offered, 2);
  const unsigned long pid = o.pid != 0 ? o.pid : static_cast<unsigned long>(getpid());
  XChangeProperty(d, w, XInternAtom(d, "_NET_WM_PID", False), XA_CARDINAL, 32, PropModeReplace,
                  reinterpret_cast<const unsigned char*>(&pid), 1);
  XStoreName(d, w, "ping window");
  XWMHints hints{};
  hints.flags = InputHint;
  hints.input = True;
  XSetWMHints(d, w, &hints);
  XSelectInput(d, w, KeyPressMask | StructureNotifyMask | FocusChangeMask);
  XMapRaised(d, w);
  XSync(d, False);
  write("ready");

  int skip = o.skip;
  bool after_change = false;  // the last event read was a change of the map
  std::deque<std::pair<long, Clock::time_point>> held;  // pings to answer, and when
  for (;;) {
    while (XPending(d) > 0) {
      XEvent e;
      XNextEvent(d, &e);
      const bool change = e.type == MappingNotify;
      const bool was_after_change = after_change;
      after_change = change;
      if (change) {
        XRefreshKeyboardMapping(&e.xmapping);
        write("map " + std::to_string(e.xmapping.request) + " " +
              std::to_string(e.xmapping.first_keycode) + " " + std::to_string(e.xmapping.count));
      } else if (e.type == KeyPress) {
        char hex[32];
        std::snprintf(hex, sizeof hex, "key %lx", XLookupKeysym(&e.xkey, 0));
        write(hex);
      } else if (e.type == ClientMessage && e.xclient.message_type == protocols &&
                 static_cast<Atom>(e.xclient.data.l[0]) == ping) {
        const long stamp = e.xclient.data.l[1];
        write("ping " + std::to_string(stamp));
        if (skip > 0 && was_after_change) {
          --skip;
          write("unanswered " + std::to_string(stamp));
        } else {
          held.emplace_back(stamp, Clock::now() + std::chrono::milliseconds(o.hold_ms));
        }
      }
    }
    const Clock::time_point now = Clock::now();
    while (!held.empty() && held.front().second <= now) {
      XEvent reply{};
      reply.xclient.type = ClientMessage;
      reply.xclient.window = root;
      reply.xclient.message_type = protocols;
      reply.xclient.format = 32;
      reply.xclient.data.l[0] = static_cast<long>(ping);
      reply.xclient.data.l[1] = held.front().first;
      reply.xclient.data.l[2] = static_cast<long>(w);
      const long mask =
          (o.qt ? StructureNotifyMask : SubstructureNotifyMask) | SubstructureRedirectMask;
      XSendEvent(d, root, False, mask, &reply);
      XFlush(d);
      write("answer " + std::to_string(held.front().first));
      held.pop_front();
    }
    int timeout = 1000;
    if (!held.empty()) {
      timeout = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                     held.front().second - Clock::now())
                                     .count()) +
                1;
      if (timeout < 0) timeout = 0;
    }
    pollfd p{ConnectionNumber(d), POLLIN, 0};
    if (XPending(d) == 0) poll(&p, 1, timeout);
  }
}
