// The clipboard against hostile X clients of a private session: owners that grow their answer
// without end or answer with what is not text, and requestors that start large transfers and
// walk away. The program (one connection with its CLIPBOARD and PRIMARY, as in the product)
// must come back with nothing or the text, stay free to serve its own clipboard meanwhile, and
// keep no memory or threads once the attack ends.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/x11/x11_display.h"
#include "platform/x11/x11_pasteboard.h"
#include "support/process_usage.h"
#include "support/wait.h"
#include "support/x11_session.h"

// Last: Xlib defines macros (None, Bool, Status) that clash with C++ names.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <poll.h>

namespace korvalune {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// Waits up to `bound` for an event of `type` on w.
bool WaitFor(Display* d, Window w, int type, Clock::duration bound, XEvent* out) {
  const auto deadline = Clock::now() + bound;
  while (!XCheckTypedWindowEvent(d, w, type, out)) {
    if (Clock::now() >= deadline) return false;
    pollfd p{ConnectionNumber(d), POLLIN, 0};
    poll(&p, 1, 10);
  }
  return true;
}

// How another program owning `selection` answers a request for it.
enum class Answer {
  kUtf8,         // the text as UTF8_STRING
  kLatin1,       // "café naïve" as STRING in Latin-1
  kPng,          // PNG bytes as image/png
  kAtoms,        // a list of atoms
  kGrowing,      // UTF8_STRING, then appending to the property for as long as it may
  kEndlessIncr,  // INCR, then 1 MiB chunks for as long as it may, never the empty one
  kIncrPng,      // INCR, then image/png chunks
  kSilent,       // never answers
};

// An X client of its own thread that takes a selection and answers every request for it the
// way it was told. How long and how much it grows is bounded so that the X server survives a
// program that would keep reading.
class HostileOwner {
 public:
  HostileOwner(const std::string& display, const char* selection, Answer answer) : answer_(answer) {
    d_ = XOpenDisplay(display.c_str());
    if (d_ == nullptr) return;
    w_ = XCreateSimpleWindow(d_, DefaultRootWindow(d_), 0, 0, 1, 1, 0, 0, 0);
    selection_ = XInternAtom(d_, selection, False);
    XSetSelectionOwner(d_, selection_, w_, CurrentTime);
    XSync(d_, False);
    thread_ = std::thread([this] { Loop(); });
  }
  ~HostileOwner() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    if (d_ != nullptr) XCloseDisplay(d_);
  }
  bool Ready() const { return d_ != nullptr && XGetSelectionOwner(d_, selection_) == w_; }

  static constexpr std::chrono::seconds kGrowFor{3};
  static constexpr std::size_t kGrowAtMost = 96u << 20;

 private:
  void Loop() {
    while (!stop_) {
      while (XPending(d_) > 0) {
        XEvent e;
        XNextEvent(d_, &e);
        if (e.type == SelectionRequest) Reply(e.xselectionrequest);
        if (e.type == PropertyNotify && e.xproperty.state == PropertyDelete &&
            e.xproperty.window == incr_requestor_ && e.xproperty.atom == incr_property_) {
          NextChunk();
        }
      }
      pollfd p{ConnectionNumber(d_), POLLIN, 0};
      poll(&p, 1, 10);
    }
  }

  void Put(Window w, ::Atom property, const char* type, int format, const void* data, int n,
           int mode = PropModeReplace) {
    XChangeProperty(d_, w, property, XInternAtom(d_, type, False), format, mode,
                    static_cast<const unsigned char*>(data), n);
  }

