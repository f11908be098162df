// Spectrogram and spectral attenuation over a range of a source, for the page's spectral view.
//
// Both share one short-time analysis: a 1024-point FFT over a periodic Hann window, hop 256,
// on whole frames of the range only (samples after the last full frame are not analysed). The
// spectrogram shows at most 1000 of those frames (picked, not averaged) as 512 rows scaled to
// 0..1; the attenuation scales the painted cells of a column-major mask in every channel and
// resynthesises by weighted overlap-add, leaving everything outside the range bit for bit.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "app/app_state.hpp"
#include "app/result.hpp"

namespace morvane {
class CommandTable;
namespace media {
class Source;
}
}  // namespace morvane

namespace morvane::spectral {

inline constexpr uint32_t kFftSize = 1024;
inline constexpr uint32_t kHop = 256;
inline constexpr uint32_t kRows = 512;
inline constexpr uint32_t kMaxColumns = 1000;

// The frames of a source that a request's range covers: [start, start + frames).
struct FrameRange {
  uint64_t start = 0;
  uint64_t frames = 0;
};

// `from` and `to` in seconds: truncated to sample indices (saturating, negative gives 0),
// clamped to the source's `total` frames; a `to` before the start falls back to `from`.
FrameRange analysis_range(double from, double to, uint32_t rate, uint64_t total);

// Number of analysis frames in a range of `frames` samples (0 below one window).
uint64_t analysis_frames(uint64_t frames);

struct Spectrogram {
  uint32_t width = 0;
  uint32_t height = kRows;
  std::vector<float> data;  // width columns of 512 values, lowest frequency first
};

// Runs on a worker; reads the source only. Never fails: a range too short, an empty source or
// a zero rate give width 0.
Spectrogram spectrogram_job(const media::Source& source, double from, double to);

struct AttenuateRequest {
  std::vector<uint8_t> mask;  // column-major: cell (x, y) at x * mask_height + y
  uint64_t mask_width = 0;
  uint64_t mask_height = 0;
  float atten_db = -48.0f;
  double from = 0.0;
  double to = 0.0;
};

inline constexpr const char* kMaskTooSmall = "mask too small";

// The source's samples with the painted cells of the range scaled by 10^(atten_db / 20) in
// every channel. Answers kCancelled when the job is cancelled (tested per channel and every 32
// analysis frames) and kMaskTooSmall when the mask holds fewer than width × height bytes.
// Refused with `media::check_memory`'s error before the copy when the memory available is short.
Result<std::vector<float>> spectral_attenuate_job(const media::Source& source,
                                                  const AttenuateRequest& req,
                                                  const std::optional<std::string>& job_id,
                                                  const std::shared_ptr<CancelledJobs>& cancelled);

// `spectrogram`, `spectral_attenuate`.
void register_commands(CommandTable& table);

}  // namespace morvane::spectral
