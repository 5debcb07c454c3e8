#include "platform/x11/x11_desktop.h"

#include <X11/XKBlib.h>
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XInput2.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <thread>

#include "base/text.h"
#include "platform/x11/x11_app_identity.h"

namespace korvalune::platform {

namespace {

using Clock = std::chrono::steady_clock;

// How long a spare keycode keeps its symbol after its last key: the target reads the key with
// the map of the moment it reads it, so the map holds still until it surely has.
constexpr auto kSettle = std::chrono::milliseconds(200);
// The wait for a window's answer to a ping before the settling time and its process decide
// (longer, up to kAtspiPatience, where the wait is for a busy window in front).
constexpr auto kPingWait = std::chrono::milliseconds(1000);
// Spares idle this long go back to no symbol.
constexpr auto kRestoreAfter = std::chrono::seconds(2);
// A target that does not answer pings has read its keys once it waits for input again after
// the settling time. A busy one (starved of processor time, or stopped) is waited for this
// long before a spare it may still read is remapped, and this long before one is restored.
constexpr auto kUnreadRemapBound = std::chrono::seconds(5);
constexpr auto kUnreadRestoreBound = std::chrono::seconds(30);
// A process that let kUnreadRemapBound pass is given the settling time alone until typing to
// it has paused this long.
constexpr auto kForgetUnread = std::chrono::seconds(30);
// The events on the root window that carry the answers to pings: GTK, Chromium and Firefox
// send theirs to SubstructureNotify (with SubstructureRedirect, the window manager's), Qt to
// StructureNotify (with SubstructureRedirect).
constexpr long kPingAnswerMask = SubstructureNotifyMask | StructureNotifyMask;
// How often a busy target's state is looked at again, and how long it must have slept without
// waking to count as having read everything.
constexpr auto kBusyPoll = std::chrono::milliseconds(20);
constexpr auto kQuiet = std::chrono::milliseconds(60);
// The most spares taken from the map: enough for a run of distinct characters.
constexpr std::size_t kMaxSpares = 48;

std::vector<unsigned long> Property32(Display* d, Window w, ::Atom property, ::Atom type,
                                      long max_items = 64) {
  return X11Property32(d, w, property, type, max_items);
}

std::string PropertyText(Display* d, Window w, ::Atom property) {
  return X11PropertyText(d, w, property, 1024);
}

std::string HostName() {
  char buf[256] = {};
  if (gethostname(buf, sizeof buf - 1) != 0) return {};
  return buf;
}

struct Modifier {
  std::uint64_t flag;
  unsigned long keysym;
};
constexpr Modifier kModifiers[] = {
    {kFlagShift, XK_Shift_L},
    {kFlagControl, XK_Control_L},
    {kFlagOption, XK_Alt_L},
    {kFlagCommand, XK_Super_L},
};

// The server grabbed for the life of the object: no other client's request (a window manager
// moving the focus among them) runs in between.
class ServerGrab {
 public:
  explicit ServerGrab(Display* d) : d_(d) { XGrabServer(d_); }
  ~ServerGrab() {
    XUngrabServer(d_);
    XFlush(d_);
  }
  ServerGrab(const ServerGrab&) = delete;
  ServerGrab& operator=(const ServerGrab&) = delete;

