// Ending a worker thread from its owner's destructor.
#pragma once

#include <thread>

namespace korvalune::base {

// Joins t, or detaches it when called on t itself (an owner destroyed by the last callback its
// own worker ran): a thread cannot join itself, and it only has its return left to do. Does
// nothing when t holds no thread.
void JoinOrDetach(std::thread& t);

}  // namespace korvalune::base
