// KWrite (KDE Frameworks 5) as a peer of the dictation tests (real_app.h): one process with
// window A holding two documents (a.txt, tab 1, and t2.txt, tab 2) and window B holding b.txt.
// A second start of KWrite is a process of its own, so window B comes from the running one
// over the session bus: its main window's "view_new_view" action opens a second window, and
// the application's openUrl opens b.txt in the window in front. Each text view is on the
// accessibility bus once its tab was shown, named by its document, a text object without
// EditableText: the documents are read there and put back by keys (AccessibleDocsApp). A
// window's title is "<file> — KWrite" ("<file> * — KWrite" once it changed).
#include <gtest/gtest.h>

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

class KWriteApp final : public AccessibleDocsApp {
 public:
  KWriteApp(X11Session& session, platform::X11Desktop& desktop)
      : AccessibleDocsApp(session, desktop) {}
  ~KWriteApp() override {
    if (kwrite_) kwrite_->Kill();
  }

  std::string_view Name() const override { return "KWrite"; }

  bool Start() {
    if (!windows_.Ready() || !TurnAccessibilityOn(session_)) return false;
    for (std::string_view doc : {kPressDoc, kTabDoc, kOtherWindowDoc}) {
      std::ofstream(Path(doc)) << FirstText(doc);
    }
    auto k = session_.Start({"kwrite", Path(kPressDoc), Path(kTabDoc)});
    if (!k) {
      ADD_FAILURE() << "kwrite: " << k.error().Message();
      return false;
    }
    kwrite_ = std::move(*k);
    pid_ = kwrite_->Pid();
    a_ = windows_.WaitWindow(
        pid_, [&](const std::string& t) { return Shows(t, kPressDoc) || Shows(t, kTabDoc); },
        "KWrite's window of two documents", kProgramStartBound);
    // Each tab shown once: a text view joins the accessibility bus when it is first shown.
    if (a_ == 0 || !ActivateA() || !ShowTab(1) || !ShowTab(2)) return false;

    const std::string service = "org.kde.kwrite-" + std::to_string(pid_);
    if (!Call({"dbus-send", "--session", "--print-reply", "--dest=" + service,
               "/kwrite/MainWindow_1", "org.kde.KMainWindow.activateAction",
               "string:view_new_view"})) {
      return false;
    }
    b_ = windows_.WaitWindow(
        pid_, [](const std::string& t) { return t == "KWrite"; }, "KWrite's second window",
        kProgramStartBound);
    // The file opens in the window in front.
    if (b_ == 0 || !ActivateB() ||
        !Call({"dbus-send", "--session", "--print-reply", "--dest=" + service, "/MainApplication",
               "org.kde.Kate.Application.openUrl", "string:file://" + Path(kOtherWindowDoc),
               "string:"})) {
      return false;
    }
    if (!windows_.WaitTitle(
            b_, [&](const std::string& t) { return Shows(t, kOtherWindowDoc); },
            "b.txt in KWrite's second window")) {
      return false;
    }
    return StartReader(Find::kByName, {{std::string(kPressDoc), File(kPressDoc)},
                                       {std::string(kTabDoc), File(kTabDoc)},
                                       {std::string(kOtherWindowDoc), File(kOtherWindowDoc)}});
  }

 protected:
  bool Shows(const std::string& title, std::string_view doc) const override {
    return title.starts_with(File(doc) + " ");
  }

 private:
  static std::string File(std::string_view doc) {
    return doc == kPressDoc ? "a.txt" : doc == kTabDoc ? "t2.txt" : "b.txt";
  }
  std::string Path(std::string_view doc) const { return (dir_.path() / File(doc)).string(); }

  bool Call(std::vector<std::string> argv) {
    const std::string what = argv[argv.size() - 2];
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
    return true;
  }

  TempDir dir_{"korvalune-kwrite"};
  std::unique_ptr<base::Process> kwrite_;
};

}  // namespace

std::unique_ptr<RealApp> StartKWrite(X11Session& session, platform::X11Desktop& desktop) {
  auto app = std::make_unique<KWriteApp>(session, desktop);
  if (!app->Start()) return nullptr;
  return app;
}

}  // namespace korvalune::test
