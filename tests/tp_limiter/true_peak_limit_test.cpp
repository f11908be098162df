// The look-ahead true-peak limiter and the final trim.
#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <random>
#include <utility>
#include <vector>

#include "tp_limiter/tp_limiter.hpp"

using namespace morvane::tp_limiter;

namespace {

std::vector<float> loud_noise(size_t frames, uint32_t channels, unsigned seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> d(-1.4f, 1.4f);
  std::vector<float> s(frames * channels);
  for (size_t i = 0; i < frames; ++i) {
    // Bursts: loud for a while, quiet for a while, so that the gain moves both ways.
    const float level = (i / 3000) % 2 == 0 ? 1.0f : 0.05f;
    for (uint32_t c = 0; c < channels; ++c) s[i * channels + c] = d(rng) * level;
  }
  return s;
}

}  // namespace

TEST(TruePeakLimit, NoSampleLeavesTheCeiling) {
  for (uint32_t channels : {1u, 2u, 3u}) {
    for (uint32_t rate : {44100u, 48000u}) {
      std::vector<float> s = loud_noise(20000, channels, channels * 7 + rate);
      true_peak_limit(s, channels, rate, -1.0f, nullptr);
      const float c = std::pow(10.0f, -1.0f / 20.0f);
      for (float v : s) ASSERT_LE(std::fabs(v), c) << channels << " " << rate;
      // The limiter works on the true peak: the result's true peak is close to the ceiling.
      EXPECT_LT(*true_peak_db(s.data(), s.size(), channels, rate), -0.5f);
    }
  }
}

TEST(TruePeakLimit, BlocksOfAThousandFramesEqualOneBlock) {
  std::vector<float> s = loud_noise(12345, 2, 3);
  std::vector<float> one = s, many = s;
  std::vector<float> one_points, many_points;
  true_peak_limit(one, 2, 48000, -1.0f, [&](float p) { one_points.push_back(p); });
  true_peak_limit(
      many, 2, 48000, -1.0f, [&](float p) { many_points.push_back(p); }, 1000);
  EXPECT_EQ(one, many);
  ASSERT_EQ(one_points.size(), 1u);
  EXPECT_FLOAT_EQ(one_points[0], 99.0f);
  ASSERT_EQ(many_points.size(), 13u);
  EXPECT_FLOAT_EQ(many_points[0], 100.0f * (0.8f + 0.19f * 1000.0f / 12345.0f));
  EXPECT_FLOAT_EQ(many_points.back(), 99.0f);
}

TEST(TruePeakLimit, LeavesQuietAudioAlone) {
  std::vector<float> s(2 * 9000);
  for (size_t i = 0; i < 9000; ++i)
    s[2 * i] = s[2 * i + 1] =
        0.5f * static_cast<float>(std::sin(2.0 * std::numbers::pi * 440.0 * i / 48000.0));
  std::vector<float> out = s;
  true_peak_limit(out, 2, 48000, -1.0f, nullptr);
  EXPECT_EQ(out, s);
  ASSERT_TRUE(true_peak_trim(out, 2, 48000, -1.0f).ok());
  EXPECT_EQ(out, s);

  // No rate or no whole frame: nothing changes and no progress is reported.
  int points = 0;
  std::vector<float> loud = {1.5f, 1.5f, 1.5f};
  true_peak_limit(loud, 2, 0, -1.0f, [&](float) { ++points; });
  true_peak_limit(std::span<float>(loud.data(), 1), 2, 48000, -1.0f, [&](float) { ++points; });
  EXPECT_EQ(points, 0);
  EXPECT_EQ(loud, (std::vector<float>{1.5f, 1.5f, 1.5f}));
}

TEST(TruePeakLimit, AnIsolatedPeakLowersTheGainAheadOfItAndReleasesAsTold) {
  const uint32_t rate = 48000;
  const size_t frames = 48000, at = 20000;
  // The default release of 120 ms and the short one of 40 ms, in frames.
  const std::pair<float, size_t> releases[] = {{0.0f, 5760}, {0.04f, 1920}};
  for (const auto& [release, tau] : releases) {
    SCOPED_TRACE(tau);
    std::vector<float> s(frames, 0.1f);
    s[at] = 2.0f;
    if (release > 0.0f)
      true_peak_limit(s, 1, rate, -1.0f, nullptr, kLimitBlockFrames, release);
    else
      true_peak_limit(s, 1, rate, -1.0f, nullptr);
    const float c = std::pow(10.0f, -1.0f / 20.0f);
    // Look-ahead of 288 positions (72 frames): untouched well before, lowered just before.
    EXPECT_EQ(s[at - 80], 0.1f);
    EXPECT_LT(s[at - 60], 0.1f * c / 1.9f);
    EXPECT_LE(s[at], c);
    // Hold of 8 frames, then the release: after one time constant about 63 % back.
    EXPECT_LT(s[at + 8], 0.1f * c / 1.9f);
    const float recovered = s[at + 10 + tau] / 0.1f;
    EXPECT_GT(recovered, 0.75f);
    EXPECT_LT(recovered, 0.9f);
    EXPECT_GT(s[std::min(at + 10 + 5 * tau, frames - 1)], 0.099f);  // about five time constants on
  }
}

TEST(TruePeakTrim, ScalesTheBufferToTheCeiling) {
  std::vector<float> s(48000);
  for (size_t i = 0; i < s.size(); ++i) s[i] = (i / 2) % 2 == 0 ? 0.9f : -0.9f;
  ASSERT_TRUE(true_peak_trim(s, 1, 48000, -1.0f).ok());
  EXPECT_NEAR(*true_peak_db(s.data(), s.size(), 1, 48000), -1.0f, 0.02f);
  EXPECT_LT(std::fabs(s[0]), 0.9f * 0.75f);
}
