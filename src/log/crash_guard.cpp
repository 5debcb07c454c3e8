/*
 * Turns a throw into a log entry and a false result, with the exception's text found by rethrowing
 * it and sorting it by type.
 */
#include "log/crash_guard.h"

#include "base/format.h"
#include "base/stacktrace.h"
#include "log/plain.h"

namespace korvalune::log {

void LogPanic(std::string_view name, std::string_view value) {
  Print(base::Sprintf("%s 发生 panic: %v\n%s", name, value, base::CurrentStack()));
}

std::string CurrentExceptionText() {
  try {
    // With no exception in flight, this would call std::terminate.
    throw;
  } catch (const std::exception& e) {
    return e.what();
  } catch (const std::string& s) {
    return s;
  } catch (const char* s) {
    // Building a std::string from null is undefined.
    return s ? s : "<nil>";
  } catch (...) {
    return "unknown exception";
  }
}

bool RunGuarded(std::string_view name, const std::function<void()>& body) {
  try {
    body();
    return true;
  } catch (...) {
    LogPanic(name, CurrentExceptionText());
    return false;
  }
}

}  // namespace korvalune::log
