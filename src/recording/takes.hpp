// Finished takes: the channel test that drops silent inputs, and the WAV writer of takes
// (RF64 past the 4 GiB reach of a RIFF file).
#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <vector>

#include "app/result.hpp"
#include "media/result_writers.hpp"

namespace morvane::recording {

// A finished take that has not become a source: interleaved samples, channel 0 first.
struct HeldTake {
  std::vector<float> samples;
  uint32_t channels = 1;
  uint32_t sample_rate = 48000;
};

// About -70 dBFS: a channel quieter than this carried no signal.
inline constexpr float kSilentChannelPeak = 0.0003162f;

// Drops a trailing incomplete frame, then keeps only the channels whose peak is at least
// kSilentChannelPeak and 1 % of the loudest channel; when none or all qualify, every channel
// stays. NaN samples are ignored.
void drop_silent_channels(HeldTake& take);

using media::kRiffLimit;

// Writes the take as a 32-bit float WAV file through the shared result writer: a RIFF file when
// it fits (`riff_limit` bytes after the RIFF header), else RF64 with a ds64 chunk. On
// failure logs "[morvane] could not write <path>: <reason>", removes the partial file and
// answers "err.audioNotSaved".
Status write_take_file(const std::filesystem::path& path, std::span<const float> samples,
                       uint16_t channels, uint32_t sample_rate,
                       uint64_t riff_limit = kRiffLimit);

}  // namespace morvane::recording
