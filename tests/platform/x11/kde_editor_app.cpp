// KWrite and Kate (KDE Frameworks 5: the same editor component in two shells) as peers of the
// dictation tests (real_app.h): one process with window A holding two documents (a.txt, tab 1,
// and t2.txt, tab 2) and window B holding b.txt. A second start of either is a process of its
// own, so window B comes from the running one over the session bus: its main window's
// "view_new_view" action opens a second window, and the application's openUrl opens b.txt in the
// window in front. Each text view is on the accessibility bus once its tab was shown, named by
// its document, a text object without EditableText: the documents are read there and put back by
// keys (AccessibleDocsApp). A window's title is "<file> — KWrite" or "<file>  — Kate", with a "*"
// after the file once it changed. Kate's window also holds side panels whose cells it names
// focused as a document comes to the front, and leaves FOCUSED, while its view keeps the keys.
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

// What tells the two shells apart.
struct Shell {
  std::string_view name;     // "KWrite"
  std::string_view program;  // "kwrite"
};
constexpr Shell kKWrite{"KWrite", "kwrite"};
constexpr Shell kKate{"Kate", "kate"};

class KdeEditorApp final : public AccessibleDocsApp {
 public:
  KdeEditorApp(X11Session& session, platform::X11Desktop& desktop, const Shell& shell)
      : AccessibleDocsApp(session, desktop),
        shell_(shell),
        dir_("korvalune-" + std::string(shell.program)) {}
  ~KdeEditorApp() override {
    if (editor_) editor_->Kill();
  }

  std::string_view Name() const override { return shell_.name; }

  bool Start() {
    if (!windows_.Ready() || !TurnAccessibilityOn(session_)) return false;
    for (std::string_view doc : {kPressDoc, kTabDoc, kOtherWindowDoc}) {
      std::ofstream(Path(doc)) << FirstText(doc);
    }
    const std::string program(shell_.program);
    auto k = session_.Start({program, Path(kPressDoc), Path(kTabDoc)});
    if (!k) {
      ADD_FAILURE() << program << ": " << k.error().Message();
      return false;
    }
    editor_ = std::move(*k);
    pid_ = editor_->Pid();
    a_ = windows_.WaitWindow(
        pid_, [&](const std::string& t) { return Shows(t, kPressDoc) || Shows(t, kTabDoc); },
        std::string(shell_.name) + "'s window of two documents", kProgramStartBound);
    // Each tab shown once: a text view joins the accessibility bus when it is first shown.
    if (a_ == 0 || !ActivateA() || !ShowTab(1) || !ShowTab(2)) return false;

    const std::string service = "org.kde." + program + "-" + std::to_string(pid_);
    if (!Call({"dbus-send", "--session", "--print-reply", "--dest=" + service,
               "/" + program + "/MainWindow_1", "org.kde.KMainWindow.activateAction",
               "string:view_new_view"})) {
      return false;
    }
    // The new window shows no document (KWrite) or one of window A's (Kate).
    std::uint64_t second = 0;
    if (!WaitUntilWithin(
            kProgramStartBound,
            [&] {
              for (const auto& [window, title] : windows_.Windows(pid_)) {
                if (window != a_ && !title.empty()) second = window;
              }
              return second != 0;
            },
            std::string(shell_.name) + "'s second window")) {
      return false;
    }
    b_ = second;
    // The file opens in the window in front.
    if (!ActivateB() || !Call({"dbus-send", "--session", "--print-reply", "--dest=" + service,
                               "/MainApplication", "org.kde.Kate.Application.openUrl",
                               "string:file://" + Path(kOtherWindowDoc), "string:"})) {
      return false;
    }
    if (!windows_.WaitTitle(
            b_, [&](const std::string& t) { return Shows(t, kOtherWindowDoc); },
            "b.txt in " + std::string(shell_.name) + "'s second window")) {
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
    return RunInSession(session_, std::move(argv), what);
  }

  const Shell shell_;
  TempDir dir_;
  std::unique_ptr<base::Process> editor_;
};

std::unique_ptr<RealApp> StartKdeEditor(X11Session& session, platform::X11Desktop& desktop,
                                        const Shell& shell) {
  auto app = std::make_unique<KdeEditorApp>(session, desktop, shell);
  if (!app->Start()) return nullptr;
  return app;
}

}  // namespace

std::unique_ptr<RealApp> StartKWrite(X11Session& session, platform::X11Desktop& desktop) {
  return StartKdeEditor(session, desktop, kKWrite);
}

std::unique_ptr<RealApp> StartKate(X11Session& session, platform::X11Desktop& desktop) {
  return StartKdeEditor(session, desktop, kKate);
}

}  // namespace korvalune::test
