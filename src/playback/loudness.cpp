#include "playback/loudness.hpp"

#include <ebur128.h>

#include <array>
#include <cmath>
#include <limits>
#include <numbers>

namespace morvane::playback {
namespace {

// One second-order section in double precision (direct form I).
struct Section {
  double b0 = 1.0, b1 = 0.0, b2 = 0.0, a1 = 0.0, a2 = 0.0;
  double x1 = 0.0, x2 = 0.0, y1 = 0.0, y2 = 0.0;
  double process(double x) noexcept {
    const double y = b0 * x + b1 * x1 + b2 * x2 - a1 * y1 - a2 * y2;
    x2 = x1;
    x1 = x;
    y2 = y1;
    y1 = y;
    return y;
  }
};

// The K-weighting of ITU-R BS.1770 at any rate: the high-frequency shelf and the revised
// low-frequency B-curve high-pass, from their analogue prototypes by the bilinear transform.
std::array<Section, 2> k_weighting(double rate) {
  std::array<Section, 2> k;
  {
    const double f0 = 1681.974450955533, gain_db = 3.999843853973347, q = 0.7071752369554196;
    const double kk = std::tan(std::numbers::pi * f0 / rate);
    const double vh = std::pow(10.0, gain_db / 20.0);
    const double vb = std::pow(vh, 0.4996667741545416);
    const double a0 = 1.0 + kk / q + kk * kk;
    k[0].b0 = (vh + vb * kk / q + kk * kk) / a0;
    k[0].b1 = 2.0 * (kk * kk - vh) / a0;
    k[0].b2 = (vh - vb * kk / q + kk * kk) / a0;
    k[0].a1 = 2.0 * (kk * kk - 1.0) / a0;
    k[0].a2 = (1.0 - kk / q + kk * kk) / a0;
  }
  {
    const double f0 = 38.13547087602444, q = 0.5003270373238773;
    const double kk = std::tan(std::numbers::pi * f0 / rate);
    const double a0 = 1.0 + kk / q + kk * kk;
    k[1].b0 = 1.0;
    k[1].b1 = -2.0;
    k[1].b2 = 1.0;
    k[1].a1 = 2.0 * (kk * kk - 1.0) / a0;
    k[1].a2 = (1.0 - kk / q + kk * kk) / a0;
  }
  return k;
}

// The library keeps the integrated loudness (a histogram of block energies). Its short-term
// read sums the squares of the whole 3 s window on every call, too much for every device
// buffer, so the meter keeps the short-term loudness itself: K-weighted energy in 100 ms
// blocks, the last 30 of them making the 3 s window (silence before the first block), refreshed
// whenever a block completes.
class Ebur128Meter : public engine::LoudnessMeter {
 public:
  Ebur128Meter(ebur128_state* st, uint32_t rate)
      : st_(st),
        block_frames_(std::max<uint64_t>((rate + 5) / 10, 1)),
        left_(k_weighting(rate)),
        right_(k_weighting(rate)) {}
  ~Ebur128Meter() override { ebur128_destroy(&st_); }

  bool add_frames(const float* stereo, size_t frames) noexcept override {
    if (ebur128_add_frames_float(st_, stereo, frames) != EBUR128_SUCCESS) return false;
    for (size_t i = 0; i < frames; ++i) {
      const double l = k_weigh(left_, stereo[2 * i]);
      const double r = k_weigh(right_, stereo[2 * i + 1]);
      block_sum_ += l * l + r * r;
      if (++block_fill_ == block_frames_) close_block();
    }
    return true;
  }
  std::optional<double> integrated() noexcept override {
    double v = 0.0;
    if (ebur128_loudness_global(st_, &v) != EBUR128_SUCCESS) return std::nullopt;
    return v;
  }
  std::optional<double> short_term() noexcept override { return short_term_; }

 private:
  static double k_weigh(std::array<Section, 2>& k, float x) noexcept {
    return k[1].process(k[0].process(static_cast<double>(x)));
  }
  void close_block() noexcept {
    window_[next_] = block_sum_;
    next_ = (next_ + 1) % window_.size();
    block_sum_ = 0.0;
    block_fill_ = 0;
    double sum = 0.0;
    for (double e : window_) sum += e;
    const double energy = sum / static_cast<double>(block_frames_ * window_.size());
    short_term_ = energy > 0.0 ? 10.0 * std::log10(energy) - 0.691
                               : -std::numeric_limits<double>::infinity();
  }

  ebur128_state* st_;
  uint64_t block_frames_;
  std::array<Section, 2> left_, right_;
  double block_sum_ = 0.0;
  uint64_t block_fill_ = 0;
  std::array<double, 30> window_{};
  size_t next_ = 0;
  double short_term_ = -std::numeric_limits<double>::infinity();
};

}  // namespace

std::unique_ptr<engine::LoudnessMeter> make_loudness_meter(uint32_t rate) {
  ebur128_state* st = ebur128_init(2, rate, EBUR128_MODE_I | EBUR128_MODE_HISTOGRAM);
  if (!st) return nullptr;
  return std::make_unique<Ebur128Meter>(st, rate);
}

}  // namespace morvane::playback
