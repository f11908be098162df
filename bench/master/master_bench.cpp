// MasterChain/<minutes>: the mastering chain on an hour of stereo 48 kHz, next to FFmpeg's
// two-pass loudness normalisation (loudnorm=I=-14:TP=-1 measured, then applied with
// linear=true, one thread) on the same audio as a float WAV, in the same run. The chain reads the
// hour and writes a fresh buffer, as `master_song` does with its source. The goal: the chain at
// least as fast. Counters: peak_rss_mb, the process's peak resident memory after the run (the hour
// itself takes 1.3 GB, the mastered result as much again). Run by hand: bench_master; never part of
// the tests.
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <cmath>
#include <filesystem>
#include <random>

#include "loudnorm_two_pass.hpp"
#include "master/master.hpp"
#include "media/result_writers.hpp"

namespace fs = std::filesystem;

namespace {

constexpr uint32_t kRate = 48000;

// A song-like hour: a chord under a pulse of noise bursts, a little wider on the right.
const std::vector<float>& hour() {
  static const std::vector<float> x = [] {
    const size_t frames = size_t{kRate} * 3600;
    std::vector<float> s(frames * 2);
    std::minstd_rand rng(8);
    std::uniform_real_distribution<float> u(-1.0f, 1.0f);
    for (size_t f = 0; f < frames; ++f) {
      const float t = float(f % (kRate * 60)) / kRate;
      const float v =
          0.1f * (std::sin(1382.3f * t) + std::sin(2073.5f * t) + std::sin(3107.0f * t));
      const float pulse = std::exp(-std::fmod(t, 0.5f) / 0.03f) * 0.3f;
      s[2 * f] = v + pulse * u(rng);
      s[2 * f + 1] = 0.9f * v + pulse * u(rng);
    }
    return s;
  }();
  return x;
}

double peak_rss_mb() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_maxrss / 1024.0;
}

void MasterChain(benchmark::State& state) {
  const std::span<const float> in(hour().data(), size_t(state.range(0)) * 60 * kRate * 2);
  for (auto _ : state) {
    morvane::master::SampleBuffer out(in.size());
    auto r = morvane::master::master_chain(
        in, out.span(), 2, kRate, {}, [](float) {}, [] { return false; });
    benchmark::DoNotOptimize(r);
    benchmark::DoNotOptimize(out.span().data());
  }
  state.counters["peak_rss_mb"] = peak_rss_mb();
}

void FfmpegLoudnorm(benchmark::State& state) {
  const fs::path wav = "/tmp/morvane-bench-master-hour.wav";
  if (!fs::exists(wav) && !morvane::media::write_result_audio(wav, hour(), 2, kRate)) {
    state.SkipWithError("could not write the WAV file");
    return;
  }
  for (auto _ : state)
    if (!morvane::bench::ffmpeg_loudnorm_two_pass(wav.string(), -14.0, "-f null -"))
      state.SkipWithError("ffmpeg failed");
}

}  // namespace

BENCHMARK(MasterChain)
    ->Arg(10)
    ->Arg(60)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(1);
BENCHMARK(FfmpegLoudnorm)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

BENCHMARK_MAIN();
