// A kick-heavy piece of generated music for limiter and lossy-export tests: a chord pad, a
// swept-sine kick every half second and high-passed noise hats on the eighths, a quiet verse
// (the first half, 8 dB down) and a loud chorus, stereo, normalized to a sample peak of
// -0.1 dBFS. The kick's fast attack is what a sample clamp squares and an AAC encoder rings on.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <numbers>
#include <random>
#include <vector>

namespace morvane::testing {

inline std::vector<float> kick_music(uint32_t rate, double seconds, unsigned seed = 7) {
  const size_t frames = static_cast<size_t>(seconds * rate);
  const double sr = static_cast<double>(rate);
  const double two_pi = 2.0 * std::numbers::pi;
  std::mt19937 rng(seed);
  std::normal_distribution<double> white(0.0, 1.0);
  std::vector<float> out(2 * frames);
  // The hats: white noise through a two-pole high-pass at 8 kHz (RBJ, Q 0.707).
  const double w = two_pi * 8000.0 / sr;
  const double alpha = std::sin(w) / (2.0 * 0.707);
  const double a0 = 1.0 + alpha;
  const double hb0 = (1.0 + std::cos(w)) / 2.0 / a0, hb1 = -(1.0 + std::cos(w)) / a0;
  const double ha1 = -2.0 * std::cos(w) / a0, ha2 = (1.0 - alpha) / a0;
  double hz[2][2] = {};
  // A minor chord and its octave, each voice slightly detuned between the channels.
  constexpr double kChord[] = {220.0, 261.63, 329.63, 440.0, 523.25};
  double kick_phase = 0.0;
  for (size_t i = 0; i < frames; ++i) {
    const double t = static_cast<double>(i) / sr;
    const double section = t < seconds / 2.0 ? std::pow(10.0, -8.0 / 20.0) : 1.0;
    const double kt = std::fmod(t, 0.5);
    // The kick: a sine swept from 160 Hz down to 48 Hz, its phase continuous, a 2 ms attack.
    const double kf = 48.0 + 112.0 * std::exp(-kt / 0.025);
    kick_phase = kt < 1.0 / sr ? 0.0 : kick_phase + kf / sr;
    const double kick = std::sin(two_pi * kick_phase) * std::min(kt / 0.002, 1.0) *
                        std::exp(-kt / 0.18);
    const double hat_env = std::exp(-std::fmod(t, 0.25) / 0.03);
    const double pad_env = 0.8 + 0.2 * std::sin(two_pi * 0.25 * t);
    for (int c = 0; c < 2; ++c) {
      double pad = 0.0;
      for (double f : kChord) pad += std::sin(two_pi * f * (c == 0 ? 1.0 : 1.002) * t);
      const double hx = white(rng);
      const double hat = hb0 * hx + hz[c][0];
      hz[c][0] = hb1 * hx - ha1 * hat + hz[c][1];
      hz[c][1] = hb0 * hx - ha2 * hat;
      out[2 * i + c] = static_cast<float>(
          section * (0.09 * pad * pad_env + 0.15 * hat * hat_env + 0.5 * kick));
    }
  }
  float peak = 0.0f;
  for (float x : out) peak = std::max(peak, std::fabs(x));
  const float scale = peak > 0.0f ? static_cast<float>(std::pow(10.0, -0.1 / 20.0)) / peak : 1.0f;
  for (float& x : out) x *= scale;
  return out;
}

}  // namespace morvane::testing
