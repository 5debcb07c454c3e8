// gVim (GTK 3) as a peer of the dictation tests (real_app.h): window A is one process with two
// tab pages, A.txt (tab 1) and T2.txt (tab 2); window B, B.txt, is a second process (a gVim
// shows all its buffers in one top-level window). No configuration is read but a script of
// ours that makes typing plain (no indenting, no wrapping, Backspace over anything, no swap
// files) and keeps insert mode from the start. gVim has no text on the accessibility bus: the
// program knows its window and title only. A window's title names the buffer in front
// ("A.txt (<dir>) - VIM", "A.txt + (<dir>) - VIM" once it changed); the tab pages switch with
// Ctrl+Page Down / Ctrl+Page Up, in insert mode as well.
//
// The script writes each buffer's state, "<syncs> <resets>\n<lines>", to <dir>/<doc>.state
// (through a rename) on every change and on F8, which counts a sync; Shift+F8 puts the buffer's
// first text back, the cursor at its end, and marks it unmodified again, so every dictation
// types into a buffer whose title has no mark yet (KeyedDocsApp). Nothing is saved.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "base/process.h"
#include "platform/x11/real_app.h"
#include "support/temp_dir.h"
#include "support/wait.h"

namespace korvalune::test {
namespace {

// The buffers' script; the folder follows as s:dir.
constexpr const char* kDocsScript = R"(
set noautoindent nosmartindent nocindent indentexpr= textwidth=0 wrapmargin=0
set backspace=indent,eol,start belloff=all shortmess+=I
let s:first = {'A': '> ', 'T2': 'tab 2 draft', 'B': 'B draft text'}
let s:syncs = {}
let s:resets = {}
function! s:Doc(buf) abort
  return fnamemodify(bufname(a:buf), ':t:r')
endfunction
function! s:Save(buf) abort
  let doc = s:Doc(a:buf)
  if !has_key(s:first, doc)
    return
  endif
  let path = s:dir . '/' . doc . '.state'
  call writefile([get(s:syncs, doc, 0) . ' ' . get(s:resets, doc, 0)] +
        \ getbufline(a:buf, 1, '$'), path . '.new', 'b')
  call rename(path . '.new', path)
endfunction
function! s:Sync() abort
  let doc = s:Doc('%')
  let s:syncs[doc] = get(s:syncs, doc, 0) + 1
  call s:Save('%')
endfunction
function! s:Reset() abort
  let doc = s:Doc('%')
  if line('$') > 1
    2,$delete _
  endif
  call setline(1, s:first[doc])
  setlocal nomodified
  call cursor(1, strlen(s:first[doc]) + 1)
  let s:resets[doc] = get(s:resets, doc, 0) + 1
  call s:Save('%')
endfunction
augroup korvalune
  autocmd!
  autocmd TextChanged,TextChangedI * call s:Save('%')
augroup END
inoremap <silent> <F8> <Cmd>call <SID>Sync()<CR>
inoremap <silent> <S-F8> <Cmd>call <SID>Reset()<CR>
for s:buf in getbufinfo()
  call s:Save(s:buf.bufnr)
endfor
startinsert!
)";

// Before any file is read: Vim's own defaults, UTF-8 buffers, no swap files.
constexpr const char* kFirstSettings = "set nocompatible encoding=utf-8 noswapfile";

class GVimApp final : public KeyedDocsApp {
 public:
  GVimApp(X11Session& session, platform::X11Desktop& desktop) : KeyedDocsApp(session, desktop) {}
  ~GVimApp() override {
    if (b_process_) b_process_->Kill();
    if (a_process_) a_process_->Kill();
  }

  std::string_view Name() const override { return "GVim"; }

  // Also waits until window A's title shows the press buffer unmarked: the dictation's first
  // key changes it.
  bool Reset() override {
    return KeyedDocsApp::Reset() &&
           windows_.WaitTitle(
               a_, [](const std::string& t) { return t.starts_with("A.txt ("); },
               "window A's title without the modified mark");
  }

  bool Start() {
    if (!windows_.Ready()) return false;
    for (std::string_view doc : {kPressDoc, kTabDoc, kOtherWindowDoc}) {
      std::ofstream(dir_.path() / (std::string(doc) + ".txt")) << FirstText(doc) << "\n";
    }
    std::ofstream(dir_.path() / "docs.vim") << "let s:dir = '" << dir_.path().string() << "'\n"
                                            << kDocsScript;
    a_process_ = StartGVim({"-p", File(kPressDoc), File(kTabDoc)});
    b_process_ = StartGVim({File(kOtherWindowDoc)});
    if (!a_process_ || !b_process_) return false;
    pid_ = a_process_->Pid();
    b_pid_ = b_process_->Pid();
    a_ = windows_.WaitWindow(
        pid_, [](const std::string& t) { return Shows(t) == kPressDoc || Shows(t) == kTabDoc; },
        "gVim's window of two tab pages", kProgramStartBound);
    b_ = windows_.WaitWindow(
        b_pid_, [](const std::string& t) { return Shows(t) == kOtherWindowDoc; },
        "the second gVim's window", kProgramStartBound);
    return a_ != 0 && b_ != 0 && WaitDocsReadable("gVim's three buffers");
  }

 protected:
  std::optional<DocState> State(std::string_view doc) override {
    return ReadStateFile(dir_.path() / (std::string(doc) + ".state"));
  }
  std::string TabInFront() override { return Shows(windows_.Title(a_)); }

 private:
  // The document a title names: its first word, the file's name, without ".txt".
  static std::string Shows(const std::string& title) {
    const std::string file = title.substr(0, title.find(' '));
    return file.ends_with(".txt") ? file.substr(0, file.size() - 4) : std::string();
  }
  std::string File(std::string_view doc) const {
    return (dir_.path() / (std::string(doc) + ".txt")).string();
  }
  // gVim in the foreground on the files, without the user's configuration, viminfo or swap
  // files, with our script.
  std::unique_ptr<base::Process> StartGVim(const std::vector<std::string>& files) {
    const std::string script = (dir_.path() / "docs.vim").string();
    std::vector<std::string> argv = {"gvim", "-f",   "-u",    "NONE",         "-U", "NONE",
                                     "-i",   "NONE", "--cmd", kFirstSettings, "-S", script};
    argv.insert(argv.end(), files.begin(), files.end());
    auto started = session_.Start(std::move(argv));
    if (!started) {
      ADD_FAILURE() << "gvim: " << started.error().Message();
      return nullptr;
    }
    return std::move(*started);
  }

  TempDir dir_{"korvalune-gvim"};
  std::unique_ptr<base::Process> a_process_, b_process_;
};

}  // namespace

std::unique_ptr<RealApp> StartGVim(X11Session& session, platform::X11Desktop& desktop) {
  auto app = std::make_unique<GVimApp>(session, desktop);
  if (!app->Start()) return nullptr;
  return app;
}

}  // namespace korvalune::test
