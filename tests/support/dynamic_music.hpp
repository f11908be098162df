// A dynamic piece of generated music for loudness and true-peak tests: pink noise swelling
// with a tremolo, a high-passed noise hat on the eighths and a square-wave kick on the beats
// (120 BPM), stereo, normalized to a sample peak of -0.1 dBFS. Limiting it to a loud target
// makes the near-Nyquist content a true-peak meter has to see.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <numbers>
#include <random>
#include <vector>

namespace morvane::testing {

inline std::vector<float> dynamic_music(uint32_t rate, double seconds, unsigned seed = 5) {
  const size_t frames = static_cast<size_t>(seconds * rate);
  const double sr = static_cast<double>(rate);
  std::mt19937 rng(seed);
  std::normal_distribution<double> white(0.0, 1.0);
  std::vector<float> out(2 * frames);
  // Pink noise per channel (Paul Kellet's filter).
  double pk[2][7] = {};
  // The hat: white noise through a two-pole high-pass at 7 kHz (RBJ, Q 0.707).
  const double w = 2.0 * std::numbers::pi * 7000.0 / sr;
  const double alpha = std::sin(w) / (2.0 * 0.707);
  const double a0 = 1.0 + alpha;
  const double hb0 = (1.0 + std::cos(w)) / 2.0 / a0, hb1 = -(1.0 + std::cos(w)) / a0;
  const double ha1 = -2.0 * std::cos(w) / a0, ha2 = (1.0 - alpha) / a0;
  double hz[2][2] = {};
  const double beat = 0.5, eighth = 0.25;
  for (size_t i = 0; i < frames; ++i) {
    const double t = static_cast<double>(i) / sr;
    // Swells over four bars and a 5 Hz tremolo: quiet and loud passages.
    const double swell = 0.5 + 0.5 * (0.5 - 0.5 * std::cos(2.0 * std::numbers::pi * t / 8.0));
    const double tremolo = 0.75 + 0.25 * std::sin(2.0 * std::numbers::pi * 5.0 * t);
    const double kick_t = std::fmod(t, beat);
    const double kick_f = 55.0 + 60.0 * std::exp(-kick_t / 0.03);
    const double kick_phase = kick_f * kick_t;
    const double kick = (std::fmod(kick_phase, 1.0) < 0.5 ? 1.0 : -1.0) * std::exp(-kick_t / 0.12);
    const double hat_env = std::exp(-std::fmod(t, eighth) / 0.025);
    for (int c = 0; c < 2; ++c) {
      double* b = pk[c];
      const double wn = white(rng);
      b[0] = 0.99886 * b[0] + wn * 0.0555179;
      b[1] = 0.99332 * b[1] + wn * 0.0750759;
      b[2] = 0.96900 * b[2] + wn * 0.1538520;
      b[3] = 0.86650 * b[3] + wn * 0.3104856;
      b[4] = 0.55000 * b[4] + wn * 0.5329522;
      b[5] = -0.7616 * b[5] - wn * 0.0168980;
      const double pink = (b[0] + b[1] + b[2] + b[3] + b[4] + b[5] + b[6] + wn * 0.5362) * 0.11;
      b[6] = wn * 0.115926;
      const double hx = white(rng);
      const double hat = hb0 * hx + hz[c][0];
      hz[c][0] = hb1 * hx - ha1 * hat + hz[c][1];
      hz[c][1] = hb0 * hx - ha2 * hat;
      out[2 * i + c] = static_cast<float>(pink * swell * tremolo + 0.2 * hat * hat_env +
                                          0.35 * kick * (c == 0 ? 1.0 : 0.9));
    }
  }
  float peak = 0.0f;
  for (float x : out) peak = std::max(peak, std::fabs(x));
  const float scale = peak > 0.0f ? static_cast<float>(std::pow(10.0, -0.1 / 20.0)) / peak : 1.0f;
  for (float& x : out) x *= scale;
  return out;
}

}  // namespace morvane::testing
