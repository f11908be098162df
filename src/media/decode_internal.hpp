// Shared pieces of the two decoders: where samples go and how progress is reported.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "app/jobs.hpp"
#include "media/decode.hpp"
#include "media/pcm_scratch.hpp"
#include "media/peak_accumulator.hpp"

namespace morvane::media::detail {

// The destination of decoded samples: a PCM scratch writer with the streaming peaks, or a
// vector in memory.
class SampleSink {
 public:
  explicit SampleSink(PcmScratchWriter* writer) : writer_(writer) {}
  explicit SampleSink(std::vector<float>* memory) : memory_(memory) {}

  // Whole interleaved frames of `channels` channels (always the same count for one stream).
  // False once a scratch write has failed; decoding should stop.
  bool push(std::span<const float> samples, uint64_t channels) {
    if (memory_) {
      memory_->insert(memory_->end(), samples.begin(), samples.end());
      return true;
    }
    if (failure_) return false;
    Status s = writer_->push(samples);
    if (!s) {
      failure_ = s.error();
      return false;
    }
    if (!peaks_) peaks_.emplace(channels);
    peaks_->push(samples);
    return true;
  }
  const std::optional<std::string>& failure() const { return failure_; }
  const std::optional<PeakAccumulator>& peaks() const { return peaks_; }

 private:
  PcmScratchWriter* writer_ = nullptr;
  std::vector<float>* memory_ = nullptr;
  std::optional<PeakAccumulator> peaks_;
  std::optional<std::string> failure_;
};

struct StreamInfo {
  uint64_t channels = 1;
  uint32_t sample_rate = 0;
  uint64_t samples = 0;  // pushed to the sink
};

inline void report(const DecodeControl& c, float progress) {
  if (c.channel) (void)emit_progress(*c.channel, progress, "decode");
}
inline bool cancelled(const DecodeControl& c) { return is_job_cancelled(c.cancelled, c.job_id); }

// Opens an existing regular file for reading without ever blocking on a FIFO or device; the
// error is the bare reason, which each decoder prefixes with its own text.
Result<int> open_audio_file(const std::string& path);

// A file's stream parameters from its headers alone. `frames` is the declared length after
// gapless trimming; nullopt when the container declares none.
struct ProbeInfo {
  uint64_t channels = 1;
  uint32_t sample_rate = 1;
  std::optional<uint64_t> frames;
};

Result<ProbeInfo> probe_flac_stream(const std::string& path);
Result<ProbeInfo> probe_general_stream(const std::string& path);

Result<StreamInfo> decode_flac_stream(const std::string& path, SampleSink& sink,
                                      const DecodeControl& control);
Result<StreamInfo> decode_general_stream(const std::string& path, const std::string& extension,
                                         SampleSink& sink, const DecodeControl& control);

}  // namespace morvane::media::detail
