// One connection to an X server with a thread of its own. Xlib is used on that thread only:
// Run hands it a function and waits for the result, handlers see every event the server sends,
// and After runs a function there later. Every X11 service of this program (the desktop, the
// clipboard, the input watch, windows of its own) shares the process's connection (Shared) and
// hooks into this one loop.
//
// An X protocol error never ends the process: it is recorded for the call that caused it
// (LastError, read inside Run). A lost server marks the connection dead: Run then returns the
// value of an empty result and handlers see nothing more.
//
// Threads: any for Open, Run, After, AddHandler, RemoveHandler, Alive; a function given to Run
// or After and every handler run on the connection's thread (Run from that thread runs inline).
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/mutex.h"
#include "base/thread.h"

using Display = struct _XDisplay;
union _XEvent;

namespace korvalune::platform {

class X11Connection {
 public:
  using Handler = std::function<void(Display*, const _XEvent&)>;

  // A connection to the named display (nullptr: DISPLAY), or nullptr when none answers.
  static std::unique_ptr<X11Connection> Open(const char* name = nullptr);
  // The process's connection to DISPLAY, opened at the first call; nullptr when DISPLAY is
  // unset or names no server that answers. Lives to process end.
  static X11Connection* Shared();

  ~X11Connection();
  X11Connection(const X11Connection&) = delete;
  X11Connection& operator=(const X11Connection&) = delete;

  // Runs fn(display) on the connection's thread and returns its result; a default result
  // when the connection is dead.
  template <class F>
  auto Run(F&& fn) -> std::invoke_result_t<F, Display*> {
    using R = std::invoke_result_t<F, Display*>;
    if (OnThread()) {
      if (!Alive()) return R();
      return fn(display_);
    }
    auto task = std::make_shared<std::packaged_task<R(Display*)>>(std::forward<F>(fn));
    std::future<R> result = task->get_future();
    if (!Post([task](Display* d) { (*task)(d); })) return R();
    try {
      return result.get();
    } catch (const std::future_error&) {  // the connection ended before fn ran
      return R();
    }
  }

  // Runs fn on the connection's thread once `delay` has passed (dropped when the connection
  // ends first).
  void After(std::chrono::milliseconds delay, std::function<void(Display*)> fn);

  int AddHandler(Handler handler);
  void RemoveHandler(int id);

  // Hands the events of one type already sent to this connection to the handlers now, ahead
  // of the others; on the connection's thread only. A function that waits on the server for
  // long calls it so that the requests it must answer meanwhile are not held up.
  void DispatchQueued(int type);

  bool Alive() const { return alive_.load(); }
  bool OnThread() const { return std::this_thread::get_id() == thread_id_; }

  // The error code of the last X protocol error on this connection (0 for none) and a reset;
  // on the connection's thread only.
  static int LastError();
  static void ClearError();

  // An atom by name, cached; on the connection's thread only.
  unsigned long Atom(const char* name);

 private:
  explicit X11Connection(Display* display);
  // Queues fn for the thread; false when the connection has ended.
  bool Post(std::function<void(Display*)> fn);
  void Loop();
  void Dispatch(_XEvent& event);

  Display* const display_;
  int wake_fd_ = -1;
  std::atomic<bool> alive_{true};
  std::atomic<bool> stop_{false};

  base::Mutex mu_;  // a leaf lock
  std::vector<std::function<void(Display*)>> tasks_ KORVALUNE_GUARDED_BY(mu_);
  std::multimap<std::chrono::steady_clock::time_point, std::function<void(Display*)>> timers_
      KORVALUNE_GUARDED_BY(mu_);
  bool ended_ KORVALUNE_GUARDED_BY(mu_) = false;
  int next_handler_ KORVALUNE_GUARDED_BY(mu_) = 1;
  std::map<int, std::shared_ptr<const Handler>> handlers_ KORVALUNE_GUARDED_BY(mu_);

  std::map<std::string, unsigned long> atoms_;  // the connection's thread only
  std::thread::id thread_id_;
  base::NamedThread thread_;  // the connection's event loop, for its whole life
};

// A window's property as 32-bit items of `type` (longs on the client side), at most max_items;
// empty when it is missing, of another type or format. On the connection's thread.
std::vector<unsigned long> X11Property32(Display* d, unsigned long window, unsigned long property,
                                         unsigned long type, long max_items);
// A window's property as 8-bit text in whatever type it has, at most max_bytes (rounded up to
// whole 32-bit units); "" when it is missing or of another format. On the connection's thread.
std::string X11PropertyText(Display* d, unsigned long window, unsigned long property,
                            long max_bytes);
// Whether the input focus is window `w` or inside it. On the connection's thread.
bool X11FocusInside(Display* d, unsigned long w);

}  // namespace korvalune::platform
