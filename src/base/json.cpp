#include "base/json.h"

#include <fmt/format.h>

#include <iterator>
#include <unordered_map>
#include <vector>

#include "base/text.h"

namespace korvalune::base {
namespace {

constexpr char kHex[] = "0123456789abcdef";

// A string literal as Go writes it: '<', '>', '&', control characters and U+2028/U+2029
// escaped, every byte of invalid UTF-8 written as \ufffd, everything else as it is.
void AppendString(std::string& out, std::string_view s) {
  out += '"';
  for (std::size_t i = 0; i < s.size();) {
    const auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      switch (b) {
        case '"':
          out += "\\\"";
          break;
        case '\\':
          out += "\\\\";
          break;
        case '\b':
          out += "\\b";
          break;
        case '\f':
          out += "\\f";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        default:
          if (b < 0x20 || b == '<' || b == '>' || b == '&') {
            out += "\\u00";
            out += kHex[b >> 4];
            out += kHex[b & 0xF];
          } else {
            out += static_cast<char>(b);
          }
      }
      ++i;
      continue;
    }
    const DecodedRune r = DecodeRune(s, i);
    if (r.rune == kRuneError && r.size == 1) {
      out += "\\ufffd";
    } else if (r.rune == 0x2028 || r.rune == 0x2029) {
      out += r.rune == 0x2028 ? "\\u2028" : "\\u2029";
    } else {
      out.append(s.substr(i, r.size));
    }
    i += r.size;
  }
  out += '"';
}

void Indent(std::string& out, int indent, int depth) {
  if (indent < 0) return;
  out += '\n';
  out.append(static_cast<std::size_t>(indent) * static_cast<std::size_t>(depth), ' ');
}

// The layout of nlohmann's dump (which the number forms also come from), with Go's strings.
void Append(std::string& out, const Json& v, int indent, int depth) {
  switch (v.type()) {
    case Json::value_t::object: {
      if (v.empty()) {
        out += "{}";
        return;
      }
      out += '{';
      bool first = true;
      for (auto it = v.begin(); it != v.end(); ++it) {
        if (!first) out += ',';
        first = false;
        Indent(out, indent, depth + 1);
        AppendString(out, it.key());
        out += indent < 0 ? ":" : ": ";
        Append(out, it.value(), indent, depth + 1);
      }
      Indent(out, indent, depth);
      out += '}';
      return;
    }
    case Json::value_t::array: {
      if (v.empty()) {
        out += "[]";
        return;
      }
      out += '[';
      bool first = true;
      for (const Json& e : v) {
        if (!first) out += ',';
        first = false;
        Indent(out, indent, depth + 1);
        Append(out, e, indent, depth + 1);
      }
      Indent(out, indent, depth);
      out += ']';
      return;
    }
    case Json::value_t::string:
      AppendString(out, v.get_ref<const std::string&>());
      return;
    case Json::value_t::number_integer:
      fmt::format_to(std::back_inserter(out), "{}", v.get<Json::number_integer_t>());
      return;
    case Json::value_t::number_unsigned:
      fmt::format_to(std::back_inserter(out), "{}", v.get<Json::number_unsigned_t>());
      return;
    default:
      out += v.dump(-1, ' ', false, Json::error_handler_t::replace);
  }
}

// Go's decoder reads invalid UTF-8 inside strings, and a \u escape of half a surrogate pair,
// as U+FFFD; the parser refuses both. The text with those rewritten, or nothing when it needs
// no change (the usual case, which then costs no copy).
std::optional<std::string> GoReadableText(std::string_view s) {
  std::string out;
  bool changed = false;
  auto hex_quad = [&](std::size_t at, char32_t& v) {
    if (at + 4 > s.size()) return false;
    v = 0;
    for (std::size_t k = at; k < at + 4; ++k) {
      const char c = s[k];
      int d = 0;
      if (c >= '0' && c <= '9') {
        d = c - '0';
      } else if (c >= 'a' && c <= 'f') {
        d = c - 'a' + 10;
      } else if (c >= 'A' && c <= 'F') {
        d = c - 'A' + 10;
      } else {
        return false;
      }
      v = v * 16 + static_cast<char32_t>(d);
    }
    return true;
  };
  std::size_t copied = 0;  // s[copied, i) is still to be appended to out
  auto replace = [&](std::size_t at, std::size_t len, std::string_view with) {
    if (!changed) out.reserve(s.size() + 16);
    changed = true;
    out.append(s.substr(copied, at - copied));
    out.append(with);
    copied = at + len;
  };
  for (std::size_t i = 0; i < s.size();) {
    const auto b = static_cast<unsigned char>(s[i]);
    if (b == '\\' && i + 1 < s.size()) {
      char32_t hi = 0, lo = 0;
      if (s[i + 1] == 'u' && hex_quad(i + 2, hi) && hi >= 0xD800 && hi <= 0xDFFF) {
        const bool pair = hi <= 0xDBFF && s.substr(i + 6, 2) == "\\u" && hex_quad(i + 8, lo) &&
                          lo >= 0xDC00 && lo <= 0xDFFF;
        if (!pair) replace(i, 6, "\\ufffd");
        i += pair ? 12 : 6;
      } else {
        i += 2;  // the escaped character is never the start of another escape
      }
      continue;
    }
    if (b < 0x80) {
      ++i;
      continue;
    }
    const DecodedRune r = DecodeRune(s, i);
    if (r.rune == kRuneError && r.size == 1) replace(i, 1, "\xEF\xBF\xBD");
    i += r.size;
  }
  if (!changed) return std::nullopt;
  out.append(s.substr(copied));
  return out;
}

// Longest token quoted in a decoding error.
constexpr std::size_t kMaxQuotedToken = 64;

// Builds the document. A member that appears again is read over the earlier one: an object
// member by member (so a repeated section keeps the settings it does not repeat), any other
// value replaces it.
class Builder {
 public:
  explicit Builder(Json& root) : root_(root) {}

