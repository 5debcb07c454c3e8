// Mousepad as a peer of the dictation tests (real_app.h): one process with window A holding two
// documents (a.txt, tab 1, and t2.txt, tab 2) and window B holding b.txt, opened by a second
// start that hands its file to the running process. Its text views are editable fields on the
// accessibility bus, so the program types into them as into any field it can read.
//
// The documents are read and put back through the accessibility bus by a helper of ours
// (python3 with libatspi), which finds each document's text view once (by its tab's name, or its
// window's title for the window of one document) and then answers on stdin:
//   text    one line of JSON, each document's text by name
//   reset   sets each document's text back to its first one, caret at the end; "reset"
// Nothing is saved: no dialog can come up.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/process.h"
#include "platform/x11/real_app.h"
#include "support/temp_dir.h"
#include "support/wait.h"

namespace korvalune::test {
namespace {

constexpr const char* kDocReader = R"(
import json, sys, time, gi
gi.require_version('Atspi', '2.0')
from gi.repository import Atspi
pid, files = int(sys.argv[1]), json.loads(sys.argv[2])  # file name -> [document, first text]
def find():
    found = {}
    desktop = Atspi.get_desktop(0)
    for i in range(desktop.get_child_count()):
        app = desktop.get_child_at_index(i)
        if app is None or app.get_process_id() != pid:
            continue
        app.clear_cache()
        def walk(o, names, depth):
            role = o.get_role()
            if role in (Atspi.Role.FRAME, Atspi.Role.PAGE_TAB):
                names = [o.get_name() or ''] + names
            if role == Atspi.Role.TEXT and o.get_state_set().contains(Atspi.StateType.EDITABLE):
                for name in names:  # the innermost first: the tab, then the window
                    for file, (doc, first) in files.items():
                        if name == file or ('/' + file + ' - ') in name:
                            found[doc] = (o, first)
                            return
                return
            if depth < 40:
                for k in range(o.get_child_count()):
                    child = o.get_child_at_index(k)
                    if child is not None:
                        walk(child, names, depth + 1)
        walk(app, [], 0)
    return found
docs, deadline = {}, time.monotonic() + 30
while len(docs) < len(files) and time.monotonic() < deadline:
    docs = find()
    if len(docs) < len(files):
        time.sleep(0.1)
print('ready' if len(docs) == len(files) else 'missing ' + ' '.join(sorted(docs)), flush=True)
for line in sys.stdin:
    command = line.strip()
    if command == 'text':
        print(json.dumps({d: Atspi.Text.get_text(o, 0, -1) for d, (o, _) in docs.items()}),
              flush=True)
    elif command == 'reset':
        for o, first in docs.values():
            Atspi.EditableText.set_text_contents(o, first)
            Atspi.Text.set_caret_offset(o, len(first))
        print('reset', flush=True)
)";

class MousepadApp final : public RealApp {
 public:
  MousepadApp(X11Session& session, platform::X11Desktop& desktop)
      : session_(session), desktop_(desktop), windows_(session, desktop) {}
  ~MousepadApp() override {
    in_.Reset();
    if (reader_) reader_->Kill();
    if (mousepad_) mousepad_->Kill();
  }

  std::string_view Name() const override { return "Mousepad"; }
  std::int32_t Pid() const override { return pid_; }

  bool Start() {
    if (!windows_.Ready()) return false;
    for (std::string_view doc : {kPressDoc, kTabDoc, kOtherWindowDoc}) {
      std::ofstream(Path(doc)) << FirstText(doc);
    }
    auto m = session_.Start({"mousepad", Path(kPressDoc), Path(kTabDoc)});
    if (!m) {
      ADD_FAILURE() << "mousepad: " << m.error().Message();
      return false;
    }
    mousepad_ = std::move(*m);
    pid_ = mousepad_->Pid();
    a_ = windows_.WaitWindow(
        pid_, [&](const std::string& t) { return Names(t, kPressDoc) || Names(t, kTabDoc); },
        "Mousepad's window of two documents", kProgramStartBound);
    if (a_ == 0) return false;
    // The second window: a second start hands its file to the running process and ends.
    base::ProcessOptions o;
    o.argv = {"mousepad", "--opening-mode=window", Path(kOtherWindowDoc)};
    o.env = session_.Env();
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), kProgramStartBound);
    base::Result<base::RunOutput> r = base::Run(ctx, std::move(o));
    if (!r || r->status.code != 0) {
      ADD_FAILURE() << "mousepad --opening-mode=window: "
                    << (r ? r->status.String() + " " + r->err : r.error().Message());
      return false;
    }
    b_ = windows_.WaitWindow(
        pid_, [&](const std::string& t) { return Names(t, kOtherWindowDoc); },
        "Mousepad's second window", kProgramStartBound);
    if (b_ == 0) return false;

