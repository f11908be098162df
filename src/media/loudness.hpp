// Integrated loudness (EBU R 128) of a source range.
#pragma once

#include <optional>

#include "media/source.hpp"

namespace morvane::media {

// -70 when nothing can be measured (empty range, rate 0, meter refused); nullopt when the range
// was measured but no 400 ms block passed the gates; else the loudness in LUFS.
std::optional<float> clip_loudness(const Source& s, double off, double dur);

}  // namespace morvane::media
