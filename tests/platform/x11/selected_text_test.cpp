// Reading the user's selected text in a private X11 session: the text comes from the focused
// field through the accessibility bus, else from PRIMARY, and the clipboard is left exactly as
// another program put it there: the same owner, offering the same types (an image, rich text,
// plain text), whatever the program reads.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/text.h"
#include "core/text/typing.h"
#include "core/text/voice_translation_delivery.h"
#include "platform/privacy.h"
#include "platform/system_desktop.h"
#include "platform/x11/x11_desktop.h"
#include "platform/x11/x11_desktop_fixture.h"
#include "platform/x11/x11_display.h"
#include "platform/x11/x11_pasteboard.h"
#include "support/wait.h"
#include "support/x11_session.h"

// Last: Xlib defines macros (None, Bool, Status) that clash with C++ names.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <poll.h>

namespace korvalune {
namespace {

using Clock = std::chrono::steady_clock;

// Another program holding CLIPBOARD: its own connection and thread, offering each type of
// `offers` (type name -> bytes) and TARGETS, until it is told that another client took it.
class ClipboardOwner {
 public:
  // Claims CLIPBOARD on the caller's thread and hands the connection to Loop only at the end, so
  // d_, w_ and clipboard_ are set before the thread reads them. When the display does not open, no
  // thread starts and Ready() stays false.
  ClipboardOwner(const std::string& display, std::map<std::string, std::string> offers)
      : offers_(std::move(offers)) {
    d_ = XOpenDisplay(display.c_str());
    if (d_ == nullptr) return;
    w_ = XCreateSimpleWindow(d_, DefaultRootWindow(d_), 0, 0, 1, 1, 0, 0, 0);
    clipboard_ = XInternAtom(d_, "CLIPBOARD", False);
    XSetSelectionOwner(d_, clipboard_, w_, CurrentTime);
    XSync(d_, False);
    // XSetSelectionOwner reports no failure, so the server is asked who the owner is now.
    owns_ = XGetSelectionOwner(d_, clipboard_) == w_;
    // From here until the join only the thread makes Xlib calls on d_; the public getters just
    // read members.
    thread_ = std::thread([this] { Loop(); });
  }
  // The order matters: Loop uses d_ until it sees stop_, so the connection is closed only after
  // the join. Closing it also destroys the window, and the server then drops its ownership of
  // CLIPBOARD.
  ~ClipboardOwner() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    if (d_ != nullptr) XCloseDisplay(d_);
  }
  ClipboardOwner(const ClipboardOwner&) = delete;
  ClipboardOwner& operator=(const ClipboardOwner&) = delete;

  bool Ready() const { return d_ != nullptr && owns_; }
  Window window() const { return w_; }
  // Whether it still believes it owns CLIPBOARD (no SelectionClear came).
  bool StillOwns() const { return owns_; }

 private:
  // Xlib may already have read events into its own queue, where poll on the socket would not show
  // them, so the queue is drained before each wait. The 10 ms limit lets the loop notice stop_
  // when no event comes.
  void Loop() {
    while (!stop_) {
      while (XPending(d_) > 0) {
        XEvent e;
        XNextEvent(d_, &e);
        // Nothing sets owns_ back to true: once the selection is lost, Reply refuses every later
        // request.
        if (e.type == SelectionClear && e.xselectionclear.selection == clipboard_) owns_ = false;
        if (e.type == SelectionRequest) Reply(e.xselectionrequest);
      }
      pollfd p{ConnectionNumber(d_), POLLIN, 0};
      poll(&p, 1, 10);
    }
  }

