// The command line: the program's entry and its exit status.
#pragma once

#include <string>

namespace korvalune::cmd {

// "korvalune version <version> distribution=<distribution>"
std::string RootVersionText();

// Runs the command line and returns the exit status.
int Main(int argc, char** argv);

}  // namespace korvalune::cmd
