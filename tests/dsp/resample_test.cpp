#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <vector>

#include "dsp/resample.hpp"

using morvane::dsp::mix_to_mono;
using morvane::dsp::resample;

TEST(MixToMono, AveragesFramesAndDropsIncompleteFrame) {
  std::vector<float> in = {1.0f, 3.0f, -2.0f, 4.0f, 9.0f};
  auto out = mix_to_mono(in, 2);
  ASSERT_EQ(out.size(), 2u);
  EXPECT_FLOAT_EQ(out[0], 2.0f);
  EXPECT_FLOAT_EQ(out[1], 1.0f);
  EXPECT_EQ(mix_to_mono(in, 0), in);
  EXPECT_EQ(mix_to_mono(in, 1), in);
  auto three = mix_to_mono(std::vector<float>{0.1f, 0.2f, 0.4f}, 3);
  ASSERT_EQ(three.size(), 1u);
  EXPECT_EQ(three[0], ((0.0f + 0.1f) + 0.2f + 0.4f) / 3.0f);
}

TEST(Resample, LengthsAndCopies) {
  EXPECT_TRUE(resample({}, 48000, 16000).empty());
  std::vector<float> in(48000);
  for (size_t i = 0; i < in.size(); ++i) in[i] = std::sin(0.01f * static_cast<float>(i));
  EXPECT_EQ(resample(in, 48000, 16000).size(), 16000u);
  EXPECT_EQ(resample(in, 0, 16000), in);
  EXPECT_EQ(resample(in, 48000, 48000), in);
  EXPECT_TRUE(resample(in, 48000, 0).empty());
  EXPECT_EQ(resample(std::vector<float>{0.5f}, 44100, 48000).size(), 1u);
  EXPECT_EQ(resample(std::vector<float>(441), 44100, 48000).size(), 480u);
}

TEST(Resample, ConstantStaysConstantAwayFromEdgesAndFallsOffAtEdges) {
  std::vector<float> ones(1000, 1.0f);
  for (auto [a, b] : {std::pair{48000u, 16000u}, {44100u, 48000u}, {16000u, 48000u}}) {
    auto out = resample(ones, a, b);
    double r = static_cast<double>(b) / a;
    for (size_t n = 0; n < out.size(); ++n) {
      double p = n / r;
      if (p > 20 && p < 1000 - 20) {
        EXPECT_NEAR(out[n], 1.0, 1e-5) << a << "->" << b << " n=" << n;
      }
    }
    // Half the kernel is missing at the first output; the normaliser still is the full row sum.
    EXPECT_LT(out[0], 0.99f);
    EXPECT_GT(out[0], 0.5f);
  }
}

TEST(Resample, KeepsSinePitchAndNoDelay) {
  const uint32_t in_rate = 44100, out_rate = 48000;
  const double f = 1000.0;
  std::vector<float> in(4410);
  for (size_t i = 0; i < in.size(); ++i)
    in[i] = static_cast<float>(std::sin(2 * std::numbers::pi * f * i / in_rate));
  auto out = resample(in, in_rate, out_rate);
  ASSERT_EQ(out.size(), 4800u);
  for (size_t n = 100; n < 4700; ++n)
    EXPECT_NEAR(out[n], std::sin(2 * std::numbers::pi * f * n / out_rate), 2e-3) << n;
}

TEST(Resample, OnSamplePositionIsStillAWeightedSum) {
  // Down-sampling: q < 1 so neighbours contribute even at phase 0.
  std::vector<float> in(100, 0.0f);
  in[50] = 1.0f;
  in[51] = 1.0f;
  auto out = resample(in, 2, 1);  // output n reads input position 2n
  ASSERT_EQ(out.size(), 50u);
  EXPECT_NE(out[25], 1.0f);
  EXPECT_GT(out[25], 0.3f);
}
