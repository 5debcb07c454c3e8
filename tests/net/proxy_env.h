// Clears the proxy variables for the life of a test and restores them afterwards.
#pragma once

#include <cstdlib>
#include <map>
#include <optional>
#include <string>

namespace korvalune::testing {

class ScopedProxyEnv {
 public:
  ScopedProxyEnv() {
    for (const char* name : kNames) {
      // The value is copied into a string because the unsetenv that follows may invalidate the
      // pointer from getenv. A variable that was unset gets no entry, so the destructor can tell
      // it from one set to an empty value.
      if (const char* v = std::getenv(name)) saved_[name] = v;
      ::unsetenv(name);
    }
  }
  ~ScopedProxyEnv() {
    for (const char* name : kNames) {
      auto it = saved_.find(name);
      if (it == saved_.end()) {
        ::unsetenv(name);
      } else {
        ::setenv(name, it->second.c_str(), 1);
      }
    }
  }
  // The destructor only puts back names listed in kNames.
  void Set(const char* name, const std::string& value) { ::setenv(name, value.c_str(), 1); }

 private:
  static constexpr const char* kNames[] = {"HTTP_PROXY", "http_proxy", "HTTPS_PROXY", "https_proxy",
                                           "NO_PROXY",   "no_proxy",   "ALL_PROXY",   "all_proxy"};
  std::map<std::string, std::string> saved_;
};

}  // namespace korvalune::testing
