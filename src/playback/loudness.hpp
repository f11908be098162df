// The live loudness meter of the output: EBU R 128 integrated loudness from a histogram of block
// energies (so its memory stays bounded), and the short-term loudness of the last 3 s, refreshed
// every 100 ms at a constant cost per read.
#pragma once

#include <cstdint>
#include <memory>

#include "engine/engine_shared.hpp"

namespace morvane::playback {

// A stereo meter at `rate` Hz; null when the library cannot create one.
std::unique_ptr<engine::LoudnessMeter> make_loudness_meter(uint32_t rate);

}  // namespace morvane::playback
