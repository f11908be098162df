// Neural speech enhancement: what the module offers to the rest of the program.
//
// `enhance_speech` runs a whole mono 48 kHz signal through the speech-enhancement engine hop by
// hop and returns it aligned with its input; auto-fix shares it. `ai_enhance` is the command
// that enhances a registered source, optionally polishes the result and registers it as a new
// mono 48 kHz source "ai-<id>.wav".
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
#include "df_enhance/speech_enhancer.hpp"

namespace morvane::media {
class Source;
}

namespace morvane::df_enhance {

// Progress as the fraction of the work done (0 to 1); a test that answers true to stop.
using ProgressFn = std::function<void(float fraction)>;
using CancelFn = std::function<bool()>;

// Enhances mono samples at 48000 Hz. Opens the engine (failures: "speech enhancer
// initialisation failed: <reason>"), feeds the signal and then the engine's delay of silence
// hop by hop, and drops the delay again: the result has the input's length and lines up with
// it. The cancellation test runs before every hop ("cancelled"); progress goes out every 64 hops.
// Job thread; allocates the output and the engine once.
Result<std::vector<float>> enhance_speech(std::span<const float> samples,
                                          const SpeechModelParams& params,
                                          const ProgressFn& progress, const CancelFn& cancelled);

// The 48 kHz mono samples the model stage holds for `frames` frames at `rate`, and the stage's
// working-copy factor over them (for `media::job_memory_need`).
struct ModelStageSize {
  uint64_t samples = 0;
  double factor = 0.0;
};
ModelStageSize model_stage_size(uint64_t frames, uint32_t rate);

// The polish stage (mono): a 70 Hz high-pass, then, when the integrated loudness is above
// -60 LUFS, a gain toward -20 LUFS (at most 18 dB either way) and a peak limiter with a
// -2 dBFS ceiling. Fails only when the loudness meter does.
Status polish(std::vector<float>& samples, uint32_t sample_rate = 48000);

inline constexpr float kPolishCeiling = 0.7943282f;  // -2 dBFS

struct EnhancedAudio {
  std::vector<float> samples;  // mono
  uint32_t sample_rate = 48000;
};

// The body of `ai_enhance` on the blocking pool: mono mix, resampling to 48 kHz, the model with
// the command's parameters, progress "enhance" on the channel, the polish stage. Refused with
// `media::check_memory`'s error before anything is allocated when the memory available is short.
Result<EnhancedAudio> ai_enhance_job(const media::Source& source, float atten_limit_db,
                                     bool polish_result, const std::optional<std::string>& job_id,
                                     const Channel& channel,
                                     const std::shared_ptr<CancelledJobs>& cancelled);

// Registers `ai_enhance`.
void register_commands(CommandTable& table);

}  // namespace morvane::df_enhance
