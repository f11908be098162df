// Mixer and edit-graph benchmarks.
//   MixBlock/N/1: one 512-frame block at 48 kHz with N full-chain tracks (/0: clips only); rt_share
//   is the share of
//     real time one core spends (goal: 64 tracks within 0.5).
//   MixBlock/64/1/1: the same 64 tracks with every second track's source at 44.1 kHz, converted
//     for the mix beforehand (goal: no slower than MixBlock/64/1/2, where that second source runs
//     at 48 kHz, nor than MixBlock/64/1/0 by more than the second source's memory costs).
//   RenderOffline60Min8Tracks/0/T (edited clips), /1/T (full chains) on T threads (0: every
//     core): x_realtime is rendered audio seconds per wall second (goal >= 100 on one thread,
//     >= 150 on eight cores).
//   SetEditGraph64Tracks5000Clips/0: the whole command through the dispatcher on a parsed
//     argument (including freeing the argument tree); /1: reading, compiling and publishing only
//     (goal < 5 ms).
#include <benchmark/benchmark.h>

#include <cmath>
#include <random>

#include "app/command.hpp"
#include "edit_graph/edit_graph.hpp"
#include "engine/engine_shared.hpp"
#include "engine/mixer.hpp"
#include "media/result_writers.hpp"
#include "support/bench_project.hpp"
#include "support/fake_shell.hpp"

using namespace morvane;
using namespace morvane::engine;
using morvane::testing::full_graph;
using morvane::testing::noise_source;
using morvane::testing::strip_modules;

