// The live loudness meter of the output: EBU R 128 (momentary, short-term, integrated from a
// histogram of block energies, so its memory stays bounded).
#pragma once

#include <cstdint>
#include <memory>

#include "engine/engine_shared.hpp"

namespace morvane::playback {

// A stereo meter at `rate` Hz; null when the library cannot create one.
std::unique_ptr<engine::LoudnessMeter> make_loudness_meter(uint32_t rate);

}  // namespace morvane::playback
