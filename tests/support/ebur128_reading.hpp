// What libebur128 itself reads from interleaved samples: integrated loudness and the largest
// true peak of the channels, the reference the loudness and true-peak tests judge by.
#pragma once

#include <ebur128.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

namespace morvane::testing {

struct Ebur128Figures {
  double lufs = NAN;
  double true_peak_db = NAN;
};

inline Ebur128Figures libebur128_figures(const std::vector<float>& x, uint32_t channels,
                                         uint32_t rate) {
  Ebur128Figures r;
  ebur128_state* st = ebur128_init(channels, rate, EBUR128_MODE_I | EBUR128_MODE_TRUE_PEAK);
  if (!st) return r;
  ebur128_add_frames_float(st, x.data(), x.size() / channels);
  ebur128_loudness_global(st, &r.lufs);
  double peak = 0.0;
  for (unsigned c = 0; c < channels; ++c) {
    double tp = 0.0;
    ebur128_true_peak(st, c, &tp);
    peak = std::max(peak, tp);
  }
  ebur128_destroy(&st);
  r.true_peak_db = 20.0 * std::log10(peak);
  return r;
}

}  // namespace morvane::testing
