// Live playback into the private daemon of tests/with-pulseaudio.sh (one null sink,
// "test_sink", 48 kHz stereo), recorded from the sink's monitor.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <mutex>
#include <thread>
#include <fstream>
#include <sched.h>
#include <string>

#include "support/wait.hpp"
#include "audio_io/device.hpp"
#include "engine/engine_shared.hpp"
#include "playback/output_device.hpp"
#include "playback/playback.hpp"
#include "playback/render_ahead.hpp"
#include "support.hpp"
#include "support/fake_shell.hpp"

using namespace morvane;
using namespace std::chrono_literals;

namespace {

using morvane::testing::wait_for;

TEST(LivePlayback, PlaysTheMixIntoTheDefaultSink) {
  ASSERT_NE(std::getenv("PULSE_SERVER"), nullptr) << "run under tests/with-pulseaudio.sh";
  audio_io::set_host(nullptr);  // the PulseAudio host

  morvane::testing::TestContext tc;
  CommandTable table;
  playback::register_commands(table);
  auto engine = std::make_shared<engine::EngineShared>();
  tc.states->manage(engine);
  // Runs a command through the table and hands back its reply text. A failed command is recorded,
  // but the test goes on.
  auto call = [&](const char* name) {
    auto o = morvane::testing::invoke(table, tc.ctx(), name);
    EXPECT_TRUE(o.ok) << o.text;
    return o.text;
  };

  engine->publish_graph(playback::fixtures::plain_graph(
      playback::fixtures::sine_source(1000.0, 0.5f, 10.0), 10.0));
  std::atomic<bool> stop{false};
  std::thread audio([&] { playback::output_device_loop(engine, 50ms, &stop); });
  // The stream is built on the loop's thread, so the test polls; the reply is text, hence the
  // comparison with a string.
  ASSERT_TRUE(wait_for([&] { return call("output_available") == "true"; }));
  EXPECT_EQ(engine->sample_rate.load(), 48000u);

  // Record the sink's monitor.
  audio_io::DevicePtr monitor;
  auto devices = audio_io::host().devices();
  ASSERT_TRUE(devices.ok());
  // Keeps the last input found. The daemon's one sink makes its monitor the input to expect.
  for (auto& d : *devices)
    if (d->is_input()) monitor = d;
  ASSERT_TRUE(monitor);
  std::mutex m;
  std::vector<float> recorded;
  // Room for four seconds of stereo, 384000 samples. The callback checks against this capacity, so
  // it never reallocates while recording; a buffer that no longer fits is dropped.
  recorded.reserve(48000 * 2 * 4);
  auto rec = monitor->build_input_stream(
      {2, 48000, 0}, audio_io::SampleFormat::F32,
      [&](const void* data, size_t n) {
        // The callback runs on a thread of the audio layer while the vector belongs to the test,
        // so both take the mutex.
        std::lock_guard lk(m);
        const float* f = static_cast<const float*>(data);
        if (recorded.size() + n <= recorded.capacity()) recorded.insert(recorded.end(), f, f + n);
      },
      [](const audio_io::StreamError&) {});
  ASSERT_TRUE(rec.ok()) << rec.error();
  // Recording starts before playback, so the onset of the sine is captured after some silence.
  ASSERT_TRUE((*rec)->play().ok());

  call("transport_play");
  // Waits until the position really moves, which keeps the start-up delay out of the speed
  // measured below.
  ASSERT_TRUE(wait_for([&] { return engine->position_sec.load() > 0.05; }));
  const double p0 = engine->position_sec.load();
  const auto t0 = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(1500ms);
  const double p1 = engine->position_sec.load();
  // Measured, not assumed to be 1.5 s, because a sleep may last longer than asked.
  const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  EXPECT_NEAR((p1 - p0) / wall, 1.0, 0.1) << "the position follows the device clock";
  EXPECT_TRUE(engine->playing.load());
  std::string pos = call("playback_position");
  EXPECT_NE(pos.find("\"playing\":true"), std::string::npos) << pos;

  call("transport_stop");
  // Gives blocks under way at the stop time to finish, so the position is read after they could
  // have changed it.
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(engine->position_sec.load(), 0.0);
  EXPECT_FALSE(engine->playing.load());
  // Ends the recording before its samples are read; the callback holds references to the local
  // mutex and vector.
  rec->reset();
  stop = true;
  audio.join();
  EXPECT_FALSE(engine->output_available.load());

  // The recording holds the sine: find the sounding stretch, then its level and frequency.
  std::lock_guard lk(m);
  // If nothing reaches 0.05 the search ends at the last sample, and the length check below then
  // fails instead of the loops reading past the end.
  size_t first = 0;
  while (first + 1 < recorded.size() && std::fabs(recorded[first]) < 0.05f) ++first;
  // 9600 samples are 4800 stereo frames, a tenth of a second.
  first += 2 * 4800;  // past the start
  // Samples alternate left and right, so an even index is a left one: an onset at 7 gives 9607,
  // rounded down to 9606.
  first -= first % 2;
  // Half a second holds 500 whole cycles at 1000 Hz, so no partial cycle distorts the level.
  const size_t frames = 48000 / 2;  // half a second
  ASSERT_GT(recorded.size(), first + 2 * frames) << "too little was recorded";
  double sum = 0;
  int crossings = 0;
  for (size_t i = 0; i < frames; ++i) {
    const float l = recorded[first + 2 * i];
    sum += l * l;
    // Counts sign changes of the left channel. The first frame has no predecessor and is left out.
    if (i > 0 && (recorded[first + 2 * (i - 1)] < 0.0f) != (l < 0.0f)) ++crossings;
  }
  const double rms = std::sqrt(sum / frames);
  // A sine's RMS is its peak over the square root of two, here about 0.354.
  EXPECT_NEAR(rms, 0.5 / std::sqrt(2.0), 0.02);
  EXPECT_NEAR(crossings / 2.0 / 0.5, 1000.0, 10.0);  // crossings per cycle: 2
}

// PulseAudio runs every callback on its main-loop thread, so the mix renders ahead on
// "morvane-render": real-time where the system grants it, and never late in a normal run.
TEST(LivePlayback, RendersAheadOnARealTimeThreadAndTheRingNeverRunsDry) {
  ASSERT_NE(std::getenv("PULSE_SERVER"), nullptr) << "run under tests/with-pulseaudio.sh";
  audio_io::set_host(nullptr);  // the PulseAudio host
  auto device = audio_io::host().default_output_device();
  ASSERT_TRUE(device);
  // Without a shared callback thread no render-ahead would be set up, and the rest of the test
  // would have nothing to examine.
  ASSERT_TRUE(device->shares_callback_thread());

  auto engine = std::make_shared<engine::EngineShared>();
  engine->publish_graph(playback::fixtures::plain_graph(
      playback::fixtures::sine_source(1000.0, 0.5f, 10.0), 10.0));
  engine->playing = true;
  auto stream =
      playback::build_output_stream(*device, {2, 48000, 0}, audio_io::SampleFormat::F32, engine);
  ASSERT_TRUE(stream.ok()) << stream.error();
  // Points into the stream, so it is valid only until the stream is reset at the end.
  playback::RenderAhead* ahead = playback::render_ahead_of(**stream);
  ASSERT_NE(ahead, nullptr);
  ASSERT_TRUE((*stream)->play().ok());

  const pid_t tid = ahead->render_tid();
  std::ifstream comm("/proc/self/task/" + std::to_string(tid) + "/comm");
  std::string name;
  std::getline(comm, name);
  EXPECT_EQ(name, "morvane-render");
  // The kernel may report the reset-on-fork flag together with the policy; it is masked off so
  // that the plain policy can be compared.
  const int policy = sched_getscheduler(tid) & ~SCHED_RESET_ON_FORK;
  // Real-time scheduling depends on the system's permission, so the test checks that the reported
  // grant matches the thread's actual policy and does not insist on either.
  if (ahead->grant() == audio_io::RealtimeGrant::Normal)
    EXPECT_EQ(policy, SCHED_OTHER);
  else
    EXPECT_TRUE(policy == SCHED_FIFO || policy == SCHED_RR) << policy;

  ASSERT_TRUE(wait_for([&] { return engine->position_sec.load() > 0.05; }));
  const double p0 = engine->position_sec.load();
  // Position and block count are read one after the other, so a block may be taken between the two
  // reads, here and again at the end. The tolerance of two blocks below covers both.
  const uint64_t b0 = ahead->blocks_consumed();
  const auto t0 = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(2000ms);
  const double p1 = engine->position_sec.load();
  const uint64_t b1 = ahead->blocks_consumed();
  const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  EXPECT_NEAR((p1 - p0) / wall, 1.0, 0.1) << "the position follows the device clock";
  // The position is that of the blocks the device took, never of those rendered ahead.
  const double block = static_cast<double>(ahead->block_frames()) / 48000.0;
  EXPECT_NEAR(p1 - p0, static_cast<double>(b1 - b0) * block, 2 * block);
  EXPECT_EQ(ahead->underruns(), 0u) << "the device found the ring empty";
  stream->reset();
}

}  // namespace
