// Firefox as a peer of the dictation tests (real_app.h): a fresh profile in a temporary folder
// that turns off whatever would reach the network or show a first-run page, and forces its
// accessibility on (it then joins the session's accessibility bus, which it finds as GTK programs
// do, through the session bus). Its documents are one local page, loaded three times: tab 1 and
// tab 2 of the first window, and the only tab of a second window of the same process, opened by
// a second start with the same profile (the running process takes the request over).
//
// The page holds a textarea with the focus, after 10,000 paragraphs in tab 1. A script mirrors the
// textarea's value into the page's title, which Firefox shows as its window's title
// (_NET_WM_NAME): "KV|<doc>|<syncs>|<resets>|<value, URI-encoded>|KV". F8 counts a sync, Shift+F8
// puts the first text back. The value read is the page's own, whatever its accessible text says.
#include <gtest/gtest.h>

#include <chrono>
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

// Firefox's first start on a fresh profile takes several seconds on two loaded cores.
constexpr std::chrono::seconds kFirefoxStartBound{60};

constexpr const char* kUserJs = R"(// No first-run or what's-new pages, no default-browser check.
user_pref("browser.shell.checkDefaultBrowser", false);
user_pref("browser.startup.homepage_override.mstone", "ignore");
user_pref("browser.startup.page", 0);
user_pref("browser.startup.homepage", "about:blank");
user_pref("startup.homepage_welcome_url", "");
user_pref("startup.homepage_welcome_url.additional", "");
user_pref("browser.aboutwelcome.enabled", false);
user_pref("trailhead.firstrun.didSeeAboutWelcome", true);
user_pref("browser.uitour.enabled", false);
user_pref("browser.tabs.firefox-view", false);
user_pref("browser.translations.enable", false);
user_pref("browser.newtabpage.enabled", false);
user_pref("browser.tabs.warnOnClose", false);
user_pref("browser.warnOnQuit", false);
user_pref("browser.sessionstore.resume_from_crash", false);
user_pref("toolkit.startup.max_resumed_crashes", -1);
user_pref("signon.rememberSignons", false);
user_pref("extensions.pocket.enabled", false);
user_pref("toolkit.cosmeticAnimations.enabled", false);
// Tab keys go to the next tab in order.
user_pref("browser.ctrlTab.sortByRecentlyUsed", false);
// Nothing to the network: telemetry, health reports, studies, updates, safe browsing, captive
// portal and connectivity checks, push, remote settings, add-on and search updates, plug-in
// downloads, region and location look-ups, prefetching.
user_pref("datareporting.policy.dataSubmissionEnabled", false);
user_pref("datareporting.healthreport.uploadEnabled", false);
user_pref("toolkit.telemetry.enabled", false);
user_pref("toolkit.telemetry.unified", false);
user_pref("toolkit.telemetry.archive.enabled", false);
user_pref("toolkit.telemetry.server", "");
user_pref("browser.ping-centre.telemetry", false);
user_pref("browser.newtabpage.activity-stream.telemetry", false);
user_pref("browser.newtabpage.activity-stream.feeds.telemetry", false);
user_pref("app.normandy.enabled", false);
user_pref("app.normandy.api_url", "");
user_pref("app.shield.optoutstudies.enabled", false);
user_pref("app.update.enabled", false);
user_pref("app.update.auto", false);
user_pref("app.update.checkInstallTime", false);
user_pref("browser.safebrowsing.malware.enabled", false);
user_pref("browser.safebrowsing.phishing.enabled", false);
user_pref("browser.safebrowsing.downloads.enabled", false);
user_pref("browser.safebrowsing.downloads.remote.enabled", false);
user_pref("browser.safebrowsing.blockedURIs.enabled", false);
user_pref("browser.safebrowsing.provider.google4.updateURL", "");
user_pref("browser.safebrowsing.provider.google.updateURL", "");
user_pref("network.captive-portal-service.enabled", false);
user_pref("network.connectivity-service.enabled", false);
user_pref("dom.push.enabled", false);
user_pref("dom.push.connection.enabled", false);
user_pref("dom.push.serverURL", "");
user_pref("services.settings.server", "http://127.0.0.1:9/");
user_pref("services.sync.engine.addons", false);
user_pref("extensions.update.enabled", false);
user_pref("extensions.getAddons.cache.enabled", false);
user_pref("extensions.blocklist.enabled", false);
user_pref("browser.search.update", false);
user_pref("browser.discovery.enabled", false);
user_pref("browser.region.update.enabled", false);
user_pref("browser.region.network.url", "");
user_pref("geo.provider.network.url", "");
user_pref("media.gmp-manager.url", "");
user_pref("media.gmp-gmpopenh264.enabled", false);
user_pref("network.prefetch-next", false);
user_pref("network.dns.disablePrefetch", true);
user_pref("network.http.speculative-parallel-limit", 0);
// As few processes as the pages need: one content process, none started ahead.
user_pref("dom.ipc.processCount", 1);
user_pref("dom.ipc.processPrelaunch.enabled", false);
user_pref("browser.newtab.preload", false);
user_pref("browser.startup.preXulSkeletonUI", false);
// Accessibility always on, whatever the desktop's settings say.
user_pref("accessibility.force_disabled", -1);
)";

