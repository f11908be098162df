// Integrated loudness (EBU R 128) of a source range.
#pragma once

#include <cstdint>
#include <optional>
#include <span>

#include "media/source.hpp"

namespace morvane::media {

// -70 when nothing can be measured (empty range, rate 0, meter refused); nullopt when the range
// was measured but no 400 ms block passed the gates; else the loudness in LUFS.
std::optional<float> clip_loudness(const Source& s, double off, double dur);

// The same measure of a whole interleaved buffer (`channels` taken as at least 1). One channel
// is measured as dual mono, as it plays on both sides of the mix.
std::optional<float> buffer_loudness(std::span<const float> interleaved, uint64_t channels,
                                     uint32_t sample_rate);

}  // namespace morvane::media
