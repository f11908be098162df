/*
 * Checks mixer output against values worked out by hand or from a plain reference formula. The
 * tests build an EngineGraph from constant, ramp, tone or click sources, run it through a
 * MixerState and read the interleaved result, where index 2 * f is the left sample of frame f in
 * stereo and 2 * f + 1 the right. The render helper syncs a fresh state to the graph and carries
 * it through consecutive blocks, because filters, gates, delays and reverbs keep their memory in
 * that state. Tests of latency, state reuse and metering drive the state themselves so that they
 * can look inside it.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <deque>
#include <numbers>
#include <vector>

#include "engine/mixer.hpp"
#include "engine/delay_insert.hpp"

using namespace morvane;
using namespace morvane::engine;
using morvane::engine::test_inserts::DelayHost;

namespace {

// Holds one value in all samples, so an output sample divided by it is the gain the mixer applied.
// The source lasts frames / rate seconds and reads as silence after that, so it must outlast the
// clip unless the end of the source is what is being tested.
media::SourcePtr constant_source(float value, uint64_t frames, uint32_t rate, uint64_t ch = 1) {
  return media::Source::owned(std::vector<float>(frames * ch, value), ch, frames, rate);
}

// Clips made here share key 7, the key under which the mixer files a clip's equaliser memory. A
// test that needs clips told apart sets its own key afterwards.
GraphClip make_clip(media::SourcePtr src, double start, double dur) {
  GraphClip c;
  c.source = std::move(src);
  c.start = start;
  c.dur = dur;
  c.key = 7;
  return c;
}

GraphTrack make_track(std::vector<GraphClip> clips) {
  GraphTrack t;
  t.clips = std::move(clips);
  return t;
}

// Renders `seconds` of the graph offline in blocks of `block` frames; returns interleaved stereo.
std::vector<float> render(const EngineGraph& g, float rate, double seconds, size_t block,
                          bool realtime = false, uint32_t channels = 2) {
  // The state lives across the whole loop below. A new one per block would restart filters,
  // envelopes and delay lines at each block edge.
  MixerState st(channels, rate);
  resync_mixer(st, g);
  // Rounded, not truncated, so that a product such as 0.05 * 48000 landing just under 2400 still
  // gives 2400 frames.
  size_t total = static_cast<size_t>(std::llround(seconds * rate));
  std::vector<float> out(total * channels);
  for (size_t done = 0; done < total; done += block) {
    // The last block may be short: 2400 frames in blocks of 256 are nine full blocks and one of
    // 96.
    size_t n = std::min(block, total - done);
    // The position is computed from the frame count each time instead of being summed up, so
    // rounding errors do not grow with the number of blocks. The empty braces pass no track
    // previews, and the last argument is a master gain of 1.
    mix_block(st, g, std::span<float>(out.data() + done * channels, n * channels), realtime, {},
              static_cast<double>(done) / rate, 1.0f);
  }
  return out;
}

const float kRates[] = {44100.0f, 48000.0f, 96000.0f};
// 511 divides none of the usual lengths, so block edges drift against clip edges and automation
// points.
const size_t kBlocks[] = {64, 511, 4096};

}  // namespace

// The source holds squares. At 1.5 the four neighbours are 0, 1, 4 and 9, and Catmull-Rom gives
// (-0 + 9 * 1 + 9 * 4 - 9) / 16 = 2.25, exactly 1.5 squared; linear interpolation would give 2.5.
TEST(ReadSource, CatmullRomEdgesAndChannels) {
  auto src = media::Source::owned({0, 1, 4, 9, 16}, 1, 5, 1);
  EXPECT_FLOAT_EQ(read_source_sample(*src, 0, 1.5), 2.25f);
  EXPECT_FLOAT_EQ(read_source_sample(*src, 0, 2.0), 4.0f);
  EXPECT_FLOAT_EQ(read_source_sample(*src, 0, 4.5), 16.0f);  // last frame as it is
  // Position 5.0 equals the frame count and is already outside, so the last frame is held for less
  // than one frame and not beyond.
  EXPECT_EQ(read_source_sample(*src, 0, 5.0), 0.0f);
  EXPECT_EQ(read_source_sample(*src, 0, -0.1), 0.0f);
  EXPECT_FLOAT_EQ(read_source_sample(*src, 1, 1.5), 2.25f);  // mono feeds both sides
  // Two frames of three channels. Channel 5 does not exist, yet it must read a real channel, here
  // the third with value 3, and not run past the frame.
  auto three = media::Source::owned({1, 2, 3, 1, 2, 3}, 3, 2, 1);
  EXPECT_EQ(read_source_sample(*three, 1, 0.0), 2.0f);
  EXPECT_EQ(read_source_sample(*three, 5, 0.0), 3.0f);
}

// The fallback, the last argument, counts only for an empty list. Before the first point and after
// the last the nearest point's value holds, which is why the 9 never shows up.
TEST(Interpolate, EndsAndLinearSegments) {
  std::vector<TimePoint> p = {{1.0, 0.0f}, {3.0, 1.0f}, {3.0, 5.0f}, {4.0, 2.0f}};
  EXPECT_EQ(interpolate({}, 2.0, 1.0f), 1.0f);
  EXPECT_EQ(interpolate(p, 0.0, 9.0f), 0.0f);
  EXPECT_FLOAT_EQ(interpolate(p, 2.0, 9.0f), 0.5f);
  EXPECT_EQ(interpolate(p, 5.0, 9.0f), 2.0f);
  // Half-way from 5 to 2 is 3.5; starting from the earlier point at 3.0, with value 1, would give
  // 1.5.
  EXPECT_FLOAT_EQ(interpolate(p, 3.5, 9.0f), 3.5f);  // from the later of the equal points
}

TEST(Compressor, StaticCurve) {
  EXPECT_FLOAT_EQ(compressor_gain_reduction(0.0f, 4.0f), 0.5625f);
  EXPECT_FLOAT_EQ(compressor_gain_reduction(3.0f, 4.0f), 2.25f);
  EXPECT_FLOAT_EQ(compressor_gain_reduction(-3.0f, 4.0f), 0.0f);
  EXPECT_FLOAT_EQ(compressor_gain_reduction(10.0f, 4.0f), 7.5f);
  EXPECT_FLOAT_EQ(compressor_gain_reduction(10.0f, 1.0f), 0.0f);
}

// Frame 4000 at 8000 Hz is 0.5 s, half-way through the 1 s fade. The base shape gives 0.5 when
// linear and sin(pi / 4) = 0.7071 otherwise, and is then raised to exp(1.2 * curve). A curve of 1
// bends the sine value down to about 0.32, and -1 lifts the linear one to about 0.81.
TEST(ClipPass, FadeShapes) {
  const float rate = 8000.0f;
  struct Case {
    bool linear;
    double curve;
    float want;
  } cases[] = {{false, 0.0, 0.70710678f},
               {true, 0.0, 0.5f},
               {false, 1.0, static_cast<float>(std::pow(std::sqrt(0.5), std::exp(1.2)))},
               {true, -1.0, static_cast<float>(std::pow(0.5, std::exp(-1.2)))}};
  for (const Case& c : cases) {
    EngineGraph g;
    // The source runs for 2 s, so the fade and not the end of the material shapes the output.
    GraphClip clip = make_clip(constant_source(1.0f, 16000, 8000), 0.0, 1.0);
    clip.fade_in_sec = 1.0;
    clip.fade_in_linear = c.linear;
    clip.fade_in_curve = c.curve;
    g.tracks.push_back(make_track({clip}));
    auto out = render(g, rate, 1.0, 512);
    EXPECT_NEAR(out[2 * 4000], c.want, 1e-6) << c.linear << " " << c.curve;
    EXPECT_EQ(out[0], 0.0f);
  }
  // Fade-out over the last quarter of a 2 s clip: half-way through it, the sine law.
  EngineGraph g;
  GraphClip clip = make_clip(constant_source(1.0f, 16000, 8000), 0.0, 2.0);
  clip.fade_out_sec = 0.5;
  g.tracks.push_back(make_track({clip}));
  auto out = render(g, rate, 2.0, 333);
  EXPECT_NEAR(out[2 * 14000], 0.70710678f, 1e-6);
  // Frame 8000 is 1.0 s, before the fade-out starts at 1.5 s, so the gain there is exactly 1.
  EXPECT_EQ(out[2 * 8000], 1.0f);
}

// At 1000 Hz the frame number is the time in milliseconds. The two sources have different levels,
// so the output tells which clip sounds: 0.25, 0.5, or a sum of both.
TEST(ClipPass, OverlapsCoverUnlessFading) {
  const float rate = 1000.0f;
  auto a = constant_source(0.25f, 4000, 1000);
  auto b = constant_source(0.5f, 4000, 1000);
  // Without fades: only the later clip over [1, 2).
  {
    // Clip b is later in time and in the list, and hides a from 1 s on. Were both to sound, frame
    // 1500 would read 0.75.
    EngineGraph g;
    g.tracks.push_back(make_track({make_clip(a, 0.0, 2.0), make_clip(b, 1.0, 2.0)}));
    auto out = render(g, rate, 3.0, 100);
    EXPECT_EQ(out[2 * 500], 0.25f);
    EXPECT_EQ(out[2 * 1500], 0.5f);
  }
  // A muted later clip neither sounds nor covers.
  {
    EngineGraph g;
    GraphClip mb = make_clip(b, 1.0, 2.0);
    // The muted clip spans 1 to 3 s. Frame 1500 still has a, and frame 2500, where only the muted
    // clip lies, is silent.
    mb.muted = true;
    g.tracks.push_back(make_track({make_clip(a, 0.0, 2.0), mb}));
    auto out = render(g, rate, 3.0, 100);
    EXPECT_EQ(out[2 * 1500], 0.25f);
    EXPECT_EQ(out[2 * 2500], 0.0f);
  }
  // Crossfade: both sound during the fades.
  {
    EngineGraph g;
    GraphClip ca = make_clip(a, 0.0, 2.0);
    ca.fade_out_sec = 1.0;
    ca.fade_out_linear = true;
    GraphClip cb = make_clip(b, 1.0, 2.0);
    cb.fade_in_sec = 1.0;
    cb.fade_in_linear = true;
    g.tracks.push_back(make_track({ca, cb}));
    auto out = render(g, rate, 3.0, 100);
    // Each clip is at half gain here, giving 0.125 + 0.25 = 0.375. The earlier clip has its own
    // fade-out, so it must not also be lowered by the later clip's fade-in; doing both would give
    // 0.3125.
    EXPECT_NEAR(out[2 * 1500], 0.25f * 0.5f + 0.5f * 0.5f, 1e-6);
  }
  // A fade-in on the later clip alone: the earlier one goes as the later one comes, so the join
  // has no step; once the later one sounds at full gain the earlier one is covered.
  {
    EngineGraph g;
    GraphClip cb = make_clip(b, 1.0, 2.0);
    cb.fade_in_sec = 0.5;
    cb.fade_in_linear = true;
    g.tracks.push_back(make_track({make_clip(a, 0.0, 2.0), cb}));
    auto out = render(g, rate, 3.0, 100);
    // At 1.25 s the fade-in has reached 0.5, and the earlier clip, which has no fade of its own,
    // is scaled by the remaining 0.5. Left at full gain it would bring the sum to 0.5 instead of
    // 0.375.
    EXPECT_NEAR(out[2 * 1250], 0.25f * 0.5f + 0.5f * 0.5f, 1e-6);
    EXPECT_EQ(out[2 * 1750], 0.5f);
  }
}

// A take punched in over the middle of a clip with short linear fades at both edges (as the page
// places one): the two joins make no step larger than the material's own.
TEST(ClipPass, APunchedTakeJoinsWithoutAStep) {
  const float rate = 48000.0f;
  // Makes 4 s of the same sine on both channels, longer than the clips cut from it, so the steps
  // measured below come from the joins alone.
  auto tone = [&](double freq, float amp, double phase) {
    std::vector<float> s(size_t(rate) * 4 * 2);
    for (size_t f = 0; f < s.size() / 2; ++f)
      s[2 * f] = s[2 * f + 1] =
          amp * static_cast<float>(std::sin(2.0 * std::numbers::pi * freq * double(f) / rate + phase));
    return media::Source::owned(std::move(s), 2, s.size() / 2, static_cast<uint32_t>(rate));
  };
  // The phase of 2 radians makes the take start at 0.5 * sin(2), about 0.45, and not at zero. A
  // hard cut would therefore show up as a clear step.
  auto base = tone(220.0, 0.6f, 0.0), take = tone(330.0, 0.5f, 2.0);
  EngineGraph g;
  GraphClip punched = make_clip(take, 1.0, 1.5);
  punched.key = 8;
  punched.fade_in_sec = punched.fade_out_sec = 0.005;
  punched.fade_in_linear = punched.fade_out_linear = true;
  g.tracks.push_back(make_track({make_clip(base, 0.0, 3.5), punched}));
  auto out = render(g, rate, 3.5, 512);
  float step = 0.0f;
  for (size_t f = 1; f < out.size() / 2; ++f) step = std::max(step, std::fabs(out[2 * f] - out[2 * f - 2]));
  // The largest step of either tone alone: 2 pi f A / rate.
  const float own = static_cast<float>(2.0 * std::numbers::pi * 330.0 * 0.5 / rate);
  // The 330 Hz tone moves by at most about 0.0216 per frame and the 220 Hz one by about 0.0173, so
  // the steeper one sets the limit. The extra 5 % leaves room for the slope that the 240-frame
  // fades add.
  EXPECT_LE(step, own * 1.05f);
  // Frame 96000 is 2.0 s, which is 1.0 s into the take; nothing of the base clip may be left under
  // it.
  EXPECT_NEAR(out[2 * 48000 * 2], 0.5f * std::sin(2.0 * std::numbers::pi * 330.0 * 1.0 + 2.0), 1e-4);
}

TEST(ClipPass, LoopsGainCurvesPanAndRates) {
  // Looping clip: source ramp, loop 0.5 s from off 1.0.
  std::vector<float> ramp(4000);
  // Each sample is its own frame number, so the output shows which source frame was read.
  for (size_t i = 0; i < ramp.size(); ++i) ramp[i] = static_cast<float>(i);
  auto src = media::Source::owned(ramp, 1, 4000, 1000);
  EngineGraph g;
  GraphClip c = make_clip(src, 0.0, 2.0);
  c.off = 1.0;
  c.looped = true;
  c.loop_len = 0.5;
  // Point times are fractions of the clip's length, not seconds: 1.0 means the end of the 2 s
  // clip.
  c.gain_points = {{0.0, 0.0f}, {1.0, 1.0f}};
  g.tracks.push_back(make_track({c}));
  auto out = render(g, 1000.0f, 2.0, 97);
  for (int i : {0, 200, 499, 500, 1234, 1999}) {
    // The loop repeats source frames 1000 to 1499 while the gain keeps rising over the whole clip.
    // Frame 499 reads 1499, frame 500 is back at 1000 with gain 0.25, and frame 1234 reads 1234
    // with gain 0.617.
    float want = static_cast<float>(1000 + (i % 500)) * (static_cast<float>(i) / 2000.0f);
    EXPECT_NEAR(out[2 * i], want, 1e-2) << i;
  }

  // Clip pan balance and a stereo source keeping its channels.
  auto st = media::Source::owned({0.2f, 0.8f, 0.2f, 0.8f, 0.2f, 0.8f, 0.2f, 0.8f}, 2, 4, 4);
  EngineGraph g2;
  GraphClip sc = make_clip(st, 0.0, 1.0);
  // Pan works as a balance: 0.5 to the right lowers the left side to 1 - 0.5 and leaves the right
  // one alone. It does not move left material over to the right.
  sc.pan = 0.5f;
  g2.tracks.push_back(make_track({sc}));
  auto o2 = render(g2, 4.0f, 1.0, 4);
  EXPECT_FLOAT_EQ(o2[2], 0.2f * 0.5f);
  EXPECT_FLOAT_EQ(o2[3], 0.8f);

  // A 44100 Hz source in mixes at other rates keeps its length.
  for (float rate : kRates) {
    EngineGraph g3;
    // The clip is 10 s long but its source only 1 s, so the sound must stop after 1 s at each mix
    // rate, whatever number of frames that is.
    g3.tracks.push_back(make_track({make_clip(constant_source(0.5f, 44100, 44100), 0.0, 10.0)}));
    auto o3 = render(g3, rate, 1.5, 1000);
    size_t last = static_cast<size_t>(rate) - 1;
    EXPECT_FLOAT_EQ(o3[2 * last], 0.5f) << rate;
    // One frame past the nominal end is left out of the check, and silence is required from the
    // next one.
    EXPECT_EQ(o3[2 * (last + 2)], 0.0f) << rate;
  }
}

TEST(Fader, PanVolumeAutomationAndPreviews) {
  auto src = constant_source(0.5f, 48000 * 11, 48000, 2);
  for (float rate : kRates) {
    for (size_t block : kBlocks) {
      EngineGraph g;
      GraphTrack t = make_track({make_clip(src, 0.0, 11.0)});
      // At 5 s the line from 1 to 0 is at 0.5, so the 0.5 source comes out as 0.25. After the last
      // point, at 10.5 s, its value 0 holds.
      t.vol_points = {{0.0, 1.0f}, {10.0, 0.0f}};
      g.tracks.push_back(t);
      auto out = render(g, rate, 11.0, block);
      size_t at5 = static_cast<size_t>(5.0 * rate);
      EXPECT_NEAR(out[2 * at5], 0.25f, 1e-5) << rate << " " << block;
      EXPECT_EQ(out[2 * static_cast<size_t>(10.5 * rate)], 0.0f);
    }
  }
  // The source is 0.5, so the wanted values show the limits: volume 12 yields 4.0, an effective
  // gain of 8, and pan -3 acts as -1. A preview value replaces the track's own, while NaN in a
  // preview leaves that setting as the graph has it.
  struct Case {
    float vol, pan;
    TrackPreview preview;
    float want_l, want_r;
  } cases[] = {
      {1.0f, 1.0f, {}, 0.0f, 0.5f},
      {1.0f, -0.5f, {}, 0.5f, 0.25f},
      {12.0f, 0.0f, {}, 4.0f, 4.0f},
      {1.0f, 0.0f, {0.0f, NAN}, 0.0f, 0.0f},
      {1.0f, 0.0f, {2.0f, -1.0f}, 1.0f, 0.0f},
      {1.0f, -3.0f, {}, 0.5f, 0.0f},
  };
  for (const Case& c : cases) {
    EngineGraph g;
    GraphTrack t = make_track({make_clip(src, 0.0, 1.0)});
    t.vol = c.vol;
    t.pan = c.pan;
    g.tracks.push_back(t);
    MixerState st(2, 48000.0f);
    std::vector<float> out(2 * 64);
    TrackPreview pv[1] = {c.preview};
    mix_block(st, g, out, false, pv, 0.0, 1.0f);
    EXPECT_FLOAT_EQ(out[0], c.want_l) << c.vol << " " << c.pan;
    EXPECT_FLOAT_EQ(out[1], c.want_r) << c.vol << " " << c.pan;
    // The track peak is taken after volume and pan and covers the louder side.
    EXPECT_FLOAT_EQ(st.track_peaks[0], std::max(c.want_l, c.want_r));
  }
}

TEST(Buses, RoutingSendsMuteAndMono) {
  auto src = constant_source(0.25f, 48000, 48000);
  auto base = [&] {
    EngineGraph g;
    g.buses.resize(2);
    g.tracks.push_back(make_track({make_clip(src, 0.0, 1.0)}));
    return g;
  };
  // Uses a new state for each call, so no result depends on the graph mixed before it.
  auto first = [](const EngineGraph& g, uint32_t ch = 2) {
    MixerState st(ch, 48000.0f);
    std::vector<float> out(ch * 32);
    mix_block(st, g, out, false, {}, 0.0, 1.0f);
    return std::make_pair(out, st.track_peaks[0]);
  };
  EngineGraph g = base();
  g.tracks[0].output_bus = 0;
  // The track reaches bus 0 twice, through its output and through the 0.5 send: 0.25 + 0.125 =
  // 0.375. The other sends add nothing, being at zero gain, switched off, or aimed at bus 3 when
  // only two buses exist.
  g.tracks[0].sends = {{0, 0.5f, true}, {1, 0.0f, true}, {1, 1.0f, false}, {3, 1.0f, true}};
  EXPECT_FLOAT_EQ(first(g).first[0], 0.375f);

  // Silencing the bus silences the track routed to it, without a detour to the master. The track's
  // meter is read ahead of the bus and still shows 0.25.
  g.buses[0].audible = false;
  auto [out, peak] = first(g);
  EXPECT_EQ(out[0], 0.0f);
  EXPECT_FLOAT_EQ(peak, 0.25f);

  EngineGraph b = base();
  b.buses[1].vol = 2.0f;
  b.buses[1].pan = 1.0f;
  b.tracks[0].output_bus = 1;
  auto [ob, pb] = first(b);
  EXPECT_EQ(ob[0], 0.0f);
  EXPECT_FLOAT_EQ(ob[1], 0.5f);

  EngineGraph m = base();
  m.tracks[0].pan = -1.0f;
  // A mono output is the average of both sides: (0.25 + 0) / 2 = 0.125.
  EXPECT_FLOAT_EQ(first(m, 1).first[0], 0.125f);
  // With four output channels, left goes to channel 0 and the third channel stays silent. Index 2
  // is that third channel of frame 0, not the next frame.
  auto four = first(m, 4).first;
  EXPECT_FLOAT_EQ(four[0], 0.25f);
  EXPECT_EQ(four[2], 0.0f);
}

// Only realtime mixing limits samples to the range -1 to 1. An offline render passes 3.0 through,
// so the overshoot is kept for whatever handles the result.
TEST(FinalStage, ClampNanAndSilentBlocks) {
  auto loud = constant_source(3.0f, 4800, 48000);
  EngineGraph g;
  g.tracks.push_back(make_track({make_clip(loud, 0.0, 0.1)}));
  auto rt = render(g, 48000.0f, 0.05, 256, true);
  for (float v : rt) ASSERT_LE(std::fabs(v), 1.0f);
  EXPECT_EQ(rt[0], 1.0f);
  auto off = render(g, 48000.0f, 0.05, 256, false);
  EXPECT_EQ(off[0], 3.0f);

  // NaN must be turned into silence in both modes. Clamping alone does not ensure that, since
  // comparisons with NaN are false.
  std::vector<float> bad(100, std::numeric_limits<float>::quiet_NaN());
  EngineGraph n;
  n.tracks.push_back(make_track({make_clip(media::Source::owned(bad, 1, 100, 100), 0.0, 1.0)}));
  for (bool realtime : {true, false}) {
    auto o = render(n, 100.0f, 1.0, 30, realtime);
    for (float v : o) ASSERT_EQ(v, 0.0f);
  }

  MixerState zero_rate(2, 0.0f);
  // Filled with ones, so zeros afterwards prove that the block was written and not merely skipped.
  // A rate of zero must also leave no track processing built.
  std::vector<float> out(64, 1.0f);
  mix_block(zero_rate, g, out, false, {}, 0.0, 1.0f);
  for (float v : out) EXPECT_EQ(v, 0.0f);
  EXPECT_TRUE(zero_rate.track_dsps.empty());
  MixerState no_ch(0, 48000.0f);
  mix_block(no_ch, g, out, false, {}, 0.0, 1.0f);
  for (float v : out) EXPECT_EQ(v, 0.0f);
}

TEST(TrackChain, EqOffGateAndCompressorLimits) {
  auto src = constant_source(0.5f, 48000, 48000);
  // A high-pass with the equaliser section off has no effect.
  EngineGraph g;
  GraphTrack t = make_track({make_clip(src, 0.0, 1.0)});
  t.high_pass_hz = 1000.0f;
  g.tracks.push_back(t);
  auto out = render(g, 48000.0f, 0.5, 500);
  // The exact comparison matters: even a filter with hardly any effect would disturb the last
  // bits.
  EXPECT_EQ(out[2 * 20000], 0.5f);
  g.tracks[0].eq_enabled = true;
  out = render(g, 48000.0f, 0.5, 500);
  // A constant is 0 Hz, so a high-pass removes it entirely. Frame 20000 is late enough for the
  // filter's starting transient to have died away.
  EXPECT_NEAR(out[2 * 20000], 0.0f, 1e-3);

  // A gate with range 0 never attenuates.
  EngineGraph gg;
  GraphTrack gt = make_track({make_clip(src, 0.0, 1.0)});
  gt.gate = GateSettings{0.0f, 10.0f, 0.0f};
  gg.tracks.push_back(gt);
  out = render(gg, 48000.0f, 0.2, 128);
  EXPECT_EQ(out[2 * 5000], 0.5f);

  // Ratio 0.5 is ratio 1 (no reduction) and makeup 0: the signal passes.
  EngineGraph cg;
  GraphTrack ct = make_track({make_clip(src, 0.0, 1.0)});
  ct.compressor = CompressorSettings{-40.0f, 0.5f, 0.0f, 50.0f, 0.0f};
  cg.tracks.push_back(ct);
  out = render(cg, 48000.0f, 0.2, 128);
  EXPECT_FLOAT_EQ(out[2 * 5000], 0.5f);
  // Ratio 4, 0 ms attack: a steady level 20 dB over the threshold settles at 15 dB reduction.
  cg.tracks[0].compressor = CompressorSettings{-26.0206f, 4.0f, 0.0f, 50.0f, 0.0f};
  out = render(cg, 48000.0f, 0.5, 128);
  // 0.5 is -6.02 dB, 20 dB over the threshold. Ratio 4 keeps a quarter of that, so 15 dB are taken
  // off and 0.5 becomes about 0.089.
  EXPECT_NEAR(out[2 * 20000], 0.5f * std::pow(10.0f, -15.0f / 20.0f), 1e-3);
}

TEST(TrackChain, GateHoldsAndStartsClosedAfterSeek) {
  const float rate = 48000.0f;
  // 0.5 s of signal, then silence: the gate stays open for its hold time.
  std::vector<float> sig(48000, 0.0f);
  std::fill(sig.begin(), sig.begin() + 24000, 0.5f);
  auto src = media::Source::owned(sig, 1, 48000, 48000);
  EngineGraph g;
  GraphTrack t = make_track({make_clip(src, 0.0, 1.0)});
  t.gate = GateSettings{-20.0f, 100.0f, 60.0f};
  g.tracks.push_back(t);
  MixerState st(2, rate);
  resync_mixer(st, g);
  std::vector<float> out(2 * 512);
  mix_block(st, g, out, false, {}, 0.0, 1.0f);
  // Starts closed at -60 dB and opens with the 2 ms coefficient.
  EXPECT_LT(out[0], 0.5f * 0.01f);
  // One block of 512 frames lasts about 10.7 ms, more than five times the 2 ms coefficient, so the
  // gate has come within about half a dB of fully open.
  EXPECT_GT(out[2 * 511], 0.47f);
  // The last block starts at frame 23552 and ends at 24064, so its final 64 frames are silent. The
  // gate is still open after them because of the hold time.
  for (double pos = 512.0 / rate; pos < 0.5; pos += 512.0 / rate)
    mix_block(st, g, out, false, {}, pos, 1.0f);
  EXPECT_NEAR(st.track_dsps[0].gate->gain_db, 0.0f, 1e-3);
  // Clearing the memories puts the gate back at its full range of 60 dB and drops the primed mark,
  // so playback after a seek begins as from a new state.
  reset_mixer_memories(st);
  EXPECT_EQ(st.track_dsps[0].gate->gain_db, -60.0f);
  EXPECT_FALSE(st.primed);
}

TEST(Reuse, KeyDecidesWhatSurvivesAGraph) {
  auto src = constant_source(0.5f, 48000, 48000);
  EngineGraph g1;
  GraphTrack t = make_track({make_clip(src, 0.0, 0.1)});
  t.reverb = ReverbSettings{0.8f, 0.2f, 0.5f};
  g1.tracks.push_back(t);
  g1.buses.push_back(GraphBus{std::nullopt, ReverbSettings{0.5f, 0.5f, 0.5f}, 1.0f, 0.0f, true});
  MixerState st(2, 48000.0f);
  resync_mixer(st, g1);
  std::vector<float> out(2 * 4800);
  mix_block(st, g1, out, false, {}, 0.0, 1.0f);
  // The address of a comb buffer serves as its identity: it stays the same as long as the reverb
  // object is kept, tail included.
  const float* tail = st.track_dsps[0].reverb->at(0).combs[0].buffer.data();
  const float* bus_tail = st.bus_dsps[0].reverb->at(0).combs[0].buffer.data();

  EngineGraph g2 = g1;  // volume and bus volume change: processing kept
  g2.tracks[0].vol = 0.5f;
  g2.buses[0].vol = 0.3f;
  adopt_graph(st, g2);
  EXPECT_EQ(st.track_dsps[0].reverb->at(0).combs[0].buffer.data(), tail);
  EXPECT_EQ(st.bus_dsps[0].reverb->at(0).combs[0].buffer.data(), bus_tail);

  EngineGraph g3 = g2;  // roomsize changes: rebuilt from silence
  g3.tracks[0].reverb->roomsize = 0.3f;
  adopt_graph(st, g3);
  // The contents are checked and not the address, because a rebuilt buffer may happen to get the
  // old memory back.
  for (float v : st.track_dsps[0].reverb->at(0).combs[0].buffer) ASSERT_EQ(v, 0.0f);

  EngineGraph g4 = g3;
  g4.tracks[0].high_pass_hz = NAN;  // a NaN never equals: rebuilt each time
  adopt_graph(st, g4);
  EngineGraph g5 = g4;
  TrackDsp* before = &st.track_dsps[0];
  auto* hp_before = &*before->high_pass;
  // Plants a value in the filter memory by hand. The next graph is an exact copy, so the value
  // would survive if the settings compared equal; NaN is unequal even to itself, so the filter is
  // rebuilt and the value is gone.
  before->high_pass->l.z1 = 0.5f;
  adopt_graph(st, g5);
  EXPECT_EQ(st.track_dsps[0].high_pass->l.z1, 0.0f);
  (void)hp_before;
}

// Clip equaliser memory is found by clip key. Changing 6 dB to 3 dB must update the stored gain
// but keep the filter memory, or the change would click; at 0 dB the entry is removed.
TEST(ClipEq, KeepsMemoryOnGainChangeAndDropsAtZero) {
  auto src = constant_source(0.5f, 48000, 48000);
  EngineGraph g;
  GraphClip c = make_clip(src, 0.0, 1.0);
  c.eq_low_db = 6.0f;
  g.tracks.push_back(make_track({c}));
  MixerState st(2, 48000.0f);
  resync_mixer(st, g);
  std::vector<float> out(2 * 256);
  mix_block(st, g, out, false, {}, 0.0, 1.0f);
  ASSERT_EQ(st.clip_eq.size(), 1u);
  float z = st.clip_eq.at(7).low.l.z1;
  // Makes sure there is something to lose; with a memory of zero the comparison after the gain
  // change would prove nothing.
  EXPECT_NE(z, 0.0f);
  g.tracks[0].clips[0].eq_low_db = 3.0f;
  sync_clip_eq(st, g);
  EXPECT_EQ(st.clip_eq.at(7).low.l.z1, z);
  EXPECT_EQ(st.clip_eq.at(7).eq_low_db, 3.0f);
  g.tracks[0].clips[0].eq_low_db = 0.0f;
  sync_clip_eq(st, g);
  EXPECT_TRUE(st.clip_eq.empty());
}

namespace {

// Builds a track whose single non-zero sample lies at 1.0 s and passes through an insert with the
// given latency, so a misplaced frame is visible at once. The latency travels as text in the
// component sub-type, which DelayHost turns back into a number. It must be at least 1, as
// DelayInsert wraps its position modulo the latency.
EngineGraph click_graph(uint32_t latency, float rate) {
  std::vector<float> click(static_cast<size_t>(rate) * 2, 0.0f);
  click[static_cast<size_t>(rate)] = 1.0f;  // at 1.0 s
  auto src = media::Source::owned(click, 1, click.size(), static_cast<uint32_t>(rate));
  EngineGraph g;
  GraphTrack t = make_track({make_clip(src, 0.0, 2.0)});
  t.audio_units.push_back(AudioUnitSpec{"test", std::to_string(latency), "mvn", {}});
  g.tracks.push_back(t);
  return g;
}

}  // namespace

TEST(RenderOffline, LatencyCompensationIsSeamless) {
  DelayHost host;
  for (float rate : {44100.0f, 48000.0f}) {
    EngineGraph g = click_graph(1000, rate);
    const size_t total = static_cast<size_t>(10 * rate);
    MixerState one(2, rate);
    // Set before the sync, since that is where the inserts are created and the total latency is
    // worked out.
    one.insert_host = &host;
    resync_mixer(one, g);
    ASSERT_EQ(one.latency_frames, 1000u);
    std::vector<float> whole(2 * total);
    render_offline(one, g, whole, 0.0, 1.0f);
    const size_t click_at = static_cast<size_t>(rate * 1.0);
    // The insert delays by 1000 frames, yet the click must come out at its own time and not 1000
    // frames later.
    EXPECT_FLOAT_EQ(whole[2 * click_at], 1.0f) << rate;
    EXPECT_EQ(whole[2 * (click_at + 1000)], 0.0f);

    MixerState chunked(2, rate);
    chunked.insert_host = &host;
    resync_mixer(chunked, g);
    std::vector<float> parts(2 * total);
    // Rendering in pieces with one state must equal the single call bit for bit. The latency may
    // be made up for once at the start only; dropping 1000 frames at each piece would tear the
    // sound at the seams.
    for (size_t done = 0; done < total; done += 8192) {
      size_t n = std::min<size_t>(8192, total - done);
      render_offline(chunked, g, std::span<float>(parts.data() + 2 * done, 2 * n),
                     static_cast<double>(done) / rate, 1.0f);
    }
    EXPECT_EQ(parts, whole) << rate;
  }
}

TEST(RenderOffline, AlignmentFollowsAudibleLatency) {
  DelayHost host;
  EngineGraph g = click_graph(512, 48000.0f);
  g.tracks.push_back(click_graph(512, 48000.0f).tracks[0]);
  g.tracks[1].audio_units.clear();  // the plain track is delayed to line up
  // DelayHost refuses a type other than "test", so the slot stays empty, adds no latency and lets
  // the sound through.
  g.tracks[1].audio_units.push_back(AudioUnitSpec{"aufx", "none", "xxxx", {}});  // fails: empty
  MixerState st(2, 48000.0f);
  st.insert_host = &host;
  resync_mixer(st, g);
  EXPECT_EQ(st.latency_frames, 512u);
  // The track without latency is held back by the 512 frames of the other one. Otherwise two
  // clicks of 1.0 would come out apart instead of one of 2.0.
  EXPECT_EQ(st.track_dsps[1].delay_frames, 512u);
  EXPECT_FALSE(st.track_dsps[1].inserts[0]);
  std::vector<float> out(2 * 96000);
  render_offline(st, g, out, 0.0, 1.0f);
  EXPECT_FLOAT_EQ(out[2 * 48000], 2.0f);  // both tracks' clicks at 1.0 s

  // An inaudible track no longer counts towards the latency, so adopting the graph also removes
  // the other track's alignment delay.
  g.tracks[0].audible = false;
  adopt_graph(st, g);
  EXPECT_EQ(st.latency_frames, 0u);
  EXPECT_EQ(st.track_dsps[1].delay_frames, 0u);
}

TEST(RenderOffline, WithoutLatencyIsOneBlock) {
  EngineGraph g;
  g.tracks.push_back(make_track({make_clip(constant_source(0.5f, 100000, 48000), 0.0, 2.0)}));
  MixerState st(2, 48000.0f);
  resync_mixer(st, g);
  std::vector<float> out(2 * 50000);
  render_offline(st, g, out, 0.0, 2.0f);
  EXPECT_TRUE(st.primed);
  EXPECT_TRUE(st.render_scratch.empty());
  // The 0.5 source at master gain 2 gives 1.0, right up to the last frame. The scratch buffer
  // stays empty, as there is no latency to make up for.
  EXPECT_EQ(out[2 * 49999], 1.0f);
}

// A character that is not a letter, digit, hyphen or underscore becomes one underscore, so space,
// slash, space gives three. Underscores at the ends are trimmed but runs inside stay, and letters
// outside ASCII are kept. If nothing is left, the name is "spar".
TEST(StemFileName, SafeNames) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {{"Sång / Gitarr", "Sång___Gitarr"},
               {"***", "spar"},
               {"", "spar"},
               {"_röst_", "röst"},
               {"Take-2 ö å", "Take-2_ö_å"},
               {"a__b", "a__b"},
               {"日本語3", "日本語3"}};
  for (const Case& c : cases) EXPECT_EQ(stem_file_name(c.in), c.out) << c.in;
}

// Turns on nearly all processing at once and demands bit-identical output. A stage that updates
// its envelope, smoothing or delay once per block instead of once per frame fails here.
TEST(Mixer, FullChainIsIndependentOfBlockSize) {
  for (float rate : kRates) {
    std::vector<float> s(2 * 8000);
    for (size_t i = 0; i < s.size(); ++i) s[i] = std::sin(0.013f * static_cast<float>(i)) * 0.7f;
    auto src = media::Source::owned(s, 2, 8000, 16000);
    EngineGraph g;
    g.buses.push_back(GraphBus{DelaySettings{30.0f, 0.5f, 0.5f}, ReverbSettings{0.7f, 0.3f, 0.4f},
                               0.8f, 0.2f, true});
    GraphTrack t;
    // The clip ends at 0.41 s and the render at 0.6 s, so the tails of delay and reverb are
    // compared as well.
    GraphClip c = make_clip(src, 0.01, 0.4);
    c.fade_in_sec = 0.05;
    c.fade_out_sec = 0.1;
    c.eq_high_db = 4.0f;
    c.gain_points = {{0.0, 0.5f}, {0.5, 1.0f}, {1.0, 0.2f}};
    t.clips = {c};
    t.eq_enabled = true;
    t.high_pass_hz = 100.0f;
    t.bands = {{2000.0f, 6.0f, 2.0f}};
    t.gate = GateSettings{-40.0f, 5.0f, 30.0f};
    t.compressor = CompressorSettings{-20.0f, 4.0f, 2.0f, 40.0f, 3.0f};
    t.deesser = DeEsserSettings{5000.0f, -25.0f, 8.0f};
    t.delay = DelaySettings{20.0f, 0.6f, 0.3f};
    t.reverb = ReverbSettings{0.5f, 0.5f, 0.3f};
    t.vol_points = {{0.0, 1.0f}, {0.3, 0.5f}};
    t.sends = {{0, 0.7f, true}};
    g.tracks.push_back(t);
    g.master = GraphMaster{{-15.0f, 3.0f, 5.0f, 60.0f, 1.0f}, 2.0f, -2.0f};
    auto ref = render(g, rate, 0.6, 4096);
    for (size_t block : {1u, 64u, 511u})
      EXPECT_EQ(render(g, rate, 0.6, block), ref) << rate << " " << block;
    // Guards against an empty success: silence would also be the same at each block size.
    float peak = 0.0f;
    for (float v : ref) peak = std::max(peak, std::fabs(v));
    EXPECT_GT(peak, 0.05f);
  }
}

TEST(Master, TiltShelvesRunOnlyOnStereo) {
  auto src = constant_source(0.25f, 48000, 48000);
  EngineGraph g;
  g.tracks.push_back(make_track({make_clip(src, 0.0, 1.0)}));
  // A threshold of 100 dB and ratio 1 keep the master compressor idle, so what remains is the 6 dB
  // low shelf. It lifts a constant of 0.25 to about 0.499 in stereo, while mono output stays at
  // 0.25.
  g.master = GraphMaster{{100.0f, 1.0f, 1.0f, 1.0f, 0.0f}, 6.0f, 0.0f};
  auto out = render(g, 48000.0f, 0.5, 1000);
  EXPECT_NEAR(out[2 * 20000], 0.25f * std::pow(10.0f, 6.0f / 20.0f), 2e-3);
  auto mono = render(g, 48000.0f, 0.1, 1000, false, 1);
  EXPECT_FLOAT_EQ(mono[2000], 0.25f);
  g.master.reset();
  EXPECT_FLOAT_EQ(render(g, 48000.0f, 0.1, 1000)[2 * 2000], 0.25f);
}

TEST(ClipPass, MatchesTheFrameByFrameFormula) {
  // The clip pass works in runs over a block (envelope segments, whole-frame reads on the sample
  // grid); every frame must still be the clip formula evaluated at its own time.
  const float rate = 48000.0f;
  const auto sine_source = [](uint32_t src_rate, uint64_t ch) {
    const uint64_t frames = src_rate * 2;
    std::vector<float> s(frames * ch);
    for (uint64_t i = 0; i < frames; ++i)
      for (uint64_t c = 0; c < ch; ++c)
        s[i * ch + c] =
            0.8f * static_cast<float>(std::sin(0.013 * (c + 1) * static_cast<double>(i)));
    return media::Source::owned(std::move(s), ch, frames, src_rate);
  };
  // Times are in seconds. At 48000 Hz a start of 0.2500104 falls at frame 12000.5 and an offset of
  // 0.50001 at frame 24000.5, which forces reads between source frames.
  struct Case {
    double start;
    double off;
    uint32_t src_rate;
    uint64_t channels;
  };
  const Case cases[] = {
      {0.25, 0.5, 48000, 2},       // on the grid: whole frames
      {0.25, 0.5, 48000, 1},       // mono source on the grid
      {0.2500104, 0.5, 48000, 2},  // start between frames
      {0.25, 0.50001, 48000, 2},   // offset between frames
      {0.25, 0.5, 44100, 2},       // another source rate
  };
  for (const Case& k : cases) {
    auto src = sine_source(k.src_rate, k.channels);
    GraphClip c = make_clip(src, k.start, 1.0);
    c.off = k.off;
    c.gain = 0.9f;
    c.fade_in_sec = 0.05;
    c.fade_in_curve = 0.5;
    c.fade_out_sec = 0.1;
    c.fade_out_linear = true;
    c.gain_points = {{0.0, 0.2f}, {0.3, 1.0f}, {0.31, 0.5f}, {1.0, 0.9f}};
    c.pan_points = {{0.0, -1.0f}, {0.5, 1.0f}, {1.0, 0.0f}};
    EngineGraph g;
    g.tracks.push_back(make_track({c}));
    for (size_t block : {size_t{1}, size_t{7}, size_t{512}, size_t{4096}}) {
      if (block == 1 && k.channels == 1) continue;  // one single-frame run is enough
      auto out = render(g, rate, 1.4, block);
      // With blocks of one frame only each 97th frame is compared, although all of them are
      // rendered.
      for (size_t i = 0; i < out.size() / 2; i += (block == 1 ? 97 : 1)) {
        const double t = static_cast<double>(i) / rate;
        const double x = t - c.start;
        float want_l = 0.0f, want_r = 0.0f;
        // The clip's end is exclusive: a frame exactly at dur is already silent.
        if (x >= 0.0 && x < c.dur) {
          double fade = 1.0;
          if (x < c.fade_in_sec)
            fade *=
                std::pow(std::sin(x / c.fade_in_sec * std::numbers::pi / 2), std::exp(1.2 * 0.5));
          // Fades multiply, so they may overlap. At 0.95 s into this 1 s clip the linear fade-out
          // gives 0.05 / 0.1 = 0.5.
          if (x > c.dur - c.fade_out_sec) fade *= (c.dur - x) / c.fade_out_sec;
          const float gp = interpolate(c.gain_points, x / c.dur, 1.0f);
          const float p = std::clamp(interpolate(c.pan_points, x / c.dur, 0.0f), -1.0f, 1.0f);
          const float g = c.gain * gp * static_cast<float>(fade);
          // Each side is lowered only by pan towards the opposite one: pan 0.5 gives 0.5 left and
          // 1 right, pan -1 gives 1 left and 0 right.
          want_l = (1.0f - std::max(p, 0.0f)) * g * read_source_sample(*src, 0, c.off + x);
          want_r = (1.0f + std::min(p, 0.0f)) * g * read_source_sample(*src, 1, c.off + x);
        }
        ASSERT_NEAR(out[2 * i], want_l, 2e-5)
            << k.start << " " << k.off << " block " << block << " frame " << i;
        ASSERT_NEAR(out[2 * i + 1], want_r, 2e-5)
            << k.start << " " << k.off << " block " << block << " frame " << i;
      }
    }
  }
}

TEST(ClipPass, LoopOnTheSampleGridEqualsItsRepeats) {
  // A looped clip on the sample grid plays the same frames as copies of its loop laid end to
  // end, wrap by wrap, at any block size.
  std::vector<float> s(2 * 48000);
  // The pattern repeats after 1009 samples, which does not divide the loop length, so a wrap that
  // is one frame off changes the values.
  for (size_t i = 0; i < s.size(); ++i) s[i] = static_cast<float>(i % 1009) / 1009.0f - 0.5f;
  auto src = media::Source::owned(s, 2, 48000, 48000);
  GraphClip loop = make_clip(src, 0.125, 1.0);
  loop.off = 0.1;
  loop.looped = true;
  // 0.15 s is exactly 7200 frames, so the 48000-frame clip holds six whole loops and a rest of
  // 4800 frames.
  loop.loop_len = 0.15;
  EngineGraph looped;
  looped.tracks.push_back(make_track({loop}));
  EngineGraph repeats;
  std::vector<GraphClip> copies;
  for (int k = 0; k * 0.15 < 1.0; ++k) {
    GraphClip c = make_clip(src, 0.125 + k * 0.15, std::min(0.15, 1.0 - k * 0.15));
    // The seventh copy is cut to the 0.1 s that remain. All copies start at the same source
    // offset, just as a loop wrap does.
    c.off = 0.1;
    c.key = static_cast<uint64_t>(20 + k);
    copies.push_back(c);
  }
  repeats.tracks.push_back(make_track(copies));
  const auto want = render(repeats, 48000.0f, 1.3, 4096);
  for (size_t block : {size_t{1}, size_t{333}, size_t{4096}}) {
    const auto got = render(looped, 48000.0f, 1.3, block);
    for (size_t i = 0; i < got.size(); ++i)
      ASSERT_EQ(got[i], want[i]) << "block " << block << " at " << i;
  }
}

TEST(Fader, AutomationFollowsInterpolateAcrossBlocks) {
  // Volume automation is evaluated in runs per segment; every frame must still be interpolate()
  // at its time, with equal times (steps) inside and at the end of the list.
  const std::vector<std::vector<TimePoint>> lists = {
      {{0.0, 0.0f}, {1.0, 1.0f}},
      {{0.2, 0.5f}, {0.5, 1.0f}, {0.5, 0.2f}, {1.0, 1.0f}, {1.0, 0.3f}},
      {{0.25, 0.8f}},
      {{0.0, 1.0f}, {0.3, 0.1f}, {0.301, 0.9f}, {0.302, 0.4f}, {2.0, 0.0f}},
  };
  for (const auto& points : lists) {
    EngineGraph g;
    GraphTrack t = make_track({make_clip(constant_source(0.5f, 2000, 1000), 0.0, 2.0)});
    t.vol_points = points;
    g.tracks.push_back(t);
    // A block of 2000 exceeds the 1500 frames rendered, so there all the segments fall into one
    // block; at 1 and 7 the segments are split across blocks instead.
    for (size_t block : {size_t{1}, size_t{7}, size_t{2000}}) {
      auto out = render(g, 1000.0f, 1.5, block);
      for (size_t i = 0; i < out.size() / 2; ++i) {
        const float want = 0.5f * interpolate(points, static_cast<double>(i) / 1000.0, 1.0f);
        ASSERT_NEAR(out[2 * i], want, 1e-6) << "block " << block << " frame " << i;
      }
    }
  }
}
