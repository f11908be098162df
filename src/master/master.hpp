// The mastering chain and `master_song`.
//
// One control, the strength, turns a finished mix into a master: the buffer is measured (loudness,
// true peak, crest factor, band levels, stereo width), three corrective amounts are derived from
// the band levels (a cut of low-mid mud, a lift of the air band, a de-harsh depth), then a fixed
// 30 Hz high-pass, the mud bell and the air shelf, a split-band de-harsh, a widening that also
// folds the low side to mono, a gentle compressor for peaky material only, a gain toward the
// loudness target and true-peak limiting under the ceiling run in place on the interleaved
// buffer. Channels past the second get the EQ, the gain and the limiter only.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "app/app_state.hpp"
#include "app/command.hpp"
#include "app/result.hpp"

namespace morvane::media {
class Source;
}

namespace morvane::master {

// What the chain measured and did.
struct MasterMeasurements {
  float lufs_before = -70.0f;  // minus infinity for digital silence
  float true_peak_before = -70.0f;
  float crest_db = 0.0f;
  float mud_cut = 0.0f;  // dB, 0 or more
  float mud_hz = 0.0f;
  float deharsh_db = 0.0f;
  float air_lift_db = 0.0f;
  float width = 0.0f;
  // The loudness gain of the rule: the target less the loudness before it, within [-24, +9] dB.
  // The result is made with more where the limiter took loudness back (the rule's range then
  // bounds the loudness change itself).
  float gain_db = 0.0f;
  bool comp_engaged = false;
  // The result as the meter reads it (the measurements before stand in for a buffer without a
  // whole frame).
  float lufs_after = -70.0f;  // minus infinity for digital silence
  float true_peak_after = -70.0f;
};

struct MasterSettings {
  float target_lufs = -14.0f;
  float ceiling_dbtp = -1.0f;
  float strength = 0.7f;  // clamped to [0, 1]
  // The top of the band the destination keeps (an AAC encoder's cut-off), 0 for all of it. The
  // master keeps every band below 0.43 of the rate whatever it is, and aims its loudness halfway
  // between the whole band and what lies below `top_hz`, so that once the encoder has cut the
  // rest the file lands near its target and each band it keeps near the full-band master's.
  float top_hz = 0.0f;
};

// What mastering `samples` samples takes in memory beside its input (`media::job_memory_need`):
// the result when it goes to a new buffer, the unlimited copy kept for the correcting passes when
// no scratch file can hold it, and the working room of the limiter and the meters.
inline constexpr uint64_t kChainWorkingBytes = uint64_t{96} << 20;
uint64_t chain_memory_need(uint64_t samples, bool new_buffer);

// Progress points 5, 20, 45, 58, 70, 80, one per limiter block, then 99. `cancelled` is asked
// every 131072 frames of the per-frame passes and once more before the end; when it answers
// true the chain stops with kCancelled and the buffer is in an unspecified state. A buffer
// without a whole frame is only measured (progress 5 alone).
Result<MasterMeasurements> master_chain(std::span<float> buffer, uint32_t channels, uint32_t rate,
                                        const MasterSettings& settings,
                                        const std::function<void(float)>& progress,
                                        const std::function<bool()>& cancelled);

// The same chain reading `input` and writing `output` (as large as the input; it may be the
// input itself). The input is only read, and every sample of the output is written, so the
// output may start uninitialised; after a cancellation its contents are unspecified.
Result<MasterMeasurements> master_chain(std::span<const float> input, std::span<float> output,
                                        uint32_t channels, uint32_t rate,
                                        const MasterSettings& settings,
                                        const std::function<void(float)>& progress,
                                        const std::function<bool()>& cancelled);

// The report of `master_song`.
struct MasterReport {
  MasterMeasurements chain;
  float lufs_after = -70.0f;
  float true_peak_after = -70.0f;
};

// {"lufsBefore",…,"gainDb"} in the report's order; values that are not finite are null.
void write_master_report(std::string& out, const MasterReport& report);

// Room for the samples of a long result, mapped straight from the kernel and marked for large
// pages: an hour of stereo then takes a few hundred page faults instead of a few hundred
// thousand. The contents start as zeros. Falls back to the heap when mapping fails.
class SampleBuffer {
 public:
  SampleBuffer() = default;
  explicit SampleBuffer(size_t size);
  SampleBuffer(SampleBuffer&& o) noexcept;
  SampleBuffer& operator=(SampleBuffer&& o) noexcept;
  ~SampleBuffer();

  std::span<float> span() const { return {data_, size_}; }
  size_t size() const { return size_; }

 private:
  void release() noexcept;
  float* data_ = nullptr;
  size_t size_ = 0;
  size_t mapped_ = 0;  // bytes mapped, 0 for a heap block
};

struct MasteredAudio {
  SampleBuffer samples;
  uint32_t channels = 1;
  uint32_t sample_rate = 48000;
  MasterReport report;
};

// Masters the source into a new buffer (the source is only read) and measures the result;
// progress goes to the channel with the stage "master". Refused with `media::check_memory`'s
// error when the memory available is less than `chain_memory_need`. Job thread.
Result<MasteredAudio> master_song_job(const media::Source& source, const MasterSettings& settings,
                                      const Channel& channel,
                                      const std::optional<std::string>& job_id,
                                      const std::shared_ptr<CancelledJobs>& cancelled);

// `master_song`.
void register_commands(CommandTable& table);

}  // namespace morvane::master