// The page. The press document (tab 1) gets 10,000 paragraphs (each an accessible object) before
// its textarea, the others none: they only have to keep their text. Followed by KeyedPageKeys.
constexpr const char* kPage = R"(<!doctype html>
<html><head><meta charset="utf-8"><title>KV</title></head><body>
<div id="filler"></div>
<textarea id="field" rows="4" cols="80"></textarea>
<script>
const hash = location.hash.slice(1);
const doc = hash.slice(0, hash.indexOf(':'));
const first = decodeURIComponent(hash.slice(hash.indexOf(':') + 1));
if (doc === 'A') {
  const filler = document.getElementById('filler');
  for (let i = 0; i < 10000; i++) {
    const p = document.createElement('p');
    p.textContent = 'paragraph ' + i;
    filler.appendChild(p);
  }
}
const field = document.getElementById('field');
let syncs = 0, resets = 0;
function report() {
  const title = ['KV', doc, syncs, resets, encodeURIComponent(field.value), 'KV'].join('|');
  if (document.title !== title) document.title = title;
}
function reset() {
  field.value = first;
  field.focus();
  field.setSelectionRange(first.length, first.length);
  resets++;
  report();
}
)";

class FirefoxApp final : public KeyedDocsApp {
 public:
  FirefoxApp(X11Session& session, platform::X11Desktop& desktop) : KeyedDocsApp(session, desktop) {}
  ~FirefoxApp() override {
    if (firefox_) firefox_->Kill();
  }

  std::string_view Name() const override { return "Firefox"; }

  bool Start() {
    if (!windows_.Ready()) return false;
    const std::filesystem::path profile = dir_.path() / "profile";
    std::filesystem::create_directories(profile);
    std::ofstream(profile / "user.js") << kUserJs;
    std::ofstream(dir_.path() / "page.html") << kPage << KeyedPageKeys(100);
    auto a = session_.Start(
        {"firefox-esr", "--profile", profile.string(), Url(kPressDoc), Url(kTabDoc)}, false, Env());
    if (!a) {
      ADD_FAILURE() << "firefox-esr: " << a.error().Message();
      return false;
    }
    firefox_ = std::move(*a);
    pid_ = firefox_->Pid();
    a_ = windows_.WaitWindow(
        pid_, [](const std::string& t) { return Doc(t) == kPressDoc || Doc(t) == kTabDoc; },
        "Firefox's first window with its two pages", kFirefoxStartBound);
    if (a_ == 0) return false;
    // The second window: a second start with the same profile hands its request to the running
    // process and ends.
    base::ProcessOptions o;
    o.argv = {"firefox-esr", "--profile", profile.string(), "--new-window", Url(kOtherWindowDoc)};
    o.env = session_.Env(Env());
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), kFirefoxStartBound);
    base::Result<base::RunOutput> r = base::Run(ctx, std::move(o));
    if (!r || r->status.code != 0) {
      ADD_FAILURE() << "firefox-esr --new-window: "
                    << (r ? "exit " + std::to_string(r->status.code) + " " + r->err
                          : r.error().Message());
      return false;
    }
    b_ = windows_.WaitWindow(
        pid_, [](const std::string& t) { return Doc(t) == kOtherWindowDoc; },
        "Firefox's second window", kFirefoxStartBound);
    return b_ != 0;
  }

 protected:
  std::optional<DocState> State(std::string_view doc) override {
    std::uint64_t window = doc == kOtherWindowDoc ? b_ : a_;
    const std::string title = windows_.Title(window);
    if (Doc(title) != doc) return std::nullopt;
    // KV|doc|syncs|resets|value|KV
    std::vector<std::string> parts;
    std::size_t from = 0;
    for (std::size_t bar; (bar = title.find('|', from)) != std::string::npos; from = bar + 1) {
      parts.push_back(title.substr(from, bar - from));
    }
    if (parts.size() != 5) return std::nullopt;
    DocState s;
    s.syncs = std::atoi(parts[2].c_str());
    s.resets = std::atoi(parts[3].c_str());
    std::optional<std::string> value = PercentDecode(parts[4]);
    if (!value) return std::nullopt;
    s.text = *value;
    return s;
  }
  std::string TabInFront() override { return Doc(windows_.Title(a_)); }

 private:
  // The document a window's title names.
  static std::string Doc(const std::string& title) {
    if (!title.starts_with("KV|")) return {};
    const std::size_t bar = title.find('|', 3);
    return bar == std::string::npos ? std::string() : title.substr(3, bar - 3);
  }
  std::string Url(std::string_view doc) const {
    return "file://" + (dir_.path() / "page.html").string() + "#" + std::string(doc) + ":" +
           PercentEncode(FirstText(doc));
  }
  static std::vector<std::string> Env() {
    return {"MOZ_CRASHREPORTER_DISABLE=1", "MOZ_DISABLE_AUTO_SAFE_MODE=1"};
  }

  TempDir dir_{"korvalune-firefox"};
  std::unique_ptr<base::Process> firefox_;
};

}  // namespace

std::unique_ptr<RealApp> StartFirefox(X11Session& session, platform::X11Desktop& desktop) {
  auto app = std::make_unique<FirefoxApp>(session, desktop);
  if (!app->Start()) return nullptr;
  return app;
}

}  // namespace korvalune::test
