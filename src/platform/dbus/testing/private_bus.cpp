/*
 * Runs a dbus-daemon as a child process in a temporary folder. Start writes the configuration,
 * launches the daemon and blocks until it prints its address. The folder and the process belong to
 * the object as soon as each exists, so an early return also goes through the destructor, which
 * kills the daemon and then deletes the folder.
 */
#include "platform/dbus/testing/private_bus.h"

#include <poll.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "base/format.h"

namespace korvalune::platform {

base::Result<std::unique_ptr<PrivateBus>> PrivateBus::Start(const std::string& extra_policy) {
  char templ[] = "/tmp/korvalune-bus-XXXXXX";
  if (!::mkdtemp(templ)) return std::unexpected(base::Error("private bus: cannot make its folder"));
  std::unique_ptr<PrivateBus> bus(new PrivateBus());
  bus->dir_ = templ;
  const std::string config = bus->dir_ + "/bus.conf";
  {
    std::ofstream out(config);
    out << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
           " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
           "<busconfig>\n"
           "  <type>session</type>\n"
           "  <listen>unix:path="
        << bus->dir_
        << "/socket</listen>\n"
           "  <auth>EXTERNAL</auth>\n"
           "  <policy context=\"default\">\n"
           "    <allow send_destination=\"*\" eavesdrop=\"true\"/>\n"
           "    <allow eavesdrop=\"true\"/>\n"
           "    <allow own=\"*\"/>\n"
           "  </policy>\n"
        << extra_policy << "\n</busconfig>\n";
    if (!out) return std::unexpected(base::Error("private bus: cannot write its configuration"));
  }
  base::ProcessOptions opts;
  // --nofork keeps the daemon our direct child, so Kill reaches it; --print-address=1 sends the
  // address to descriptor 1, the pipe read below.
  opts.argv = {"dbus-daemon", "--config-file=" + config, "--nofork", "--print-address=1"};
  opts.stdout_mode = base::Stdio::kPipe;
  auto started = base::Process::Start(std::move(opts));
  if (!started) return std::unexpected(base::Error::Wrap("private bus: dbus-daemon", {started.error()}));
  bus->daemon_ = std::move(*started);
  base::UniqueFd out = bus->daemon_->TakeStdout();
  std::string line;
  // One read may bring only part of the line, so pieces are joined until the newline. The ten
  // seconds apply to each wait, not to the whole start.
  while (line.find('\n') == std::string::npos) {
    pollfd p{out.Get(), POLLIN, 0};
    if (::poll(&p, 1, 10000) <= 0) return std::unexpected(base::Error("private bus: no address came"));
    char buf[256];
    const ssize_t n = ::read(out.Get(), buf, sizeof buf);
    if (n <= 0) return std::unexpected(base::Error("private bus: dbus-daemon ended at start"));
    line.append(buf, static_cast<std::size_t>(n));
  }
  bus->address_ = line.substr(0, line.find('\n'));
  return bus;
}

PrivateBus::~PrivateBus() {
  if (daemon_) daemon_->Kill();
  std::error_code ec;
  // The error_code form keeps a failed removal from throwing out of the destructor.
  if (!dir_.empty()) std::filesystem::remove_all(dir_, ec);
}

}  // namespace korvalune::platform
