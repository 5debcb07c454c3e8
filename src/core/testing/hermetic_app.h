// A whole App for a test that reaches nothing outside it: a HOME of the test's own
// (config/testing/hermetic_home.h) and App options with every seam set to something local.
//
//   test::HermeticHome home_;
//   core::AppOptions o = test::HermeticAppOptions(home_);
//   o.devices.has_dongle_24g = ...;   // then script what the test is about
//   auto app = core::App::NewAppWithOptions(std::move(o));
//
// Threads: build and destroy on the test's thread; the home must outlive every App built
// over it.
#pragma once

#include <string_view>

#include "config/config.h"
#include "config/testing/hermetic_home.h"
#include "core/app/app.h"

namespace korvalune::test {

// App options over `home` with every seam set:
// - the configuration `cfg` as if loaded (no file read); a save writes config.json under the
//   home (Config::Save);
// - sessions.json under the home (SessionStore::New);
// - no speech client;
// - no agents discovered and the companion never brought up; an agent's bridge counts as
//   reachable only on 127.0.0.1, and only when it answers there. Agents are made by the
//   product's factory from what `discover` returns, so only from peers the test names;
// - no mouse: neither probe finds one and neither factory makes one;
// - the recent log exported as the product exports it, from and into the home;
// - the real clock; the pid-file removal does nothing; not embedded; no configuration hook.
// The test then sets the fields it scripts on the value returned.
core::AppOptions HermeticAppOptions(const HermeticHome& home,
                                    config::Config cfg = config::DefaultConfigFor("global"));

// True for an http URL whose host is 127.0.0.1 (the only peers a hermetic App may reach).
bool IsLoopbackEndpoint(std::string_view endpoint);

}  // namespace korvalune::test
