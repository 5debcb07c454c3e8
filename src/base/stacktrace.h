#pragma once

#include <string>

namespace korvalune::base {

// The calling thread's stack as text, one frame a line, ending with a line feed.
std::string CurrentStack();

}  // namespace korvalune::base
