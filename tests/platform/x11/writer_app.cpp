// LibreOffice Writer with its GTK 3 plugin (libreoffice-gtk3) as a peer of the dictation tests
// (real_app.h): one process whose documents are windows of their own, window A holding a.txt
// and window B b.txt, opened by a second start with the same profile that hands its file to the
// running process; Writer has no tabs, so no document T2. The office is started through its
// launcher (which starts it again after the first start of a fresh profile), so its process is
// the one of its windows. Each document is a document text on the accessibility bus whose
// paragraphs are text objects (with EditableText) that it makes as they are shown; the helper
// finds the document under its window and reads its paragraphs (AccessibleDocsApp). A window's
// title is "<file> - LibreOffice Writer".
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "base/context.h"
#include "base/process.h"
#include "platform/x11/real_app.h"
#include "support/temp_dir.h"
#include "support/wait.h"

namespace korvalune::test {
namespace {

// The office's first start on a fresh profile (it starts itself again once its profile is made)
// takes as long as a browser's on two loaded cores.
constexpr std::chrono::seconds kWriterStartBound{60};

class WriterApp final : public AccessibleDocsApp {
 public:
  WriterApp(X11Session& session, platform::X11Desktop& desktop)
      : AccessibleDocsApp(session, desktop) {
    tabs_ = false;
    // It may still apply keys it has read after it has answered a ping.
    settle_ = std::chrono::milliseconds(500);
  }
  ~WriterApp() override {
    // The office itself, then its launcher's process group (the launcher waits for it).
    if (pid_ > 0) ::kill(pid_, SIGKILL);
    if (launcher_) launcher_->Kill();
  }

  std::string_view Name() const override { return "Writer"; }

  bool Start() {
    if (!windows_.Ready()) return false;
    for (std::string_view doc : {kPressDoc, kOtherWindowDoc}) {
      std::ofstream(Path(doc)) << FirstText(doc);
    }
    auto w = session_.Start(Argv({"--writer", Path(kPressDoc)}), false, Env());
    if (!w) {
      ADD_FAILURE() << "soffice: " << w.error().Message();
      return false;
    }
    launcher_ = std::move(*w);
    std::uint64_t a = 0;
    std::tie(a, pid_) =
        windows_.WaitAnyWindow([&](const std::string& t) { return Shows(t, kPressDoc); },
                               "Writer's window of a.txt", kWriterStartBound);
    a_ = a;
    if (a_ == 0) return false;
    // The second window: a second start hands its file to the running office and ends.
    base::ProcessOptions o;
    o.argv = Argv({Path(kOtherWindowDoc)});
    o.env = session_.Env(Env());
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), kProgramStartBound);
    base::Result<base::RunOutput> r = base::Run(ctx, std::move(o));
    if (!r || r->status.code != 0) {
      ADD_FAILURE() << "soffice " << File(kOtherWindowDoc) << ": "
                    << (r ? r->status.String() + " " + r->err : r.error().Message());
      return false;
    }
    b_ = windows_.WaitWindow(
        pid_, [&](const std::string& t) { return Shows(t, kOtherWindowDoc); },
        "Writer's window of b.txt", kProgramStartBound);
    if (b_ == 0) return false;
    return StartReader(Find::kWriter, {{std::string(kPressDoc), Title(kPressDoc)},
                                       {std::string(kOtherWindowDoc), Title(kOtherWindowDoc)}});
  }

 protected:
  bool Shows(const std::string& title, std::string_view doc) const override {
    return title == Title(doc);
  }

 private:
  static std::string File(std::string_view doc) { return doc == kPressDoc ? "a.txt" : "b.txt"; }
  static std::string Title(std::string_view doc) { return File(doc) + " - LibreOffice Writer"; }
  std::string Path(std::string_view doc) const { return (dir_.path() / File(doc)).string(); }
  std::vector<std::string> Argv(std::vector<std::string> args) const {
    std::vector<std::string> argv = {
        "soffice", "-env:UserInstallation=file://" + (dir_.path() / "profile").string(),
        "--norestore", "--nologo"};
    argv.insert(argv.end(), args.begin(), args.end());
    return argv;
  }
  static std::vector<std::string> Env() { return {"SAL_USE_VCLPLUGIN=gtk3"}; }

  TempDir dir_{"korvalune-writer"};
  std::unique_ptr<base::Process> launcher_;
};

}  // namespace

std::unique_ptr<RealApp> StartWriter(X11Session& session, platform::X11Desktop& desktop) {
  auto app = std::make_unique<WriterApp>(session, desktop);
  if (!app->Start()) return nullptr;
  return app;
}

}  // namespace korvalune::test
