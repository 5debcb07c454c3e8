// Crash logging for background workers: a worker's body runs under a guard that catches
// whatever it throws, logs "<name> 发生 panic: <value>" with the stack, and ends only that
// worker.
#pragma once

#include <exception>
#include <functional>
#include <string>
#include <string_view>

namespace korvalune::log {

// Writes "<name> 发生 panic: <value>\n<stack>" through the plain logger.
void LogPanic(std::string_view name, std::string_view value);

// The text of the exception being handled ("unknown exception" for non-standard ones).
// Call only inside a catch block.
std::string CurrentExceptionText();

// Runs body; a throw out of it is logged with LogPanic and swallowed. True when body
// completed, false when it crashed.
bool RunGuarded(std::string_view name, const std::function<void()>& body);

}  // namespace korvalune::log
