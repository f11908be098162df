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

void put16(unsigned char*& p, uint16_t v) {
  for (int i = 0; i < 2; ++i) *p++ = static_cast<unsigned char>(v >> (8 * i));
}
void put32(unsigned char*& p, uint32_t v) {
  for (int i = 0; i < 4; ++i) *p++ = static_cast<unsigned char>(v >> (8 * i));
}
void put64(unsigned char*& p, uint64_t v) {
  for (int i = 0; i < 8; ++i) *p++ = static_cast<unsigned char>(v >> (8 * i));
}
void tag(unsigned char*& p, const char* t) {
  std::memcpy(p, t, 4);
  p += 4;
}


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
  tag(p, "RF64");
  put32(p, 0xFFFFFFFFu);
  tag(p, "WAVE");
  tag(p, "ds64");
  put32(p, 28);
  put64(p, data_bytes + kHeader - 8);  // RIFF size
  put64(p, data_bytes);
  put64(p, frames);  // sample count (frames) of the fact chunk
  put32(p, 0);       // no table entries
  tag(p, "fmt ");
  put32(p, 18);
  put16(p, 3);  // IEEE float
  put16(p, channels);
  put32(p, sample_rate);
  put32(p, sample_rate * 4u * channels);
  put16(p, static_cast<uint16_t>(4u * channels));
  put16(p, 32);
  put16(p, 0);
  tag(p, "fact");
  put32(p, 4);
  put32(p, 0xFFFFFFFFu);
  tag(p, "data");
  put32(p, 0xFFFFFFFFu);
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0666);
  if (fd < 0) return err(os_error_text(errno));
  Status s = media::write_all(fd, h, sizeof h);
  if (s) s = media::write_all(fd, samples.data(), data_bytes);
  if (s && ::fsync(fd) != 0 && errno != EINVAL) s = err(os_error_text(errno));
  if (::close(fd) != 0 && s) s = err(os_error_text(errno));
  return s;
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
