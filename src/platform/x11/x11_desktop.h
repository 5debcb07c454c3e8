// The desktop of an X11 session (applications under XWayland included; native Wayland windows
// are out of its reach).
//
// - The frontmost application: the window manager's _NET_ACTIVE_WINDOW and that window's
//   _NET_WM_PID, with the start time from /proc; a window of another host has no pid here.
// - Typing: XTEST key events. A code point gets a spare keycode (one with no symbol in the
//   server's map) remapped to its keysym; the spares rotate, the one idle longest first. The
//   keycodes a run (or the part of it that fits the spares) needs are remapped together, in one
//   request of the keyboard extension: one change of the map sent to every client per part,
//   not one per character (a window manager reloads its keyboard set-up on each; openbox
//   takes about 0.1 s). The map must hold still around each key, since an application looks the key
//   up in the map it holds when it reads the key, and some (Chromium and the applications
//   built on it) read their keys on one connection and hold the map on another, fetched again
//   when they handle a change: a key read before the change it came after types an earlier
//   character, a change made before the key was read types a later one. So after every change
//   a run's keys go out only once the window in front has taken the change in: it answers a
//   _NET_WM_PING sent after the change (its main loop has passed the change), or, where it
//   offers no pings or leaves the ping unanswered for 1 s, 200 ms after the change and its
//   process back in a wait for input (at most 5 s after the change). A spare is remapped again
//   only once its target has read the key it last sent: a window that answers _NET_WM_PING has
//   read every earlier key when it answers; for another (or one that left this ping
//   unanswered), 200 ms after that spare's last key and its process back in a wait for input.
//   Every change and every remap asks again, except a window that left an earlier ping
//   unanswered: it is typed to as a window without pings until that answer comes or typing to
//   it pauses for 30 s, so a hung program costs one wait, not one per change. The answer goes to
//   the root window in one of two forms, both heard: GTK, Chromium and Firefox send it to the
//   clients that select SubstructureNotify there, Qt to those that select StructureNotify. Spares
//   idle for a while go back to no symbol, together. Keys (Backspace, Return, Escape, arrows,
//   letters with modifiers) use the keycodes of the server's map. Every keycode a run needs is
//   mapped first; the run is then posted under a server grab taken just before the check that
//   the target process's window is active and holds the input focus, so no focus change can
//   come between the check and the keys. What only the application knows (which object has its
//   focus, the title of the tab it shows) is asked once its window answered a ping (it has
//   handled every input sent before), and the keys go only when no key or click reached the
//   server between that ping and the grab: the application would handle such input (another
//   program's keys switching its tab) after its answer and before these keys; it is asked
//   again. Waits (a ping's answer, a settling time) happen off the connection's thread.
// - The focused text field: through the accessibility bus (platform/dbus/atspi.h), the object of
//   the process that has the focus, when it is editable text: its value, selection and an id;
//   the selection is set there too. Without the accessibility bus no process has a field.
//   The focused object itself, whatever its role (a terminal's text, a document, a read-only
//   view), is a target's element too (FocusedElement), which HoldsFocus checks before each post:
//   the object's own state, what its application's focus events said since (a browser leaves
//   the field of a tab no longer shown FOCUSED, and names the new tab's field), and whether its
//   document is still in its application's tree. A password field is never read; a focus the
//   search could not tell (it ran out of its bound, or passed a container it does not enter) is
//   told apart for FocusSecrecy, so nothing is typed where it may be (an application that does
//   not answer is typed into: its keys wait).
// - The title: a window's _NET_WM_NAME, else WM_NAME. A target that names a title (where no
//   focused object is known, it tells a window's tabs apart) is refused under the same server
//   grab as the window check when its window shows another.
// - A slow target: an application whose main loop is busy for a while answers neither the
//   accessibility bus nor pings. While the window asked about is still the active one with the
//   input focus and its process is not stopped, a query that timed out is made again and a
//   ping's answer waited for, within a few seconds (kAtspiPatience); only a real answer (another
//   object focused, another window in front) or that bound ends the wait.
// - The selected text: the selection of the frontmost application's focused text object, read
//   through the accessibility bus; when no object with text has the focus there (or the bus is
//   not there), the PRIMARY selection (what the user selected last, in any application), read
//   within the bounds of X11Pasteboard. CLIPBOARD is never touched, and no copy key is ever
//   sent: in a terminal it would interrupt the program running there.
// - The key state: XQueryKeymap.
// - The user's input: XInput2 raw key and button presses on the root window, seen whatever
//   window has the focus. An event whose source device is the XTEST device this connection
//   posts through is this program's own; keys that other programs inject through the same
//   device cannot be told apart and count as this program's own too. Tap callbacks run on the
//   connection's thread.
//
// Threads: any. Xlib runs on the connection's thread (X11Connection).
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/mutex.h"
#include "base/thread.h"
#include "platform/dbus/atspi.h"
#include "platform/service/desktop.h"
#include "platform/x11/x11_display.h"
#include "platform/x11/x11_pasteboard.h"

