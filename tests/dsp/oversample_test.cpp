#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <random>
#include <vector>

#include "dsp/oversample.hpp"
#include "dsp/resample.hpp"

using morvane::dsp::oversample4;
using morvane::dsp::Oversampler4;
using morvane::dsp::resample;

namespace {

std::vector<float> noisy_tones(size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> u(-0.3f, 0.3f);
  std::vector<float> x(n);
  for (size_t i = 0; i < n; ++i)
    x[i] = static_cast<float>(0.5 * std::sin(0.37 * static_cast<double>(i)) +
                              0.2 * std::sin(2.9 * static_cast<double>(i))) +
           u(rng);
  return x;
}

}  // namespace

TEST(Oversample4, MatchesTheSharedConverterAtFourTimesTheRate) {
  // Lengths around the four-frame step, edges included: the same kernel as `resample`, only
  // summed in floats.
  for (size_t n : {1u, 3u, 4u, 5u, 37u, 1000u}) {
    std::vector<float> x = noisy_tones(n, static_cast<unsigned>(n));
    std::vector<float> fast = oversample4(x);
    std::vector<float> ref = resample(x, 48000, 192000);
    ASSERT_EQ(fast.size(), ref.size()) << n;
    for (size_t i = 0; i < ref.size(); ++i) ASSERT_NEAR(fast[i], ref[i], 2e-6) << n << " at " << i;
  }
}

TEST(Oversample4, PhaseZeroIsNotTheSampleAndSumsAreUnity) {
  const Oversampler4 os;
  for (const auto& row : os.coefficients()) {
    double sum = 0.0;
    for (float c : row) sum += c;
    EXPECT_NEAR(sum, 1.0, 1e-6);
  }
  // A constant stays constant away from the edges and falls off at them.
  std::vector<float> ones(200, 1.0f);
  std::vector<float> up = oversample4(ones);
  for (size_t i = 4 * 20; i < 4 * 180; ++i) ASSERT_NEAR(up[i], 1.0f, 1e-5) << i;
  EXPECT_LT(up[0], 0.99f);
  EXPECT_GT(up[0], 0.5f);
}

TEST(Oversample4, PiecesWithContextEqualOneCallBitForBit) {
  // Frames [a, b) processed from a buffer holding only their reach give the values of the whole.
  const size_t n = 5003;
  std::vector<float> x = noisy_tones(n, 9);
  std::vector<float> whole = oversample4(x);
  const Oversampler4 os;
  // (first frame, frames): a single frame, odd lengths, a piece that ends with the signal.
  for (auto [a, len] : {std::pair<size_t, size_t>{15, 1}, {100, 1001}, {2001, 2985}, {4980, 23}}) {
    constexpr size_t kStep = Oversampler4::kStep;
    const size_t padded =
        Oversampler4::kReachBefore + (len + kStep - 1) / kStep * kStep + Oversampler4::kReachAfter;
    std::vector<float> piece(padded, 0.0f);  // silence past the signal's end, as in the whole run
    for (size_t i = 0; i < padded && a - Oversampler4::kReachBefore + i < n; ++i)
      piece[i] = x[a - Oversampler4::kReachBefore + i];
    std::vector<float> p0(len), p1(len), p2(len), p3(len);
    os.process(piece.data() + Oversampler4::kReachBefore, len,
               {p0.data(), p1.data(), p2.data(), p3.data()});
    for (size_t i = 0; i < len; ++i) {
      ASSERT_EQ(p0[i], whole[4 * (a + i)]) << a << " " << i;
      ASSERT_EQ(p1[i], whole[4 * (a + i) + 1]) << a << " " << i;
      ASSERT_EQ(p2[i], whole[4 * (a + i) + 2]) << a << " " << i;
      ASSERT_EQ(p3[i], whole[4 * (a + i) + 3]) << a << " " << i;
    }
  }
}
