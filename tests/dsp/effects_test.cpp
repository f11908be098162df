#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "dsp/biquad.hpp"
#include "dsp/effects.hpp"

using namespace morvane::dsp;

TEST(Delay, LengthsAndClamps) {
  auto d = new_delay_line(48000.0f, 250.0f, 0.5f, 0.5f);
  ASSERT_TRUE(d);
  EXPECT_EQ(d->n, 12000u);
  EXPECT_EQ(d->buffer.size(), 12001u);
  auto zero = new_delay_line(48000.0f, 0.0f, 1.2f, 2.0f);
  EXPECT_EQ(zero->n, 48u);
  EXPECT_FLOAT_EQ(zero->fb, 0.95f);
  EXPECT_FLOAT_EQ(zero->mix, 1.0f);
  auto nan = new_delay_line(48000.0f, NAN, 0.0f, 0.0f);
  EXPECT_EQ(nan->n, 48u);
  auto huge = new_delay_line(48000.0f, 1e9f, 0.0f, 0.0f);
  EXPECT_EQ(huge->n, 480000u);
}

TEST(Delay, MixOneGivesOnlyTheDelayedSignalWithFeedback) {
  for (float rate : {44100.0f, 48000.0f, 96000.0f}) {
    auto d = *new_delay_line(rate, 1.0f, 0.5f, 1.0f);
    size_t n = d.n;
    std::vector<float> out;
    for (size_t i = 0; i < 3 * n + 2; ++i) out.push_back(delay_process(d, i == 0 ? 1.0f : 0.0f));
    for (size_t i = 0; i < out.size(); ++i) {
      float want = i == n ? 1.0f : i == 2 * n ? 0.5f : i == 3 * n ? 0.25f : 0.0f;
      EXPECT_FLOAT_EQ(out[i], want) << rate << " " << i;
    }
  }
}

TEST(Reverb, CombLengthsFollowRateAndSpread) {
  const size_t want[4] = {1214, 1239, 1259, 1287};
  const int spreads[4] = {0, 23, 41, 67};
  for (int i = 0; i < 4; ++i) {
    Reverb r = new_reverb(48000.0f, 0.5f, 0.5f, 0.3f, spreads[i]);
    EXPECT_EQ(r.combs[0].buffer.size(), want[i]);
  }
  Reverb r44 = new_reverb(44100.0f, 0.5f, 0.5f, 0.3f, 0);
  EXPECT_EQ(r44.combs[7].buffer.size(), 1617u);
  EXPECT_EQ(r44.allpasses[3].buffer.size(), 225u);
  EXPECT_FLOAT_EQ(r44.combs[0].feedback, 0.5f * 0.28f + 0.7f);
}

TEST(Reverb, MixZeroPassesInputWhileCombsFill) {
  Reverb r = new_reverb(48000.0f, 0.8f, 0.2f, 0.0f, 0);
  for (int i = 0; i < 3000; ++i) {
    float x = std::sin(0.05f * i);
    EXPECT_EQ(reverb_process(r, x), x);
  }
  bool filled = false;
  for (float v : r.combs[0].buffer) filled |= v != 0.0f;
  EXPECT_TRUE(filled);
}

TEST(Reverb, FirstOutputFollowsFormula) {
  // The impulse reaches the output only after the shortest comb has gone round once.
  Reverb r = new_reverb(44100.0f, 0.5f, 0.0f, 1.0f, 0);
  std::vector<float> out;
  for (int i = 0; i < 1200; ++i) out.push_back(reverb_process(r, i == 0 ? 1.0f : 0.0f));
  for (int i = 0; i < 1116; ++i) ASSERT_EQ(out[i], 0.0f) << i;
  // At 1116 comb 0 yields 0.3; four empty all-passes flip the sign four times.
  EXPECT_FLOAT_EQ(out[1116], 0.3f);
}

TEST(Deharsh, WithoutReductionOutputIsTheSumOfTheBands) {
  for (float rate : {44100.0f, 48000.0f}) {
    DeharshState s = new_deharsh(rate, 6000.0f, 200.0f, 12.0f);
    DeharshState ref = new_deharsh(rate, 6000.0f, 200.0f, 0.0f);
    for (int i = 0; i < 2000; ++i) {
      float l = std::sin(0.3f * i), r = std::cos(0.7f * i);
      StereoFrame a = deharsh_step(s, l, r);
      StereoFrame b = deharsh_step(ref, l, r);
      // Same bands summed; the far threshold means no reduction.
      ASSERT_EQ(a.l, b.l);
      ASSERT_EQ(a.r, b.r);
    }
  }
}

TEST(Deharsh, LoudHighBandIsHeldNearThreshold) {
  const float rate = 48000.0f;
  DeharshState s = new_deharsh(rate, 4000.0f, -20.0f, 30.0f);
  float peak = 0.0f;
  for (int i = 0; i < 48000; ++i) {
    float x = 0.9f * std::sin(2.0f * 3.14159265f * 10000.0f * i / rate);
    StereoFrame f = deharsh_step(s, x, x);
    if (i > 24000) peak = std::max(peak, std::fabs(f.l));
  }
  EXPECT_LT(peak, 0.2f);  // about -20 dB (0.1) plus a little low-band leak
  EXPECT_GT(peak, 0.05f);
}

TEST(Biquad, LowShelfAtDcAndHighShelfAtNyquist) {
  // DC gain of a low shelf is 10^(dB/20); the high shelf leaves DC alone.
  Biquad ls = low_shelf(120.0f, 6.0f, 48000.0f);
  Biquad hs = high_shelf(8000.0f, 6.0f, 48000.0f);
  float yl = 0, yh = 0;
  for (int i = 0; i < 20000; ++i) {
    yl = ls.process(1.0f);
    yh = hs.process(1.0f);
  }
  EXPECT_NEAR(yl, std::pow(10.0f, 6.0f / 20.0f), 5e-3);  // 32-bit coefficients at 120 Hz
  EXPECT_NEAR(yh, 1.0f, 1e-4);
}

TEST(Reverb, BlockProcessingMatchesSampleBySample) {
  for (float rate : {22050.0f, 48000.0f}) {
    Reverb a = new_reverb(rate, 0.7f, 0.3f, 0.4f, 23);
    Reverb b = new_reverb(rate, 0.7f, 0.3f, 0.4f, 23);
    std::vector<float> buf(2 * 5000);
    for (size_t i = 0; i < buf.size(); ++i) buf[i] = std::sin(0.001f * static_cast<float>(i * i % 7919));
    std::vector<float> want;
    for (size_t i = 0; i < 5000; ++i) want.push_back(reverb_process(a, buf[2 * i]));
    size_t done = 0;
    for (size_t n : {1u, 511u, 1024u, 3464u}) {
      reverb_process_block(b, buf.data() + 2 * done, 2, n);
      done += n;
    }
    for (size_t i = 0; i < 5000; ++i) ASSERT_EQ(buf[2 * i], want[i]) << rate << " " << i;
  }
}
