#include "support/x11_session.h"

#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "base/context.h"
#include "platform/x11/x11_desktop.h"
#include "platform/x11/x11_display.h"
#include "support/wait.h"

// Last: Xlib defines macros (None, Bool, Status) that clash with C++ names.
#include <X11/Xatom.h>
#include <X11/Xlib.h>

namespace korvalune::test {

namespace {

// The process groups of the sessions alive, killed by a fatal signal's handler: a test binary that
// aborts (a sanitizer's report, the stall watchdog) leaves no X server, window manager or bus
// behind, which would keep its output open and hold its CTest entry until the time-out.
constexpr int kMaxGroups = 256;
std::atomic<pid_t> g_groups[kMaxGroups];

void KillGroups(int sig) {
  for (std::atomic<pid_t>& g : g_groups) {
    const pid_t pgid = g.load();
    if (pgid > 0) ::kill(-pgid, SIGKILL);
  }
  // The default action, which ends the process as the signal would have.
  ::signal(sig, SIG_DFL);
  ::raise(sig);
}

void KeepGroup(pid_t pgid) {
  static const bool installed = [] {
    for (int sig : {SIGABRT, SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGTERM}) {
      struct sigaction sa {};
      sa.sa_handler = KillGroups;
      sigemptyset(&sa.sa_mask);
      sa.sa_flags = SA_RESETHAND;
      sigaction(sig, &sa, nullptr);
    }
    return true;
  }();
  (void)installed;
  for (std::atomic<pid_t>& g : g_groups) {
    pid_t none = 0;
    if (g.compare_exchange_strong(none, pgid)) return;
  }
}

void ForgetGroup(pid_t pgid) {
  for (std::atomic<pid_t>& g : g_groups) {
    pid_t was = pgid;
    if (g.compare_exchange_strong(was, 0)) return;
  }
}

std::optional<std::string> ReadBounded(int fd, bool to_end, std::chrono::seconds bound) {
  WaitNote note(to_end ? "a program's output to its end" : "a line from a program");
  const auto deadline = std::chrono::steady_clock::now() + bound;
  std::string out;
  while (true) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    pollfd p{fd, POLLIN, 0};
    const int r = poll(&p, 1, static_cast<int>(left.count()));
    if (r <= 0) continue;
    char c[4096];
    const ssize_t n = read(fd, c, to_end ? sizeof c : 1);
    if (n <= 0) return to_end || !out.empty() ? std::optional<std::string>(out) : std::nullopt;
    if (!to_end && c[0] == '\n') return out;
    out.append(c, static_cast<std::size_t>(n));
  }
}

}  // namespace

std::optional<std::string> ReadLineBounded(int fd, std::chrono::seconds bound) {
  return ReadBounded(fd, false, bound);
}
std::optional<std::string> ReadAllBounded(int fd) { return ReadBounded(fd, true, kWaitBound); }

