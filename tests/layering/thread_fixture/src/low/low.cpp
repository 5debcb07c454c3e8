#include <future>
#include <thread>
std::thread::id owner;  // an identity: not reported
// std::thread in a comment: not reported
std::thread worker;
auto f = std::async([] {});
std::jthread j;
