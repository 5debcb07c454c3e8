/*
 * Turns a printf-style format and typed arguments into text, with verbs and inline error notes in
 * the manner of Go. Format walks the string once: plain text is copied, while a verb is parsed
 * into a Spec, takes the next argument and goes to FormatOne, which builds the body and hands it
 * to Pad for the width. A verb that does not fit, a missing argument or a leftover one is noted in
 * the output itself. ErrorfArgs uses the same walk to gather the errors given to %w as causes.
 */
#include "base/format.h"

#include <fmt/format.h>

#include <charconv>
#include <cmath>
#include <string>
#include <vector>

#include "base/text.h"

namespace korvalune::base {
namespace {

// A width or precision of -1 means none was given, which keeps it apart from an explicit 0 as in
// %.0f.
struct Spec {
  bool minus = false, plus = false, zero = false, space = false, sharp = false;
  int width = -1;
  int precision = -1;
  char verb = 0;
};

std::string_view TypeName(const FmtArg& a) {
  switch (a.kind()) {
    case FmtArg::Kind::kString:
      return "string";
    case FmtArg::Kind::kInt:
      return "int";
    case FmtArg::Kind::kUint:
      return "uint";
    case FmtArg::Kind::kBool:
      return "bool";
    case FmtArg::Kind::kFloat:
      return "float64";
    case FmtArg::Kind::kError:
      return "*errors.errorString";
    case FmtArg::Kind::kDuration:
      return "time.Duration";
  }
  return "?";
}

std::string PlainValue(const FmtArg& a) {
  switch (a.kind()) {
    case FmtArg::Kind::kString:
      return std::string(a.str());
    case FmtArg::Kind::kInt:
      return std::to_string(a.int_value());
    case FmtArg::Kind::kUint:
      return std::to_string(a.uint_value());
    case FmtArg::Kind::kBool:
      return a.int_value() ? "true" : "false";
    case FmtArg::Kind::kFloat:
      return FormatFloat(a.float_value());
    case FmtArg::Kind::kError:
      return a.error().Message();
    case FmtArg::Kind::kDuration:
      return FormatDuration(Duration(a.int_value()));
  }
  return {};
}

// Width counts code points, not bytes, so text with accents lines up. With width 6 and the zero
// flag, -42 becomes -00042; minus wins over zero, and zeros are used for numbers only. Without a
// width, -1 is below any length and the body goes out as it is.
void Pad(std::string& out, std::string_view body, const Spec& spec, bool numeric) {
  const int len = static_cast<int>(RuneCount(body));
  if (spec.width <= len) {
    out.append(body);
    return;
  }
  const std::size_t fill = static_cast<std::size_t>(spec.width - len);
  if (spec.minus) {
    out.append(body);
    out.append(fill, ' ');
  } else if (spec.zero && numeric) {
    // Zeros go after the sign.
    std::size_t sign = (!body.empty() && (body[0] == '-' || body[0] == '+')) ? 1 : 0;
    out.append(body.substr(0, sign));
    out.append(fill, '0');
    out.append(body.substr(sign));
  } else {
    out.append(fill, ' ');
    out.append(body);
  }
}

// Keeps the value readable in the message: %d given the string hi prints %!d(string=hi).
void BadVerb(std::string& out, const Spec& spec, const FmtArg& a) {
  out += "%!";
  out += spec.verb;
  out += '(';
  out += TypeName(a);
  out += '=';
  out += PlainValue(a);
  out += ')';
}

std::string Hex(std::string_view bytes, bool upper) {
  const char* digits = upper ? "0123456789ABCDEF" : "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out += digits[c >> 4];
    out += digits[c & 0xF];
  }
  return out;
}

// Takes sign and magnitude apart, so hexadecimal shows a sign too: -255 with %x gives -ff.
// Precision is the least number of digits: %.5d of 42 gives 00042.
std::string Integer(bool negative, std::uint64_t magnitude, const Spec& spec, int base,
                    bool upper) {
  std::string digits;
  if (base == 10) {
    digits = std::to_string(magnitude);
  } else {
    digits = upper ? fmt::format("{:X}", magnitude) : fmt::format("{:x}", magnitude);
  }
  if (spec.precision >= 0 && static_cast<int>(digits.size()) < spec.precision) {
    digits.insert(0, static_cast<std::size_t>(spec.precision) - digits.size(), '0');
  }
  if (negative) return "-" + digits;
  if (spec.plus) return "+" + digits;
  if (spec.space) return " " + digits;
  return digits;
}

// Formats one argument; returns false when the verb does not fit the argument.
bool FormatOne(std::string& out, const Spec& spec, const FmtArg& a) {
  std::string body;
  bool numeric = false;
  const char v = spec.verb;
  switch (a.kind()) {
    case FmtArg::Kind::kString:
    case FmtArg::Kind::kError: {
      std::string_view s = a.kind() == FmtArg::Kind::kString ? a.str() : a.error().Message();
      // The cut comes before quoting or hex, so precision counts runes of the original text: %.3q
      // of abcdef quotes abc.
      if (spec.precision >= 0) s = TruncateRunes(s, static_cast<std::size_t>(spec.precision));
      if (v == 's' || v == 'v' || (v == 'w' && a.kind() == FmtArg::Kind::kError)) {
        body = s;
      } else if (v == 'q') {
        body = Quote(s);
      } else if (v == 'x' || v == 'X') {
        body = Hex(s, v == 'X');
      } else {
        return false;
      }
      break;
    }
    case FmtArg::Kind::kInt:
    case FmtArg::Kind::kUint:
    case FmtArg::Kind::kDuration: {
      const bool is_signed = a.kind() != FmtArg::Kind::kUint;
      const bool negative = is_signed && a.int_value() < 0;
      // Negating as unsigned is defined even for the smallest 64-bit value, whose magnitude 2^63
      // does not fit a signed integer.
      const std::uint64_t magnitude =
          is_signed ? (negative ? 0 - static_cast<std::uint64_t>(a.int_value())
                                : static_cast<std::uint64_t>(a.int_value()))
                    : a.uint_value();
      // A duration prints as text for v and s but as its nanosecond count for d. The text leaves
      // the switch before numeric is set, so the zero flag pads it with spaces.
      if (a.kind() == FmtArg::Kind::kDuration && (v == 'v' || v == 's')) {
        body = FormatDuration(Duration(a.int_value()));
        break;
      }
      if (a.kind() == FmtArg::Kind::kDuration && v == 'q') {
        body = Quote(FormatDuration(Duration(a.int_value())));
        break;
      }
      if (v == 'd' || v == 'v') {
        body = Integer(negative, magnitude, spec, 10, false);
      } else if (v == 'x' || v == 'X') {
        body = Integer(negative, magnitude, spec, 16, v == 'X');
      } else if (v == 'c' || v == 'q') {
        std::string r;
        AppendRune(r, static_cast<char32_t>(magnitude));
        body = v == 'c' ? r : "'" + r + "'";
        break;
      } else {
        return false;
      }
      numeric = true;
      break;
    }
    case FmtArg::Kind::kBool:
      if (v != 't' && v != 'v') return false;
      body = a.int_value() ? "true" : "false";
      break;
    case FmtArg::Kind::kFloat: {
      const double f = a.float_value();
      if (v == 'v' || v == 'g') {
        body = spec.precision >= 0 ? fmt::format("{:.{}g}", f, spec.precision) : FormatFloat(f);
      } else if (v == 'f' || v == 'F') {
        body = fmt::format("{:.{}f}", f, spec.precision >= 0 ? spec.precision : 6);
      } else if (v == 'e') {
        body = fmt::format("{:.{}e}", f, spec.precision >= 0 ? spec.precision : 6);
      } else {
        return false;
      }
      if (spec.plus && !body.empty() && body[0] != '-') body.insert(0, "+");
      numeric = true;
      break;
    }
  }
  // Nothing is appended to out before this point, so after a false return BadVerb starts from an
  // untouched string.
  Pad(out, body, spec, numeric);
  return true;
}

std::string Format(std::string_view format, std::initializer_list<FmtArg> args,
                   std::vector<Error>* wrapped) {
  std::string out;
  out.reserve(format.size() + 16 * args.size());
  const FmtArg* next = args.begin();
  std::size_t i = 0;
  while (i < format.size()) {
    const std::size_t pct = format.find('%', i);
    if (pct == std::string_view::npos) {
      out.append(format.substr(i));
      break;
    }
    out.append(format.substr(i, pct - i));
    i = pct + 1;
    if (i >= format.size()) {
      out += "%!(NOVERB)";
      break;
    }
    Spec spec;
    // Flags come first, so in %05d the 0 is taken as a flag and only the 5 as the width.
    for (; i < format.size(); ++i) {
      const char c = format[i];
      if (c == '-')
        spec.minus = true;
      else if (c == '+')
        spec.plus = true;
      else if (c == '0')
        spec.zero = true;
      else if (c == ' ')
        spec.space = true;
      else if (c == '#')
        spec.sharp = true;
      else
        break;
    }
    // Leaves its target alone when no digit follows: the width stays -1, and the precision in %.f
    // stays at the 0 set just before.
    auto number = [&](int& into) {
      if (i < format.size() && format[i] >= '0' && format[i] <= '9') {
        into = 0;
        while (i < format.size() && format[i] >= '0' && format[i] <= '9') {
          into = into * 10 + (format[i++] - '0');
        }
      }
    };
    number(spec.width);
    if (i < format.size() && format[i] == '.') {
      ++i;
      spec.precision = 0;
      number(spec.precision);
    }
    if (i >= format.size()) {
      out += "%!(NOVERB)";
      break;
    }
    // The verb is one code point.
    const DecodedRune verb = DecodeRune(format, i);
    std::string_view verb_text = format.substr(i, verb.size);
    i += verb.size;
    if (verb.rune == '%') {
      out += '%';
      continue;
    }
    // Verbs outside ASCII become ?, which no kind accepts, so they end in BadVerb.
    spec.verb = verb.rune < 0x80 ? static_cast<char>(verb.rune) : '?';
    if (next == args.end()) {
      out += "%!";
      out += verb_text;
      out += "(MISSING)";
      continue;
    }
    const FmtArg& arg = *next++;
    if (spec.verb == 'w') {
      if (arg.kind() != FmtArg::Kind::kError) {
        BadVerb(out, spec, arg);
        continue;
      }
      if (!arg.error()) {
        out += "%!w(<nil>)";
        continue;
      }
      // Only non-empty errors are gathered; SprintfArgs passes no list, and %w then just prints
      // the message.
      if (wrapped) wrapped->push_back(arg.error());
    }
    if (!FormatOne(out, spec, arg)) BadVerb(out, spec, arg);
  }
  if (next != args.end()) {
    out += "%!(EXTRA ";
    for (bool first = true; next != args.end(); ++next, first = false) {
      if (!first) out += ", ";
      out += TypeName(*next);
      out += '=';
      out += PlainValue(*next);
    }
    out += ')';
  }
  return out;
}

// Needs frac below 10 to the power of digits, or the padding count would wrap. The leading zeros
// keep the place value: frac 50 with digits 3 becomes 050, then .05.
void AppendFraction(std::string& out, std::uint64_t frac, int digits) {
  // frac has `digits` decimal places; trailing zeros are dropped, and the point with them.
  if (frac == 0) return;
  std::string text = std::to_string(frac);
  text.insert(0, static_cast<std::size_t>(digits) - text.size(), '0');
  while (!text.empty() && text.back() == '0') text.pop_back();
  out += '.';
  out += text;
}

}  // namespace