X11Session::X11Session(X11SessionOptions options) {
  std::filesystem::create_directories(dir_.path() / "run");
  std::filesystem::create_directories(dir_.path() / "home");
  chmod((dir_.path() / "run").c_str(), 0700);

  // The server picks a free display number and writes it on stdout.
  base::ProcessOptions x;
  x.argv = {"Xvfb",        "-displayfd", "1",   "-screen", "0",
            "1280x800x24", "-nolisten",  "tcp", "-noreset"};
  if (!options.xtest) x.argv.insert(x.argv.end(), {"-extension", "XTEST"});
  x.stdout_mode = base::Stdio::kPipe;
  x.stderr_mode = base::Stdio::kInherit;  // why it failed to start, in the test's output
  x.new_process_group = true;
  auto xvfb = base::Process::Start(std::move(x));
  if (!xvfb) {
    error_ = "Xvfb: " + xvfb.error().Message();
    return;
  }
  xvfb_ = std::move(*xvfb);
  KeepGroup(xvfb_->Pid());
  base::UniqueFd out = xvfb_->TakeStdout();
  std::optional<std::string> number = ReadLineBounded(out.Get());
  if (!number || number->empty()) {
    error_ = "Xvfb named no display";
    return;
  }
  display_ = ":" + *number;

  // The session bus.
  base::ProcessOptions b;
  b.argv = {"dbus-daemon", "--session", "--nofork", "--print-address=1", "--nopidfile"};
  b.env = Env();
  b.stdout_mode = base::Stdio::kPipe;
  b.new_process_group = true;
  auto bus = base::Process::Start(std::move(b));
  if (!bus) {
    error_ = "dbus-daemon: " + bus.error().Message();
    return;
  }
  bus_ = std::move(*bus);
  KeepGroup(bus_->Pid());
  base::UniqueFd bus_out = bus_->TakeStdout();
  std::optional<std::string> address = ReadLineBounded(bus_out.Get());
  if (!address || address->empty()) {
    error_ = "dbus-daemon named no address";
    return;
  }
  bus_address_ = *address;

  // The accessibility bus, launched at once.
  auto a11y = Start({"/usr/libexec/at-spi-bus-launcher", "--launch-immediately"});
  if (!a11y) {
    error_ = "at-spi-bus-launcher: " + a11y.error().Message();
    return;
  }
  a11y_ = std::move(*a11y);
  KeepGroup(a11y_->Pid());

  // Each change of the keyboard map (the typing remaps spare keycodes for every new character)
  // makes the window manager reopen its input method, which parses the locale's compose table:
  // an empty one keeps that from costing most of the suite's CPU time.
  const std::filesystem::path compose = dir_.path() / "compose";
  std::ofstream{compose};
  auto wm = Start({"openbox", "--sm-disable"}, false, {"XCOMPOSEFILE=" + compose.string()});
  if (!wm) {
    error_ = "openbox: " + wm.error().Message();
    return;
  }
  wm_ = std::move(*wm);
  KeepGroup(wm_->Pid());

  // Ready once the window manager announces itself on the root window and has published its work
  // area (it does so a moment after the announcement; a test that reads or replaces the work area
  // before then races it), and the accessibility bus answers.
  std::unique_ptr<platform::X11Connection> conn = platform::X11Connection::Open(display_.c_str());
  if (!conn) {
    error_ = "the server on " + display_ + " does not answer";
    return;
  }
  const bool wm_up = WaitUntil(
      [&] {
        return conn->Run([&](Display* d) {
          auto published = [&](const char* name, unsigned long least) {
            ::Atom property = XInternAtom(d, name, True);
            if (property == None) return false;
            ::Atom type = None;
            int format = 0;
            unsigned long n = 0, after = 0;
            unsigned char* data = nullptr;
            const bool ok =
                XGetWindowProperty(d, DefaultRootWindow(d), property, 0, 64, False, AnyPropertyType,
                                   &type, &format, &n, &after, &data) == Success &&
                n >= least;
            if (data != nullptr) XFree(data);
            return ok;
          };
          return published("_NET_SUPPORTING_WM_CHECK", 1) && published("_NET_WORKAREA", 4);
        });
      },
      "the window manager");
  if (!wm_up) {
    error_ = "openbox did not start";
    return;
  }
  const bool a11y_up = WaitUntil(
      [&] {
        base::ProcessOptions q;
        q.argv = {"dbus-send",           "--session",     "--print-reply",
                  "--dest=org.a11y.Bus", "/org/a11y/bus", "org.a11y.Bus.GetAddress"};
        q.env = Env();
        auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), kWaitBound);
        auto r = base::Run(ctx, std::move(q));
        return r && r->status.code == 0;
      },
      "the accessibility bus");
  if (!a11y_up) error_ = "the accessibility bus did not answer";
}

