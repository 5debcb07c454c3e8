#include "platform/x11/chromium_page.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <charconv>
#include <chrono>
#include <thread>

#include "support/wait.h"

namespace korvalune::test {
namespace {

// The page: the textarea takes the focus on load, and every input (and the load itself) is
// reported in order; the test keeps the newest report by its number, whatever order the
// requests arrive in.
constexpr std::string_view kTypingPage = R"(<!doctype html>
<html><head><meta charset="utf-8"><title>typing page</title></head>
<body><textarea id="field" autofocus rows="10" cols="80"></textarea>
<script>
const field = document.getElementById('field');
let n = 0;
function report() {
  fetch('/value', {method: 'POST', body: (++n) + '\n' + field.value});
}
field.addEventListener('input', report);
window.addEventListener('load', () => { field.focus(); report(); });
</script></body></html>
)";

}  // namespace

std::vector<std::string> ChromiumCommand(const std::string& profile, bool accessibility) {
  std::vector<std::string> argv = {"chromium",
                                   "--user-data-dir=" + profile,
                                   "--no-first-run",
                                   "--no-default-browser-check",
                                   "--disable-background-networking",
                                   "--disable-component-update",
                                   "--disable-sync",
                                   "--disable-quic",
                                   "--disable-gpu",
                                   "--password-store=basic"};
  if (geteuid() == 0) argv.emplace_back("--no-sandbox");
  if (accessibility) argv.emplace_back("--force-renderer-accessibility");
  return argv;
}

ChromiumPage::ChromiumPage(X11Session& session, platform::X11Desktop& desktop,
                           ChromiumPageOptions options)
    : desktop_(desktop),
      server_([this](const HttpTestRequest& r, HttpTestReply& reply) { OnRequest(r, reply); }) {
  std::vector<std::string> argv =
      ChromiumCommand((dir_.path() / "profile").string(), options.accessibility);
  argv.insert(argv.end(), options.extra_args.begin(), options.extra_args.end());
  argv.push_back(URL());
  chromium_ = session.StartFront(desktop, std::move(argv));
  if (chromium_ == nullptr) return;
  ready_ = WaitUntilWithin(
      kProgramStartBound,
      [&] {
        base::MutexLock lock(mu_);
        return loaded_;
      },
      "Chromium's page to load");
  // The page takes the focus on load: its report may come before the window has it.
  ready_ = ready_ && session.WaitKeyboardTarget(desktop, chromium_->Pid(), "Chromium in front");
  ready_ = ready_ && TakesKeys();
}

bool ChromiumPage::TakesKeys() {
  // The window has the server's focus before Chromium has handed it to the page: a key then
  // reaches no field. A key of the server's own map is posted until the page reports it, and
  // the textarea is emptied again.
  const auto end = std::chrono::steady_clock::now() + kProgramStartBound;
  WaitNote note("Chromium's textarea to take a key");
  while (std::chrono::steady_clock::now() < end) {
    if (!desktop_.PostKey(Pid(), /*a*/ 0)) break;
    const auto tried = std::chrono::steady_clock::now();
    while (Value().empty() && std::chrono::steady_clock::now() < tried + std::chrono::seconds(1)) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    if (!Value().empty()) return Clear();
  }
  ADD_FAILURE() << "Chromium's textarea took no key within " << kProgramStartBound.count() << " s";
  return false;
}

ChromiumPage::~ChromiumPage() {
  if (chromium_) chromium_->Kill();
}

void ChromiumPage::OnRequest(const HttpTestRequest& request, HttpTestReply& reply) {
  if (request.method == "GET" && (request.target == "/" || request.target.starts_with("/?"))) {
    reply.Respond(200, kTypingPage, {{"Content-Type", "text/html; charset=utf-8"}});
    return;
  }
  if (request.method == "POST" && request.target == "/value") {
    const std::size_t nl = request.body.find('\n');
    std::uint64_t seq = 0;
    if (nl != std::string::npos) {
      std::from_chars(request.body.data(), request.body.data() + nl, seq);
    }
    if (seq != 0) {
      base::MutexLock lock(mu_);
      loaded_ = true;
      if (seq > seq_) {
        seq_ = seq;
        value_ = request.body.substr(nl + 1);
      }
    }
    reply.Respond(204, "");
    return;
  }
  reply.Respond(404, "");
}

std::string ChromiumPage::Value() const {
  base::MutexLock lock(mu_);
  return value_;
}

bool ChromiumPage::WaitValue(std::string_view expected, std::string_view what) {
  return WaitUntil([&] { return Value() == expected; }, what,
                   [&] { return "\"" + Value() + "\""; });
}

bool ChromiumPage::Clear() {
  if (!desktop_.PostKey(Pid(), /*a*/ 0, platform::kFlagControl) ||
      !desktop_.PostKey(Pid(), platform::kKeyCodeDelete)) {
    ADD_FAILURE() << "the keys that empty Chromium's textarea were not posted";
    return false;
  }
  return WaitValue("", "Chromium's textarea emptied");
}

}  // namespace korvalune::test
