// IMA ADPCM decoding throughput: our block decoder against libsndfile's IMA ADPCM decoder on
// the same blocks in the same run, reported as a ratio and as a multiple of real time
// (16 000 samples a second).
#include <benchmark/benchmark.h>
#include <sndfile.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "stt/adpcm.h"

namespace {

constexpr int kBlock = 256;
// A 4-byte header carries the first sample, and the other 252 bytes hold two 4-bit codes each: 1 +
// 252 * 2 = 505 samples.
constexpr int kSamplesPerBlock = 505;
constexpr int kSampleRate = 16000;
constexpr int kSeconds = 60;

// A minute of voice-like ADPCM: a varying tone encoded block by block with the standard IMA
// encoder, so step indexes move as they do on real speech.
std::vector<std::uint8_t> MakeBlocks() {
  // Indexed by the running step index, so the 89 entries are the reason that index is clamped to
  // 0..88 after each code.
  static const int steps[89] = {
      7,     8,     9,     10,    11,    12,    13,    14,    16,    17,    19,   21,    23,
      25,    28,    31,    34,    37,    41,    45,    50,    55,    60,    66,   73,    80,
      88,    97,    107,   118,   130,   143,   157,   173,   190,   209,   230,  253,   279,
      307,   337,   371,   408,   449,   494,   544,   598,   658,   724,   796,  876,   963,
      1060,  1166,  1282,  1411,  1552,  1707,  1878,  2066,  2272,  2499,  2749, 3024,  3327,
      3660,  4026,  4428,  4871,  5358,  5894,  6484,  7132,  7845,  8630,  9493, 10442, 11487,
      12635, 13899, 15289, 16818, 18500, 20350, 22385, 24623, 27086, 29794, 32767};
  // Indexed by the low three bits of a code, without the sign. Codes 0 to 3 lower the index by one
  // so the step shrinks, and 4 to 7 raise it by 2 to 8 so the step catches up with a fast signal.
  static const int adjust[8] = {-1, -1, -1, -1, 2, 4, 6, 8};
  // The fixed seed gives the same noise, and so the same blocks, on each run of one build.
  std::mt19937 rng(7);
  std::normal_distribution<double> noise(0, 600);
  // Integer division drops the partial block: 960000 / 505 gives 1900 blocks, or 959500 samples,
  // slightly under the full minute.
  const int blocks = kSeconds * kSampleRate / kSamplesPerBlock;
  std::vector<std::uint8_t> out;
  out.reserve(static_cast<std::size_t>(blocks) * kBlock);
  double phase = 0;
  // Declared outside the block loop because the step index carries over from one block to the
  // next; only the predictor restarts.
  int index = 20;
  long n = 0;
  // Each call moves the signal on by one sample, so the order of calls is the order of the audio.
  // The phase is accumulated rather than computed from n, which keeps the wave continuous while
  // its frequency drifts between 60 and 300 Hz.
  auto sample = [&] {
    const double f = 180 + 120 * std::sin(n / 4000.0);
    phase += 2 * 3.14159265358979 * f / kSampleRate;
    ++n;
    const double amp = 6000 + 5000 * std::sin(n / 9000.0);
    return static_cast<int>(amp * std::sin(phase) + noise(rng));
  };
  for (int b = 0; b < blocks; ++b) {
    // The header stores this sample uncoded, low byte first, and the predictor starts from it.
    // That lets a block be decoded without the blocks before it.
    int pred = std::clamp(sample(), -32768, 32767);
    out.push_back(static_cast<std::uint8_t>(pred & 0xff));
    out.push_back(static_cast<std::uint8_t>((pred >> 8) & 0xff));
    out.push_back(static_cast<std::uint8_t>(index));
    out.push_back(0);
    // Quantizes the distance from the predictor to x into a sign bit and three magnitude bits.
    // With index 20 the step is 50; for pred 1000 and x 1040 the difference is 40, so bit 4 stays
    // clear, bit 2 takes 25 and leaves 15, and bit 1 takes 12. The code is 3, delta is 6 + 25 + 12
    // = 43, pred becomes 1043 and the index drops to 19.
    auto encode = [&](int x) {
      const int step = steps[index];
      int diff = x - pred;
      int code = 0;
      if (diff < 0) {
        code = 8;
        diff = -diff;
      }
      // Starts at an eighth of the step, the rounding term a decoder adds too, so even code 0
      // moves the predictor once the step is 8 or more.
      int delta = step >> 3;
      if (diff >= step) {
        code |= 4;
        diff -= step;
        delta += step;
      }
      if (diff >= step >> 1) {
        code |= 2;
        diff -= step >> 1;
        delta += step >> 1;
      }
      if (diff >= step >> 2) {
        code |= 1;
        delta += step >> 2;
      }
      // The predictor follows what a decoder will rebuild, not the input x. Using x here would let
      // the quantization error pile up over the block.
      pred = std::clamp((code & 8) ? pred - delta : pred + delta, -32768, 32767);
      index = std::clamp(index + adjust[code & 7], 0, 88);
      return code;
    };
    for (int i = 0; i < kBlock - 4; ++i) {
      // Two separate statements fix the order of the calls, since encode and sample both change
      // state. The earlier sample goes into the low nibble.
      const int lo = encode(sample());
      const int hi = encode(sample());
      out.push_back(static_cast<std::uint8_t>(lo | (hi << 4)));
    }
  }
  return out;
}

const std::vector<std::uint8_t>& Blocks() {
  // Built on the first call and then shared, so the benchmarks decode identical bytes. They call
  // this before their timing loops, which keeps the encoding out of the measurement.
  static const auto blocks = MakeBlocks();
  return blocks;
}

// WAV fields are little-endian, so the low byte goes first whatever the byte order of the host.
void Put16(std::string& s, int v) {
  s.push_back(static_cast<char>(v & 0xff));
  s.push_back(static_cast<char>((v >> 8) & 0xff));
}
void Put32(std::string& s, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) s.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}

