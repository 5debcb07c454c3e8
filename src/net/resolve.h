// Name lookups a dial can abandon.
//
// The system resolver (getaddrinfo) cannot be interrupted: a DNS server that never answers
// holds it for as long as resolv.conf's time-outs allow, whatever the caller's limits. A
// lookup therefore runs on a thread of its own, and the caller stops waiting for it at its
// deadline or when its context ends; the lookup then finishes in the background and its
// answer is dropped.
//
// Included only by the files that dial (it brings in Asio).
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace korvalune::net {

// The TCP endpoints of host:port. IP literals are taken as they are and "localhost" is
// answered here (127.0.0.1, then ::1) without asking any resolver; every other name goes to
// the system resolver. Fails with ctx's error when ctx ends first, with an error wrapping
// base::ErrDeadlineExceeded when deadline passes first, and with the resolver's message
// when the name does not resolve.
base::Result<std::vector<boost::asio::ip::tcp::endpoint>> ResolveTCP(
    const base::Context& ctx, const std::string& host, const std::string& port,
    std::optional<std::chrono::steady_clock::time_point> deadline);

}  // namespace korvalune::net
