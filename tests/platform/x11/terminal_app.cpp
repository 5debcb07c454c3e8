// The terminals as peers of the dictation tests (real_app.h), each one process with window A of
// two tabs and window B of one, each tab running a line reader of ours: xfce4-terminal (no
// server of its own, so nothing else joins it) and QTerminal (Qt 5: its second tab and window
// come from the running process over the session bus). A terminal has no editable field on the
// accessibility bus, so the program types keys into it and counts its Backspaces in code points,
// as the terminal's own line editing removes them.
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

// The line reader's file and state, shared by the terminals.
std::optional<KeyedDocsApp::DocState> ReadLineReader(const std::filesystem::path& file_path) {
  const std::string file = ReadAll(file_path);
  const std::size_t line = file.find('\n');
  if (line == std::string::npos) return std::nullopt;
  KeyedDocsApp::DocState s;
  if (std::sscanf(file.c_str(), "%d %d", &s.syncs, &s.resets) != 2) return std::nullopt;
  s.text = file.substr(line + 1);
  return s;
}

class TerminalApp final : public KeyedDocsApp {
 public:
  TerminalApp(X11Session& session, platform::X11Desktop& desktop)
      : KeyedDocsApp(session, desktop) {}
  ~TerminalApp() override {
    if (terminal_) terminal_->Kill();
  }

  std::string_view Name() const override { return "Terminal"; }

  bool Start() {
    if (!windows_.Ready()) return false;
    std::ofstream(dir_.path() / "reader.py") << kLineReader;
    const auto reader = [&](std::string_view doc) {
      return "/usr/bin/python3 " + (dir_.path() / "reader.py").string() + " " +
             dir_.path().string() + " " + std::string(doc);
    };
    auto t =
        session_.Start({"xfce4-terminal", "--disable-server", "--title", "A", "--command",
                        reader(kPressDoc), "--tab", "--title", "T2", "--command", reader(kTabDoc),
                        "--window", "--title", "B", "--command", reader(kOtherWindowDoc)});
    if (!t) {
      ADD_FAILURE() << "xfce4-terminal: " << t.error().Message();
      return false;
    }
    terminal_ = std::move(*t);
    pid_ = terminal_->Pid();
    a_ = windows_.WaitWindow(
        pid_, [](const std::string& t) { return t == kPressDoc || t == kTabDoc; },
        "the terminal's window of two tabs", kProgramStartBound);
    b_ = windows_.WaitWindow(
        pid_, [](const std::string& t) { return t == kOtherWindowDoc; },
        "the terminal's second window", kProgramStartBound);
    if (a_ == 0 || b_ == 0) return false;
    // Every reader has started.
    return WaitUntilWithin(
        kProgramStartBound,
        [&] {
          for (std::string_view doc : {kPressDoc, kTabDoc, kOtherWindowDoc}) {
            if (!State(doc)) return false;
          }
          return true;
        },
        "the terminal's three line readers");
  }

 protected:
  std::optional<DocState> State(std::string_view doc) override {
    return ReadLineReader(dir_.path() / (std::string(doc) + ".txt"));
  }
  // The terminal shows the title of the tab in front as its window's.
  std::string TabInFront() override { return windows_.Title(a_); }

 private:
  TempDir dir_{"korvalune-terminal"};
  std::unique_ptr<base::Process> terminal_;
};

// QTerminal runs the shell its environment names in each new terminal, in the working
// directory asked for: the shell here is a script that starts the line reader of the document
// its directory names (<dir>/A, <dir>/T2, <dir>/B), which names itself as the terminal's title;
// the window's title is its tab's in front.
class QTerminalApp final : public KeyedDocsApp {
 public:
  QTerminalApp(X11Session& session, platform::X11Desktop& desktop)
      : KeyedDocsApp(session, desktop) {}
  ~QTerminalApp() override {
    if (terminal_) terminal_->Kill();
  }

  std::string_view Name() const override { return "QTerminal"; }

  bool Start() {
    if (!windows_.Ready() || !TurnAccessibilityOn(session_)) return false;
    std::ofstream(dir_.path() / "reader.py") << kLineReader;
    const std::filesystem::path shell = dir_.path() / "reader.sh";
    std::ofstream(shell) << "#!/bin/sh\nexec /usr/bin/python3 "
                         << (dir_.path() / "reader.py").string() << " " << dir_.path().string()
                         << " \"$(basename \"$PWD\")\" title\n";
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
    b_ = windows_.WaitWindow(
        pid_, [](const std::string& t) { return t == kOtherWindowDoc; },
        "QTerminal's second window", kProgramStartBound);
    if (b_ == 0) return false;
    // Every reader has started.
    return WaitUntilWithin(
        kProgramStartBound,
        [&] {
          for (std::string_view doc : {kPressDoc, kTabDoc, kOtherWindowDoc}) {
            if (!State(doc)) return false;
          }
          return true;
        },
        "QTerminal's three line readers");
  }

 protected:
  std::optional<DocState> State(std::string_view doc) override {
    return ReadLineReader(dir_.path() / (std::string(doc) + ".txt"));
  }
  std::string TabInFront() override { return windows_.Title(a_); }

 private:
  std::string Folder(std::string_view doc) const { return (dir_.path() / doc).string(); }
  // A new terminal's arguments: the document's folder as its working directory.
  std::string Args(std::string_view doc) const {
    return "{'workingDirectory': <'" + Folder(doc) + "'>}";
  }
  bool Call(std::vector<std::string> argv, std::string* out = nullptr) {
    const std::string what = argv.back();
    base::ProcessOptions o;
    o.argv = std::move(argv);
    o.env = session_.Env();
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), kWaitBound);
    base::Result<base::RunOutput> r = base::Run(ctx, std::move(o));
    if (!r || r->status.code != 0) {
      ADD_FAILURE() << what << ": "
                    << (r ? r->status.String() + " " + r->err : r.error().Message());
      return false;
    }
    if (out != nullptr) *out = r->out;
    return true;
  }

  TempDir dir_{"korvalune-qterminal"};
  std::unique_ptr<base::Process> terminal_;
};

}  // namespace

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
