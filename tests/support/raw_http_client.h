// A raw HTTP/1.1 client over a loopback socket for tests that need to send exactly the bytes
// they mean (malformed heads, pipelined requests, stalled bodies) and read exactly what comes
// back. Every read is bounded by a time limit (by default the tests' bound for an event).
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/wait.h"

namespace korvalune::test {

struct RawResponse {
  int status = 0;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // The first value of the header (name without regard to case), empty when absent.
  std::string Header(std::string_view name) const;
  bool HasHeader(std::string_view name) const;
};

class RawConnection {
 public:
  // Connects to 127.0.0.1 (or the given IPv4/IPv6 address) at port; check ok().
  explicit RawConnection(std::uint16_t port, std::string_view address = "127.0.0.1");
  ~RawConnection();
  RawConnection(const RawConnection&) = delete;
  RawConnection& operator=(const RawConnection&) = delete;

  bool ok() const { return fd_ >= 0; }
  int fd() const { return fd_; }
  bool Send(std::string_view bytes);
  // Reads one whole answer (Content-Length framed, or up to the close); nullopt when the
  // connection ends first or nothing complete arrives within limit.
  std::optional<RawResponse> Read(std::chrono::milliseconds limit = kWaitBound);
  // True when the peer closes (or resets) the connection within limit; bytes before it are
  // dropped.
  bool WaitClosed(std::chrono::milliseconds limit = kWaitBound);
  // Closes with a reset (SO_LINGER 0).
  void Reset();

 private:
  bool Fill(std::chrono::steady_clock::time_point deadline);
  int fd_ = -1;
  std::string pending_;
  bool eof_ = false;
};

// One request on a fresh connection; nullopt when no answer arrives.
std::optional<RawResponse> RawExchange(std::uint16_t port, std::string_view request);

// "METHOD path HTTP/1.1" with a Host header, the given extra header lines ("Name: value") and
// a body with its Content-Length.
std::string RawRequest(std::string_view method, std::string_view target,
                       const std::vector<std::string>& headers = {}, std::string_view body = {},
                       bool close = false);

}  // namespace korvalune::test
