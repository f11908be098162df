// Reverb channel benchmarks, one channel of an interleaved stereo buffer (stride 2) as the mixer
// runs it; per_sample is the time per processed sample.
//   ReverbPerSample/R: reverb_process called once per sample at rate R.
//   ReverbBlock/R/N: reverb_process_block over blocks of N frames at rate R.
#include <benchmark/benchmark.h>

#include <random>
#include <vector>

#include "dsp/effects.hpp"

using namespace morvane::dsp;

namespace {

constexpr size_t kFrames = 1 << 16;

std::vector<float> noise(size_t n) {
  std::vector<float> v(n);
  std::mt19937 rng(7);
  std::uniform_real_distribution<float> d(-0.5f, 0.5f);
  for (float& s : v) s = d(rng);
  return v;
}

void set_counters(benchmark::State& state, size_t samples) {
  // Seconds per sample, printed with an SI prefix (n for nanoseconds).
  state.counters["per_sample"] = benchmark::Counter(
      static_cast<double>(samples),
      benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

void ReverbPerSample(benchmark::State& state) {
  const float rate = static_cast<float>(state.range(0));
  Reverb r = new_reverb(rate, 0.6f, 0.4f, 0.2f, 23);
  const std::vector<float> src = noise(2 * kFrames);
  std::vector<float> buf = src;
  for (auto _ : state) {
    for (size_t i = 0; i < kFrames; ++i) buf[2 * i] = reverb_process(r, src[2 * i]);
    benchmark::DoNotOptimize(buf.data());
    benchmark::ClobberMemory();
  }
  set_counters(state, kFrames);
}
BENCHMARK(ReverbPerSample)->Arg(8000)->Arg(48000)->Arg(96000);

void ReverbBlock(benchmark::State& state) {
  const float rate = static_cast<float>(state.range(0));
  const size_t block = static_cast<size_t>(state.range(1));
  Reverb r = new_reverb(rate, 0.6f, 0.4f, 0.2f, 23);
  const std::vector<float> src = noise(2 * kFrames);
  std::vector<float> buf = src;
  for (auto _ : state) {
    for (size_t i = 0; i < kFrames; ++i) buf[2 * i] = src[2 * i];
    for (size_t done = 0; done < kFrames; done += block)
      reverb_process_block(r, buf.data() + 2 * done, 2, block);
    benchmark::DoNotOptimize(buf.data());
    benchmark::ClobberMemory();
  }
  set_counters(state, kFrames);
}
BENCHMARK(ReverbBlock)
    ->Args({48000, 64})
    ->Args({48000, 512})
    ->Args({48000, 4096})
    ->Args({8000, 512})
    ->Args({96000, 512});

}  // namespace

BENCHMARK_MAIN();