  // Answers one conversion request: the data goes into a property of the requestor's window first,
  // then SelectionNotify says where it is, so the requestor finds it complete when the event
  // arrives.
  void Reply(const XSelectionRequestEvent& r) {
    XEvent reply{};
    reply.xselection.type = SelectionNotify;
    reply.xselection.requestor = r.requestor;
    reply.xselection.selection = r.selection;
    reply.xselection.target = r.target;
    reply.xselection.time = r.time;
    // None means refused. It stays so for another selection, a lost ownership or a type that
    // offers_ does not have, and the requestor still gets its answer instead of waiting.
    reply.xselection.property = None;
    // An old-style requestor may name no property; the convention is then to use the target atom
    // as the property's name.
    const ::Atom property = r.property != None ? r.property : r.target;
    if (r.selection == clipboard_ && owns_) {
      if (r.target == XInternAtom(d_, "TARGETS", False)) {
        std::vector<::Atom> atoms = {XInternAtom(d_, "TARGETS", False)};
        for (const auto& [type, data] : offers_) {
          atoms.push_back(XInternAtom(d_, type.c_str(), False));
        }
        // Xlib takes format 32 data as an array of long, whatever the width of long, and an Atom
        // is an unsigned long, so the vector can be passed as it is.
        XChangeProperty(d_, r.requestor, property, XA_ATOM, 32, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(atoms.data()),
                        static_cast<int>(atoms.size()));
        reply.xselection.property = property;
      } else {
        char* name = XGetAtomName(d_, r.target);
        const std::string target = name != nullptr ? name : "";
        if (name != nullptr) XFree(name);
        if (auto it = offers_.find(target); it != offers_.end()) {
          // The size is given explicitly, so bytes with zeros in them, such as the PNG case's, go
          // out whole.
          XChangeProperty(d_, r.requestor, property, r.target, 8, PropModeReplace,
                          reinterpret_cast<const unsigned char*>(it->second.data()),
                          static_cast<int>(it->second.size()));
          reply.xselection.property = property;
        }
      }
    }
    // With an empty event mask the server sends the event to the client that created the
    // requestor's window.
    XSendEvent(d_, r.requestor, False, NoEventMask, &reply);
    XFlush(d_);
  }

