// What the application expects of a speech recogniser, whatever service stands behind it.
//
// Optional abilities are found by testing a client or session for the extra interfaces
// (dynamic_cast): StreamingSTT, Warmable, StreamingSessionHealth, StreamingSessionUpdates.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"

namespace korvalune::stt {

// "语音转写服务不可用": the service cannot serve now (404, 5xx, or no cloud device id).
const base::Error& ErrSTTUnavailable();
// "缺少云端设备 ID": the cloud recogniser has no device id to send.
const base::Error& ErrCloudDeviceIDMissing();
// A new error wrapping both, in that order ("%w: %w"). Test for the missing id first.
base::Error CloudDeviceIDMissingError();

// A batch recogniser: one whole recording (a WAV file image) in, its text out.
class STT {
 public:
  virtual ~STT() = default;
  virtual base::Result<std::string> Transcribe(const base::Context& ctx, std::string_view wav) = 0;
};

// One streaming recognition. PCM is 16 kHz, 16-bit little-endian mono.
class StreamingSession {
 public:
  virtual ~StreamingSession() = default;
  // Queues a chunk and returns at once; audio after Finish or after a failure is dropped.
  virtual void AcceptPCM16(std::string_view pcm) = 0;
  // Ends the session and its connection; later calls do nothing.
  virtual void Close() = 0;
  // No more audio comes: waits a bounded time for the final text.
  virtual void Finish() = 0;
  // The latest whole hypothesis; callable at any time from any thread.
  virtual std::string Text() const = 0;
};

// Optional on a session: its first failure, or none.
class StreamingSessionHealth {
 public:
  virtual ~StreamingSessionHealth() = default;
  virtual base::Error Err() const = 0;
};

// Optional on a session: a callback run (outside the session's lock) after each text change.
class StreamingSessionUpdates {
 public:
  virtual ~StreamingSessionUpdates() = default;
  virtual void SetUpdateHandler(std::function<void()> handler) = 0;
};

// A recogniser that can also listen while the user speaks.
class StreamingSTT {
 public:
  virtual ~StreamingSTT() = default;
  virtual base::Result<std::shared_ptr<StreamingSession>> NewStreamingSession() = 0;
};

// Optional on a client: prepares a connection ahead of the first recognition (run on a
// background worker; results are only logged).
class Warmable {
 public:
  virtual ~Warmable() = default;
  virtual void Warmup() = 0;
};

// The current mouse's cloud device id, or "" when none is known.
using DeviceIDResolver = std::function<std::string()>;

// What one realtime connection needs.
struct RealtimeCredentials {
  std::string access_token{};  // sent as "Authorization: Bearer <token>" when not empty
  std::string device_id{};     // as the resolver gave it; the client normalises it
  std::string client_id{};     // the installation's identity
  std::string tenant_id{};
  std::string stream_url{};  // the realtime service's WebSocket URL
};

using RealtimeCredentialsProvider =
    std::function<base::Result<RealtimeCredentials>(const base::Context&)>;

}  // namespace korvalune::stt
