// Speed of the speech enhancement on one core: 60 s of 48 kHz speech (espeak-ng, repeated, with
// noise at 5 dB SNR) through enhance_speech, reported as the real-time factor ("x_realtime":
// seconds of audio per second of work). Also the cost of one hop with every network running.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>

#include "df_enhance/df_enhance.hpp"
#include "dsp/resample.hpp"

namespace fs = std::filesystem;
using namespace morvane;
using namespace morvane::df_enhance;

namespace {

std::vector<float> speech_60s() {
  fs::path wav = fs::temp_directory_path() / ("morvane-bench-" + std::to_string(::getpid()) + ".wav");
  std::string cmd = std::string("'") + MORVANE_ESPEAK + "' -v en -s 150 -w '" + wav.string() +
                    "' 'This is a long recording of somebody talking about the weather, the "
                    "garden, the news of the day and what is for dinner tonight.'";
  if (std::system(cmd.c_str()) != 0) return {};
  std::ifstream f(wav, std::ios::binary);
  std::vector<char> b((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  fs::remove(wav);
  uint32_t rate = 22050;
  std::vector<float> s;
  for (size_t o = 12; o + 8 <= b.size();) {
    uint32_t len;
    std::memcpy(&len, b.data() + o + 4, 4);
    if (std::memcmp(b.data() + o, "fmt ", 4) == 0) std::memcpy(&rate, b.data() + o + 12, 4);
    if (std::memcmp(b.data() + o, "data", 4) == 0) {
      len = std::min<uint32_t>(len, static_cast<uint32_t>(b.size() - o - 8));
      for (size_t k = 0; k + 1 < len; k += 2) {
        int16_t v;
        std::memcpy(&v, b.data() + o + 8 + k, 2);
        s.push_back(v / 32768.0f * 0.5f);
      }
      break;
    }
    o += 8 + len + (len & 1);
  }
  std::vector<float> one = dsp::resample(s, rate, 48000);
  std::vector<float> out;
  while (!one.empty() && out.size() < 60 * 48000) out.insert(out.end(), one.begin(), one.end());
  out.resize(60 * 48000);
  double p = 0;
  for (float v : out) p += double(v) * v;
  p /= out.size();
  std::mt19937 rng(5);
  std::normal_distribution<float> nd(0.0f, static_cast<float>(std::sqrt(p / std::pow(10.0, 0.5))));
  for (float& v : out) v += nd(rng);
  return out;
}

const std::vector<float>& input() {
  static std::vector<float> x = speech_60s();
  return x;
}

void run(benchmark::State& state, const SpeechModelParams& params) {
  const auto& x = input();
  if (x.empty()) {
    state.SkipWithError("espeak-ng made no speech");
    return;
  }
  for (auto _ : state) {
    auto out = enhance_speech(x, params, nullptr, nullptr);
    if (!out.ok()) {
      state.SkipWithError(out.error().c_str());
      return;
    }
    benchmark::DoNotOptimize(out->data());
  }
  state.counters["x_realtime"] = benchmark::Counter(
      static_cast<double>(x.size()) / 48000.0 * static_cast<double>(state.iterations()),
      benchmark::Counter::kIsRate);
}

// The parameters of ai_enhance (-10 / 30 / 20 dB).
void BM_Enhance60sSpeech(benchmark::State& state) { run(state, SpeechModelParams{}); }

// Every hop through both decoders.
void BM_Enhance60sSpeechNoGating(benchmark::State& state) {
  SpeechModelParams p;
  p.min_snr_db = -15;
  p.max_snr_db = 35;
  p.max_snr_deep_filter_db = 35;
  run(state, p);
}

void BM_OneHopAllNetworks(benchmark::State& state) {
  SpeechModelParams p;
  p.min_snr_db = -15;
  p.max_snr_db = 35;
  p.max_snr_deep_filter_db = 35;
  auto e = SpeechEnhancer::open(p);
  if (!e.ok()) {
    state.SkipWithError(e.error().c_str());
    return;
  }
  const auto& x = input();
  std::vector<float> out(480);
  size_t pos = 0;
  for (auto _ : state) {
    if (pos + 480 > x.size()) pos = 0;
    auto s = (*e)->process({x.data() + pos, 480}, out);
    benchmark::DoNotOptimize(s);
    pos += 480;
  }
}

}  // namespace

BENCHMARK(BM_Enhance60sSpeech)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime()->UseRealTime();
BENCHMARK(BM_Enhance60sSpeechNoGating)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime()->UseRealTime();
BENCHMARK(BM_OneHopAllNetworks)->Unit(benchmark::kMicrosecond);
BENCHMARK_MAIN();
