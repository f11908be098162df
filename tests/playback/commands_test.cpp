/*
 * Invokes the playback commands by name and checks what they answer and what they leave in the
 * shared EngineShared. The fixture registers the commands and hands its engine to the test
 * context, so a command and the test work on the same object. No output render runs here: a
 * requested seek or scrub stays as the command stored it and can be read back directly. Within a
 * test, later steps often rely on values left by earlier ones.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "engine/engine_shared.hpp"
#include "playback/playback.hpp"
#include "support/fake_shell.hpp"

using namespace morvane;
using morvane::engine::EngineShared;

namespace {

struct Commands : ::testing::Test {
  morvane::testing::TestContext tc;
  CommandTable table;
  std::shared_ptr<EngineShared> engine = std::make_shared<EngineShared>();
  void SetUp() override {
    playback::register_commands(table);
    tc.states->manage(engine);
  }
  // For commands that must succeed; tests of refused arguments use invoke directly. The check is
  // an EXPECT because the ASSERT macros cannot be used in a function that returns a value.
  std::string call(const std::string& name, json::Value args = json::Value::object()) {
    auto o = morvane::testing::invoke(table, tc.ctx(), name, std::move(args));
    EXPECT_TRUE(o.ok) << name << ": " << o.text;
    return o.text;
  }
};

TEST_F(Commands, IdleAnswers) {
  EXPECT_EQ(call("playback_position"),
            R"({"position":0.0,"playing":false,"peakL":0.0,"peakR":0.0,"lufsI":null,"lufsS":null})");
  EXPECT_EQ(call("output_available"), "false");
  // Slot 63 is the last one answered, so its value at the end of the list shows that asking for
  // 100 tracks is cut to 64 without losing the last. The entries are counted by their commas plus
  // one.
  engine->track_meter_peaks[63] = 0.5f;
  std::string all = call("track_meters", {{"n", 100}});
  EXPECT_EQ(std::count(all.begin(), all.end(), ',') + 1, 64);
  EXPECT_NE(all.find(",0.5]"), std::string::npos);
  EXPECT_EQ(call("track_meters", {{"n", 0}}), "[]");
  EXPECT_EQ(call("track_meters", {{"n", 2}}), "[0.0,0.0]");
}

TEST_F(Commands, SeekClampsAndRequests) {
  // The position keeps the seconds as given, while the request to the render is in whole
  // microseconds: 0.0000015 s is 1.5 us and is stored as 1. Negative times become 0 in both.
  struct Case {
    double sec;
    double position;
    int64_t pending;
  } cases[] = {{-3.0, 0.0, 0}, {12.5, 12.5, 12'500'000}, {0.0000015, 0.0000015, 1}};
  for (const Case& c : cases) {
    call("seek", {{"sec", c.sec}});
    EXPECT_EQ(engine->position_sec.load(), c.position) << c.sec;
    EXPECT_EQ(engine->pending_seek_us.load(), c.pending) << c.sec;
  }
  // Arguments that cannot be read must change nothing, so the position is still that of the last
  // case.
  auto bad = morvane::testing::invoke(table, tc.ctx(), "seek", {{"sec", "x"}});
  EXPECT_FALSE(bad.ok);
  EXPECT_EQ(engine->position_sec.load(), 0.0000015);
}

TEST_F(Commands, ScrubGrainLengths) {
  // Without grainSec, or with null, the grain is 0.18 s: 8640 frames at 48000 Hz and 7938 at 44100
  // Hz. Given lengths are held between 0.02 s (960 frames) and 1 s (48000 frames).
  struct Case {
    json::Value args;
    uint32_t rate;
    int64_t frames;
  } cases[] = {{{{"sec", 1.0}}, 48000, 8640},
               {{{"sec", 1.0}, {"grainSec", 5}}, 48000, 48000},
               {{{"sec", 1.0}, {"grainSec", 0}}, 48000, 960},
               {{{"sec", 1.0}, {"grainSec", nullptr}}, 44100, 7938}};
  for (auto& c : cases) {
    engine->sample_rate = c.rate;
    // Cleared in each round so that the flag seen afterwards was set by this call.
    engine->scrubbing = false;
    call("scrub", c.args);
    EXPECT_EQ(engine->scrub_frames_left.load(), c.frames) << c.args.dump();
    EXPECT_TRUE(engine->scrubbing.load());
    EXPECT_EQ(engine->pending_seek_us.load(), 1'000'000);
  }
  call("scrub_end");
  EXPECT_FALSE(engine->scrubbing.load());
  EXPECT_EQ(engine->scrub_frames_left.load(), 0);
}

TEST_F(Commands, RateAndGainClamps) {
  // The play rate is held to -8..8 and keeps its sign for reverse; the master gain is held to
  // 0..8. The stored values are exact in a float, so they can be compared for equality.
  struct Case {
    const char* cmd;
    const char* key;
    double in;
    double stored;
  } cases[] = {{"set_play_rate", "rate", 20, 8},      {"set_play_rate", "rate", -20, -8},
               {"set_play_rate", "rate", -0.5, -0.5}, {"set_master_gain", "gain", -1, 0},
               {"set_master_gain", "gain", 10, 8},    {"set_master_gain", "gain", 0.25, 0.25}};
  for (const Case& c : cases) {
    call(c.cmd, {{c.key, c.in}});
    double got = std::string(c.cmd) == "set_play_rate" ? engine->play_rate.load()
                                                       : engine->master_gain.load();
    EXPECT_EQ(got, c.stored) << c.cmd << " " << c.in;
  }
  // Beyond the 32-bit range the gain is not finite and is ignored.
  call("set_master_gain", {{"gain", 1e300}});
  // 0.25 is what the last case of the table stored.
  EXPECT_EQ(engine->master_gain.load(), 0.25f);
}

TEST_F(Commands, TransportStates) {
  // A rate other than 1, so that the pause below can be seen to bring it back to 1.
  call("set_play_rate", {{"rate", -2}});
  call("transport_play");
  EXPECT_TRUE(engine->playing.load());
  EXPECT_TRUE(engine->loudness_meter.lock()->get());
  call("transport_pause");
  EXPECT_FALSE(engine->playing.load());
  EXPECT_EQ(engine->play_rate.load(), 1.0);

  // Play clears the loudness of the previous run to NaN but starts from the current position. Stop
  // then returns to 0 and also requests a seek there.
  engine->position_sec = 3.0;
  engine->lufs_integrated = -14.0;
  call("transport_play");
  EXPECT_TRUE(std::isnan(engine->lufs_integrated.load()));
  EXPECT_EQ(engine->position_sec.load(), 3.0);
  call("transport_stop");
  EXPECT_FALSE(engine->playing.load());
  EXPECT_EQ(engine->position_sec.load(), 0.0);
  EXPECT_EQ(engine->pending_seek_us.load(), 0);

  // A broken meter lock keeps the old meter but still resets the readouts.
  engine->loudness_meter.poison();
  // A real number here makes the reset to NaN visible.
  engine->lufs_short_term = -10.0;
  call("transport_play");
  EXPECT_TRUE(std::isnan(engine->lufs_short_term.load()));
  EXPECT_TRUE(engine->playing.load());
}

TEST_F(Commands, PreviewOverrides) {
  call("preview_track_mix", {{"index", 3}, {"gain", 2}, {"pan", 0.5}});
  EXPECT_EQ(engine->preview_pan[3].load(), 0.5f);
  // A pan that is left out becomes NaN, meaning no override; the 0.5 from the call before is not
  // kept.
  call("preview_track_mix", {{"index", 3}, {"gain", 2}});
  EXPECT_EQ(engine->preview_gain[3].load(), 2.0f);
  EXPECT_TRUE(std::isnan(engine->preview_pan[3].load()));
  call("preview_track_mix", {{"index", 4}, {"gain", 20}, {"pan", -3}});
  EXPECT_EQ(engine->preview_gain[4].load(), 8.0f);
  EXPECT_EQ(engine->preview_pan[4].load(), -1.0f);
  // Index 64 is out of range and is ignored without an error, for setting and clearing alike; call
  // would report a refusal.
  call("preview_track_mix", {{"index", 64}, {"gain", 1}});
  call("clear_track_mix_preview", {{"index", 64}});
  call("clear_track_mix_preview", {{"index", 4}});
  EXPECT_TRUE(std::isnan(engine->preview_gain[4].load()));
  EXPECT_TRUE(std::isnan(engine->preview_pan[4].load()));
  // An unreadable gain refuses the whole command, and track 3 keeps the 2.0 set earlier.
  auto bad = morvane::testing::invoke(table, tc.ctx(), "preview_track_mix",
                                      {{"index", 3}, {"gain", "loud"}});
  EXPECT_FALSE(bad.ok);
  EXPECT_EQ(engine->preview_gain[3].load(), 2.0f);
}

}  // namespace
