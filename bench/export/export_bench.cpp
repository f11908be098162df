// Export of the hour-long bench project (eight tracks of edited clips through the master
// section), x_realtime = audio seconds per wall second:
//   ExportAudio/F/T: export_audio at -16 LUFS with the export limiter, F = 0 WAV 24-bit,
//     1 M4A 192 kbit/s, on T render threads (0: every core).
//   FfmpegLoudnorm/F: the same mix rendered beforehand, then FFmpeg's two-pass loudnorm on one
//     thread (measure, then apply with linear=true) to the same codec (goal: ExportAudio/F/1
//     at least as fast).
//   RenderMix/T and ExportStems/T: one full-mix render_offline against the eight stems
//     (goal: stems within 2x the mix).
//   KickM4a/L: ten minutes of the kick-heavy mix (48 kHz) as M4A at 192 kbit/s, L = 0 one
//     plain encode (no target, no limiter), L = 1 at -9 LUFS under the limiter, its worst case
//     (the limited gain found again, two encodes); goal: L = 1 within 2x of L = 0. Its
//     progress trace: max_gap_s, the longest wall time between two progress messages, and
//     passes, the stages it named.
// Run by hand; writes about 2 GB under $TMPDIR and removes it.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "engine/mixer.hpp"
#include "export/export.hpp"
#include "export/writers.hpp"
#include "loudnorm_two_pass.hpp"
#include "support/bench_project.hpp"
#include "support/kick_music.hpp"

using namespace morvane;
using namespace morvane::exporter;

namespace {

namespace fs = std::filesystem;
constexpr double kSeconds = 3600.0;
constexpr uint32_t kRate = 48000;

const engine::EngineGraph& project() {
  static const engine::EngineGraph g = [] {
    auto src = morvane::testing::noise_source(60.0);
    engine::EngineGraph graph = morvane::testing::full_graph(8, src, 60.0, 60);
    for (engine::GraphTrack& t : graph.tracks) morvane::testing::strip_modules(t);
    return graph;
  }();
  return g;
}

fs::path scratch() {
  const char* tmp = std::getenv("TMPDIR");
  fs::path dir = fs::path(tmp && *tmp ? tmp : "/tmp") / "morvane-export-bench";
  fs::create_directories(dir);
  return dir;
}

void rate_counter(benchmark::State& state) {
  state.counters["x_realtime"] = benchmark::Counter(
      kSeconds * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

JobHooks quiet_hooks() {
  return JobHooks{[](float, std::string_view) {}, [] { return false; }};
}

void ExportAudio(benchmark::State& state) {
  const bool m4a = state.range(0) == 1;
  ExportRequest req;
  req.format = m4a ? "M4A" : "WAV";
  req.sample_rate = kRate;
  req.bit_depth = 24;
  req.bitrate = 192;
  req.target_lufs = -16.0f;
  req.limiter = true;
  req.path = scratch() / (m4a ? "export.m4a" : "export.wav");
  for (auto _ : state) {
    auto r =
        run_export_job(req, project(), 1.0f, quiet_hooks(), static_cast<size_t>(state.range(1)));
    if (!r.ok()) state.SkipWithError(r.error().c_str());
  }
  fs::remove(req.path);
  rate_counter(state);
}
BENCHMARK(ExportAudio)
    ->Args({0, 1})
    ->Args({1, 1})
    ->Args({0, 0})
    ->Args({1, 0})
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kSecond);

void FfmpegLoudnorm(benchmark::State& state) {
  const bool m4a = state.range(0) == 1;
  const fs::path mix = scratch() / "mix.wav";
  if (!fs::exists(mix)) {
    ExportRequest req;
    req.format = "WAV";
    req.sample_rate = kRate;
    req.bit_depth = 32;
    req.path = mix;
    if (!run_export_job(req, project(), 1.0f, quiet_hooks()).ok()) state.SkipWithError("mix");
  }
  const fs::path out = scratch() / (m4a ? "loudnorm.m4a" : "loudnorm.wav");
  const std::string codec = m4a ? "-c:a aac -b:a 192k" : "-c:a pcm_s24le";
  const std::string output = "-ar 48000 " + codec + " -threads 1 '" + out.string() + "'";
  for (auto _ : state)
    if (!morvane::bench::ffmpeg_loudnorm_two_pass(mix.string(), -16.0, output))
      state.SkipWithError("ffmpeg failed");
  fs::remove(out);
  if (m4a) fs::remove(mix);
  rate_counter(state);
}
BENCHMARK(FfmpegLoudnorm)->Arg(0)->Arg(1)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);

void RenderMix(benchmark::State& state) {
  std::vector<float> out(2 * 8192);
  const size_t total = static_cast<size_t>(kSeconds * kRate);
  for (auto _ : state) {
    engine::MixerState st(2, static_cast<float>(kRate));
    engine::resync_mixer(st, project());
    engine::use_render_threads(st, static_cast<size_t>(state.range(0)));
    for (size_t done = 0; done < total; done += 8192) {
      const size_t n = std::min<size_t>(8192, total - done);
      engine::render_offline(st, project(), std::span<float>(out.data(), 2 * n),
                             static_cast<double>(done) / kRate, 1.0f);
      benchmark::DoNotOptimize(out.data());
    }
  }
  rate_counter(state);
}
BENCHMARK(RenderMix)->Arg(1)->Arg(0)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);

