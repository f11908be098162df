// Offline renders on several threads: the same mix, bit for bit, as on one thread.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <stdexcept>
#include <thread>
#include <vector>

#include "engine/mixer.hpp"
#include "engine/delay_insert.hpp"
#include "engine/render_pool.hpp"
#include "support/bench_project.hpp"

using namespace morvane;
using namespace morvane::engine;
using morvane::engine::test_inserts::DelayHost;

namespace {

// `seconds` of the graph from `start`, in chunks of `chunk` frames, on `threads` threads.
std::vector<float> render(const EngineGraph& g, size_t threads, double seconds, size_t chunk,
                          double start = 0.0, const InsertHost* host = nullptr) {
  MixerState st(2, 48000.0f);
  if (host) st.insert_host = host;
  resync_mixer(st, g);
  use_render_threads(st, threads);
  const size_t total = static_cast<size_t>(seconds * 48000.0);
  const size_t first = static_cast<size_t>(start * 48000.0);
  std::vector<float> out(2 * total);
  for (size_t done = 0; done < total; done += chunk) {
    const size_t n = std::min(chunk, total - done);
    render_offline(st, g, std::span<float>(out.data() + 2 * done, 2 * n),
                   static_cast<double>(first + done) / 48000.0, 0.8f);
  }
  return out;
}

bool same_bits(const std::vector<float>& a, const std::vector<float>& b) {
  return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(float)) == 0;
}

// Eight full-chain tracks: two into a bus with delay and reverb, sends to a second bus, one
// track muted, one silent, through the master section.
EngineGraph mix_with_buses() {
  auto src = morvane::testing::noise_source(0.6, 48000, 3);
  EngineGraph g = morvane::testing::full_graph(8, src, 0.6, 2);
  g.buses.push_back(GraphBus{DelaySettings{90.0f, 0.4f, 0.3f}, ReverbSettings{0.5f, 0.5f, 0.3f},
                             0.9f, -0.2f, true});
  g.buses.push_back(GraphBus{std::nullopt, ReverbSettings{0.8f, 0.2f, 0.5f}, 0.7f, 0.3f, true});
  g.tracks[1].output_bus = 0;
  g.tracks[2].output_bus = 0;
  g.tracks[3].sends = {GraphSend{1, 0.5f, true}, GraphSend{0, 0.2f, true}};
  g.tracks[4].audible = false;
  g.tracks[5].pan_points = {{0.0, -0.5f}, {1.2, 0.5f}};
  g.tracks[6].clips.clear();
  return g;
}


}  // namespace

TEST(ParallelRender, EqualsOneThreadBitForBit) {
  const EngineGraph g = mix_with_buses();
  // Past the clips' end, into the tails of the delays and reverbs.
  const std::vector<float> one = render(g, 1, 1.6, 8192);
  EXPECT_TRUE(same_bits(render(g, 2, 1.6, 8192), one));
  EXPECT_TRUE(same_bits(render(g, 0, 1.6, 8192), one));
  EXPECT_TRUE(same_bits(render(g, 3, 1.6, 1000), one)) << "odd chunks";
  // A render that starts part-way through.
  EXPECT_TRUE(same_bits(render(g, 0, 0.5, 4096, 0.9), render(g, 1, 0.5, 4096, 0.9)));
}

TEST(ParallelRender, TracksSharingAClipKeyStillMixAsOnOneThread) {
  // Two tracks whose clips carry the same key would share clip memories; such a graph renders on
  // one thread, with the same result.
  EngineGraph g = mix_with_buses();
  g.tracks[2].clips = g.tracks[0].clips;
  EXPECT_TRUE(same_bits(render(g, 0, 1.2, 8192), render(g, 1, 1.2, 8192)));
}

