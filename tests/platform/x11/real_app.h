// The applications people dictate into, as peers of the X11 dictation tests: each started on a
// private session (support/x11_session.h) as one process with two top-level windows. Window A
// holds two documents (tabs): tab 1's field is where the key is pressed ("A"), tab 2 ("T2") is
// another field of the same window; window B ("B") is another window of the same process. Each
// document starts with a text of its own, which the test reads back and puts back between cases.
//
// Tabs switch by the application's own key (Ctrl+Page Down / Ctrl+Page Up; FeatherPad's
// Alt+Right / Alt+Left), pressed through the server's XTEST keyboard as the program's own keys are,
// so the program does not take the switch for the user's hand (a user's key would hand the
// dictation over before the switch could show anything). Windows come to the front as a pager asks
// the window manager.
//
// Threads: the test's.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/process.h"
#include "platform/x11/x11_desktop.h"
#include "support/x11_session.h"

struct _XDisplay;  // Xlib's Display, kept out of this header (its macros clash with C++ names)

namespace korvalune::test {

// The documents' names.
inline constexpr std::string_view kPressDoc = "A";
inline constexpr std::string_view kTabDoc = "T2";
inline constexpr std::string_view kOtherWindowDoc = "B";
// Their first texts.
inline constexpr std::string_view kPressBefore = "> ";
inline constexpr std::string_view kTabDraft = "tab 2 draft";
inline constexpr std::string_view kOtherWindowDraft = "B draft text";

std::string_view FirstText(std::string_view doc);

// A page's text in a URL (RFC 3986 unreserved characters as they are, every other byte as %XX),
// and back; nothing for a broken escape.
std::string PercentEncode(std::string_view text);
std::optional<std::string> PercentDecode(std::string_view text);

class RealApp {
 public:
  virtual ~RealApp() = default;

  // "Firefox", "Terminal", "Mousepad", ...: for test names.
  virtual std::string_view Name() const = 0;
  virtual std::int32_t Pid() const = 0;

  // Every document back to its first text (the caret at its end), tab 1 of window A in front
  // with the keyboard and its field focused. False (with a failed expectation) when it could not.
  virtual bool Reset() = 0;
  // Every document's text by name, read once what the desktop sent the application is handled;
  // leaves window A in front on tab 1. Nothing (a failed expectation) when a document did not
  // answer.
  virtual std::optional<std::map<std::string, std::string>> Texts() = 0;
  // The press field's text as it reads now, without a key or a change of window (for a wait's
  // predicate while a dictation runs); nothing while another tab is in front of window A.
  virtual std::optional<std::string> PressText() = 0;

