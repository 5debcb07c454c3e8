#include "log/redact.h"

#include <re2/re2.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <vector>

#include "base/format.h"
#include "base/mutex.h"
#include "base/text.h"
#include "log/pattern_replace.h"

namespace korvalune::log {
namespace {

// ---- Held values ----

using SecretList = std::vector<std::string>;

struct HeldSecrets {
  base::Mutex mu;
  // Longest first, so that a secret holding another is replaced whole. Replaced, never
  // changed: a reader keeps the list it took.
  std::shared_ptr<const SecretList> values KORVALUNE_GUARDED_BY(mu) =
      std::make_shared<const SecretList>();
};

HeldSecrets& Held() {
  static auto* held = new HeldSecrets;  // never destroyed: lines are written until the very end
  return *held;
}

std::shared_ptr<const SecretList> HeldSnapshot() {
  HeldSecrets& h = Held();
  base::MutexLock lock(h.mu);
  return h.values;
}

// ---- Shapes ----

// The rules match bytes: a text may hold bytes that are not UTF-8, and a secret after such a
// byte must be masked all the same. \b and \s are ASCII.
RE2::Options ByteOptions() {
  RE2::Options o;
  o.set_encoding(RE2::Options::EncodingLatin1);
  return o;
}

struct Rule {
  Rule(const char* pattern, const char* rewrite) : re(pattern, ByteOptions()), rewrite(rewrite) {}
  RE2 re;
  std::string rewrite;  // RE2's \N form
};

// Applied in order, each on the result of the one before.
const std::vector<std::unique_ptr<Rule>>& ShapeRules() {
  static const auto* rules = [] {
    auto* v = new std::vector<std::unique_ptr<Rule>>();
    auto add = [&](const char* pattern, const char* rewrite) {
      v->push_back(std::make_unique<Rule>(pattern, rewrite));
    };
    // User information in a URL (proxies included): scheme://user:password@host.
    add(R"((?i)\b([a-z][a-z0-9+.-]*://)[^\s/?#@"'<>\\]+@)", R"(\1[REDACTED]@)");
    // Credentials in a query: ?code=, &key=, ?auth=, ?access_token=, ...
    add(R"((?i)([?&;](?:code|key|api[_-]?key|auth|token|access[_-]?token|refresh[_-]?token|id[_-]?token|client[_-]?secret|secret|password|passwd|pwd|sig|signature|session|sessionid|jwt)=)[^&#\s"'<>\\]+)",
        R"(\1[REDACTED])");
    // Authorization headers of any scheme, and bearer tokens anywhere.
    add(R"((?i)\b((?:proxy-)?authorization\s*:\s*(?:bearer|basic|digest|token|negotiate))\s+[A-Za-z0-9._~+/=:-]+)",
        R"(\1 [REDACTED])");
    add(R"((?i)\b(bearer)\s+[A-Za-z0-9._~+/=-]{12,})", R"(\1 [REDACTED])");
    // Cookies: the whole header value.
    add(R"((?i)\b((?:set-)?cookie\s*:)[ \t]*[^\r\n"\\]+)", R"(\1 [REDACTED])");
    // Private key blocks, to their end or the end of the line.
    add(R"(-----BEGIN [A-Z ]*PRIVATE KEY-----(?:.*?-----END [A-Z ]*PRIVATE KEY-----|[^\n]*))",
        "[REDACTED]");
    return v;
  }();
  return *rules;
}

// Values in the shape of a key or a token, wherever they stand: API keys (sk-, sk-proj-,
// sk-ant-...), access keys and tokens of the large hosts, and JSON web tokens.
const std::vector<std::unique_ptr<Rule>>& BareRules() {
  static const auto* rules = [] {
    auto* v = new std::vector<std::unique_ptr<Rule>>();
    auto add = [&](const char* pattern) {
      v->push_back(std::make_unique<Rule>(pattern, "[REDACTED]"));
    };
    add(R"(\bsk-[A-Za-z0-9_-]{16,})");
    // An AWS key id with its secret access key (40 characters) later on the same line, then
    // any key id alone.
    v->push_back(std::make_unique<Rule>(
        R"(\b(?:AKIA|ASIA)[0-9A-Z]{16}\b([^\n]*?[^A-Za-z0-9/+\n])[A-Za-z0-9/+]{40}([^A-Za-z0-9/+=]|$))",
        R"([REDACTED]\1[REDACTED]\2)"));
    add(R"(\b(?:AKIA|ASIA)[0-9A-Z]{16}\b)");
    add(R"(\bgh[pousr]_[A-Za-z0-9]{30,})");
    add(R"(\bgithub_pat_[A-Za-z0-9_]{30,})");
    add(R"(\bxox[abprs]-[A-Za-z0-9-]{10,})");
    add(R"(\bAIza[0-9A-Za-z_-]{30,})");
    add(R"(\beyJ[A-Za-z0-9_-]{4,}\.[A-Za-z0-9_-]{4,}\.[A-Za-z0-9_-]*)");
    return v;
  }();
  return *rules;
}

// Credentials by name. The name may carry a word prefix (access_token, OPENAI_API_KEY,
// AccessToken, aws_secret_access_key), may be a JSON member name, quoted or escaped (\"token\"),
// and a quoted value is masked up to its closing quote.
const RE2& CredentialRule() {
  static const RE2 re(
      R"((?i)\b([A-Za-z0-9_-]*?(?:token|api[_-]?key|stt[_-]?key|sttApiKey|replacementKey|access[_-]?key|secret[_-]?key|private[_-]?key|client[_-]?secret|secret|password|passwd|passphrase|pwd))\b(\\?["']?\s*[:=]\s*)(\\"[^"]*\\"|"[^"]*"|'[^']*'|["']?[^\s"',}\\]+["']?))",
      ByteOptions());
  return re;
}

// The value masked, keeping the quotes (plain or escaped) around it.
std::string MaskValue(std::string_view value) {
  std::string_view open, close;
  if (value.size() >= 4 && value.starts_with("\\\"") && value.ends_with("\\\"")) {
    open = close = value.substr(0, 2);
  } else {
    if (!value.empty() && IsQuote(value.front())) open = value.substr(0, 1);
    if (value.size() >= 2 && IsQuote(value.back())) close = value.substr(value.size() - 1);
  }
  std::string out(open);
  out += kRedacted;
  out += close;
  return out;
}

// Drops a tail of text that is the start (4 bytes or more) of a held secret: what a cut left
// of it.
void DropSecretStart(std::string& text, const SecretList& secrets) {
  for (const std::string& s : secrets) {
    for (std::size_t k = std::min(s.size() - 1, text.size()); k >= 4; --k) {
      if (std::string_view(text).ends_with(std::string_view(s).substr(0, k))) {
        text.resize(text.size() - k);
        break;
      }
    }
  }
}

}  // namespace

