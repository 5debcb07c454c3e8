// The leveled structured logger. One record is one line:
//   2006/01/02 15:04:05 LEVEL message key=value key="quoted value"
// A record below the configured level costs one atomic load and nothing else.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>

#include "base/format.h"
#include "base/timefmt.h"

namespace korvalune::log {

enum class Level : std::int64_t { kDebug = -4, kInfo = 0, kWarn = 4, kError = 8 };

// "debug", "info", "warn", "error" (trimmed, any case); anything else is info.
Level ParseLevel(std::string_view text);
void SetLevelFromString(std::string_view text);
void SetLevel(Level level);
Level CurrentLevel();
bool Enabled(Level level);
std::string_view LevelName(Level level);

struct Attr {
  std::string_view key;
  base::FmtArg value;
};

// Builds one record's line (ending with a line feed) without writing it.
std::string FormatRecord(base::WallTime t, Level level, std::string_view message,
                         std::initializer_list<Attr> attrs);
// Writes one record through the plain logger's current output, in one write.
void Emit(Level level, std::string_view message, std::initializer_list<Attr> attrs);

// A value's text needs quotes when it is empty or holds a space, '"', '=', a control or
// non-printable character, or an invalid byte.
bool NeedsQuoting(std::string_view s);
void AppendValue(std::string& out, const base::FmtArg& value);

namespace detail {
template <class Tuple, std::size_t... I>
void EmitPairs(Level level, std::string_view message, const Tuple& kv, std::index_sequence<I...>) {
  Emit(level, message,
       {Attr{std::string_view(std::get<2 * I>(kv)), base::FmtArg(std::get<2 * I + 1>(kv))}...});
}

template <class... Args>
void Log(Level level, std::string_view message, const Args&... kv) {
  static_assert(sizeof...(Args) % 2 == 0, "attributes come in key, value pairs");
  if (!Enabled(level)) return;
  EmitPairs(level, message, std::forward_as_tuple(kv...),
            std::make_index_sequence<sizeof...(Args) / 2>{});
}
}  // namespace detail

// Debug("语音结束", "session", id, "bytes", n): a message and key, value pairs.
template <class... Args>
void Debug(std::string_view message, const Args&... kv) {
  detail::Log(Level::kDebug, message, kv...);
}
template <class... Args>
void Info(std::string_view message, const Args&... kv) {
  detail::Log(Level::kInfo, message, kv...);
}
template <class... Args>
void Warn(std::string_view message, const Args&... kv) {
  detail::Log(Level::kWarn, message, kv...);
}
template <class... Args>
void Error(std::string_view message, const Args&... kv) {
  detail::Log(Level::kError, message, kv...);
}

}  // namespace korvalune::log