X11Session::~X11Session() {
  conn_.reset();  // before the server goes
  for (auto it = saved_env_.rbegin(); it != saved_env_.rend(); ++it) {
    if (it->second) {
      setenv(it->first.c_str(), it->second->c_str(), 1);
    } else {
      unsetenv(it->first.c_str());
    }
  }
  // Clients first, the server last.
  for (auto* p : {&a11y_, &wm_, &bus_, &xvfb_}) {
    if (*p) {
      (*p)->Kill();
      ForgetGroup((*p)->Pid());
    }
  }
}

std::vector<std::string> X11Session::Env(const std::vector<std::string>& extra) const {
  std::vector<std::string> env;
  for (const std::string& e : base::CurrentEnv()) {
    const std::string name = e.substr(0, e.find('='));
    if (name == "NO_AT_BRIDGE" || name == "DISPLAY" || name == "XDG_RUNTIME_DIR" ||
        name == "DBUS_SESSION_BUS_ADDRESS" || name == "HOME" || name == "WAYLAND_DISPLAY" ||
        name == "XAUTHORITY" || name == "AT_SPI_BUS_ADDRESS") {
      continue;
    }
    env.push_back(e);
  }
  env.push_back("DISPLAY=" + display_);
  env.push_back("XDG_RUNTIME_DIR=" + (dir_.path() / "run").string());
  env.push_back("HOME=" + (dir_.path() / "home").string());
  if (!bus_address_.empty()) env.push_back("DBUS_SESSION_BUS_ADDRESS=" + bus_address_);
  for (const std::string& e : extra) env.push_back(e);
  return env;
}

base::Result<std::unique_ptr<base::Process>> X11Session::Start(
    std::vector<std::string> argv, bool pipe_stdout, const std::vector<std::string>& extra) {
  base::ProcessOptions o;
  o.argv = std::move(argv);
  o.env = Env(extra);
  o.stdout_mode = pipe_stdout ? base::Stdio::kPipe : base::Stdio::kNull;
  o.new_process_group = true;
  return base::Process::Start(std::move(o));
}

bool X11Session::WaitActiveWindowResponsive() {
  ::Display* d = XOpenDisplay(display_.c_str());
  if (d == nullptr) return false;
  const Window root = DefaultRootWindow(d);
  // The answer comes to the root window with SubstructureNotify (GTK, Chromium, Firefox) or
  // StructureNotify (Qt).
  XSelectInput(d, root, SubstructureNotifyMask | StructureNotifyMask);
  const ::Atom active = XInternAtom(d, "_NET_ACTIVE_WINDOW", False);
  const ::Atom protocols = XInternAtom(d, "WM_PROTOCOLS", False);
  const ::Atom ping = XInternAtom(d, "_NET_WM_PING", False);
  Window w = 0;
  // The window manager may leave no window active for a moment while it moves the focus.
  WaitUntilWithin(
      kProgramStartBound,
      [&] {
        ::Atom type = 0;
        int format = 0;
        unsigned long n = 0, after = 0;
        unsigned char* data = nullptr;
        if (XGetWindowProperty(d, root, active, 0, 1, False, AnyPropertyType, &type, &format, &n,
                               &after, &data) == Success &&
            data != nullptr && n == 1 && format == 32) {
          w = static_cast<Window>(*reinterpret_cast<unsigned long*>(data));
        }
        if (data != nullptr) XFree(data);
        return w != 0;
      },
      "an active window to ping");
  bool answered = false;
  if (w != 0) {
    static long stamp = 1000;
    const long mine = ++stamp;
    XEvent e{};
    e.xclient.type = ClientMessage;
    e.xclient.window = w;
    e.xclient.message_type = protocols;
    e.xclient.format = 32;
    e.xclient.data.l[0] = static_cast<long>(ping);
    e.xclient.data.l[1] = mine;
    e.xclient.data.l[2] = static_cast<long>(w);
    XSendEvent(d, w, False, NoEventMask, &e);
    XFlush(d);
    answered = WaitUntilWithin(
        kProgramStartBound,
        [&] {
          while (XPending(d) > 0) {
            XEvent r;
            XNextEvent(d, &r);
            if (r.type == ClientMessage && r.xclient.message_type == protocols &&
                static_cast<::Atom>(r.xclient.data.l[0]) == ping && r.xclient.data.l[1] == mine) {
              return true;
            }
          }
          return false;
        },
        "the window's answer to a ping");
  }
  XCloseDisplay(d);
  return answered;
}

