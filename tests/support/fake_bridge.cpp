/*
 * Answers HTTP requests from settings and scripted chat replies that a test changes through the
 * setters. Both sides meet in State under its mutex: the handler checks the bearer token, picks a
 * route by method and target, and takes out what it needs before any long wait. A chat reply has
 * to be queued before the client asks, as an empty queue is answered with 500 at once. The helpers
 * at the end build stream text for such replies.
 */
#include "support/fake_bridge.h"

#include <chrono>
#include <deque>

#include "base/json.h"
#include "base/mutex.h"
#include "base/text.h"
#include "support/http_test_server.h"

namespace korvalune::test {

namespace {
// How long a held reply waits for the client at most: a hang guard, never reached by a
// passing test.
constexpr auto kHoldGuard = std::chrono::seconds(10);
}  // namespace

struct FakeBridge::State {
  mutable base::Mutex mu;
  int health_status KORVALUNE_GUARDED_BY(mu) = 200;
  bool health_hangs KORVALUNE_GUARDED_BY(mu) = false;
  int show_status KORVALUNE_GUARDED_BY(mu) = 200;
  int credentials_status KORVALUNE_GUARDED_BY(mu) = 200;
  std::string credentials_body KORVALUNE_GUARDED_BY(mu) =
      R"({"accessToken":"a","tenantId":"t","streamUrl":"wss://s"})";
  std::deque<ChatReply> chat KORVALUNE_GUARDED_BY(mu);
  // Set in the constructor and reset in the destructor, so it is read without mu in between.
  std::unique_ptr<HttpTestServer> server;
};

FakeBridge::FakeBridge(std::string token)
    : token_(std::move(token)), state_(std::make_shared<State>()) {
  // The handler holds the state weakly: the server is stopped before the state goes.
  std::weak_ptr<State> weak = state_;
  const std::string bearer = "Bearer " + token_;
  state_->server = std::make_unique<HttpTestServer>(
      [weak, bearer](const HttpTestRequest& req, HttpTestReply& reply) {
        // Keeps the state alive for this one request, even while the reply is held open.
        auto state = weak.lock();
        if (!state) return reply.CloseConnection();
        // Checked before routing, so an unknown path without the token gets 401, not 404.
        if (req.Header("Authorization") != bearer) {
          return reply.Respond(401, R"({"error":"unauthorized"})");
        }
        base::MutexLock lock(state->mu);
        if (req.method == "GET" && req.target == "/health") {
          const int status = state->health_status;
          const bool hangs = state->health_hangs;
          // Both values are copied by now. Keeping the lock through the wait would block the
          // setters and other requests for up to kHoldGuard.
          lock.Unlock();
          if (hangs) {
            reply.WaitForClientClose(kHoldGuard);
            return reply.CloseConnection();
          }
          return reply.Respond(status, "");
        }
        if (req.method == "POST" && req.target == "/v1/ui/show") {
          return reply.Respond(state->show_status, "");
        }
        if (req.method == "POST" && req.target == "/v1/voice/realtime-credentials") {
          return reply.Respond(state->credentials_status, state->credentials_body,
                               {{"Content-Type", "application/json"}});
        }
        if (req.method == "POST" && req.target == "/v1/chat/completions") {
          if (state->chat.empty()) return reply.Respond(500, "no scripted reply");
          // Moved out and popped under the lock, so two concurrent chat requests can't play the
          // same script.
          ChatReply script = std::move(state->chat.front());
          state->chat.pop_front();
          // before may wait for the test to act, and the test may act through a setter that needs
          // this mutex.
          lock.Unlock();
          if (script.before) script.before();
          reply.StartChunked(script.status, {{"Content-Type", script.content_type}});
          for (const std::string& piece : script.pieces) {
            // In chunked encoding a zero-length chunk ends the body, so an empty piece must not be
            // sent as one.
            if (!piece.empty()) reply.Chunk(piece);
          }
          // Closing without the final chunk lets the client see a truncated body. This is tested
          // first, so cut_off wins when hold_open is set too.
          if (script.cut_off) return reply.CloseConnection();
          if (script.hold_open) {
            reply.WaitForClientClose(kHoldGuard);
            return reply.CloseConnection();
          }
          return reply.EndChunked();
        }
        return reply.Respond(404, "not found");
      });
}

// The server goes while state_ still holds the state. Otherwise a running handler could own the
// last reference and destroy the server from inside its own request.
FakeBridge::~FakeBridge() { state_->server.reset(); }

std::string FakeBridge::Base() const {
  return "http://127.0.0.1:" + std::to_string(state_->server->port());
}

std::string FakeBridge::ChatEndpoint() const { return Base() + "/v1/chat/completions"; }

void FakeBridge::SetHealthStatus(int status) {
  base::MutexLock lock(state_->mu);
  state_->health_status = status;
}

void FakeBridge::SetHealthHangs(bool hangs) {
  base::MutexLock lock(state_->mu);
  state_->health_hangs = hangs;
}

void FakeBridge::SetShowStatus(int status) {
  base::MutexLock lock(state_->mu);
  state_->show_status = status;
}

void FakeBridge::SetCredentialsReply(int status, std::string body) {
  base::MutexLock lock(state_->mu);
  state_->credentials_status = status;
  state_->credentials_body = std::move(body);
}

void FakeBridge::QueueChatReply(ChatReply reply) {
  base::MutexLock lock(state_->mu);
  state_->chat.push_back(std::move(reply));
}

std::vector<BridgeRecord> FakeBridge::Requests() const {
  std::vector<BridgeRecord> out;
  for (const HttpTestRequest& r : state_->server->Requests()) {
    BridgeRecord rec{r.method, r.target, {}, r.body};
    for (const auto& [name, value] : r.headers) {
      // emplace keeps the first value when two names become equal in lower case.
      rec.headers.emplace(base::ToLowerASCII(name), value);
    }
    out.push_back(std::move(rec));
  }
  return out;
}

void FakeBridge::WaitForRequests(std::size_t n) const { state_->server->WaitForRequests(n); }

std::string SSEEventText(std::string_view data, std::string_view event) {
  std::string out;
  if (!event.empty()) out += "event: " + std::string(event) + "\n";
  // The blank line ends the event: data "x" with event "done" gives "event: done\ndata: x\n\n".
  out += "data: " + std::string(data) + "\n\n";
  return out;
}

std::string ContentChunk(std::string_view content) {
  base::Json doc = {{"choices", base::Json::array({{{"delta", {{"content", content}}}}})}};
  return base::EncodeJSON(doc);
}

std::vector<std::string> OneBytePieces(std::string_view text) {
  std::vector<std::string> out;
  // Cuts bytes, not characters: a two-byte UTF-8 letter is split over two pieces, which tests
  // reassembly in the reader. Empty text gives no pieces.
  for (char c : text) out.emplace_back(1, c);
  return out;
}

}  // namespace korvalune::test
