#include "dsp/oversample.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <numbers>

namespace morvane::dsp {

namespace {

// Four lanes of floats; the compiler maps the arithmetic onto the vector unit of the target.
typedef float Lanes __attribute__((vector_size(16)));

}  // namespace

Oversampler4::Oversampler4() {
  // The rows of `resample`'s table at fractions 0, 1/4, 1/2 and 3/4 with q = 0.95.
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

// Frames i ... i + 3, all four phases: every input vector feeds four sums.
inline void step(const std::array<std::array<float, Oversampler4::kTaps>, 4>& coef, const float* x,
                 size_t i, Lanes (&acc)[4]) noexcept {
  const float* first = x + i - Oversampler4::kReachBefore;
  Lanes a0 = {0, 0, 0, 0}, a1 = a0, a2 = a0, a3 = a0;
  for (size_t k = 0; k < Oversampler4::kTaps; ++k) {
    Lanes v;
    std::memcpy(&v, first + k, sizeof v);
    a0 += coef[0][k] * v;
    a1 += coef[1][k] * v;
    a2 += coef[2][k] * v;
    a3 += coef[3][k] * v;
  }
  acc[0] = a0;
  acc[1] = a1;
  acc[2] = a2;
  acc[3] = a3;
}

inline Lanes magnitude(Lanes v) noexcept { return v < 0 ? -v : v; }
inline Lanes larger(Lanes a, Lanes b) noexcept { return a > b ? a : b; }

}  // namespace

void Oversampler4::process(const float* x, size_t n, const std::array<float*, 4>& out) const noexcept {
  const size_t whole = n & ~size_t{3};
  auto step = [&](size_t i, Lanes (&acc)[4]) { morvane::dsp::step(coef_, x, i, acc); };
  Lanes acc[4];
  for (size_t i = 0; i < whole; i += 4) {
    step(i, acc);
    for (size_t p = 0; p < 4; ++p) std::memcpy(out[p] + i, &acc[p], sizeof acc[p]);
  }
  if (whole < n) {
    // The last frames through the same lanes (the caller's padding covers the reads).
    step(whole, acc);
    for (size_t p = 0; p < 4; ++p)
      for (size_t l = 0; whole + l < n; ++l) out[p][whole + l] = acc[p][l];
  }
}

float Oversampler4::peak(const float* x, size_t n) const noexcept {
  Lanes most = {0, 0, 0, 0};
  Lanes acc[4];
  const size_t whole = n & ~size_t{3};
  for (size_t i = 0; i < whole; i += 4) {
    step(coef_, x, i, acc);
    most = larger(most, larger(larger(magnitude(acc[0]), magnitude(acc[1])),
                               larger(magnitude(acc[2]), magnitude(acc[3]))));
  }
  float result = std::max(std::max(most[0], most[1]), std::max(most[2], most[3]));
  if (whole < n) {
    step(coef_, x, whole, acc);
    for (size_t p = 0; p < 4; ++p)
      for (size_t l = 0; whole + l < n; ++l) result = std::max(result, std::fabs(acc[p][l]));
  }
  return result;
}

std::vector<float> oversample4(std::span<const float> in) {
  const size_t n = in.size();
  if (n == 0) return {};
  const size_t padded = (n + 3) & ~size_t{3};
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