// The same blocks as an IMA ADPCM WAV file image for libsndfile.
std::string AdpcmWav() {
  const auto& data = Blocks();
  std::string fmt;
  Put16(fmt, 0x11);  // IMA ADPCM
  Put16(fmt, 1);
  Put32(fmt, kSampleRate);
  // Average bytes per second. Multiplying first keeps the precision: 4096000 / 505 gives 8110.
  Put32(fmt, kSampleRate * kBlock / kSamplesPerBlock);
  Put16(fmt, kBlock);
  Put16(fmt, 4);
  // Size in bytes of the format extension, which is the single 16-bit samples-per-block field that
  // follows.
  Put16(fmt, 2);
  Put16(fmt, kSamplesPerBlock);
  std::string wav = "RIFF";
  const std::uint32_t frames = static_cast<std::uint32_t>(data.size() / kBlock * kSamplesPerBlock);
  // The RIFF size counts everything after itself: "WAVE" (4), the fmt header and body (8 + 20),
  // the whole fact chunk (12), the data header (8) and the data.
  Put32(wav, static_cast<std::uint32_t>(4 + 8 + fmt.size() + 12 + 8 + data.size()));
  wav += "WAVEfmt ";
  Put32(wav, static_cast<std::uint32_t>(fmt.size()));
  wav += fmt;
  wav += "fact";
  Put32(wav, 4);
  Put32(wav, frames);
  wav += "data";
  Put32(wav, static_cast<std::uint32_t>(data.size()));
  wav.append(reinterpret_cast<const char*>(data.data()), data.size());
  return wav;
}

// Borrows the string, which must outlive the handle reading from it. It is the user pointer passed
// to the callbacks below.
struct MemoryFile {
  const std::string* data;
  sf_count_t pos = 0;
};

sf_count_t VLength(void* u) {
  return static_cast<sf_count_t>(static_cast<MemoryFile*>(u)->data->size());
}
sf_count_t VSeek(sf_count_t off, int whence, void* u) {
  auto* f = static_cast<MemoryFile*>(u);
  const sf_count_t size = static_cast<sf_count_t>(f->data->size());
  sf_count_t base = whence == SEEK_SET ? 0 : whence == SEEK_CUR ? f->pos : size;
  // Keeping the position within 0..size is what VRead relies on: its remaining count can't go
  // negative, and at the end it returns 0.
  f->pos = std::clamp<sf_count_t>(base + off, 0, size);
  return f->pos;
}
sf_count_t VRead(void* ptr, sf_count_t count, void* u) {
  auto* f = static_cast<MemoryFile*>(u);
  const sf_count_t n =
      std::min<sf_count_t>(count, static_cast<sf_count_t>(f->data->size()) - f->pos);
  std::memcpy(ptr, f->data->data() + f->pos, static_cast<std::size_t>(n));
  f->pos += n;
  return n;
}
sf_count_t VWrite(const void*, sf_count_t, void*) { return 0; }
sf_count_t VTell(void* u) { return static_cast<MemoryFile*>(u)->pos; }