void HoldSecret(std::string_view value) {
  const std::string_view v = base::TrimSpace(value);
  if (v.size() < kMinSecretBytes) return;
  HeldSecrets& h = Held();
  base::MutexLock lock(h.mu);
  if (std::find(h.values->begin(), h.values->end(), v) != h.values->end()) return;
  auto next = std::make_shared<SecretList>(*h.values);
  // Before the first shorter one: the list stays longest first.
  next->emplace(std::find_if(next->begin(), next->end(),
                             [&](const std::string& s) { return s.size() < v.size(); }),
                v);
  h.values = std::move(next);
}

bool HeldSecretIn(std::string_view text) {
  const std::shared_ptr<const SecretList> secrets = HeldSnapshot();
  return std::any_of(secrets->begin(), secrets->end(),
                     [&](const std::string& s) { return text.find(s) != std::string_view::npos; });
}

std::string RedactHeldSecrets(std::string_view text) {
  const std::shared_ptr<const SecretList> secrets = HeldSnapshot();
  std::string out(text);
  for (const std::string& s : *secrets) {
    for (std::size_t at = out.find(s); at != std::string::npos;
         at = out.find(s, at + kRedacted.size())) {
      out.replace(at, s.size(), kRedacted);
    }
  }
  return out;
}

std::string RedactCredentials(std::string_view text) {
  std::string s = RedactHeldSecrets(text);
  for (const auto& rule : ShapeRules()) RE2::GlobalReplace(&s, rule->re, rule->rewrite);
  s = ReplaceEach(s, CredentialRule(), [](const re2::StringPiece* g) {
    return std::string(g[1]) + std::string(g[2]) +
           MaskValue(std::string_view(g[3].data(), g[3].size()));
  });
  for (const auto& rule : BareRules()) RE2::GlobalReplace(&s, rule->re, rule->rewrite);
  return s;
}

std::string QuotedPeerText(std::string_view body, std::size_t total,
                           std::optional<std::size_t> read_limit) {
  total = std::max(total, body.size());
  // Only the start can be shown: a window well past the cap is redacted, so that a secret
  // across the cap is seen whole.
  constexpr std::size_t kWindow = 16 * kMaxQuotedPeerBytes;
  std::string red = RedactCredentials(body.substr(0, std::min(body.size(), kWindow)));
  if (red.size() <= kMaxQuotedPeerBytes && total == body.size() && body.size() <= kWindow &&
      !read_limit) {
    return red;
  }
  std::size_t cut = 0;
  while (cut < red.size()) {
    const std::size_t next = cut + std::max<std::size_t>(base::DecodeRune(red, cut).size, 1);
    if (next > kMaxQuotedPeerBytes) break;
    cut = next;
  }
  red.resize(cut);
  DropSecretStart(red, *HeldSnapshot());
  if (read_limit) return red + base::Sprintf("...(超过 %d 字节)", *read_limit);
  return red + base::Sprintf("...(共 %d 字节)", total);
}

std::string ReplaceEach(std::string_view text, const RE2& re,
                        const std::function<std::string(const re2::StringPiece*)>& fn) {
  re2::StringPiece groups[4];
  std::string out;
  size_t pos = 0;
  while (pos <= text.size() && re.Match(text, pos, text.size(), RE2::UNANCHORED, groups, 4)) {
    const size_t start = groups[0].data() - text.data();
    const size_t end = start + groups[0].size();
    out.append(text.substr(pos, start - pos));
    out += fn(groups);
    if (end == start) {  // never loop on an empty match
      if (end < text.size()) out += text[end];
      pos = end + 1;
    } else {
      pos = end;
    }
  }
  if (pos < text.size()) out.append(text.substr(pos));
  return out;
}

}  // namespace korvalune::log
