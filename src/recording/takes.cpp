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

namespace {

// RF64 (EBU Tech 3306): "RF64" and "data" carry 0xFFFFFFFF, the real sizes are in ds64.
Status write_rf64(const fs::path& path, std::span<const float> samples, uint16_t channels,
                  uint32_t sample_rate) {
  if (channels == 0) return err("channel count is zero");
  if (path.has_parent_path()) MV_TRY_STATUS(create_dirs(path.parent_path()));
  const uint64_t data_bytes = uint64_t{samples.size()} * 4;
  const uint64_t frames = samples.size() / channels;
  constexpr size_t kHeader = 12 + (8 + 28) + (8 + 18) + (8 + 4) + 8;
  unsigned char h[kHeader];
  unsigned char* p = h;
  media::put_tag(p, "RF64");
  media::put_le32(p, 0xFFFFFFFFu);
  media::put_tag(p, "WAVE");
  media::put_tag(p, "ds64");
  media::put_le32(p, 28);
  media::put_le64(p, data_bytes + kHeader - 8);  // RIFF size
  media::put_le64(p, data_bytes);
  media::put_le64(p, frames);  // sample count (frames) of the fact chunk
  media::put_le32(p, 0);       // no table entries
  media::put_float_format(p, channels, sample_rate);
  media::put_tag(p, "fact");
  media::put_le32(p, 4);
  media::put_le32(p, 0xFFFFFFFFu);
  media::put_tag(p, "data");
  media::put_le32(p, 0xFFFFFFFFu);
  return media::write_header_and_samples(path, h, samples);
}

}  // namespace

Status write_take_file(const fs::path& path, std::span<const float> samples, uint16_t channels,
                       uint32_t sample_rate, uint64_t riff_limit) {
  // The shared writer's header is 58 bytes, 50 of them counted in the RIFF size.
  const uint64_t riff_size = uint64_t{samples.size()} * 4 + 50;
  if (riff_size <= riff_limit)
    return media::write_result_audio(path, samples, channels, sample_rate);
  Status s = write_rf64(path, samples, channels, sample_rate);
  if (s) return s;
  std::fprintf(stderr, "[morvane] could not write %s: %s\n", path.c_str(), s.error().c_str());
  ::unlink(path.c_str());
  return err(media::kAudioNotSaved);
}

}  // namespace morvane::recording
