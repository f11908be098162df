// Least-squares fit of one tone of known frequency (a sin + b cos + dc) to a stretch of samples:
// the tone's amplitude and what is left besides it, relative to the tone's power.
#pragma once

#include <cmath>
#include <cstddef>
#include <numbers>
#include <vector>

namespace morvane::testing {

struct ToneFit {
  double amplitude = 0.0;
  double residual_dbc = 0.0;
};

// Samples from, from + stride, ... below to (stride = the channel count of interleaved audio,
// `from` the channel's first sample).
inline ToneFit fit_tone(const std::vector<float>& x, double hz, double rate, size_t from,
                        size_t to, size_t stride = 1) {
  double ss = 0, sc = 0, cc = 0, s1 = 0, c1 = 0, n = 0, xs = 0, xc = 0, x1 = 0;
  auto phase = [&](size_t i) {
    return 2 * std::numbers::pi * hz * static_cast<double>(i / stride) / rate;
  };
  for (size_t i = from; i < to; i += stride) {
    const double w = phase(i), s = std::sin(w), c = std::cos(w), v = x[i];
    ss += s * s, sc += s * c, cc += c * c, s1 += s, c1 += c, n += 1;
    xs += v * s, xc += v * c, x1 += v;
  }
  auto det3 = [](double a, double b, double c, double d, double e, double f, double g, double h,
                 double k) { return a * (e * k - f * h) - b * (d * k - f * g) + c * (d * h - e * g); };
  const double d = det3(ss, sc, s1, sc, cc, c1, s1, c1, n);
  const double a = det3(xs, sc, s1, xc, cc, c1, x1, c1, n) / d;
  const double b = det3(ss, xs, s1, sc, xc, c1, s1, x1, n) / d;
  const double k = det3(ss, sc, xs, sc, cc, xc, s1, c1, x1) / d;
  double res = 0;
  for (size_t i = from; i < to; i += stride) {
    const double w = phase(i);
    const double e = x[i] - (a * std::sin(w) + b * std::cos(w) + k);
    res += e * e;
  }
  const double amp = std::hypot(a, b);
  return {amp, 10 * std::log10(res / n / (amp * amp / 2) + 1e-30)};
}

}  // namespace morvane::testing