  // Window A or B in front with the keyboard (a failed expectation when it did not come).
  virtual bool ActivateA() = 0;
  virtual bool ActivateB() = 0;
  // Tab 1 or 2 of window A in front (window A must be in front with the keyboard). An
  // application without tabs (LibreOffice Writer: a document is a window) has tab 1 only and
  // no document T2.
  virtual bool ShowTab(int tab) = 0;
};

// Starts the application on `session`; null (with a failed expectation) when it did not come up
// with its two windows.
std::unique_ptr<RealApp> StartFirefox(X11Session& session, platform::X11Desktop& desktop);
std::unique_ptr<RealApp> StartTerminal(X11Session& session, platform::X11Desktop& desktop);
std::unique_ptr<RealApp> StartMousepad(X11Session& session, platform::X11Desktop& desktop);
std::unique_ptr<RealApp> StartQTerminal(X11Session& session, platform::X11Desktop& desktop);
std::unique_ptr<RealApp> StartFeatherPad(X11Session& session, platform::X11Desktop& desktop);
std::unique_ptr<RealApp> StartKWrite(X11Session& session, platform::X11Desktop& desktop);
std::unique_ptr<RealApp> StartKate(X11Session& session, platform::X11Desktop& desktop);
std::unique_ptr<RealApp> StartGnomeTextEditor(X11Session& session, platform::X11Desktop& desktop);
std::unique_ptr<RealApp> StartWriter(X11Session& session, platform::X11Desktop& desktop);
std::unique_ptr<RealApp> StartThunderbird(X11Session& session, platform::X11Desktop& desktop);
std::unique_ptr<RealApp> StartGVim(X11Session& session, platform::X11Desktop& desktop);
std::unique_ptr<RealApp> StartKitty(X11Session& session, platform::X11Desktop& desktop);

// Turns the session's accessibility on (org.a11y.Status.IsEnabled), as the program does at its
// start when it finds it off: Qt and Chromium read it when they start and join the
// accessibility bus only when it is on. False (a failed expectation) when the bus refused.
bool TurnAccessibilityOn(X11Session& session);

// Runs a command in the session to its end (within the waits' bound): true when it exited 0,
// else a failed expectation naming `what`; its output in *out when given.
bool RunInSession(X11Session& session, std::vector<std::string> argv, std::string_view what,
                  std::string* out = nullptr);

// The top-level windows of one process on a private session, by their titles, and the keys the
// test presses into them. Used by the applications above.
// Asks the window manager through `display` to activate `window` (of pid), as a pager does,
// until it is in front with the keyboard as `desktop` sees it and has read what came before;
// asked again a few times when the window manager moves the focus after the window answered (to
// a window of the program that mapped late). False (a failed expectation naming `what`) when it
// did not come or stay.
bool ActivateAsPager(X11Session& session, platform::X11Desktop& desktop, _XDisplay* display,
                     std::uint64_t window, std::int32_t pid, std::string_view what);

// Presses the keys named (keysym names: "Control_L", "Page_Down") in order and releases them in
// reverse, through the server's XTEST keyboard on `display`, as another program sends keys; false
// (a failed expectation) for a name the keyboard map has no key for.
bool PressKeysThroughXTest(_XDisplay* display, std::span<const std::string_view> keysyms);
bool PressKeysThroughXTest(_XDisplay* display, std::initializer_list<std::string_view> keysyms);

// Whether the window manager has taken `window` on: it is in its list of clients
// (_NET_CLIENT_LIST) and shown. A window manager gives a window it takes on the focus, so a
// program's windows are waited for before a test brings one of them forward.
bool ManagedAndShown(_XDisplay* display, std::uint64_t window);

class AppWindows {
 public:
  AppWindows(X11Session& session, platform::X11Desktop& desktop);
  ~AppWindows();
  AppWindows(const AppWindows&) = delete;
  AppWindows& operator=(const AppWindows&) = delete;

  bool Ready() const { return display_ != nullptr; }

  // The managed windows (_NET_CLIENT_LIST) of pid, each with its title (_NET_WM_NAME).
  std::vector<std::pair<std::uint64_t, std::string>> Windows(std::int32_t pid);
  // The window's title; empty when it has none (or is gone).
  std::string Title(std::uint64_t window);
  // Waits until a window of pid has a title for which `match` holds; 0 (a failed expectation)
  // after `bound`.
  std::uint64_t WaitWindow(std::int32_t pid, const std::function<bool(const std::string&)>& match,
                           std::string_view what, std::chrono::seconds bound);
  // Waits until the window's title satisfies `match`; false (a failed expectation) after the
  // wait bound, with the title seen last.
  bool WaitTitle(std::uint64_t window, const std::function<bool(const std::string&)>& match,
                 std::string_view what);

  // Asks the window manager to activate the window until it is in front with the keyboard and
  // has answered a ping, as the two-window program's windows are brought forward.
  bool Activate(std::uint64_t window, std::int32_t pid, std::string_view what);
  // Presses the keys named (keysym names, "Control_L", "Next") in order and releases them in
  // the reverse order, through the server's XTEST keyboard.
  bool Keys(std::initializer_list<std::string_view> keysyms);
  bool Keys(std::span<const std::string_view> keysyms);
  // Types printable ASCII through the same keyboard, each character by the key the keyboard
  // map has for it (with Shift where the map puts it on the second level).
  bool Type(std::string_view ascii);
  // The first managed window of any process whose title `match` holds, with its process (a
  // program started through a launcher that is not the process of its windows); {0, 0} (a
  // failed expectation) after `bound`.
  std::pair<std::uint64_t, std::int32_t> WaitAnyWindow(
      const std::function<bool(const std::string&)>& match, std::string_view what,
      std::chrono::seconds bound);
  // What is in front, for the waits' reports.
  std::string Front() const;

