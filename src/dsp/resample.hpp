// Mono mix-down and the shared band-limited sample-rate converter (libsoxr, very high quality:
// passband flat to 0.913 of the lower Nyquist frequency, images and aliases below -170 dB). Job
// threads only; never called from the real-time path.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace morvane::dsp {

// The mean of each frame's channels of interleaved samples (32-bit sums in channel order).
// channels 0 or 1: a copy of the input. An incomplete last frame is ignored.
std::vector<float> mix_to_mono(std::span<const float> interleaved, uint32_t channels);

// Converts one channel from in_rate to out_rate. Empty input: empty. in_rate 0 or equal rates:
// an exact copy. Otherwise round(out_rate / in_rate x len) samples, the first aligned with the
// input's first sample (the converter's delay is taken out).
std::vector<float> resample(std::span<const float> input, uint32_t in_rate, uint32_t out_rate);

// The number of frames a conversion of `frames` answers: round(out_rate / in_rate x frames).
uint64_t converted_frames(uint64_t frames, uint32_t in_rate, uint32_t out_rate);

// Converts interleaved audio piece by piece, for inputs too long to hold twice. The output is
// aligned as `resample`'s and, once `finish` was called, holds exactly `converted_frames` of
// all the frames fed.
class RateConverter {
 public:
  // `threads` above 1 lets the converter work on several channels at once.
  RateConverter(uint32_t channels, uint32_t in_rate, uint32_t out_rate, unsigned threads = 1);
  ~RateConverter();
  RateConverter(const RateConverter&) = delete;
  RateConverter& operator=(const RateConverter&) = delete;

  // False when the converter could not be made (a rate or the channel count is 0).
  bool ok() const { return soxr_ != nullptr; }
  // Feeds whole frames and appends the frames that came out to `out`. False on a converter
  // failure (nothing more comes out then).
  bool push(std::span<const float> interleaved, std::vector<float>& out);
  // Drains the converter and appends the last frames, padded or cut so that the whole output
  // has the length `converted_frames` gives.
  bool finish(std::vector<float>& out);

 private:
  bool drain(const float* in, size_t frames, std::vector<float>& out);
  void* soxr_ = nullptr;
  uint32_t channels_ = 0;
  uint32_t in_rate_ = 0;
  uint32_t out_rate_ = 0;
  uint64_t fed_ = 0;     // frames fed
  uint64_t given_ = 0;   // frames handed out
};

}  // namespace morvane::dsp
