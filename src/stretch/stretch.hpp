// Time-stretch without a change of pitch: waveform-similarity overlap-add.
//
// Windowed segments of the input are taken at the rate of the stretch and laid down at a fixed
// output hop Hs. The time map takes output time y to input time y / ratio; a segment's nominal
// start puts its centre on that map. Each segment is chosen within ±Δ of its nominal position so
// that it continues the previously placed segment as closely as possible (normalised
// cross-correlation of the channel mean, a coarse search every 4 samples on every 8th sample, then
// a fine search around the winner on every 4th, with a small penalty for distance). Attacks (a
// 6 dB rise of power within a few milliseconds) keep their time on the map exactly: the segments
// whose output span holds an attack's mapped time are pinned to put it there, and the segments
// around them may not carry it, so a kick neither moves nor sounds twice. Near the end of the
// region the search window slides down to end at the last whole segment, keeping its width, while
// the template stays the continuation of the last placed segment; so the end is built like the
// rest, from segments in phase, and keeps its level. Regions shorter than 256 frames are resampled
// by repeating or dropping whole frames instead.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "app/result.hpp"

namespace morvane {
class CommandTable;
}

namespace morvane::stretch {

// The constants of one stretch.
struct StretchParams {
  uint64_t segment = 0;  // N: 2048 above 44099 Hz, else 1024, never more than the region
  uint64_t hop_out = 0;  // Hs = floor(N / 4)
  double hop_in = 0.0;   // Ha = Hs / ratio
  uint64_t radius = 0;   // Δ: 96 below 11520 Hz, else min(floor(R / 120), floor(N / 2))
};

// `ratio` is the clamped one.
StretchParams stretch_params(uint32_t rate, uint64_t region_frames, double ratio);

inline constexpr const char* kEmptyWindow = "empty stretch window";

// The region [off, off + dur) seconds of the interleaved samples, stretched by `ratio` (clamped to
// 0.5..2; within 5e-5 of 1 the region comes back unchanged). The result has round(r · n) frames
// (at least 1). Fails with kEmptyWindow when the region is empty or past the end, and with
// `media::check_memory`'s error before allocating when the memory available is short.
Result<std::vector<float>> stretch_region(std::span<const float> interleaved, uint64_t channels,
                                          uint32_t rate, double off, double dur, double ratio);

// `stretch_audio`.
void register_commands(CommandTable& table);

}  // namespace morvane::stretch
