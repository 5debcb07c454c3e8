/*
 * Runs one Xlib connection on a thread of its own. Other threads queue tasks and timers under mu_
 * and write to an eventfd; the loop wakes, runs what is due, hands the events that have arrived to
 * the registered handlers and sleeps in poll again. X errors are kept in thread-local variables,
 * so they must be read on the thread that made the request. A lost connection or the destructor
 * ends the loop, after which new work is refused and queued work is dropped unrun. The free
 * functions at the end read window properties and the input focus.
 */
#include "platform/x11/x11_display.h"

#include <X11/Xlib.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cstdlib>
#include <mutex>

#include "base/thread.h"

namespace korvalune::platform {

namespace {

// Every Xlib call of a connection runs on its own thread, so what an error handler records
// belongs to the connection of the calling thread.
thread_local int tl_last_error = 0;
thread_local bool tl_io_lost = false;

// Replaces Xlib's default handler, which would end the process. Errors arrive asynchronously, so
// LastError covers a request without a reply only after a later round trip such as XSync.
int RecordError(Display*, XErrorEvent* e) {
  tl_last_error = e->error_code;
  return 0;
}

int RecordIOError(Display*) {
  tl_io_lost = true;
  return 0;
}

// Returning from the exit handler leaves the display marked broken instead of ending the
// process.
void KeepRunning(Display*, void*) { tl_io_lost = true; }

// Xlib's handlers are process-wide, so one installation serves every connection.
void InstallHandlers() {
  static std::once_flag once;
  std::call_once(once, [] {
    XInitThreads();  // other libraries in the process may use Xlib too
    XSetErrorHandler(RecordError);
    XSetIOErrorHandler(RecordIOError);
  });
}

}  // namespace

// Null when no display is named or the server cannot be reached. The exit handler belongs to a
// single display, so it can be set only once that is open.
std::unique_ptr<X11Connection> X11Connection::Open(const char* name) {
  if (name == nullptr) {
    name = std::getenv("DISPLAY");
    if (name == nullptr || *name == '\0') return nullptr;
  }
  InstallHandlers();
  Display* display = XOpenDisplay(name);
  if (display == nullptr) return nullptr;
  XSetIOErrorExitHandler(display, KeepRunning, nullptr);
  return std::unique_ptr<X11Connection>(new X11Connection(display));
}

// A failed open is remembered too: the result stays null for the rest of the process.
X11Connection* X11Connection::Shared() {
  // Opened once and kept to process end: any thread may use it.
  static X11Connection* shared = Open().release();
  return shared;
}

X11Connection::X11Connection(Display* display) : display_(display) {
  wake_fd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  std::promise<void> started;
  std::future<void> ready = started.get_future();
  // The thread uses the local promise by reference, and the wait below also ensures thread_id_ is
  // set before the constructor returns.
  thread_ = base::NamedThread("x11", [this, &started] {
    thread_id_ = std::this_thread::get_id();
    started.set_value();
    Loop();
  });
  ready.wait();
}

X11Connection::~X11Connection() {
  // Set before the wake-up, so the loop finds it when poll returns; the display is closed only
  // after the join.
  stop_.store(true);
  if (wake_fd_ >= 0) {
    const std::uint64_t one = 1;
    [[maybe_unused]] ssize_t n = write(wake_fd_, &one, sizeof one);
  }
  base::JoinOrDetach(thread_);
  XCloseDisplay(display_);
  if (wake_fd_ >= 0) close(wake_fd_);
}

// True means queued, not run: the loop may still end first and destroy fn uncalled.
bool X11Connection::Post(std::function<void(Display*)> fn) {
  {
    base::MutexLock lock(mu_);
    if (ended_) return false;
    tasks_.push_back(std::move(fn));
  }
  const std::uint64_t one = 1;
  [[maybe_unused]] ssize_t n = write(wake_fd_, &one, sizeof one);
  return true;
}

void X11Connection::After(std::chrono::milliseconds delay, std::function<void(Display*)> fn) {
  {
    base::MutexLock lock(mu_);
    if (ended_) return;
    timers_.emplace(std::chrono::steady_clock::now() + delay, std::move(fn));
  }
  // Wakes poll even for a distant timer, since its current timeout was computed without this one.
  const std::uint64_t one = 1;
  [[maybe_unused]] ssize_t n = write(wake_fd_, &one, sizeof one);
}

int X11Connection::AddHandler(Handler handler) {
  base::MutexLock lock(mu_);
  const int id = next_handler_++;
  handlers_[id] = std::make_shared<const Handler>(std::move(handler));
  return id;
}

// A Dispatch already under way holds its own reference and may still call the handler after this
// returns.
void X11Connection::RemoveHandler(int id) {
  base::MutexLock lock(mu_);
  handlers_.erase(id);
}

int X11Connection::LastError() { return tl_last_error; }
void X11Connection::ClearError() { tl_last_error = 0; }

// atoms_ is used without a lock, so this belongs on the connection's thread. The first use of a
// name costs a round trip.
unsigned long X11Connection::Atom(const char* name) {
  auto it = atoms_.find(name);
  if (it != atoms_.end()) return it->second;
  const ::Atom atom = XInternAtom(display_, name, False);
  atoms_.emplace(name, atom);
  return atom;
}

void X11Connection::Dispatch(XEvent& event) {
  // Refreshes Xlib's cached key map first, so handlers look keys up in the new one.
  if (event.type == MappingNotify) XRefreshKeyboardMapping(&event.xmapping);
  std::vector<std::shared_ptr<const Handler>> handlers;
  {
    base::MutexLock lock(mu_);
    for (const auto& [id, h] : handlers_) handlers.push_back(h);
  }
  for (const auto& h : handlers) (*h)(display_, event);
}

// Takes events of this type ahead of others queued earlier, without waiting for more to arrive.
void X11Connection::DispatchQueued(int type) {
  XEvent event;
  while (!tl_io_lost && XCheckTypedEvent(display_, type, &event)) Dispatch(event);
}

void X11Connection::Loop() {
  const int x_fd = ConnectionNumber(display_);
  while (!stop_.load()) {
    std::vector<std::function<void(Display*)>> tasks;
    std::chrono::steady_clock::time_point next_timer = std::chrono::steady_clock::time_point::max();
    {
      base::MutexLock lock(mu_);
      tasks.swap(tasks_);
      const auto now = std::chrono::steady_clock::now();
      while (!timers_.empty() && timers_.begin()->first <= now) {
        tasks.push_back(std::move(timers_.begin()->second));
        timers_.erase(timers_.begin());
      }
      if (!timers_.empty()) next_timer = timers_.begin()->first;
    }
    // Run without mu_, so a task may itself call Post or After; what it adds waits for the next
    // round.
    for (auto& task : tasks) {
      if (tl_io_lost) break;
      task(display_);
    }
    // Replies read while the tasks ran may have queued events: hand them out before waiting.
    while (!tl_io_lost && XEventsQueued(display_, QueuedAfterFlush) > 0) {
      XEvent event;
      XNextEvent(display_, &event);
      Dispatch(event);
    }
    if (tl_io_lost) break;
    int timeout = -1;
    if (next_timer != std::chrono::steady_clock::time_point::max()) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          next_timer - std::chrono::steady_clock::now());
      // The cast truncates, so 2.7 ms left becomes 2 and then 3: poll does not wake just short of
      // the deadline and spin. A timer 5 ms overdue gives -4, raised to 0.
      timeout = static_cast<int>(std::max<std::int64_t>(0, left.count() + 1));
    }
    pollfd fds[2] = {{x_fd, POLLIN, 0}, {wake_fd_, POLLIN, 0}};
    if (poll(fds, 2, timeout) < 0) continue;
    if (fds[1].revents & POLLIN) {
      // One read resets the counter, however many writes were added up in it.
      std::uint64_t count = 0;
      [[maybe_unused]] ssize_t n = read(wake_fd_, &count, sizeof count);
    }
  }
  alive_.store(false);
  // Whatever is still queued gets an empty answer: a caller waiting in Run is released.
  std::vector<std::function<void(Display*)>> left;
  {
    base::MutexLock lock(mu_);
    // Set under the same lock as the swap, so no Post can slip a task in after the last emptying.
    ended_ = true;
    left.swap(tasks_);
    timers_.clear();
  }
  left.clear();  // destroying a packaged task unanswered releases its waiter (broken promise)
}

