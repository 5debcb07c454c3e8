// Ending a worker thread from its owner's destructor, and naming threads.
#pragma once

#include <string>
#include <string_view>
#include <thread>
#include <utility>

namespace korvalune::base {

// Joins t, or detaches it when called on t itself (an owner destroyed by the last callback its
// own worker ran): a thread cannot join itself, and it only has its return left to do. Does
// nothing when t holds no thread.
void JoinOrDetach(std::thread& t);

// Names the calling thread as the system shows it (/proc/<pid>/task/<tid>/comm), cut to the
// system's 15 bytes.
void SetThreadName(std::string_view name);

// A thread that names itself, then runs fn. Every thread of the program is started this way
// (or by a WorkerGroup or SerialQueue, which name theirs), so its costs can be told apart.
template <class F>
std::thread NamedThread(std::string name, F&& fn) {
  return std::thread([name = std::move(name), fn = std::forward<F>(fn)]() mutable {
    SetThreadName(name);
    fn();
  });
}

}  // namespace korvalune::base
