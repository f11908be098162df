// The meters as the page reads them: the render publishes 5 ms blocks, the page asks for the
// master every 33 ms and for the tracks every 50 ms, and each reading must show the loudest
// moment since the one before.
#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <vector>

#include "app/json_read.hpp"
#include "engine/engine_shared.hpp"
#include "playback/output_render.hpp"
#include "playback/playback.hpp"
#include "support.hpp"
#include "support/fake_shell.hpp"

using namespace morvane;
using namespace morvane::engine;
using namespace morvane::playback;
using namespace morvane::playback::fixtures;

namespace {

constexpr double kRate = 48000.0;
constexpr size_t kBlock = 240;  // the render-ahead ring's 5 ms

// Silence with a 1 kHz burst of `amp` from `at` for `len` seconds.
media::SourcePtr burst_source(double at, double len, float amp, double seconds) {
  const auto frames = static_cast<uint64_t>(seconds * kRate);
  std::vector<float> s(frames * 2, 0.0f);
  const auto from = static_cast<uint64_t>(at * kRate), to = static_cast<uint64_t>((at + len) * kRate);
  for (uint64_t i = from; i < to && i < frames; ++i) {
    const auto v = amp * static_cast<float>(std::sin(2.0 * std::numbers::pi * 1000.0 *
                                                     static_cast<double>(i - from) / kRate));
    s[2 * i] = s[2 * i + 1] = v;
  }
  return media::Source::owned(std::move(s), 2, frames, static_cast<uint32_t>(kRate));
}

struct Meters : ::testing::Test {
  morvane::testing::TestContext tc;
  CommandTable table;
  std::shared_ptr<EngineShared> engine = std::make_shared<EngineShared>();
  std::unique_ptr<OutputRender> render = std::make_unique<OutputRender>(engine, 2, kRate);
  std::vector<float> out;
  void SetUp() override {
    playback::register_commands(table);
    tc.states->manage(engine);
  }
  void publish(std::unique_ptr<EngineGraph> g) {
    engine->publish_graph(std::move(g));
    render->preparer->step();
  }
  json::Value call(const std::string& name, json::Value args = json::Value::object()) {
    auto o = morvane::testing::invoke(table, tc.ctx(), name, std::move(args));
    EXPECT_TRUE(o.ok) << name << ": " << o.text;
    return json::parse(o.text, false).value();
  }
  void block() {
    out.assign(kBlock * 2, 0.0f);
    render_output(*render, out);
  }
};

TEST_F(Meters, AShortBurstBetweenTwoPollsIsRead) {
  // Track 0 carries a 10 ms burst at 0.9 in silence; track 1 only silence.
  auto g = std::make_unique<EngineGraph>();
  GraphTrack burst, quiet;
  burst.clips.push_back(clip_of(burst_source(0.517, 0.010, 0.9f, 1.0), 0.0, 1.0, 1));
  quiet.clips.push_back(clip_of(burst_source(0.0, 0.0, 0.0f, 1.0), 0.0, 1.0, 2));
  g->tracks = {burst, quiet};
  g->end_sec = 1.0;
  publish(std::move(g));
  engine->playing = true;

  std::vector<double> master, track0, track1;
  const double master_every = 1.0 / 30.0, tracks_every = 0.050;
  double next_master = master_every, next_tracks = tracks_every;
  for (double t = 0.0; t < 0.95; t += kBlock / kRate) {
    block();
    const double now = t + kBlock / kRate;
    if (now >= next_master) {
      const json::Value a = call("playback_position");
      master.push_back(std::max(a["peakL"].get<double>(), a["peakR"].get<double>()));
      next_master += master_every;
    }
    if (now >= next_tracks) {
      const json::Value a = call("track_meters", {{"n", 2}});
      track0.push_back(a[0].get<double>());
      track1.push_back(a[1].get<double>());
      next_tracks += tracks_every;
    }
  }
  auto caught = [](const std::vector<double>& readings) {
    size_t n = 0;
    for (double v : readings) n += v > 0.0 ? 1 : 0;
    return n;
  };
  // Each meter shows the burst at its full level, in the reading or two that cover it, and is
  // back at 0 in the next one.
  EXPECT_NEAR(*std::max_element(master.begin(), master.end()), 0.9, 0.002);
  EXPECT_NEAR(*std::max_element(track0.begin(), track0.end()), 0.9, 0.002);
  EXPECT_GE(caught(master), 1u);
  EXPECT_LE(caught(master), 2u);
  EXPECT_GE(caught(track0), 1u);
  EXPECT_LE(caught(track0), 2u);
  EXPECT_EQ(caught(track1), 0u);
  EXPECT_EQ(master.back(), 0.0);
}

TEST_F(Meters, AnOverReadsAboveFullScale) {
  // A sine at 0.5 through a fader at 4 (+12 dB): +6 dBFS, which the output clamps to 1.
  auto g = plain_graph(sine_source(1000.0, 0.5f, 1.0), 1.0);
  g->tracks[0].vol = 4.0f;
  publish(std::move(g));
  engine->playing = true;
  float out_peak = 0.0f;
  for (int i = 0; i < 8; ++i) {
    block();
    for (float v : out) out_peak = std::max(out_peak, std::fabs(v));
  }
  EXPECT_EQ(out_peak, 1.0f);
  const json::Value a = call("playback_position");
  EXPECT_NEAR(a["peakL"].get<double>(), 2.0, 0.01);
  EXPECT_NEAR(a["peakR"].get<double>(), 2.0, 0.01);
  EXPECT_NEAR(call("track_meters", {{"n", 1}})[0].get<double>(), 2.0, 0.01);
  // The master gain acts before the clamp and is metered with it: 0.5 brings it back to 1.
  engine->master_gain = 0.5f;
  block();
  block();
  EXPECT_NEAR(call("playback_position")["peakL"].get<double>(), 1.0, 0.01);
}

}  // namespace
