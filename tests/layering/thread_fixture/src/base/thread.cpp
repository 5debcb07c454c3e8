#include <thread>
std::thread t;  // base makes threads: not reported
