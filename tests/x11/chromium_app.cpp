// Chromium as a peer of the dictation tests: a fresh profile in a temporary folder, started
// with what keeps it off the network and quiet (no first run, no component updates, no sync),
// without the sandbox when the tests run as root. Its documents are one page served by the
// test from 127.0.0.1, loaded three times: tab 1 and tab 2 of the first window, and the only
// tab of a second window of the same process, opened by a second start with the same profile
// (the running browser takes the request over).
//
// The page holds a textarea with the focus. Its title names the document and never changes
// ("KV|<doc>|KV", Chromium's window shows "KV|<doc>|KV - Chromium"): where the program knows
// only the window, the title is what tells the tabs apart, so a title that followed the typing
// would stop it. The page reports its state to the test's server instead, after each change:
// "/state?doc=<doc>&seq=<n>&syncs=<n>&resets=<n>&value=<URI-encoded value>", the report with the
// highest seq of a document being its state (reports may arrive out of order). F8 counts a
// sync, Shift+F8 puts the first text back. The value read is the page's own, whatever its
// accessible text says.
#include "x11/chromium_app.h"

#include <gtest/gtest.h>

#include <chrono>
#include <initializer_list>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/mutex.h"
#include "base/process.h"
#include "platform/x11/chromium_page.h"
#include "support/http_test_server.h"
#include "support/temp_dir.h"
#include "support/wait.h"

namespace korvalune::test {
namespace {

constexpr std::chrono::seconds kChromiumStartBound{45};

// Followed by KeyedPageKeys.
constexpr const char* kDocsPage = R"(<!doctype html>
<html><head><meta charset="utf-8"><title>KV</title></head><body>
<textarea id="field" rows="4" cols="80"></textarea>
<script>
const hash = location.hash.slice(1);
const doc = hash.slice(0, hash.indexOf(':'));
const first = decodeURIComponent(hash.slice(hash.indexOf(':') + 1));
document.title = 'KV|' + doc + '|KV';
const field = document.getElementById('field');
let syncs = 0, resets = 0, seq = 0;
function report() {
  seq++;
  fetch('/state?doc=' + doc + '&seq=' + seq + '&syncs=' + syncs + '&resets=' + resets +
        '&value=' + encodeURIComponent(field.value), {cache: 'no-store'}).catch(() => {});
}
function reset() {
  field.value = first;
  // Focused anew, as a click into it would: the browser names it focused on the bus.
  field.blur();
  field.focus();
  field.setSelectionRange(first.length, first.length);
  resets++;
  report();
}
)";

// The query of a request target as name → decoded value; nothing when a value does not decode.
std::optional<std::map<std::string, std::string>> Query(std::string_view target) {
  std::map<std::string, std::string> out;
  const std::size_t q = target.find('?');
  if (q == std::string_view::npos) return out;
  std::string_view rest = target.substr(q + 1);
  while (!rest.empty()) {
    const std::size_t amp = rest.find('&');
    const std::string_view item = rest.substr(0, amp);
    const std::size_t eq = item.find('=');
    if (eq != std::string_view::npos) {
      std::optional<std::string> value = PercentDecode(item.substr(eq + 1));
      if (!value) return std::nullopt;
      out[std::string(item.substr(0, eq))] = std::move(*value);
    }
    if (amp == std::string_view::npos) break;
    rest = rest.substr(amp + 1);
  }
  return out;
}

class ChromiumApp final : public KeyedDocsApp {
 public:
  ChromiumApp(X11Session& session, platform::X11Desktop& desktop, bool tree)
      : KeyedDocsApp(session, desktop), tree_(tree) {}
  ~ChromiumApp() override {
    if (chromium_) chromium_->Kill();
  }

  std::string_view Name() const override { return tree_ ? "ChromiumTree" : "Chromium"; }

