// Read-only looks into a source for drawing and editing: peaks per column, samples at sample
// level, the peak of a range and the nearest zero crossing. Pure functions over a source's
// shared, immutable samples.
#pragma once

#include <cstdint>
#include <utility>
#include <vector>

#include "media/source.hpp"

namespace morvane::media {

// The peaks window answers at most this many columns.
inline constexpr uint64_t kMaxPeakColumns = 65536;
// The samples window answers at most this many frames.
inline constexpr uint64_t kMaxWindowSamples = 65536;

// Seconds → frame index: negatives and NaN give 0, too large saturates.
uint64_t frames_floor(double sec, uint32_t rate);
uint64_t frames_ceil(double sec, uint32_t rate);

// max(columns, 1) pairs of (min, max) over [off, off + dur).
std::vector<std::pair<float, float>> peaks_window(const Source& s, double off, double dur,
                                                  uint64_t columns);

struct SamplesWindow {
  uint64_t first = 0;
  std::vector<float> samples;  // per frame, the channel sample of largest magnitude
};
SamplesWindow samples_window(const Source& s, double off, double dur);

// Linear peak over every channel of the range; 0 for an empty range.
float clip_peak(const Source& s, double off, double dur);

// The time of the zero crossing nearest to `sec` within ±`window_sec`, or `sec` unchanged.
double nearest_zero_crossing(const Source& s, double sec, double window_sec);

}  // namespace morvane::media