std::unique_ptr<base::Process> X11Session::StartFront(platform::X11Desktop& desktop,
                                                      std::vector<std::string> argv,
                                                      bool pipe_stdout,
                                                      const std::vector<std::string>& extra,
                                                      bool ping) {
  auto p = Start(std::move(argv), pipe_stdout, extra);
  if (!p) {
    ADD_FAILURE() << "start: " << p.error().Message();
    return nullptr;
  }
  WaitKeyboardTarget(desktop, (*p)->Pid());
  if (ping && !WaitActiveWindowResponsive()) {
    ADD_FAILURE() << "the program in front did not answer a ping";
  }
  return std::move(*p);
}

bool X11Session::WaitKeyboardTarget(platform::X11Desktop& desktop, std::int32_t pid,
                                    std::string_view what) {
  int asks = 0;
  return WaitUntilWithin(
      kProgramStartBound,
      [&] {
        if (KeyboardTargetPid() == pid) return true;
        // Not active, or active without the focus: ask now and then, as the user would click.
        std::optional<platform::DesktopProcess> f = desktop.Frontmost();
        if (++asks % 200 == 0) {
          if (f && f->pid == pid) {
            FocusActiveWindow();
          } else {
            ActivateWindowOf(pid);
          }
        }
        return false;
      },
      what,
      [&] {
        return "pid " + std::to_string(pid) + " wanted; " + State(desktop) + "; " +
               std::to_string(asks / 200) + " focus requests";
      });
}

std::string X11Session::State(platform::X11Desktop& desktop) const {
  std::optional<platform::DesktopProcess> front = desktop.Frontmost();
  return "the active window's pid " + std::to_string(front ? front->pid : 0) +
         ", the keyboard's pid " + std::to_string(KeyboardTargetPid());
}

std::int32_t X11Session::KeyboardTargetPid() const {
  std::lock_guard lock(conn_mu_);
  if (!conn_) conn_ = platform::X11Connection::Open(display_.c_str());
  if (!conn_) return 0;
  platform::X11Connection& conn = *conn_;
  return conn.Run([&conn](Display* d) -> std::int32_t {
    platform::X11Connection::ClearError();
    const std::vector<unsigned long> active = platform::X11Property32(
        d, DefaultRootWindow(d), conn.Atom("_NET_ACTIVE_WINDOW"), XA_WINDOW, 1);
    if (active.empty() || active[0] == None || !platform::X11FocusInside(d, active[0])) return 0;
    const std::vector<unsigned long> pid =
        platform::X11Property32(d, active[0], conn.Atom("_NET_WM_PID"), XA_CARDINAL, 1);
    if (platform::X11Connection::LastError() != 0 || pid.empty() || pid[0] > 0x7FFFFFFF) return 0;
    return static_cast<std::int32_t>(pid[0]);
  });
}

void X11Session::FocusActiveWindow() {
  ::Display* d = XOpenDisplay(display_.c_str());
  if (d == nullptr) return;
  const Window root = DefaultRootWindow(d);
  const ::Atom active = XInternAtom(d, "_NET_ACTIVE_WINDOW", False);
  ::Atom type = 0;
  int format = 0;
  unsigned long n = 0, after = 0;
  unsigned char* data = nullptr;
  if (XGetWindowProperty(d, root, active, 0, 1, False, AnyPropertyType, &type, &format, &n, &after,
                         &data) == Success &&
      data != nullptr && n == 1 && format == 32) {
    XEvent e{};
    e.xclient.type = ClientMessage;
    e.xclient.window = static_cast<Window>(*reinterpret_cast<unsigned long*>(data));
    e.xclient.message_type = active;
    e.xclient.format = 32;
    e.xclient.data.l[0] = 2;  // from a pager: the user's own request
    e.xclient.data.l[1] = CurrentTime;
    XSendEvent(d, root, False, SubstructureRedirectMask | SubstructureNotifyMask, &e);
    XSync(d, False);
  }
  if (data != nullptr) XFree(data);
  XCloseDisplay(d);
}

