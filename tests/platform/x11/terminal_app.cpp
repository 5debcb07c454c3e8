// The terminals as peers of the dictation tests (real_app.h), each one process with window A of
// two tabs and window B of one, each tab running a line reader of ours: xfce4-terminal (no
// server of its own, so nothing else joins it), QTerminal (Qt 5: its second tab and window
// come from the running process over the session bus) and kitty (a session file). A terminal
// has no editable field on the accessibility bus, so the program types keys into it and counts
// its Backspaces in code points, as the terminal's own line editing removes them.
//
// The reader reads its terminal raw and keeps the line it was typed: a character is added, DEL
// or BS removes the last code point, CR adds a line break, F8 ("ESC [19~") counts a sync and
// Shift+F8 ("ESC [19;2~") puts the first text back; other escape sequences are dropped. After
// each change it writes "<syncs> <resets>\n<text>" to its document's file (through a rename, so
// a reader of the file never sees half of it) and shows the text on its screen. Asked to, it
// first names its document as the terminal's title.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/process.h"
#include "platform/x11/real_app.h"
#include "support/temp_dir.h"
#include "support/wait.h"

namespace korvalune::test {
namespace {

constexpr const char* kLineReader = R"(
import os, sys, tty
folder, doc = sys.argv[1], sys.argv[2]
if sys.argv[3:] == ['title']:
    sys.stdout.write('\033]0;' + doc + '\007')
first = {'A': '> ', 'T2': 'tab 2 draft', 'B': 'B draft text'}[doc]
path = os.path.join(folder, doc + '.txt')
text, syncs, resets = first, 0, 0
def save():
    with open(path + '.new', 'w', encoding='utf-8') as f:
        f.write('%d %d\n%s' % (syncs, resets, text))
    os.replace(path + '.new', path)
    sys.stdout.write('\r\033[K' + text.replace('\n', ' '))
    sys.stdout.flush()
tty.setraw(0)
save()
pending, escape = b'', None
while True:
    data = os.read(0, 4096)
    if not data:
        break
    pending += data
    try:
        chars = pending.decode('utf-8')
    except UnicodeDecodeError as e:
        if e.reason != 'unexpected end of data':
            raise
        chars, pending = pending[:e.start].decode('utf-8'), pending[e.start:]
    else:
        pending = b''
    for c in chars:
        if escape is not None:
            escape += c
            if len(escape) > 1 and (c.isalpha() or c == '~'):
                if escape == '[19~':
                    syncs += 1
                elif escape == '[19;2~':
                    text, resets = first, resets + 1
                escape = None
        elif c == '\x1b':
            escape = ''
        elif c in '\x7f\x08':
            text = text[:-1]
        elif c == '\r':
            text += '\n'
        else:
            text += c
    save()
)";

// A terminal of our line readers (kLineReader): each document's state in <dir>/<doc>.txt.
class LineReaderTerminal : public KeyedDocsApp {
 protected:
  LineReaderTerminal(X11Session& session, platform::X11Desktop& desktop, std::string_view name)
      : KeyedDocsApp(session, desktop), dir_("korvalune-" + std::string(name)) {
    std::ofstream(dir_.path() / "reader.py") << kLineReader;
  }
  ~LineReaderTerminal() override {
    if (terminal_) terminal_->Kill();
  }

  std::optional<DocState> State(std::string_view doc) override {
    return ReadStateFile(dir_.path() / (std::string(doc) + ".txt"));
  }
  // The terminal shows the title of the tab in front as its window's.
  std::string TabInFront() override { return windows_.Title(a_); }

