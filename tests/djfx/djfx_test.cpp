#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "djfx/djfx.hpp"
#include "djfx/span_helper.hpp"

namespace morvane::djfx {
namespace {

// Play time and gain of a single span at t.
engine::TimeMap at(const FxSpan& s, double t, uint64_t key = 1) {
  return map_time_spans(std::span<const FxSpan>(&s, 1), key, t);
}

// Constant stereo signal of `frames` frames.
std::vector<float> constant(size_t frames, float v = 1.0f) {
  return std::vector<float>(2 * frames, v);
}

TEST(TimeSpans, LoopRepeatsItsUnit) {
  // 1 s span from 2 s with unit 0.25: the first quarter second plays four times.
  FxSpan s = span(FxKind::Loop, 2.0, 1.0, 1.0f, 0.25);
  for (double u : {0.1, 0.35, 0.6, 0.85}) EXPECT_NEAR(at(s, 2.0 + u).t, 2.1, 1e-12) << u;
  // No fade at the very start, 2 ms fades at each seam and before the span end.
  EXPECT_EQ(at(s, 2.0).gain, 1.0f);
  EXPECT_EQ(at(s, 2.25).gain, 0.0f);
  EXPECT_NEAR(at(s, 2.251).gain, 0.5f, 1e-6);
  EXPECT_NEAR(at(s, 2.2495).gain, 0.25f, 1e-5);
  EXPECT_EQ(at(s, 2.1).gain, 1.0f);
  EXPECT_NEAR(at(s, 2.9995).gain, 0.25f, 1e-5);
  // Outside the span, and for another clip's span, time passes unchanged.
  EXPECT_EQ(at(s, 3.0).t, 3.0);
  EXPECT_EQ(at(s, 1.9).t, 1.9);
  FxSpan other = s;
  other.clip_key = 7;
  EXPECT_EQ(at(other, 2.6, 8).t, 2.6);
  EXPECT_NEAR(at(other, 2.6, 7).t, 2.1, 1e-12);
}

TEST(TimeSpans, LoopWithoutUnitPlaysThrough) {
  FxSpan s = span(FxKind::Loop, 1.0, 2.0);
  EXPECT_EQ(at(s, 1.5).t, 1.5);
  EXPECT_EQ(at(s, 1.5).gain, 1.0f);
  EXPECT_NEAR(at(s, 2.999).gain, 0.5f, 1e-5);  // 2 ms fade-out at the end
}

TEST(TimeSpans, LoopRollHalvesEachQuarter) {
  // 2 s roll with unit 0.5: quarters of 0.5 s loop 0.5, 0.25, 0.125, 0.0625 s from the start.
  FxSpan s = span(FxKind::Loop, 0.0, 2.0, 1.0f, 0.5);
  s.roll = true;
  struct Case {
    double u, played;
  };
  const Case cases[] = {
      {0.3, 0.3},           // first quarter: plain
      {0.55, 0.05},         // second: loops of 0.25 restarting at the span start
      {0.8, 0.05},          // v = 0.3 → second repetition
      {1.0 + 0.13, 0.005},  // third: 0.125
      {1.5 + 0.07, 0.0075}, // fourth: 0.0625
      {1.999, 0.499 - 0.0625 * 7},
  };
  for (const auto& c : cases) EXPECT_NEAR(at(s, c.u).t, c.played, 1e-9) << c.u;
  EXPECT_EQ(at(s, 0.001).gain, 1.0f);    // first repetition of the first quarter: no seam
  EXPECT_EQ(at(s, 0.5).gain, 0.0f);      // every new quarter starts with a seam
  EXPECT_NEAR(at(s, 1.501).gain, 0.5f, 1e-5);

  FxSpan tiny = span(FxKind::Loop, 0.0, 1.0, 1.0f, 0.01);
  tiny.roll = true;
  EXPECT_NEAR(at(tiny, 0.02).t, 0.005, 1e-12);  // loops of 15 ms, not 10
  EXPECT_NEAR(at(tiny, 0.9).t, 0.9 - 0.75 - 0.015 * 10, 1e-9);
}

TEST(TimeSpans, EntryLoopEndsInStepWithTheAudio) {
  FxSpan s = span(FxKind::Loop, 4.0, 1.0, 1.0f, 0.25);
  s.entry = true;
  s.roll = true;
  // The last repetition (len = unit) plays the audio just before the span end in step.
  for (double t : {4.76, 4.9, 4.999}) EXPECT_NEAR(at(s, t).t, t, 1e-12) << t;
  EXPECT_NEAR(at(s, 4.9).gain, 1.0f, 1e-6);
  // Repetitions lengthen towards the end: B/8 in the first quarter.
  double len = 0.25 / 8;
  double r = 1.0 - 0.1;
  EXPECT_NEAR(at(s, 4.1).t, 5.0 - (r - len * std::floor(r / len)), 1e-12);
  EXPECT_EQ(at(s, 4.0).gain, 0.0f);  // fades in from the span start
}

TEST(TimeSpans, TapeStopFollowsItsSpeedCurve) {
  for (float amount : {0.0f, 1.0f}) {
    double k = amount == 0 ? 0.4 : 3.0;
    FxSpan s = span(FxKind::TapeStop, 1.0, 2.0, amount);
    for (double u : {0.2, 0.9, 1.5}) {
      double h = 1e-6;
      double speed = (at(s, 1.0 + u + h).t - at(s, 1.0 + u - h).t) / (2 * h);
      EXPECT_NEAR(speed, std::pow(1 - u / 2.0, k), 1e-6) << amount << " " << u;
    }
    EXPECT_NEAR(at(s, 1.0 + 1.75).gain, 0.5f, 1e-6);  // fades over the last quarter
    EXPECT_EQ(at(s, 1.5).gain, 1.0f);
    // A tape start speeds up from standstill and arrives at the span end in step.
    FxSpan start = s;
    start.entry = true;
    double h = 1e-6;
    EXPECT_NEAR((at(start, 1.0 + 2 * h).t - at(start, 1.0).t) / (2 * h), 0.0, 1e-2);
    EXPECT_NEAR(at(start, 3.0 - 1e-9).t, 3.0, 1e-8);
    EXPECT_NEAR(at(start, 1.25).gain, 0.5f, 1e-6);
  }
}

TEST(TimeSpans, ReverseAndSpinBack) {
  FxSpan r = span(FxKind::Reverse, 2.0, 1.0);
  EXPECT_NEAR(at(r, 2.25).t, 2.75, 1e-12);
  EXPECT_NEAR(at(r, 2.999).t, 2.001, 1e-12);
  EXPECT_NEAR(at(r, 2.001).gain, 0.5f, 1e-6);
  EXPECT_NEAR(at(r, 2.999).gain, 0.5f, 1e-5);
  EXPECT_EQ(at(r, 3.0).t, 3.0);  // normal again at its end

  FxSpan sb = span(FxKind::SpinBack, 0.0, 1.0, 0.5f);
  double h = 1e-6;
  double end_speed = (at(sb, 1.0 - h).t - at(sb, 1.0 - 3 * h).t) / (2 * h);
  EXPECT_NEAR(end_speed, 1 - (2 + 6 * 0.5), 1e-4);
  EXPECT_NEAR(at(sb, 0.85).gain, 0.5f, 1e-6);

  // The first time span in list order wins.
  FxSpan both[2] = {span(FxKind::Reverse, 0.0, 1.0), span(FxKind::Loop, 0.0, 1.0, 1, 0.1)};
  EXPECT_NEAR(map_time_spans(both, 1, 0.25).t, 0.75, 1e-12);
}

TEST(SignalSpans, FilterSweepFrequencies) {
  FxSpan down = span(FxKind::Filter, 10.0, 2.0);
  EXPECT_NEAR(filter_cutoff_hz(down, 10.0), 20000.0, 1e-9);
  EXPECT_NEAR(filter_cutoff_hz(down, 11.0), 1549.19, 0.01);
  EXPECT_NEAR(filter_cutoff_hz(down, 12.0), 120.0, 1e-9);
  FxSpan in = down;
  in.entry = true;
  EXPECT_NEAR(filter_cutoff_hz(in, 10.0), 120.0, 1e-9);
  EXPECT_NEAR(filter_cutoff_hz(in, 12.0), 20000.0, 1e-9);
  FxSpan up = down;
  up.up = true;
  EXPECT_NEAR(filter_cutoff_hz(up, 12.0), 5000.0, 1e-9);
  up.amount = 0;
  EXPECT_NEAR(filter_cutoff_hz(up, 10.0), 20.0, 1e-12);
  EXPECT_NEAR(filter_cutoff_hz(up, 12.0), 40.0, 1e-12);
  down.amount = 0;
  EXPECT_NEAR(filter_cutoff_hz(down, 11.5), 20000.0, 1e-9);
}

TEST(SignalSpans, FilterDownSweepMuffles) {
  const float rate = 48000;
  FxSpan s = span(FxKind::Filter, 0.0, 1.0);
  SpanState st(rate);
  size_t n = 48000;
  std::vector<float> buf(2 * n);
  for (size_t i = 0; i < n; ++i) buf[2 * i] = buf[2 * i + 1] = std::sin(2 * M_PI * 5000 * i / rate);
  apply_signal_spans(st, std::span<const FxSpan>(&s, 1), 0, buf.data(), n, 0.0, 1.0 / rate);
  auto rms = [&](size_t from, size_t to) {
    double sum = 0;
    for (size_t i = from; i < to; ++i) sum += buf[2 * i] * buf[2 * i];
    return std::sqrt(sum / double(to - from));
  };
  EXPECT_NEAR(rms(1000, 2000), std::sqrt(0.5), 0.05);  // 5 kHz passes near 20 kHz
  EXPECT_LT(rms(n - 2000, n), 0.005);                   // and is gone near 120 Hz
  EXPECT_TRUE(st.filter_tracking);
}

TEST(SignalSpans, GateAlternatesSoundAndSilence) {
  const float rate = 48000;
  FxSpan s = span(FxKind::Gate, 0.0, 1.0, 1.0f, 0.5);
  SpanState st(rate);
  auto buf = constant(48000);
  apply_signal_spans(st, std::span<const FxSpan>(&s, 1), 0, buf.data(), 48000, 0.0, 1.0 / rate);
  auto at_sec = [&](double t) { return buf[2 * size_t(t * rate)]; };
  EXPECT_NEAR(at_sec(0.1), 1.0f, 1e-6);
  EXPECT_NEAR(at_sec(0.2499), 1.0f, 1e-6);
  EXPECT_LT(at_sec(0.3), 1e-6f);
  EXPECT_LT(at_sec(0.49), 1e-6f);
  EXPECT_GT(at_sec(0.6), 0.999f);
  EXPECT_LT(at_sec(0.9), 1e-6f);
  // The change is smoothed over about 3 ms, not a click.
  float one_ms = at_sec(0.251);
  EXPECT_GT(one_ms, 0.6f);
  EXPECT_LT(one_ms, 0.8f);
  // Past the span's end the gain recovers smoothly (in a block that still holds the span).
  SpanState st2(rate);
  auto tail = constant(48000);
  apply_signal_spans(st2, std::span<const FxSpan>(&s, 1), 0, tail.data(), 48000, 0.0,
                     1.0 / rate);
  auto after = constant(960);
  apply_signal_spans(st2, std::span<const FxSpan>(&s, 1), 0, after.data(), 960, 1.0 - 0.01,
                     1.0 / rate);
  EXPECT_LT(after[2 * 479], 1e-6f);  // closed until the end at 1 s
  EXPECT_GT(after[2 * 481], 0.0f);
  EXPECT_LT(after[2 * 481], 0.02f);
  EXPECT_GT(after.back(), 0.9f);
}

TEST(SignalSpans, GateWithoutUnitChopsEvery10ms) {
  const float rate = 48000;
  FxSpan s = span(FxKind::Gate, 0.0, 1.0, 1.0f);
  SpanState st(rate);
  auto buf = constant(4800);
  apply_signal_spans(st, std::span<const FxSpan>(&s, 1), 0, buf.data(), 4800, 0.0, 1.0 / rate);
  // 5 ms open, 5 ms closing towards 0 with the 3 ms smoothing, then opening again.
  EXPECT_NEAR(buf[2 * 239], 1.0f, 1e-6);
  EXPECT_NEAR(buf[2 * 479], std::exp(-239.0f / 144.0f), 0.01f);
  EXPECT_NEAR(buf[2 * 719], 1.0f - (1.0f - buf[2 * 479]) * std::exp(-239.0f / 144.0f), 0.01f);
  EXPECT_NEAR(buf[2 * (480 + 239)], buf[2 * 719], 1e-6);
}

TEST(SignalSpans, EchoDelaysAndRepeats) {
  const float rate = 48000;
  SpanState st(rate);
  EXPECT_EQ(st.echo_left.size(), 96001u);
  EXPECT_EQ(echo_delay_samples(span(FxKind::Echo, 0, 1, 1, 5.0), rate, 96001), 96000u);
  EXPECT_EQ(echo_delay_samples(span(FxKind::Echo, 0, 1, 1, 0.001), rate, 96001), 960u);
  EXPECT_EQ(echo_delay_samples(span(FxKind::Echo, 0, 1, 1, 0.5), rate, 96001), 24000u);

  // Amount 0: feedback 0.3, wet 0.4. An impulse at the span start repeats every 0.1 s.
  FxSpan s = span(FxKind::Echo, 0.0, 1.0, 0.0f, 0.1);
  std::vector<float> buf(2 * 24000, 0.0f);
  buf[0] = 1.0f;
  buf[1] = -1.0f;
  apply_signal_spans(st, std::span<const FxSpan>(&s, 1), 0, buf.data(), 24000, 0.0, 1.0 / rate);
  EXPECT_FLOAT_EQ(buf[0], 1.0f);
  EXPECT_FLOAT_EQ(buf[2 * 4800], 0.4f);
  EXPECT_FLOAT_EQ(buf[2 * 4800 + 1], -0.4f);
  EXPECT_FLOAT_EQ(buf[2 * 9600], 0.4f * 0.3f);
  EXPECT_FLOAT_EQ(buf[2 * 4801], 0.0f);
}

TEST(SignalSpans, EchoTailOutlivesTheSpanAndANewSpanCutsIt) {
  const float rate = 48000;
  const double dt = 1.0 / rate;
  // A short echo span with unit 0.2 s: the repeat at 0.2 s falls in its tail.
  FxSpan first = span(FxKind::Echo, 0.0, 0.1, 0.0f, 0.2);
  SpanState st(rate);
  std::vector<float> buf(2 * 12000, 0.0f);
  buf[0] = 1.0f;
  apply_signal_spans(st, std::span<const FxSpan>(&first, 1), 0, buf.data(), 12000, 0.0, dt);
  EXPECT_FLOAT_EQ(buf[2 * 9600], 0.4f);

  // With a second echo span starting at 0.15 s the first one's repeats stop at once.
  FxSpan two[2] = {first, span(FxKind::Echo, 0.15, 0.5, 0.0f, 0.2)};
  SpanState st2(rate);
  std::vector<float> buf2(2 * 12000, 0.0f);
  buf2[0] = 1.0f;
  apply_signal_spans(st2, two, 0, buf2.data(), 12000, 0.0, dt);
  EXPECT_FLOAT_EQ(buf2[2 * 9600], 0.0f);
  EXPECT_EQ(st2.echo_start, 0.15);
}

TEST(SignalSpans, EchoTailEndsAfterItsLength) {
  // Amount 1, unit 0.5 s: 24 repeats capped at 8 s, so a 1 s span sounds until 9 s.
  FxSpan s = span(FxKind::Echo, 0.0, 1.0, 1.0f, 0.5);
  EXPECT_DOUBLE_EQ(engine::span_end_sec(s), 9.0);
  const float rate = 1000;
  SpanState st(rate);
  std::vector<float> before = constant(10, 0.5f);
  before[0] = std::nanf("");
  apply_signal_spans(st, std::span<const FxSpan>(&s, 1), 0, before.data(), 10, 8.99, 1e-3);
  EXPECT_EQ(before[0], 0.0f);  // live: a NaN leaving the stage becomes 0
  std::vector<float> after = constant(10, 0.5f);
  after[0] = std::nanf("");
  apply_signal_spans(st, std::span<const FxSpan>(&s, 1), 0, after.data(), 10, 9.0, 1e-3);
  EXPECT_TRUE(std::isnan(after[0]));  // not live: the buffer is left untouched
}

TEST(SignalSpans, OnlyTheGivenKeyTakesPart) {
  const float rate = 48000;
  FxSpan s = span(FxKind::Gate, 0.0, 1.0, 1.0f, 0.02);
  s.clip_key = 42;
  SpanState st(rate);
  auto buf = constant(4800);
  apply_signal_spans(st, std::span<const FxSpan>(&s, 1), 0, buf.data(), 4800, 0.0, 1.0 / rate);
  EXPECT_EQ(buf, constant(4800));
  apply_signal_spans(st, std::span<const FxSpan>(&s, 1), 42, buf.data(), 4800, 0.0, 1.0 / rate);
  EXPECT_NE(buf, constant(4800));
  // Time spans never process the signal.
  FxSpan loop = span(FxKind::Loop, 0.0, 1.0, 1.0f, 0.1);
  auto plain = constant(100);
  apply_signal_spans(st, std::span<const FxSpan>(&loop, 1), 0, plain.data(), 100, 0.0, 1e-3);
  EXPECT_EQ(plain, constant(100));
}

TEST(SignalSpans, BlockSizeDoesNotChangeTheResult) {
  // Gate, filter and echo together, in one block and in odd-sized blocks.
  // Edges on exact frames: blocks count frame times on the sample grid like the mixer, so the
  // split makes no difference at all.
  FxSpan spans[3] = {span(FxKind::Gate, 0.01, 0.3, 0.7f, 0.05),
                     span(FxKind::Filter, 0.02, 0.25, 0.8f),
                     span(FxKind::Echo, 0.05, 0.2, 0.5f, 0.03)};
  spans[1].up = true;
  for (float rate : {44100.0f, 48000.0f}) {
    size_t n = static_cast<size_t>(0.5 * rate);
    std::vector<float> src(2 * n);
    for (size_t i = 0; i < src.size(); ++i) src[i] = std::sin(0.013f * float(i)) * 0.8f;
    SpanState whole_state(rate);
    std::vector<float> whole = src;
    apply_signal_spans(whole_state, spans, 0, whole.data(), n, 0.0, 1.0 / rate);
    for (size_t block : {size_t(1), size_t(7), size_t(333), size_t(4096)}) {
      SpanState st(rate);
      std::vector<float> parts = src;
      for (size_t done = 0; done < n; done += block) {
        size_t m = std::min(block, n - done);
        apply_signal_spans(st, spans, 0, parts.data() + 2 * done, m, double(done) / rate,
                           1.0 / rate);
      }
      EXPECT_EQ(parts, whole) << rate << " " << block;
    }
  }
}

TEST(SignalSpans, ResetAndNewFilterSpanClearMemory) {
  const float rate = 48000;
  FxSpan spans[2] = {span(FxKind::Filter, 0.0, 0.1), span(FxKind::Echo, 0.0, 0.1, 1.0f, 0.05)};
  SpanState st(rate);
  auto buf = constant(4800);
  apply_signal_spans(st, spans, 0, buf.data(), 4800, 0.0, 1.0 / rate);
  st.gate_gain = 0.2f;
  st.reset();
  EXPECT_FALSE(st.filter_tracking);
  EXPECT_FALSE(st.echo_tracking);
  EXPECT_EQ(st.gate_gain, 1.0f);
  EXPECT_EQ(st.coef_countdown, 0u);
  EXPECT_EQ(st.filter[0].z1, 0.0f);
  EXPECT_EQ(st.echo_pos_left, 0u);
  for (float v : st.echo_left) ASSERT_EQ(v, 0.0f);

  // A filter span with another start begins from clean memories.
  FxSpan a = span(FxKind::Filter, 0.0, 1.0);
  FxSpan b = span(FxKind::Filter, 0.5, 1.0);
  SpanState s1(rate), s2(rate);
  auto x0 = constant(100), x1 = constant(100), x2 = constant(100);
  apply_signal_spans(s1, std::span<const FxSpan>(&a, 1), 0, x0.data(), 100, 0.4, 1.0 / rate);
  apply_signal_spans(s1, std::span<const FxSpan>(&b, 1), 0, x1.data(), 100, 0.5, 1.0 / rate);
  apply_signal_spans(s2, std::span<const FxSpan>(&b, 1), 0, x2.data(), 100, 0.5, 1.0 / rate);
  EXPECT_EQ(x1, x2);
}

TEST(SpanStates, RateFallsBackTo48k) {
  SpanState st(0.0f);
  EXPECT_EQ(st.rate, 48000.0f);
  EXPECT_NEAR(st.smooth, 1.0f - std::exp(-1.0f / 144.0f), 1e-7);
  SpanState small(1.0f);
  EXPECT_EQ(small.echo_left.size(), 3u);
}

}  // namespace
}  // namespace morvane::djfx
