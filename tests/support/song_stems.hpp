// Generated songs whose beats fall on exact samples, as four stems (drums, bass, chords, pad) and
// their mix, and steady sounds without a beat (a sine, a saw chord, a drone, a pad that never
// attacks). Beat k of a song starts at sample round(k × 60 / bpm × rate); every note starts on a
// beat or an eighth.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <numbers>
#include <random>
#include <vector>

namespace morvane::testing {

struct SongStems {
  std::vector<float> drums, bass, chords, pad;  // mono
  std::vector<float> mix() const {
    std::vector<float> m(drums.size());
    for (size_t i = 0; i < m.size(); ++i)
      m[i] = 0.7f * drums[i] + 0.5f * bass[i] + 0.4f * chords[i] + 0.4f * pad[i];
    return m;
  }
};

// Where the kick falls: beats 1 and 3, every beat, or 1, the "and" of 2 and the "and" of 3 (a
// pattern whose autocorrelation peaks at a beat and a half).
enum class Kick { OneAndThree, EveryBeat, Syncopated };

// The kick as `kick` says, snare on 2 and 4, closed hats on the eighths; the bass plays the bar's
// root on the beats with a passing note on the last eighth; the chords are stabs on beats 1 and 3;
// the pad holds the bar's chord with a soft swell. The chords run A minor, F, C, G, a bar each.
inline SongStems song_stems(double bpm, uint32_t rate, double seconds,
                            Kick kick = Kick::OneAndThree, unsigned seed = 9) {
  const size_t n = static_cast<size_t>(seconds * rate);
  SongStems s{std::vector<float>(n), std::vector<float>(n), std::vector<float>(n),
              std::vector<float>(n)};
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> u(-1.0f, 1.0f);
  const double beat = 60.0 / bpm, two_pi = 2 * std::numbers::pi;
  const double roots[4] = {55.0, 43.65, 65.41, 49.0};
  auto at_sample = [&](double t) { return static_cast<size_t>(std::llround(t * rate)); };
  auto add = [&](std::vector<float>& x, double t0, double dur, auto voice) {
    const size_t at = at_sample(t0), len = static_cast<size_t>(dur * rate);
    for (size_t i = 0; i < len && at + i < n; ++i)
      x[at + i] += static_cast<float>(voice(double(i) / rate));
  };
  auto tone = [&](double hz, double s, int partials) {
    double v = 0;
    for (int h = 1; h <= partials; ++h) v += std::sin(two_pi * hz * h * s) / h;
    return v;
  };
  for (int e = 0; e * beat / 2 < seconds; ++e) {
    const double t = e * beat / 2;
    const int bar = e / 8, b = (e / 2) % 4;
    const double r = roots[bar % 4];
    const bool minor = bar % 4 == 0;
    const double chord[3] = {4 * r, 4 * r * (minor ? 1.1892 : 1.2599), 4 * r * 1.4983};
    // Drums.
    add(s.drums, t, 0.03, [&](double x) { return 0.15 * std::exp(-x / 0.008) * u(rng); });
    const int in_bar = e % 8;
    const bool kicks = kick == Kick::EveryBeat     ? e % 2 == 0
                       : kick == Kick::OneAndThree ? in_bar == 0 || in_bar == 4
                                                   : in_bar == 0 || in_bar == 3 || in_bar == 5;
    if (kicks)
      add(s.drums, t, 0.3, [&](double x) {
        return 0.8 * std::min(1.0, x / 0.001) * std::exp(-x / 0.08) *
               std::sin(two_pi * (50 * x + 1.6 * (1 - std::exp(-x / 0.02))));
      });
    if (e % 2 == 0) {
      if (b % 2 == 1)
        add(s.drums, t, 0.18, [&](double x) { return 0.45 * std::exp(-x / 0.05) * u(rng); });
      // Bass on the beat.
      add(s.bass, t, beat * 0.9, [&](double x) {
        return 0.5 * std::min(1.0, x / 0.004) * std::exp(-x / 0.35) * tone(r, x, 5);
      });
      // Chord stabs on 1 and 3.
      if (b % 2 == 0)
        for (double c : chord)
          add(s.chords, t, beat * 0.8, [&](double x) {
            return 0.15 * std::min(1.0, x / 0.004) * std::exp(-x / 0.25) * tone(c, x, 6);
          });
    } else if (e % 8 == 7) {
      add(s.bass, t, beat * 0.45, [&](double x) {
        return 0.4 * std::min(1.0, x / 0.004) * std::exp(-x / 0.2) * tone(r * 1.4983, x, 5);
      });
    }
    // The pad: the bar's chord, swelling in over a beat and out over the next bar's first beat.
    if (e % 8 == 0)
      for (double c : chord)
        add(s.pad, t, 5 * beat, [&](double x) {
          const double in = std::min(1.0, x / beat),
                       out = std::clamp((5 * beat - x) / beat, 0.0, 1.0);
          return 0.1 * in * out * tone(c / 2, x, 4);
        });
  }
  return s;
}

// A steady sine.
inline std::vector<float> steady_sine(double hz, uint32_t rate, double seconds, float amp = 0.5f) {
  std::vector<float> x(static_cast<size_t>(seconds * rate));
  for (size_t i = 0; i < x.size(); ++i)
    x[i] = amp * float(std::sin(2 * std::numbers::pi * hz * double(i) / rate));
  return x;
}

// A held A major chord of band-limited saws, stereo (the left a little detuned from the right),
// interleaved; its partials beat against each other.
inline std::vector<float> saw_chord(uint32_t rate, double seconds) {
  const size_t n = static_cast<size_t>(seconds * rate);
  std::vector<float> x(2 * n);
  const double notes[3] = {220.0, 277.18, 329.63};
  for (size_t i = 0; i < n; ++i) {
    const double t = double(i) / rate;
    for (int c = 0; c < 2; ++c) {
      double v = 0;
      for (double f : notes) {
        const double hz = f * (c == 0 ? 1.003 : 1.0);
        for (int h = 1; h * hz < rate / 2.0 && h <= 30; ++h)
          v += std::sin(2 * std::numbers::pi * hz * h * t) / h;
      }
      x[2 * i + c] = float(0.12 * v);
    }
  }
  return x;
}

// A drone: a low fifth with a slow swell and vibrato and a breath of noise.
inline std::vector<float> drone(uint32_t rate, double seconds) {
  std::vector<float> x(static_cast<size_t>(seconds * rate));
  std::mt19937 rng(2);
  std::normal_distribution<float> g(0.0f, 1.0f);
  double phase1 = 0, phase2 = 0, lp = 0;
  for (size_t i = 0; i < x.size(); ++i) {
    const double t = double(i) / rate;
    const double vib = 1 + 0.004 * std::sin(2 * std::numbers::pi * 5.5 * t);
    phase1 += 2 * std::numbers::pi * 73.4 * vib / rate;
    phase2 += 2 * std::numbers::pi * 110.0 * vib / rate;
    lp = 0.995 * lp + 0.005 * g(rng);
    const double swell = 0.7 + 0.3 * std::sin(2 * std::numbers::pi * t / 9.0);
    double v = 0;
    for (int h = 1; h <= 6; ++h) v += (std::sin(h * phase1) + 0.7 * std::sin(h * phase2)) / (h * h);
    x[i] = float(swell * (0.25 * v + 0.5 * lp));
  }
  return x;
}

// A pad that never attacks: chords that cross-fade into each other over two seconds.
inline std::vector<float> attackless_pad(uint32_t rate, double seconds) {
  std::vector<float> x(static_cast<size_t>(seconds * rate));
  const double chords[4][3] = {
      {220, 261.63, 329.63}, {174.61, 220, 261.63}, {261.63, 329.63, 392}, {196, 246.94, 293.66}};
  const double hold = 4.0;
  for (size_t i = 0; i < x.size(); ++i) {
    const double t = double(i) / rate;
    const int k = int(t / hold);
    const double in_chord = t - k * hold;
    const double w = std::clamp(in_chord / 2.0, 0.0, 1.0);
    double v = 0;
    for (int c = 0; c < 2; ++c) {
      const double* notes = chords[(k - 1 + c + 4) % 4];
      const double gain = c == 0 ? (k == 0 ? 0.0 : std::cos(w * std::numbers::pi / 2))
                                 : std::sin(w * std::numbers::pi / 2);
      for (int j = 0; j < 3; ++j)
        for (int h = 1; h <= 4; ++h)
          v += gain * std::sin(2 * std::numbers::pi * notes[j] * h * t) / (h * h);
    }
    const double fade = std::min(1.0, t / 2.0);
    x[i] = float(0.12 * fade * v);
  }
  return x;
}

}  // namespace morvane::testing
