/*
 * Answers drawing and editing queries by turning a time range into frame indexes and scanning the
 * source's interleaved samples. Starts round down and ends round up, so frames touched in part are
 * included, and both are clamped to the source's frame count. The sample view may hold fewer
 * frames than the source claims, so each scan is also bounded by what the view holds. The
 * saturating helpers keep odd times, such as NaN or huge values, from reaching an undefined
 * conversion or a signed overflow.
 */
#include "media/windows.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace morvane::media {
namespace {

uint64_t sat_u64(double x) {
  if (!(x > 0)) return 0;  // NaN, zero and negatives
  // Converting a double outside the target range is undefined. This literal rounds to 2^64, so
  // every value that does not fit is caught.
  if (x >= 18446744073709551615.0) return UINT64_MAX;
  return static_cast<uint64_t>(x);
}

int64_t sat_i64(double x) {
  if (std::isnan(x)) return 0;
  if (x >= 9223372036854775807.0) return INT64_MAX;
  if (x <= -9223372036854775808.0) return INT64_MIN;
  return static_cast<int64_t>(x);
}

int64_t sat_add(int64_t a, int64_t b) {
  int64_t r;
  // Addition overflows only when both operands have the same sign, so the sign of b tells which
  // end was passed.
  if (__builtin_add_overflow(a, b, &r)) return b > 0 ? INT64_MAX : INT64_MIN;
  return r;
}

int64_t sat_sub(int64_t a, int64_t b) {
  int64_t r;
  // Here overflow needs opposite signs: taking away a positive b passes the lower end.
  if (__builtin_sub_overflow(a, b, &r)) return b > 0 ? INT64_MIN : INT64_MAX;
  return r;
}

double nan_to_zero(double x) { return std::isnan(x) ? 0.0 : x; }

}  // namespace

// At a rate of 1000, 0.0025 s is 2.5 frames, which gives 2 here and 3 in frames_ceil.
uint64_t frames_floor(double sec, uint32_t rate) {
  return sat_u64(std::floor(std::max(nan_to_zero(sec), 0.0) * rate));
}

uint64_t frames_ceil(double sec, uint32_t rate) {
  return sat_u64(std::ceil(std::max(nan_to_zero(sec), 0.0) * rate));
}

std::vector<std::pair<float, float>> peaks_window(const Source& s, double off, double dur,
                                                  uint64_t columns) {
  const uint64_t n = std::max<uint64_t>(columns, 1);
  // Columns that find no samples keep this (0, 0), and the result has n entries on every path.
  std::vector<std::pair<float, float>> out(n, {0.0f, 0.0f});
  const uint64_t c = s.channels();
  const uint64_t f = s.frames();
  if (f == 0 || !(dur > 0) || c == 0) return out;
  const uint32_t r = s.sample_rate();
  uint64_t start = frames_floor(off, r);
  uint64_t end = frames_ceil(off + dur, r);
  uint64_t end2 = std::min(end, f);
  // Clamping the start to the clamped end keeps the subtraction below from wrapping when the range
  // lies past the end.
  uint64_t start2 = std::min(start, end2);
  if (end2 <= start2) return out;
  const uint64_t span = end2 - start2;
  auto samples = s.samples();
  // Frames that the sample view does not hold read as nothing.
  const uint64_t held = samples.size() / c;
  for (uint64_t k = 0; k < n; ++k) {
    // k * span / n without overflow: both are below 2^64, use 128-bit products.
    uint64_t a = start2 + static_cast<uint64_t>((static_cast<unsigned __int128>(k) * span) / n);
    uint64_t b =
        start2 + static_cast<uint64_t>((static_cast<unsigned __int128>(k + 1) * span) / n);
    // With more columns than frames some would be empty, so each takes at least one frame. For 2
    // frames in 4 columns, the columns read frames 0, 0, 1 and 1.
    if (b <= a) b = a + 1;
    b = std::min(b, end2);
    float lo = std::numeric_limits<float>::infinity();
    float hi = -std::numeric_limits<float>::infinity();
    uint64_t bb = std::min(b, held);
    for (uint64_t i = a * c; i < bb * c && a < bb; ++i) {
      float v = samples[i];
      if (v < lo) lo = v;
      if (v > hi) hi = v;
    }
    // If no sample was held, or all were NaN and failed both comparisons, lo is still infinite and
    // the column stays at zero.
    if (std::isfinite(lo)) out[k] = {lo, hi};
  }
  return out;
}

