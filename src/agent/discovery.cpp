/*
 * Looks for each discoverable command-line agent on PATH and then among known install paths, and
 * adds the companion when its bridge is found. The same install roots serve the search for a node
 * interpreter, whose directories are put in front of a child's PATH. The environment for
 * command-line agents is made by enriching this process's own and then removing two tokens. No
 * results are kept here between calls.
 */
#include "agent/discovery.h"

#include <glob.h>
#include <string.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>

#include "agent/bridge.h"
#include "agentcatalog/catalog.h"
#include "base/process.h"
#include "config/paths.h"

namespace korvalune::agent {
namespace {

// lstat looks at the entry itself, so a symbolic link counts whatever it points to.
bool Exists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

// Joins with single separators: "a/" + "/b" is "a/b".
std::string Join(std::string_view dir, std::string_view rest) {
  // A dir of "/" is trimmed to nothing and gets its slash back below, so paths under the root come
  // out right.
  std::string out(dir);
  while (!out.empty() && out.back() == '/') out.pop_back();
  while (!rest.empty() && rest.front() == '/') rest.remove_prefix(1);
  out += '/';
  out += rest;
  return out;
}

// Matches of a pattern, the newest version first: version numbers compare as numbers, so
// v20.1.0 comes before v9.11.2.
std::vector<std::string> GlobNewestFirst(const std::string& pattern) {
  std::vector<std::string> out;
  glob_t g{};
  // No match is a non-zero result too and gives an empty list. glob's own sorting is turned off
  // because the list is sorted below.
  if (::glob(pattern.c_str(), GLOB_NOSORT, nullptr, &g) == 0) {
    for (size_t i = 0; i < g.gl_pathc; ++i) out.emplace_back(g.gl_pathv[i]);
  }
  ::globfree(&g);
  // Whole paths are compared. Matches of one pattern share the text before the version directory,
  // so the version decides; > 0 puts the higher one first.
  std::sort(out.begin(), out.end(), [](const std::string& a, const std::string& b) {
    return ::strverscmp(a.c_str(), b.c_str()) > 0;
  });
  return out;
}

std::string Dir(const std::string& path) { return path.substr(0, path.rfind('/')); }

}  // namespace

InstallRoots InstallRoots::Current() {
  InstallRoots r;
  if (auto home = config::UserHomeHook()) r.home = home->string();
  return r;
}

// The fixed paths are listed without a look at the disk, which is left to FindBinary. Only the
// version patterns and the application bundles are checked here.
std::vector<std::string> CandidatePaths(std::string_view name, const InstallRoots& roots) {
  std::string n(name);
  const std::string& sys = roots.system;
  std::vector<std::string> out = {sys + "/opt/homebrew/bin/" + n, sys + "/usr/local/bin/" + n};
  if (const std::string& h = roots.home; !h.empty()) {
    out.push_back(Join(h, ".local/bin/" + n));
    out.push_back(Join(h, ".volta/bin/" + n));
    out.push_back(Join(h, ".nodebrew/current/bin/" + n));
    for (const char* pattern :
         {".nvm/versions/node/*/bin/", ".fnm/node-versions/*/installation/bin/",
          "Library/Application Support/fnm/node-versions/*/installation/bin/"}) {
      for (std::string& m : GlobNewestFirst(Join(h, pattern + n))) out.push_back(std::move(m));
    }
  }
  // A bundle is looked for under the name as given and with its first letter in upper case: "foo"
  // tries foo.app and Foo.app.
  std::vector<std::string> variants = {n};
  if (!n.empty()) {
    std::string upper = n;
    upper[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(upper[0])));
    variants.push_back(upper);
  }
  for (const std::string& v : variants) {
    std::string app = sys + "/Applications/" + v + ".app";
    if (!Exists(app)) continue;
    out.push_back(Join(app, "Contents/MacOS/" + n));
    out.push_back(Join(app, "Contents/MacOS/" + v));
    out.push_back(Join(app, "Contents/Resources/app/bin/" + n));
  }
  return out;
}