    nlohmann::json files;
    for (std::string_view doc : {kPressDoc, kTabDoc, kOtherWindowDoc}) {
      files[File(doc)] = {std::string(doc), std::string(FirstText(doc))};
    }
    base::ProcessOptions h;
    h.argv = {"/usr/bin/python3", "-c", kDocReader, std::to_string(pid_), files.dump()};
    h.env = session_.Env();
    h.stdin_mode = base::Stdio::kPipe;
    h.stdout_mode = base::Stdio::kPipe;
    h.new_process_group = true;
    auto helper = base::Process::Start(std::move(h));
    if (!helper) {
      ADD_FAILURE() << "the document reader: " << helper.error().Message();
      return false;
    }
    reader_ = std::move(*helper);
    in_ = reader_->TakeStdin();
    out_ = reader_->TakeStdout();
    // It looks for the documents for up to 30 s.
    std::optional<std::string> ready;
    for (int i = 0; i < 4 && !ready; ++i) ready = ReadLineBounded(out_.Get());
    if (ready != "ready") {
      ADD_FAILURE() << "the document reader found: " << ready.value_or("(no answer)");
      return false;
    }
    return true;
  }

  bool Reset() override {
    if (Ask("reset") != "reset") {
      ADD_FAILURE() << "the documents were not reset";
      return false;
    }
    return ActivateA() && ShowTab(1);
  }

  std::optional<std::map<std::string, std::string>> Texts() override {
    desktop_.AwaitInputRead(pid_, std::chrono::seconds(2));
    // Its answer to a ping comes once it has handled every key before it.
    if (!session_.WaitActiveWindowResponsive()) return std::nullopt;
    return Read();
  }

  std::optional<std::string> PressText() override {
    std::optional<std::map<std::string, std::string>> texts = Read();
    if (!texts) return std::nullopt;
    return (*texts)[std::string(kPressDoc)];
  }

  bool ActivateA() override { return windows_.Activate(a_, pid_, "window A"); }
  bool ActivateB() override { return windows_.Activate(b_, pid_, "window B"); }

  bool ShowTab(int tab) override {
    const std::string_view want = tab == 1 ? kPressDoc : kTabDoc;
    if (Names(windows_.Title(a_), want)) return true;
    if (!windows_.Keys({"Control_L", tab == 1 ? "Prior" : "Next"})) return false;
    return windows_.WaitTitle(
        a_, [&](const std::string& t) { return Names(t, want); },
        "tab " + std::string(want) + " in front of window A");
  }

 private:
  static std::string File(std::string_view doc) {
    std::string name(doc);
    for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return name + ".txt";
  }
  std::string Path(std::string_view doc) const { return (dir_.path() / File(doc)).string(); }
  // Whether a window's title names the document ("/dir/t2.txt - Mousepad", with a leading "*"
  // once it changed).
  static bool Names(const std::string& title, std::string_view doc) {
    return title.find("/" + File(doc) + " - ") != std::string::npos;
  }

  std::string Ask(const std::string& command) {
    const std::string line = command + "\n";
    if (!base::WriteAll(in_.Get(), line).ok()) return {};
    return ReadLineBounded(out_.Get()).value_or("");
  }
  std::optional<std::map<std::string, std::string>> Read() {
    const std::string answer = Ask("text");
    nlohmann::json j = nlohmann::json::parse(answer, nullptr, false);
    if (!j.is_object()) {
      ADD_FAILURE() << "the document reader answered: " << answer;
      return std::nullopt;
    }
    std::map<std::string, std::string> texts;
    for (auto& [doc, text] : j.items()) texts[doc] = text.get<std::string>();
    return texts;
  }

  X11Session& session_;
  platform::X11Desktop& desktop_;
  AppWindows windows_;
  TempDir dir_{"korvalune-mousepad"};
  std::unique_ptr<base::Process> mousepad_, reader_;
  base::UniqueFd in_, out_;
  std::int32_t pid_ = 0;
  std::uint64_t a_ = 0, b_ = 0;
};

}  // namespace

std::unique_ptr<RealApp> StartMousepad(X11Session& session, platform::X11Desktop& desktop) {
  auto app = std::make_unique<MousepadApp>(session, desktop);
  if (!app->Start()) return nullptr;
  return app;
}

}  // namespace korvalune::test
