// MasterChain/<minutes>: the mastering chain on an hour of stereo 48 kHz, next to FFmpeg's
// two-pass loudness normalisation (loudnorm=I=-14:TP=-1 measured, then applied with
// linear=true, one thread) on the same audio as a float WAV, in the same run. The chain reads the
// hour from a PCM scratch file, as `master_song` reads an imported source, and writes a fresh
// buffer. The goal: the chain at least as fast. Counters: audio_mb, the float size of the audio
// mastered; peak_anon_mb, the most anonymous memory the process held during the run (sampled
// every 5 ms), and its ratio to audio_mb (the goal: at most 1.3); peak_rss_mb, the process's peak
// resident memory, page cache of the mapped files included. Run by hand: bench_master; never
// part of the tests.
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <random>
#include <thread>

#include "loudnorm_two_pass.hpp"
#include "master/master.hpp"
#include "media/pcm_scratch.hpp"
#include "media/result_writers.hpp"

namespace fs = std::filesystem;

namespace {

constexpr uint32_t kRate = 48000;

// A song-like hour: a chord under a pulse of noise bursts, a little wider on the right, written
// a second at a time into a PCM scratch file and mapped.
const morvane::media::Source& hour() {
  static const morvane::media::SourcePtr x = [] {
    auto w = morvane::media::PcmScratchWriter::create();
    if (!w) std::abort();
    std::minstd_rand rng(8);
    std::uniform_real_distribution<float> u(-1.0f, 1.0f);
    std::vector<float> s(2 * kRate);
    for (size_t second = 0; second < 3600; ++second) {
      for (size_t i = 0; i < kRate; ++i) {
        const size_t f = second * kRate + i;
        const float t = float(f % (kRate * 60)) / kRate;
        const float v =
            0.1f * (std::sin(1382.3f * t) + std::sin(2073.5f * t) + std::sin(3107.0f * t));
        const float pulse = std::exp(-std::fmod(t, 0.5f) / 0.03f) * 0.3f;
        s[2 * i] = v + pulse * u(rng);
        s[2 * i + 1] = 0.9f * v + pulse * u(rng);
      }
      if (!w->push(s).ok()) std::abort();
    }
    auto mapped = w->finish(2, kRate);
    if (!mapped) std::abort();
    return *mapped;
  }();
  return *x;
}

double peak_rss_mb() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_maxrss / 1024.0;
}

// RssAnon of /proc/self/status in MB.
double anon_mb() {
  double mb = 0.0;
  if (FILE* f = std::fopen("/proc/self/status", "re")) {
    char line[256];
    unsigned long kb = 0;
    while (std::fgets(line, sizeof line, f))
      if (std::sscanf(line, "RssAnon: %lu kB", &kb) == 1) mb = kb / 1024.0;
    std::fclose(f);
  }
  return mb;
}

// The largest RssAnon seen while it lives.
class AnonPeak {
 public:
  AnonPeak()
      : thread_([this] {
          while (!stop_) {
            peak_ = std::max(peak_.load(), anon_mb());
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
          }
        }) {}
  double stop() {
    stop_ = true;
    thread_.join();
    return std::max(peak_.load(), anon_mb());
  }

 private:
  std::atomic<bool> stop_{false};
  std::atomic<double> peak_{0.0};
  std::thread thread_;
};

void MasterChain(benchmark::State& state) {
  const std::span<const float> in = hour().samples().first(size_t(state.range(0)) * 60 * kRate * 2);
  double peak_anon = 0.0;
  for (auto _ : state) {
    AnonPeak watch;
    morvane::master::SampleBuffer out(in.size());
    auto r = morvane::master::master_chain(
        in, out.span(), 2, kRate, {}, [](float) {}, [] { return false; });
    benchmark::DoNotOptimize(r);
    benchmark::DoNotOptimize(out.span().data());
    peak_anon = std::max(peak_anon, watch.stop());
  }
  const double audio_mb = in.size_bytes() / 1048576.0;
  state.counters["audio_mb"] = audio_mb;
  state.counters["peak_anon_mb"] = peak_anon;
  state.counters["anon_ratio"] = peak_anon / audio_mb;
  state.counters["peak_rss_mb"] = peak_rss_mb();
}

void FfmpegLoudnorm(benchmark::State& state) {
  const fs::path wav = "/tmp/morvane-bench-master-hour.wav";
  if (!fs::exists(wav) && !morvane::media::write_result_audio(wav, hour().samples(), 2, kRate)) {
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
