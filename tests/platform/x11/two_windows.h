// One GTK program (python3-gi) with two top-level windows A and B, each with an entry, on a
// private X11 session: the peer of the tests where another window of the same process comes to
// the front. Window A may hold a second entry, "A2", below its first; or, in place of its entry,
// a notebook whose two pages each hold a text view, "P1" (read-only with --read-only-page) and
// "P2", the window titled by the page shown with --page-titles ("P1 - notes", as editors and
// terminals name the document or tab in their title); or a crowd of labels (--crowd N) before its
// entry. With --mark-modified, A's title marks its entry's text changed ("A.txt + - notes").
//
// The program prints "A <xid>" and "B <xid>" once both are shown. On stdin:
//   text               prints "<entry>=<text>" for each entry left, in name order
//   set <entry> [text] sets the entry's text (the rest of the line), caret at its end; "set"
//   focus <entry>      gives the entry the focus inside its window, selecting nothing; "focused"
//   stall <ms>         the next change of an entry's text, caret or selection blocks the main
//                      loop for ms, from inside the change's handler (as a busy application
//                      does: no event and no accessibility call is answered meanwhile); "armed"
//   stall-key <ms>     the next key pressed in window A blocks the main loop for ms before the
//                      key is handled (the keys after it wait their turn); "armed"
//   destroy <window>   destroys that window (and its entries); "destroyed"
//   point <entry> <n>  where a click puts the caret before character n: "point <xid> <x> <y>",
//                      the entry's top-level window and the point in it
//   caret <entry>      the entry's caret (cursor-position): "caret <n>"
//   page <n>           shows the notebook's page n (0 or 1), as a tab switch does (the focus
//                      goes to that page's view when it was on the other's): "page"
//
// Threads: the test's.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <initializer_list>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/process.h"
#include "platform/x11/real_app.h"
#include "platform/x11/x11_desktop.h"
#include "support/user_hand.h"
#include "support/wait.h"
#include "support/x11_session.h"

// Last: Xlib's macros clash with names above.
#include <X11/Xlib.h>