std::string SprintfArgs(std::string_view format, std::initializer_list<FmtArg> args) {
  return Format(format, args, nullptr);
}

// An error printed with %w becomes a cause, so Is() and As() find it through the new error; a
// format without %w wraps nothing.
Error ErrorfArgs(std::string_view format, std::initializer_list<FmtArg> args) {
  std::vector<Error> wrapped;
  std::string message = Format(format, args, &wrapped);
  return Error::Wrap(std::move(message), std::move(wrapped));
}

std::string FormatDuration(Duration d) {
  const std::int64_t ns = d.count();
  if (ns == 0) return "0s";
  const bool negative = ns < 0;
  const std::uint64_t u =
      negative ? 0 - static_cast<std::uint64_t>(ns) : static_cast<std::uint64_t>(ns);
  std::string out = negative ? "-" : "";
  // Below one second the largest fitting unit is used: 1500000 ns is split into 1 and 500000 and
  // prints as 1.5ms.
  if (u < 1'000'000'000ULL) {
    std::uint64_t scale;
    int digits;
    std::string_view unit;
    if (u < 1'000ULL) {
      scale = 1, digits = 0, unit = "ns";
    } else if (u < 1'000'000ULL) {
      scale = 1'000, digits = 3, unit = "µs";
    } else {
      scale = 1'000'000, digits = 6, unit = "ms";
    }
    out += std::to_string(u / scale);
    AppendFraction(out, u % scale, digits);
    out += unit;
    return out;
  }
  const std::uint64_t total_seconds = u / 1'000'000'000ULL;
  const std::uint64_t hours = total_seconds / 3600;
  const std::uint64_t minutes = (total_seconds / 60) % 60;
  const std::uint64_t seconds = total_seconds % 60;
  // Once a larger unit is shown, the smaller ones follow even when zero: an hour gives 1h0m0s, 90
  // seconds give 1m30s.
  if (hours > 0) out += std::to_string(hours) + "h";
  if (hours > 0 || minutes > 0) out += std::to_string(minutes) + "m";
  out += std::to_string(seconds);
  AppendFraction(out, u % 1'000'000'000ULL, 9);
  out += 's';
  return out;
}

std::string FormatFloat(double v) {
  // NaN and the infinities have no exponent in their text, which the parsing further down relies
  // on.
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  if (v == 0) return std::signbit(v) ? "-0" : "0";
  char buf[64];
  // Without a precision, to_chars gives the fewest digits that read back as the same double, so
  // 0.1 comes out as 1e-01.
  auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<std::size_t>(res.ptr - buf));
  const bool negative = sci[0] == '-';
  if (negative) sci.remove_prefix(1);
  const std::size_t e = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, e)) {
    if (c != '.') digits += c;
  }
  int exp = 0;
  // from_chars does not accept a leading plus, so it is skipped.
  std::from_chars(sci.data() + e + 1 + (sci[e + 1] == '+' ? 1 : 0), sci.data() + sci.size(), exp);
  std::string out = negative ? "-" : "";
  // exp is the power of ten of the first digit: 0.0001 (exp -4) and 123456 (exp 5) stay plain,
  // while 1234567 becomes 1.234567e+06.
  if (exp < -4 || exp >= 6) {
    out += digits[0];
    if (digits.size() > 1) {
      out += '.';
      out += digits.substr(1);
    }
    out += exp < 0 ? "e-" : "e+";
    const int mag = exp < 0 ? -exp : exp;
    if (mag < 10) out += '0';
    out += std::to_string(mag);
    return out;
  }
  if (exp < 0) {
    // 0.0015 has digits 15 and exp -3, so two zeros go between the point and the digits.
    out += "0.";
    out.append(static_cast<std::size_t>(-exp - 1), '0');
    out += digits;
    return out;
  }
  // An exp of 2 means three digits before the point: 150 has digits 15 and gets one zero appended,
  // while 12.5 has digits 125 and exp 1 and is split after 12.
  const std::size_t int_digits = static_cast<std::size_t>(exp) + 1;
  if (digits.size() <= int_digits) {
    out += digits;
    out.append(int_digits - digits.size(), '0');
  } else {
    out += digits.substr(0, int_digits);
    out += '.';
    out += digits.substr(int_digits);
  }
  return out;
}

}  // namespace korvalune::base