namespace korvalune::platform {

class X11Desktop final : public Desktop {
 public:
  // conn outlives the desktop. accessibility_bus: the accessibility bus's address; by default
  // the session's (FindAccessibilityBusAddress), else the one the root window's AT_SPI_BUS
  // names, looked up at first use.
  explicit X11Desktop(X11Connection& conn,
                      std::optional<std::string> accessibility_bus = std::nullopt);
  ~X11Desktop() override;

  // Whether the server offers XTEST (typing and keys need it) and XInput2 (the input taps).
  bool HasXTest() const { return has_xtest_; }
  bool HasXInput2() const { return xi_opcode_ >= 0; }
  // Whether the accessibility bus answers (its registry lists the applications).
  bool HasAccessibilityBus() const;

  std::optional<DesktopProcess> Process(std::int32_t pid) const override;
  std::optional<DesktopProcess> Frontmost() const override;
  std::optional<TextField> Field(KeyTarget target) const override;
  bool SetSelection(KeyTarget target, std::size_t location, std::size_t length) override;
  std::uint64_t FocusedElement(std::int32_t pid) const override;
  void FollowFocus() const override { (void)Accessibility(); }
  std::optional<ElementFocus> FocusOf(std::uint64_t element) const override;
  // What the accessibility bus's events said of it, where the client is connected already.
  std::optional<ElementFocus> KnownFocusOf(std::uint64_t element) const override;
  std::optional<std::string> WindowTitle(std::uint64_t window) const override;
  std::optional<std::string> TitleForTarget(std::uint64_t window,
                                            const std::string& pinned) const override;
  FieldSecrecy FocusSecrecy(const KeyTarget& target) const override;
  void AwaitInputRead(KeyTarget target, std::chrono::milliseconds bound) override;
  bool PostUnicode(KeyTarget target, std::u16string_view units) override;
  // The spare keycodes: each distinct character of a post needs one.
  std::size_t MaxDistinctCharactersPerPost() const override { return spares_.size(); }
  bool PostKey(KeyTarget target, std::uint16_t key_code, std::uint64_t flags) override;
  using Desktop::PostKey;
  std::optional<std::string> SelectedText() override;
  bool PostSystemKeyEvent(std::uint16_t key_code, bool down, std::uint64_t flags) override;
  bool RequestShowingDesktop() override;
  bool KeyState(std::uint16_t key_code) const override;
  std::optional<int> AddInputTap(InputTapCallback callback) override;
  void RemoveInputTap(int id) override;

  // The pid of the active window's client, 0 for none; with `focused`, 0 as well when the input
  // focus is outside that window (the connection's thread only).
  std::int32_t ActivePidOnThread(Display* d, bool focused = false) const {
    return ActiveOnThread(d, focused).pid;
  }
  // The active top-level window and its client's pid, as ActivePidOnThread; a window whose pid
  // is 0 is reported as none.
  KeyTarget ActiveOnThread(Display* d, bool focused = false) const;
  // Whether `target` is in front with the input focus inside its window: its pid is the active
  // window's, the window is the active one unless the target's is 0, and it shows the target's
  // title where the target names one (TitleAsPinned, with input_seen_ current when `counted`);
  // *shown, when given, the title the window shows (the connection's thread only).
  bool TargetInFrontOnThread(Display* d, KeyTarget target, bool counted = false,
                             std::optional<std::string>* shown = nullptr) const;

