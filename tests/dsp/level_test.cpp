// The detectors' decibel conversions and the block form of the de-harsh processor.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <vector>

#include "dsp/effects.hpp"
#include "dsp/level_math.hpp"

using namespace morvane::dsp;

TEST(LevelMath, AgreesWithTheLibraryOverTheDetectorRange) {
  // 20 log10(x) from -180 dB (the detectors' 1e-9 floor) to +80 dB: within two float steps of
  // the exact value (a step at 180 is 1.5e-5).
  double worst_db = 0.0;
  for (float x = 1e-9f; x < 1e4f; x *= 1.0007f)
    worst_db = std::max(worst_db, std::fabs(amplitude_to_db(x) - 20.0 * std::log10(double{x})));
  EXPECT_LT(worst_db, 3e-5);
  // 10^(dB/20) against the exact value: a few float steps over +-120 dB; further out the
  // rounding of the float exponent dominates, as it does for powf.
  for (float range : {120.0f, 300.0f}) {
    double worst_rel = 0.0;
    for (float db = -range; db <= range; db += 0.0137f) {
      const double ref = std::pow(10.0, double{db} / 20.0);
      worst_rel = std::max(worst_rel, std::fabs(db_to_amplitude(db) / ref - 1.0));
    }
    EXPECT_LT(worst_rel, range <= 120.0f ? 1e-6 : 3e-6) << range;
  }

  struct Case {
    float in;
    float db;
  };
  for (Case c : {Case{1.0f, 0.0f}, Case{10.0f, 20.0f}, Case{0.1f, -20.0f}, Case{0.5f, -6.0206f}})
    EXPECT_NEAR(amplitude_to_db(c.in), c.db, 1e-4) << c.in;
  EXPECT_EQ(db_to_amplitude(0.0f), 1.0f);
  EXPECT_NEAR(db_to_amplitude(-20.0f), 0.1f, 1e-8);
}

TEST(LevelMath, OutOfRangeInputsStayFinite) {
  const float inf = std::numeric_limits<float>::infinity();
  const float nan = std::numeric_limits<float>::quiet_NaN();
  // Silence reads as far below any threshold, a broken sample as far above.
  EXPECT_LT(amplitude_to_db(0.0f), -700.0f);
  EXPECT_LT(amplitude_to_db(1e-42f), -700.0f);
  EXPECT_GT(amplitude_to_db(inf), 700.0f);
  EXPECT_GT(amplitude_to_db(nan), 700.0f);
  // Gains are limited, and NaN gives silence rather than NaN.
  EXPECT_GT(db_to_amplitude(-2000.0f), 0.0f);
  EXPECT_LT(db_to_amplitude(-2000.0f), 1e-37f);
  EXPECT_TRUE(std::isfinite(db_to_amplitude(2000.0f)));
  EXPECT_LT(db_to_amplitude(nan), 1e-37f);
}

TEST(Deharsh, BlockEqualsFrameByFrame) {
  std::mt19937 rng(7);
  std::uniform_real_distribution<float> d(-0.9f, 0.9f);
  std::vector<float> input(2 * 9000);
  for (float& v : input) v = d(rng);
  for (size_t block : {1u, 7u, 512u, 4096u}) {
    DeharshState a = new_deharsh(48000.0f, 5000.0f, -30.0f, 9.0f);
    DeharshState b = a;
    std::vector<float> buf = input;
    std::vector<float> work(3 * block);
    for (size_t at = 0; at < input.size() / 2; at += block) {
      const size_t n = std::min(block, input.size() / 2 - at);
      deharsh_block(a, buf.data() + 2 * at, n, work.data());
    }
    for (size_t i = 0; i < input.size() / 2; ++i) {
      StereoFrame f = deharsh_step(b, input[2 * i], input[2 * i + 1]);
      ASSERT_EQ(buf[2 * i], f.l) << "block " << block << " frame " << i;
      ASSERT_EQ(buf[2 * i + 1], f.r) << "block " << block << " frame " << i;
    }
  }
}
