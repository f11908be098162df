/*
 * Checks how the output supervisor picks, keeps, replaces and retries the playback stream, with a
 * fake host in place of audio hardware. Most tests arrange devices on the host, call pass() by
 * hand and read the outcome from the shared engine state, the host's build and stream counts and
 * the collected log lines. The clock is a variable the tests move, so waits of seconds cost no
 * time. The last two tests do without the fixture: one calls the error handler directly, the other
 * runs the loop on a real thread.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <thread>

#include "audio_io/fake_host.hpp"
#include "playback/output_device.hpp"
#include "support.hpp"

using namespace morvane;
using namespace morvane::audio_io;
using namespace morvane::playback;
using namespace std::chrono_literals;

namespace {

// The supervisor's clock and log callbacks point back into this fixture, so it must not outlive
// the members declared before it.
struct Supervised : ::testing::Test {
  std::shared_ptr<FakeHost> host = std::make_shared<FakeHost>();
  std::shared_ptr<engine::EngineShared> engine = std::make_shared<engine::EngineShared>();
  // Starts at the clock's epoch and moves only when a test adds to it; passes with no addition
  // between them happen at the same instant.
  OutputSupervisor::Clock::time_point now{};
  std::vector<std::string> log;
  std::unique_ptr<OutputSupervisor> sup;

  void SetUp() override {
    set_host(host);
    OutputSupervisor::Options o;
    // Reads the member at each call, so a later change reaches the supervisor already built.
    o.now = [this] { return now; };
    o.log = [this](const std::string& line) { log.push_back(line); };
    sup = std::make_unique<OutputSupervisor>(engine, o);
  }
  void TearDown() override {
    // The supervisor goes first, so that its stream is torn down while the fake host is still
    // installed.
    sup.reset();
    set_host(nullptr);
  }
  void add(const std::string& name, uint32_t rate, SampleFormat f = SampleFormat::F32,
           uint16_t ch = 2) {
    FakeDeviceSpec s;
    s.name = name;
    s.output = DeviceConfig{ch, rate, f};
    host->add_device(s);
  }
};

TEST_F(Supervised, NoDeviceLeavesOutputUnavailableAndSilent) {
  sup->pass();
  EXPECT_FALSE(engine->output_available);
  EXPECT_TRUE(log.empty());
  EXPECT_EQ(engine->sample_rate, 48000u);
  add("Speakers", 44100);
  host->set_default_output("Speakers");
  // The clock has not moved since the first pass: finding no device starts no wait.
  sup->pass();
  EXPECT_TRUE(engine->output_available);
  EXPECT_EQ(engine->sample_rate, 44100u);
  EXPECT_EQ(host->live_streams(), 1);
}

TEST_F(Supervised, FollowsTheDefaultDeviceAndItsRate) {
  add("Speakers", 48000);
  add("Headphones", 96000);
  host->set_default_output("Speakers");
  sup->pass();
  ASSERT_TRUE(engine->output_available);
  sup->pass();
  EXPECT_EQ(host->builds("Speakers"), 1);  // unchanged: kept

  host->set_default_output("Headphones");
  sup->pass();
  EXPECT_EQ(host->builds("Headphones"), 1);
  EXPECT_EQ(engine->sample_rate, 96000u);
  // One live stream after two builds shows that the old one was closed, not left beside the new
  // one.
  EXPECT_EQ(host->live_streams(), 1);
  EXPECT_TRUE(engine->output_available);

  // Same device, new rate: an unchanged name is not enough to keep the stream.
  host->set_output_rate("Headphones", 44100);
  sup->pass();
  EXPECT_EQ(host->builds("Headphones"), 2);
  EXPECT_EQ(engine->sample_rate, 44100u);
  EXPECT_EQ(host->live_streams(), 1);
  EXPECT_TRUE(log.empty());
}

TEST_F(Supervised, VanishedDeviceIsReplacedWithoutBackOff) {
  add("USB", 48000);
  add("Speakers", 44100);
  host->set_default_output("USB");
  sup->pass();
  host->remove_device("USB");  // the stream reports the loss
  // Raised by the loss itself, before any further pass; the pass below clears it when the
  // replacement is in place.
  EXPECT_TRUE(engine->output_stream_failed);
  host->set_default_output("Speakers");
  sup->pass();
  EXPECT_FALSE(engine->output_stream_failed);
  EXPECT_TRUE(engine->output_available);
  EXPECT_EQ(host->builds("Speakers"), 1);
  EXPECT_EQ(host->live_streams(), 1);

  // Lost with nothing to replace it.
  host->remove_device("Speakers");
  sup->pass();
  EXPECT_FALSE(engine->output_available);
  EXPECT_EQ(host->live_streams(), 0);
}

TEST_F(Supervised, FailingBuildsAreRetriedOnlyAfterMoreThanFiveSeconds) {
  add("Broken", 48000);
  add("Fine", 48000);
  host->set_fail_build("Broken", true);
  host->set_default_output("Broken");
  sup->pass();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0], "[morvane audio] output failed: fake device refused the stream (playback paused)");
  EXPECT_FALSE(engine->output_available);
  EXPECT_EQ(engine->sample_rate, 48000u);

  // Time since the failure is 750 ms here, 5000 ms after the next addition and 5001 ms after the
  // last. Only the last exceeds the limit, so the build count, which includes refused attempts,
  // goes from 1 to 2 there.
  now += 750ms;
  sup->pass();
  now += 4250ms;  // exactly 5 s after the failure: still waiting
  sup->pass();
  EXPECT_EQ(host->builds("Broken"), 1);
  now += 1ms;
  sup->pass();
  EXPECT_EQ(host->builds("Broken"), 2);
  EXPECT_EQ(log.size(), 2u);

  // Another device is tried at once, and comes back to a failed one needs no wait of its own.
  host->set_default_output("Fine");
  // The clock still stands at the second failure, so a wait shared by all devices would hold this
  // build back.
  sup->pass();
  EXPECT_TRUE(engine->output_available);
  EXPECT_EQ(log.size(), 2u);
}

TEST_F(Supervised, StartFailureIsReportedWithTheLayersText) {
  FakeDeviceSpec s;
  s.name = "Mute";
  s.output = DeviceConfig{2, 48000, SampleFormat::I16};
  // The stream can be built but refuses to play, so this failure comes one step later than a
  // refused build; the stream count below shows that the built stream is dropped again.
  s.fail_play = true;
  host->add_device(s);
  host->set_default_output("Mute");
  sup->pass();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0], "[morvane audio] output failed: fake device refused to start (playback paused)");
  EXPECT_EQ(host->live_streams(), 0);
  EXPECT_FALSE(engine->output_available);
}

TEST_F(Supervised, StreamPlaysTheMixInTheDeviceFormat) {
  add("Speakers", 48000, SampleFormat::I16);
  host->set_default_output("Speakers");
  engine->publish_graph(fixtures::plain_graph(fixtures::sine_source(1000.0, 0.5f, 1.0), 1.0));
  sup->pass();
  engine->playing = true;
  // The graph is prepared off the audio thread; blocks play once it is ready.
  for (int i = 0; i < 400 && engine->position_sec == 0.0; ++i) {
    host->pump(256);
    std::this_thread::sleep_for(1ms);
  }
  ASSERT_GT(engine->position_sec, 0.0);
  host->pump(256);
  auto out = host->last_output("Speakers");
  // 256 frames of 2 channels make 512 samples. At 48 frames per cycle they span more than five
  // cycles, so the sine's peak is among them.
  ASSERT_EQ(out.size(), 512u);
  float peak = 0;
  for (float v : out) peak = std::max(peak, std::fabs(v));
  EXPECT_NEAR(peak, 0.5f, 0.01f);
}

TEST(StreamError, OnlyDeviceLossIsFlagged) {
  engine::EngineShared e;
  ::testing::internal::CaptureStderr();
  handle_stream_error(e, {false, "underrun"});
  EXPECT_FALSE(e.output_stream_failed);
  handle_stream_error(e, {true, "gone"});
  EXPECT_TRUE(e.output_stream_failed);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "[morvane audio] stream error: underrun\n[morvane audio] stream error: gone\n");
}

TEST(OutputLoop, RunsPassesUntilStopped) {
  auto host = std::make_shared<FakeHost>();
  set_host(host);
  FakeDeviceSpec s;
  s.name = "Speakers";
  s.output = DeviceConfig{2, 48000, SampleFormat::F32};
  host->add_device(s);
  auto engine = std::make_shared<engine::EngineShared>();
  std::atomic<bool> stop{false};
  std::thread t([&] { output_device_loop(engine, 5ms, &stop); });
  // Set after the thread has started: the loop may already have made passes without a default
  // device and must still pick this one up.
  host->set_default_output("Speakers");
  for (int i = 0; i < 200 && !engine->output_available; ++i) std::this_thread::sleep_for(5ms);
  EXPECT_TRUE(engine->output_available);
  stop = true;
  // Until the loop returns it uses the host and the local stop flag, so the join comes before the
  // checks and before the host is removed.
  t.join();
  EXPECT_FALSE(engine->output_available);  // the supervisor took its stream down
  EXPECT_EQ(host->live_streams(), 0);
  set_host(nullptr);
}

}  // namespace