 private:
  using Clock = std::chrono::steady_clock;
  // The spare keycodes and what each holds (the connection's thread only).
  struct Spare {
    unsigned char keycode = 0;
    unsigned long keysym = 0;  // 0: no symbol
    Clock::time_point last_sent{};
    std::int32_t reader = 0;   // the process its last key went to, 0 for any
    unsigned long window = 0;  // the window in front when its last key went out, 0 for any
  };
  // Whether the process may not have read a key sent to it at `sent` (the connection's thread):
  // true until it has slept in a wait for input, without waking, for a while (kQuiet) since;
  // false for a process that cannot be looked at (pid 0, gone, on another host). A process
  // that answers no pings is known to have read its keys no other way.
  bool MayHaveUnreadKeys(Display* d, std::int32_t pid, Clock::time_point sent);
  // Whether what went to process pid at `sent` (a spare's last key, a change of the map) is
  // waited for (MayHaveUnreadKeys), at most kUnreadRemapBound after `sent`; a process that let
  // that pass is not waited for again until typing to it has paused for kForgetUnread (the
  // connection's thread).
  bool WaitForReader(Display* d, std::int32_t pid, Clock::time_point sent, Clock::time_point now);
  // The look at a target's process under way: it has not woken since `since` while its context
  // switches stay the same; it has read every key sent before `read_through` (the connection's
  // thread only).
  struct ReaderProbe {
    std::int32_t pid = 0;
    std::uint64_t switches = 0;
    Clock::time_point since{};
    Clock::time_point read_through{};
    Clock::time_point gave_up{};  // when it was last typed to after it let the bound pass
  };
  ReaderProbe probe_;
  // Keycodes for syms[from..] (on the connection's thread): the keys of the server's map, spares
  // already holding the symbol, and spares remapped where the target has read their last key;
  // only a prefix when the symbols outnumber the spares. When a symbol needs a spare that
  // cannot be remapped yet, no keycodes and `wait` says until when (or, with `ping`, that the
  // window may be asked instead).
  struct Mapped {
    std::vector<unsigned char> keycodes;
    std::optional<Clock::time_point> wait;
    // The window to ping rather than wait for the settling time; with `remapped`, the one to
    // ping before the keys (0: it offers no pings).
    unsigned long ping = 0;
    bool no_spares = false;
    bool remapped = false;  // the map changed for these keycodes
    // With `remapped`: when the map changed, and the process of the window in front then.
    Clock::time_point changed{};
    std::int32_t front_pid = 0;
  };
  // server_keys: a symbol the server's map has keeps its own keycode (keys such as Backspace);
  // otherwise every symbol goes on a spare, which types it whatever the modifiers. missed: a
  // window that left a ping of this mapping unanswered, not pinged again by it.
  Mapped MapKeys(Display* d, const std::vector<unsigned long>& syms, std::size_t from,
                 bool server_keys, unsigned long missed);
  // Keycodes for a prefix of syms[from..], waiting off the connection's thread where a spare
  // must be read first, and, after a change of the map, until the window in front has taken
  // it in (AwaitChangeTaken); nothing when the server has no spare keycodes.
  std::optional<std::vector<unsigned char>> MapPart(const std::vector<unsigned long>& syms,
                                                    std::size_t from, bool server_keys);
  // Posts syms (each pressed with flags held) to the target: every part mapped first, then
  // posted under a server grab after the check that the target is in front and focused
  // (TargetInFrontOnThread; pid 0: no check). Where the target names what its application
  // shows (an object with the focus, a title), that is asked once the application has handled
  // every input before (AskApplication), and the part goes only when no input reached the
  // server between that look and the grab; otherwise it is asked again. False when a check or
  // a post fails.
  bool PostKeysyms(KeyTarget target, const std::vector<unsigned long>& syms, std::uint64_t flags,
                   bool server_keys);
  // The look at the application before a post to a target that names an object or a title:
  // the input seen so far (input_seen_ once every event the server sent before has been handed
  // on), then a ping to the target's window (where it is in front, offers pings and its process
  // is not stopped), whose answer says the application has handled that input, then, where an
  // object is named, its focus. The input seen before the ping; nothing when the object does not
  // hold the focus.
  std::optional<std::uint64_t> AskApplication(const KeyTarget& target);
  // The active window, when it offers _NET_WM_PING and owes no answer to an earlier ping (one
  // that does is not pinged again until it answers, or typing to it has paused for
  // kForgetUnread), or, with even_owing, whether it owes one or not: a ping that decides where
  // keys land, not when (the connection's thread).
  unsigned long PingableActiveWindow(Display* d, bool even_owing = false);
  // w, on the same terms.
  unsigned long PingableWindow(Display* d, unsigned long w, bool even_owing = false);
  // How long PingAndWait waits: kPingWait, or, with kWhileBusy, while w stays the active
  // window with the focus and its process is not stopped (it is busy, not deaf), up to
  // kAtspiPatience.
  enum class PingPatience { kPingWait, kWhileBusy };
  // Pings w and waits (off the connection's thread) for its answer; once it answers, it has
  // read every key sent before. Whether it answered in time: one that did not owes the answer
  // (owed_) and is typed to as a window without pings meanwhile.
  bool PingAndWait(unsigned long w, PingPatience patience);
  // After the change of the map `m` made (off the connection's thread): until the window then
  // in front has answered a ping sent after it, or, where it offers none or leaves it
  // unanswered for kPingWait, until kSettle after the change and its process back in a wait for
  // input (WaitForReader: at most kUnreadRemapBound after the change).
  void AwaitChangeTaken(const Mapped& m);
  // Whether `front` (an ActiveOnThread with the focus) is still the active window with the input
  // focus and its process runs (not stopped, not gone): an application to wait for (any thread
  // but the connection's).
  bool StillInFront(KeyTarget front) const;
  // The patience of an accessibility query for target: StillInFront of the window in front now,
  // when it is the target's (or any window, for a target without pid); none otherwise.
  AtspiPatience PatienceFor(KeyTarget target) const;
  // Puts spares idle long enough back to no symbol; schedules itself while any holds one.
  void RestoreIdleSpares(Display* d);
  // Runs RestoreIdleSpares on the connection after kRestoreAfter, while the desktop lasts.
  void ScheduleRestore();
  // Gives the keycodes their symbols (0: none) in one request, so that every client is sent one
  // change of the map (one per keycode without the keyboard extension).
  struct KeyChange {
    unsigned char keycode = 0;
    unsigned long keysym = 0;
  };
  void SetMappings(Display* d, const std::vector<KeyChange>& changes);
  // Presses and releases keycode with the modifiers of flags held.
  // The number of key events sent (each makes one raw event).
  int SendKey(Display* d, unsigned char keycode, std::uint64_t flags);

