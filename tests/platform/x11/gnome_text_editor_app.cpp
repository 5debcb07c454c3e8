// GNOME Text Editor (GTK 4) as a peer of the dictation tests (real_app.h): one process with
// window A holding two documents (a.txt, tab 1, and t2.txt, tab 2) and window B holding b.txt,
// opened by a second start with --new-window that hands its file to the running application
// over the session bus. Its source views are editable text objects on the accessibility bus,
// found by their first texts and read and put back there (AccessibleDocsApp). A window's title
// is "<file> (<folder>) - Text Editor".
#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <string>

#include "base/context.h"
#include "base/process.h"
#include "platform/x11/real_app.h"
#include "support/temp_dir.h"
#include "support/wait.h"

namespace korvalune::test {
namespace {

class GnomeTextEditorApp final : public AccessibleDocsApp {
 public:
  GnomeTextEditorApp(X11Session& session, platform::X11Desktop& desktop)
      : AccessibleDocsApp(session, desktop) {}

  std::string_view Name() const override { return "GnomeTextEditor"; }

  bool Start() {
    if (!windows_.Ready()) return false;
    for (std::string_view doc : {kPressDoc, kTabDoc, kOtherWindowDoc}) {
      std::ofstream(Path(doc)) << FirstText(doc);
    }
    // The second window: a second start hands its file to the running process and ends.
    if (!StartTwoWindows({"gnome-text-editor", "--ignore-session", Path(kPressDoc), Path(kTabDoc)},
                         {"gnome-text-editor", "--new-window", Path(kOtherWindowDoc)}))
      return false;
    return StartReader(Find::kByFirstText, {{std::string(kPressDoc), ""},
                                            {std::string(kTabDoc), ""},
                                            {std::string(kOtherWindowDoc), ""}});
  }

 protected:
  bool Shows(const std::string& title, std::string_view doc) const override {
    const std::size_t at = title.find(File(doc) + " (");
    return at != std::string::npos && (at == 0 || title[at - 1] == ' ' || title[at - 1] == '*');
  }

 private:
  static std::string File(std::string_view doc) {
    return doc == kPressDoc ? "a.txt" : doc == kTabDoc ? "t2.txt" : "b.txt";
  }
  std::string Path(std::string_view doc) const { return (dir_.path() / File(doc)).string(); }

  TempDir dir_{"korvalune-text-editor"};
};

}  // namespace

std::unique_ptr<RealApp> StartGnomeTextEditor(X11Session& session, platform::X11Desktop& desktop) {
  auto app = std::make_unique<GnomeTextEditorApp>(session, desktop);
  if (!app->Start()) return nullptr;
  return app;
}

}  // namespace korvalune::test
