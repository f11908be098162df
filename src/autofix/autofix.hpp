// Auto-fix: the one-click repair of a spoken-word recording.
//
// One job measures the source's noise floor and loudness, repairs mouth clicks, runs the
// speech-enhancement model when the recording is noisy enough and the request allows it, evens
// out loud and quiet passages, sends every channel through a fixed speech chain (80 Hz
// high-pass, presence bell, air shelf, compressor, de-esser, gate), brings the result to a
// loudness target and limits its peaks. The command registers the result as a new "fix-" source
// and answers it with a report of what was measured and done.
#pragma once

#include <array>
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
#include "df_enhance/df_enhance.hpp"
#include "dsp/biquad.hpp"
#include "dsp/effects.hpp"

namespace morvane::media {
class Source;
}

namespace morvane::autofix {

// The 10th percentile of the RMS levels of 50 ms windows over all channels, in dB (at least
// -120). -90 when there is no whole frame or the rate is 0.
float noise_floor_db(std::span<const float> samples, uint64_t channels, uint32_t sample_rate);

// The leveller: when the speech envelope spreads over more than 12 dB, moves loud and quiet
// passages towards their geometric middle with a slow, delay-free gain (at most +-16.2 dB).
// Answers whether it changed the buffer (in place).
bool auto_level(std::span<float> buffer, uint64_t channels, uint32_t sample_rate);

// The compressor of the speech chain: a soft-knee gain computer whose release slows from
// 120 ms towards 480 ms as the reduction grows to 12 dB, with make-up gain.
struct SpeechCompressor {
  float reduction_db = 0.0f;
  float attack = 0.0f, release_fast = 0.0f, release_slow = 0.0f;
  float threshold_db = -20.0f, ratio = 2.0f, makeup_db = 2.5f, knee_db = 6.0f;
  float process(float y) noexcept;
};

// The noise gate of the speech chain: starts closed, opens in 2 ms and closes in 120 ms after an
// 80 ms hold, by at most `range_db`.
struct SpeechGate {
  bool enabled = false;
  float gain_db = 0.0f, env = 0.0f;
  float env_attack = 0.0f, env_release = 0.0f, opening = 0.0f, closing = 0.0f;
  float threshold_db = 0.0f, range_db = 0.0f, ratio = 2.0f;
  uint32_t hold_frames = 0, hold = 0;
  float process(float y) noexcept;
};

// One channel's chain with its own state.
struct SpeechChannel {
  std::array<dsp::Biquad, 3> eq;  // high-pass 80 Hz, presence bell 3500 Hz, air shelf 11 kHz
  SpeechCompressor comp;
  dsp::DeharshState deesser;
  SpeechGate gate;
  float process(float y) noexcept;
  // process() over up to kBlock samples in place, with the same result sample for sample.
  static constexpr size_t kBlock = 256;
  void process_block(float* x, size_t n) noexcept;
};

// The chain's settings for a noise floor and a strength (clamped to [0, 1]).
SpeechChannel make_speech_channel(float floor_db, float strength, uint32_t sample_rate);

// The chain over a whole interleaved buffer in place, frame by frame, every channel with its own
// state, testing `cancelled` after every 65536th frame (frame 0 included): "cancelled".
Status run_speech_chain(std::span<float> buffer, size_t channels, uint32_t rate, float floor_db,
                        float strength, const std::function<bool()>& cancelled);

// The loudness gain in dB that brings `lufs` towards `target` (none at or below -65 LUFS, at
// most 18 dB down and at most 30 dB up when denoised, else 6 to 30 dB up by the noise floor).
float loudness_gain_db(std::optional<float> lufs, float target, float floor_db, bool denoised);

inline constexpr float kLimiterCeiling = 0.8912509f;  // -1 dBFS

// The peak limiter, per channel: an envelope with 1 ms attack and 80 ms release sets the gain
// and every sample is clamped to the ceiling.
void limit_peaks(std::span<float> buffer, uint64_t channels, uint32_t sample_rate);

struct AutoFixSettings {
  float target_lufs = -16.0f;
  float strength = 0.6f;  // clamped to [0, 1] by the job
  bool allow_denoise = true;
};

struct AutoFixReport {
  std::optional<float> lufs_before = -70.0f;  // none: silent (written as null)
  std::optional<float> lufs_after = -70.0f;
  float noise_floor_db = -90.0f;
  bool denoised = false;
  bool gated = false;
  bool leveled = false;
  uint32_t clicks = 0;
  uint32_t spikes = 0;  // auto-fix has no spike stage
  float gain_db = 0.0f;
};

// {"lufsBefore",...,"gainDb"} in this order; non-finite and silent values are null.
std::string report_json(const AutoFixReport& report);

struct FixedAudio {
  std::vector<float> samples;  // interleaved
  uint32_t channels = 1;
  uint32_t sample_rate = 48000;
  AutoFixReport report;
};

// The model stage's runner: `df_enhance::enhance_speech`, or a stand-in in tests.
using Enhancer = std::function<Result<std::vector<float>>(
    std::span<const float>, const df_enhance::SpeechModelParams&, const df_enhance::ProgressFn&,
    const df_enhance::CancelFn&)>;

// The body of `auto_fix` on the blocking pool, with progress "auto-fix" on the channel and the
// cancellation tests of the job ("cancelled"). Model failures end the job with their text. Once
// the noise floor says whether the model runs, and before the copy, the job is refused with
// `media::check_memory`'s error when the memory available is short.
Result<FixedAudio> auto_fix_job(const media::Source& source, const AutoFixSettings& settings,
                                const std::optional<std::string>& job_id, const Channel& channel,
                                const std::shared_ptr<CancelledJobs>& cancelled,
                                const Enhancer& enhance = df_enhance::enhance_speech);

// Registers `auto_fix`.
void register_commands(CommandTable& table);

}  // namespace morvane::autofix