  // The titles a window showed since this program's keys to it, where nothing else came between:
  // titles[0] the one it showed at the keys, then what it became after them (an editor marking
  // its document modified). A target that pins one of them is still there under another.
  struct OwnTitles {
    unsigned long window = 0;
    std::vector<std::string> titles;
    std::uint64_t input_after = 0;  // input_seen_ once the keys' own raw events are counted
  };
  // `seen` (the title `window` shows) as a target pinning `pinned` takes it: `pinned` where both
  // are among the window's OwnTitles, or where `pinned` is and, with `counted` (input_seen_
  // current: every event the server sent before handed on), no input has come since the keys,
  // so the new title is taken in; else `seen` (the connection's thread).
  std::optional<std::string> TitleAsPinned(unsigned long window, const std::string& pinned,
                                           std::optional<std::string> seen, bool counted) const;
  // The keys just posted to `window` while it showed `title`, their raw events counted up to
  // input_after (the connection's thread).
  void NoteOwnKeys(unsigned long window, const std::string& title, std::uint64_t input_after);

  // Hands a raw XInput2 event to the taps (the connection's thread).
  void OnEvent(Display* d, const _XEvent& e);
  // The XTEST device this connection's keys come from (the connection's thread).
  int OwnXTestDevice(Display* d);
  // The client top-level window under the pointer (the one carrying WM_STATE), 0 when none.
  std::uint64_t ClientWindowUnderPointer(Display* d) const;

