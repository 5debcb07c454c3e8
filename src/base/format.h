// Go-style formatting: the printf verbs the message templates use (%s %d %q %v %t %w %x %f
// with flags, width and precision), Go duration text and Errorf with %w wrapping.
#pragma once

#include <chrono>
#include <concepts>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <type_traits>

#include "base/error.h"

namespace korvalune::base {

using Duration = std::chrono::nanoseconds;

// One formatting argument. Holds views: it lives only for the duration of the call.
class FmtArg {
 public:
  enum class Kind { kString, kInt, kUint, kBool, kFloat, kError, kDuration };

  FmtArg(const char* s) : kind_(Kind::kString), str_(s ? s : "") {}
  FmtArg(std::string_view s) : kind_(Kind::kString), str_(s) {}
  FmtArg(const std::string& s) : kind_(Kind::kString), str_(s) {}
  template <std::same_as<bool> T>
  FmtArg(T b) : kind_(Kind::kBool), int_(b) {}
  // No silent bools: a char, an enum or a pointer other than a C string is converted by the
  // caller (a char is text or a number, an enum has a name or a value).
  FmtArg(char) = delete;
  template <class T>
  requires std::is_enum_v<T> FmtArg(T)
  = delete;
  template <class T>
  requires(!std::same_as<std::remove_cv_t<T>, char>) FmtArg(T*)
  = delete;
  template <std::signed_integral T>
  requires(!std::same_as<T, bool> && !std::same_as<T, char>) FmtArg(T v)
      : kind_(Kind::kInt), int_(v) {}
  template <std::unsigned_integral T>
  requires(!std::same_as<T, bool>) FmtArg(T v) : kind_(Kind::kUint), uint_(v) {}
  template <std::floating_point T>
  FmtArg(T v) : kind_(Kind::kFloat), float_(static_cast<double>(v)) {}
  FmtArg(const Error& e) : kind_(Kind::kError), err_(&e) {}
  template <class Rep, class Period>
  FmtArg(std::chrono::duration<Rep, Period> d)
      : kind_(Kind::kDuration), int_(std::chrono::duration_cast<Duration>(d).count()) {}

  Kind kind() const { return kind_; }
  std::string_view str() const { return str_; }
  std::int64_t int_value() const { return int_; }
  std::uint64_t uint_value() const { return uint_; }
  double float_value() const { return float_; }
  const Error& error() const { return *err_; }

 private:
  Kind kind_;
  std::string_view str_;
  std::int64_t int_ = 0;
  std::uint64_t uint_ = 0;
  double float_ = 0;
  const Error* err_ = nullptr;
};

std::string SprintfArgs(std::string_view format, std::initializer_list<FmtArg> args);
Error ErrorfArgs(std::string_view format, std::initializer_list<FmtArg> args);

// Sprintf("%s took %v", name, 1500ms) == "name took 1.5s"
template <class... Args>
std::string Sprintf(std::string_view format, const Args&... args) {
  return SprintfArgs(format, {FmtArg(args)...});
}

// Errorf formats like Sprintf; every error given to %w stays reachable through Is and As.
template <class... Args>
Error Errorf(std::string_view format, const Args&... args) {
  return ErrorfArgs(format, {FmtArg(args)...});
}

// Go's time.Duration.String: "0s", "850ms", "1.5s", "5m0s", "1h2m3s", "1.5µs", "-2s".
std::string FormatDuration(Duration d);

// Go's %v of a float64 (strconv 'g' with the shortest representation).
std::string FormatFloat(double v);

}  // namespace korvalune::base
