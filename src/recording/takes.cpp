#include "recording/takes.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "app/folders.hpp"
#include "media/pcm_scratch.hpp"
#include "media/result_writers.hpp"

namespace morvane::recording {
namespace fs = std::filesystem;

void drop_silent_channels(HeldTake& take) {
  const size_t c = std::max<uint32_t>(take.channels, 1);
  const size_t frames = take.samples.size() / c;
  take.samples.resize(frames * c);
  take.channels = static_cast<uint32_t>(c);
  if (c == 1) return;
  std::vector<float> peak(c, 0.0f);
  for (size_t f = 0; f < frames; ++f)
    for (size_t k = 0; k < c; ++k) {
      const float v = std::fabs(take.samples[f * c + k]);
      if (v > peak[k]) peak[k] = v;  // NaN compares false and never wins
    }
  const float loudest = *std::max_element(peak.begin(), peak.end());
  std::vector<size_t> kept;
  for (size_t k = 0; k < c; ++k)
    if (peak[k] >= kSilentChannelPeak && peak[k] >= 0.01f * loudest) kept.push_back(k);
  if (kept.empty() || kept.size() == c) return;
  const size_t m = kept.size();
  float* s = take.samples.data();
  for (size_t f = 0; f < frames; ++f)
    for (size_t j = 0; j < m; ++j) s[f * m + j] = s[f * c + kept[j]];
  take.samples.resize(frames * m);
  take.samples.shrink_to_fit();
  take.channels = static_cast<uint32_t>(m);
}

Status write_take_file(const fs::path& path, std::span<const float> samples, uint16_t channels,
                       uint32_t sample_rate, uint64_t riff_limit) {
  return media::write_result_audio(path, samples, channels, sample_rate, riff_limit);
}

}  // namespace morvane::recording
