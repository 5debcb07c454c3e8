/*
 * Turns a host and port into TCP endpoints, with a wait that the caller can give up. ResolveTCP
 * answers bad ports, IP literals and "localhost" directly; for other names it posts RunLookup to a
 * detached pool and waits on a condition variable. Both sides own the Lookup through a shared_ptr,
 * so a late answer is written to live memory after the caller has gone. The wait ends with the
 * answer, the end of the context or the deadline, and an answer that is there wins over the other
 * two.
 */
#include "net/resolve.h"

#include <netdb.h>
#include <sys/socket.h>

#include <charconv>
#include <cstring>
#include <memory>
#include <thread>

#include "base/blocking_pool.h"
#include "base/mutex.h"
#include "base/text.h"

namespace korvalune::net {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

// Shared between a lookup's thread and the caller, who may have stopped waiting.
struct Lookup {
  base::Mutex mu;
  base::CondVar cv;
  bool done KORVALUNE_GUARDED_BY(mu) = false;
  // Only wakes the waiter; the error returned is read from the context itself.
  bool ctx_ended KORVALUNE_GUARDED_BY(mu) = false;
  int status KORVALUNE_GUARDED_BY(mu) = 0;  // getaddrinfo's
  std::vector<tcp::endpoint> endpoints KORVALUNE_GUARDED_BY(mu);
};

void RunLookup(const std::shared_ptr<Lookup>& lookup, const std::string& host,
               const std::string& port) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  // Without a socket type, getaddrinfo may list the same address once for each type.
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_ADDRCONFIG;
  addrinfo* list = nullptr;
  const int status = ::getaddrinfo(host.c_str(), port.c_str(), &hints, &list);
  std::vector<tcp::endpoint> endpoints;
  for (addrinfo* ai = list; status == 0 && ai != nullptr; ai = ai->ai_next) {
    tcp::endpoint ep;
    // A longer address would overrun the endpoint's storage in the memcpy below.
    if (ai->ai_addrlen > ep.capacity()) continue;
    std::memcpy(ep.data(), ai->ai_addr, ai->ai_addrlen);
    ep.resize(ai->ai_addrlen);
    endpoints.push_back(ep);
  }
  if (list != nullptr) ::freeaddrinfo(list);
  // Taken only after getaddrinfo has returned, because the caller needs this mutex to stop
  // waiting.
  base::MutexLock lock(lookup->mu);
  lookup->status = status;
  lookup->endpoints = std::move(endpoints);
  lookup->done = true;
  lookup->cv.NotifyAll();
}

}  // namespace

base::Result<std::vector<tcp::endpoint>> ResolveTCP(
    const base::Context& ctx, const std::string& host, const std::string& port,
    std::optional<std::chrono::steady_clock::time_point> deadline) {
  std::uint16_t port_number = 0;
  // The whole text must be a number that fits 16 bits: "70000" overflows, "80x" leaves a rest, and
  // "" or "http" has no digits to start with.
  const auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), port_number);
  if (ec != std::errc() || end != port.data() + port.size()) {
    return std::unexpected(base::Errorf("lookup %s: invalid port %q", host, port));
  }
  boost::system::error_code parse_error;
  const auto literal = asio::ip::make_address(host, parse_error);
  if (!parse_error) return std::vector<tcp::endpoint>{{literal, port_number}};
  if (base::EqualFoldASCII(host, "localhost")) {
    return std::vector<tcp::endpoint>{{asio::ip::address_v4::loopback(), port_number},
                                      {asio::ip::address_v6::loopback(), port_number}};
  }
  if (base::Error err = ctx.Err()) return std::unexpected(err);
  // The earlier of the two limits applies, and either may be absent.
  if (auto d = ctx.Deadline(); d && (!deadline || *d < *deadline)) deadline = d;

  auto lookup = std::make_shared<Lookup>();
  // Not waited for: a caller whose context ends first returns and leaves the lookup behind.
  base::DetachedPool().Post([lookup, host, port] { RunLookup(lookup, host, port); }, "dns");
  {
    // Registered outside the lookup's lock: the callback takes it.
    auto registration = ctx.OnDone([lookup] {
      base::MutexLock lock(lookup->mu);
      lookup->ctx_ended = true;
      lookup->cv.NotifyAll();
    });
    Lookup& l = *lookup;
    // Declared after registration, so it is released first and registration is not destroyed under
    // the lock its callback takes.
    base::MutexLock lock(l.mu);
    // Tests the flags, not the notification, so a lookup that finished before the wait began still
    // counts.
    auto settled = [&]() KORVALUNE_REQUIRES(l.mu) { return l.done || l.ctx_ended; };
    if (deadline) {
      l.cv.WaitUntil(l.mu, *deadline, settled);
    } else {
      l.cv.Wait(l.mu, settled);
    }
  }
  base::MutexLock lock(lookup->mu);
  // Checked before the context: an answer that arrived just as the wait ended is still used.
  if (!lookup->done) {
    lock.Unlock();
    // When the context reports no error, the deadline ended the wait.
    if (base::Error err = ctx.Err()) return std::unexpected(err);
    return std::unexpected(
        base::Errorf("lookup %s: %w (i/o timeout)", host, base::ErrDeadlineExceeded()));
  }
  if (lookup->status != 0) {
    return std::unexpected(base::Errorf("lookup %s: %s", host, ::gai_strerror(lookup->status)));
  }
  if (lookup->endpoints.empty())
    return std::unexpected(base::Errorf("lookup %s: no address", host));
  // Moving out of the shared state is fine here: once done is set, RunLookup no longer touches the
  // endpoints.
  return std::move(lookup->endpoints);
}

}  // namespace korvalune::net
