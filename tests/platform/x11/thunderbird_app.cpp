// Thunderbird's message composer as a peer of the dictation tests (real_app.h): two compose
// windows of one process, window A's body the press document and window B's the other, each
// titled by its subject ("Write: A - Thunderbird"); a composer has no tabs, so no document T2.
// A fresh profile in a temporary folder holds one local account with an identity (no server to
// reach, so composing works without a network), turns off whatever would reach the network or
// show a first-run page, and forces accessibility on. Offline, a composer asked for on the
// command line (-compose, of the first start or a second one) never opens; the main window's
// Ctrl+N opens one, whose subject the test types.
//
// A body composes HTML in paragraphs, as Thunderbird's default: its accessible text (an editable
// web document, which has the focus) is one embedded object (U+FFFC) per paragraph, its caret
// offset that of the paragraph's object holding the caret; the paragraphs hold the text and have
// a caret offset of their own (-1 where the caret is not).
// The helper reads a body through its embedded objects, a paragraph a line (AccessibleDocsApp,
// Find::kComposer). A body answers EditableText and changes nothing, so it is put back by keys,
// within its text rather than by select-all: a body emptied whole loses its paragraph, and
// Return and BackSpace at the end of a line typed there put it back into one.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "platform/x11/real_app.h"
#include "support/temp_dir.h"
#include "support/wait.h"

namespace korvalune::test {
namespace {

// Thunderbird's first start on a fresh profile takes several seconds on two loaded cores.
constexpr std::chrono::seconds kThunderbirdStartBound{60};

constexpr const char* kUserJs =
    R"(// One local account (no server), with the identity a composer writes as;
// its outgoing server is a closed local port, never used.
user_pref("mail.accountmanager.accounts", "account1");
user_pref("mail.accountmanager.defaultaccount", "account1");
user_pref("mail.accountmanager.localfoldersserver", "server1");
user_pref("mail.account.lastKey", 1);
user_pref("mail.account.account1.server", "server1");
user_pref("mail.account.account1.identities", "id1");
user_pref("mail.server.server1.type", "none");
user_pref("mail.server.server1.hostname", "Local Folders");
user_pref("mail.server.server1.userName", "nobody");
user_pref("mail.server.server1.name", "Local Folders");
user_pref("mail.server.server1.directory-rel", "[ProfD]Mail/Local Folders");
user_pref("mail.identity.id1.fullName", "Korvalune Test");
user_pref("mail.identity.id1.useremail", "test@example.invalid");
user_pref("mail.identity.id1.valid", true);
user_pref("mail.identity.id1.smtpServer", "smtp1");
user_pref("mail.smtpservers", "smtp1");
user_pref("mail.smtp.defaultserver", "smtp1");
user_pref("mail.smtpserver.smtp1.hostname", "127.0.0.1");
user_pref("mail.smtpserver.smtp1.port", 9);
// Compose in HTML, in paragraphs (the defaults, stated); no drafts saved meanwhile, no spelling
// marks, no reminder.
user_pref("mail.identity.id1.compose_html", true);
user_pref("mail.compose.default_to_paragraph", true);
user_pref("mail.compose.autosave", false);
user_pref("mail.spellcheck.inline", false);
user_pref("mail.compose.attachment_reminder", false);
// No account wizard or provisioner, start page, rights notice, default-client check or in-app
// notice.
user_pref("mail.provider.enabled", false);
user_pref("mailnews.start_page.enabled", false);
user_pref("mail.rights.version", 1);
user_pref("mail.shell.checkDefaultClient", false);
user_pref("mail.inappnotifications.enabled", false);
// Nothing to the network: telemetry, updates, remote settings, safe browsing, captive portal
// and connectivity checks; no mail checks; no message index built meanwhile.
user_pref("datareporting.policy.dataSubmissionEnabled", false);
user_pref("datareporting.healthreport.uploadEnabled", false);
user_pref("toolkit.telemetry.enabled", false);
user_pref("toolkit.telemetry.unified", false);
user_pref("toolkit.telemetry.archive.enabled", false);
user_pref("toolkit.telemetry.server", "");
user_pref("app.update.enabled", false);
user_pref("app.update.auto", false);
user_pref("extensions.update.enabled", false);
user_pref("extensions.getAddons.cache.enabled", false);
user_pref("extensions.blocklist.enabled", false);
user_pref("services.settings.server", "http://127.0.0.1:9/");
user_pref("browser.safebrowsing.malware.enabled", false);
user_pref("browser.safebrowsing.phishing.enabled", false);
user_pref("browser.safebrowsing.downloads.enabled", false);
user_pref("network.captive-portal-service.enabled", false);
user_pref("network.connectivity-service.enabled", false);
user_pref("network.dns.disablePrefetch", true);
user_pref("mail.server.default.check_new_mail", false);
user_pref("mail.server.default.login_at_startup", false);
user_pref("mailnews.database.global.indexer.enabled", false);
// As few processes as it needs.
user_pref("dom.ipc.processCount", 1);
user_pref("dom.ipc.processPrelaunch.enabled", false);
user_pref("toolkit.cosmeticAnimations.enabled", false);
// Accessibility always on, whatever the desktop's settings say.
user_pref("accessibility.force_disabled", -1);
)";

class ThunderbirdApp final : public AccessibleDocsApp {
 public:
  ThunderbirdApp(X11Session& session, platform::X11Desktop& desktop)
      : AccessibleDocsApp(session, desktop) {
    tabs_ = false;
    // Its accessible text follows the editor on its next refresh, not with its answer to a ping.
    settle_ = std::chrono::milliseconds(300);
    select_whole_ = {{"Control_L", "Home"}, {"Shift_L", "Control_L", "End"}};
    after_typing_ = {{"Return"}, {"BackSpace"}};
  }

