#include "dsp/oversample.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <numbers>

namespace morvane::dsp {

namespace {

// Eight lanes of floats; the compiler maps the arithmetic onto the vector unit of the target
// (two halves where it is four wide).
typedef float Lanes __attribute__((vector_size(4 * Oversampler4::kStep)));
using Coefficients = std::array<std::array<float, Oversampler4::kTaps>, 4>;

}  // namespace

Oversampler4::Oversampler4() {
  // The Blackman-windowed sinc at fractions 0, 1/4, 1/2 and 3/4, cut off at 0.95 of Nyquist.
  constexpr double pi = std::numbers::pi;
  constexpr double q = 0.95;
  for (int p = 0; p < 4; ++p) {
    double row[kTaps];
    double sum = 0.0;
    for (size_t k = 0; k < kTaps; ++k) {
      const double x = p / 4.0 + static_cast<double>(kReachBefore) - static_cast<double>(k);
      const double s = (x * pi) * q;
      const double sinc = std::fabs(s) < 1e-9 ? 1.0 : std::sin(s) / s;
      const double t = std::clamp(x / 16.0, -1.0, 1.0);
      const double w = 0.42 + 0.5 * std::cos(pi * t) + 0.08 * std::cos(2.0 * pi * t);
      row[k] = w * sinc;
      sum += row[k];
    }
    for (size_t k = 0; k < kTaps; ++k) coef_[p][k] = static_cast<float>(row[k] / sum);
  }
}

namespace {

// Frames i ... i + kStep - 1, all four phases: every input vector feeds four sums, each over
// the taps in order. Built twice, for AVX2 and for the baseline; neither contracts to fused
// multiply-adds, so both give the same values.
__attribute__((target_clones("avx2", "default"))) void run(const Coefficients& coef, const float* x,
                                                           size_t n, float* const* out,
                                                           size_t count, float* peak) noexcept {
  constexpr size_t kStep = Oversampler4::kStep;
  Lanes most = {};
  for (size_t i = 0; i < n; i += kStep) {
    const float* first = x + i - Oversampler4::kReachBefore;
    Lanes a0 = {}, a1 = {}, a2 = {}, a3 = {};
    for (size_t k = 0; k < Oversampler4::kTaps; ++k) {
      Lanes v;
      std::memcpy(&v, first + k, sizeof v);
      a0 += coef[0][k] * v;
      a1 += coef[1][k] * v;
      a2 += coef[2][k] * v;
      a3 += coef[3][k] * v;
    }
    const Lanes acc[4] = {a0, a1, a2, a3};
    const size_t valid = std::min(kStep, count - std::min(count, i));
    if (out) {
      for (size_t p = 0; p < 4; ++p) {
        if (valid == kStep)
          std::memcpy(out[p] + i, &acc[p], sizeof acc[p]);
        else
          for (size_t l = 0; l < valid; ++l) out[p][i + l] = acc[p][l];
      }
    } else {
      // Magnitudes, and the larger of each pair, lane by lane (written out: vectors this wide
      // are not passed to helper functions, whose calling convention would differ by target).
      const Lanes m0 = a0 < 0 ? -a0 : a0, m1 = a1 < 0 ? -a1 : a1;
      const Lanes m2 = a2 < 0 ? -a2 : a2, m3 = a3 < 0 ? -a3 : a3;
      const Lanes m01 = m0 > m1 ? m0 : m1, m23 = m2 > m3 ? m2 : m3;
      Lanes m = m01 > m23 ? m01 : m23;
      if (valid < kStep)
        for (size_t l = valid; l < kStep; ++l) m[l] = 0.0f;
      most = m > most ? m : most;
    }
  }
  if (peak) {
    float r = 0.0f;
    for (size_t l = 0; l < kStep; ++l) r = std::max(r, most[l]);
    *peak = r;
  }
}

}  // namespace

void Oversampler4::process(const float* x, size_t n,
                           const std::array<float*, 4>& out) const noexcept {
  run(coef_, x, n, out.data(), n, nullptr);
}

float Oversampler4::peak(const float* x, size_t n) const noexcept {
  float result = 0.0f;
  run(coef_, x, n, nullptr, n, &result);
  return result;
}

std::vector<float> oversample4(std::span<const float> in) {
  const size_t n = in.size();
  if (n == 0) return {};
  const size_t padded = (n + Oversampler4::kStep - 1) / Oversampler4::kStep * Oversampler4::kStep;
  std::vector<float> x(Oversampler4::kReachBefore + padded + Oversampler4::kReachAfter, 0.0f);
  std::copy(in.begin(), in.end(), x.begin() + Oversampler4::kReachBefore);
  std::vector<float> phases(4 * n);
  const std::array<float*, 4> out = {phases.data(), phases.data() + n, phases.data() + 2 * n,
                                     phases.data() + 3 * n};
  static const Oversampler4 os;
  os.process(x.data() + Oversampler4::kReachBefore, n, out);
  std::vector<float> result(4 * n);
  for (size_t i = 0; i < n; ++i)
    for (size_t p = 0; p < 4; ++p) result[4 * i + p] = out[p][i];
  return result;
}

}  // namespace morvane::dsp