TEST(ParallelRender, TrackCountsAroundTheThreadCountAndLongCalls) {
  // Fewer tracks than threads, more tracks than threads, a track sending to a bus; chunks of the
  // caller's size and one call for the whole render (longer than the read-ahead, not a whole
  // number of the pipeline's steps).
  struct Case {
    int tracks;
    size_t threads;
    size_t chunk;
    bool bus;
  };
  const size_t whole = static_cast<size_t>(2.9 * 48000.0);
  for (const Case& c : {Case{2, 0, 8192, false}, Case{2, 0, whole, true}, Case{12, 3, 8192, true},
                        Case{12, 0, whole, false}, Case{12, 2, 999, true}}) {
    auto src = morvane::testing::noise_source(0.5, 48000, 7);
    EngineGraph g = morvane::testing::full_graph(c.tracks, src, 0.5, 2);
    if (c.bus) {
      g.buses.push_back(GraphBus{DelaySettings{70.0f, 0.5f, 0.4f}, ReverbSettings{0.6f, 0.3f, 0.4f},
                                 0.8f, 0.1f, true});
      g.tracks[1].output_bus = 0;
      g.tracks[0].sends = {GraphSend{0, 0.7f, true}};
    }
    const std::vector<float> one = render(g, 1, 2.9, c.chunk);
    EXPECT_TRUE(same_bits(render(g, c.threads, 2.9, c.chunk), one))
        << c.tracks << " tracks, " << c.threads << " threads, chunk " << c.chunk;
  }
}

TEST(ParallelRender, PlugInLatencyIsCompensatedAsOnOneThread) {
  // A track with a plug-in of 3001 frames' latency: every other track is delayed to line up
  // (across the steps of a block) and the render starts that far into the mix.
  DelayHost host;
  EngineGraph g = mix_with_buses();
  g.tracks[3].audio_units.push_back(AudioUnitSpec{"test", "3001", "mvn", {}});
  const std::vector<float> one = render(g, 1, 1.6, 8192, 0.0, &host);
  ASSERT_FALSE(same_bits(one, render(mix_with_buses(), 1, 1.6, 8192))) << "the plug-in is in";
  EXPECT_TRUE(same_bits(render(g, 0, 1.6, 8192, 0.0, &host), one));
  EXPECT_TRUE(same_bits(render(g, 3, 1.6, 5000, 0.0, &host), one));
}

TEST(ParallelRender, TwoRendersSharingThePoolEachMixAsOnOneThread) {
  // Two jobs at once (an export beside a stem export) take threads from the same pool.
  const EngineGraph a = mix_with_buses();
  auto src = morvane::testing::noise_source(0.4, 48000, 9);
  const EngineGraph b = morvane::testing::full_graph(5, src, 0.4, 3);
  const std::vector<float> a_one = render(a, 1, 1.5, 8192);
  const std::vector<float> b_one = render(b, 1, 1.5, 4096);
  std::vector<float> a_many, b_many;
  std::thread other([&] { b_many = render(b, 0, 1.5, 4096); });
  a_many = render(a, 0, 1.5, 8192);
  other.join();
  EXPECT_TRUE(same_bits(a_many, a_one));
  EXPECT_TRUE(same_bits(b_many, b_one));
}

TEST(RenderPool, RunsEveryItemOnceAndPassesOnAFailure) {
  RenderPool& pool = render_pool();
  std::vector<std::atomic<int>> seen(200);
  std::atomic<size_t> max_slot{0};
  pool.run(seen.size(), 4, [&](size_t item, size_t slot) {
    seen[item] += 1;
    size_t m = max_slot.load();
    while (slot > m && !max_slot.compare_exchange_weak(m, slot)) {
    }
  });
  for (const auto& n : seen) ASSERT_EQ(n.load(), 1);
  EXPECT_LT(max_slot.load(), 4u);
  EXPECT_THROW(pool.run(50, 3,
                        [](size_t item, size_t) {
                          if (item == 7) throw std::runtime_error("item 7");
                        }),
               std::runtime_error);
  // The pool still works afterwards.
  std::atomic<int> after{0};
  pool.run(10, 3, [&](size_t, size_t) { after += 1; });
  EXPECT_EQ(after.load(), 10);
}
