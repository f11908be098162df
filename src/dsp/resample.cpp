#include "dsp/resample.hpp"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace morvane::dsp {

std::vector<float> mix_to_mono(std::span<const float> in, uint32_t channels) {
  if (channels <= 1) return std::vector<float>(in.begin(), in.end());
  size_t frames = in.size() / channels;
  std::vector<float> out(frames);
  const float div = static_cast<float>(channels);
  for (size_t f = 0; f < frames; ++f) {
    float sum = 0.0f;
    const float* frame = in.data() + f * channels;
    for (uint32_t c = 0; c < channels; ++c) sum += frame[c];
    out[f] = sum / div;
  }
  return out;
}

namespace {

constexpr int kPhases = 2048;
constexpr int kTaps = 32;
constexpr int kHalf = 15;  // tap k weighs input sample j - 15 + k

}  // namespace

std::vector<float> resample(std::span<const float> in, uint32_t in_rate, uint32_t out_rate) {
  if (in.empty()) return {};
  if (in_rate == 0 || in_rate == out_rate) return std::vector<float>(in.begin(), in.end());
  const double r = static_cast<double>(out_rate) / static_cast<double>(in_rate);
  const size_t n_in = in.size();
  const double len = std::round(r * static_cast<double>(n_in));
  const size_t n_out = len > 0.0 ? static_cast<size_t>(len) : 0;
  if (n_out == 0) return {};
  const double q = 0.95 * std::min(r, 1.0);
  constexpr double pi = std::numbers::pi;

  std::vector<double> table(static_cast<size_t>(kPhases) * kTaps);
  std::vector<double> sums(kPhases);
  for (int i = 0; i < kPhases; ++i) {
    double sum = 0.0;
    for (int k = 0; k < kTaps; ++k) {
      double x = static_cast<double>(i) / kPhases + kHalf - k;
      double s = (x * pi) * q;
      double sinc = std::fabs(s) < 1e-9 ? 1.0 : std::sin(s) / s;
      double t = std::clamp(x / 16.0, -1.0, 1.0);
      double w = 0.42 + 0.5 * std::cos(pi * t) + 0.08 * std::cos(2.0 * pi * t);
      double c = w * sinc;
      table[static_cast<size_t>(i) * kTaps + k] = c;
      sum += c;
    }
    sums[i] = sum;
  }

  std::vector<float> out(n_out);
  const int64_t n_in_i = static_cast<int64_t>(n_in);
  double coef[kTaps];
  for (size_t n = 0; n < n_out; ++n) {
    double p = static_cast<double>(n) / r;
    double jf = std::floor(p);
    int64_t j = static_cast<int64_t>(jf);
    double g = (p - jf) * kPhases;
    double hf = std::floor(g);
    int h = static_cast<int>(hf);
    double m = g - hf;
    if (h >= kPhases) {
      h -= kPhases;
      j += 1;
    }
    if (m < 1e-12) m = 0.0;
    int h2 = h == kPhases - 1 ? h : h + 1;
    const double* row = &table[static_cast<size_t>(h) * kTaps];
    const double* row2 = &table[static_cast<size_t>(h2) * kTaps];
    for (int k = 0; k < kTaps; ++k) coef[k] = row[k] + m * (row2[k] - row[k]);
    double acc = 0.0;
    int64_t first = j - kHalf;
    if (first >= 0 && j + 17 <= n_in_i) {
      const float* x = in.data() + first;
      for (int k = 0; k < kTaps; ++k) acc += coef[k] * static_cast<double>(x[k]);
    } else {
      for (int k = 0; k < kTaps; ++k) {
        int64_t idx = first + k;
        if (idx >= 0 && idx < n_in_i) acc += coef[k] * static_cast<double>(in[idx]);
      }
    }
    double d = sums[h] + m * (sums[h2] - sums[h]);
    out[n] = std::fabs(d) > 1e-12 ? static_cast<float>(acc / d) : 0.0f;
  }
  return out;
}

}  // namespace morvane::dsp
