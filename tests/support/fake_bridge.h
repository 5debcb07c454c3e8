// A companion bridge on 127.0.0.1 (an ephemeral port) for tests: health, show-window and
// realtime-credential routes with settable answers, and chat completions played from a queue
// of scripted replies (streamed in pieces, held open, cut off). It checks the bearer token
// (a wrong or missing one is answered 401) and records every request.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace korvalune::test {

struct BridgeRecord {
  std::string method;
  std::string target;
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;
};

struct ChatReply {
  int status = 200;
  std::string content_type = "text/event-stream";
  // Written one after another, each sent on its own.
  std::vector<std::string> pieces;
  // After the pieces: keep the reply open until the client leaves.
  bool hold_open = false;
  // After the pieces: drop the connection in the middle of the reply.
  bool cut_off = false;
  // Runs on the server's thread before the reply starts: a test holds the reply there until it
  // has acted.
  std::function<void()> before = {};
};

class FakeBridge {
 public:
  explicit FakeBridge(std::string token = "bridge-token");
  ~FakeBridge();
  FakeBridge(const FakeBridge&) = delete;
  FakeBridge& operator=(const FakeBridge&) = delete;

  std::string Base() const;          // "http://127.0.0.1:<port>"
  std::string ChatEndpoint() const;  // Base() + "/v1/chat/completions"
  const std::string& Token() const { return token_; }

  void SetHealthStatus(int status);
  // Health requests get no answer until the client gives up.
  void SetHealthHangs(bool hangs);
  void SetShowStatus(int status);
  void SetCredentialsReply(int status, std::string body);
  // Chat requests take the replies in order; with none left they get 500.
  void QueueChatReply(ChatReply reply);

  std::vector<BridgeRecord> Requests() const;
  // Blocks until n requests arrived.
  void WaitForRequests(std::size_t n) const;

 private:
  struct State;
  std::string token_;
  std::shared_ptr<State> state_;
};

// "data: <data>\n\n"
std::string SSEEventText(std::string_view data, std::string_view event = {});
// A chat-completions chunk whose first choice carries content.
std::string ContentChunk(std::string_view content);
// The text cut into one-byte pieces (a slow sender).
std::vector<std::string> OneBytePieces(std::string_view text);

}  // namespace korvalune::test