  ~ThunderbirdApp() override {
    // Before its profile's folder goes.
    if (app_) app_->Kill();
  }

  std::string_view Name() const override { return "Thunderbird"; }

  bool Start() {
    if (!windows_.Ready()) return false;
    const std::filesystem::path profile = dir_.path() / "profile";
    std::filesystem::create_directories(profile);
    std::ofstream(profile / "user.js") << kUserJs;
    auto started =
        session_.Start({"thunderbird", "--no-remote", "--profile", profile.string()}, false, Env());
    if (!started) {
      ADD_FAILURE() << "thunderbird: " << started.error().Message();
      return false;
    }
    app_ = std::move(*started);
    // The launcher is a script that hands its process over (exec): its pid is the windows'.
    std::tie(main_, pid_) = windows_.WaitAnyWindow(
        [](const std::string& t) { return t.ends_with(" - Mozilla Thunderbird"); },
        "Thunderbird's main window showing its local folders", kThunderbirdStartBound);
    if (main_ == 0) return false;
    a_ = OpenComposer(kPressDoc);
    if (a_ == 0) return false;
    b_ = OpenComposer(kOtherWindowDoc);
    if (b_ == 0) return false;
    return StartReader(Find::kComposer, {{std::string(kPressDoc), Title(kPressDoc)},
                                         {std::string(kOtherWindowDoc), Title(kOtherWindowDoc)}});
  }

  // A body put back by keys is checked by the helper as well: its text in one paragraph, the
  // caret at its end.
  bool Reset() override { return AccessibleDocsApp::Reset() && ConfirmReset(); }

 protected:
  bool Shows(const std::string& title, std::string_view doc) const override {
    return title == Title(doc);
  }

 private:
  static std::string Title(std::string_view doc) {
    return "Write: " + std::string(doc) + " - Thunderbird";
  }
  static std::vector<std::string> Env() {
    return {"MOZ_CRASHREPORTER_DISABLE=1", "MOZ_DISABLE_AUTO_SAFE_MODE=1"};
  }

  // Opens a composer from the main window and gives it `doc` as its subject, the focus then in
  // its body; the composer's window, 0 (a failed expectation) when it did not come.
  std::uint64_t OpenComposer(std::string_view doc) {
    const std::string what = "the composer of " + std::string(doc);
    // Ctrl+N again when no composer came for a while: the main window may show itself before
    // it takes its commands.
    std::uint64_t w = 0;
    bool keys = true;
    auto pressed = std::chrono::steady_clock::time_point();
    WaitUntilWithin(
        kThunderbirdStartBound,
        [&] {
          for (const auto& [window, title] : windows_.Windows(pid_)) {
            if (title == Title("(no subject)")) w = window;
          }
          if (w != 0) return true;
          if (std::chrono::steady_clock::now() - pressed > std::chrono::seconds(15)) {
            keys = windows_.Activate(main_, pid_, "Thunderbird's main window") &&
                   windows_.Keys({"Control_L", "n"});
            if (!keys) return true;
            pressed = std::chrono::steady_clock::now();
          }
          usleep(20000);
          return false;
        },
        what + " opened by Ctrl+N");
    if (w == 0 || !keys) return 0;
    // Alt+S focuses the subject; typed again when the title did not follow (the keys came
    // before the composer had set itself up).
    pressed = std::chrono::steady_clock::time_point();
    const bool titled = WaitUntilWithin(
        kThunderbirdStartBound,
        [&] {
          if (windows_.Title(w) == Title(doc)) return true;
          if (std::chrono::steady_clock::now() - pressed > std::chrono::seconds(5)) {
            keys = windows_.Activate(w, pid_, what) && windows_.Keys({"Alt_L", "s"}) &&
                   windows_.Keys({"Control_L", "a"}) && windows_.Type(doc);
            if (!keys) return true;
            pressed = std::chrono::steady_clock::now();
          }
          usleep(10000);
          return false;
        },
        what + " titled by its subject", [&] { return "title '" + windows_.Title(w) + "'"; });
    // From the subject to the body.
    if (!titled || !keys || !windows_.Keys({"Tab"})) return 0;
    return w;
  }

  TempDir dir_{"korvalune-thunderbird"};
  std::uint64_t main_ = 0;
};

}  // namespace

std::unique_ptr<RealApp> StartThunderbird(X11Session& session, platform::X11Desktop& desktop) {
  auto app = std::make_unique<ThunderbirdApp>(session, desktop);
  if (!app->Start()) return nullptr;
  return app;
}

}  // namespace korvalune::test