  bool null() { return Put(nullptr); }
  bool boolean(bool v) { return Put(v); }
  bool number_integer(Json::number_integer_t v) { return Put(v); }
  bool number_unsigned(Json::number_unsigned_t v) { return Put(v); }
  bool number_float(Json::number_float_t v, const std::string&) { return Put(v); }
  bool string(std::string& v) { return Put(std::move(v)); }
  bool binary(Json::binary_t& v) { return Put(Json::binary(std::move(v))); }

  bool start_object(std::size_t) {
    Json* slot = Slot();
    if (!(pending_existing_ && slot->is_object())) *slot = Json::object();
    stack_.push_back({slot, {}});
    return true;
  }
  bool end_object() {
    stack_.pop_back();
    return true;
  }
  bool start_array(std::size_t) {
    Json* slot = Slot();
    *slot = Json::array();
    stack_.push_back({slot, {}});
    return true;
  }
  bool end_array() {
    stack_.pop_back();
    return true;
  }

  bool key(std::string& k) {
    Frame& f = stack_.back();
    // The members as the vector they are: positions and appends without the map's own lookup,
    // which is linear in the member count.
    auto& members = static_cast<Members&>(f.value->get_ref<Json::object_t&>());
    std::size_t at = Find(f, members, k);
    pending_existing_ = at != members.size();
    if (!pending_existing_) {
      members.emplace_back(k, nullptr);
      if (!f.index.empty()) f.index.emplace(k, at);
    }
    pending_ = &members[at].second;
    return true;
  }

  template <class Exception>
  bool parse_error(std::size_t, const std::string& token, const Exception& e) {
    std::string message = e.what();
    // The message quotes the whole last token, which may be most of the input.
    if (token.size() > kMaxQuotedToken) {
      if (const std::size_t at = message.rfind(token); at != std::string::npos) {
        std::size_t cut = kMaxQuotedToken;
        while (cut > 0 && (static_cast<unsigned char>(token[cut]) & 0xC0) == 0x80) --cut;
        message.replace(at, token.size(),
                        fmt::format("{}…({} bytes)", token.substr(0, cut), token.size()));
      }
    }
    error_ = std::move(message);
    return false;
  }

  const std::string& Err() const { return error_; }

 private:
  struct Frame {
    Json* value;
    // Key to position, built once an object is wide enough for a scan to cost.
    std::unordered_map<std::string, std::size_t> index;
  };
  using Members = Json::object_t::Container;
  static constexpr std::size_t kScanLimit = 16;

  static std::size_t Find(Frame& f, const Members& members, const std::string& k) {
    if (f.index.empty() && members.size() > kScanLimit) {
      f.index.reserve(members.size() * 2);
      for (std::size_t i = 0; i < members.size(); ++i) f.index.emplace(members[i].first, i);
    }
    if (!f.index.empty()) {
      auto it = f.index.find(k);
      return it == f.index.end() ? members.size() : it->second;
    }
    for (std::size_t i = 0; i < members.size(); ++i) {
      if (members[i].first == k) return i;
    }
    return members.size();
  }

  // Where the next value goes: the root, the end of the open array or the member just keyed.
  Json* Slot() {
    if (stack_.empty()) return &root_;
    Json* top = stack_.back().value;
    if (top->is_array()) {
      pending_existing_ = false;
      top->get_ref<Json::array_t&>().emplace_back();
      return &top->back();
    }
    return pending_;
  }

  template <class T>
  bool Put(T&& v) {
    *Slot() = Json(std::forward<T>(v));
    return true;
  }

  Json& root_;
  std::vector<Frame> stack_;
  Json* pending_ = nullptr;
  bool pending_existing_ = false;
  std::string error_;
};

}  // namespace

std::string EncodeJSON(const Json& v, int indent) {
  std::string out;
  Append(out, v, indent, 0);
  return out;
}

Result<Json> DecodeJSON(std::string_view text) {
  // The parser takes a NUL byte for the end of the input and would drop what follows it.
  if (const std::size_t at = text.find('\0'); at != std::string_view::npos) {
    return std::unexpected(
        Error(fmt::format("invalid JSON: invalid character '\\x00' at offset {}", at)));
  }
  const std::optional<std::string> rewritten = GoReadableText(text);
  const std::string_view input = rewritten ? std::string_view(*rewritten) : text;
  Json root;
  Builder builder(root);
  try {
    if (!Json::sax_parse(input.begin(), input.end(), &builder)) {
      return std::unexpected(Error("invalid JSON: " + builder.Err()));
    }
  } catch (const Json::exception& e) {
    return std::unexpected(Error(fmt::format("invalid JSON: {}", e.what())));
  }
  return root;
}

std::string JsonString(const Json& obj, std::string_view key, std::string fallback) {
  if (!obj.is_object()) return fallback;
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_string()) return fallback;
  return it->get<std::string>();
}

bool JsonBool(const Json& obj, std::string_view key, bool fallback) {
  if (!obj.is_object()) return fallback;
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_boolean()) return fallback;
  return it->get<bool>();
}

std::int64_t JsonInt(const Json& obj, std::string_view key, std::int64_t fallback) {
  if (!obj.is_object()) return fallback;
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_number_integer()) return fallback;
  return it->get<std::int64_t>();
}

}  // namespace korvalune::base
