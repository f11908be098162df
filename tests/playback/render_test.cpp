/*
 * Renders playback blocks synchronously on the test thread and checks the samples and the state
 * published for the rest of the program. A graph goes from the shared engine to the preparer,
 * which builds its processing state, and is adopted by a later block that plays; the graph it
 * replaces travels back to the preparer to be freed. Tests steer through engine fields such as the
 * pending seek, the play rate and the playing flag, set before a block and read back after it.
 * Preparation happens only when a test steps the preparer, which makes the order of events exact.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "playback/loudness.hpp"
#include "plugins/engine_host.hpp"
#include "plugins/host.hpp"
#include "playback/output_render.hpp"
#include "support.hpp"

using namespace morvane;
using namespace morvane::engine;
using namespace morvane::playback;
using namespace morvane::playback::fixtures;

namespace {

// Stands in for both the device callback and the preparing thread, so nothing runs concurrently in
// these tests.
struct Rig {
  std::shared_ptr<EngineShared> engine = std::make_shared<EngineShared>();
  std::unique_ptr<OutputRender> render;
  std::vector<float> out;
  explicit Rig(uint32_t channels = 2, double rate = 48000.0) {
    render = std::make_unique<OutputRender>(engine, channels, rate);
  }
  // Leaves the graph prepared but not yet in use; it takes a block rendered while playing to adopt
  // it.
  void publish(std::unique_ptr<EngineGraph> g) {
    engine->publish_graph(std::move(g));
    render->preparer->step();
  }
  void block(size_t frames) {
    // Each block starts from zeros, so what peak() finds was written by the latest block alone.
    out.assign(frames * render->channels, 0.0f);
    render_output(*render, out);
  }
  // Largest magnitude over all channels of the last block; 0 before the first one.
  float peak() const {
    float p = 0;
    for (float v : out) p = std::max(p, std::fabs(v));
    return p;
  }
};

TEST(RenderOutput, WithoutGraphRendersSilenceAndKeepsPlaying) {
  Rig rig;
  rig.engine->playing = true;
  rig.engine->pending_seek_us = 2'000'000;
  rig.block(256);
  EXPECT_EQ(rig.peak(), 0.0f);
  EXPECT_TRUE(rig.engine->playing);
  // The seek is applied even without a graph, but the 256 frames do not advance the position.
  EXPECT_DOUBLE_EQ(rig.engine->position_sec, 2.0);
  EXPECT_EQ(rig.engine->peak_left, 0.0f);
}

TEST(RenderOutput, PlaysAdvancesAndStopsAtTheEnd) {
  Rig rig;
  auto src = sine_source(1000.0, 0.5f, 1.0);
  // The graph ends at 0.05 s, which is 2400 frames.
  rig.publish(plain_graph(src, 0.05));
  // Stopped: the graph waits, the position is published, nothing plays.
  rig.block(512);
  EXPECT_EQ(rig.peak(), 0.0f);
  // A stopped block does not adopt the prepared graph.
  EXPECT_EQ(rig.render->last_graph, nullptr);

  rig.engine->playing = true;
  rig.block(512);
  EXPECT_NE(rig.render->last_graph, nullptr);
  EXPECT_NEAR(rig.peak(), 0.5f, 0.01f);
  EXPECT_NEAR(rig.engine->peak_left, 0.5f, 0.01f);
  EXPECT_NEAR(rig.engine->position_sec, 512.0 / 48000.0, 1e-12);
  EXPECT_NEAR(rig.engine->track_meter_peaks[0], 0.5f, 0.01f);
  // Four blocks reach frame 2048, short of the end at 2400; the fifth reaches 2560 and stops
  // playback. The position is left there, about 0.0533 s, and not pulled back to the end. The
  // limit of 10 only keeps a failure from looping on.
  for (int i = 0; i < 10 && rig.engine->playing; ++i) rig.block(512);
  EXPECT_FALSE(rig.engine->playing);
  EXPECT_NEAR(rig.engine->position_sec, 5 * 512.0 / 48000.0, 1e-12);  // first block past 0.05
}

TEST(RenderOutput, ReversePlayStopsAtZero) {
  Rig rig;
  rig.publish(plain_graph(sine_source(1000.0, 0.5f, 1.0), 1.0));
  // 0.01 s is 480 frames, fewer than the 512 of the block, so playing backwards crosses zero
  // within it. The position is held at exactly 0, and the part before the crossing still sounds.
  rig.engine->pending_seek_us = 10'000;
  rig.engine->play_rate = -1.0;
  rig.engine->playing = true;
  rig.block(512);
  EXPECT_EQ(rig.engine->position_sec, 0.0);
  EXPECT_FALSE(rig.engine->playing);
  EXPECT_GT(rig.peak(), 0.1f);
}

TEST(RenderOutput, RateZeroHoldsThePosition) {
  Rig rig;
  rig.publish(plain_graph(sine_source(1000.0, 0.5f, 1.0), 1.0));
  rig.engine->pending_seek_us = 100'000;
  rig.engine->play_rate = 0.0;
  rig.engine->playing = true;
  // Two blocks, so that a position drifting from one block to the next would show.
  rig.block(512);
  rig.block(512);
  EXPECT_DOUBLE_EQ(rig.engine->position_sec, 0.1);
  EXPECT_TRUE(rig.engine->playing);
}

TEST(RenderOutput, ShuttleAtDoubleRateMovesTwiceAsFar) {
  Rig rig;
  rig.publish(plain_graph(sine_source(1000.0, 0.5f, 1.0), 1.0));
  rig.engine->play_rate = 2.0;
  rig.engine->playing = true;
  // 480 frames last 0.01 s at 48 kHz and cover 0.02 s of the timeline at double rate.
  rig.block(480);
  EXPECT_NEAR(rig.engine->position_sec, 0.02, 1e-12);
  EXPECT_GT(rig.peak(), 0.3f);
}

TEST(RenderOutput, ScrubGrainPlaysThenReturnsToTheTarget) {
  Rig rig;
  rig.publish(plain_graph(sine_source(1000.0, 0.5f, 2.0), 2.0));
  rig.engine->pending_seek_us = 500'000;
  rig.engine->position_sec = 0.5;
  // A grain of 8640 frames, 0.18 s. Sixteen blocks give 8192 frames and the seventeenth 8704, so
  // scrubbing ends with block 17. The playing flag stays off: scrubbing alone makes the grain
  // sound.
  rig.engine->scrub_frames_left = 8640;
  rig.engine->scrubbing = true;
  int blocks = 0;
  while (rig.engine->scrubbing && blocks < 100) {
    rig.block(512);
    ++blocks;
    if (rig.engine->scrubbing) {
      // While the grain runs, the published position stays at the target and does not follow the
      // audio.
      EXPECT_DOUBLE_EQ(rig.engine->position_sec, 0.5);
    }
  }
  EXPECT_EQ(blocks, 17);  // 8704 frames
  EXPECT_GT(rig.peak(), 0.3f);
  EXPECT_DOUBLE_EQ(rig.render->play_pos, 0.5);
  // With the grain over and playback stopped, the next block is silent.
  rig.block(512);
  EXPECT_EQ(rig.peak(), 0.0f);
}

TEST(RenderOutput, SeekClearsEffectMemoryWhetherPlayingOrStopped) {
  Rig rig;
  auto src = sine_source(500.0, 0.5f, 2.0);
  // The clip lasts 0.1 s, while the graph's end is moved to 2 s below; otherwise playback would
  // stop with the clip and the tails could not be heard alone.
  auto g = plain_graph(src, 0.1);
  g->tracks[0].delay = DelaySettings{50.0f, 0.6f, 0.5f};
  g->tracks[0].reverb = ReverbSettings{0.8f, 0.2f, 0.5f};
  g->end_sec = 2.0;
  rig.publish(std::move(g));
  rig.engine->playing = true;
  auto echo_sounds = [&] {
    rig.engine->pending_seek_us = 0;
    // Twelve blocks make 6144 frames. The clip ends at frame 4800 and the last block starts at
    // 5632, so the peak returned comes from the effects only.
    for (int i = 0; i < 12; ++i) rig.block(512);  // past the clip: only the tails sound
    return rig.peak() > 0.01f;
  };
  ASSERT_TRUE(echo_sounds());
  // Pause and play again without a seek: the tails go on where they were.
  rig.engine->playing = false;
  rig.block(512);
  rig.engine->playing = true;
  rig.block(512);
  EXPECT_GT(rig.peak(), 0.01f);
  // A seek while stopped: the old tails do not play at the new place.
  rig.engine->playing = false;
  // At 1 s there is no clip, so any sound there could only be left over from before the seek.
  rig.engine->pending_seek_us = 1'000'000;
  rig.block(512);
  rig.block(512);
  rig.engine->playing = true;
  rig.block(512);
  EXPECT_EQ(rig.peak(), 0.0f);
  // A seek while playing clears them too.
  ASSERT_TRUE(echo_sounds());
  rig.engine->pending_seek_us = 1'200'000;
  rig.block(512);
  EXPECT_EQ(rig.peak(), 0.0f);
}

TEST(RenderOutput, NewGraphKeepsTheStateOfUnchangedTracks) {
  Rig rig;
  auto src = sine_source(500.0, 0.5f, 2.0);
  // Builds the same two tracks and bus each time; only the volume and the first track's delay time
  // vary.
  auto make = [&](float vol, float delay_ms) {
    auto g = plain_graph(src, 2.0);
    g->tracks.push_back(g->tracks[0]);
    for (auto& t : g->tracks) {
      t.delay = DelaySettings{delay_ms, 0.3f, 0.3f};
      t.vol = vol;
    }
    // Fixed whatever delay_ms is, so the second track's effect settings are equal in all three
    // graphs.
    g->tracks[1].delay->time_ms = 40.0f;
    g->buses.push_back(GraphBus{});
    g->buses[0].reverb = ReverbSettings{0.5f, 0.5f, 0.5f};
    return g;
  };
  rig.publish(make(1.0f, 80.0f));
  rig.engine->playing = true;
  rig.block(512);
  // Buffer addresses serve as identities: an unchanged address means the effect state was carried
  // over, a new one that it was built afresh. They are only compared, never read through, as a
  // later graph may free the buffer.
  const float* line0 = rig.render->mixer.track_dsps[0].delay->at(0).buffer.data();
  const float* line1 = rig.render->mixer.track_dsps[1].delay->at(0).buffer.data();
  const float* bus = rig.render->mixer.bus_dsps[0].reverb->at(0).combs[0].buffer.data();

  rig.publish(make(0.5f, 80.0f));  // volume only: every state is kept
  rig.block(512);
  EXPECT_EQ(rig.render->mixer.track_dsps[0].delay->at(0).buffer.data(), line0);
  EXPECT_EQ(rig.render->mixer.track_dsps[1].delay->at(0).buffer.data(), line1);
  EXPECT_EQ(rig.render->mixer.bus_dsps[0].reverb->at(0).combs[0].buffer.data(), bus);

  rig.publish(make(0.5f, 90.0f));  // track 0's delay changes; track 1 keeps its line
  rig.block(512);
  EXPECT_NE(rig.render->mixer.track_dsps[0].delay->at(0).buffer.data(), line0);
  EXPECT_EQ(rig.render->mixer.track_dsps[1].delay->at(0).buffer.data(), line1);
  EXPECT_EQ(rig.render->mixer.track_dsps.size(), 2u);
}

TEST(RenderOutput, KeptInsertsTakeNewValuesAndTheAlignmentFollowsTheirLatency) {
  plugins::install_test_components();
  // Must come before the first publish, because inserts are created while the graph is being
  // prepared.
  plugins::install_engine_insert_host();
  Rig rig;
  auto src = sine_source(500.0, 0.5f, 2.0);
  auto make = [&](float latency_sec) {
    auto g = plain_graph(src, 2.0);
    g->tracks.push_back(g->tracks[0]);
    // Only the first track gets the insert, with its latency in seconds as parameter 0. The second
    // track has none and must be delayed to stay in line.
    g->tracks[0].audio_units = {{"aufx", "late", "Mvtn", {{"0", latency_sec}}}};
    return g;
  };
  rig.publish(make(0.001f));
  rig.engine->playing = true;
  rig.block(256);
  ASSERT_EQ(rig.render->mixer.track_dsps.size(), 2u);
  const uint32_t first = rig.render->mixer.latency_frames;
  ASSERT_GT(first, 0u);
  EXPECT_EQ(rig.render->mixer.track_dsps[1].delay_frames, first);
  const engine::Insert* insert = rig.render->mixer.track_dsps[0].inserts[0].get();

  // Doubling the parameter from 0.001 to 0.002 s is why twice the first latency is expected below.
  rig.publish(make(0.002f));
  rig.block(256);  // adopts: the insert is kept and reports its new latency
  EXPECT_EQ(rig.render->mixer.track_dsps[0].inserts[0].get(), insert);
  EXPECT_EQ(rig.render->mixer.track_dsps[0].plugin_latency, 2 * first);
  // The new latency is known only once a block has passed the new value to the kept insert, so the
  // alignment needs this second preparer step and one more block to take it over.
  rig.render->preparer->step();  // realigns
  rig.block(256);
  EXPECT_EQ(rig.render->mixer.latency_frames, 2 * first);
  EXPECT_EQ(rig.render->mixer.track_dsps[1].delay_frames, 2 * first);
  EXPECT_EQ(rig.render->mixer.track_dsps[0].inserts[0].get(), insert);
}

TEST(RenderOutput, OldGraphIsFreedByThePreparerNotTheCallback) {
  Rig rig;
  auto src = sine_source(500.0, 0.5f, 1.0);
  rig.publish(plain_graph(src, 1.0));
  rig.engine->playing = true;
  rig.block(256);
  // A weak pointer watches the graph without keeping it alive, so it shows when the last owner
  // lets go.
  std::weak_ptr<const EngineGraph> first = rig.render->last_graph;
  // The step inside this call comes too early to free the old graph, which is still in use until
  // the next block.
  rig.publish(plain_graph(src, 1.0));
  rig.block(256);
  EXPECT_FALSE(first.expired());  // on its way back to the preparer
  rig.render->preparer->step();
  EXPECT_TRUE(first.expired());
}

TEST(RenderOutput, WithdrawsAPreparationOvertakenByANewerGraph) {
  Rig rig;
  auto src = sine_source(500.0, 0.5f, 1.0);
  rig.publish(plain_graph(src, 1.0));
  // Published before any block has run, so the first graph is prepared but never played; a single
  // block must then find the two-track graph, not the older one.
  auto two = plain_graph(src, 1.0);
  two->tracks.push_back(two->tracks[0]);
  rig.publish(std::move(two));
  rig.engine->playing = true;
  rig.block(256);
  EXPECT_EQ(rig.render->last_graph->tracks.size(), 2u);
  EXPECT_EQ(rig.render->mixer.track_dsps.size(), 2u);
}

// Creating this insert fails the way running out of memory does, or with a throw that is no
// standard exception (as a plug-in library may do).
class ThrowingHost : public InsertHost {
 public:
  // Throws instead of returning an error, so the exception reaches the preparer from within graph
  // preparation. The sub type "oddy" gives a plain int, any other a bad_alloc.
  Result<std::unique_ptr<Insert>> create(const AudioUnitSpec& spec, float) const override {
    if (spec.component_sub_type == "oddy") throw 42;
    throw std::bad_alloc();
  }
};

TEST(RenderOutput, AGraphThatCannotBePreparedIsSkippedAndTheNextOneAdopted) {
  ThrowingHost host;
  // The insert host is global and this one is a local object, so the former host is put back at
  // the end. The first graph has no inserts and never asks it for one.
  const InsertHost* installed = installed_insert_host();
  install_insert_host(&host);
  Rig rig;
  auto src = sine_source(440.0, 0.5f, 1.0);
  rig.publish(plain_graph(src, 1.0));
  rig.engine->playing = true;
  rig.block(256);
  EXPECT_GT(rig.peak(), 0.1f);

  // A graph whose preparation throws: logged, skipped, the previous graph plays on.
  auto bad = plain_graph(src, 1.0);
  bad->tracks[0].audio_units.push_back({"aufx", "boom", "Test", {}});
  // Marks the failing graph: had it been adopted, the next block would be silent, so the peak
  // found below proves the earlier graph is still playing.
  bad->tracks[0].vol = 0.0f;
  // Published directly, not through the rig, so that the result of the preparer's step can be
  // checked.
  rig.engine->publish_graph(std::move(bad));
  ::testing::internal::CaptureStderr();
  EXPECT_FALSE(rig.render->preparer->step());
  EXPECT_FALSE(rig.render->preparer->step());  // tried once, not again and again
  const std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find("[morvane audio] could not prepare the new graph (std::bad_alloc)"),
            std::string::npos)
      << log;
  rig.block(256);
  EXPECT_GT(rig.peak(), 0.1f);

  // Nor does a throw of anything else stop the preparer.
  auto odd = plain_graph(src, 1.0);
  odd->tracks[0].audio_units.push_back({"aufx", "oddy", "Test", {}});
  rig.engine->publish_graph(std::move(odd));
  ::testing::internal::CaptureStderr();
  // An int carries no message, so only the fixed part of the log line is looked for.
  EXPECT_FALSE(rig.render->preparer->step());
  EXPECT_NE(::testing::internal::GetCapturedStderr().find("could not prepare the new graph"),
            std::string::npos);

  // The next graph is prepared and adopted as usual.
  auto next = plain_graph(src, 1.0);
  next->tracks[0].vol = 0.5f;
  // Taken before ownership moves away; it is used only to tell whether this very graph was
  // adopted.
  const EngineGraph* next_ptr = next.get();
  rig.publish(std::move(next));
  rig.block(256);
  EXPECT_EQ(rig.render->last_graph.get(), next_ptr);
  install_insert_host(installed);
}

TEST(RenderOutput, ThreeChannelDeviceMetersTheFirstTwo) {
  Rig rig(3);
  rig.publish(plain_graph(sine_source(1000.0, 0.5f, 2.0), 2.0));
  *rig.engine->loudness_meter.lock() = make_loudness_meter(48000);
  rig.engine->playing = true;
  // 100 blocks of 500 frames are about 1.04 s, long enough for an integrated reading and within
  // the 2 s clip. Each block takes two rounds of staging, 256 and 244 frames.
  for (int i = 0; i < 100; ++i) rig.block(500);  // blocks beyond the 256-frame staging
  EXPECT_NEAR(rig.engine->lufs_integrated.load(), -6.02, 0.3);
}

TEST(RenderOutput, MetersOnlyTheFirst64Tracks) {
  Rig rig;
  auto src = sine_source(1000.0, 0.5f, 1.0);
  auto g = plain_graph(src, 1.0);
  for (int i = 1; i < 70; ++i) {
    g->tracks.push_back(g->tracks[0]);
    // Each track gets its own volume, so a meter showing the wrong track would be noticed: index
    // 63 has volume 0.64 and should peak at 0.32.
    g->tracks.back().vol = static_cast<float>(i + 1) / 100.0f;
  }
  rig.publish(std::move(g));
  rig.engine->playing = true;
  rig.block(512);
  EXPECT_NEAR(rig.engine->track_meter_peaks[0], 0.5f, 0.01f);
  EXPECT_NEAR(rig.engine->track_meter_peaks[63], 0.5f * 0.64f, 0.01f);
}

TEST(RenderOutput, PreviewOverridesAndMasterGain) {
  Rig rig;
  rig.publish(plain_graph(sine_source(1000.0, 0.5f, 1.0), 1.0));
  rig.engine->playing = true;
  rig.engine->preview_gain[0] = 0.5f;
  rig.block(512);
  // The sine's 0.5 halved by the preview gain.
  EXPECT_NEAR(rig.peak(), 0.25f, 0.01f);
  rig.engine->preview_gain[0] = std::nanf("");
  rig.engine->master_gain = 0.0f;
  rig.block(512);
  EXPECT_EQ(rig.peak(), 0.0f);
}

TEST(RenderOutput, OneChannelDeviceMonitorsTheAverageAndMirrorsPeaks) {
  Rig rig(1);
  rig.engine->monitoring = true;
  rig.engine->monitor_channels = 2;
  {
    // The lock is released at the end of this scope. Held any longer, it would make the block
    // below skip the monitor input.
    auto q = rig.engine->monitor_ring.lock();
    for (int i = 0; i < 4; ++i) {
      q->push(0.2f);
      q->push(0.6f);
    }
    q->push(0.9f);  // half a frame stays queued
  }
  // Eight frames are asked for and four whole ones are queued: each gives (0.2 + 0.6) / 2 = 0.4,
  // and the remaining four stay silent. The odd ninth sample waits for its partner.
  rig.block(8);
  for (int i = 0; i < 4; ++i) EXPECT_FLOAT_EQ(rig.out[i], 0.4f);
  for (int i = 4; i < 8; ++i) EXPECT_EQ(rig.out[i], 0.0f);
  EXPECT_EQ(rig.engine->monitor_ring.lock()->size(), 1u);
  // With a single output channel both peaks carry the same value.
  EXPECT_FLOAT_EQ(rig.engine->peak_left, 0.4f);
  EXPECT_FLOAT_EQ(rig.engine->peak_right, 0.4f);
}

TEST(RenderOutput, MonitorSkipsABusyQueueAndClampsTheSum) {
  Rig rig;
  rig.engine->monitoring = true;
  rig.engine->monitor_channels = 1;
  rig.engine->monitor_ring.lock()->push(0.5f);
  {
    auto held = rig.engine->monitor_ring.lock();
    // The block does not wait for the lock, which this same thread holds: it renders without
    // monitor input and leaves the sample queued.
    rig.block(4);
    EXPECT_EQ(rig.peak(), 0.0f);
  }
  std::vector<float> block = {0.8f, -0.9f, 0.0f, 0.0f};
  // The sample left over from the busy block goes to both channels of the first frame: 0.8 + 0.5 =
  // 1.3 is clamped to 1, and -0.9 + 0.5 gives -0.4.
  mix_monitor_input(*rig.engine, block, 2);
  EXPECT_EQ(block[0], 1.0f);
  EXPECT_FLOAT_EQ(block[1], -0.4f);
}

TEST(RenderOutput, FeedsTheLoudnessMeterOnlyAtNormalSpeed) {
  Rig rig;
  rig.publish(plain_graph(sine_source(1000.0, 0.5f, 2.0), 2.0));
  *rig.engine->loudness_meter.lock() = make_loudness_meter(48000);
  rig.engine->playing = true;
  // Off by 0.00001, which already counts as a changed speed, while the 0.0000005 used further down
  // still passes as normal.
  rig.engine->play_rate = 1.00001;
  for (int i = 0; i < 60; ++i) rig.block(512);
  // NaN means no reading yet: 60 blocks, 0.64 s of audio, were played without reaching the meter.
  EXPECT_TRUE(std::isnan(rig.engine->lufs_integrated.load()));
  rig.engine->play_rate = 1.0000005;
  for (int i = 0; i < 60; ++i) rig.block(512);
  // A full-scale 1 kHz sine in one channel reads -3.01 LUFS; half the amplitude (-6.02 dB) in
  // both channels (+3.01 dB) reads -6.02.
  ASSERT_FALSE(std::isnan(rig.engine->lufs_integrated.load()));
  EXPECT_NEAR(rig.engine->lufs_integrated.load(), -6.02, 0.3);
  // A short-term value is published after 0.64 s of metered audio, well before the usual
  // three-second window is full.
  EXPECT_FALSE(std::isnan(rig.engine->lufs_short_term.load()));
}

}  // namespace
