// Voice from the 2.4 GHz receiver: voice headers and packet pairs in, decoded PCM chunks out.
// Reported as multiples of real time (seconds of speech handled per second), like the Bluetooth
// figure in device_voice_bench.
#include <benchmark/benchmark.h>

#include <random>

#include "device/dongle24g_device.h"
#include "device/dongle24g_protocol.h"
#include "log/plain.h"
#include "stt/adpcm.h"

namespace korvalune::device {
namespace {

// 17 blocks of the mouse's ADPCM (8 585 samples) cut into the receiver's 128 segments: each a
// header on the command interface and two 17-byte packets on the voice interface.
struct Stream {
  std::vector<Bytes> headers, halves;
};
Stream MakeStream() {
  std::mt19937 rng(7);
  Bytes adpcm(17 * kDongle24GBlockSize);
  for (auto& b : adpcm) b = static_cast<std::uint8_t>(rng());
  for (std::size_t off = 0; off < adpcm.size(); off += kDongle24GBlockSize) {
    adpcm[off + 2] = static_cast<std::uint8_t>(adpcm[off + 2] % 89);
    adpcm[off + 3] = 0;
  }
  Stream s;
  for (std::size_t pos = 0, k = 0; pos < adpcm.size(); pos += 34, ++k) {
    const auto seq = static_cast<std::uint8_t>(k);
    Bytes h{0xB5, 0x40, seq, static_cast<std::uint8_t>(pos)};
    h.insert(h.end(), adpcm.begin() + pos, adpcm.begin() + pos + 4);
    Bytes a{0, static_cast<std::uint8_t>(0x10 | (k & 0x0F))};
    a.insert(a.end(), adpcm.begin() + pos + 4, adpcm.begin() + pos + 19);
    Bytes b{0, static_cast<std::uint8_t>(0x20 | (k & 0x0F))};
    b.insert(b.end(), adpcm.begin() + pos + 19, adpcm.begin() + pos + 34);
    s.headers.push_back(std::move(h));
    s.halves.push_back(std::move(a));
    s.halves.push_back(std::move(b));
  }
  return s;
}
constexpr double kSecondsPerPass = 17.0 * 505 / 16000;

void SetRate(benchmark::State& state) {
  state.counters["x_realtime"] = benchmark::Counter(
      kSecondsPerPass * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

// The assembler and the decoder alone.
void BM_ReceiverAssembleAndDecode(benchmark::State& state) {
  const Stream s = MakeStream();
  Dongle24GVoiceAssembler assembler;
  std::vector<std::int16_t> pcm;
  for (auto _ : state) {
    assembler.Reset();
    pcm.clear();
    for (std::size_t i = 0; i < s.headers.size(); ++i) {
      assembler.PushB540(s.headers[i]);
      assembler.PushVoicePkt(s.halves[2 * i]);
      assembler.PushVoicePkt(s.halves[2 * i + 1]);
      for (const Bytes& block : assembler.TakeBlocks()) {
        stt::AppendIMAAdpcmBlock(block, false, pcm);
      }
    }
    benchmark::DoNotOptimize(pcm.data());
  }
  SetRate(state);
}
BENCHMARK(BM_ReceiverAssembleAndDecode)->UseRealTime();

// A transport that is always up and hands the reports straight to the device.
class DirectTransport final : public Dongle24GTransport {
 public:
  base::Result<Dongle24GDeviceInfo> Connect(const base::Context&) override {
    return Dongle24GDeviceInfo{2, "0A0B0C"};
  }
  void Disconnect() override {}
  bool HasVoice() override { return true; }
  bool IsConnected() override { return true; }
  void OnButtonState(ReportHandler) override {}
  void OnDisconnected(std::function<void()>) override {}
  void OnVoiceB540(ReportHandler h) override { header = std::move(h); }
  void OnVoicePkt(ReportHandler h) override { packet = std::move(h); }
  base::Error SendCommand(std::span<const std::uint8_t>) override { return {}; }
  void SetButtonPollSuspended(bool) override {}
  ReportHandler header, packet;
};

// The device's streaming capture: its locks, assembly, decoding and the chunk hand-off.
void BM_ReceiverStreamingCapture(benchmark::State& state) {
  struct Discard : log::Output {
    void Write(std::string_view) override {}
  };
  auto previous = log::CurrentOutput();
  log::SetOutput(std::make_shared<Discard>());
  auto transport = std::make_shared<DirectTransport>();
  auto device = Dongle24GMouseDevice::Create(transport);
  if (device->Connect()) state.SkipWithError("connect failed");
  const Stream s = MakeStream();
  std::size_t bytes = 0;
  for (auto _ : state) {
    if (device->StartPCMVoiceCaptureWithHandler([&](const Bytes& pcm) { bytes += pcm.size(); })) {
      state.SkipWithError("capture failed");
      break;
    }
    for (std::size_t i = 0; i < s.headers.size(); ++i) {
      transport->header(s.headers[i]);
      transport->packet(s.halves[2 * i]);
      transport->packet(s.halves[2 * i + 1]);
    }
    benchmark::DoNotOptimize(device->StopPCMVoiceCapture());
  }
  SetRate(state);
  state.counters["pcm_bytes"] = static_cast<double>(bytes);
  device.reset();
  log::SetOutput(previous);
}
BENCHMARK(BM_ReceiverStreamingCapture)->UseRealTime();

}  // namespace
}  // namespace korvalune::device

BENCHMARK_MAIN();