  X11Connection& conn_;
  bool has_xtest_ = false;
  bool has_xkb_ = false;
  int xi_opcode_ = -1;
  int own_xtest_keyboard_ = -1;
  int own_xtest_pointer_ = -1;
  std::uint64_t held_flags_ = 0;  // modifiers held, from the raw events (the connection's thread)
  // The raw key presses and releases and button presses this connection has handed on, from
  // every device, this program's own included (the connection's thread only).
  std::uint64_t input_seen_ = 0;
  // The windows typed to last, most recent first (the connection's thread only).
  mutable std::vector<OwnTitles> own_titles_;
  int handler_ = 0;
  mutable base::Mutex taps_mu_;  // a leaf lock: never held while a callback runs
  int next_tap_ KORVALUNE_GUARDED_BY(taps_mu_) = 1;
  std::map<int, std::shared_ptr<const InputTapCallback>> taps_ KORVALUNE_GUARDED_BY(taps_mu_);
  int keysyms_per_keycode_ = 1;
  std::vector<Spare> spares_;  // the connection's thread only
  bool restore_scheduled_ = false;
  // Ends (on the connection's thread) with the desktop: a restore scheduled on the connection
  // runs only while it lasts.
  std::shared_ptr<int> life_ = std::make_shared<int>(0);
  Clock::time_point last_key_{};  // the connection's thread only
  unsigned long wm_protocols_ = 0, net_wm_ping_ = 0;
  // The pings in flight, by the stamp each carries (data.l[1]), and what their answers proved.
  // An answer counts only with the stamp and the window (data.l[2]) of a ping in flight: the
  // window manager's pings are answered to the root window too, and its own ids are small
  // numbers (openbox counts from 1), so this program's stamps start far from them.
  struct PendingPing {
    unsigned long window = 0;
    bool answered = false;
  };
  base::Mutex ping_mu_;  // a leaf lock
  base::CondVar ping_cv_;
  std::map<long, PendingPing> pings_ KORVALUNE_GUARDED_BY(ping_mu_);
  long ping_stamp_ KORVALUNE_GUARDED_BY(ping_mu_) = 0x4B560000;
  // The window that left this program's last ping to it unanswered, that ping's stamp (kept in
  // pings_, so a late answer is still heard and ends the debt) and when typing last went to it.
  struct OwedPing {
    unsigned long window = 0;
    long stamp = 0;
    Clock::time_point last{};
  };
  OwedPing owed_ KORVALUNE_GUARDED_BY(ping_mu_);
  void ForgetOwedLocked() KORVALUNE_REQUIRES(ping_mu_);
  // Stops selecting the root window's events that carry the answers once no ping is pending
  // (the connection's thread).
  void ReleaseRootEvents(Display* d) KORVALUNE_EXCLUDES(ping_mu_);
  // Keys sent to synced_window_ before synced_ were read (it answered a ping asked then).
  unsigned long synced_window_ KORVALUNE_GUARDED_BY(ping_mu_) = 0;
  Clock::time_point synced_ KORVALUNE_GUARDED_BY(ping_mu_){};
  // Whether the root window's events that carry the answers are selected, and those of them
  // this connection had not selected already (the connection's thread).
  bool root_selected_ = false;
  long root_mask_added_ = 0;
  std::string host_;
  std::unique_ptr<X11Pasteboard> primary_;

  // The accessibility client, connected when the desktop starts (on a thread of its own, so the
  // start does not wait for the bus) and again at a use (at most every few seconds) after its
  // bus was lost or could not be reached: it follows the focus news from the start, so the
  // focus an application moves before the first press is known at that press.
  std::shared_ptr<AtspiClient> Accessibility() const;
  const std::optional<std::string> accessibility_bus_;
  mutable base::Mutex atspi_connect_mu_;  // held while connecting, before atspi_mu_
  mutable base::Mutex atspi_mu_ KORVALUNE_ACQUIRED_AFTER(atspi_connect_mu_);  // a leaf lock
  mutable std::shared_ptr<AtspiClient> atspi_ KORVALUNE_GUARDED_BY(atspi_mu_);
  mutable std::optional<std::chrono::steady_clock::time_point> atspi_tried_
      KORVALUNE_GUARDED_BY(atspi_mu_);
  // Connects the accessibility client at the start; joined first by the destructor.
  base::NamedThread connecting_;
};

// The X keysym that a virtual key code of the text layer stands for; 0 for an unknown key.
unsigned long KeysymForKeyCode(std::uint16_t key_code);
// The virtual key code of a keysym (letters in either case); kKeyCodeUnknown for the others.
inline constexpr std::uint16_t kKeyCodeUnknown = 0xFFFF;
std::uint16_t KeyCodeForKeysym(unsigned long keysym);
// The keysym that types the code point: Latin-1 and control keys by their own keysyms, every
// other code point as 0x01000000 + code point; 0 for what cannot be typed (a surrogate, NUL).
unsigned long KeysymForCodePoint(char32_t cp);

}  // namespace korvalune::platform
