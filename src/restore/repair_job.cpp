#include <algorithm>
#include <cmath>

#include "app/jobs.hpp"
#include "media/pcm_scratch.hpp"
#include "media/source.hpp"
#include "restore/restore.hpp"

namespace morvane::restore {

Result<RepairedAudio> repair_audio_job(const media::Source& source, const RepairSettings& settings,
                                       const std::optional<std::string>& job_id,
                                       const Channel& channel,
                                       const std::shared_ptr<CancelledJobs>& cancelled) {
  RepairedAudio out;
  std::span<const float> in = source.samples();
  const size_t channels = static_cast<size_t>(std::max<uint64_t>(source.channels(), 1));
  // The copy, one channel's mono buffer and the three work buffers a routine keeps for a
  // channel. Measured peak of anonymous memory over the source's float size (48 kHz, 2 to 6
  // minutes, all three routines on): 3.00 in stereo, 4.00 in mono.
  const double factor = 1.0 + (channels > 1 ? 4.0 : 3.0) / static_cast<double>(channels);
  MV_TRY_STATUS(media::check_memory(media::job_memory_need(in.size(), factor, in.size())));
  out.samples.assign(in.begin(), in.end());
  const size_t frames = out.samples.size() / channels;
  const uint32_t rate = source.sample_rate();
  if (out.samples.empty() || rate == 0 || frames < 4) return out;

  const float s = std::isnan(settings.sensitivity) ? 0.0f
                                                   : std::clamp(settings.sensitivity, 0.0f, 1.0f);
  constexpr const char* kStage = "repair";
  emit_progress(channel, 0.0f, kStage);
  // A mono source is repaired in the copy itself; other channels go through one mono buffer.
  std::vector<float> mono(channels > 1 ? frames : 0);
  for (size_t c = 0; c < channels; ++c) {
    if (is_job_cancelled(cancelled, job_id)) return err(kCancelled);
    std::span<float> x(out.samples.data(), frames);
    if (channels > 1) {
      for (size_t f = 0; f < frames; ++f) mono[f] = out.samples[f * channels + c];
      x = mono;
    }
    if (settings.declick) out.clicks += declick_channel(x, rate, s);
    if (is_job_cancelled(cancelled, job_id)) return err(kCancelled);
    if (settings.despike) out.spikes += despike_channel(x, rate, s);
    if (settings.mouth) out.clicks += repair_pass(x, rate, s);
    if (channels > 1)
      for (size_t f = 0; f < frames; ++f) out.samples[f * channels + c] = mono[f];
    emit_progress(channel, 100.0f * static_cast<float>(c + 1) / static_cast<float>(channels),
                  kStage);
  }
  return out;
}

}  // namespace morvane::restore