  void Reply(const XSelectionRequestEvent& r) {
    if (answer_ == Answer::kSilent) return;
    static const std::string kLatin1 = "caf\xE9 na\xEFve";
    static const std::string kPngBytes("\x89PNG\r\n\x1a\n\0\0\0\rIHDR\xff\xfe", 18);
    const std::string chunk(1 << 16, 'x');
    switch (answer_) {
      case Answer::kUtf8:
        Put(r.requestor, r.property, "UTF8_STRING", 8, "plain text", 10);
        break;
      case Answer::kLatin1:
        Put(r.requestor, r.property, "STRING", 8, kLatin1.data(), int(kLatin1.size()));
        break;
      case Answer::kPng:
        Put(r.requestor, r.property, "image/png", 8, kPngBytes.data(), int(kPngBytes.size()));
        break;
      case Answer::kAtoms: {
        const ::Atom atoms[] = {XA_STRING, XA_ATOM, XA_WINDOW};
        Put(r.requestor, r.property, "ATOM", 32, atoms, 3);
        break;
      }
      case Answer::kGrowing: {
        // Already past the most a reader should take when the answer is announced.
        const std::string eight(8u << 20, 'x');
        Put(r.requestor, r.property, "UTF8_STRING", 8, eight.data(), int(eight.size()));
        for (int i = 0; i < 2; ++i) {
          Put(r.requestor, r.property, "UTF8_STRING", 8, eight.data(), int(eight.size()),
              PropModeAppend);
        }
        break;
      }
      case Answer::kSilent:
        break;
      case Answer::kEndlessIncr:
      case Answer::kIncrPng: {
        XSelectInput(d_, r.requestor, PropertyChangeMask);
        const long size = 1 << 20;
        Put(r.requestor, r.property, "INCR", 32, &size, 1);
        incr_requestor_ = r.requestor;
        incr_property_ = r.property;
        grow_until_ = Clock::now() + kGrowFor;
        grown_ = 0;
        break;
      }
    }
    Notify(r);
    if (answer_ == Answer::kGrowing) Grow(r.requestor, r.property, chunk);
  }

  void Notify(const XSelectionRequestEvent& r) {
    XEvent reply{};
    reply.xselection.type = SelectionNotify;
    reply.xselection.requestor = r.requestor;
    reply.xselection.selection = r.selection;
    reply.xselection.target = r.target;
    reply.xselection.property = r.property;
    reply.xselection.time = r.time;
    XSendEvent(d_, r.requestor, False, NoEventMask, &reply);
    XFlush(d_);
  }

  // Appends to the answer faster than a reader can take it.
  void Grow(Window w, ::Atom property, const std::string& chunk) {
    const auto until = Clock::now() + kGrowFor;
    for (std::size_t grown = 0; !stop_ && grown < kGrowAtMost && Clock::now() < until;
         grown += chunk.size()) {
      Put(w, property, "UTF8_STRING", 8, chunk.data(), int(chunk.size()), PropModeAppend);
      XFlush(d_);
    }
  }

  void NextChunk() {
    if (Clock::now() > grow_until_ || grown_ >= kGrowAtMost) return;
    const std::string chunk(1 << 20, answer_ == Answer::kIncrPng ? '\x89' : 'y');
    Put(incr_requestor_, incr_property_, answer_ == Answer::kIncrPng ? "image/png" : "UTF8_STRING",
        8, chunk.data(), int(chunk.size()));
    grown_ += chunk.size();
    XFlush(d_);
  }