SamplesWindow samples_window(const Source& s, double off, double dur) {
  SamplesWindow w;
  const uint64_t c = s.channels();
  const uint64_t f = s.frames();
  if (f == 0 || !(dur > 0) || c == 0) return w;
  const uint32_t r = s.sample_rate();
  uint64_t start = frames_floor(off, r);
  uint64_t end = frames_ceil(off + dur, r);
  uint64_t first = std::min(start, f);
  // One frame past the range is included when the source has it: 0.5 s from the start at a rate of
  // 1000 gives 501 frames. A saturated end is not raised, since adding 1 would wrap to 0.
  uint64_t last = std::min(end == UINT64_MAX ? end : end + 1, f);
  uint64_t count = last > first ? std::min(last - first, kMaxWindowSamples) : 0;
  auto samples = s.samples();
  const uint64_t held = samples.size() / c;
  w.first = first;
  w.samples.reserve(count);
  for (uint64_t fr = first; fr < first + count; ++fr) {
    float best = 0.0f;
    if (fr < held) {
      for (uint64_t ch = 0; ch < c; ++ch) {
        float v = samples[fr * c + ch];
        // The sign is kept, so a frame of 0.2 and -0.7 gives -0.7. On equal magnitude the earlier
        // channel wins.
        if (std::fabs(v) > std::fabs(best)) best = v;
      }
    }
    w.samples.push_back(best);
  }
  return w;
}

float clip_peak(const Source& s, double off, double dur) {
  const uint64_t c = s.channels();
  const uint64_t f = s.frames();
  if (f == 0 || c == 0) return 0.0f;
  const uint32_t r = s.sample_rate();
  uint64_t end = std::min(frames_ceil(off + dur, r), f);
  uint64_t start = std::min(frames_floor(off, r), f);
  if (start >= end) return 0.0f;
  auto samples = s.samples();
  // This may move the end before the start; the loop then does not run and the peak is 0.
  end = std::min(end, static_cast<uint64_t>(samples.size() / c));
  float peak = 0.0f;
  for (uint64_t i = start * c; i < end * c; ++i) {
    float m = std::fabs(samples[i]);
    if (m > peak) peak = m;
  }
  return peak;
}

double nearest_zero_crossing(const Source& s, double sec, double window_sec) {
  const uint64_t cc = std::max<uint64_t>(s.channels(), 1);
  auto samples = s.samples();
  if (samples.size() < cc) return sec;
  // Counted from the samples held, not from the source's frame count, so mono() cannot read past
  // the view.
  const int64_t frames = static_cast<int64_t>(samples.size() / cc);
  const double r = s.sample_rate();
  const int64_t c = sat_i64(std::round(sec * r));
  const double win = std::isnan(window_sec) ? 0.0 : std::max(window_sec, 0.0);
  const int64_t w = sat_i64(std::round(win * r));
  const int64_t lo = std::max<int64_t>(sat_sub(c, w), 0);
  // hi is at most the last frame, which makes f + 1 a valid index for every f below hi.
  const int64_t hi = std::min<int64_t>(frames - 1, sat_add(c, w));
  if (lo >= hi) return sec;
  auto mono = [&](int64_t f) {
    float sum = 0.0f;
    for (uint64_t ch = 0; ch < cc; ++ch) sum += samples[static_cast<size_t>(f) * cc + ch];
    return sum / static_cast<float>(cc);
  };
  bool found = false;
  double best = 0.0;
  double best_dist = 0.0;
  for (int64_t f = lo; f < hi; ++f) {
    float a = mono(f);
    float b = mono(f + 1);
    // Zero counts as not positive, so touching zero from below is no crossing, but leaving it
    // upwards is. Silence has none.
    bool an = a <= 0.0f;
    bool bn = b <= 0.0f;
    if (an == bn) continue;
    double pos = static_cast<double>(f);
    if (std::fabs(b - a) > 1e-12f) {
      // Linear interpolation between the two frames: a = -0.25 and b = 0.75 put the crossing a
      // quarter of a frame after f.
      pos += (0.0 - static_cast<double>(a)) / (static_cast<double>(b) - static_cast<double>(a));
    }
    double dist = std::fabs(pos - static_cast<double>(c));
    // The strict comparison keeps the earlier of two crossings at equal distance.
    if (!found || dist < best_dist) {
      found = true;
      best = pos;
      best_dist = dist;
    }
  }
  // A rate of 0 cannot reach this division, because lo and hi would both be 0 and the function has
  // already returned.
  return found ? best / r : sec;
}

}  // namespace morvane::media
