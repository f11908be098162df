// Turning new audio into a registered source. Every maker of audio (stereo split, recorded
// takes, mastering, repair, enhancement, time-stretch) ends the same way:
//
//   1. id = new_source_id()
//   2. create sources_dir() (what a failure means is the caller's choice)
//   3. path = unique_output_path(sources folder, "<prefix>-", id)
//   4. write_result_audio(path, samples, channels, rate)    -> "err.audioNotSaved" on failure
//   5. compute_peak_overview(samples, channels)
//   6. write_pcm_scratch(samples, channels, rate, frames)   (a take keeps its samples in memory)
//   7. registry.register_source(id, source), answer the SourceInfo
//
// `publish_result_source` runs that whole sequence; the pieces are public for callers that
// need to vary a step. None of these routines holds a lock; they may run on any worker thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "app/result.hpp"
#include "media/source.hpp"

namespace morvane::media {

inline constexpr size_t kPeakBuckets = 8000;

// The waveform overview of a source: 8000 buckets whatever the source's length.
struct PeakOverview {
  std::vector<float> peaks;    // 8000: largest |sample| over all channels; 0 when empty
  std::vector<float> peaks_l;  // 16000: [min, max] pairs of the first channel; [0, 0] when empty
  std::vector<float> peaks_r;  // 16000 pairs of the second channel, or empty below 2 channels
};

// One pass over interleaved samples. Channels beyond the second count only in `peaks`; NaN
// never wins; non-finite min/max values read 0 afterwards. Never fails.
PeakOverview compute_peak_overview(std::span<const float> samples, uint64_t channels);
// For decoders that fill a stream of `total_frames` frames in pieces: the overview buckets that
// lie in `piece` (interleaved frames from `first_frame` on), computed as compute_peak_overview
// does. A piece starts at a multiple of peak_bucket_frames(total_frames) and ends at a bucket's
// end or at the stream's; `overview` starts as empty_peak_overview.
uint64_t peak_bucket_frames(uint64_t total_frames);
PeakOverview empty_peak_overview(uint64_t channels);
void fold_peak_buckets(PeakOverview& overview, std::span<const float> piece, uint64_t channels,
                       uint64_t total_frames, uint64_t first_frame);
// The same overview, its buckets shared out among `threads` threads.
PeakOverview compute_peak_overview(std::span<const float> samples, uint64_t channels,
                                   unsigned threads);

// "<prefix><stem>.wav" in `dir` when nothing is there, else "<prefix><stem>-N.wav" for the
// first free N in 2..9999, else the nanoseconds since 1970 as N (not tested). Never fails.
std::filesystem::path unique_output_path(const std::filesystem::path& dir,
                                         std::string_view prefix, std::string_view stem);

// A RIFF WAV's sizes are 32-bit; a file whose RIFF size would exceed that is written as RF64.
inline constexpr uint64_t kRiffLimit = 0xFFFFFFFFull;

// Writes a 32-bit IEEE float WAV file, creating missing parent folders: a RIFF file when its
// RIFF size fits `riff_limit` bytes, else RF64 (EBU Tech 3306) with a ds64 chunk. On any failure
// logs "[morvane] could not write <path>: <reason>", removes the partial file and answers
// "err.audioNotSaved".
Status write_result_audio(const std::filesystem::path& path, std::span<const float> samples,
                          uint16_t channels, uint32_t sample_rate,
                          uint64_t riff_limit = kRiffLimit);

inline constexpr const char* kAudioNotSaved = "err.audioNotSaved";

// Little-endian fields of audio file headers; each moves `p` past what it wrote.
inline void put_le16(unsigned char*& p, uint16_t v) {
  for (int i = 0; i < 2; ++i) *p++ = static_cast<unsigned char>(v >> (8 * i));
}
inline void put_le32(unsigned char*& p, uint32_t v) {
  for (int i = 0; i < 4; ++i) *p++ = static_cast<unsigned char>(v >> (8 * i));
}
inline void put_le64(unsigned char*& p, uint64_t v) {
  for (int i = 0; i < 8; ++i) *p++ = static_cast<unsigned char>(v >> (8 * i));
}
inline void put_tag(unsigned char*& p, const char* tag) {
  for (int i = 0; i < 4; ++i) *p++ = static_cast<unsigned char>(tag[i]);
}

// The "fmt " chunk of 32-bit IEEE float samples (18 bytes of body, no extension).
inline void put_float_format(unsigned char*& p, uint16_t channels, uint32_t sample_rate) {
  put_tag(p, "fmt ");
  put_le32(p, 18);
  put_le16(p, 3);  // IEEE float
  put_le16(p, channels);
  put_le32(p, sample_rate);
  put_le32(p, sample_rate * 4u * channels);
  put_le16(p, static_cast<uint16_t>(4u * channels));
  put_le16(p, 32);
  put_le16(p, 0);
}

// Creates `path` (never through a link), writes `header` and then the samples as they are in
// memory, syncs and closes it: the common end of the float WAV and RF64 writers. Creates no
// folders and removes nothing on failure.
Status write_header_and_samples(const std::filesystem::path& path,
                                std::span<const unsigned char> header,
                                std::span<const float> samples);

// True for the names `unique_output_path` gives the sources folder's files: a lower-case prefix
// of words each followed by "-" ("rec-", "split-left-", "ai-"), the source id "src-<n>-<n>", an
// optional "-<n>" and ".wav". The media clean-up deletes nothing else.
bool is_result_file_name(std::string_view name);

// A source over a copy of `samples`: memory-mapped from a new private PCM file when one can be
// written and mapped, else owned in memory. Never fails.
SourcePtr write_pcm_scratch(std::span<const float> samples, uint64_t channels,
                            uint32_t sample_rate, uint64_t frames);
// The same, keeping `samples` themselves (no copy) when they stay in memory.
SourcePtr write_pcm_scratch(std::vector<float>&& samples, uint64_t channels, uint32_t sample_rate,
                            uint64_t frames);

// The path text of a SourceInfo: bytes that are not valid UTF-8 become U+FFFD.
std::string path_text(const std::filesystem::path& path);

// Fills a SourceInfo from a registered source and its overview.
SourceInfo make_source_info(std::string id, std::string path, const Source& source,
                            PeakOverview overview);

// Steps 1 to 7 above for `samples` with `prefix` ("split-left-", "fix-", ...). The sources
// folder is created when missing; a failure there shows up as the write's "err.audioNotSaved".
// Answers kRegistryUnavailable when the registry cannot take the source.
Result<SourceInfo> publish_result_source(SourceRegistry& registry, std::string_view prefix,
                                         std::span<const float> samples, uint16_t channels,
                                         uint32_t sample_rate);

}  // namespace morvane::media