namespace {

constexpr float kRate = 48000.0f;

void MixBlock(benchmark::State& state) {
  const int tracks = static_cast<int>(state.range(0));
  auto src = noise_source(10.0);
  EngineGraph g = full_graph(tracks, src, 10.0, 1);
  if (state.range(1) == 0)
    for (GraphTrack& t : g.tracks) strip_modules(t);
  if (state.range(2) != 0) {
    // A second source, so that the mix reads as much memory either way, in a PCM scratch file
    // as imports and conversions keep theirs.
    auto made = noise_source(10.0, state.range(2) == 1 ? 44100 : 48000, 2);
    auto other = media::write_pcm_scratch(made->samples(), 2, made->sample_rate(), made->frames());
    for (size_t t = 1; t < g.tracks.size(); t += 2)
      for (GraphClip& c : g.tracks[t].clips) c.source = other;
    convert_sources_for_mix(g, static_cast<uint32_t>(kRate));
    for (const GraphTrack& t : g.tracks)
      for (const GraphClip& c : t.clips)
        if (c.at_mix_rate && !(c.at_mix_rate->wait(60000) && c.at_mix_rate->ready())) {
          state.SkipWithError("conversion failed");
          return;
        }
  }
  MixerState st(2, kRate);
  resync_mixer(st, g);
  std::vector<float> out(2 * 512);
  double pos = 0.0;
  for (auto _ : state) {
    mix_block(st, g, out, true, {}, pos, 1.0f);
    benchmark::DoNotOptimize(out.data());
    pos += 512.0 / kRate;
    if (pos > 9.0) pos = 0.0;
  }
  state.counters["rt_share"] =
      benchmark::Counter(static_cast<double>(state.iterations()) * 512.0 / kRate,
                         benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
// Args: track count, full chain (1) or edited clips only (0); every second track on a second
// source at 44.1 kHz (1) or at 48 kHz (2).
BENCHMARK(MixBlock)
    ->Args({8, 1, 0})
    ->Args({64, 1, 0})
    ->Args({256, 1, 0})
    ->Args({8, 0, 0})
    ->Args({64, 0, 0})
    ->Args({64, 1, 1})
    ->Args({64, 1, 2})
    ->Unit(benchmark::kMicrosecond);

// An hour-long programme of eight tracks of edited clips (fades, gain curves, clip EQ, volume
// automation) without track modules, through the master chain; state.range(0) = 1 gives every
// track the full chain instead; state.range(1) threads (0: every core).
void RenderOffline60Min8Tracks(benchmark::State& state) {
  auto src = noise_source(60.0);
  EngineGraph g = full_graph(8, src, 60.0, 60);
  if (state.range(0) == 0)
    for (GraphTrack& t : g.tracks) strip_modules(t);
  const size_t chunk = 8192;
  std::vector<float> out(2 * chunk);
  const size_t total = static_cast<size_t>(3600.0 * kRate);
  for (auto _ : state) {
    MixerState st(2, kRate);
    resync_mixer(st, g);
    use_render_threads(st, static_cast<size_t>(state.range(1)));
    for (size_t done = 0; done < total; done += chunk) {
      size_t n = std::min(chunk, total - done);
      const double at = static_cast<double>(done) / 48000.0;  // exact: float would drift
      render_offline(st, g, std::span<float>(out.data(), 2 * n), at, 1.0f);
      benchmark::DoNotOptimize(out.data());
    }
  }
  state.counters["x_realtime"] = benchmark::Counter(
      3600.0 * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(RenderOffline60Min8Tracks)
    ->Args({0, 1})
    ->Args({1, 1})
    ->Args({0, 0})
    ->Args({1, 0})
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kSecond);

void SetEditGraph64Tracks5000Clips(benchmark::State& state) {
  morvane::testing::TestContext tc;
  CommandTable table;
  edit_graph::register_commands(table);
  auto sources = std::make_shared<media::SourceRegistry>();
  auto engine = std::make_shared<EngineShared>();
  tc.states->manage(sources);
  tc.states->manage(engine);
  auto src = media::Source::owned(std::vector<float>(48000, 0.1f), 1, 48000, 48000);
  for (int i = 0; i < 200; ++i) sources->register_source("src-" + std::to_string(i), src);

  json::Value tracks = json::Value::array();
  int clip_no = 0;
  for (int t = 0; t < 64; ++t) {
    json::Value clips = json::Value::array();
    const int n = t < 8 ? 79 : 78;  // 5000 in all
    for (int c = 0; c < n; ++c, ++clip_no) {
      clips.push_back(
          {{"sourceId", "src-" + std::to_string(clip_no % 200)},
           {"id", "clip-" + std::to_string(clip_no)},
           {"start", c * 2.0},
           {"off", 0.0},
           {"dur", 2.0},
           {"gain", 1.0},
           {"fadeIn", 0.01},
           {"fadeOut", 0.01},
           {"gainPoints", json::Value::array({{{"t", 1.0}, {"g", 0.5}}, {{"t", 0.0}, {"g", 1.0}}})},
           {"eqLowDb", 1.5}});
    }
    tracks.push_back({{"vol", 1.0},
                      {"pan", 0.0},
                      {"mute", false},
                      {"solo", false},
                      {"volPoints", json::Value::array({{{"t", 0.0}, {"v", 1.0}}})},
                      {"compressor",
                       {{"thresholdDb", -18},
                        {"ratio", 3},
                        {"attackMs", 5},
                        {"releaseMs", 80},
                        {"makeupDb", 0}}},
                      {"clips", clips}});
  }
  json::Value args = {{"project", {{"tracks", tracks}}}};
  if (state.range(0) == 1) {
    // The command's own work without the dispatcher: read, compile under the registry lock,
    // publish and clear the previews.
    for (auto _ : state) {
      auto def = edit_graph::read_project_def(args["project"]);
      auto lock = sources->map().lock();
      engine->publish_graph(std::make_unique<EngineGraph>(
          edit_graph::compile_project(std::move(def).value(), *lock)));
      engine->clear_previews();
    }
    return;
  }
  for (auto _ : state) {
    state.PauseTiming();  // the dispatcher hands the parsed argument over; copying it is not ours
    json::Value copy = args;
    state.ResumeTiming();
    auto r = morvane::testing::invoke(table, tc.ctx(), "set_edit_graph", std::move(copy));
    if (!r.ok) state.SkipWithError(r.text.c_str());
  }
}
BENCHMARK(SetEditGraph64Tracks5000Clips)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
