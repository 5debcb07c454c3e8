// FeatherPad (Qt 5) as a peer of the dictation tests (real_app.h): one process with window A
// holding two documents (a.txt, tab 1, and t2.txt, tab 2) and window B holding b.txt, opened by
// a second start with --win that hands its file to the running process over the session bus.
// Its text views are editable text objects on the accessibility bus, found by their first texts
// and read and put back there (AccessibleDocsApp). Its tabs switch with Alt+Right / Alt+Left;
// a window's title is the path of the document in front (with a leading "*" once it changed).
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

class FeatherPadApp final : public AccessibleDocsApp {
 public:
  FeatherPadApp(X11Session& session, platform::X11Desktop& desktop)
      : AccessibleDocsApp(session, desktop) {
    tab_keys_ = {{"Alt_L", "Right"}, {"Alt_L", "Left"}};
  }

  std::string_view Name() const override { return "FeatherPad"; }

  bool Start() {
    if (!windows_.Ready() || !TurnAccessibilityOn(session_)) return false;
    for (std::string_view doc : {kPressDoc, kTabDoc, kOtherWindowDoc}) {
      std::ofstream(Path(doc)) << FirstText(doc);
    }
    // The second window: a second start hands its file to the running process and ends.
    if (!StartTwoWindows({"featherpad", Path(kPressDoc), Path(kTabDoc)},
                         {"featherpad", "--win", Path(kOtherWindowDoc)}))
      return false;
    return StartReader(Find::kByFirstText, {{std::string(kPressDoc), ""},
                                            {std::string(kTabDoc), ""},
                                            {std::string(kOtherWindowDoc), ""}});
  }

 protected:
  bool Shows(const std::string& title, std::string_view doc) const override {
    return title.ends_with("/" + File(doc));
  }

 private:
  static std::string File(std::string_view doc) {
    return doc == kPressDoc ? "a.txt" : doc == kTabDoc ? "t2.txt" : "b.txt";
  }
  std::string Path(std::string_view doc) const { return (dir_.path() / File(doc)).string(); }

  TempDir dir_{"korvalune-featherpad"};
};

}  // namespace

std::unique_ptr<RealApp> StartFeatherPad(X11Session& session, platform::X11Desktop& desktop) {
  auto app = std::make_unique<FeatherPadApp>(session, desktop);
  if (!app->Start()) return nullptr;
  return app;
}

}  // namespace korvalune::test