void X11Session::ActivateWindowOf(std::int32_t pid) {
  ::Display* d = XOpenDisplay(display_.c_str());
  if (d == nullptr) return;
  const Window root = DefaultRootWindow(d);
  const ::Atom active = XInternAtom(d, "_NET_ACTIVE_WINDOW", False);
  const std::vector<unsigned long> clients =
      platform::X11Property32(d, root, XInternAtom(d, "_NET_CLIENT_LIST", False), XA_WINDOW, 1024);
  const ::Atom wm_pid = XInternAtom(d, "_NET_WM_PID", False);
  for (const unsigned long w : clients) {
    const std::vector<unsigned long> p =
        platform::X11Property32(d, static_cast<Window>(w), wm_pid, XA_CARDINAL, 1);
    if (p.size() != 1 || static_cast<std::int32_t>(p[0]) != pid) continue;
    XEvent e{};
    e.xclient.type = ClientMessage;
    e.xclient.window = static_cast<Window>(w);
    e.xclient.message_type = active;
    e.xclient.format = 32;
    e.xclient.data.l[0] = 2;  // from a pager: the user's own request
    e.xclient.data.l[1] = CurrentTime;
    XSendEvent(d, root, False, SubstructureRedirectMask | SubstructureNotifyMask, &e);
    XSync(d, False);
    XCloseDisplay(d);
    return;
  }
  // None of pid's windows is managed: one mapped while the window manager was starting (after it
  // announced itself, before it took in the windows already there) is left as it is, shown
  // straight on the root window. Mapped again, it is the window manager's to manage. (A window
  // the window manager is taking in is not shown until it is framed: it is left alone.)
  // A window may go away meanwhile: its errors are not this test's.
  const XErrorHandler previous = XSetErrorHandler([](::Display*, XErrorEvent*) { return 0; });
  Window unused = None, *children = nullptr;
  unsigned int n = 0;
  if (XQueryTree(d, root, &unused, &unused, &children, &n) != 0 && children != nullptr) {
    for (unsigned int i = 0; i < n; ++i) {
      const std::vector<unsigned long> p =
          platform::X11Property32(d, children[i], wm_pid, XA_CARDINAL, 1);
      XWindowAttributes attrs{};
      if (p.size() != 1 || static_cast<std::int32_t>(p[0]) != pid ||
          XGetWindowAttributes(d, children[i], &attrs) == 0 || attrs.override_redirect ||
          attrs.map_state != IsViewable) {
        continue;
      }
      XUnmapWindow(d, children[i]);
      XMapWindow(d, children[i]);
    }
    XFree(children);
  }
  XSync(d, False);
  XSetErrorHandler(previous);
  XCloseDisplay(d);
}

void X11Session::Enter() {
  auto set = [&](const char* name, const std::optional<std::string>& value) {
    const char* old = std::getenv(name);
    saved_env_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
    if (value) {
      setenv(name, value->c_str(), 1);
    } else {
      unsetenv(name);
    }
  };
  set("DISPLAY", display_);
  set("XDG_RUNTIME_DIR", (dir_.path() / "run").string());
  set("DBUS_SESSION_BUS_ADDRESS", bus_address_);
  set("NO_AT_BRIDGE", std::nullopt);
  set("AT_SPI_BUS_ADDRESS", std::nullopt);
}

}  // namespace korvalune::test