 private:
  Display* d_;
};

}  // namespace

unsigned long KeysymForKeyCode(std::uint16_t key_code) {
  // The virtual key codes of the text layer and the system actions (a US layout's positions).
  static const std::map<std::uint16_t, unsigned long> table = {
      {0, XK_a},        {1, XK_s},        {2, XK_d},        {3, XK_f},      {4, XK_h},
      {5, XK_g},        {6, XK_z},        {7, XK_x},        {8, XK_c},      {9, XK_v},
      {11, XK_b},       {12, XK_q},       {13, XK_w},       {14, XK_e},     {15, XK_r},
      {16, XK_y},       {17, XK_t},       {31, XK_o},       {32, XK_u},     {34, XK_i},
      {35, XK_p},       {37, XK_l},       {38, XK_j},       {40, XK_k},     {45, XK_n},
      {46, XK_m},       {36, XK_Return},  {48, XK_Tab},     {49, XK_space}, {51, XK_BackSpace},
      {53, XK_Escape},  {55, XK_Super_L}, {56, XK_Shift_L}, {58, XK_Alt_L}, {59, XK_Control_L},
      {117, XK_Delete}, {115, XK_Home},   {119, XK_End},    {123, XK_Left}, {124, XK_Right},
      {125, XK_Down},   {126, XK_Up},     {122, XK_F1},     {120, XK_F2},   {99, XK_F3},
      {118, XK_F4},     {96, XK_F5},      {97, XK_F6},      {98, XK_F7},    {100, XK_F8},
      {101, XK_F9},     {109, XK_F10},    {103, XK_F11},    {111, XK_F12},
  };
  auto it = table.find(key_code);
  return it == table.end() ? 0 : it->second;
}

std::uint16_t KeyCodeForKeysym(unsigned long keysym) {
  static const std::map<unsigned long, std::uint16_t> reverse = [] {
    std::map<unsigned long, std::uint16_t> r;
    for (std::uint16_t code = 0; code < 128; ++code) {
      if (const unsigned long sym = KeysymForKeyCode(code)) r.emplace(sym, code);
    }
    r.emplace(XK_Shift_R, 56);
    r.emplace(XK_Control_R, 59);
    r.emplace(XK_Alt_R, 58);
    r.emplace(XK_Super_R, 55);
    r.emplace(XK_KP_Enter, 36);
    return r;
  }();
  if (keysym >= XK_A && keysym <= XK_Z) keysym += XK_a - XK_A;
  auto it = reverse.find(keysym);
  return it == reverse.end() ? kKeyCodeUnknown : it->second;
}

unsigned long KeysymForCodePoint(char32_t cp) {
  if (cp == U'\n' || cp == U'\r') return XK_Return;
  if (cp == U'\t') return XK_Tab;
  if (cp == 0x08) return XK_BackSpace;
  if (cp == 0x1B) return XK_Escape;
  if (cp < 0x20 || cp == 0x7F || (cp >= 0xD800 && cp < 0xE000) || cp > 0x10FFFF) return 0;
  if (cp < 0x7F || (cp >= 0xA0 && cp <= 0xFF)) return cp;  // Latin-1 keysyms are the code point
  return 0x01000000UL + cp;
}

X11Desktop::X11Desktop(X11Connection& conn, std::optional<std::string> accessibility_bus)
    : conn_(conn), host_(HostName()), accessibility_bus_(std::move(accessibility_bus)) {
  conn_.Run([this](Display* d) {
    int event_base = 0, error_base = 0, major = 0, minor = 0;
    has_xtest_ = XTestQueryExtension(d, &event_base, &error_base, &major, &minor) == True;
    int xkb_opcode = 0, xkb_major = XkbMajorVersion, xkb_minor = XkbMinorVersion;
    has_xkb_ =
        XkbQueryExtension(d, &xkb_opcode, &event_base, &error_base, &xkb_major, &xkb_minor) == True;
    int min_kc = 0, max_kc = 0;
    XDisplayKeycodes(d, &min_kc, &max_kc);
    int per = 0;
    KeySym* map = XGetKeyboardMapping(d, static_cast<KeyCode>(min_kc), max_kc - min_kc + 1, &per);
    if (map == nullptr) return 0;
    keysyms_per_keycode_ = std::max(per, 1);
    // Spares from the top of the range down: the low keycodes are the physical keys.
    for (int kc = max_kc; kc >= min_kc && spares_.size() < kMaxSpares; --kc) {
      const KeySym* syms = map + static_cast<std::ptrdiff_t>(kc - min_kc) * per;
      if (std::all_of(syms, syms + per, [](KeySym s) { return s == NoSymbol; })) {
        spares_.push_back(Spare{static_cast<unsigned char>(kc), 0, {}});
      }
    }
    XFree(map);

    int event = 0, error = 0, xi_major = 2, xi_minor = 2;
    if (XQueryExtension(d, "XInputExtension", &xi_opcode_, &event, &error) &&
        XIQueryVersion(d, &xi_major, &xi_minor) == Success) {
      unsigned char bits[XIMaskLen(XI_LASTEVENT)] = {};
      XISetMask(bits, XI_RawKeyPress);
      XISetMask(bits, XI_RawKeyRelease);
      XISetMask(bits, XI_RawButtonPress);
      XIEventMask mask{XIAllMasterDevices, sizeof bits, bits};
      XISelectEvents(d, DefaultRootWindow(d), &mask, 1);
      own_xtest_keyboard_ = OwnXTestDevice(d);
    } else {
      xi_opcode_ = -1;
    }
    XFlush(d);
    return 0;
  });
  conn_.Run([this](Display*) {
    wm_protocols_ = conn_.Atom("WM_PROTOCOLS");
    net_wm_ping_ = conn_.Atom("_NET_WM_PING");
    return 0;
  });
  handler_ = conn_.AddHandler([this](Display* d, const _XEvent& e) { OnEvent(d, e); });
  primary_ = std::make_unique<X11Pasteboard>(conn_, "PRIMARY");
  // The focus news are followed from now on: a field focused before the first look at it is
  // then known without a walk of its application's tree.
  connecting_ = base::NamedThread("a11y-connect", [this] { (void)Accessibility(); });
}

int X11Desktop::OwnXTestDevice(Display* d) {
  int pointer = 0;
  if (!XIGetClientPointer(d, None, &pointer)) return -1;
  int n = 0;
  XIDeviceInfo* devices = XIQueryDevice(d, XIAllDevices, &n);
  if (devices == nullptr) return -1;
  int keyboard = -1;
  for (int i = 0; i < n; ++i) {
    if (devices[i].deviceid == pointer) keyboard = devices[i].attachment;
  }
  int xtest = -1;
  for (int i = 0; i < n; ++i) {
    const XIDeviceInfo& dev = devices[i];
    if (dev.use == XISlaveKeyboard && dev.attachment == keyboard && dev.name != nullptr &&
        std::string_view(dev.name).find("XTEST") != std::string_view::npos) {
      xtest = dev.deviceid;
    }
    if (dev.use == XISlavePointer && dev.attachment == pointer && dev.name != nullptr &&
        std::string_view(dev.name).find("XTEST") != std::string_view::npos) {
      own_xtest_pointer_ = dev.deviceid;
    }
  }
  XIFreeDeviceInfo(devices);
  return xtest;
}

void X11Desktop::OnEvent(Display* d, const _XEvent& ev) {
  XEvent e = reinterpret_cast<const XEvent&>(ev);
  if (e.type == ClientMessage && e.xclient.message_type == wm_protocols_ &&
      static_cast<unsigned long>(e.xclient.data.l[0]) == net_wm_ping_) {
    // An answer of one of this program's pings: its stamp, from the window pinged.
    bool late = false;
    {
      base::MutexLock lock(ping_mu_);
      auto it = pings_.find(e.xclient.data.l[1]);
      if (it != pings_.end() &&
          static_cast<unsigned long>(e.xclient.data.l[2]) == it->second.window) {
        it->second.answered = true;
        ping_cv_.NotifyAll();
        // The answer to a ping nobody waits for any more: the window answers again.
        late = owed_.window != 0 && owed_.stamp == it->first;
        if (late) ForgetOwedLocked();
      }
    }
    if (late) ReleaseRootEvents(d);
    return;
  }
  if (e.type != GenericEvent || e.xcookie.extension != xi_opcode_) return;
  if (!XGetEventData(d, &e.xcookie)) return;
  const auto* raw = static_cast<const XIRawEvent*>(e.xcookie.data);
  if (e.xcookie.evtype == XI_RawKeyPress || e.xcookie.evtype == XI_RawKeyRelease ||
      e.xcookie.evtype == XI_RawButtonPress) {
    ++input_seen_;
  }
  std::optional<InputEvent> out;
  const bool own = raw->sourceid == own_xtest_keyboard_ || raw->sourceid == own_xtest_pointer_;
  if (e.xcookie.evtype == XI_RawKeyPress || e.xcookie.evtype == XI_RawKeyRelease) {
    const unsigned long keysym = XkbKeycodeToKeysym(d, static_cast<KeyCode>(raw->detail), 0, 0);
    std::uint64_t flag = 0;
    for (const Modifier& m : kModifiers) {
      if (KeyCodeForKeysym(keysym) == KeyCodeForKeysym(m.keysym)) flag = m.flag;
    }
    if (e.xcookie.evtype == XI_RawKeyPress) {
      out = InputEvent{InputEventType::kKeyDown, KeyCodeForKeysym(keysym), held_flags_,
                       own ? OwnPid() : 0};
      held_flags_ |= flag;
    } else {
      held_flags_ &= ~flag;
    }
  } else if (e.xcookie.evtype == XI_RawButtonPress && raw->detail >= 1 && raw->detail <= 3) {
    // Buttons 1 to 3 click: left, middle (which pastes the PRIMARY selection where it is
    // pressed) and right. 4 to 7 are the wheel, 8 and up a mouse's extra buttons (back,
    // forward): they act on no text.
    constexpr InputEventType kClicks[] = {InputEventType::kLeftMouseDown,
                                          InputEventType::kMiddleMouseDown,
                                          InputEventType::kRightMouseDown};
    out = InputEvent{kClicks[raw->detail - 1], 0, 0, own ? OwnPid() : 0};
    // The raw event comes before the window manager acts on the click: the window under the
    // pointer is the one clicked, whichever is active yet.
    if (!own) out->window = ClientWindowUnderPointer(d);
  }
  XFreeEventData(d, &e.xcookie);
  if (!out) return;
  std::vector<std::shared_ptr<const InputTapCallback>> taps;
  {
    base::MutexLock lock(taps_mu_);
    for (const auto& [id, cb] : taps_) taps.push_back(cb);
  }
  for (const auto& cb : taps) (*cb)(*out);
}

std::uint64_t X11Desktop::ClientWindowUnderPointer(Display* d) const {
  X11Connection::ClearError();
  Window root = None, child = None;
  int rx = 0, ry = 0, wx = 0, wy = 0;
  unsigned int mask = 0;
  if (!XQueryPointer(d, DefaultRootWindow(d), &root, &child, &rx, &ry, &wx, &wy, &mask) ||
      child == None) {
    return 0;
  }
  // The top-level child of the root is the window manager's frame, or the client itself: the
  // client is the window in it that carries WM_STATE, a few levels down at most.
  const ::Atom wm_state = conn_.Atom("WM_STATE");
  std::vector<Window> level{child};
  for (int depth = 0; depth < 4 && !level.empty(); ++depth) {
    std::vector<Window> next;
    for (Window w : level) {
      ::Atom type = None;
      int format = 0;
      unsigned long n = 0, after = 0;
      unsigned char* data = nullptr;
      const bool has = XGetWindowProperty(d, w, wm_state, 0, 0, False, AnyPropertyType, &type,
                                          &format, &n, &after, &data) == Success &&
                       type != None;
      if (data != nullptr) XFree(data);
      if (X11Connection::LastError() != 0) return 0;  // gone meanwhile
      if (has) return static_cast<std::uint64_t>(w);
      Window r = None, parent = None, *children = nullptr;
      unsigned int count = 0;
      if (XQueryTree(d, w, &r, &parent, &children, &count) && children != nullptr) {
        next.insert(next.end(), children, children + std::min(count, 64u));
        XFree(children);
      }
    }
    level = std::move(next);
  }
  return 0;
}

X11Desktop::~X11Desktop() {
  connecting_.Join();
  conn_.RemoveHandler(handler_);
  // Spares still holding a symbol go back to none; a restore still scheduled finds the desktop
  // gone (the connection may outlive it).
  conn_.Run([this](Display* d) {
    life_.reset();
    std::vector<KeyChange> restore;
    for (Spare& s : spares_) {
      if (s.keysym != 0) restore.push_back(KeyChange{s.keycode, 0});
    }
    SetMappings(d, restore);
    XSync(d, False);
    return 0;
  });
}

KeyTarget X11Desktop::ActiveOnThread(Display* d, bool focused) const {
  const Window root = DefaultRootWindow(d);
  std::vector<unsigned long> active =
      Property32(d, root, conn_.Atom("_NET_ACTIVE_WINDOW"), XA_WINDOW);
  if (active.empty() || active[0] == None) return 0;
  const Window w = active[0];
  X11Connection::ClearError();
  if (focused && !X11FocusInside(d, w)) return 0;
  std::vector<unsigned long> pid = Property32(d, w, conn_.Atom("_NET_WM_PID"), XA_CARDINAL);
  if (X11Connection::LastError() != 0 || pid.empty() || pid[0] == 0 || pid[0] > 0x7FFFFFFF) {
    return 0;
  }
  // A pid means something here only for a client of this host.
  const std::string machine = PropertyText(d, w, XA_WM_CLIENT_MACHINE);
  if (!machine.empty() && !host_.empty() && machine != host_) return 0;
  return KeyTarget(static_cast<std::int32_t>(pid[0]), w);
}

namespace {
// Whether `front` is the target: its process, and its window when the target names one.
bool IsTarget(KeyTarget front, KeyTarget target) {
  return front.pid == target.pid && (target.window == 0 || front.window == target.window);
}
}  // namespace

namespace {
// The window's title: _NET_WM_NAME (UTF-8), else WM_NAME; nothing when the window is gone.
std::optional<std::string> TitleOnThread(Display* d, X11Connection& conn, Window w) {
  constexpr long kMaxTitle = 4096;
  X11Connection::ClearError();
  std::string title = X11PropertyText(d, w, conn.Atom("_NET_WM_NAME"), kMaxTitle);
  if (title.empty()) title = X11PropertyText(d, w, XA_WM_NAME, kMaxTitle);
  if (X11Connection::LastError() != 0) return std::nullopt;
  return title;
}
}  // namespace

bool X11Desktop::TargetInFrontOnThread(Display* d, KeyTarget target, bool counted,
                                       std::optional<std::string>* shown) const {
  // The target rule over what the server shows now; the object's focus was asked before (the
  // application answers on the accessibility bus, and may need the server to do so).
  const KeyTarget front = ActiveOnThread(d, true);
  if (front.pid != target.pid) return false;
  TargetSight seen;
  seen.pid = front.pid;
  seen.window = front.window;
  if (target.start_time_us != 0) seen.start_time_us = ProcessStartTimeMicros(front.pid).value_or(0);
  if (target.element == 0 && target.title) {
    seen.title = TitleOnThread(d, conn_, front.window);
    if (shown != nullptr) *shown = seen.title;
    seen.title = TitleAsPinned(front.window, *target.title, std::move(seen.title), counted);
  }
  return JudgeTarget(target, seen) == TargetVerdict::kHolds;
}

std::optional<std::string> X11Desktop::WindowTitle(std::uint64_t window) const {
  if (window == 0) return std::nullopt;
  return conn_.Run([&](Display* d) { return TitleOnThread(d, conn_, window); });
}

std::optional<std::string> X11Desktop::TitleForTarget(std::uint64_t window,
                                                      const std::string& pinned) const {
  if (window == 0) return std::nullopt;
  // Off the connection's thread the input the server took so far is counted first; on it (an
  // input tap) no new title is taken in, and the input being handed on is itself new input.
  const bool counted = !conn_.OnThread();
  return conn_.Run([&](Display* d) {
    if (counted) {
      XSync(d, False);
      conn_.DispatchQueued(GenericEvent);
    }
    return TitleAsPinned(window, pinned, TitleOnThread(d, conn_, window), counted);
  });
}

std::optional<std::string> X11Desktop::TitleAsPinned(unsigned long window,
                                                     const std::string& pinned,
                                                     std::optional<std::string> seen,
                                                     bool counted) const {
  // A title that changes on every key (a terminal naming what runs in it) is not followed far.
  constexpr std::size_t kMaxTitles = 16;
  if (!seen || *seen == pinned) return seen;
  auto it = std::find_if(own_titles_.begin(), own_titles_.end(),
                         [&](const OwnTitles& o) { return o.window == window; });
  if (it == own_titles_.end()) return seen;
  const auto holds = [&](const std::string& t) {
    return std::find(it->titles.begin(), it->titles.end(), t) != it->titles.end();
  };
  if (!holds(pinned)) return seen;
  if (holds(*seen)) return pinned;
  if (!counted || input_seen_ != it->input_after || it->titles.size() == kMaxTitles) return seen;
  it->titles.push_back(*seen);
  return pinned;
}

void X11Desktop::NoteOwnKeys(unsigned long window, const std::string& title,
                             std::uint64_t input_after) {
  constexpr std::size_t kWindows = 8;
  auto it = std::find_if(own_titles_.begin(), own_titles_.end(),
                         [&](const OwnTitles& o) { return o.window == window; });
  OwnTitles o;
  if (it != own_titles_.end()) {
    o = std::move(*it);
    own_titles_.erase(it);
  }
  o.window = window;
  if (std::find(o.titles.begin(), o.titles.end(), title) == o.titles.end()) o.titles = {title};
  o.input_after = input_after;
  own_titles_.insert(own_titles_.begin(), std::move(o));
  if (own_titles_.size() > kWindows) own_titles_.pop_back();
}

std::optional<DesktopProcess> X11Desktop::Process(std::int32_t pid) const {
  std::optional<std::uint64_t> start = ProcessStartTimeMicros(pid);
  if (!start) return std::nullopt;
  std::string id = conn_.Run([&](Display* d) {
    const std::vector<unsigned long> active =
        Property32(d, DefaultRootWindow(d), conn_.Atom("_NET_ACTIVE_WINDOW"), XA_WINDOW);
    return X11ApplicationIdentity(d, conn_, pid, active.empty() ? None : active[0]);
  });
  if (id.empty()) id = ExecutableBaseName(pid);  // the server is gone
  return DesktopProcess{pid, *start, std::move(id)};
}

std::optional<DesktopProcess> X11Desktop::Frontmost() const {
  // The window in front and its application's identity in one visit to the connection's thread.
  struct Seen {
    KeyTarget front;
    std::string id;
  };
  Seen seen = conn_.Run([this](Display* d) {
    Seen s;
    s.front = ActiveOnThread(d);
    if (s.front.pid > 0) {
      s.id = X11ApplicationIdentity(d, conn_, s.front.pid, s.front.window);
    }
    return s;
  });
  if (seen.front.pid <= 0) return std::nullopt;
  const std::optional<std::uint64_t> start = ProcessStartTimeMicros(seen.front.pid);
  if (!start) return std::nullopt;
  if (seen.id.empty()) seen.id = ExecutableBaseName(seen.front.pid);  // the server is gone
  return DesktopProcess{seen.front.pid, *start, std::move(seen.id), seen.front.window};
}

std::shared_ptr<AtspiClient> X11Desktop::Accessibility() const {
  constexpr auto kRetryAfter = std::chrono::seconds(3);
  auto current = [&]() -> std::optional<std::shared_ptr<AtspiClient>> {
    base::MutexLock lock(atspi_mu_);
    if (atspi_ && !atspi_->Lost()) return atspi_;
    if (atspi_tried_ && Clock::now() - *atspi_tried_ < kRetryAfter) return nullptr;
    return std::nullopt;  // worth a try
  };
  if (auto known = current()) return *known;
  // The bus launcher also names the bus on the root window of the display it serves. Read
  // before any lock is taken: the X thread may itself be waiting here.
  const std::string named = conn_.Run([this](Display* d) {
    return PropertyText(d, DefaultRootWindow(d), conn_.Atom("AT_SPI_BUS"));
  });
  base::MutexLock connecting(atspi_connect_mu_);
  if (auto known = current()) return *known;  // another caller got there first
  std::optional<std::string> address =
      accessibility_bus_ ? accessibility_bus_ : FindAccessibilityBusAddress();
  if (!address && !named.empty()) address = named;
  std::shared_ptr<AtspiClient> client;
  if (address) client = AtspiClient::Connect(*address);
  base::MutexLock lock(atspi_mu_);
  atspi_tried_ = Clock::now();
  atspi_ = client;
  return client;
}

bool X11Desktop::HasAccessibilityBus() const {
  std::shared_ptr<AtspiClient> a11y = Accessibility();
  return a11y && a11y->Answers();
}

bool X11Desktop::StillInFront(KeyTarget front) const {
  const KeyTarget now = conn_.Run([this](Display* d) { return ActiveOnThread(d, true); });
  if (now.pid <= 0 || now.pid != front.pid || now.window != front.window) return false;
  const std::optional<ProcessActivity> process = ProcessActivityOf(front.pid);
  return process && process->state != 'T' && process->state != 't' && process->state != 'Z' &&
         process->state != 'X';
}

AtspiPatience X11Desktop::PatienceFor(KeyTarget target) const {
  const KeyTarget front = conn_.Run([this](Display* d) { return ActiveOnThread(d, true); });
  if (front.pid <= 0 || (target.pid > 0 && !IsTarget(front, target))) return {};
  return [this, front] { return StillInFront(front); };
}

std::optional<TextField> X11Desktop::Field(KeyTarget target) const {
  std::shared_ptr<AtspiClient> a11y = Accessibility();
  if (!a11y || target.pid <= 0) return std::nullopt;
  const AtspiPatience patience = PatienceFor(target);
  std::optional<FocusedText> f = target.element != 0
                                     ? a11y->Text(target.element, patience, target.pid)
                                     : a11y->Focused(target.pid, patience);
  // Text the user types into, read back whether or not its selection can be set.
  if (!f || !(f->editable || f->editable_state)) return std::nullopt;
  TextField field;
  field.value = std::move(f->value);
  field.sel_location = f->sel_location;
  field.sel_length = f->sel_length;
  field.element = f->Element();
  field.selection_settable = f->editable;
  return field;
}

bool X11Desktop::SetSelection(KeyTarget target, std::size_t location, std::size_t length) {
  std::shared_ptr<AtspiClient> a11y = Accessibility();
  return a11y &&
         a11y->SetSelection(target.pid, target.element, location, length, PatienceFor(target));
}

std::uint64_t X11Desktop::FocusedElement(std::int32_t pid) const {
  std::shared_ptr<AtspiClient> a11y = Accessibility();
  return a11y && pid > 0 ? a11y->FocusedObject(pid, PatienceFor(pid)) : 0;
}

std::optional<ElementFocus> X11Desktop::KnownFocusOf(std::uint64_t element) const {
  std::shared_ptr<AtspiClient> a11y;
  {
    base::MutexLock lock(atspi_mu_);
    a11y = atspi_;
  }
  if (!a11y || element == 0) return std::nullopt;
  return a11y->AnnouncedFocusOf(element);
}

std::optional<ElementFocus> X11Desktop::FocusOf(std::uint64_t element) const {
  // The element's process is not known here: whatever window has the focus now is waited for.
  std::shared_ptr<AtspiClient> a11y = Accessibility();
  if (!a11y || element == 0) return std::nullopt;
  return a11y->FocusOf(element, PatienceFor(KeyTarget()));
}

void X11Desktop::SetMappings(Display* d, const std::vector<KeyChange>& changes) {
  if (changes.empty()) return;
  const auto [lo, hi] = std::minmax_element(
      changes.begin(), changes.end(),
      [](const KeyChange& a, const KeyChange& b) { return a.keycode < b.keycode; });
  // Read and written under one grab: no other client's change in between is undone.
  ServerGrab grab(d);
  if (has_xkb_) {
    XkbDescPtr xkb = XkbGetMap(d, XkbKeyTypesMask | XkbKeySymsMask, XkbUseCoreKbd);
    if (xkb != nullptr && xkb->map != nullptr) {
      // One request for the keycodes from the lowest to the highest changed: every client is
      // sent one change of the map. The keys between are sent back as the server holds them
      // (their types and groups as they are: the request carries the keyboard extension's own
      // map, not the core protocol's, which the server would convert back by guessing).
      for (const KeyChange& c : changes) {
        XkbSymMapRec& map = xkb->map->key_sym_map[c.keycode];
        if (c.keysym == 0) {
          XkbResizeKeySyms(xkb, c.keycode, 0);
          map.group_info = XkbSetNumGroups(map.group_info, 0);
          map.width = 0;
          continue;
        }
        KeySym* sym = XkbResizeKeySyms(xkb, c.keycode, 1);
        if (sym == nullptr) continue;
        sym[0] = static_cast<KeySym>(c.keysym);
        map.kt_index[0] = XkbOneLevelIndex;
        map.group_info = XkbSetGroupInfo(1, XkbWrapIntoRange, 0);
        map.width = 1;
      }
      XkbMapChangesRec change{};
      change.changed = XkbKeySymsMask;
      change.first_key_sym = lo->keycode;
      change.num_key_syms = static_cast<unsigned char>(hi->keycode - lo->keycode + 1);
      X11Connection::ClearError();
      const bool sent = XkbChangeMap(d, xkb, &change) == True;
      XkbFreeKeyboard(xkb, 0, True);
      XSync(d, False);
      if (sent && X11Connection::LastError() == 0) return;
    } else if (xkb != nullptr) {
      XkbFreeKeyboard(xkb, 0, True);
    }
  }
  // Without the keyboard extension (or where the server refused its request): a request (and a
  // change sent to every client) per keycode.
  for (const KeyChange& c : changes) {
    std::vector<KeySym> syms(static_cast<std::size_t>(keysyms_per_keycode_),
                             static_cast<KeySym>(c.keysym));
    XChangeKeyboardMapping(d, c.keycode, keysyms_per_keycode_, syms.data(), 1);
  }
}

unsigned long X11Desktop::PingableActiveWindow(Display* d, bool even_owing) {
  std::vector<unsigned long> active =
      Property32(d, DefaultRootWindow(d), conn_.Atom("_NET_ACTIVE_WINDOW"), XA_WINDOW);
  if (active.empty() || active[0] == None) return 0;
  return PingableWindow(d, active[0], even_owing);
}

unsigned long X11Desktop::PingableWindow(Display* d, unsigned long w, bool even_owing) {
  {
    // A window that still owes the answer to a ping is typed to as one without pings, until it
    // answers or typing to it pauses.
    base::MutexLock lock(ping_mu_);
    if (owed_.window == w && !even_owing) {
      const Clock::time_point now = Clock::now();
      if (now - owed_.last < kForgetUnread) {
        owed_.last = now;
        return 0;
      }
      ForgetOwedLocked();
    }
  }
  ::Atom* list = nullptr;
  int n = 0;
  bool pings = false;
  X11Connection::ClearError();
  if (XGetWMProtocols(d, w, &list, &n) != 0 && list != nullptr) {
    pings = std::find(list, list + n, static_cast<::Atom>(net_wm_ping_)) != list + n;
    XFree(list);
  }
  return pings && X11Connection::LastError() == 0 ? w : 0;
}

bool X11Desktop::PingAndWait(unsigned long w, PingPatience patience) {
  const Clock::time_point asked = Clock::now();
  const Clock::time_point end = asked + kAtspiPatience;
  long stamp = 0;
  {
    base::MutexLock lock(ping_mu_);
    if (owed_.window != 0 && asked - owed_.last >= kForgetUnread) ForgetOwedLocked();
    // Positive on the wire's 32 bits, whatever long the answer is read back into.
    ping_stamp_ = ping_stamp_ >= 0x7FFFFFFF ? 0x4B560000 : ping_stamp_ + 1;
    stamp = ping_stamp_;
    pings_[stamp] = PendingPing{w, false};
  }
  conn_.Run([&](Display* d) {
    // The answer goes to the root window, to the clients that select one of the events it is
    // sent with (kPingAnswerMask); the root's other events this connection selected stay
    // selected, and so do these where it had selected them already.
    const Window root = DefaultRootWindow(d);
    XWindowAttributes attrs{};
    if (!root_selected_ && XGetWindowAttributes(d, root, &attrs) != 0) {
      root_selected_ = true;
      root_mask_added_ = kPingAnswerMask & ~attrs.your_event_mask;
      if (root_mask_added_ != 0) XSelectInput(d, root, attrs.your_event_mask | root_mask_added_);
    }
    XEvent e{};
    e.xclient.type = ClientMessage;
    e.xclient.window = w;
    e.xclient.message_type = wm_protocols_;
    e.xclient.format = 32;
    e.xclient.data.l[0] = static_cast<long>(net_wm_ping_);
    e.xclient.data.l[1] = stamp;
    e.xclient.data.l[2] = static_cast<long>(w);
    X11Connection::ClearError();
    XSendEvent(d, w, False, NoEventMask, &e);
    XSync(d, False);
    return 0;
  });
  auto wait_until = [&](Clock::time_point t) {
    base::MutexLock lock(ping_mu_);
    return ping_cv_.WaitUntil(ping_mu_, t, [&]() KORVALUNE_REQUIRES(ping_mu_) {
      const auto it = pings_.find(stamp);
      return it != pings_.end() && it->second.answered;
    });
  };
  bool answered = wait_until(asked + kPingWait);
  // A window still in front with the focus whose process runs is busy, not deaf: its answer is
  // waited for in steps, each after a look that it is still so.
  if (!answered && patience == PingPatience::kWhileBusy) {
    const KeyTarget front = conn_.Run([this](Display* d) { return ActiveOnThread(d, true); });
    bool busy = front.window == w && StillInFront(front);
    while (busy && !answered && Clock::now() < end) {
      answered = wait_until(std::min(end, Clock::now() + kPingWait));
      if (!answered) busy = StillInFront(front);
    }
  }
  {
    base::MutexLock lock(ping_mu_);
    if (answered && (synced_window_ != w || synced_ < asked)) {
      synced_window_ = w;
      synced_ = asked;
    }
    if (answered) {
      pings_.erase(stamp);
      if (owed_.window == w) ForgetOwedLocked();  // it answers again
    } else {
      // Its answer, should it ever come, is still heard; until then the window is not pinged
      // again (PingableActiveWindow), so a window that never answers costs one wait, not one per
      // change of the map.
      ForgetOwedLocked();
      owed_ = OwedPing{w, stamp, Clock::now()};
    }
  }
  conn_.Run([this](Display* d) {
    ReleaseRootEvents(d);
    return 0;
  });
  return answered;
}

void X11Desktop::ForgetOwedLocked() {
  if (owed_.window == 0) return;
  pings_.erase(owed_.stamp);
  owed_ = OwedPing{};
}

void X11Desktop::ReleaseRootEvents(Display* d) {
  {
    base::MutexLock lock(ping_mu_);
    if (!pings_.empty() || !root_selected_) return;
  }
  const Window root = DefaultRootWindow(d);
  XWindowAttributes attrs{};
  if (root_mask_added_ != 0 && XGetWindowAttributes(d, root, &attrs) != 0) {
    XSelectInput(d, root, attrs.your_event_mask & ~root_mask_added_);
  }
  root_selected_ = false;
  root_mask_added_ = 0;
  XFlush(d);
}

void X11Desktop::AwaitChangeTaken(const Mapped& m) {
  if (m.ping != 0 && PingAndWait(m.ping, PingPatience::kPingWait)) return;
  // No answer to wait for (or none came in time): the change is taken in once the settling
  // time has passed and the process is back in a wait for input, as for a key.
  std::this_thread::sleep_until(m.changed + kSettle);
  while (conn_.Alive() && conn_.Run([&](Display* d) {
    return WaitForReader(d, m.front_pid, m.changed, Clock::now());
  })) {
    std::this_thread::sleep_for(kBusyPoll);
  }
}

X11Desktop::Mapped X11Desktop::MapKeys(Display* d, const std::vector<unsigned long>& syms,
                                       std::size_t from, bool server_keys, unsigned long missed) {
  Mapped out;
  std::vector<bool> taken(spares_.size(), false);
  // The spares this part gives another symbol (by index), sent together once the part is
  // known (SetMappings), and the symbols they get.
  std::vector<std::pair<std::size_t, unsigned long>> changes;
  std::vector<bool> changing(spares_.size(), false);
  Clock::time_point synced;
  unsigned long synced_window = 0;
  {
    base::MutexLock lock(ping_mu_);
    synced = synced_;
    synced_window = synced_window_;
  }
  const Clock::time_point now = Clock::now();
  for (std::size_t i = from; i < syms.size(); ++i) {
    const unsigned long keysym = syms[i];
    // A key of the server's own map (not one of the spares).
    if (const KeyCode kc = server_keys ? XKeysymToKeycode(d, keysym) : 0; kc != 0) {
      const bool spare = std::any_of(spares_.begin(), spares_.end(),
                                     [&](const Spare& s) { return s.keycode == kc; });
      if (!spare) {
        out.keycodes.push_back(kc);
        continue;
      }
    }
    if (spares_.empty()) {
      out.no_spares = out.keycodes.empty();
      break;
    }
    // A symbol this part has already given a spare.
    auto given = std::find_if(changes.begin(), changes.end(),
                              [&](const auto& c) { return c.second == keysym; });
    if (given != changes.end()) {
      out.keycodes.push_back(spares_[given->first].keycode);
      continue;
    }
    // A spare holding the symbol already (and not about to be given another).
    std::size_t held = 0;
    while (held < spares_.size() && (spares_[held].keysym != keysym || changing[held])) ++held;
    if (held != spares_.size()) {
      taken[held] = true;
      spares_[held].last_sent = now;  // kept for this run
      out.keycodes.push_back(spares_[held].keycode);
      continue;
    }
    // The spare idle longest among those this run does not use yet.
    std::size_t oldest = spares_.size();
    for (std::size_t k = 0; k < spares_.size(); ++k) {
      if (taken[k]) continue;
      if (oldest == spares_.size() || spares_[k].last_sent < spares_[oldest].last_sent) {
        oldest = k;
      }
    }
    if (oldest == spares_.size()) break;  // every spare serves this run: the rest is the next part
    Spare& spare = spares_[oldest];
    // A spare whose last key the target may not have read yet is remapped only once it has:
    // a window that answers pings has read every earlier key when it answers (asked only
    // where that key went to the window in front, and not again by this mapping once it left
    // one unanswered); another, once the settling time has passed and its process waits for
    // input (MayHaveUnreadKeys).
    if (spare.keysym != 0 && (spare.window != synced_window || spare.last_sent > synced)) {
      unsigned long w = PingableActiveWindow(d);
      if (w != spare.window || w == missed) w = 0;
      if (w != 0 || now < spare.last_sent + kSettle ||
          WaitForReader(d, spare.reader, spare.last_sent, now)) {
        // The whole run waits, and nothing is remapped meanwhile: it goes out in one post once
        // every keycode is mapped, with one change of the map.
        out.keycodes.clear();
        out.wait = std::max(spare.last_sent + kSettle, now + kBusyPoll);
        out.ping = w;
        return out;
      }
    }
    taken[oldest] = true;
    changing[oldest] = true;
    changes.emplace_back(oldest, keysym);
    out.keycodes.push_back(spare.keycode);
  }
  if (!changes.empty()) {
    std::vector<KeyChange> mapping;
    for (const auto& [k, keysym] : changes) {
      spares_[k].keysym = keysym;
      spares_[k].last_sent = now;
      mapping.push_back(KeyChange{spares_[k].keycode, keysym});
    }
    SetMappings(d, mapping);
    XSync(d, False);
    out.remapped = true;
    out.changed = Clock::now();
  }
  return out;
}

std::optional<std::vector<unsigned char>> X11Desktop::MapPart(
    const std::vector<unsigned long>& syms, std::size_t from, bool server_keys) {
  unsigned long missed = 0;  // a window that left a ping of this mapping unanswered
  for (;;) {
    Mapped m = conn_.Run([&](Display* d) {
      Mapped out = MapKeys(d, syms, from, server_keys, missed);
      // A remap is taken in by the window in front, as below.
      if (out.remapped) {
        out.ping = PingableActiveWindow(d);
        out.front_pid = ActivePidOnThread(d);
      }
      return out;
    });
    if (m.no_spares || !conn_.Alive()) return std::nullopt;
    if (!m.keycodes.empty()) {
      // The part's keys go out only once the application has taken the new map in: some
      // (Chromium and the applications built on it) read their keys on one connection and
      // look them up in a map they keep on another, so a key may be read before the change
      // that came first. Once a window answers a ping sent after the change, its main loop has
      // passed the change. Every change waits so, whatever the window did with earlier pings.
      if (m.remapped) AwaitChangeTaken(m);
      return std::move(m.keycodes);
    }
    if (!m.wait) return std::nullopt;
    // The connection's thread is free while this waits.
    if (m.ping != 0) {
      if (!PingAndWait(m.ping, PingPatience::kWhileBusy)) missed = m.ping;
    } else {
      std::this_thread::sleep_until(*m.wait);
    }
  }
}

std::optional<std::uint64_t> X11Desktop::AskApplication(const KeyTarget& target) {
  struct Look {
    unsigned long ping = 0;
    std::uint64_t input = 0;
  };
  const Look look = conn_.Run([&](Display* d) {
    Look l;
    // Even a window that owes an earlier answer: where the keys land waits for this one.
    l.ping = IsTarget(ActiveOnThread(d), target) ? PingableActiveWindow(d, true) : 0;
    // Every input the server took before this round trip is counted, and reached the
    // application before the ping sent after it.
    XSync(d, False);
    conn_.DispatchQueued(GenericEvent);
    l.input = input_seen_;
    return l;
  });
  // Once the window answers, its application has handled every input sent before (a click or
  // a Tab into another field, a switch of tabs): what it says next tells where the keys land. A
  // stopped process answers nothing until it runs again, and is not asked.
  const std::optional<ProcessActivity> process = ProcessActivityOf(target.pid);
  const bool stopped = process && (process->state == 'T' || process->state == 't');
  if (look.ping != 0 && !stopped) PingAndWait(look.ping, PingPatience::kWhileBusy);
  // The object's focus is asked before the server is grabbed: the application answers on the
  // accessibility bus, and may need the X server to do so.
  if (target.element != 0 && !HoldsFocus(target.element)) return std::nullopt;
  return look.input;
}

bool X11Desktop::PostKeysyms(KeyTarget target, const std::vector<unsigned long>& syms,
                             std::uint64_t flags, bool server_keys) {
  enum class Posted { kOk, kRefused, kRemapped, kInputSince };
  // Input that reaches the application after its answer (keys another program sends that
  // switch its tab, a click) may move its focus before it reads these keys: the answer is
  // asked again, a few times.
  constexpr int kAsks = 8;
  const bool asks_application = target.pid != 0 && (target.element != 0 || target.title);
  int asks = 0;
  for (std::size_t from = 0; from < syms.size();) {
    std::optional<std::vector<unsigned char>> part = MapPart(syms, from, server_keys);
    if (!part) return false;
    std::uint64_t input_before = 0;
    if (asks_application) {
      const std::optional<std::uint64_t> asked = AskApplication(target);
      if (!asked) return false;
      input_before = *asked;
    }
    const Posted posted = conn_.Run([&](Display* d) {
      // Another caller may have taken a spare since: map again.
      for (std::size_t i = 0; i < part->size(); ++i) {
        for (const Spare& s : spares_) {
          if (s.keycode == (*part)[i] && s.keysym != syms[from + i]) return Posted::kRemapped;
        }
      }
      X11Connection::ClearError();
      unsigned long front = 0;  // the window the keys go to
      {
        ServerGrab grab(d);
        if (target.still_wanted || asks_application) {
          // The input the server took before the grab reaches the taps first (its raw events
          // come before the round trip's reply): a key or click the user got in before these
          // keys is seen by the writer's gate, and nothing can come between its answer and the
          // keys.
          XSync(d, False);
          conn_.DispatchQueued(GenericEvent);
          if (target.still_wanted && !target.still_wanted()) return Posted::kRefused;
        }
        // The application's answer holds only for the input it had handled: none may have come
        // since it was asked.
        if (asks_application && input_seen_ != input_before) return Posted::kInputSince;
        std::optional<std::string> shown;
        if (target.pid != 0 && !TargetInFrontOnThread(d, target, asks_application, &shown)) {
          return Posted::kRefused;
        }
        if (target.pid != 0) front = target.window != 0 ? target.window : ActiveOnThread(d).window;
        int sent = 0;
        for (unsigned char kc : *part) sent += SendKey(d, kc, flags);
        // What the window shows once it has these keys may change with them (a document marked
        // modified): counted from here, the input it then had is these keys alone.
        if (asks_application && shown && front != 0) {
          NoteOwnKeys(front, *shown, input_seen_ + static_cast<std::uint64_t>(sent));
        }
      }
      XSync(d, False);
      const Clock::time_point now = Clock::now();
      last_key_ = now;
      for (Spare& s : spares_) {
        if (std::find(part->begin(), part->end(), s.keycode) != part->end()) {
          s.last_sent = now;
          s.reader = target.pid;
          s.window = front;
        }
      }
      if (!restore_scheduled_) {
        restore_scheduled_ = true;
        ScheduleRestore();
      }
      return X11Connection::LastError() == 0 ? Posted::kOk : Posted::kRefused;
    });
    if (!conn_.Alive()) return false;
    if (posted == Posted::kRefused) return false;
    if (posted == Posted::kInputSince && ++asks == kAsks) return false;
    if (posted == Posted::kOk) from += part->size();
  }
  return true;
}

void X11Desktop::AwaitInputRead(KeyTarget target, std::chrono::milliseconds bound) {
  const Clock::time_point deadline = Clock::now() + bound;
  struct Front {
    unsigned long window = 0;
    Clock::time_point last_key{};
  };
  const Front f = conn_.Run([&](Display* d) {
    if (IsTarget(ActiveOnThread(d), target)) return Front{PingableActiveWindow(d), last_key_};
    // Out of the front, its process may stay busy with other things (redrawing as the focus
    // comes and goes) and never look idle: its own window's answer says it has read the keys.
    X11Connection::ClearError();
    std::vector<unsigned long> pid =
        target.window != 0 && target.pid > 0
            ? Property32(d, target.window, conn_.Atom("_NET_WM_PID"), XA_CARDINAL)
            : std::vector<unsigned long>{};
    if (X11Connection::LastError() != 0 || pid.empty() ||
        pid[0] != static_cast<unsigned long>(target.pid)) {
      return Front{0, last_key_};
    }
    return Front{PingableWindow(d, target.window), last_key_};
  });
  // A busy target is waited for past the bound (PingAndWait): what it has not read yet is what
  // the caller is about to read back.
  if (f.window != 0 && PingAndWait(f.window, PingPatience::kWhileBusy)) return;
  std::this_thread::sleep_until(std::min(deadline, f.last_key + kSettle));
  while (Clock::now() < deadline &&
         conn_.Run([&](Display* d) { return MayHaveUnreadKeys(d, target.pid, f.last_key); })) {
    std::this_thread::sleep_for(kBusyPoll);
  }
}

bool X11Desktop::WaitForReader(Display* d, std::int32_t pid, Clock::time_point sent,
                               Clock::time_point now) {
  if (probe_.pid == pid && now - probe_.gave_up < kForgetUnread) {
    probe_.gave_up = now;
    return false;
  }
  if (!MayHaveUnreadKeys(d, pid, sent)) return false;
  if (now < sent + kUnreadRemapBound) return true;
  // It let the bound pass: not waited for again until typing to it has paused.
  probe_.gave_up = now;
  return false;
}

bool X11Desktop::MayHaveUnreadKeys(Display* d, std::int32_t pid, Clock::time_point sent) {
  const std::optional<ProcessActivity> now = ProcessActivityOf(pid);
  if (!now || now->state == 'Z' || now->state == 'X') return false;
  if (probe_.pid != pid) {
    probe_ = ReaderProbe{};
    probe_.pid = pid;
  }
  if (sent < probe_.read_through) return false;
  const Clock::time_point at = Clock::now();
  if (now->state != 'S' || probe_.switches != now->switches ||
      probe_.since == Clock::time_point{}) {
    // Awake, or woken since the last look: the quiet time starts again. The server's answers
    // to what the target has asked it so far go out before this round trip ends, and wake it.
    probe_.switches = now->switches;
    probe_.since = at;
    XSync(d, False);
    return true;
  }
  if (at - probe_.since < kQuiet) return true;
  // Every key sent before it fell quiet has been read.
  probe_.read_through = probe_.since;
  return sent >= probe_.read_through;
}

FieldSecrecy X11Desktop::FocusSecrecy(const KeyTarget& target) const {
  std::shared_ptr<AtspiClient> a11y = Accessibility();
  // An application that does not answer (busy, stopped) is typed into as before: its keys wait
  // for it, as they do in a program without an accessible tree.
  if (!a11y || target.pid <= 0) return FieldSecrecy::kNotSecret;
  switch (a11y->FocusedSecrecy(target.pid, target.element, PatienceFor(target))) {
    case AtspiClient::Secrecy::kSecret:
      return FieldSecrecy::kSecret;
    case AtspiClient::Secrecy::kCannotTell:
      return FieldSecrecy::kCannotTell;
    case AtspiClient::Secrecy::kNotSecret:
    case AtspiClient::Secrecy::kUnanswered:
      break;
  }
  return FieldSecrecy::kNotSecret;
}

void X11Desktop::RestoreIdleSpares(Display* d) {
  restore_scheduled_ = false;
  const Clock::time_point now = Clock::now();
  bool left = false;
  std::vector<KeyChange> restore;  // in one change of the map
  for (Spare& s : spares_) {
    if (s.keysym == 0) continue;
    const auto idle = now - s.last_sent;
    if (idle >= kRestoreAfter &&
        (idle >= kUnreadRestoreBound || !MayHaveUnreadKeys(d, s.reader, s.last_sent))) {
      restore.push_back(KeyChange{s.keycode, 0});
      s.keysym = 0;
    } else {
      left = true;
    }
  }
  SetMappings(d, restore);
  XFlush(d);
  if (left) {
    restore_scheduled_ = true;
    ScheduleRestore();
  }
}

void X11Desktop::ScheduleRestore() {
  conn_.After(std::chrono::duration_cast<std::chrono::milliseconds>(kRestoreAfter),
              [this, life = std::weak_ptr<int>(life_)](Display* d) {
                if (!life.expired()) RestoreIdleSpares(d);
              });
}

int X11Desktop::SendKey(Display* d, unsigned char keycode, std::uint64_t flags) {
  std::vector<KeyCode> held;
  for (const Modifier& m : kModifiers) {
    if ((flags & m.flag) == 0) continue;
    const KeyCode kc = XKeysymToKeycode(d, m.keysym);
    if (kc == 0) continue;
    XTestFakeKeyEvent(d, kc, True, CurrentTime);
    held.push_back(kc);
  }
  XTestFakeKeyEvent(d, keycode, True, CurrentTime);
  XTestFakeKeyEvent(d, keycode, False, CurrentTime);
  for (auto it = held.rbegin(); it != held.rend(); ++it) {
    XTestFakeKeyEvent(d, *it, False, CurrentTime);
  }
  return 2 + 2 * static_cast<int>(held.size());
}

bool X11Desktop::PostUnicode(KeyTarget target, std::u16string_view units) {
  if (target.pid <= 0 || !has_xtest_) return false;
  const std::string text = base::DecodeUTF16(units);
  std::vector<unsigned long> syms;
  for (std::size_t pos = 0; pos < text.size();) {
    const base::DecodedRune r = base::DecodeRune(text, pos);
    if (const unsigned long keysym = KeysymForCodePoint(r.rune)) syms.push_back(keysym);
    pos += std::max<std::size_t>(r.size, 1);
  }
  if (syms.empty()) {
    // Nothing a key can type; still only for the window in front.
    return conn_.Run([&](Display* d) { return TargetInFrontOnThread(d, target); });
  }
  return PostKeysyms(target, syms, 0, false);
}

bool X11Desktop::PostKey(KeyTarget target, std::uint16_t key_code, std::uint64_t flags) {
  const unsigned long keysym = KeysymForKeyCode(key_code);
  if (target.pid <= 0 || !has_xtest_ || keysym == 0) return false;
  return PostKeysyms(target, {keysym}, flags, true);
}

bool X11Desktop::PostSystemKeyEvent(std::uint16_t key_code, bool down, std::uint64_t) {
  const unsigned long keysym = KeysymForKeyCode(key_code);
  if (!has_xtest_ || keysym == 0) return false;
  std::optional<std::vector<unsigned char>> kc = MapPart({keysym}, 0, true);
  if (!kc || kc->empty()) return false;
  return conn_.Run([&](Display* d) {
    X11Connection::ClearError();
    XTestFakeKeyEvent(d, kc->front(), down ? True : False, CurrentTime);
    XSync(d, False);
    last_key_ = Clock::now();
    for (Spare& s : spares_) {
      if (s.keycode == kc->front()) {
        s.last_sent = last_key_;
        s.reader = 0;
        s.window = 0;
      }
    }
    return X11Connection::LastError() == 0;
  });
}

bool X11Desktop::RequestShowingDesktop() {
  return conn_.Run([this](Display* d) {
    // Only a window manager that names the request among those it supports acts on it.
    const Window root = DefaultRootWindow(d);
    const ::Atom showing = conn_.Atom("_NET_SHOWING_DESKTOP");
    const std::vector<unsigned long> atoms =
        Property32(d, root, conn_.Atom("_NET_SUPPORTED"), XA_ATOM, 4096);
    const bool supported = std::find(atoms.begin(), atoms.end(), showing) != atoms.end();
    if (!supported) return false;
    XEvent e{};
    e.xclient.type = ClientMessage;
    e.xclient.window = root;
    e.xclient.message_type = showing;
    e.xclient.format = 32;
    e.xclient.data.l[0] = 1;
    XSendEvent(d, root, False, SubstructureRedirectMask | SubstructureNotifyMask, &e);
    XFlush(d);
    return true;
  });
}

bool X11Desktop::KeyState(std::uint16_t key_code) const {
  const unsigned long keysym = KeysymForKeyCode(key_code);
  if (keysym == 0) return false;
  return conn_.Run([&](Display* d) {
    const KeyCode kc = XKeysymToKeycode(d, keysym);
    if (kc == 0) return false;
    char keys[32] = {};
    XQueryKeymap(d, keys);
    return (keys[kc / 8] & (1 << (kc % 8))) != 0;
  });
}

std::optional<std::string> X11Desktop::SelectedText() {
  // The focused text object's selection when one has the focus, else PRIMARY; an owner of
  // PRIMARY that offers no text (an image) or does not answer in time reads as nothing selected.
  if (std::shared_ptr<AtspiClient> a11y = Accessibility()) {
    const std::int32_t pid = conn_.Run([this](Display* d) { return ActivePidOnThread(d); });
    if (pid > 0) {
      if (std::optional<std::string> selected = a11y->SelectedText(pid)) return selected;
    }
  }
  return primary_->GetString().value_or(std::string());
}

std::optional<int> X11Desktop::AddInputTap(InputTapCallback callback) {
  if (!HasXInput2()) return std::nullopt;
  base::MutexLock lock(taps_mu_);
  const int id = next_tap_++;
  taps_[id] = std::make_shared<const InputTapCallback>(std::move(callback));
  return id;
}

void X11Desktop::RemoveInputTap(int id) {
  base::MutexLock lock(taps_mu_);
  taps_.erase(id);
}

}  // namespace korvalune::platform