  const Answer answer_;
  Display* d_ = nullptr;
  Window w_ = 0;
  ::Atom selection_ = 0;
  Window incr_requestor_ = 0;
  ::Atom incr_property_ = 0;
  Clock::time_point grow_until_;
  std::size_t grown_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// A text as a failure message can show it: long ones by their size.
std::string Shown(const std::optional<std::string>& text) {
  if (!text) return "nothing";
  if (text->size() > 64) return "<" + std::to_string(text->size()) + " bytes>";
  return "\"" + *text + "\"";
}

// Another program that keeps asking for the program's CLIPBOARD (its TARGETS) while an attack
// runs, and records when each request was made and answered.
class ClipboardProbe {
 public:
  explicit ClipboardProbe(const std::string& display) {
    d_ = XOpenDisplay(display.c_str());
    if (d_ == nullptr) return;
    w_ = XCreateSimpleWindow(d_, DefaultRootWindow(d_), 0, 0, 1, 1, 0, 0, 0);
    thread_ = std::thread([this] {
      const ::Atom clipboard = XInternAtom(d_, "CLIPBOARD", False);
      const ::Atom targets = XInternAtom(d_, "TARGETS", False);
      const ::Atom property = XInternAtom(d_, "PROBE", False);
      while (!stop_) {
        const auto start = Clock::now();
        XConvertSelection(d_, clipboard, targets, property, w_, CurrentTime);
        XFlush(d_);
        XEvent e;
        // Waits past the bound so that a late answer is measured, not lost.
        const bool answered = WaitFor(d_, w_, SelectionNotify, std::chrono::seconds(5), &e) &&
                              e.xselection.property == property;
        if (answered) {
          ++answers_;
          XDeleteProperty(d_, w_, property);
          std::lock_guard lock(mu_);
          answered_.emplace_back(start, Clock::now());
        } else {
          ++unanswered_;
        }
        std::this_thread::sleep_for(milliseconds(20));
      }
    });
    // The attack starts once the probe asks: on a busy machine its thread may otherwise not
    // have run before the attack is over.
    test::WaitUntil([&] { return answers_.load() + unanswered_.load() > 0; },
                    "the probe's first request");
  }
  ~ClipboardProbe() { Stop(); }
  void Stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    if (d_ != nullptr) XCloseDisplay(d_);
    d_ = nullptr;
  }
  // Call after Stop: every request was answered, and while an attack of half a second or more
  // ran from `from` to `to`, at least one was made and answered within it. A program that stops
  // serving while it reads or sends answers none of those; how fast it answers is the X server's
  // and the machine's, and is not judged here.
  void ExpectServedDuring(Clock::time_point from, Clock::time_point to) const {
    EXPECT_GT(answers_.load(), 0);
    EXPECT_EQ(unanswered_.load(), 0) << "a request was not answered within 5 s";
    if (to - from < milliseconds(500)) return;
    std::lock_guard lock(mu_);
    const bool served = std::any_of(answered_.begin(), answered_.end(), [&](const auto& a) {
      return a.first >= from && a.second <= to;
    });
    EXPECT_TRUE(served) << "the program's clipboard answered nothing during the "
                        << std::chrono::duration_cast<milliseconds>(to - from).count()
                        << " ms of the attack (" << answered_.size() << " answers in all)";
  }

 private:
  Display* d_ = nullptr;
  Window w_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> answers_{0};
  std::atomic<int> unanswered_{0};
  mutable std::mutex mu_;
  std::vector<std::pair<Clock::time_point, Clock::time_point>> answered_;  // made, answered
  std::thread thread_;
};

class HostileSelectionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(session_.Ready()) << session_.Error();
    conn_ = platform::X11Connection::Open(session_.DisplayName().c_str());
    ASSERT_NE(conn_, nullptr);
    clipboard_ = std::make_unique<platform::X11Pasteboard>(*conn_, "CLIPBOARD");
    primary_ = std::make_unique<platform::X11Pasteboard>(*conn_, "PRIMARY");
    ASSERT_TRUE(clipboard_->SetString("the program's own text"));
  }

  test::X11Session session_;
  std::unique_ptr<platform::X11Connection> conn_;
  std::unique_ptr<platform::X11Pasteboard> clipboard_;
  std::unique_ptr<platform::X11Pasteboard> primary_;
};

