/*
 * Turns a leveled message and its key, value pairs into one line of text and hands it to the plain
 * logger. The threshold is a single process-wide atomic that any thread may read or change. On the
 * way out Emit takes the time, FormatRecord joins the parts, and AppendValue quotes the values
 * that NeedsQuoting picks out.
 */
#include "log/vlog.h"

#include <atomic>

#include "base/clock.h"
#include "base/text.h"
#include "log/plain.h"

namespace korvalune::log {
namespace {

std::atomic<std::int64_t> g_level{0};

}  // namespace

Level ParseLevel(std::string_view text) {
  const std::string word = base::NormalizeWord(text);
  if (word == "debug") return Level::kDebug;
  if (word == "warn") return Level::kWarn;
  if (word == "error") return Level::kError;
  return Level::kInfo;
}

void SetLevel(Level level) {
  // Relaxed order is enough because the level guards no other data; another thread may briefly go
  // by the old one.
  g_level.store(static_cast<std::int64_t>(level), std::memory_order_relaxed);
}

void SetLevelFromString(std::string_view text) { SetLevel(ParseLevel(text)); }

Level CurrentLevel() { return static_cast<Level>(g_level.load(std::memory_order_relaxed)); }

bool Enabled(Level level) {
  // With the threshold at kWarn (4), kInfo (0) fails since 4 <= 0 is false, while kError (8)
  // passes.
  return g_level.load(std::memory_order_relaxed) <= static_cast<std::int64_t>(level);
}

std::string_view LevelName(Level level) {
  switch (level) {
    case Level::kDebug:
      return "DEBUG";
    case Level::kInfo:
      return "INFO";
    case Level::kWarn:
      return "WARN";
    case Level::kError:
      return "ERROR";
  }
  // Reached only by a Level holding a number outside the four enumerators.
  return "INFO";
}

bool NeedsQuoting(std::string_view s) {
  if (s.empty()) return true;
  for (std::size_t i = 0; i < s.size();) {
    const auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      // A backslash alone stays bare; every other printable ASCII character but the quote,
      // the space and '=' does too.
      if (b != '\\' && (b == ' ' || b == '=' || b == '"' || b < 0x20 || b == 0x7F)) return true;
      ++i;
      continue;
    }
    const base::DecodedRune d = base::DecodeRune(s, i);
    if (d.rune == base::kRuneError || base::IsSpace(d.rune) || !base::IsPrint(d.rune)) return true;
    i += d.size;
  }
  return false;
}

void AppendValue(std::string& out, const base::FmtArg& value) {
  // Declared outside the switch because view may point into it until the append at the end.
  std::string text;
  std::string_view view;
  switch (value.kind()) {
    case base::FmtArg::Kind::kString:
      view = value.str();
      break;
    case base::FmtArg::Kind::kError:
      view = value.error().Message();
      break;
    default:
      text = base::Sprintf("%v", value);
      view = text;
  }
  if (NeedsQuoting(view)) {
    base::AppendQuoted(out, view);
  } else {
    out.append(view);
  }
}

std::string FormatRecord(base::WallTime t, Level level, std::string_view message,
                         std::initializer_list<Attr> attrs) {
  std::string line = base::FormatLogTime(t);
  // Only an estimate to save reallocations; longer attributes still fit, as the string grows.
  line.reserve(line.size() + message.size() + 16 + attrs.size() * 24);
  line += ' ';
  line += LevelName(level);
  line += ' ';
  line += message;
  for (const Attr& a : attrs) {
    line += ' ';
    line += a.key;
    line += '=';
    AppendValue(line, a.value);
  }
  line += '\n';
  return line;
}

// Does not check the level itself: detail::Log does so first, so a direct call writes at any
// threshold.
void Emit(Level level, std::string_view message, std::initializer_list<Attr> attrs) {
  WriteLine(FormatRecord(base::RealClock().WallNow(), level, message, attrs));
}

}  // namespace korvalune::log
