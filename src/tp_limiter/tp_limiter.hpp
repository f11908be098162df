// Peak control and level measures shared by export and mastering.
//
//  - `Ebur128Meter`: the one wrapper of the EBU R 128 meter (libebur128) for offline jobs; its
//    failure texts name the meter and the failed step.
//  - The export limiter: a fast envelope limiter that keeps an interleaved stereo stream below
//    -1 dBFS while it is rendered chunk by chunk (no look-ahead; the clamp catches the attack).
//  - `meter_true_peak` and `true_peak_db`, the true peak of a whole buffer as the EBU R 128 meter
//    reads it, and `band_level_db`, the level of one frequency band of a buffer.
//  - `true_peak_limit`: a look-ahead limiter that finds peaks on a copy oversampled four times
//    (peaks between samples included), block by block so that its memory is bounded by the
//    block, and `true_peak_trim`, the final whole-buffer check of the true peak with the meter.
//
// Everything works on 32-bit float samples, keeps no state outside its arguments and never
// fails (the meter excepted). Job threads only.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <vector>

#include "app/result.hpp"

namespace morvane::tp_limiter {

// ---- The loudness meter ----

class Ebur128Meter {
 public:
  // Integrated loudness (ITU-R BS.1770 gating), and per-channel true peak (which includes the
  // sample peak).
  static constexpr int kIntegrated = 1;
  static constexpr int kTruePeak = 2;

  // "loudness meter: create failed (N channels at R Hz)" when the library refuses.
  static Result<Ebur128Meter> create(uint32_t channels, uint32_t rate, int modes);

  Ebur128Meter(Ebur128Meter&&) noexcept;
  Ebur128Meter& operator=(Ebur128Meter&&) noexcept;
  ~Ebur128Meter();

  uint32_t channels() const { return channels_; }
  // Interleaved frames. "loudness meter: add samples: <reason>".
  Status add(const float* interleaved, size_t frames);
  // LUFS; minus infinity when no block passed the gates. "loudness meter: loudness query:
  // <reason>".
  Result<double> integrated() const;
  // Linear; the larger of the channel's true peak and its sample peak. "loudness meter: true
  // peak query: <reason>".
  Result<double> true_peak(uint32_t channel) const;
  // The largest true peak over the channels, starting from 0.
  Result<double> max_true_peak() const;
  // The largest true peak over the channels of the frames of the last `add` alone.
  Result<double> last_true_peak() const;

 private:
  struct Handle;
  Ebur128Meter(std::unique_ptr<Handle> h, uint32_t channels);
  std::unique_ptr<Handle> h_;
  uint32_t channels_ = 0;
};

// ---- Export limiter ----

// The ceiling of the export limiter and of the export's true-peak guard: -1 dBFS.
inline constexpr double kMinusOneDbfs = 0.8912509381337456;

struct ExportLimiter {
  float ceiling = 0.8912509f;
  float envelope = 0.0f;
  float attack = 0.0f;   // 1 ms
  float release = 0.0f;  // 80 ms
};

ExportLimiter new_export_limiter(uint32_t rate);
// Limits the first 2 floor(n / 2) samples of an interleaved stereo block in place; the envelope
// carries over to the next block. Never allocates.
void export_limiter_process(ExportLimiter& state, float* samples, size_t n) noexcept;

// ---- Look-ahead limiter on true peaks ----

// A limiter for a stream of interleaved stereo chunks that keeps its true peak (found eight
// times oversampled, the peaks between samples included) under `ceiling` (linear): the gain
// falls smoothly over the look-ahead before a peak and recovers with the release; no sample is
// clamped. Its output runs `latency()` frames behind its input: `process` answers how many
// frames it wrote (fewer than it took until the latency is filled), `flush` writes the last
// ones. Memory is fixed when it is made; `process` and `flush` never allocate.
class LookaheadLimiter {
 public:
  static constexpr size_t kHalfTaps = 64;
  static constexpr size_t kPhases = 7;
  static constexpr size_t kReadings = 2;  // interpolators whose larger reading counts
  // Each interpolator's phases padded to a vector's width (lane 7 of each is zero).
  static constexpr size_t kLanes = 8 * kReadings;
  static constexpr double kLookaheadSec = 0.002;