namespace korvalune::test {

inline constexpr const char* kTwoWindowsProgram = R"(
import sys, gi
gi.require_version('Gtk', '3.0')
gi.require_version('GdkX11', '3.0')
from gi.repository import GLib, Gtk, GdkX11
# A Tab into an entry leaves its text unselected, so the keys after it add to the text.
Gtk.Settings.get_default().set_property('gtk-entry-select-on-focus', False)
windows, entries = {}, {}
def option(flag):
    return sys.argv[sys.argv.index(flag) + 1] if flag in sys.argv else None
notebook = None
for name in ('A', 'B'):
    window = Gtk.Window(title='window ' + name)
    entry = Gtk.Entry()
    entries[name] = entry
    if name == 'A' and '--notebook' in sys.argv:
        entries.pop(name)
        notebook = Gtk.Notebook()
        for page in ('P1', 'P2'):
            view = Gtk.TextView()
            view.set_editable(page != 'P1' or '--read-only-page' not in sys.argv)
            entries[page] = view
            notebook.append_page(view, Gtk.Label(label=page))
        window.add(notebook)
        if '--page-titles' in sys.argv:
            window.set_title('P1 - notes')
            notebook.connect('switch-page', lambda nb, child, n, w=window:
                             w.set_title(nb.get_tab_label_text(child) + ' - notes'))
    elif name == 'A' and option('--crowd'):
        box = Gtk.Box(orientation=Gtk.Orientation.VERTICAL)
        scrolled = Gtk.ScrolledWindow()
        scrolled.set_size_request(300, 200)
        crowd = Gtk.Box(orientation=Gtk.Orientation.VERTICAL)
        for i in range(int(option('--crowd'))):
            crowd.add(Gtk.Label(label='label %d' % i))
        scrolled.add(crowd)
        box.add(scrolled)
        box.add(entry)
        window.add(box)
        window.set_focus(entry)
    elif name == 'A' and '--second-entry' in sys.argv:
        box = Gtk.Box(orientation=Gtk.Orientation.VERTICAL)
        box.add(entry)
        entries['A2'] = Gtk.Entry()
        box.add(entries['A2'])
        window.add(box)
    else:
        window.add(entry)
    window.show_all()
    windows[name] = window
# As an editor marks its document modified: A's title gains " +" once its entry's text differs
# from what was set last (saved), and loses it when text is set again.
saved = {}
def mark_modified(entry):
    windows['A'].set_title('A.txt + - notes' if entry.get_text() != saved.get('A', '')
                           else 'A.txt - notes')
if '--mark-modified' in sys.argv:
    windows['A'].set_title('A.txt - notes')
    entries['A'].connect('changed', mark_modified)
for name in ('A', 'B'):
    print(name, windows[name].get_window().get_xid(), flush=True)
stall = [0]
def stall_here(*args):
    ms, stall[0] = stall[0], 0
    if ms > 0:
        GLib.usleep(ms * 1000)
def text_of(widget):
    if isinstance(widget, Gtk.TextView):
        buffer = widget.get_buffer()
        return buffer.get_text(buffer.get_start_iter(), buffer.get_end_iter(), True)
    return widget.get_text()
stall_key = [0]
def stall_on_key(*args):
    ms, stall_key[0] = stall_key[0], 0
    if ms > 0:
        GLib.usleep(ms * 1000)
    return False
windows['A'].connect('key-press-event', stall_on_key)
for entry in entries.values():
    if isinstance(entry, Gtk.TextView):
        continue
    for signal in ('changed', 'notify::cursor-position', 'notify::selection-bound'):
        entry.connect(signal, stall_here)
def command(source, condition):
    line = sys.stdin.readline()
    if not line:
        Gtk.main_quit()
        return False
    words = line.rstrip('\n').split(' ', 2)
    if words[0] == 'text':
        for name in sorted(entries):
            print(name + '=' + text_of(entries[name]), flush=True)
    elif words[0] == 'set' and isinstance(entries[words[1]], Gtk.TextView):
        buffer = entries[words[1]].get_buffer()
        buffer.set_text(words[2] if len(words) > 2 else '')
        buffer.place_cursor(buffer.get_end_iter())
        print('set', flush=True)
    elif words[0] == 'set':
        entry = entries[words[1]]
        saved[words[1]] = words[2] if len(words) > 2 else ''
        entry.set_text(words[2] if len(words) > 2 else '')
        entry.set_position(-1)
        print('set', flush=True)
    elif words[0] == 'page':
        notebook.set_current_page(int(words[1]))
        # As a terminal's tab switch does: the shown page's view takes the focus.
        notebook.get_nth_page(int(words[1])).grab_focus()
        print('page', flush=True)
    elif words[0] == 'focused':
        print(' '.join(n for n in sorted(entries) if entries[n].is_focus()), flush=True)
    elif words[0] == 'focus' and isinstance(entries[words[1]], Gtk.TextView):
        entries[words[1]].grab_focus()
        print('focused', flush=True)
    elif words[0] == 'focus':
        entries[words[1]].grab_focus_without_selecting()
        print('focused', flush=True)
    elif words[0] == 'stall':
        stall[0] = int(words[1])
        print('armed', flush=True)
    elif words[0] == 'stall-key':
        stall_key[0] = int(words[1])
        print('armed', flush=True)
    elif words[0] == 'destroy':
        for name in [n for n in entries if n.startswith(words[1])]:
            entries.pop(name)
        windows.pop(words[1]).destroy()
        print('destroyed', flush=True)
    elif words[0] == 'point':
        entry = entries[words[1]]
        # Character n's byte offset in the text, then in the layout (which may add a preedit).
        n = len(entry.get_text()[:int(words[2])].encode())
        pos = entry.get_layout().index_to_pos(entry.text_index_to_layout_index(n))
        ox, oy = entry.get_layout_offsets()
        scale = 1024  # Pango units per pixel
        top = entry.get_toplevel()
        x, y = entry.translate_coordinates(top, ox + round(pos.x / scale),
                                           oy + round((pos.y + pos.height / 2) / scale))
        print('point', top.get_window().get_xid(), x, y, flush=True)
    elif words[0] == 'caret':
        print('caret', entries[words[1]].get_position(), flush=True)
    return True
GLib.io_add_watch(sys.stdin, GLib.IO_IN | GLib.IO_HUP, command)
Gtk.main()
)";

class TwoWindows {
 public:
  struct Options {
    // Added to the session's environment ("NO_AT_BRIDGE=1": no accessible tree on the bus).
    std::vector<std::string> env;
    bool second_entry = false;  // window A holds "A2" below its entry
    // Window A holds a notebook with the text views "P1" and "P2" in place of its entry; P1
    // read-only with read_only_page.
    bool notebook = false;
    bool read_only_page = false;
    // With the notebook: window A's title names the page shown ("P1 - notes", "P2 - notes").
    bool page_titles = false;
    // Window A is titled "A.txt - notes", "A.txt + - notes" while its entry's text differs from
    // what was set last (as an editor marks its document modified).
    bool mark_modified = false;
    int crowd = 0;  // labels in window A before its entry
  };

  // Starts the program in `session`; `desktop` is what tells which window is in front. A failed
  // assertion when it did not come up (check with HasFatalFailure).
  TwoWindows(X11Session& session, platform::X11Desktop& desktop, const Options& options)
      : session_(session), desktop_(desktop) {
    Start(options);
  }
  ~TwoWindows() {
    if (display_ != nullptr) XCloseDisplay(display_);
  }
  TwoWindows(const TwoWindows&) = delete;
  TwoWindows& operator=(const TwoWindows&) = delete;

