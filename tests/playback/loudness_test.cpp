// The live meter's own short-term loudness against the EBU R 128 library's.
#include <gtest/gtest.h>

#include <ebur128.h>

#include <cmath>
#include <random>
#include <vector>

#include "playback/loudness.hpp"

using namespace morvane;

TEST(LiveLoudness, ShortTermAgreesWithTheReferenceMeter) {
  // Tones low and high (where the K-weighting shelves and cuts) and noise, fed in odd-sized
  // buffers; read on 100 ms boundaries, before and after the 3 s window has filled.
  for (uint32_t rate : {44100u, 48000u}) {
    auto meter = playback::make_loudness_meter(rate);
    ASSERT_TRUE(meter);
    ebur128_state* ref = ebur128_init(2, rate, EBUR128_MODE_S);
    ASSERT_NE(ref, nullptr);
    std::mt19937 rng(3);
    std::normal_distribution<float> noise(0.0f, 0.05f);
    const size_t block = (rate + 5) / 10;
    const size_t total = 45 * block;
    std::vector<float> s(2 * total);
    for (size_t i = 0; i < total; ++i) {
      const double t = static_cast<double>(i) / rate;
      const float amp = i < total / 2 ? 0.5f : 0.1f;  // a level change inside the run
      s[2 * i] = amp * static_cast<float>(std::sin(2 * M_PI * 60.0 * t)) + noise(rng);
      s[2 * i + 1] = amp * static_cast<float>(std::sin(2 * M_PI * 6000.0 * t)) + noise(rng);
    }
    size_t fed = 0;
    size_t buffer = 997;
    while (fed < total) {
      // Feed up to the next 100 ms boundary in uneven pieces, then compare.
      const size_t boundary = (fed / block + 1) * block;
      while (fed < boundary) {
        const size_t n = std::min(buffer, boundary - fed);
        ASSERT_TRUE(meter->add_frames(s.data() + 2 * fed, n));
        ASSERT_EQ(ebur128_add_frames_float(ref, s.data() + 2 * fed, n), EBUR128_SUCCESS);
        fed += n;
        buffer = buffer == 997 ? 311 : 997;
      }
      double want = 0.0;
      ASSERT_EQ(ebur128_loudness_shortterm(ref, &want), EBUR128_SUCCESS);
      auto got = meter->short_term();
      ASSERT_TRUE(got.has_value());
      ASSERT_NEAR(*got, want, 0.01) << rate << " Hz after " << fed << " frames";
    }
    ebur128_destroy(&ref);
  }
}

TEST(LiveLoudness, SilenceReadsAsMinusInfinity) {
  auto meter = playback::make_loudness_meter(48000);
  ASSERT_TRUE(meter);
  std::vector<float> zeros(2 * 9600, 0.0f);
  ASSERT_TRUE(meter->add_frames(zeros.data(), 9600));
  auto v = meter->short_term();
  ASSERT_TRUE(v.has_value());
  EXPECT_TRUE(std::isinf(*v) && *v < 0.0);
}
