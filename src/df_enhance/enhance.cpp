#include <ebur128.h>

#include <algorithm>
#include <cmath>

#include "app/jobs.hpp"
#include "df_enhance/df_enhance.hpp"
#include "dsp/biquad.hpp"
#include "dsp/resample.hpp"
#include "media/pcm_scratch.hpp"
#include "media/source.hpp"

namespace morvane::df_enhance {

namespace {

constexpr uint32_t kModelRate = 48000;
constexpr size_t kProgressEveryHops = 64;

std::string meter_error(int code) {
  switch (code) {
    case EBUR128_ERROR_NOMEM: return "out of memory";
    case EBUR128_ERROR_INVALID_MODE: return "invalid mode";
    case EBUR128_ERROR_INVALID_CHANNEL_INDEX: return "invalid channel index";
    case EBUR128_ERROR_NO_CHANGE: return "no change";
    default: return "error " + std::to_string(code);
  }
}

}  // namespace

Result<std::vector<float>> enhance_speech(std::span<const float> samples,
                                          const SpeechModelParams& params,
                                          const ProgressFn& progress, const CancelFn& cancelled) {
  SpeechModelParams mono = params;
  mono.channels = 1;
  auto opened = SpeechEnhancer::open(mono);
  if (!opened.ok()) return err("speech enhancer initialisation failed: " + opened.error());
  std::unique_ptr<SpeechEnhancer> engine = std::move(opened).value();

  size_t hop = std::max<size_t>(engine->hop_size(), 1);
  size_t window = engine->window_size();
  size_t delay = engine->lookahead() * hop + (window > hop ? window - hop : 0);
  size_t n = samples.size();
  size_t total = n + delay;
  std::vector<float> out(total, 0.0f);
  std::vector<float> in_frame(hop), out_frame(hop);
  size_t pos = 0, frames = 0;
  while (pos < total) {
    if (cancelled && cancelled()) return err(kCancelled);
    for (size_t i = 0; i < hop; ++i) {
      size_t k = pos + i;
      in_frame[i] = k < n && k < total ? samples[k] : 0.0f;
    }
    Status s = engine->process(in_frame, out_frame);
    if (!s.ok()) return err("speech enhancer processing failed: " + s.error());
    size_t take = std::min(total - pos, hop);
    std::copy(out_frame.begin(), out_frame.begin() + take, out.begin() + pos);
    pos += take;
    ++frames;
    if (frames % kProgressEveryHops == 0 && progress)
      progress(static_cast<float>(static_cast<double>(pos) / static_cast<double>(total)));
  }
  engine.reset();
  size_t drop = std::min(delay, total);
  out.erase(out.begin(), out.begin() + drop);
  out.resize(n);
  return out;
}

Status polish(std::vector<float>& samples, uint32_t sample_rate) {
  float fs = static_cast<float>(sample_rate);
  dsp::Biquad hp = dsp::highpass(70.0f, fs);
  for (float& s : samples) s = hp.process(s);

  std::unique_ptr<ebur128_state, void (*)(ebur128_state*)> meter(
      ebur128_init(1, sample_rate, EBUR128_MODE_I),
      [](ebur128_state* st) { ebur128_destroy(&st); });
  if (!meter) return err("loudness meter creation failed");
  // The meter takes at most a few seconds' worth of frames per call without trouble; feed it
  // in chunks so that the size argument never overflows.
  constexpr size_t kChunk = 1 << 20;
  for (size_t off = 0; off < samples.size(); off += kChunk) {
    size_t len = std::min(kChunk, samples.size() - off);
    int rc = ebur128_add_frames_float(meter.get(), samples.data() + off, len);
    if (rc != EBUR128_SUCCESS) return err("loudness meter adding samples failed: " + meter_error(rc));
  }
  double loudness = 0.0;
  int rc = ebur128_loudness_global(meter.get(), &loudness);
  if (rc != EBUR128_SUCCESS)
    return err("loudness meter reading the loudness failed: " + meter_error(rc));
  if (!std::isfinite(loudness) || loudness <= -60.0) return {};

  double gain_db = std::clamp(-20.0 - loudness, -18.0, 18.0);
  float g = static_cast<float>(std::pow(10.0, gain_db / 20.0));
  float ca = std::exp(-1.0f / (0.001f * fs));
  float cr = std::exp(-1.0f / (0.08f * fs));
  const float c = kPolishCeiling;
  float e = 0.0f;
  for (float& s : samples) {
    float x = g * s;
    float a = std::fabs(x);
    float coef = a > e ? ca : cr;
    e = e + (a - e) * (1.0f - coef);
    if (e > c) x = x * c / e;
    s = std::clamp(x, -c, c);
  }
  return {};
}

ModelStageSize model_stage_size(uint64_t frames, uint32_t rate) {
  // At 48 kHz the mix and the model's output: measured peak of anonymous memory 2.0 times the
  // 48 kHz mono float size (stereo, 1 and 3 minutes). Resampled, the mix at the source's rate
  // and the converter's copies come on top: 5.8 at 44.1 kHz, mono and stereo (4 to 8 minutes),
  // 4.4 at 22.05 kHz, 3.5 at 8 kHz.
  if (rate == 0 || rate == kModelRate) return {frames, 2.0};
  return {dsp::converted_frames(frames, rate, kModelRate), 6.0};
}

Result<EnhancedAudio> ai_enhance_job(const media::Source& source, float atten_limit_db,
                                     bool polish_result, const std::optional<std::string>& job_id,
                                     const Channel& channel,
                                     const std::shared_ptr<CancelledJobs>& cancelled) {
  EnhancedAudio result;
  const ModelStageSize stage = model_stage_size(source.frames(), source.sample_rate());
  MV_TRY_STATUS(
      media::check_memory(media::job_memory_need(stage.samples, stage.factor, stage.samples)));
  std::vector<float> mono =
      dsp::mix_to_mono(source.samples(), static_cast<uint32_t>(source.channels()));
  if (source.sample_rate() != kModelRate) {
    std::vector<float> at_rate = dsp::resample(mono, source.sample_rate(), kModelRate);
    mono = std::vector<float>();
    mono.swap(at_rate);
  }
  if (mono.empty()) return result;

  SpeechModelParams params;
  params.channels = 1;
  params.post_filter = false;
  params.post_filter_beta = 0.02f;
  params.atten_limit_db = atten_limit_db;
  params.min_snr_db = -10.0f;
  params.max_snr_db = 30.0f;
  params.max_snr_deep_filter_db = 20.0f;
  auto on_progress = [&channel](float fraction) {
    emit_progress(channel, std::min(100.0f * fraction, 99.0f), "enhance");
  };
  auto on_cancel = [&] { return is_job_cancelled(cancelled, job_id); };
  MV_TRY(result.samples, enhance_speech(mono, params, on_progress, on_cancel));
  mono = std::vector<float>();
  emit_progress(channel, 100.0f, "enhance");
  if (polish_result && !result.samples.empty()) MV_TRY_STATUS(polish(result.samples, kModelRate));
  return result;
}

}  // namespace morvane::df_enhance
