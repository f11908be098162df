#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <vector>

#include "dsp/resample.hpp"
#include "support/tone_fit.hpp"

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

using morvane::testing::fit_tone;
using morvane::testing::ToneFit;

std::vector<float> tone(double hz, double rate, size_t n, double amp = 0.5) {
  std::vector<float> x(n);
  for (size_t i = 0; i < n; ++i)
    x[i] = static_cast<float>(amp * std::sin(2 * std::numbers::pi * hz * static_cast<double>(i) / rate));
  return x;
}

TEST(Resample, ConstantStaysConstantAwayFromEdges) {
  std::vector<float> ones(20000, 1.0f);
  for (auto [a, b] : {std::pair{48000u, 16000u}, {44100u, 48000u}, {16000u, 48000u}}) {
    auto out = resample(ones, a, b);
    const double r = static_cast<double>(b) / a;
    for (size_t n = 0; n < out.size(); ++n) {
      const double p = n / r;
      if (p > 2000 && p < 20000 - 2000) {
        EXPECT_NEAR(out[n], 1.0, 1e-5) << a << "->" << b << " n=" << n;
      }
    }
  }
}

TEST(Resample, KeepsTonesCleanAndInPlace) {
  // Tones up to 20 kHz keep their level and phase (no delay) with nothing else beside them.
  for (auto [in_rate, out_rate] : {std::pair{44100u, 48000u}, {48000u, 44100u}, {96000u, 44100u}}) {
    for (double hz : {1000.0, 10000.0, 19000.0, 20000.0}) {
      auto out = resample(tone(hz, in_rate, in_rate / 2), in_rate, out_rate);
      ASSERT_EQ(out.size(), out_rate / 2);
      const ToneFit f = fit_tone(out, hz, out_rate, 2000, out.size() - 2000);
      EXPECT_NEAR(20 * std::log10(f.amplitude / 0.5), 0.0, 0.1) << in_rate << "->" << out_rate << " " << hz;
      EXPECT_LT(f.residual_dbc, -100.0) << in_rate << "->" << out_rate << " " << hz;
      const std::vector<float> want = tone(hz, out_rate, out.size());
      for (size_t n = 2000; n < out.size() - 2000; n += 97) EXPECT_NEAR(out[n], want[n], 1e-3) << n;
    }
  }
}

TEST(Resample, RemovesWhatTheLowerRateCannotHold) {
  // 23 kHz at 48 kHz has no place at 44.1 kHz: neither it nor its alias at 21.1 kHz remains.
  auto out = resample(tone(23000.0, 48000, 24000), 48000, 44100);
  double sum = 0;
  for (size_t n = 2000; n < out.size() - 2000; ++n) sum += static_cast<double>(out[n]) * out[n];
  const double rms = std::sqrt(sum / static_cast<double>(out.size() - 4000));
  EXPECT_LT(20 * std::log10(rms / (0.5 / std::sqrt(2.0)) + 1e-30), -100.0);
}

TEST(RateConverter, PiecesGiveTheWholeConversion) {
  // Interleaved stereo fed in uneven pieces equals each channel converted whole.
  const std::vector<float> l = tone(1234.0, 44100, 30000), r = tone(5678.0, 44100, 30000, 0.25);
  std::vector<float> lr;
  for (size_t i = 0; i < l.size(); ++i) lr.insert(lr.end(), {l[i], r[i]});
  morvane::dsp::RateConverter conv(2, 44100, 48000);
  ASSERT_TRUE(conv.ok());
  std::vector<float> out;
  for (size_t at = 0, step = 1; at < l.size(); at += step, step = step * 3 + 7) {
    const size_t n = std::min(step, l.size() - at);
    ASSERT_TRUE(conv.push(std::span<const float>(lr).subspan(2 * at, 2 * n), out));
  }
  ASSERT_TRUE(conv.finish(out));
  const auto wl = resample(l, 44100, 48000), wr = resample(r, 44100, 48000);
  ASSERT_EQ(out.size(), 2 * wl.size());
  for (size_t i = 0; i < wl.size(); ++i) {
    ASSERT_NEAR(out[2 * i], wl[i], 1e-6) << i;
    ASSERT_NEAR(out[2 * i + 1], wr[i], 1e-6) << i;
  }
  EXPECT_FALSE(morvane::dsp::RateConverter(0, 44100, 48000).ok());
}