void BM_OursWholeStream(benchmark::State& state) {
  const auto& data = Blocks();
  std::size_t samples = 0;
  for (auto _ : state) {
    auto pcm = korvalune::stt::DecodeIMAAdpcmWithBlocksToPCM(data, kBlock, false);
    benchmark::DoNotOptimize(pcm.data());
    samples += pcm.size();
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(samples));
  // kIsRate divides the seconds of audio by the measured time, giving a multiple of real time.
  state.counters["x_realtime"] =
      benchmark::Counter(static_cast<double>(samples) / kSampleRate, benchmark::Counter::kIsRate);
}
BENCHMARK(BM_OursWholeStream)->Unit(benchmark::kMicrosecond);

void BM_LibsndfileWholeStream(benchmark::State& state) {
  // The image and the output buffer are prepared before the loop, so only opening, decoding and
  // closing are timed.
  static const std::string wav = AdpcmWav();
  SF_VIRTUAL_IO io{VLength, VSeek, VRead, VWrite, VTell};
  std::vector<short> pcm(Blocks().size() / kBlock * kSamplesPerBlock);
  std::size_t samples = 0;
  for (auto _ : state) {
    // A new MemoryFile starts each pass at position 0. It has to stay alive until sf_close,
    // because libsndfile reads through its address.
    MemoryFile file{&wav};
    SF_INFO info{};
    SNDFILE* f = sf_open_virtual(&io, SFM_READ, &info, &file);
    if (f == nullptr) {
      state.SkipWithError("libsndfile cannot open the ADPCM image");
      break;
    }
    const sf_count_t n = sf_read_short(f, pcm.data(), static_cast<sf_count_t>(pcm.size()));
    sf_close(f);
    benchmark::DoNotOptimize(pcm.data());
    samples += static_cast<std::size_t>(n);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(samples));
  state.counters["x_realtime"] =
      benchmark::Counter(static_cast<double>(samples) / kSampleRate, benchmark::Counter::kIsRate);
}
BENCHMARK(BM_LibsndfileWholeStream)->Unit(benchmark::kMicrosecond);

// The device delivery path: one 256-byte block at a time, each into a fresh buffer.
void BM_OursOneDeviceBlock(benchmark::State& state) {
  const auto& data = Blocks();
  const std::size_t blocks = data.size() / kBlock;
  std::size_t i = 0;
  for (auto _ : state) {
    // Walks through the stream a block at a time and wraps around: with 1900 blocks, i = 1900
    // starts again at block 0.
    auto pcm = korvalune::stt::DecodeIMAAdpcmWithBlocksToPCM(
        std::span(data).subspan((i++ % blocks) * kBlock, kBlock), kBlock, false);
    benchmark::DoNotOptimize(pcm.data());
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * kSamplesPerBlock);
}
BENCHMARK(BM_OursOneDeviceBlock);

// Prints the usual table, then the ratio of the two whole-stream runs.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      if (run.run_type == Run::RT_Iteration && !run.error_occurred) {
        // Aggregate and failed runs are left out, and a repeated run replaces the earlier value.
        // The time is per iteration in the benchmark's own unit, so both whole-stream benchmarks
        // must stay registered in microseconds for the summary to be right.
        seconds_[run.benchmark_name()] = run.GetAdjustedRealTime();
      }
    }
    ConsoleReporter::ReportRuns(runs);
  }
  void Finalize() override {
    ConsoleReporter::Finalize();
    const auto ours = seconds_.find("BM_OursWholeStream");
    const auto ref = seconds_.find("BM_LibsndfileWholeStream");
    // The lookups use the exact registered names. When a filter leaves one of the two out, the
    // table still prints but the ratio line doesn't.
    if (ours == seconds_.end() || ref == seconds_.end() || ours->second <= 0) return;
    const double audio_us = kSeconds * 1e6;
    std::printf(
        "\nADPCM decode, %d s of audio: ours %.1f us (%.0fx real time), libsndfile %.1f us "
        "(%.0fx real time); libsndfile/ours time ratio %.2f\n",
        kSeconds, ours->second, audio_us / ours->second, ref->second, audio_us / ref->second,
        ref->second / ours->second);
  }

 private:
  std::map<std::string, double> seconds_;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
