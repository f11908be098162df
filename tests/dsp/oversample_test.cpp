#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <numbers>
#include <random>
#include <vector>

#include "dsp/oversample.hpp"

using morvane::dsp::oversample4;
using morvane::dsp::Oversampler4;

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

// The 32-tap Blackman-windowed sinc (cut-off 0.95 of the input's Nyquist frequency) at the four
// fractions, in doubles, each phase normalised by its sum; neighbours outside the input are
// silence.
std::vector<float> reference4(const std::vector<float>& x) {
  const double pi = std::numbers::pi;
  std::vector<float> out(4 * x.size());
  for (size_t i = 0; i < out.size(); ++i) {
    const int64_t j = static_cast<int64_t>(i / 4);
    const double frac = static_cast<double>(i % 4) / 4.0;
    double acc = 0.0, sum = 0.0;
    for (int k = 0; k < 32; ++k) {
      const double d = frac + 15 - k;
      const double s = d * pi * 0.95;
      const double sinc = std::fabs(s) < 1e-9 ? 1.0 : std::sin(s) / s;
      const double t = std::clamp(d / 16.0, -1.0, 1.0);
      const double c = (0.42 + 0.5 * std::cos(pi * t) + 0.08 * std::cos(2.0 * pi * t)) * sinc;
      sum += c;
      const int64_t idx = j - 15 + k;
      if (idx >= 0 && idx < static_cast<int64_t>(x.size())) acc += c * x[static_cast<size_t>(idx)];
    }
    out[i] = static_cast<float>(acc / sum);
  }
  return out;
}

}  // namespace

TEST(Oversample4, MatchesTheWindowedSincAtFourTimesTheRate) {
  // Lengths around the four-frame step, edges included: the kernel in doubles, only summed in
  // floats.
  for (size_t n : {1u, 3u, 4u, 5u, 37u, 1000u}) {
    std::vector<float> x = noisy_tones(n, static_cast<unsigned>(n));
    std::vector<float> fast = oversample4(x);
    std::vector<float> ref = reference4(x);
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
