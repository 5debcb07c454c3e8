// Tests against a name server that never answers, in a network namespace of their own.
//
// The parent test calls RunInStalledDnsNamespace with a filter naming the tests to run
// inside; the test binary is started again in a fresh network and mount namespace where only
// the loopback interface exists, /etc/resolv.conf names 127.0.0.1 (with the longest time-outs
// the resolver allows, so a lookup that is waited for lasts minutes), and /etc/hosts holds the
// given text. The inside tests start a SilentDnsServer and skip themselves when they run
// anywhere else.
#pragma once

#include <atomic>
#include <functional>
#include <string>
#include <thread>

#include "base/format.h"
#include "base/sync.h"

namespace korvalune::test {

struct NamespaceRun {
  bool started = false;  // false: namespaces are not allowed here (why says so)
  std::string why;
  int exit_code = -1;
  std::string output;  // the inside run's standard output and error
};

NamespaceRun RunInStalledDnsNamespace(const std::string& gtest_filter, const std::string& hosts);

// True in the test binary started by RunInStalledDnsNamespace.
bool InStalledDnsNamespace();

// A name server on 127.0.0.1:53 (UDP and TCP) that takes every query and never answers.
class SilentDnsServer {
 public:
  SilentDnsServer();
  ~SilentDnsServer();
  SilentDnsServer(const SilentDnsServer&) = delete;
  SilentDnsServer& operator=(const SilentDnsServer&) = delete;
  bool ok() const { return udp_ >= 0 && tcp_ >= 0; }
  // Raised when the first query arrived.
  const base::OneShotEvent& first_query() const { return first_query_; }

 private:
  int udp_ = -1;
  int tcp_ = -1;
  int wake_[2] = {-1, -1};
  base::OneShotEvent first_query_;
  std::thread thread_;
};

// Runs fn on a thread of its own and waits up to guard for it. A call that outlives its
// guard ends the process with a message: it would otherwise hang the test for as long as
// the resolver waits.
void FinishesWithin(base::Duration guard, const char* what, const std::function<void()>& fn);

}  // namespace korvalune::test
