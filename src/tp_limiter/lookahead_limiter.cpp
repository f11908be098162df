// The streaming look-ahead limiter on true peaks.
//
// Detector: every stretch between two frames is interpolated at seven points (eight times
// oversampled) by two Kaiser-windowed sincs of 128 taps per phase, cut off at the input's
// Nyquist frequency and at 95 % of it, and the stretch's peak is the
// largest magnitude over the channels of its two frames and those points. A stretch whose two
// frames both sit 6 dB or more below the ceiling is taken at its frames alone: no band-limited
// programme rises that far between two samples, and most of a mix lies there.
//
// Gain: a stretch needs t = ceiling / its peak (1 when that is under the ceiling), over every
// frame its interpolation reads (kHalf on either side of it). The gain is the smallest need
// over the next W + 2 kHalf frames, averaged over the last W frames (W = the look-ahead), so it
// ramps down smoothly, sits at or under t over the whole reach of the stretch, then recovers
// with the release; it never rises above that average. No sample is clamped, so transients
// keep their shape.
#include <algorithm>
#include <cmath>
#include <cstring>

#include "tp_limiter/tp_limiter.hpp"

namespace morvane::tp_limiter {

namespace {

constexpr size_t kHalf = LookaheadLimiter::kHalfTaps;
constexpr size_t kPhases = LookaheadLimiter::kPhases;
constexpr size_t kLanes = LookaheadLimiter::kLanes;

double bessel_i0(double x) {
  double sum = 1.0, term = 1.0;
  for (int k = 1; k < 40; ++k) {
    term *= (x / (2.0 * k)) * (x / (2.0 * k));
    sum += term;
  }
  return sum;
}

// Every lane of every phase at once: even and odd taps summed apart, each in tap order, then
// added (the same sums whichever clone runs).
using Lanes8 = float __attribute__((vector_size(32)));
static_assert(kLanes == 16);

__attribute__((target_clones("avx2", "default"))) void interpolate(
    const std::array<float, kLanes>* __restrict coef, const float* __restrict w,
    float* __restrict y) noexcept {
  Lanes8 a0{}, a1{}, b0{}, b1{};
  for (size_t t = 0; t < 2 * kHalf; t += 2) {
    Lanes8 c0, c1, d0, d1;
    std::memcpy(&c0, coef[t].data(), sizeof c0);
    std::memcpy(&c1, coef[t].data() + 8, sizeof c1);
    std::memcpy(&d0, coef[t + 1].data(), sizeof d0);
    std::memcpy(&d1, coef[t + 1].data() + 8, sizeof d1);
    a0 += c0 * w[t];
    a1 += c1 * w[t];
    b0 += d0 * w[t + 1];
    b1 += d1 * w[t + 1];
  }
  a0 += b0;
  a1 += b1;
  std::memcpy(y, &a0, sizeof a0);
  std::memcpy(y + 8, &a1, sizeof a1);
}

size_t pow2_at_least(size_t n) {
  size_t p = 1;
  while (p < n) p *= 2;
  return p;
}

}  // namespace

LookaheadLimiter::LookaheadLimiter(uint32_t rate, double ceiling, float release_sec)
    : ceiling_(static_cast<float>(ceiling)) {
  const double r = std::max<uint32_t>(rate, 8000);
  window_ = std::max<size_t>(static_cast<size_t>(std::lround(r * kLookaheadSec)), 4);
  // The gain is held at a stretch's need over every frame its interpolation reads (kHalf on
  // either side), not just its two frames: a gain still falling over those frames would lift
  // the peak between them again.
  hold_ = window_ + 2 * kHalf + 4;
  latency_ = window_ + 2 * kHalf + 2;
  release_ = 1.0f - std::exp(-1.0f / (static_cast<float>(r) * std::max(release_sec, 0.001f)));
  // Phase k interpolates at k / 8 of the way from frame m to frame m + 1 out of frames
  // m - kHalf + 1 ... m + kHalf.
  // Programme with much energy near the Nyquist frequency (noise, cymbals) peaks between samples
  // by what the top few hundredths of the band hold, and the readers disagree there: a short
  // filter (32 taps per phase) under-reads a long sinc by 0.5 dB and more, and a reader whose
  // band ends a little below the Nyquist frequency (a resampler's passband of 95 %) reads such
  // a limited mix up to 0.7 dB above the long sinc. So each stretch is read twice, by a long
  // sinc cut off at the Nyquist frequency and by one cut off at 95 % of it, and the larger
  // reading counts.
  constexpr double kBeta = 8.0;
  constexpr std::array<double, kReadings> kCutoff = {1.0, 0.95};
  const double i0b = bessel_i0(kBeta);
  for (size_t r = 0; r < kReadings; ++r)
    for (size_t k = 1; k <= kPhases; ++k) {
      double sum = 0.0;
      std::array<double, 2 * kHalf> h{};
      for (size_t t = 0; t < 2 * kHalf; ++t) {
        const double d = static_cast<double>(kHalf) - 1.0 - static_cast<double>(t) +
                         static_cast<double>(k) / (kPhases + 1);
        const double sinc = std::sin(M_PI * kCutoff[r] * d) / (M_PI * d);
        const double u = d / static_cast<double>(kHalf);
        const double w = bessel_i0(kBeta * std::sqrt(std::max(0.0, 1.0 - u * u))) / i0b;
        h[t] = sinc * w;
        sum += h[t];
      }
      for (size_t t = 0; t < 2 * kHalf; ++t)
        coef_[t][r * (kPhases + 1) + k - 1] = static_cast<float>(h[t] / sum);
    }
  hist_mask_ = pow2_at_least(2 * kHalf + 1) - 1;
  for (auto& h : hist_) h.assign(2 * (hist_mask_ + 1), 0.0f);
  delay_mask_ = pow2_at_least(latency_ + 1) - 1;
  delay_.assign(2 * (delay_mask_ + 1), 0.0f);
  queue_mask_ = pow2_at_least(hold_ + 2) - 1;
  queue_.assign(queue_mask_ + 1, {});
  box_.assign(window_, 1.0f);
  box_sum_ = static_cast<double>(window_);
}

float LookaheadLimiter::stretch_peak(size_t start) const noexcept {
  float peak = 0.0f;
  const float half = 0.5f * ceiling_;
  for (size_t c = 0; c < 2; ++c) {
    const float* w = hist_[c].data() + start;
    const float a = std::fabs(w[kHalf - 1]), b = std::fabs(w[kHalf]);
    peak = std::max({peak, a, b});
    if (a < half && b < half) continue;
    std::array<float, kLanes> y{};
    interpolate(coef_.data(), w, y.data());
    for (float v : y) peak = std::max(peak, std::fabs(v));
  }
  return peak;
}

bool LookaheadLimiter::push(float l, float r, float* out) noexcept {
  const uint64_t n = fed_++;
  const size_t hp = static_cast<size_t>(n) & hist_mask_;
  const size_t hl = hist_mask_ + 1;
  hist_[0][hp] = hist_[0][hp + hl] = std::isfinite(l) ? l : 0.0f;
  hist_[1][hp] = hist_[1][hp + hl] = std::isfinite(r) ? r : 0.0f;
  const size_t dp = static_cast<size_t>(n) & delay_mask_;
  delay_[2 * dp] = hist_[0][hp];
  delay_[2 * dp + 1] = hist_[1][hp];

  // The stretch from frame n - kHalf to the next one, out of frames n - 2 kHalf + 1 ... n.
  const size_t start = (static_cast<size_t>(n) + hl - (2 * kHalf - 1)) & hist_mask_;
  const float q = stretch_peak(start);
  const float p = std::max({q, stretches_[0], stretches_[1], stretches_[2]});
  stretches_[2] = stretches_[1];
  stretches_[1] = stretches_[0];
  stretches_[0] = q;
  const float t = p > ceiling_ ? ceiling_ / p : 1.0f;

  // The smallest need over the hold.
  while (queue_tail_ != queue_head_ && queue_[(queue_tail_ - 1) & queue_mask_].need >= t)
    --queue_tail_;
  queue_[queue_tail_++ & queue_mask_] = {n, t};
  while (queue_[queue_head_ & queue_mask_].index + hold_ <= n) ++queue_head_;
  const float a = queue_[queue_head_ & queue_mask_].need;

  // Averaged over the window, then the release.
  const size_t bp = static_cast<size_t>(n % window_);
  box_sum_ += static_cast<double>(a) - static_cast<double>(box_[bp]);
  box_[bp] = a;
  const float s = std::min(static_cast<float>(box_sum_ / static_cast<double>(window_)), 1.0f);
  gain_ = s < gain_ ? s : std::min(gain_ + (s - gain_) * release_, s);
  smallest_ = std::min(smallest_, gain_);

  if (n < latency_) return false;
  const size_t op = static_cast<size_t>(n - latency_) & delay_mask_;
  out[0] = delay_[2 * op] * gain_;
  out[1] = delay_[2 * op + 1] * gain_;
  return true;
}

size_t LookaheadLimiter::process(const float* in, size_t frames, float* out) noexcept {
  size_t written = 0;
  for (size_t i = 0; i < frames; ++i)
    if (push(in[2 * i], in[2 * i + 1], out + 2 * written)) ++written;
  return written;
}

size_t LookaheadLimiter::flush(float* out) noexcept {
  size_t written = 0;
  const uint64_t real = fed_;
  for (size_t i = 0; i < latency_; ++i)
    if (push(0.0f, 0.0f, out + 2 * written) && fed_ - 1 - latency_ < real) ++written;
  return written;
}

}  // namespace morvane::tp_limiter