  std::int32_t Pid() const { return app_->Pid(); }
  std::uint64_t Window(const std::string& name) const { return windows_.at(name); }
  // The windows not destroyed.
  std::size_t Windows() const { return windows_.size(); }

  // The active window as the desktop sees it, for the waits' reports.
  std::string Front() const {
    std::optional<platform::DesktopProcess> f = desktop_.Frontmost();
    return f ? "pid " + std::to_string(f->pid) + " window " + std::to_string(f->window) +
                   ", keyboard pid " + std::to_string(session_.KeyboardTargetPid())
             : "nothing in front";
  }

  // Asks the window manager to activate the window, as a pager does, until it is in front with
  // the keyboard and has read what came before. The window manager may still move the focus
  // after the window answered (to a window of the program that mapped late): then it is asked
  // again, a few times.
  bool Activate(const std::string& name) {
    return ActivateAsPager(session_, desktop_, display_, windows_.at(name), Pid(),
                           "window " + name);
  }

  // Sends a command line and reads the `lines` lines of its answer.
  std::vector<std::string> Ask(const std::string& command, int lines) {
    return Ask(command, lines, answer_bound_);
  }
  std::vector<std::string> Ask(const std::string& command, int lines, std::chrono::seconds bound) {
    const std::string line = command + "\n";
    EXPECT_EQ(write(in_.Get(), line.data(), line.size()), static_cast<ssize_t>(line.size()));
    std::vector<std::string> answer;
    for (int i = 0; i < lines; ++i) {
      const std::optional<std::string> l = ReadLineBounded(out_.Get(), bound);
      if (!l) {
        ADD_FAILURE() << "no answer to " << command << " within " << bound.count() << " s";
        break;
      }
      answer.push_back(*l);
    }
    return answer;
  }

  // Every entry's text by name, read once whatever the desktop sent the program has been read.
  std::map<std::string, std::string> Texts() {
    desktop_.AwaitInputRead(Pid(), std::chrono::seconds(2));
    std::map<std::string, std::string> texts;
    for (const std::string& l : Ask("text", static_cast<int>(entries_))) {
      const std::size_t eq = l.find('=');
      if (eq != std::string::npos) texts[l.substr(0, eq)] = l.substr(eq + 1);
    }
    return texts;
  }
  // One entry's text, read at once (for a wait's predicate).
  std::string Text(const std::string& entry) {
    for (const std::string& l : Ask("text", static_cast<int>(entries_))) {
      if (l.starts_with(entry + "=")) return l.substr(entry.size() + 1);
    }
    return {};
  }

  bool Set(const std::string& entry, const std::string& text) {
    return Ask("set " + entry + " " + text, 1) == std::vector<std::string>{"set"};
  }
  // The entries that have the focus inside their windows, by name, separated by spaces.
  std::string Focused() {
    const std::vector<std::string> answer = Ask("focused", 1);
    return answer.empty() ? std::string() : answer.front();
  }
  bool Focus(const std::string& entry) {
    return Ask("focus " + entry, 1) == std::vector<std::string>{"focused"};
  }
  // The next change of an entry's text, caret or selection blocks the program for `ms`.
  bool StallOnNextChange(int ms) {
    return Ask("stall " + std::to_string(ms), 1) == std::vector<std::string>{"armed"};
  }
  // The next key pressed in window A blocks the program for `ms` before it is handled.
  bool StallOnNextKey(int ms) {
    return Ask("stall-key " + std::to_string(ms), 1) == std::vector<std::string>{"armed"};
  }
  // Presses the keys named (keysym names: "Control_L", "Page_Down") in order and releases them
  // in reverse, through XTEST on the test's own connection, as another program sends keys: the
  // program under test cannot tell them from its own, so they are no input of the user's.
  bool Keys(std::initializer_list<std::string_view> keysyms) {
    return PressKeysThroughXTest(display_, keysyms);
  }
  // Where a click puts the caret before character `index` of the entry's text: a top-level
  // window and a point relative to it.
  struct Point {
    std::uint64_t window = 0;
    int x = 0, y = 0;
  };
  std::optional<Point> PointAt(const std::string& entry, int index) {
    const std::vector<std::string> answer = Ask("point " + entry + " " + std::to_string(index), 1);
    unsigned long window = 0;
    Point p;
    if (answer.empty() ||
        std::sscanf(answer.front().c_str(), "point %lu %d %d", &window, &p.x, &p.y) != 3) {
      ADD_FAILURE() << "no point of " << entry << " at " << index;
      return std::nullopt;
    }
    p.window = window;
    return p;
  }
  // The user clicks inside the entry before character `index` (with the middle button, 2, GTK
  // pastes the PRIMARY selection there), then waits until the window manager has brought its
  // window to the front with the keyboard, so keys typed next go there.
  bool ClickAt(UserHand& hand, const std::string& entry, int index, unsigned int button = 1) {
    const std::optional<Point> p = PointAt(entry, index);
    if (!p || !hand.Click(p->window, p->x, p->y, button)) return false;
    return WaitUntil(
        [&] {
          std::optional<platform::DesktopProcess> f = desktop_.Frontmost();
          return f && f->window == p->window && session_.KeyboardTargetPid() == Pid();
        },
        "the window clicked in front with the keyboard", [&] { return Front(); });
  }
  // The entry's caret (its cursor position, in characters); -1 when unread.
  int Caret(const std::string& entry) {
    const std::vector<std::string> answer = Ask("caret " + entry, 1);
    int caret = -1;
    if (answer.empty() || std::sscanf(answer.front().c_str(), "caret %d", &caret) != 1) return -1;
    return caret;
  }
  bool Destroy(const std::string& name) {
    const bool done = Ask("destroy " + name, 1) == std::vector<std::string>{"destroyed"};
    if (done) {
      windows_.erase(name);
      entries_ -= name == "A" ? a_entries_ : 1;
    }
    return done;
  }
  // Shows the notebook's page (0 or 1).
  bool Page(int page) {
    return Ask("page " + std::to_string(page), 1) == std::vector<std::string>{"page"};
  }