  LookaheadLimiter(uint32_t rate, double ceiling, float release_sec = 0.1f);

  size_t latency() const { return latency_; }
  double ceiling() const { return ceiling_; }
  // `out` has room for `frames` frames.
  size_t process(const float* in, size_t frames, float* out) noexcept;
  // `out` has room for `latency()` frames.
  size_t flush(float* out) noexcept;
  // The smallest gain so far (1: the limiter never acted).
  float smallest_gain() const { return smallest_; }

 private:
  struct Need {
    uint64_t index = 0;
    float need = 1.0f;
  };
  bool push(float l, float r, float* out) noexcept;
  float stretch_peak(size_t start) const noexcept;

  float ceiling_;
  float release_ = 0.0f;
  size_t window_ = 0;
  size_t hold_ = 0;
  size_t latency_ = 0;
  // Per tap, the coefficients of every phase side by side, so that all phases of a stretch are
  // computed in one pass over its frames.
  std::array<std::array<float, kLanes>, 2 * kHalfTaps> coef_{};
  std::array<std::vector<float>, 2> hist_;
  size_t hist_mask_ = 0;
  std::vector<float> delay_;
  size_t delay_mask_ = 0;
  std::vector<Need> queue_;
  size_t queue_mask_ = 0;
  uint64_t queue_head_ = 0, queue_tail_ = 0;
  std::vector<float> box_;
  double box_sum_ = 0.0;
  std::array<float, 3> stretches_{};  // the peaks of the last three stretches, newest first
  float gain_ = 1.0f;
  float smallest_ = 1.0f;
  uint64_t fed_ = 0;
};

// ---- Level measures ----

// The true peak of `frames` interleaved frames, linear, as the EBU R 128 meter reads it
// (libebur128's true-peak mode: ITU-R BS.1770 four times oversampled, the sample peak included);
// 0 when rate is 0; the meter's error when it cannot measure (a rate or channel count it does
// not take), never a reading of silence. A long buffer is read in pieces on up to `threads`
// threads (0: a few), each piece led in by the frames before it, so that the reading is the
// one a single meter gives over the whole buffer.
Result<double> meter_true_peak(const float* samples, size_t frames, uint32_t channels, uint32_t rate,
                               size_t threads = 0);

// True peak of n interleaved samples of `channels` channels in dBTP (`meter_true_peak`): -70
// when n or rate is 0; -180 for digital silence; the meter's error when it cannot measure.
Result<float> true_peak_db(const float* samples, size_t n, uint32_t channels, uint32_t rate);

// RMS level in dB of frames [first, end) of one band (a 12 dB/octave high-pass at lo and
// low-pass at hi over the mean of the channels); -180 for an empty range.
float band_level_db(std::span<const float> samples, uint32_t channels, size_t first, size_t end,
                    uint32_t rate, float lo_hz, float hi_hz);

// ---- True-peak limiter ----

inline constexpr size_t kLimitBlockFrames = 1048576;

inline constexpr float kLimitReleaseSec = 0.12f;

// Brings the interleaved buffer under 10^(ceiling_dbtp / 20) in place, with 1.5 ms look-ahead
// at four times the rate, a release of `release_sec` (120 ms unless told) and a hold of 8
// frames. `progress` receives one point per block (99 after the last). Nothing happens when rate
// is 0 or there is no whole frame. `block_frames` only changes how much is held at once, never
// the result.
void true_peak_limit(std::span<float> buffer, uint32_t channels, uint32_t rate, float ceiling_dbtp,
                     const std::function<void(float)>& progress,
                     size_t block_frames = kLimitBlockFrames,
                     float release_sec = kLimitReleaseSec);

// Measures the buffer's true peak (`meter_true_peak`) and scales the whole buffer down when it is
// above the ceiling. Answers the true peak after the trim in dBTP (-180 for silence, -70 when
// there was nothing to measure), or the meter's error (the buffer is then left as it was).
Result<double> true_peak_trim(std::span<float> buffer, uint32_t channels, uint32_t rate,
                      float ceiling_dbtp);
// The trim for a buffer whose true peak `tp` (linear, as the meter read it) is known; answers
// the true peak after it in dBTP.
double trim_to_ceiling(std::span<float> buffer, double tp, float ceiling_dbtp);

}  // namespace morvane::tp_limiter
