/*
 * Takes a source's samples through a fixed order of passes on one buffer, work, and returns it
 * with a report filled in along the way. The noise floor is measured once, on the untouched
 * source, and steers the later choices: whether the model runs and how hard, the speech chain and
 * the loudness gain. The model stage replaces work and rewrites channels, rate and frames, so code
 * after it must use these and not the source's values. A cancellation or an error returns at once,
 * without a partial result.
 */
#include <algorithm>
#include <cmath>

#include "app/jobs.hpp"
#include "app/json_write.hpp"
#include "autofix/autofix.hpp"
#include "dsp/resample.hpp"
#include "media/loudness.hpp"
#include "media/pcm_scratch.hpp"
#include "media/source.hpp"
#include "restore/restore.hpp"

namespace morvane::autofix {

namespace {

constexpr const char* kStage = "auto-fix";
constexpr uint32_t kModelRate = 48000;
constexpr float kRepairSensitivity = 0.45f;
}  // namespace

std::string report_json(const AutoFixReport& r) {
  json::Writer w;
  w.begin_object()
      .key("lufsBefore").opt_f32(r.lufs_before)
      .key("lufsAfter").opt_f32(r.lufs_after)
      .key("noiseFloorDb").f32(r.noise_floor_db)
      .key("denoised").boolean(r.denoised)
      .key("gated").boolean(r.gated)
      .key("leveled").boolean(r.leveled)
      .key("clicks").uinteger(r.clicks)
      .key("spikes").uinteger(r.spikes)
      .key("gainDb").f32(r.gain_db)
      .end_object();
  return w.take();
}

Result<FixedAudio> auto_fix_job(const media::Source& source, const AutoFixSettings& settings,
                                const std::optional<std::string>& job_id, const Channel& channel,
                                const std::shared_ptr<CancelledJobs>& cancelled,
                                const Enhancer& enhance) {
  auto is_cancelled = [&] { return is_job_cancelled(cancelled, job_id); };
  // std::clamp would let a NaN through, as its comparisons are all false, so NaN is turned into 0
  // first.
  const float strength =
      std::isnan(settings.strength) ? 0.0f : std::clamp(settings.strength, 0.0f, 1.0f);
  FixedAudio out;
  AutoFixReport& report = out.report;
  // At least 1, because the channel count is a divisor below.
  size_t channels = static_cast<size_t>(std::max<uint64_t>(source.channels(), 1));
  uint32_t rate = source.sample_rate();
  std::span<const float> in = source.samples();

  const float floor_db = noise_floor_db(in, channels, rate);
  report.noise_floor_db = floor_db;
  // With denoising allowed, a floor of -50 dB runs the model and one of -58 dB does not.
  const bool denoise = settings.allow_denoise && floor_db > -55.0f;
  {
    // Up to the model: the work copy, one channel's mono buffer and the click pass's three work
    // buffers of a channel. Measured peak of anonymous memory over the source's float size
    // (48 kHz, 1 to 6 minutes): 3.00 in stereo, 4.00 in mono. The model stage follows with its
    // own (the larger at low rates, where the 48 kHz signal outgrows the source).
    const double factor = 1.0 + (channels > 1 ? 4.0 : 3.0) / static_cast<double>(channels);
    const df_enhance::ModelStageSize stage =
        denoise ? df_enhance::model_stage_size(in.size() / channels, rate)
                : df_enhance::ModelStageSize{};
    const uint64_t result = denoise ? stage.samples : in.size();
    // The click pass and the model run one after the other and their buffers are not held
    // together, so the larger of the two needs decides.
    MV_TRY_STATUS(media::check_memory(
        std::max(media::job_memory_need(in.size(), factor, result),
                 media::job_memory_need(stage.samples, stage.factor, result))));
  }
  report.lufs_before = media::buffer_loudness(in, channels, rate);
  emit_progress(channel, 4.0f, kStage);
  std::vector<float> work(in.begin(), in.end());
  size_t frames = work.size() / channels;

  // Mouth clicks, channel by channel.
  if (rate != 0 && frames >= 4) {
    emit_progress(channel, 4.0f, kStage);
    // Stays empty for a single channel, where x covers work itself and the repair happens in
    // place. With more channels each is copied out, repaired and copied back.
    std::vector<float> mono(channels > 1 ? frames : 0);
    for (size_t c = 0; c < channels; ++c) {
      if (is_cancelled()) return err(kCancelled);
      std::span<float> x(work.data(), frames);
      if (channels > 1) {
        for (size_t f = 0; f < frames; ++f) mono[f] = work[f * channels + c];
        x = mono;
      }
      if (is_cancelled()) return err(kCancelled);
      report.clicks += restore::repair_pass(x, rate, kRepairSensitivity);
      if (channels > 1)
        for (size_t f = 0; f < frames; ++f) work[f * channels + c] = mono[f];
      // 100 (0.04 + 0.26 (c + 1) / C), exactly 30 after the last channel
      emit_progress(channel, 4.0f + 26.0f * static_cast<float>(c + 1) / static_cast<float>(channels),
                    kStage);
    }
  }
  if (is_cancelled()) return err(kCancelled);

  // The model, for noisy recordings: mono at 48 kHz from here on.
  if (denoise) {
    report.denoised = true;
    std::vector<float> mono = dsp::mix_to_mono(work, static_cast<uint32_t>(channels));
    // Frees the interleaved copy before resampling and the model, to keep the peak of memory down.
    work = std::vector<float>();
    if (rate != kModelRate) mono = dsp::resample(mono, rate, kModelRate);
    // An empty signal skips the model; work then stays empty and frames becomes 0.
    if (!mono.empty()) {
      df_enhance::SpeechModelParams params;
      params.channels = 1;
      params.post_filter = false;
      params.post_filter_beta = 0.02f;
      // A floor of -40 dB gives a limit of 40 dB, one of -50 dB gives 52 dB.
      params.atten_limit_db = floor_db > -45.0f ? 40.0f : 52.0f;
      params.min_snr_db = -10.0f;
      params.max_snr_db = 30.0f;
      params.max_snr_deep_filter_db = 20.0f;
      auto on_progress = [&channel](float f) {
        // The model's 0 to 1 maps to 30 up to 74.55: f = 0.5 gives 30 + 0.45 * 50 = 52.5. The cap
        // at 99 leaves 75 to be sent only once the model has returned.
        emit_progress(channel, 30.0f + 0.45f * std::min(100.0f * f, 99.0f), kStage);
      };
      MV_TRY(work, enhance(mono, params, on_progress, is_cancelled));
      emit_progress(channel, 75.0f, kStage);
    }
    channels = 1;
    rate = kModelRate;
    frames = work.size();
  } else {
    emit_progress(channel, 74.0f, kStage);
  }
  if (is_cancelled()) return err(kCancelled);

  // The leveller needs at least half a second of sound, which is 24000 frames at 48 kHz.
  if (frames >= rate / 2) report.leveled = auto_level(work, channels, rate);
  MV_TRY_STATUS(run_speech_chain(work, channels, rate, floor_db, strength, is_cancelled));
  // Worked out from the floor here, not read back from the chain, so it has to agree with the
  // chain's own choice.
  report.gated = floor_db > -52.0f;
  emit_progress(channel, 90.0f, kStage);

  if (!work.empty() && rate != 0) {
    // Measured after the chain, whose compressor and gate change the loudness the gain has to make
    // up for.
    report.gain_db = loudness_gain_db(media::buffer_loudness(work, channels, rate),
                                      settings.target_lufs, floor_db, report.denoised);
    // Decibels to a factor: 6 dB gives 10^(6 / 20), about 2.0. A factor within 0.0001 of 1 is not
    // worth a pass over the buffer.
    const float g = std::pow(10.0f, report.gain_db / 20.0f);
    if (std::fabs(g - 1.0f) > 0.0001f)
      for (float& v : work) v *= g;
  }
  // Has to follow the gain, which can lift peaks past the ceiling. As limiting can take some
  // loudness away again, lufs_after is measured last and may differ from the target.
  limit_peaks(work, channels, rate);
  report.lufs_after = media::buffer_loudness(work, channels, rate);
  emit_progress(channel, 100.0f, kStage);

  out.samples = std::move(work);
  out.channels = static_cast<uint32_t>(channels);
  out.sample_rate = rate;
  return out;
}

}  // namespace morvane::autofix
