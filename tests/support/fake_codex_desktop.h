// A stand-in for the Codex desktop application's local socket: listens on a Unix socket path,
// reads length-prefixed JSON frames from every client and lets the test's handler answer them.
#pragma once

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/json.h"

namespace korvalune::test {

class FakeCodexDesktop {
 public:
  // One connected client.
  class Peer {
   public:
    void Send(const base::Json& frame);
    void SendRaw(const std::string& bytes);  // bytes as they are, length included or not

   private:
    friend class FakeCodexDesktop;
    explicit Peer(int fd) : fd_(fd) {}
    int fd_;
    std::mutex mu_;  // keeps each write whole
  };
  using Handler = std::function<void(const base::Json& frame, Peer& peer)>;

  // A success answer to a request frame.
  static base::Json Respond(const base::Json& request, base::Json result,
                            const std::string& handled_by = "");
  // A failure answer.
  static base::Json Fail(const base::Json& request, base::Json error);

  FakeCodexDesktop(const std::string& path, Handler handler);
  ~FakeCodexDesktop();
  FakeCodexDesktop(const FakeCodexDesktop&) = delete;
  FakeCodexDesktop& operator=(const FakeCodexDesktop&) = delete;

  std::vector<base::Json> Frames() const;
  // Blocks until n frames arrived (a hang guard of 10 s); true when they did.
  bool WaitForFrames(size_t n) const;
  int Connections() const;
  // The newest client, for frames the application sends on its own.
  Peer* LastPeer();

 private:
  void Accept();
  void Serve(std::shared_ptr<Peer> peer);

  Handler handler_;
  int listen_fd_ = -1;
  int stop_pipe_[2] = {-1, -1};
  // Guards frames_ and peers_.
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::vector<base::Json> frames_;
  std::vector<std::shared_ptr<Peer>> peers_;
  std::vector<std::thread> threads_;  // owned by the accept thread until it ends
  std::thread acceptor_;
};

}  // namespace korvalune::test
