// The permission states of the built program where no privacy configuration is given, as one
// table for the runs without a display (tests/cmd, with a system bus of the test's own: BlueZ
// answering, refused by the bus's policy, absent, or no bus at all) and on an X11 desktop
// (tests/x11: Accessibility needs XTEST and the accessibility bus, Screen Recording the
// display). Each suite starts the program in the rows of its own kind and checks it here: what
// /status reports and what an Accessibility request answers.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "base/process.h"

namespace korvalune::test {

struct PermissionStatesCase {
  const char* name;
  // The setting.
  bool display;        // an X11 session (tests/x11); else none at all (tests/cmd)
  bool xtest;          // the X server offers XTEST (with a display)
  bool bus;            // a system bus of the test's own; else an address where none listens
  bool bluez;          // BlueZ answers on that bus
  const char* policy;  // the bus's policy
  // What /status reports; an Accessibility request answers `accessibility` too (a request
  // never grants what the desktop lacks).
  bool accessibility;
  bool screen_recording;
  std::optional<bool> input_monitoring;  // unset: not checked
  std::optional<bool> microphone;        // unset: not checked
  const char* bluetooth;                 // the status word; nullptr: not checked
  bool bluetooth_granted;
};

inline constexpr const char* kRefuseBluez =
    R"(<policy context="default"><deny send_destination="org.bluez"/></policy>)";

inline const PermissionStatesCase kPermissionStatesCases[] = {
    // name, display, xtest, bus, bluez, policy,
    // accessibility, screen_recording, input_monitoring, microphone, bluetooth, bluetooth_granted
    {"BlueZ answers", false, false, true, true, "", false, false, true, true, "authorized", true},
    {"the bus refuses its calls", false, false, true, true, kRefuseBluez, false, false, true, true,
     "restricted", false},
    {"no BlueZ", false, false, true, false, "", false, false, true, true, "unavailable", false},
    {"no system bus", false, false, false, false, "", false, false, true, true, "unavailable",
     false},
    {"XTEST and the accessibility bus", true, true, false, false, "", true, true, std::nullopt,
     std::nullopt, nullptr, false},
    {"a server without XTEST", true, false, false, false, "", false, true, std::nullopt,
     std::nullopt, nullptr, false},
};

// The address of the embedded runtime's control API, read from the program's log once it is
// there; 0 (and a failed test) when it did not come.
std::uint16_t WaitForControlPort(const std::filesystem::path& log);

// Checks what the program behind port reports and answers against c, then asks it to quit
// (token: the runtime token it was started with) and expects it to end cleanly; it is killed
// when it does not end within a minute.
void ExpectPermissionStates(base::Process& proc, std::uint16_t port, const std::string& token,
                            const PermissionStatesCase& c);

}  // namespace korvalune::test
