/*
 * Reduces interleaved samples to a fixed number of overview buckets, each holding the peak over
 * all channels and the extremes of the first two. Frames are folded into an Acc, which store then
 * writes to its bucket. This happens over a whole recording, split among threads, piece by piece
 * in fold_peak_buckets, or through PeakAccumulator for a stream of unknown length. All these ways
 * take the bucket width from bucket_size, so their boundaries agree.
 */
#include <algorithm>
#include <cmath>
#include <limits>
#include <system_error>
#include <thread>
#include <vector>

#include "media/peak_accumulator.hpp"
#include "media/result_writers.hpp"

namespace morvane::media {
namespace {

constexpr float kInf = std::numeric_limits<float>::infinity();

// The start values lose to the first ordinary sample: the extremes begin at the opposite
// infinities, and the peak at 0 because absolute values are never negative.
struct Acc {
  float peak = 0.0f, lmin = kInf, lmax = -kInf, rmin = kInf, rmax = -kInf;
};

// Folds frames [0, n) of `p` (C channels) into `a`. NaN never wins a comparison.
inline void fold_frames(Acc& a, const float* p, size_t n, uint64_t c) {
  float peak = a.peak, lmin = a.lmin, lmax = a.lmax, rmin = a.rmin, rmax = a.rmax;
  // `c` must be at least 1, which the callers ensure by turning 0 into 1. Mono leaves the right
  // side at its infinities, and store does not write that side for one channel.
  if (c == 1) {
    for (size_t i = 0; i < n; ++i) {
      float v = p[i];
      float m = std::fabs(v);
      if (m > peak) peak = m;
      if (v < lmin) lmin = v;
      if (v > lmax) lmax = v;
    }
  } else {
    for (size_t i = 0; i < n; ++i, p += c) {
      float m = 0.0f;
      for (uint64_t k = 0; k < c; ++k) {
        float x = std::fabs(p[k]);
        if (x > m) m = x;
      }
      if (m > peak) peak = m;
      // Channels after the second count towards the peak only.
      float l = p[0], r = p[1];
      if (l < lmin) lmin = l;
      if (l > lmax) lmax = l;
      if (r < rmin) rmin = r;
      if (r > rmax) rmax = r;
    }
  }
  a = Acc{peak, lmin, lmax, rmin, rmax};
}

inline void fold_acc(Acc& a, float peak, float lmin, float lmax, float rmin, float rmax) {
  if (peak > a.peak) a.peak = peak;
  if (lmin < a.lmin) a.lmin = lmin;
  if (lmax > a.lmax) a.lmax = lmax;
  if (rmin < a.rmin) a.rmin = rmin;
  if (rmax > a.rmax) a.rmax = rmax;
}

PeakOverview empty_overview(uint64_t c) {
  PeakOverview ov;
  ov.peaks.assign(kPeakBuckets, 0.0f);
  ov.peaks_l.assign(2 * kPeakBuckets, 0.0f);
  if (c >= 2) ov.peaks_r.assign(2 * kPeakBuckets, 0.0f);
  return ov;
}

// A bucket of nothing but NaN still holds the start infinities, which must not reach the overview;
// an extreme that is truly infinite becomes 0 too.
inline float finite_or_zero(float v) { return std::isfinite(v) ? v : 0.0f; }

void store(PeakOverview& ov, size_t b, const Acc& a, uint64_t c) {
  ov.peaks[b] = a.peak;
  ov.peaks_l[2 * b] = finite_or_zero(a.lmin);
  ov.peaks_l[2 * b + 1] = finite_or_zero(a.lmax);
  if (c >= 2) {
    ov.peaks_r[2 * b] = finite_or_zero(a.rmin);
    ov.peaks_r[2 * b + 1] = finite_or_zero(a.rmax);
  }
}

// Rounded up, so that the buckets cover every frame: with 8000 buckets, 20,001 frames give 28,000
// / 8000 = 3 frames each, which fills 6667 buckets. No frames give 1, which keeps later divisions
// valid.
uint64_t bucket_size(uint64_t frames) {
  return std::max<uint64_t>(1, (frames + kPeakBuckets - 1) / kPeakBuckets);
}

// Buckets [from, to) of the overview of `samples`.
void overview_buckets(PeakOverview& ov, std::span<const float> samples, uint64_t c, size_t from,
                      size_t to) {
  const uint64_t frames = samples.size() / c;
  const uint64_t e = bucket_size(frames);
  for (size_t b = from; b < to; ++b) {
    uint64_t s = b * e;
    // A short recording runs out of frames before the buckets do; the rest keep the zeros of
    // empty_overview.
    if (s >= frames) break;
    uint64_t t = b + 1 == kPeakBuckets ? frames : std::min(s + e, frames);
    Acc a;
    fold_frames(a, samples.data() + s * c, t - s, c);
    store(ov, b, a, c);
  }
}

}  // namespace

PeakOverview compute_peak_overview(std::span<const float> samples, uint64_t channels) {
  const uint64_t c = channels < 2 ? 1 : channels;
  PeakOverview ov = empty_overview(c);
  overview_buckets(ov, samples, c, 0, kPeakBuckets);
  return ov;
}

uint64_t peak_bucket_frames(uint64_t total_frames) { return bucket_size(total_frames); }

PeakOverview empty_peak_overview(uint64_t channels) { return empty_overview(channels < 2 ? 1 : channels); }

// `first_frame` must be a multiple of the bucket width, or the first bucket would start before
// `piece`. With 20,000 frames in total the width is 3, so a piece starting at frame 300 begins
// with bucket 100. Each bucket is stored from one piece and never merged, so only the last piece
// may end inside a bucket.
void fold_peak_buckets(PeakOverview& ov, std::span<const float> piece, uint64_t channels,
                       uint64_t total_frames, uint64_t first_frame) {
  const uint64_t c = channels < 2 ? 1 : channels;
  const uint64_t e = bucket_size(total_frames);
  const uint64_t end = std::min(total_frames, first_frame + piece.size() / c);
  for (size_t b = static_cast<size_t>(first_frame / e); b < kPeakBuckets; ++b) {
    uint64_t s = b * e;
    if (s >= end) break;
    uint64_t t = b + 1 == kPeakBuckets ? total_frames : std::min(s + e, total_frames);
    Acc a;
    fold_frames(a, piece.data() + (s - first_frame) * c, std::min(t, end) - s, c);
    store(ov, b, a, c);
  }
}

PeakOverview compute_peak_overview(std::span<const float> samples, uint64_t channels,
                                   unsigned threads) {
  const uint64_t c = channels < 2 ? 1 : channels;
  PeakOverview ov = empty_overview(c);
  // Below a few seconds of audio a thread costs more than it saves.
  const unsigned n = samples.size() < (size_t{1} << 20) ? 1 : std::clamp(threads, 1u, 64u);
  std::vector<std::thread> pool;
  // Rounded up so no bucket is left over: three threads get 2667, 2667 and 2666. The ranges are
  // disjoint and the vectors already have their full size, so no lock is needed.
  const size_t per = (kPeakBuckets + n - 1) / n;
  for (unsigned i = 1; i < n; ++i) {
    size_t from = std::min(kPeakBuckets, i * per), to = std::min(kPeakBuckets, from + per);
    try {
      pool.emplace_back(overview_buckets, std::ref(ov), samples, c, from, to);
    } catch (const std::system_error&) {
      overview_buckets(ov, samples, c, from, to);  // no thread to be had: done here instead
    }
  }
  overview_buckets(ov, samples, c, 0, std::min(kPeakBuckets, per));
  // The workers write into the local `ov` and read the caller's samples, so all must end before
  // the return.
  for (auto& t : pool) t.join();
  return ov;
}

PeakAccumulator::PeakAccumulator(uint64_t channels, size_t micro_buckets)
    : channels_(channels < 2 ? 1 : channels), capacity_(std::max<size_t>(2, micro_buckets)) {}

// Merges neighbours in place, which works because slot k is written only after slots 2k and 2k + 1
// were read. An odd last bucket is carried over alone. Raising shift_ in the same step keeps index
// and frame number in agreement.
void PeakAccumulator::compact() {
  size_t half = (micro_.size() + 1) / 2;
  for (size_t k = 0; k < half; ++k) {
    Micro m = micro_[2 * k];
    if (2 * k + 1 < micro_.size()) {
      const Micro& o = micro_[2 * k + 1];
      Acc a{m.peak, m.lmin, m.lmax, m.rmin, m.rmax};
      fold_acc(a, o.peak, o.lmin, o.lmax, o.rmin, o.rmax);
      m = Micro{a.peak, a.lmin, a.lmax, a.rmin, a.rmax};
    }
    micro_[k] = m;
  }
  micro_.resize(half);
  ++shift_;
}

void PeakAccumulator::push(std::span<const float> samples) {
  const uint64_t c = channels_;
  size_t n = samples.size() / c;
  const float* p = samples.data();
  while (n > 0) {
    uint64_t m = frames_ >> shift_;
    // With a capacity of 4, frame 4 falls in bucket 4: compacting leaves two buckets of two
    // frames, and the next round finds 4 >> 1 = 2, a free slot.
    if (m >= capacity_) {
      compact();
      continue;
    }
    if (m >= micro_.size()) micro_.push_back(Micro{0.0f, kInf, -kInf, kInf, -kInf});
    uint64_t end = (m + 1) << shift_;
    // Stops at the end of the current micro bucket, so each fold touches one bucket only.
    size_t run = static_cast<size_t>(std::min<uint64_t>(n, end - frames_));
    Micro& b = micro_[m];
    Acc a{b.peak, b.lmin, b.lmax, b.rmin, b.rmax};
    fold_frames(a, p, run, c);
    b = Micro{a.peak, a.lmin, a.lmax, a.rmin, a.rmax};
    p += run * c;
    n -= run;
    frames_ += run;
  }
}

PeakOverview PeakAccumulator::finish(std::span<const float> stored) const {
  const uint64_t c = channels_;
  const uint64_t frames = frames_;
  // With one frame per micro bucket nothing straddles a boundary and `stored` is not read, so its
  // length matters only after a compaction. If it is too short then, the overview covers just what
  // it holds.
  if (shift_ > 0 && stored.size() / c < frames) return compute_peak_overview(stored, c);
  PeakOverview ov = empty_overview(c);
  const uint64_t e = bucket_size(frames);
  const uint64_t g = uint64_t{1} << shift_;
  auto direct = [&](Acc& a, uint64_t from, uint64_t to) {
    if (from < to) fold_frames(a, stored.data() + from * c, to - from, c);
  };
  for (size_t b = 0; b < kPeakBuckets; ++b) {
    uint64_t s = b * e;
    if (s >= frames) break;
    uint64_t t = b + 1 == kPeakBuckets ? frames : std::min(s + e, frames);
    // Micro buckets lying wholly inside [s, t); the last one may end early at `frames`.
    uint64_t lo = (s + g - 1) >> shift_;
    // For 200,000 frames, a width of 25 and micro buckets of 2, bucket 1 spans frames 25 to 49: lo
    // = 13 and hi = 25 take frames 26 to 49 from the micro buckets, and frame 25 is read from
    // `stored`.
    uint64_t hi = t == frames ? (frames + g - 1) >> shift_ : t >> shift_;
    Acc a;
    if (lo < hi) {
      for (uint64_t k = lo; k < hi; ++k) {
        const Micro& m = micro_[k];
        fold_acc(a, m.peak, m.lmin, m.lmax, m.rmin, m.rmax);
      }
      direct(a, s, std::min(lo << shift_, t));
      direct(a, std::max(hi << shift_, s), t);
    } else {
      // No micro bucket fits wholly inside this range, so all of it is read from the stored
      // samples.
      direct(a, s, t);
    }
    store(ov, b, a, c);
  }
  return ov;
}

}  // namespace morvane::media
