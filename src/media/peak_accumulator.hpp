// The overview peaks of a stream whose length is known only at its end, in the same pass that
// writes it out. Frames are folded into a fixed number of power-of-two sized micro buckets that
// double in size whenever they run out; at the end the micro buckets are merged into the 8000
// overview buckets, and only the frames of micro buckets cut by an overview bucket boundary are
// read again from the stored samples. The result equals compute_peak_overview over the stored
// samples, and the memory used does not depend on the stream's length.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "media/result_writers.hpp"

namespace morvane::media {

class PeakAccumulator {
 public:
  // `channels` below 1 counts as 1. `micro_buckets` must be a power of two (tests use small ones).
  explicit PeakAccumulator(uint64_t channels, size_t micro_buckets = size_t{1} << 17);

  // Whole interleaved frames; a trailing partial frame is ignored.
  void push(std::span<const float> samples);
  uint64_t frames() const { return frames_; }

  // The overview of everything pushed. `stored` is the same samples as pushed, read only where a
  // micro bucket straddles an overview boundary.
  PeakOverview finish(std::span<const float> stored) const;

 private:
  struct Micro {
    float peak, lmin, lmax, rmin, rmax;
  };
  void compact();
  uint64_t channels_;
  size_t capacity_;
  unsigned shift_ = 0;  // micro bucket size is 1 << shift_ frames
  uint64_t frames_ = 0;
  std::vector<Micro> micro_;
};

}  // namespace morvane::media