base::Result<std::string> FindBinary(std::string_view name, const InstallRoots& roots) {
  const char* path = std::getenv("PATH");
  // A name with a slash is a path already, so the search path is not consulted for it.
  if (name.find('/') == std::string_view::npos) {
    if (auto found = base::LookPath(name, path ? path : "")) return found;
  }
  for (std::string& c : CandidatePaths(name, roots)) {
    if (Exists(c)) return c;
  }
  // Wraps the not-found error so that callers can test for that cause and not for the text.
  return std::unexpected(
      base::Error::Wrap("executable file not found in $PATH", {base::ErrExecNotFound()}));
}

base::Result<std::string> FindBinary(std::string_view name) {
  return FindBinary(name, InstallRoots::Current());
}

// Gives at most four directories in this order: one system directory, volta, the newest nvm
// version, the newest fnm version.
std::vector<std::string> ExtraPaths(const InstallRoots& roots) {
  std::vector<std::string> out;
  for (const char* dir : {"/opt/homebrew/bin", "/usr/local/bin"}) {
    std::string d = roots.system + dir;
    if (Exists(d + "/node")) {
      out.push_back(d);
      // The first system directory that has node is enough; the second is not added as well.
      break;
    }
  }
  const std::string& h = roots.home;
  if (h.empty()) return out;
  if (std::string volta = Join(h, ".volta/bin"); Exists(volta + "/node")) out.push_back(volta);
  if (auto nvm = GlobNewestFirst(Join(h, ".nvm/versions/node/*/bin/node")); !nvm.empty()) {
    out.push_back(Dir(nvm.front()));
  }
  auto fnm = GlobNewestFirst(Join(h, ".fnm/node-versions/*/installation/bin/node"));
  // The second fnm location is tried only when the first has no version with node.
  if (fnm.empty()) {
    fnm = GlobNewestFirst(
        Join(h, "Library/Application Support/fnm/node-versions/*/installation/bin/node"));
  }
  if (!fnm.empty()) out.push_back(Dir(fnm.front()));
  return out;
}

std::vector<std::string> EnrichPath(std::vector<std::string> env,
                                    const std::vector<std::string>& extra) {
  if (extra.empty()) return env;
  for (std::string& kv : env) {
    if (!kv.starts_with("PATH=")) continue;
    std::string joined;
    // Each directory brings its own colon: extra {"/a", "/b"} and PATH=/bin give PATH=/a:/b:/bin.
    // The 5 below is the length of "PATH=".
    for (const std::string& d : extra) joined += d + ":";
    kv = "PATH=" + joined + kv.substr(5);
    break;
  }
  return env;
}

std::vector<std::string> EnrichedEnv() {
  return EnrichPath(base::CurrentEnv(), ExtraPaths(InstallRoots::Current()));
}

std::vector<std::string> WithoutSecrets(std::vector<std::string> env) {
  // The "=" belongs to the match, so a variable whose name merely begins the same way is kept.
  // Repeated entries are all removed.
  std::erase_if(env, [](const std::string& kv) {
    return kv.starts_with("KORVALUNE_RUNTIME_TOKEN=") || kv.starts_with("MAVLIN_BRIDGE_TOKEN=");
  });
  return env;
}

std::vector<std::string> CommandLineAgentEnv() { return WithoutSecrets(EnrichedEnv()); }

std::vector<AgentInfo> Discover() {
  std::vector<AgentInfo> out;
  InstallRoots roots = InstallRoots::Current();
  for (const agentcatalog::Definition& def : agentcatalog::Discoverable()) {
    auto path = FindBinary(def.binary, roots);
    // An agent that is not installed is left out and is no error.
    if (!path) continue;
    AgentInfo info;
    info.name = std::string(def.name);
    info.type = "cli";
    info.command = *path;
    out.push_back(std::move(info));
  }
  if (auto ep = FindMavlinEndpoint(); ep && !ep->endpoint.empty()) {
    AgentInfo info;
    info.name = "mavlin";
    info.type = "http";
    info.endpoint = ep->endpoint;
    // The returned list carries the bridge token, so it must not be logged as a whole.
    info.api_key = ep->token;
    out.push_back(std::move(info));
  }
  return out;
}

}  // namespace korvalune::agent