std::vector<unsigned long> X11Property32(Display* d, unsigned long window, unsigned long property,
                                         unsigned long type, long max_items) {
  ::Atom actual = None;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  std::vector<unsigned long> out;
  if (XGetWindowProperty(d, window, property, 0, max_items, False, type, &actual, &format, &count,
                         &after, &data) == Success &&
      data != nullptr && format == 32) {
    // Xlib returns format 32 items as longs, 8 bytes each on 64-bit Linux, not as packed 32-bit
    // values. A missing property or one of another type gives an empty result.
    const auto* items = reinterpret_cast<const unsigned long*>(data);
    out.assign(items, items + count);
  }
  if (data != nullptr) XFree(data);
  return out;
}

std::string X11PropertyText(Display* d, unsigned long window, unsigned long property,
                            long max_bytes) {
  ::Atom actual = None;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  std::string out;
  // The length is asked for in 4-byte units, rounded up: max_bytes 10 asks for 3 units, so up to
  // 12 bytes can come back.
  if (XGetWindowProperty(d, window, property, 0, (max_bytes + 3) / 4, False, AnyPropertyType,
                         &actual, &format, &count, &after, &data) == Success &&
      data != nullptr && format == 8) {
    out.assign(reinterpret_cast<const char*>(data), count);
  }
  if (data != nullptr) XFree(data);
  return out;
}

// Climbs from the focus window through its parents until it meets w, as the focus is often on a
// child of the top-level window. A window destroyed meanwhile makes XQueryTree fail, which counts
// as outside.
bool X11FocusInside(Display* d, unsigned long w) {
  Window focus = None;
  int revert = 0;
  XGetInputFocus(d, &focus, &revert);
  const Window root = DefaultRootWindow(d);
  for (int depth = 0; focus != None && focus != PointerRoot && depth < 64; ++depth) {
    if (focus == w) return true;
    if (focus == root) return false;
    Window parent = None, root_return = None;
    Window* children = nullptr;
    unsigned int n = 0;
    if (!XQueryTree(d, focus, &root_return, &parent, &children, &n)) return false;
    if (children != nullptr) XFree(children);
    focus = parent;
  }
  return false;
}

}  // namespace korvalune::platform
