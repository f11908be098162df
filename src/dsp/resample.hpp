// Mono mix-down and the shared windowed-sinc sample-rate converter (2048 phases x 32 taps).
// Both are pure: they allocate their own result and keep no state between calls. Job threads
// only; never called from the real-time path.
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
// input's first sample; near both ends the missing neighbours count as silence.
std::vector<float> resample(std::span<const float> input, uint32_t in_rate, uint32_t out_rate);

}  // namespace morvane::dsp
