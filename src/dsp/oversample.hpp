// Four-times oversampling for true-peak work: a short windowed-sinc kernel at the ratio 4
// (32 taps, Blackman window, cut-off at 0.95 of the input's Nyquist frequency) split into its four fixed
// phases, each normalised to a unit sum, and run in 32-bit floats `kStep` frames at a time.
//
// Every output is the same sum in the same order wherever it falls in a call, so a signal cut
// into pieces with enough context on both sides (`kReachBefore` / `kReachAfter` frames) gives
// the very same values as one call over the whole. Job threads; `process` never allocates.
#pragma once

#include <array>
#include <cstddef>
#include <span>
#include <vector>

namespace morvane::dsp {

class Oversampler4 {
 public:
  static constexpr size_t kTaps = 32;
  // Output i (all four phases) reads input frames i - kReachBefore ... i + kReachAfter.
  static constexpr size_t kReachBefore = 15;
  static constexpr size_t kReachAfter = 16;
  // Frames per step: reads run on to the next multiple of it.
  static constexpr size_t kStep = 8;

  Oversampler4();

  // Phase p of frame i (the value at input position i + p / 4) goes to phases[p][i] for i in
  // [0, n). `x` must be readable from x - kReachBefore to x + round_up(n, kStep) + kReachAfter;
  // the values there are the neighbours. Never allocates.
  void process(const float* x, size_t n, const std::array<float*, 4>& phases) const noexcept;

  // The largest magnitude of the four phases of frames [0, n), with the same reads as `process`
  // (and the same values). Never allocates.
  float peak(const float* x, size_t n) const noexcept;

  const std::array<std::array<float, kTaps>, 4>& coefficients() const { return coef_; }

 private:
  std::array<std::array<float, kTaps>, 4> coef_{};
};

// One channel oversampled four times with silence outside it, in time order (4 n values, the
// first at the input's first sample). Allocates its result.
std::vector<float> oversample4(std::span<const float> input);

}  // namespace morvane::dsp