void ExportStems(benchmark::State& state) {
  StemsRequest req;
  req.dir = (scratch() / "stems").string();
  fs::create_directories(req.dir);
  req.names = {"a", "b", "c", "d", "e", "f", "g", "h"};
  req.base = "bench";
  req.sample_rate = kRate;
  for (auto _ : state) {
    auto r = export_stems_job(req, project(), quiet_hooks(), static_cast<size_t>(state.range(0)));
    if (!r.ok()) state.SkipWithError(r.error().c_str());
  }
  fs::remove_all(scratch());
  rate_counter(state);
}
BENCHMARK(ExportStems)->Arg(1)->Arg(0)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);

void KickM4a(benchmark::State& state) {
  constexpr double kKickSeconds = 600.0;
  static const engine::EngineGraph graph = [] {
    std::vector<float> mix = morvane::testing::kick_music(kRate, kKickSeconds);
    const uint64_t frames = mix.size() / 2;
    engine::EngineGraph g;
    engine::GraphTrack t;
    engine::GraphClip c;
    c.source = media::Source::owned(std::move(mix), 2, frames, kRate);
    c.key = 1;
    c.dur = static_cast<double>(frames) / kRate;
    t.clips.push_back(c);
    g.tracks.push_back(t);
    g.end_sec = c.dur;
    return g;
  }();
  const bool limited = state.range(0) == 1;
  ExportRequest req;
  req.format = "M4A";
  req.sample_rate = kRate;
  req.bitrate = 192;
  if (limited) {
    req.target_lufs = -9.0f;
    req.limiter = true;
  }
  req.path = scratch() / "kick.m4a";
  using Clock = std::chrono::steady_clock;
  double max_gap = 0.0;
  std::string passes;
  for (auto _ : state) {
    Clock::time_point last = Clock::now();
    std::string stage_seen;
    const JobHooks hooks{[&](float, std::string_view stage) {
                           const Clock::time_point now = Clock::now();
                           max_gap = std::max(max_gap,
                                              std::chrono::duration<double>(now - last).count());
                           last = now;
                           if (stage != stage_seen) {
                             stage_seen = stage;
                             passes += (passes.empty() ? "" : " ") + stage_seen;
                           }
                         },
                         [] { return false; }};
    auto r = run_export_job(req, graph, 1.0f, hooks, 1);
    if (!r.ok()) state.SkipWithError(r.error().c_str());
    else if (limited)
      std::fprintf(stderr, "kick M4A -9: %.2f LUFS, %.2f dBTP; passes: %s\n",
                   r->estimated_output_lufs.value_or(NAN), r->true_peak_dbtp.value_or(NAN),
                   passes.c_str());
  }
  fs::remove(req.path);
  state.counters["max_gap_s"] = max_gap;
  state.counters["x_realtime"] = benchmark::Counter(
      kKickSeconds * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(KickM4a)->Arg(0)->Arg(1)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
