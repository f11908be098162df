// Track level matching on the hour-long bench project (eight tracks of edited clips), next to one
// full-mix render_offline of the same project on one thread, in the same run. The goal: level
// matching within a quarter of the full-mix render (it renders at most 180 s of each track).
// Run by hand: bench_levels; never part of the tests.
#include <benchmark/benchmark.h>

#include "engine/mixer.hpp"
#include "export/levels.hpp"
#include "support/bench_project.hpp"

using namespace morvane;

namespace {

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

void MatchTrackLevels(benchmark::State& state) {
  (void)project();
  for (auto _ : state) benchmark::DoNotOptimize(exporter::match_levels_job(project(), -16.0, [](float, std::string_view) {}));
}

void RenderMix(benchmark::State& state) {
  (void)project();
  std::vector<float> out(2 * 8192);
  const size_t total = static_cast<size_t>(kSeconds * kRate);
  for (auto _ : state) {
    engine::MixerState st(2, static_cast<float>(kRate));
    engine::resync_mixer(st, project());
    engine::use_render_threads(st, 1);
    for (size_t done = 0; done < total; done += 8192) {
      const size_t n = std::min<size_t>(8192, total - done);
      engine::render_offline(st, project(), std::span<float>(out.data(), 2 * n),
                             static_cast<double>(done) / kRate, 1.0f);
      benchmark::DoNotOptimize(out.data());
    }
  }
}

}  // namespace

BENCHMARK(MatchTrackLevels)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);
BENCHMARK(RenderMix)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);

BENCHMARK_MAIN();