  bool Start() {
    if (!windows_.Ready()) return false;
    // As on a desktop where the program runs: the session's accessibility is on, which
    // Chromium reads at its start to join the accessibility bus.
    if (!TurnAccessibilityOn(session_)) return false;
    auto a = session_.Start(Argv({Url(kPressDoc), Url(kTabDoc)}), false);
    if (!a) {
      ADD_FAILURE() << "chromium: " << a.error().Message();
      return false;
    }
    chromium_ = std::move(*a);
    pid_ = chromium_->Pid();
    a_ = windows_.WaitWindow(
        pid_, [](const std::string& t) { return Doc(t) == kPressDoc || Doc(t) == kTabDoc; },
        "Chromium's first window with its two pages", kChromiumStartBound);
    if (a_ == 0) return false;
    // The second window: a second start with the same profile hands its request to the running
    // browser and ends.
    base::ProcessOptions o;
    o.argv = Argv({"--new-window", Url(kOtherWindowDoc)});
    o.env = session_.Env();
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), kChromiumStartBound);
    base::Result<base::RunOutput> r = base::Run(ctx, std::move(o));
    if (!r || r->status.code != 0) {
      ADD_FAILURE() << "chromium --new-window: "
                    << (r ? "exit " + std::to_string(r->status.code) + " " + r->err
                          : r.error().Message());
      return false;
    }
    b_ = windows_.WaitWindow(
        pid_, [](const std::string& t) { return Doc(t) == kOtherWindowDoc; },
        "Chromium's second window", kChromiumStartBound);
    if (b_ == 0) return false;
    // Every page has reported once (a tab not shown yet may load only once it is).
    if (!WaitReported({kPressDoc, kOtherWindowDoc})) return false;
    if (!State(kTabDoc)) {
      if (!ActivateA() || !ShowTab(2) || !WaitReported({kTabDoc}) || !ShowTab(1)) return false;
    }
    return true;
  }

 protected:
  std::optional<DocState> State(std::string_view doc) override {
    base::MutexLock lock(mu_);
    auto it = states_.find(std::string(doc));
    if (it == states_.end()) return std::nullopt;
    return it->second.second;
  }
  std::string TabInFront() override { return Doc(windows_.Title(a_)); }

 private:
  bool WaitReported(std::initializer_list<std::string_view> docs) {
    return WaitUntil(
        [&] {
          for (std::string_view doc : docs) {
            if (!State(doc)) return false;
          }
          return true;
        },
        "Chromium's pages reporting to the test",
        [&] {
          base::MutexLock lock(mu_);
          std::string seen;
          for (const auto& [doc, state] : states_) seen += doc + " ";
          return "reports from: " + seen;
        });
  }

  // The document a window's title names.
  static std::string Doc(const std::string& title) {
    if (!title.starts_with("KV|")) return {};
    const std::size_t bar = title.find('|', 3);
    return bar == std::string::npos ? std::string() : title.substr(3, bar - 3);
  }
  std::string Url(std::string_view doc) const {
    return server_.URL("/page.html") + "#" + std::string(doc) + ":" + PercentEncode(FirstText(doc));
  }
  std::vector<std::string> Argv(std::vector<std::string> rest) const {
    std::vector<std::string> argv = ChromiumCommand((dir_.path() / "profile").string(), tree_);
    argv.emplace_back("--disable-features=Translate,MediaRouter");
    argv.insert(argv.end(), rest.begin(), rest.end());
    return argv;
  }

  void Serve(const HttpTestRequest& request, HttpTestReply& reply) {
    if (request.target.starts_with("/page.html")) {
      reply.Respond(200, kDocsPage + KeyedPageKeys(500),
                    {{"Content-Type", "text/html; charset=utf-8"}, {"Cache-Control", "no-store"}});
      return;
    }
    if (!request.target.starts_with("/state?")) {
      reply.Respond(404, "");
      return;
    }
    std::optional<std::map<std::string, std::string>> q = Query(request.target);
    if (q && q->contains("doc") && q->contains("seq") && q->contains("value")) {
      DocState s;
      s.syncs = std::atoi((*q)["syncs"].c_str());
      s.resets = std::atoi((*q)["resets"].c_str());
      s.text = (*q)["value"];
      const long seq = std::atol((*q)["seq"].c_str());
      base::MutexLock lock(mu_);
      auto& [last, state] = states_[(*q)["doc"]];
      if (seq > last) {
        last = seq;
        state = std::move(s);
      }
    }
    reply.Respond(204, "", {{"Cache-Control", "no-store"}});
  }

  const bool tree_;
  TempDir dir_{"korvalune-chromium"};
  base::Mutex mu_;
  // Each document's report with the highest seq.
  std::map<std::string, std::pair<long, DocState>> states_ KORVALUNE_GUARDED_BY(mu_);
  HttpTestServer server_{
      [this](const HttpTestRequest& r, HttpTestReply& reply) { Serve(r, reply); }};
  std::unique_ptr<base::Process> chromium_;
};

}  // namespace

std::unique_ptr<RealApp> StartChromium(X11Session& session, platform::X11Desktop& desktop,
                                       bool accessibility_tree) {
  auto app = std::make_unique<ChromiumApp>(session, desktop, accessibility_tree);
  if (!app->Start()) return nullptr;
  return app;
}

}  // namespace korvalune::test
