/*
 * Turns interleaved float samples into a WAV file and a playable source, and joins both steps in
 * one publishing sequence. Publishing picks a free name, writes the WAV, computes the waveform
 * overview, places a second copy of the samples in a mapped PCM file or else in memory, and
 * registers the source last. Both WAV forms build a fixed-size header on the stack and pass it
 * with the raw samples to one routine that writes and syncs them. Since the file is written before
 * registration, audio that could not be saved never reaches the registry.
 */
#include "media/result_writers.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <chrono>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <regex>

#include "app/folders.hpp"
#include "app/utf8.hpp"
#include "media/pcm_scratch.hpp"

namespace fs = std::filesystem;

namespace morvane::media {
namespace {

static_assert(std::endian::native == std::endian::little,
              "WAV and PCM files are written straight from little-endian memory");

// Any lstat failure reads as free, not just a missing entry; the later open then reports the real
// problem.
bool taken(const fs::path& p) {
  struct stat st;
  // A dangling link counts as taken: the writer would refuse to follow it.
  return ::lstat(p.c_str(), &st) == 0;
}

// 12 + 26 + 12 + 8 bytes. The put_ calls in write_wav must add up to exactly this, as the whole
// array is written.
constexpr size_t kWavHeaderBytes = 58;  // RIFF + fmt (18) + fact + data headers

// RF64 (EBU Tech 3306): "RF64" and "data" carry 0xFFFFFFFF, the real sizes are in ds64.
Status write_rf64(const fs::path& path, std::span<const float> samples, uint16_t channels,
                  uint32_t sample_rate) {
  if (channels == 0) return err("channel count is zero");
  if (path.has_parent_path()) MV_TRY_STATUS(create_dirs(path.parent_path()));
  const uint64_t data_bytes = uint64_t{samples.size()} * 4;
  const uint64_t frames = samples.size() / channels;
  // 94 bytes: the RIFF layout's 58 plus 36 for ds64, whose body is three 64-bit sizes and a 32-bit
  // table length (28).
  constexpr size_t kHeader = 12 + (8 + 28) + (8 + 18) + (8 + 4) + 8;
  unsigned char h[kHeader];
  unsigned char* p = h;
  put_tag(p, "RF64");
  put_le32(p, 0xFFFFFFFFu);
  put_tag(p, "WAVE");
  put_tag(p, "ds64");
  put_le32(p, 28);
  // A RIFF size leaves out the tag and the size field themselves, hence the 8 taken off: data
  // bytes + 86 here.
  put_le64(p, data_bytes + kHeader - 8);  // RIFF size
  put_le64(p, data_bytes);
  put_le64(p, frames);  // sample count (frames) of the fact chunk
  put_le32(p, 0);       // no table entries
  put_float_format(p, channels, sample_rate);
  put_tag(p, "fact");
  put_le32(p, 4);
  put_le32(p, 0xFFFFFFFFu);
  put_tag(p, "data");
  put_le32(p, 0xFFFFFFFFu);
  return write_header_and_samples(path, h, samples);
}

Status write_wav(const fs::path& path, std::span<const float> samples, uint16_t channels,
                 uint32_t sample_rate, uint64_t riff_limit) {
  if (channels == 0) return err("channel count is zero");
  const uint64_t data_bytes = uint64_t{samples.size()} * 4;
  // The RIFF size is the data bytes + 50. With a limit of 100, 12 samples (98) stay RIFF and 13
  // (102) become RF64. Capping the limit at UINT32_MAX keeps the 32-bit casts below from
  // truncating, even if a caller passes more.
  if (data_bytes + kWavHeaderBytes - 8 > std::min<uint64_t>(riff_limit, UINT32_MAX))
    return write_rf64(path, samples, channels, sample_rate);
  if (path.has_parent_path()) MV_TRY_STATUS(create_dirs(path.parent_path()));

  unsigned char h[kWavHeaderBytes];
  unsigned char* p = h;
  put_tag(p, "RIFF");
  put_le32(p, static_cast<uint32_t>(data_bytes + kWavHeaderBytes - 8));
  put_tag(p, "WAVE");
  put_float_format(p, channels, sample_rate);
  put_tag(p, "fact");
  put_le32(p, 4);
  // Counts frames, not samples: 96000 stereo samples give 48000.
  put_le32(p, static_cast<uint32_t>(samples.size() / channels));
  put_tag(p, "data");
  put_le32(p, static_cast<uint32_t>(data_bytes));
  return write_header_and_samples(path, h, samples);
}

}  // namespace

Status write_header_and_samples(const fs::path& path, std::span<const unsigned char> header,
                                std::span<const float> samples) {
  // O_NOFOLLOW makes the open fail when the last path component is a link; an existing regular
  // file is emptied and overwritten.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0666);
  if (fd < 0) return err(os_error_text(errno));
  Status s = write_all(fd, header.data(), header.size());
  if (s) s = write_all(fd, samples.data(), samples.size() * sizeof(float));
  // EINVAL means the target cannot be synced at all, which is not a failed write.
  if (s && ::fsync(fd) != 0 && errno != EINVAL) s = err(os_error_text(errno));
  // Closes in every case, but a close error counts only if nothing failed before, so the first
  // cause is the one reported.
  if (::close(fd) != 0 && s) s = err(os_error_text(errno));
  return s;
}

std::string path_text(const fs::path& path) { return lossy_utf8(path.native()); }

// With "fix-" and "src-1-2" the tries are fix-src-1-2.wav, then fix-src-1-2-2.wav,
// fix-src-1-2-3.wav and so on. is_result_file_name must keep accepting whatever form is built
// here.
fs::path unique_output_path(const fs::path& dir, std::string_view prefix, std::string_view stem) {
  std::string base = std::string(prefix) + std::string(stem);
  fs::path first = dir / (base + ".wav");
  if (!taken(first)) return first;
  for (int n = 2; n <= 9999; ++n) {
    fs::path p = dir / (base + "-" + std::to_string(n) + ".wav");
    if (!taken(p)) return p;
  }
  auto since = std::chrono::system_clock::now().time_since_epoch();
  long long ns = std::chrono::duration_cast<std::chrono::nanoseconds>(since).count();
  // A clock set before 1970 gives 0, as a minus sign would add a second dash that the name pattern
  // rejects.
  return dir / (base + "-" + std::to_string(ns < 0 ? 0 : ns) + ".wav");
}

bool is_result_file_name(std::string_view name) {
  // The whole name must match: "split-left-src-12-3.wav" and "rec-src-12-3-2.wav" do,
  // "Rec-src-12-3.wav" does not because of its capital.
  static const std::regex kName("([a-z0-9]+-)*src-[0-9]+-[0-9]+(-[0-9]+)?\\.wav");
  return std::regex_match(name.begin(), name.end(), kName);
}

Status write_result_audio(const fs::path& path, std::span<const float> samples,
                          uint16_t channels, uint32_t sample_rate, uint64_t riff_limit) {
  Status s = write_wav(path, samples, channels, sample_rate, riff_limit);
  if (s) return s;
  std::fprintf(stderr, "[morvane] could not write %s: %s\n", path.c_str(), s.error().c_str());
  ::unlink(path.c_str());
  return err(kAudioNotSaved);
}

namespace {

// The samples in a new mapped PCM file, or null when none can be written and mapped.
SourcePtr mapped_copy(std::span<const float> samples, uint64_t channels, uint32_t sample_rate,
                      uint64_t frames) {
  auto file = create_pcm_file();
  if (file) {
    Status s = write_all(file->fd, samples.data(), samples.size() * sizeof(float));
    if (s) {
      // The samples must be in the file before it is mapped. A mapping outlives its descriptor, so
      // closing right after is fine; success returns before the unlink below.
      auto src = map_pcm_file(file->fd, file->path, channels, frames, sample_rate);
      ::close(file->fd);
      if (src) return *src;
    } else {
      ::close(file->fd);
    }
    ::unlink(file->path.c_str());
  }
  return nullptr;
}

}  // namespace

SourcePtr write_pcm_scratch(std::span<const float> samples, uint64_t channels,
                            uint32_t sample_rate, uint64_t frames) {
  if (SourcePtr mapped = mapped_copy(samples, channels, sample_rate, frames)) return mapped;
  return Source::owned(std::vector<float>(samples.begin(), samples.end()), channels, frames,
                       sample_rate);
}

SourcePtr write_pcm_scratch(std::vector<float>&& samples, uint64_t channels, uint32_t sample_rate,
                            uint64_t frames) {
  // The mapping attempt only views `samples`; they are moved from only when it fails, so on
  // success the caller's vector keeps its contents.
  if (SourcePtr mapped = mapped_copy(samples, channels, sample_rate, frames)) return mapped;
  return Source::owned(std::move(samples), channels, frames, sample_rate);
}

SourceInfo make_source_info(std::string id, std::string path, const Source& source,
                            PeakOverview overview) {
  SourceInfo info;
  info.id = std::move(id);
  info.path = std::move(path);
  // 96000 frames at 48000 Hz give 2.0 s; the rate must not be zero.
  info.duration_sec =
      static_cast<double>(source.frames()) / static_cast<double>(source.sample_rate());
  info.channels = static_cast<uint32_t>(source.channels());
  info.sample_rate = source.sample_rate();
  info.peaks = std::move(overview.peaks);
  info.peaks_l = std::move(overview.peaks_l);
  info.peaks_r = std::move(overview.peaks_r);
  return info;
}

Result<SourceInfo> publish_result_source(SourceRegistry& registry, std::string_view prefix,
                                         std::span<const float> samples, uint16_t channels,
                                         uint32_t sample_rate) {
  std::string id = new_source_id();
  auto dir = sources_dir();
  if (!dir) {
    std::fprintf(stderr, "[morvane] could not write a %s file: %s\n", std::string(prefix).c_str(),
                 dir.error().c_str());
    return err(kAudioNotSaved);
  }
  (void)create_dirs(*dir);  // the write below reports a folder that cannot be made
  fs::path path = unique_output_path(*dir, prefix, id);
  MV_TRY_STATUS(write_result_audio(path, samples, channels, sample_rate));
  // Zero channels were already refused by the write above; this keeps the divisor non-zero
  // regardless.
  uint64_t c = channels == 0 ? 1 : channels;
  PeakOverview overview = compute_peak_overview(samples, c);
  SourcePtr source = write_pcm_scratch(samples, c, sample_rate, samples.size() / c);
  // Must run before the source is moved into the registry, since it reads *source. `id` is moved
  // from here, so the registration takes info.id.
  SourceInfo info = make_source_info(std::move(id), path_text(path), *source, std::move(overview));
  if (!registry.register_source(info.id, std::move(source))) return err(kRegistryUnavailable);
  return info;
}

}  // namespace morvane::media