 private:
  X11Session& session_;
  platform::X11Desktop& desktop_;
  ::_XDisplay* display_ = nullptr;
};

// The keys that show the next and the previous tab of a window (keysym names, pressed in order
// and released in reverse, as AppWindows::Keys does).
struct TabKeys {
  std::vector<std::string_view> next{"Control_L", "Next"};
  std::vector<std::string_view> previous{"Control_L", "Prior"};
};

// The script of a browser page that is such a document, after it has defined `field` (its
// textarea), report() (tells the test the field's state) and reset() (the first text back):
// F8 and Shift+F8 as KeyedDocsApp sends them, a report on every input and every `every` ms, and
// the first reset.
inline std::string KeyedPageKeys(int every_ms) {
  return R"(field.addEventListener('input', report);
document.addEventListener('keydown', e => {
  if (e.key !== 'F8') return;
  e.preventDefault();
  if (e.shiftKey) {
    reset();
  } else {
    syncs++;
    report();
  }
}, true);
setInterval(report, )" +
         std::to_string(every_ms) + R"();
reset();
</script></body></html>
)";
}

// An application whose documents answer two keys of the test's own: F8 (a sync: the document
// counts it, so its state read after the count moved holds every key sent before) and Shift+F8
// (a reset: the document takes its first text back, the caret at its end, and counts that).
// Window A's title names the document in front there. Firefox's pages, the terminals' line
// readers and gVim's buffers are such documents.
class KeyedDocsApp : public RealApp {
 public:
  struct DocState {
    int syncs = 0;
    int resets = 0;
    std::string text;
  };

  std::int32_t Pid() const override { return pid_; }
  bool Reset() override;
  std::optional<std::map<std::string, std::string>> Texts() override;
  std::optional<std::string> PressText() override;
  bool ActivateA() override { return windows_.Activate(a_, pid_, "window A"); }
  bool ActivateB() override {
    return windows_.Activate(b_, b_pid_ != 0 ? b_pid_ : pid_, "window B");
  }
  bool ShowTab(int tab) override;

  // A document's state as a file of it reads: "<syncs> <resets>\n<text>" (written through a
  // rename, so never half of it); nothing while the file is missing or malformed.
  static std::optional<DocState> ReadStateFile(const std::filesystem::path& path);

 protected:
  KeyedDocsApp(X11Session& session, platform::X11Desktop& desktop)
      : session_(session), desktop_(desktop), windows_(session, desktop) {}

  // Waits until every document's state reads (the programs behind them have started); false (a
  // failed expectation naming `what`) after the program start's bound.
  bool WaitDocsReadable(std::string_view what);

  // The document's state as it reads now; nothing when it cannot be read at this moment (a page
  // whose tab is not in front).
  virtual std::optional<DocState> State(std::string_view doc) = 0;
  // The document in front in window A, by the window's title; empty when the title names none.
  virtual std::string TabInFront() = 0;

  X11Session& session_;
  platform::X11Desktop& desktop_;
  AppWindows windows_;
  std::int32_t pid_ = 0;
  std::int32_t b_pid_ = 0;  // window B's process where it is another one than window A's
  std::uint64_t a_ = 0, b_ = 0;
  TabKeys tab_keys_;

 private:
  // Sends F8 or Shift+F8 to the document in front (`doc`) and waits until it has counted it;
  // its state then.
  std::optional<DocState> Sync(std::string_view doc);
  bool ResetDoc(std::string_view doc);
  // Presses `keys` to the document in front (`doc`) until `done` holds of its state against
  // the one before; its state then. `what` says what is waited for.
  std::optional<DocState> PressUntil(
      std::string_view doc, std::initializer_list<std::string_view> keys, std::string_view what,
      const std::function<bool(const DocState& before, const DocState& now)>& done);
  // What the documents held when last read; a document missing here is reset.
  std::map<std::string, std::string> known_;
};