TEST_F(HostileSelectionTest, ReadsOfAnotherOwnerAreBoundedAndOnlyTextIsText) {
  struct Case {
    const char* name;
    Answer answer;
    std::string expected;
  };
  const Case cases[] = {
      {"UTF8_STRING", Answer::kUtf8, "\"plain text\""},
      {"STRING is Latin-1", Answer::kLatin1, "\"caf\u00e9 na\u00efve\""},
      {"image/png", Answer::kPng, "nothing"},
      {"a list of atoms", Answer::kAtoms, "nothing"},
      {"INCR of image/png", Answer::kIncrPng, "nothing"},
      {"a property that never stops growing", Answer::kGrowing, "nothing"},
      {"INCR that never ends", Answer::kEndlessIncr, "nothing"},
      {"an owner that never answers", Answer::kSilent, "nothing"},
  };
  // A first read settles what the connection keeps for good.
  {
    HostileOwner warm(session_.DisplayName(), "PRIMARY", Answer::kUtf8);
    primary_->GetString();
  }
  const test::ProcessUsage before = test::CurrentUsage();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HostileOwner owner(session_.DisplayName(), "PRIMARY", c.answer);
    ASSERT_TRUE(owner.Ready());
    ClipboardProbe probe(session_.DisplayName());
    const auto start = Clock::now();
    EXPECT_EQ(Shown(primary_->GetString()), c.expected);
    const auto read = Clock::now();
    // One second's deadline, with room for a loaded machine.
    EXPECT_LT(read - start, std::chrono::seconds(2) + std::chrono::milliseconds(500));
    std::this_thread::sleep_for(milliseconds(200));
    probe.Stop();
    probe.ExpectServedDuring(start, read);
  }
  test::UsageReturns(before);
  // The program still reads and serves as before.
  HostileOwner honest(session_.DisplayName(), "PRIMARY", Answer::kUtf8);
  EXPECT_EQ(primary_->GetString(), "plain text");
}

TEST_F(HostileSelectionTest, AbandonedTransfersEndAndShareOneCopy) {
  // Requestors of a large clipboard text that take the INCR announcement and nothing more:
  // half destroy their window, half stay and stay silent.
  constexpr int kRequestors = 20;
  const test::ProcessUsage before = test::CurrentUsage();
  std::string large;
  while (large.size() < (24u << 20)) large += "大段文字 large text 👍 ";
  ASSERT_TRUE(clipboard_->SetString(large));
  large.clear();
  large.shrink_to_fit();

  ClipboardProbe probe(session_.DisplayName());
  const auto attack = Clock::now();
  Display* d = XOpenDisplay(session_.DisplayName().c_str());
  ASSERT_NE(d, nullptr);
  const ::Atom clipboard = XInternAtom(d, "CLIPBOARD", False);
  const ::Atom utf8 = XInternAtom(d, "UTF8_STRING", False);
  const ::Atom property = XInternAtom(d, "TAKEN", False);
  std::vector<Window> windows;
  int announced = 0;
  for (int i = 0; i < kRequestors; ++i) {
    const Window w = XCreateSimpleWindow(d, DefaultRootWindow(d), 0, 0, 1, 1, 0, 0, 0);
    windows.push_back(w);
    XConvertSelection(d, clipboard, utf8, property, w, CurrentTime);
    XFlush(d);
    XEvent e;
    if (WaitFor(d, w, SelectionNotify, std::chrono::seconds(5), &e) &&
        e.xselection.property == property) {
      ++announced;
    }
  }
  EXPECT_EQ(announced, kRequestors);
  for (int i = 0; i < kRequestors; i += 2) XDestroyWindow(d, windows[i]);
  XSync(d, False);
  const auto attacked = Clock::now();
  probe.Stop();
  probe.ExpectServedDuring(attack, attacked);

  // The text replaced, nothing holds the old one once the transfers have ended.
  ASSERT_TRUE(clipboard_->SetString("small"));
  test::UsageReturns(before);
  auto other_conn = platform::X11Connection::Open(session_.DisplayName().c_str());
  ASSERT_NE(other_conn, nullptr);
  platform::X11Pasteboard other(*other_conn);
  EXPECT_EQ(other.GetString(), "small");
  XCloseDisplay(d);
}

}  // namespace
}  // namespace korvalune
