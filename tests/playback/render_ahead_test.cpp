// Rendering ahead of a device whose callbacks run on a shared thread: the fake device says so,
// the test thread plays the device's part by pumping.
#include <gtest/gtest.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "audio_io/fake_host.hpp"
#include "engine/hooks.hpp"
#include "playback/output_device.hpp"
#include "playback/render_ahead.hpp"
#include "support.hpp"
#include "support/wait.hpp"

using namespace morvane;
using namespace morvane::playback;
using namespace std::chrono_literals;
using morvane::testing::wait_for;

namespace {

pid_t this_tid() { return static_cast<pid_t>(syscall(SYS_gettid)); }

std::string thread_name(pid_t tid) {
  std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/comm");
  std::string name;
  std::getline(in, name);
  return name;
}

// A pass-through insert that notes which thread runs it and whether the audio-thread guard is
// on there.
std::atomic<pid_t> g_insert_tid{0};
std::atomic<int> g_insert_guarded{-1};

class ProbeInsert : public engine::Insert {
 public:
  uint32_t latency() const override { return 0; }
  void render(float*, size_t) noexcept override {
    g_insert_tid.store(this_tid());
    g_insert_guarded.store(in_audio_callback() ? 1 : 0);
  }
  void apply_parameters(const std::map<std::string, float>&) override {}
  void reset() noexcept override {}
};

class ProbeHost : public engine::InsertHost {
 public:
  Result<std::unique_ptr<engine::Insert>> create(const engine::AudioUnitSpec&,
                                                 float) const override {
    return std::unique_ptr<engine::Insert>(new ProbeInsert());
  }
};

struct Ahead : ::testing::Test {
  std::shared_ptr<audio_io::FakeHost> host = std::make_shared<audio_io::FakeHost>();
  std::shared_ptr<engine::EngineShared> engine = std::make_shared<engine::EngineShared>();
  ProbeHost probe;
  const engine::InsertHost* installed = nullptr;