// An application whose documents are text objects on the accessibility bus (an editor's text
// view, Writer's document), read and put back there by a helper of ours (python3 with libatspi)
// that finds each document's object once and then answers on stdin:
//   text    one line of JSON, each document's text by name
//   reset   sets each document whose text differs back to its first one, caret at the end;
//           "reset", or "not reset" and the documents whose objects cannot be written (no
//           EditableText, or one that answers and changes nothing), which are then put back by
//           keys: selected whole (select_whole_), deleted and typed
// Nothing is saved: no dialog can come up. Window A's title names the document in front there.
class AccessibleDocsApp : public RealApp {
 public:
  ~AccessibleDocsApp() override;

  std::int32_t Pid() const override { return pid_; }
  bool Reset() override;
  std::optional<std::map<std::string, std::string>> Texts() override;
  std::optional<std::string> PressText() override;
  bool ActivateA() override { return windows_.Activate(a_, pid_, "window A"); }
  bool ActivateB() override { return windows_.Activate(b_, pid_, "window B"); }
  bool ShowTab(int tab) override;

 protected:
  // How the helper finds each document's object.
  enum class Find {
    kByFirstText,  // the editable multi-line text object that holds the document's first text
    kByName,       // the editable multi-line text object named by the document's key
    kWriter,       // the document text under the window titled by the key; its paragraphs'
                   // texts, joined by line breaks, are its text
    kComposer,     // the editable web document under the window titled by the key (a mail
                   // composer's body): its text with each embedded object (U+FFFC) read
                   // through, each paragraph a line, no-break spaces read as spaces, without
                   // the U+FEFF the engine adds after a character outside the BMP; never
                   // written through EditableText (put back by keys)
  };
  AccessibleDocsApp(X11Session& session, platform::X11Desktop& desktop)
      : session_(session), desktop_(desktop), windows_(session, desktop) {}

  // Starts the helper on pid_'s documents (name -> key, as `find` reads it) and waits until it
  // has found them all. False (a failed expectation) when it did not.
  bool StartReader(Find find, const std::map<std::string, std::string>& keys);
  // Starts `first` (the application on window A's documents) and waits for window A, then runs
  // `second` (a second start that hands window B's document to the running process and ends) and
  // waits for window B. False (a failed expectation) when a step fails.
  bool StartTwoWindows(std::vector<std::string> first, std::vector<std::string> second);
  // Whether a window's title names `doc` as the one it shows.
  virtual bool Shows(const std::string& title, std::string_view doc) const = 0;
  // Brings `doc`'s window (and tab) to the front with the keyboard.
  bool ShowDoc(std::string_view doc);
  // Asks the helper for a reset that finds every document back already (after one put back by
  // keys: the caret at its end, and what the helper checks beyond the text). False (a failed
  // expectation) when one is not.
  bool ConfirmReset();

  X11Session& session_;
  platform::X11Desktop& desktop_;
  AppWindows windows_;
  std::int32_t pid_ = 0;
  std::uint64_t a_ = 0, b_ = 0;
  bool tabs_ = true;  // window A holds T2 as its second tab
  // The keys that select a document whole before it is put back by keys, and those pressed once
  // its first text is typed, each in order (each as AppWindows::Keys presses it).
  std::vector<std::vector<std::string_view>> select_whole_{{"Control_L", "a"}};
  std::vector<std::vector<std::string_view>> after_typing_;
  TabKeys tab_keys_;
  // For an application that may still apply keys it has read after it answered a ping
  // (Writer): the documents are read once they have stayed the same this long.
  std::chrono::milliseconds settle_{0};
  std::unique_ptr<base::Process> app_;  // as StartTwoWindows started it

 private:
  std::string Ask(const std::string& command);
  std::optional<std::map<std::string, std::string>> Read();

  std::unique_ptr<base::Process> reader_;
  base::UniqueFd in_, out_;
};

}  // namespace korvalune::test