 private:
  void Start(const Options& options) {
    base::ProcessOptions o;
    o.argv = {"/usr/bin/python3", "-c", kTwoWindowsProgram};
    if (options.second_entry) o.argv.push_back("--second-entry");
    if (options.notebook) o.argv.push_back("--notebook");
    if (options.read_only_page) o.argv.push_back("--read-only-page");
    if (options.page_titles) o.argv.push_back("--page-titles");
    if (options.mark_modified) o.argv.push_back("--mark-modified");
    if (options.crowd > 0) {
      o.argv.push_back("--crowd");
      o.argv.push_back(std::to_string(options.crowd));
    }
    o.env = session_.Env(options.env);
    o.stdin_mode = base::Stdio::kPipe;
    o.stdout_mode = base::Stdio::kPipe;
    o.new_process_group = true;
    base::Result<std::unique_ptr<base::Process>> p = base::Process::Start(std::move(o));
    ASSERT_TRUE(p.has_value()) << p.error().Message();
    app_ = std::move(*p);
    in_ = app_->TakeStdin();
    out_ = app_->TakeStdout();
    // A crowded window lays its thousands of widgets out again after a change of its entry.
    if (options.crowd > 0) answer_bound_ = kProgramStartBound;
    a_entries_ = options.notebook ? 2 : options.second_entry ? 2 : 1;
    entries_ = a_entries_ + 1;
    for (const char* name : {"A", "B"}) {
      // A program's start: a window crowded with widgets takes a while on a busy machine.
      const std::optional<std::string> line = ReadLineBounded(out_.Get(), kProgramStartBound);
      ASSERT_TRUE(line.has_value()) << "no window id of " << name;
      ASSERT_EQ(line->substr(0, 2), std::string(name) + " ") << *line;
      windows_[name] = std::stoull(line->substr(2));
      ASSERT_NE(windows_[name], 0u) << *line;
    }
    display_ = XOpenDisplay(session_.DisplayName().c_str());
    ASSERT_NE(display_, nullptr);
    // The window manager gives the focus to each window it takes on: a window it took on only
    // after the test brought the other forward would take the keyboard back from it.
    ASSERT_TRUE(WaitUntilWithin(
        kProgramStartBound,
        [&] {
          if (ManagedAndShown(display_, windows_["A"]) &&
              ManagedAndShown(display_, windows_["B"])) {
            return true;
          }
          usleep(2000);
          return false;
        },
        "both windows taken on by the window manager", [&] {
          return std::string("A ") + (ManagedAndShown(display_, windows_["A"]) ? "" : "not ") +
                 "taken on, B " + (ManagedAndShown(display_, windows_["B"]) ? "" : "not ") +
                 "taken on";
        }));
    // The first answer comes once the windows are laid out, which a crowded one on a busy
    // machine takes a while for.
    ASSERT_EQ(Ask("focused", 1, kProgramStartBound).size(), 1u);
  }

  X11Session& session_;
  platform::X11Desktop& desktop_;
  std::unique_ptr<base::Process> app_;
  base::UniqueFd in_, out_;
  std::map<std::string, std::uint64_t> windows_;
  std::chrono::seconds answer_bound_ = kWaitBound;  // for the program's answer to a command
  int a_entries_ = 1;  // the entries (or views) of window A
  int entries_ = 0;
  ::Display* display_ = nullptr;
};

}  // namespace korvalune::test