  const std::map<std::string, std::string> offers_;
  Display* d_ = nullptr;
  Window w_ = 0;
  ::Atom clipboard_ = 0;
  // Both flags are shared between the test's thread and Loop, hence atomic.
  std::atomic<bool> owns_{false};
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// CLIPBOARD as a third program finds it: its owner window, and each type the owner offers
// (TARGETS left out) with the bytes it gives for it; nothing for a type it refuses.
struct ClipboardState {
  Window owner = 0;
  // A refused type keeps its name with an empty optional, which differs from a type given as zero
  // bytes. Being keyed by name, two states compare equal whatever order the owner lists its types
  // in.
  std::map<std::string, std::optional<std::string>> offers;
};

// Asks d's window w for CLIPBOARD as target; the bytes, or nothing when refused or late.
std::optional<std::string> Convert(Display* d, Window w, ::Atom target) {
  const ::Atom clipboard = XInternAtom(d, "CLIPBOARD", False);
  const ::Atom property = XInternAtom(d, "PROBE", False);
  XConvertSelection(d, clipboard, target, property, w, CurrentTime);
  XFlush(d);
  // A missing owner is answered by the server itself with a refusal; the deadline is for an owner
  // that never replies.
  const auto deadline = Clock::now() + std::chrono::seconds(5);
  XEvent e;
  while (!XCheckTypedWindowEvent(d, w, SelectionNotify, &e)) {
    if (Clock::now() >= deadline) return std::nullopt;
    pollfd p{ConnectionNumber(d), POLLIN, 0};
    poll(&p, 1, 10);
  }
  if (e.xselection.property == None) return std::nullopt;
  ::Atom type = None;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* bytes = nullptr;
  // The length counts 32-bit units, so up to 4 MiB is read. True deletes the property once it is
  // read to its end, so the next conversion does not find old data.
  if (XGetWindowProperty(d, w, property, 0, 1 << 20, True, AnyPropertyType, &type, &format, &count,
                         &after, &bytes) != Success) {
    return std::nullopt;
  }
  std::string out;
  if (bytes != nullptr) {
    // Xlib returns format 32 items as longs: three atoms with an 8-byte long make 24 bytes, not
    // 12. Format 8 gives one byte an item.
    const std::size_t unit = format == 32 ? sizeof(long) : static_cast<std::size_t>(format / 8);
    out.assign(reinterpret_cast<const char*>(bytes), count * unit);
    XFree(bytes);
  }
  return out;
}

// Opens a connection of its own for each call, so the owner is asked as by an unrelated client. If
// the display does not open, the state is empty with owner 0.
ClipboardState ReadClipboardState(const std::string& display) {
  ClipboardState state;
  Display* d = XOpenDisplay(display.c_str());
  if (d == nullptr) return state;
  const Window w = XCreateSimpleWindow(d, DefaultRootWindow(d), 0, 0, 1, 1, 0, 0, 0);
  const ::Atom clipboard = XInternAtom(d, "CLIPBOARD", False);
  const ::Atom targets_atom = XInternAtom(d, "TARGETS", False);
  state.owner = XGetSelectionOwner(d, clipboard);
  if (std::optional<std::string> targets = Convert(d, w, targets_atom)) {
    // Undoes Convert's packing: 24 bytes with an 8-byte long become three atoms. The bytes are
    // copied, since a string's buffer need not be aligned for long.
    std::vector<long> atoms(targets->size() / sizeof(long));
    std::copy_n(targets->data(), atoms.size() * sizeof(long),
                reinterpret_cast<char*>(atoms.data()));
    for (const long atom : atoms) {
      // Without this the count would be one more than the case's offers, which the first test
      // compares.
      if (static_cast<::Atom>(atom) == targets_atom) continue;
      char* name = XGetAtomName(d, static_cast<::Atom>(atom));
      if (name == nullptr) continue;
      state.offers[name] = Convert(d, w, static_cast<::Atom>(atom));
      XFree(name);
    }
  }
  XDestroyWindow(d, w);
  XCloseDisplay(d);
  return state;
}

class X11SelectedTextTest : public test::X11DesktopFixture {
 protected:
  void SetUp() override {
    X11DesktopFixture::SetUp();
    // A fatal failure in the base SetUp returns only from that function, and conn_ may not be
    // usable then.
    if (HasFatalFailure()) return;
    // The program's own clipboard, as the product has it on its one connection.
    clipboard_ = std::make_unique<platform::X11Pasteboard>(*conn_);
    // The hook's function holds a plain pointer to clipboard_, so clipboard_ is declared before
    // board_override_ and outlives it on destruction.
    board_override_.emplace(platform::GeneralPasteboard.Replace(
        [b = clipboard_.get()]() -> platform::Pasteboard& { return *b; }));
    // A second connection makes the owner of PRIMARY a different X client from the one under test.
    other_conn_ = platform::X11Connection::Open(session_.DisplayName().c_str());
    ASSERT_NE(other_conn_, nullptr);
  }

  // Another program's selection of `text`: it owns PRIMARY.
  void SelectElsewhere(const std::string& text) {
    other_primary_ = std::make_unique<platform::X11Pasteboard>(*other_conn_, "PRIMARY");
    ASSERT_TRUE(other_primary_->SetString(text));
  }