  void SetUp() override {
    audio_io::set_host(host);
    installed = engine::installed_insert_host();
    engine::install_insert_host(&probe);
    g_insert_tid = 0;
    g_insert_guarded = -1;
  }
  void TearDown() override {
    engine::install_insert_host(installed);
    audio_io::set_host(nullptr);
  }
  audio_io::DevicePtr device(bool shared) {
    audio_io::FakeDeviceSpec spec;
    spec.name = shared ? "Pulse" : "Speakers";
    spec.output = audio_io::DeviceConfig{2, 48000, audio_io::SampleFormat::F32};
    spec.shared_callback_thread = shared;
    host->add_device(spec);
    host->set_default_output(spec.name);
    return host->default_output_device();
  }
  std::unique_ptr<engine::EngineGraph> probed_sine(double sec) {
    auto g = fixtures::plain_graph(fixtures::sine_source(440.0, 0.5f, sec), sec);
    g->tracks[0].audio_units.push_back({"aufx", "prob", "Test", {}});
    return g;
  }
  // A stream of the engine started on a fresh device of that kind (null when it failed).
  audio_io::DevicePtr dev;
  std::unique_ptr<audio_io::Stream> started(bool shared) {
    dev = device(shared);
    auto stream = build_output_stream(*dev, {2, 48000, 0}, audio_io::SampleFormat::F32, engine);
    EXPECT_TRUE(stream.ok()) << stream.error();
    if (!stream.ok() || !(*stream)->play().ok()) return nullptr;
    return std::move(*stream);
  }
  // Lets the render thread fill the ring again after the device took from it.
  static void refilled(const RenderAhead& a) {
    ASSERT_TRUE(wait_for([&] { return a.blocks_rendered() == a.blocks_consumed() + a.blocks(); }));
  }
};

TEST_F(Ahead, ASharedCallbackThreadGetsAGuardedRenderThreadOfItsOwn) {
  engine->publish_graph(probed_sine(10.0));
  engine->playing = true;
  for (bool shared : {false, true}) {
    SCOPED_TRACE(shared ? "shared callback thread" : "callback thread of its own");
    auto stream = started(shared);
    ASSERT_TRUE(stream);
    RenderAhead* ahead = render_ahead_of(*stream);
    ASSERT_EQ(ahead != nullptr, shared);
    g_insert_tid = 0;
    ASSERT_TRUE(wait_for([&] {
      host->pump(240);
      return g_insert_tid.load() != 0;
    }));
    EXPECT_EQ(g_insert_guarded.load(), 1);
    if (!shared) {
      EXPECT_EQ(g_insert_tid.load(), this_tid()) << "rendered inside the callback";
      continue;
    }
    EXPECT_EQ(g_insert_tid.load(), ahead->render_tid());
    EXPECT_EQ(thread_name(ahead->render_tid()), "morvane-render");
    EXPECT_EQ(ahead->block_frames(), 240u);
    EXPECT_EQ(ahead->blocks(), kAheadBlocks);

    // Ahead of the device by the whole ring, and no further while the device takes nothing.
    refilled(*ahead);
    const uint64_t rendered = ahead->blocks_rendered();
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(ahead->blocks_rendered(), rendered);
    host->pump(240);
    refilled(*ahead);
    EXPECT_EQ(ahead->blocks_rendered(), rendered + 1);
    EXPECT_EQ(ahead->underruns(), 0u);
  }
}

TEST_F(Ahead, ThePositionIsThatOfTheAudioTheDeviceTook) {
  engine->publish_graph(probed_sine(10.0));
  engine->playing = true;
  auto stream = started(true);
  ASSERT_TRUE(stream);
  RenderAhead& ahead = *render_ahead_of(*stream);
  const double block = 240.0 / 48000.0;
  refilled(ahead);
  EXPECT_EQ(engine->position_sec.load(), 0.0) << "rendered ahead, but nothing was taken yet";
  // Until the preparer's first graph is in, blocks are silent and keep the position at 0.
  ASSERT_TRUE(wait_for([&] {
    host->pump(240);
    refilled(ahead);
    return engine->position_sec.load() > 0.0;
  }));
  const double p = engine->position_sec.load();

  struct Step {
    std::string what;
    double seek;      // < 0: none; else a seek as the command makes it, before the pump
    double expected;  // the position after the device took one block
  };
  std::vector<Step> steps = {{"next block", -1, p + block}, {"next block", -1, p + 2 * block},
                             {"a seek keeps its target while older blocks drain", 2.0, 2.0}};
  for (size_t i = 1; i < kAheadBlocks; ++i) steps.push_back({"older block", -1, 2.0});
  steps.push_back({"first block after the seek", -1, 2.0 + block});
  steps.push_back({"second block after the seek", -1, 2.0 + 2 * block});
  for (const Step& s : steps) {
    SCOPED_TRACE(s.what);
    if (s.seek >= 0) {
      engine->pending_seek_us = static_cast<int64_t>(s.seek * 1e6);
      engine->position_sec = s.seek;
    }
    host->pump(240);
    EXPECT_NEAR(engine->position_sec.load(), s.expected, 1e-9);
    refilled(ahead);
  }

  // Pausing publishes the position reached once the blocks played before it have been taken.
  engine->playing = false;
  for (size_t i = 0; i < kAheadBlocks + 1; ++i) {
    host->pump(240);
    refilled(ahead);
  }
  const double paused = 2.0 + (2 + kAheadBlocks) * block;
  EXPECT_NEAR(engine->position_sec.load(), paused, 1e-9);
  EXPECT_FALSE(host->last_output("Pulse").empty());
  for (float v : host->last_output("Pulse")) ASSERT_EQ(v, 0.0f);
  EXPECT_EQ(ahead.underruns(), 0u);
}

TEST_F(Ahead, ABufferLargerThanTheRingGetsSilenceForTheRestAndCountsIt) {
  engine->publish_graph(probed_sine(10.0));
  engine->playing = true;
  auto stream = started(true);
  ASSERT_TRUE(stream);
  RenderAhead& ahead = *render_ahead_of(*stream);
  // Past the blocks rendered before the graph was prepared, and one ring more.
  ASSERT_TRUE(wait_for([&] {
    host->pump(240);
    refilled(ahead);
    return engine->position_sec.load() > 0.0;
  }));
  for (size_t i = 0; i < kAheadBlocks; ++i) {
    host->pump(240);
    refilled(ahead);
  }
  const size_t ring = kAheadBlocks * 240;
  host->pump(2 * ring);
  const std::vector<float> out = host->last_output("Pulse");
  ASSERT_EQ(out.size(), 2 * 2 * ring);
  float sounding = 0.0f, after = 0.0f;
  for (size_t i = 0; i < 2 * ring; ++i) sounding = std::max(sounding, std::fabs(out[i]));
  for (size_t i = 2 * ring; i < out.size(); ++i) after = std::max(after, std::fabs(out[i]));
  EXPECT_GT(sounding, 0.4f);
  EXPECT_EQ(after, 0.0f);
  EXPECT_EQ(ahead.underruns(), 1u);
}

}  // namespace
