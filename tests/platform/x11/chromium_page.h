// Chromium as a peer of the X11 tests: one window showing one page with a textarea that has the
// focus, the page served by the test from 127.0.0.1. The page reports its textarea's value to
// the test on every input (a POST of a sequence number and the value), so the test reads what
// the user sees whether or not Chromium exposes its pages on the accessibility bus (as
// installed, it does not; --force-renderer-accessibility puts them there).
//
// Chromium starts with a fresh profile in a temporary folder and the flags that keep it off the
// network and out of first-run pages (as root, without its sandbox).
//
// Threads: the test's (the page's reports arrive on the server's threads).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/mutex.h"
#include "base/process.h"
#include "platform/x11/x11_desktop.h"
#include "support/http_test_server.h"
#include "support/temp_dir.h"
#include "support/x11_session.h"

namespace korvalune::test {

// Chromium's command line for a test: no first-run dialog, nothing fetched from the network
// (which is closed), the profile in `profile`, no sandbox as root (which it needs then), and
// the pages' fields on the accessibility bus when asked.
std::vector<std::string> ChromiumCommand(const std::string& profile, bool accessibility);

struct ChromiumPageOptions {
  bool accessibility = false;  // --force-renderer-accessibility: the pages' fields on the bus
  std::vector<std::string> extra_args;
};

class ChromiumPage {
 public:
  // Starts Chromium on `session` and waits until its window is in front with the keyboard (as
  // `desktop` sees it) and the page has loaded with its textarea focused; Ready() says whether
  // it did (with a failed expectation when not).
  // Ready means a key typed then reaches the textarea, which is empty.
  ChromiumPage(X11Session& session, platform::X11Desktop& desktop,
               ChromiumPageOptions options = {});
  ~ChromiumPage();
  ChromiumPage(const ChromiumPage&) = delete;
  ChromiumPage& operator=(const ChromiumPage&) = delete;

  bool Ready() const { return ready_; }
  std::int32_t Pid() const { return chromium_ ? chromium_->Pid() : 0; }
  // The page's address ("http://127.0.0.1:<port>/").
  std::string URL() const { return server_.URL("/"); }

  // The textarea's value as the page reported it last.
  std::string Value() const;
  // Waits until the page reports `expected`; false (a failed expectation naming `what` and the
  // value seen last) after the wait bound.
  bool WaitValue(std::string_view expected, std::string_view what = "the page's value");
  // Empties the textarea (Ctrl+A, Backspace through `desktop`'s keys) and waits for the page to
  // report it empty.
  bool Clear();

 private:
  void OnRequest(const HttpTestRequest& request, HttpTestReply& reply);
  // Whether the textarea takes a key, posted until it does (within the program start's bound).
  bool TakesKeys();

  platform::X11Desktop& desktop_;
  TempDir dir_{"korvalune-chromium"};
  mutable base::Mutex mu_;
  std::uint64_t seq_ KORVALUNE_GUARDED_BY(mu_) = 0;  // the newest report's number
  std::string value_ KORVALUNE_GUARDED_BY(mu_);
  bool loaded_ KORVALUNE_GUARDED_BY(mu_) = false;
  HttpTestServer server_;
  std::unique_ptr<base::Process> chromium_;
  bool ready_ = false;
};

}  // namespace korvalune::test