  // The command that runs the document's line reader; with `title`, the reader names its
  // document as the terminal's title.
  std::string Reader(std::string_view doc, bool title = false) const {
    return "/usr/bin/python3 " + (dir_.path() / "reader.py").string() + " " + dir_.path().string() +
           " " + std::string(doc) + (title ? " title" : "");
  }
  // Starts the terminal (`argv`, which opens both windows and all three readers) on the session
  // and waits for them.
  bool StartAll(std::vector<std::string> argv) {
    const std::string command = argv.front();
    auto t = session_.Start(std::move(argv));
    if (!t) {
      ADD_FAILURE() << command << ": " << t.error().Message();
      return false;
    }
    terminal_ = std::move(*t);
    pid_ = terminal_->Pid();
    return WaitWindowsAndReaders();
  }
  // Waits for window A (of two tabs) and window B of pid_ by their titles, and for the three
  // line readers.
  bool WaitWindowsAndReaders() {
    const std::string name(Name());
    a_ = windows_.WaitWindow(
        pid_, [](const std::string& t) { return t == kPressDoc || t == kTabDoc; },
        name + "'s window of two tabs", kProgramStartBound);
    b_ = windows_.WaitWindow(
        pid_, [](const std::string& t) { return t == kOtherWindowDoc; }, name + "'s second window",
        kProgramStartBound);
    return a_ != 0 && b_ != 0 && WaitDocsReadable(name + "'s three line readers");
  }

  TempDir dir_;
  std::unique_ptr<base::Process> terminal_;
};

class TerminalApp final : public LineReaderTerminal {
 public:
  TerminalApp(X11Session& session, platform::X11Desktop& desktop)
      : LineReaderTerminal(session, desktop, "terminal") {}

  std::string_view Name() const override { return "Terminal"; }

  bool Start() {
    if (!windows_.Ready()) return false;
    return StartAll({"xfce4-terminal", "--disable-server", "--title", "A", "--command",
                     Reader(kPressDoc), "--tab", "--title", "T2", "--command", Reader(kTabDoc),
                     "--window", "--title", "B", "--command", Reader(kOtherWindowDoc)});
  }
};

// QTerminal runs the shell its environment names in each new terminal, in the working
// directory asked for: the shell here is a script that starts the line reader of the document
// its directory names (<dir>/A, <dir>/T2, <dir>/B), which names itself as the terminal's title;
// the window's title is its tab's in front.
class QTerminalApp final : public LineReaderTerminal {
 public:
  QTerminalApp(X11Session& session, platform::X11Desktop& desktop)
      : LineReaderTerminal(session, desktop, "qterminal") {}

  std::string_view Name() const override { return "QTerminal"; }

  bool Start() {
    if (!windows_.Ready() || !TurnAccessibilityOn(session_)) return false;
    const std::filesystem::path shell = dir_.path() / "reader.sh";
    std::ofstream(shell) << "#!/bin/sh\nexec " << Reader("\"$(basename \"$PWD\")\"", true) << "\n";
    std::filesystem::permissions(shell, std::filesystem::perms::owner_all);
    for (std::string_view doc : {kPressDoc, kTabDoc, kOtherWindowDoc}) {
      std::filesystem::create_directory(Folder(doc));
    }
    // The session's environment with the shell replaced (a name given twice reads as its
    // first).
    base::ProcessOptions o;
    o.argv = {"qterminal", "--workdir", Folder(kPressDoc)};
    std::vector<std::string> env;
    for (std::string& e : session_.Env()) {
      if (!e.starts_with("SHELL=")) env.push_back(std::move(e));
    }
    env.push_back("SHELL=" + shell.string());
    o.env = std::move(env);
    o.stdout_mode = base::Stdio::kNull;
    o.new_process_group = true;
    auto t = base::Process::Start(std::move(o));
    if (!t) {
      ADD_FAILURE() << "qterminal: " << t.error().Message();
      return false;
    }
    terminal_ = std::move(*t);
    pid_ = terminal_->Pid();
    a_ = windows_.WaitWindow(
        pid_, [](const std::string& t) { return t == kPressDoc; }, "QTerminal's first window",
        kProgramStartBound);
    if (a_ == 0) return false;
    const std::string service = "org.lxqt.QTerminal-" + std::to_string(pid_);
    std::string window;
    if (!Call({"gdbus", "call", "--session", "--dest", service, "--object-path", "/", "--method",
               "org.lxqt.QTerminal.Process.getActiveWindow"},
              &window)) {
      return false;
    }
    // "(objectpath '/windows/<id>',)"
    const std::size_t from = window.find('\'');
    const std::size_t to = window.find('\'', from + 1);
    if (to == std::string::npos) {
      ADD_FAILURE() << "QTerminal's window: " << window;
      return false;
    }
    window = window.substr(from + 1, to - from - 1);
    if (!Call({"gdbus", "call", "--session", "--dest", service, "--object-path", window, "--method",
               "org.lxqt.QTerminal.Window.newTab", Args(kTabDoc)}) ||
        !Call({"gdbus", "call", "--session", "--dest", service, "--object-path", "/", "--method",
               "org.lxqt.QTerminal.Process.newWindow", Args(kOtherWindowDoc)})) {
      return false;
    }
    return WaitWindowsAndReaders();
  }

