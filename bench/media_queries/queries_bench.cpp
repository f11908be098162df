// Waveform windows and clip loudness on long sources, each next to a baseline in the same run:
//   PeaksWindow/<seconds>   2,000 columns over the range
//   PlainScan/<seconds>     std::minmax_element over the same samples (the goal: the window
//                           within 2x of this scan)
//   ClipLoudness/3600       integrated loudness of 60 min stereo 48 kHz
//   FfmpegEbur128/3600      `ffmpeg -af ebur128 -f null -` (FFmpeg 5.1 has no quiet frame log;
//                           -v error keeps it silent) on the same audio as a
//                           float WAV (the goal: clip_loudness at least as fast)
// Run by hand: bench_media_queries; never part of the tests.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <random>

#include "media/fixtures.hpp"
#include "media/loudness.hpp"
#include "media/result_writers.hpp"
#include "media/windows.hpp"

namespace fs = std::filesystem;

namespace {

constexpr uint32_t kRate = 48000;

// Stereo speech-like material: a tone under noise, held in memory like a mapped source.
const morvane::media::Source& hour_source() {
  static morvane::media::SourcePtr src = [] {
    const size_t frames = size_t{kRate} * 3600;
    std::vector<float> s(frames * 2);
    std::minstd_rand rng(7);
    std::uniform_real_distribution<float> noise(-0.05f, 0.05f);
    for (size_t f = 0; f < frames; ++f) {
      float v = 0.3f * std::sin(static_cast<float>(f) * 0.0575f);
      s[2 * f] = v + noise(rng);
      s[2 * f + 1] = 0.5f * v + noise(rng);
    }
    return morvane::media::Source::owned(std::move(s), 2, frames, kRate);
  }();
  return *src;
}

void PeaksWindow(benchmark::State& state) {
  const auto& src = hour_source();
  const double dur = static_cast<double>(state.range(0));
  for (auto _ : state) benchmark::DoNotOptimize(morvane::media::peaks_window(src, 0, dur, 2000));
}

void PlainScan(benchmark::State& state) {
  const auto& src = hour_source();
  const size_t n = static_cast<size_t>(state.range(0)) * kRate * 2;
  auto s = src.samples().first(n);
  for (auto _ : state) benchmark::DoNotOptimize(std::minmax_element(s.begin(), s.end()));
}

void ClipLoudness(benchmark::State& state) {
  const auto& src = hour_source();
  for (auto _ : state)
    benchmark::DoNotOptimize(morvane::media::clip_loudness(src, 0, static_cast<double>(state.range(0))));
}

void FfmpegEbur128(benchmark::State& state) {
  const fs::path wav = "/tmp/morvane-bench-queries-hour.wav";
  if (!fs::exists(wav)) {
    const auto& src = hour_source();
    if (!morvane::media::write_result_audio(wav, src.samples(), 2, kRate)) {
      state.SkipWithError("could not write the WAV file");
      return;
    }
  }
  for (auto _ : state) {
    bool ok = morvane::media::testing::run_tool({"ffmpeg", "-nostdin", "-v", "error", "-i",
                                                 wav.string(), "-af", "ebur128",
                                                 "-f", "null", "-"});
    if (!ok) state.SkipWithError("ffmpeg failed");
  }
}

}  // namespace

BENCHMARK(PeaksWindow)->Arg(10)->Arg(3600)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(PlainScan)->Arg(10)->Arg(3600)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(ClipLoudness)->Arg(3600)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);
BENCHMARK(FfmpegEbur128)->Arg(3600)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);

BENCHMARK_MAIN();
