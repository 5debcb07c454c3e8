/*
 * Writes a Python script, its JSON plan and an empty record into one folder, so a test can start a
 * child that answers as planned. The child finds the plan and the record through the two variables
 * that Env adds and fails at once without them. It runs the startup actions, then copies each
 * input line to the record before acting on it, picking the action list by method and by how many
 * calls of that method came before.
 */
#include "support/fake_codex.h"

#include <sys/stat.h>

#include <fstream>
#include <sstream>

#include "base/process.h"

namespace korvalune::test {
namespace {

// The system interpreter by its path, as the other test programs: a PATH lookup may find a
// version manager's shim, which takes seconds to start on a busy machine.
constexpr const char* kScript = R"PY(#!/usr/bin/python3
import json, os, signal, subprocess, sys, time

plan = json.load(open(os.environ["FAKE_CODEX_PLAN"]))
if plan.get("ignore_term"):
    signal.signal(signal.SIGTERM, signal.SIG_IGN)  # the helper below inherits it
if plan.get("helper"):
    subprocess.Popen(["sleep", "600"], stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                     stderr=subprocess.DEVNULL)
record = open(os.environ["FAKE_CODEX_LOG"], "a", buffering=1)
counts = {}

def subst_text(text, req):
    params = req.get("params") or {}
    for key, value in (("$id", req.get("id")), ("$threadId", params.get("threadId")),
                       ("$turnId", params.get("turnId") or params.get("expectedTurnId"))):
        if value is not None and key in text:
            if text == key:
                return value
            text = text.replace(key, json.dumps(value) if key == "$id" else str(value))
    return text

def subst(v, req):
    if isinstance(v, str):
        return subst_text(v, req)
    if isinstance(v, list):
        return [subst(x, req) for x in v]
    if isinstance(v, dict):
        return {k: subst(x, req) for k, x in v.items()}
    return v

def write(text):
    sys.stdout.write(text)
    sys.stdout.flush()

def run(actions, req):
    # The keys of one action take effect in this order.
    for a in actions:
        if "await" in a:
            # Bounded, so a test that never lets go does not leave the child behind for ever.
            for _ in range(6000):
                if os.path.exists(a["await"]):
                    break
                time.sleep(0.01)
        if "sleep" in a:
            time.sleep(a["sleep"])
        if "raw" in a:
            write(subst_text(a["raw"], req) if "$" in a["raw"] else a["raw"])
        if "send" in a:
            write(json.dumps(subst(a["send"], req), ensure_ascii=False) + "\n")
        for key in ("result", "error"):
            if key in a:
                write(json.dumps({"id": req.get("id"), key: subst(a[key], req)}, ensure_ascii=False) + "\n")
        if "exit" in a:
            sys.stdout.flush()
            os._exit(a["exit"])

run(plan.get("startup", []), {})
for line in sys.stdin:
    record.write(line)
    try:
        msg = json.loads(line)
    except ValueError:
        continue
    method = msg.get("method")
    if method is None:
        continue
    rules = plan.get("on", {}).get(method)
    n = counts.get(method, 0)
    counts[method] = n + 1
    if rules is None:
        if "id" in msg:
            write(json.dumps({"id": msg["id"], "result": {}}) + "\n")
        continue
    run(rules[min(n, len(rules) - 1)], msg)

if plan.get("ignore_eof"):
    while True:
        time.sleep(1)
sys.exit(plan.get("exit_code", 0))
)PY";

}  // namespace

// The child loads the plan once, at its start. With two lists for a method, its third call has n =
// 2 and runs rules[min(2, 1)], the second list again.
FakeCodex::FakeCodex(const std::filesystem::path& dir, const base::Json& plan)
    : exe_((dir / "fake-codex").string()), plan_(dir / "plan.json"), log_(dir / "received.log") {
  // Each temporary stream closes at the end of its statement, so the script is complete on disk
  // before it becomes executable.
  std::ofstream(exe_) << kScript;
  ::chmod(exe_.c_str(), 0755);
  std::ofstream(plan_) << base::EncodeJSON(plan);
  // Creates the record, or empties one already in the folder: the child opens it for appending and
  // would add to the old lines.
  std::ofstream(log_).flush();
}

std::vector<std::string> FakeCodex::Env() const {
  std::vector<std::string> env = base::CurrentEnv();
  env.push_back("FAKE_CODEX_PLAN=" + plan_.string());
  env.push_back("FAKE_CODEX_LOG=" + log_.string());
  return env;
}

// Reads the whole file anew at each call. The child's record is line-buffered, so a line ending in
// a newline is in the file before its actions run; a test that has seen the answer also finds the
// request.
std::vector<std::string> FakeCodex::ReceivedLines() const {
  std::vector<std::string> out;
  std::ifstream in(log_);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

std::vector<base::Json> FakeCodex::Received() const {
  std::vector<base::Json> out;
  for (const std::string& line : ReceivedLines()) {
    auto v = base::DecodeJSON(line);
    // An undecodable line keeps its place, so the order and count stay those of the lines read.
    out.push_back(v ? *v : base::Json(line));
  }
  return out;
}

}  // namespace korvalune::test