  std::unique_ptr<platform::X11Pasteboard> clipboard_;
  std::optional<base::Hook<platform::Pasteboard&()>::Override> board_override_;
  // Declared before other_primary_, which is built on this connection and must be destroyed first.
  std::unique_ptr<platform::X11Connection> other_conn_;
  std::unique_ptr<platform::X11Pasteboard> other_primary_;
};

struct ClipboardCase {
  std::string name;
  std::map<std::string, std::string> offers;
};

// The PNG bytes are given with their length, 16, because a string built from the literal alone
// would end at its first zero, after 8 bytes.
const ClipboardCase kClipboards[] = {
    {"an image and rich text",
     {{"image/png", std::string("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16)},
      {"text/html", "<b>rich</b> text"}}},
    {"plain text", {{"UTF8_STRING", "clipboard text 剪贴板"}}},
};

// Each round has its own ClipboardOwner, destroyed at the end of the round, before the next one
// claims CLIPBOARD.
TEST_F(X11SelectedTextTest, PrimaryIsReadAndTheClipboardStaysWithItsOwner) {
  for (const ClipboardCase& c : kClipboards) {
    SCOPED_TRACE(c.name);
    ClipboardOwner owner(session_.DisplayName(), c.offers);
    ASSERT_TRUE(owner.Ready());
    const ClipboardState before = ReadClipboardState(session_.DisplayName());
    // Checked before the read, so that equal states afterwards mean an untouched clipboard and not
    // two failed probes.
    ASSERT_EQ(before.owner, owner.window());
    ASSERT_EQ(before.offers.size(), c.offers.size());

    SelectElsewhere("selected 选中的 👍");
    base::Result<std::string> text = core::text::ReadSelectedText(*typing_);
    ASSERT_TRUE(text) << text.error().Message();
    EXPECT_EQ(*text, "selected 选中的 👍");

    const ClipboardState after = ReadClipboardState(session_.DisplayName());
    EXPECT_EQ(after.owner, owner.window());
    EXPECT_EQ(after.offers, before.offers);
    EXPECT_TRUE(owner.StillOwns());
  }
}

TEST_F(X11SelectedTextTest, NothingSelectedReadsEmptyAndLeavesTheClipboard) {
  ClipboardOwner owner(session_.DisplayName(), kClipboards[0].offers);
  ASSERT_TRUE(owner.Ready());
  const ClipboardState before = ReadClipboardState(session_.DisplayName());
  // No program owns PRIMARY.
  ASSERT_EQ(conn_->Run(
                [](Display* d) { return XGetSelectionOwner(d, XInternAtom(d, "PRIMARY", False)); }),
            static_cast<Window>(None));
  base::Result<std::string> text = core::text::ReadSelectedText(*typing_);
  ASSERT_TRUE(text) << text.error().Message();
  // Nothing selected is a success with an empty string, not an error.
  EXPECT_EQ(*text, "");
  const ClipboardState after = ReadClipboardState(session_.DisplayName());
  EXPECT_EQ(after.owner, owner.window());
  EXPECT_EQ(after.offers, before.offers);
  EXPECT_TRUE(owner.StillOwns());
}

TEST_F(X11SelectedTextTest, TheFocusedFieldsSelectionIsReadAndTheClipboardStays) {
  ClipboardOwner owner(session_.DisplayName(), kClipboards[0].offers);
  ASSERT_TRUE(owner.Ready());
  const ClipboardState before = ReadClipboardState(session_.DisplayName());

  const std::string value = "alpha 选中😀 omega";
  auto zenity =
      session_.Start({"zenity", "--entry", "--text=field", "--entry-text=" + value}, true);
  ASSERT_TRUE(zenity.has_value());
  const std::int32_t pid = (*zenity)->Pid();
  ASSERT_TRUE(session_.WaitKeyboardTarget(*desktop_, pid, "the entry in front"));
  // The window can have the keyboard before its entry can be read over the bus, so the selection
  // is set only once the field shows the whole value.
  ASSERT_TRUE(test::WaitUntil(
      [&] {
        std::optional<platform::TextField> f = desktop_->Field(pid);
        return f && f->value == base::EncodeUTF16(value);
      },
      "the focused field through the accessibility bus"));
  // Offsets are in UTF-16 units: the selection starts at 6, after "alpha ", and is 4 long, as the
  // two Chinese characters take one unit each and the emoji two.
  ASSERT_TRUE(desktop_->SetSelection(pid, base::UTF16Length("alpha "), base::UTF16Length("选中😀")));
  base::Result<std::string> text = core::text::ReadSelectedText(*typing_);
  ASSERT_TRUE(text) << text.error().Message();
  EXPECT_EQ(*text, "选中😀");

  const ClipboardState after = ReadClipboardState(session_.DisplayName());
  EXPECT_EQ(after.owner, owner.window());
  EXPECT_EQ(after.offers, before.offers);
  EXPECT_TRUE(owner.StillOwns());
}

}  // namespace
}  // namespace korvalune
