// A scripted stand-in for the Codex command-line agent in app-server mode: a short Python
// program that answers line-delimited JSON requests as a plan says, and records every line it
// reads.
//
// The plan is a JSON object:
//   "startup": actions run before the first line is read;
//   "on": {method: [actions for the 1st call, for the 2nd, ...]} (the last list repeats);
//          a request without a rule is answered {"id": id, "result": {}};
//   "ignore_eof": true keeps the child alive after its input ends; "exit_code" ends it so;
//   "ignore_term": true makes it (and its helper) ignore SIGTERM; "helper": true starts a
//   `sleep 600` in its process group.
// Actions: {"result": v} and {"error": v} answer the request; {"send": obj} writes obj;
// {"raw": text} writes text as it is; {"await": path} waits until that file exists (a minute at
// most); {"sleep": seconds}; {"exit": code}. One action may hold several keys: they act in the
// order await, sleep, raw, send, result/error, exit.
// In "send", "result" and "raw", the texts "$id", "$threadId" and "$turnId" stand for the
// request's id and its params' threadId and turnId (or expectedTurnId).
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "base/json.h"

namespace korvalune::test {

class FakeCodex {
 public:
  FakeCodex(const std::filesystem::path& dir, const base::Json& plan);

  // The program to start (a script with a #! line).
  const std::string& Executable() const { return exe_; }
  // This process's environment plus the plan's and the record's locations.
  std::vector<std::string> Env() const;
  // Every line the child read so far, decoded (undecodable lines as JSON strings).
  std::vector<base::Json> Received() const;
  std::vector<std::string> ReceivedLines() const;

 private:
  std::string exe_;
  std::filesystem::path plan_;
  std::filesystem::path log_;
};

}  // namespace korvalune::test
