// Voice through the Bluetooth mouse's streaming capture: 0601 voice notifications in, decoded
// PCM chunks out. Reported as multiples of real time (seconds of speech handled per second).
#include <benchmark/benchmark.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <random>

#include "device/ble0601_device.h"
#include "device/ble0601_transport.h"
#include "log/plain.h"
#include "platform/dbus/testing/sim_bluetooth.h"

namespace korvalune::device {
namespace {

using namespace std::chrono_literals;

// One second of the mouse's voice stream: 16 000 samples are 32 blocks of 505, sent as the
// mouse sends them, 244 payload bytes per notification.
std::vector<Bytes> OneSecondOfFrames() {
  std::mt19937 rng(7);
  // Random bytes serve as sample codes because any 4-bit value is a valid code; only the block
  // headers need care.
  Bytes stream(32 * kBLE0601VoiceBlockSize);
  for (auto& b : stream) b = static_cast<std::uint8_t>(rng());
  for (std::size_t off = 0; off < stream.size(); off += kBLE0601VoiceBlockSize) {
    // The third byte of a block header is the step index, which must be within 0..88. A random
    // 200, for example, becomes 22.
    stream[off + 2] = static_cast<std::uint8_t>(stream[off + 2] % 89);
  }
  std::vector<Bytes> frames;
  // Frames are cut at 244 bytes without regard to block bounds, each behind one leading byte. The
  // last frame carries whatever is left.
  for (std::size_t pos = 0; pos < stream.size(); pos += 244) {
    Bytes f{static_cast<std::uint8_t>(pos % 256)};
    f.insert(f.end(), stream.begin() + pos, stream.begin() + std::min(stream.size(), pos + 244));
    frames.push_back(std::move(f));
  }
  return frames;
}
// 32 blocks of 505 samples are 16160 samples, or 1.01 seconds at 16000 a second. The rates use
// this exact length rather than a round second.
constexpr double kSecondsPerPass = 32.0 * 505 / 16000;

// A transport that is always up and hands voice straight to the device.
class DirectTransport final : public CommandBLE0601Transport {
 public:
  // A default-constructed error means success, which is why the callers below treat a true result
  // as failure.
  base::Error Connect(const base::Context&) override { return {}; }
  void Disconnect() override {}
  std::string HardwareDeviceID() override { return "0A0B0C"; }
  bool IsConnected() override { return true; }
  void OnButtonEvent(ButtonEventHandler) override {}
  void OnDisconnected(std::function<void()>) override {}
  // Keeps the device's handler in a public field so that the benchmark can call it as if a
  // notification had arrived. It must be set before the first frame is sent, as calling an empty
  // std::function throws.
  void OnEncodedVoiceData(std::function<void(const Bytes&)> h) override { voice = std::move(h); }
  base::Error SetRecording(const base::Context&, bool) override { return {}; }
  std::uint8_t VerifiedModelID() override { return 2; }
  std::function<void(const Bytes&)> voice;
};

void BM_StreamingCaptureDirect(benchmark::State& state) {
  auto transport = std::make_shared<DirectTransport>();
  auto device = CommandBLE0601MouseDevice::Create(transport);
  if (device->Connect()) state.SkipWithError("connect failed");
  const auto frames = OneSecondOfFrames();
  // Adds up over all iterations, so the pcm_bytes counter is a total and grows with the iteration
  // count.
  std::size_t bytes = 0;
  for (auto _ : state) {
    if (device->StartPCMVoiceCaptureWithHandler([&](const Bytes& pcm) { bytes += pcm.size(); })) {
      state.SkipWithError("capture failed");
      break;
    }
    // The frames go in on the benchmark's own thread, with no radio or queue between them and the
    // device. Starting and stopping the capture are timed along with them.
    for (const Bytes& f : frames) transport->voice(f);
    benchmark::DoNotOptimize(device->StopPCMVoiceCapture());
  }
  state.counters["x_realtime"] = benchmark::Counter(
      kSecondsPerPass * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
  state.counters["pcm_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_StreamingCaptureDirect)->UseRealTime();

// The whole path: a simulated peripheral notifies, the bridge's queue thread routes through the
// transport into the device, which decodes and hands each chunk over.
void BM_StreamingCaptureFullStack(benchmark::State& state) {
  const std::string id = "11111111-2222-3333-4444-55555555555A";
  const std::string service(kBLE0601ServiceUUID), voice(kBLE0601VoiceCharUUID),
      config(kBLE0601ConfigCharUUID);
  auto radio = platform::SimRadio::Create(0ms);
  auto install = radio->Install();
  auto quiet = platform::BluetoothLog.Replace([](const std::string&) {});
  // Swallows log lines so that writing them out doesn't add to the measured time. The output saved
  // in previous is put back after the device disconnects.
  struct Discard : log::Output {
    void Write(std::string_view) override {}
  };
  auto previous = log::CurrentOutput();
  log::SetOutput(std::make_shared<Discard>());
  platform::SimPeripheralSpec p;
  p.identifier = id;
  p.advertised_services = {service};
  p.services = {{service,
                 {{std::string(kBLE0601ButtonCharUUID), platform::kPropertyNotify},
                  {voice, platform::kPropertyNotify},
                  {config, platform::kPropertyNotify}},
                 {}}};
  // Plays the mouse's side of the configuration exchange: two requests get fixed replies, and any
  // other write is echoed back on the config characteristic. The lambda holds its own copy of
  // config.
  p.on_write = [config](const std::string&,
                        const Bytes& f) -> std::vector<platform::SimNotification> {
    if (f == Bytes{0x04, 0x00}) return {{0ms, config, {0x04, 0x01, 0x02}}};
    if (f == Bytes{0x05, 0x00}) return {{0ms, config, {0x05, 0x03, 1, 2, 3}}};
    return {{0ms, config, f}};
  };
  radio->AddPeripheral(p);
  auto device =
      NewCommandBLE0601MouseDeviceWithTransport(CommandBLE0601BluetoothTransport::Create(), 5s);
  if (device->Connect()) {
    state.SkipWithError("connect failed");
    return;
  }
  const auto frames = OneSecondOfFrames();
  // Guards chunks, which the capture handler raises on another thread while this one resets it and
  // waits on it.
  std::mutex mu;
  std::condition_variable cv;
  std::size_t chunks = 0;
  for (auto _ : state) {
    {
      // The reset comes before the capture starts, so it can't wipe out a chunk that belongs to
      // this pass.
      std::lock_guard lock(mu);
      chunks = 0;
    }
    if (device->StartPCMVoiceCaptureWithHandler([&](const Bytes&) {
          std::lock_guard lock(mu);
          ++chunks;
          cv.notify_all();
        })) {
      state.SkipWithError("capture failed");
      break;
    }
    for (const Bytes& f : frames) radio->Notify(id, voice, f);
    {
      std::unique_lock lock(mu);
      // Notify only hands the frames over, so the pass has to wait for its 32 chunks, one per
      // block, before stopping the capture; otherwise the time would cover only part of the
      // decoding. The wait releases the lock so the handler can count, and gives up after 10
      // seconds.
      cv.wait_for(lock, 10s, [&] { return chunks >= 32; });
    }
    benchmark::DoNotOptimize(device->StopPCMVoiceCapture());
  }
  state.counters["x_realtime"] = benchmark::Counter(
      kSecondsPerPass * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
  device->Disconnect();
  log::SetOutput(previous);
}
// The decoding runs on another thread while this one sleeps, so wall-clock time is the measure
// that covers the work.
BENCHMARK(BM_StreamingCaptureFullStack)->UseRealTime();

}  // namespace
}  // namespace korvalune::device

BENCHMARK_MAIN();