 private:
  std::string Folder(std::string_view doc) const { return (dir_.path() / doc).string(); }
  // A new terminal's arguments: the document's folder as its working directory.
  std::string Args(std::string_view doc) const {
    return "{'workingDirectory': <'" + Folder(doc) + "'>}";
  }
  bool Call(std::vector<std::string> argv, std::string* out = nullptr) {
    const std::string what = argv.back();
    return RunInSession(session_, std::move(argv), what, out);
  }
};

// kitty (drawn with OpenGL; on Xvfb Mesa's software renderer) opens its tabs and windows from
// a session file: window A with tabs A and T2, a second OS window B of the same process, each
// running a line reader that names its document as the terminal's title; the OS window's title
// is its tab's in front. No configuration file is read: kitty's own shortcuts switch the tabs
// (Ctrl+Shift+Right / Ctrl+Shift+Left).
class KittyApp final : public LineReaderTerminal {
 public:
  KittyApp(X11Session& session, platform::X11Desktop& desktop)
      : LineReaderTerminal(session, desktop, "kitty") {
    tab_keys_ = {{"Control_L", "Shift_L", "Right"}, {"Control_L", "Shift_L", "Left"}};
  }

  std::string_view Name() const override { return "Kitty"; }

  bool Start() {
    if (!windows_.Ready()) return false;
    const std::filesystem::path session = dir_.path() / "tabs.session";
    std::ofstream(session) << "new_tab\nlaunch " << Reader(kPressDoc, true) << "\nnew_tab\nlaunch "
                           << Reader(kTabDoc, true) << "\nnew_os_window\nlaunch "
                           << Reader(kOtherWindowDoc, true) << "\n";
    return StartAll({"kitty", "--config", "NONE", "-o", "linux_display_server=x11", "-o",
                     "confirm_os_window_close=0", "-o", "enable_audio_bell=no", "-o",
                     "update_check_interval=0", "-o", "shell_integration=disabled", "--session",
                     session.string()});
  }
};

}  // namespace

std::unique_ptr<RealApp> StartKitty(X11Session& session, platform::X11Desktop& desktop) {
  auto app = std::make_unique<KittyApp>(session, desktop);
  if (!app->Start()) return nullptr;
  return app;
}

std::unique_ptr<RealApp> StartTerminal(X11Session& session, platform::X11Desktop& desktop) {
  auto app = std::make_unique<TerminalApp>(session, desktop);
  if (!app->Start()) return nullptr;
  return app;
}

std::unique_ptr<RealApp> StartQTerminal(X11Session& session, platform::X11Desktop& desktop) {
  auto app = std::make_unique<QTerminalApp>(session, desktop);
  if (!app->Start()) return nullptr;
  return app;
}

}  // namespace korvalune::test
