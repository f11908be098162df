#include <algorithm>
#include <cmath>
#include <optional>

#include "app/jobs.hpp"
#include "dsp/biquad.hpp"
#include "dsp/effects.hpp"
#include "master/master.hpp"
#include "media/loudness.hpp"
#include "media/pcm_scratch.hpp"
#include "media/source.hpp"
#include "tp_limiter/tp_limiter.hpp"

namespace morvane::master {
namespace {

constexpr uint64_t kCancelEvery = 131072;

// Integrated loudness of the whole buffer: -70 when it cannot be measured, minus infinity for
// a buffer whose blocks all fall below the absolute gate.
float integrated_lufs(std::span<const float> buffer, uint32_t channels, uint32_t rate) {
  return media::buffer_loudness(buffer, channels, rate).value_or(-INFINITY);
}

// The loudness of the band a destination keeps: the buffer through a fourth-order Butterworth
// low-pass at `kept_hz`, read in pieces (FFmpeg's AAC encoder runs such a filter at its cut-off
// before it codes, and so removes loudness the meter counted); the whole buffer when `kept_hz` is 0
// or past Nyquist, or the meter cannot be made.
float kept_lufs(std::span<const float> buffer, uint32_t channels, uint32_t rate, float kept_hz) {
  if (kept_hz <= 0.0f || kept_hz >= 0.5f * static_cast<float>(rate))
    return integrated_lufs(buffer, channels, rate);
  auto meter =
      tp_limiter::Ebur128Meter::create(channels, rate, tp_limiter::Ebur128Meter::kIntegrated);
  if (!meter.ok()) return integrated_lufs(buffer, channels, rate);
  const float sr = static_cast<float>(rate);
  std::vector<std::vector<dsp::Biquad>> lp(channels);
  for (auto& sections : lp)
    for (float q : {0.5412f, 1.3066f}) sections.push_back(dsp::lowpass(kept_hz, sr, q));
  constexpr size_t kPiece = 65536;
  const size_t frames = buffer.size() / channels;
  std::vector<float> piece(kPiece * channels);
  for (size_t f0 = 0; f0 < frames; f0 += kPiece) {
    const size_t n = std::min(kPiece, frames - f0);
    for (size_t i = 0; i < n * channels; ++i) {
      float x = buffer[f0 * channels + i];
      for (dsp::Biquad& b : lp[i % channels]) x = b.process(x);
      piece[i] = x;
    }
    if (!meter->add(piece.data(), n).ok()) return integrated_lufs(buffer, channels, rate);
  }
  auto l = meter->integrated();
  return l.ok() ? static_cast<float>(*l) : integrated_lufs(buffer, channels, rate);
}

// The RMS level of one band of the channel mean (a 12 dB/octave high-pass at lo, low-pass at
// hi), fed frame by frame; the same filters and sums as `tp_limiter::band_level_db`, so that
// several bands share one pass over the buffer.
struct BandMeter {
  dsp::Biquad hp, lp;
  double sum = 0.0;
  BandMeter(float lo, float hi, float rate)
      : hp(dsp::highpass(lo, rate, 1.414f)), lp(dsp::lowpass(hi, rate, 1.414f)) {}
  void add(float mean) {
    const float y = lp.process(hp.process(mean));
    sum += static_cast<double>(y) * static_cast<double>(y);
  }
  float db(uint64_t frames) const {
    const double rms = std::sqrt(sum / static_cast<double>(std::max<uint64_t>(frames, 1)));
    return static_cast<float>(std::log10(std::max(rms, 1e-9))) * 20.0f;
  }
};

// The unlimited samples, kept for the passes after the first: in a PCM scratch file when its
// folder has room (the page cache holds them, and the kernel may write them out instead of the
// job being killed), else in memory.
class KeptSamples {
 public:
  explicit KeptSamples(std::span<const float> samples, uint32_t channels, uint32_t rate) {
    const uint64_t bytes = samples.size_bytes();
    if (media::kept_copy_memory(bytes) == 0) {
      if (auto w = media::PcmScratchWriter::create(); w && w->push(samples).ok()) {
        if (auto source = w->finish(channels, rate);
            source && (*source)->samples().size() == samples.size()) {
          file_ = std::move(*source);
          return;
        }
      }
    }
    memory_ = SampleBuffer(samples.size());
    std::copy(samples.begin(), samples.end(), memory_.span().begin());
  }
  std::span<const float> samples() const {
    return file_ ? file_->samples() : std::span<const float>(memory_.span());
  }

 private:
  media::SourcePtr file_;
  SampleBuffer memory_;
};

// Steps 13 and 14 over the processed buffer: the gain m.gain_db first, the limiter at the
// ceiling and the trim against the meter's true peak. The limiter reads peaks on its own fast
// oversampler and its gain reduction takes loudness away, so the result is measured (the meter's
// loudness and true peak) and, while it misses its aim by more than kTolerance, the pass runs
// again from the unlimited samples: the gain moves by the loudness missed over the gain's
// measured effect, and the limiter's ceiling drops by whatever the meter read above the ceiling,
// so that the trim has less to take. When the limiter takes most of any more gain (each dB of
// gain adds less than kFastBelowSlope of loudness: a loud target under a low ceiling, as a
// master for a lossy encoder needs), or the correction is at its end while the limiter takes
// loudness, its release shortens to kFastRelease, which keeps the gain reduction to the peaks
// themselves instead of the 120 ms after them, and the passes go on from there.
//
// The aim is the target within the rule's [-24, +9] dB of the loudness before the gain
// (`lufs_in`): the rule bounds the change of loudness, and the gain goes past the rule's only
// by what the limiter takes back. A target out of the rule's reach is not reached, and
// lufs_after says what was. Since the aim rises with the target, the loudness after the limiter
// grows with the gain, and the short release is taken at the end of the correction whenever the
// limiter acts there, a higher target never ends quieter than a lower one. m.gain_db stays the
// gain of the rule.
Status finish_to_target(std::span<float> buf, uint32_t C, uint32_t rate, bool steer, float lufs_in,
                        const MasterSettings& settings, MasterMeasurements& m,
                        const std::function<void(float)>& progress,
                        const std::function<bool()>& cancelled) {
  constexpr int kMaxPasses = 10;
  constexpr float kTolerance = 0.2f;
  constexpr float kMaxCorrectionDb = 15.0f;
  constexpr float kLeastSlope = 0.1f;
  constexpr float kFastBelowSlope = 0.25f;
  constexpr float kFastRelease = 0.04f;
  const float g0 = m.gain_db;
  const float aim = std::clamp(settings.target_lufs, lufs_in - 24.0f, lufs_in + 9.0f);
  const float lowest = g0 - kMaxCorrectionDb, highest = g0 + kMaxCorrectionDb;
  std::optional<KeptSamples> pre;
  if (steer) pre.emplace(buf, C, rate);

  float gain_db = g0;
  float limit_db = settings.ceiling_dbtp;
  float prev_gain = NAN, prev_lufs = NAN;
  float release = tp_limiter::kLimitReleaseSec;
  for (int pass = 0; pass < kMaxPasses; ++pass) {
    if (pass > 0) {
      if (cancelled()) return err(kCancelled);
      const std::span<const float> kept = pre->samples();
      std::copy(kept.begin(), kept.end(), buf.begin());
    }
    const float g = std::pow(10.0f, gain_db / 20.0f);
    if (std::fabs(g - 1.0f) > 0.0001f)
      for (float& x : buf) x *= g;
    tp_limiter::true_peak_limit(buf, C, rate, limit_db,
                                pass == 0 ? progress : std::function<void(float)>(),
                                tp_limiter::kLimitBlockFrames, release);
    MV_TRY(const double limited_tp, tp_limiter::meter_true_peak(buf.data(), buf.size() / C, C, rate));
    const double limited_db = 20.0 * std::log10(std::max(limited_tp, 1e-9));
    m.true_peak_after =
        static_cast<float>(tp_limiter::trim_to_ceiling(buf, limited_tp, settings.ceiling_dbtp));
    m.lufs_after = integrated_lufs(buf, C, rate);
    // For a destination that cuts the top band (and the loudness in it), the passes aim at the
    // mean of the loudness it keeps and the whole: a file that lands on its target would be
    // louder in every band it keeps than the master of the whole band, and one as loud in each
    // band would land short; halfway, both stay within their bounds (0.5 LU, 1 dB).
    const float reached = settings.top_hz > 0.0f
                              ? 0.5f * (m.lufs_after + kept_lufs(buf, C, rate, settings.top_hz))
                              : m.lufs_after;
    const float missed = aim - reached;
    if (!pre || !std::isfinite(missed) || std::fabs(missed) <= kTolerance) break;
    const float next_limit =
        limited_db > settings.ceiling_dbtp
            ? limit_db - static_cast<float>(limited_db - settings.ceiling_dbtp) - 0.02f
            : limit_db;
    // The effect of one dB of gain on the loudness, from the last two passes (one dB per dB at
    // first); the limiter makes it less than one.
    const bool measured = std::isfinite(prev_gain) && std::fabs(gain_db - prev_gain) > 0.01f;
    float slope = measured ? (reached - prev_lufs) / (gain_db - prev_gain) : 1.0f;
    const bool at_top = gain_db >= highest - 0.01f;
    const bool limiter_took = lufs_in + gain_db - m.lufs_after > kTolerance;
    if (missed > 0.0f && release > kFastRelease &&
        ((measured && slope < kFastBelowSlope) || (at_top && limiter_took))) {
      // The same gain again with the short release; its effect is measured afresh.
      release = kFastRelease;
      prev_gain = prev_lufs = NAN;
      limit_db = next_limit;
      continue;
    }
    // The limiter takes nearly all of any more gain: the target is out of its reach.
    if (missed > 0.0f && measured && slope < kLeastSlope) break;
    slope = std::clamp(slope, kLeastSlope, 1.0f);
    prev_gain = gain_db;
    prev_lufs = reached;
    const float next_gain = std::clamp(gain_db + missed / slope, lowest, highest);
    if (std::fabs(next_gain - gain_db) < 0.01f && next_limit == limit_db) break;
    gain_db = next_gain;
    limit_db = next_limit;
  }
  return {};
}

}  // namespace

Result<MasterMeasurements> master_chain(std::span<float> buf, uint32_t channels, uint32_t rate,
                                        const MasterSettings& settings,
                                        const std::function<void(float)>& progress,
                                        const std::function<bool()>& cancelled) {
  return master_chain(buf, buf, channels, rate, settings, progress, cancelled);
}

Result<MasterMeasurements> master_chain(std::span<const float> in, std::span<float> buf,
                                        uint32_t channels, uint32_t rate,
                                        const MasterSettings& settings,
                                        const std::function<void(float)>& progress,
                                        const std::function<bool()>& cancelled) {
  if (buf.size() < in.size()) return err("master chain: the output is smaller than the input");
  buf = buf.first(in.size());
  const uint32_t C = std::max<uint32_t>(channels, 1);
  const uint64_t N = in.size() / C;
  // The samples past the last whole frame pass through (the gain and the trim still scale them).
  const size_t whole = static_cast<size_t>(N) * C;
  if (buf.data() != in.data()) std::copy(in.begin() + whole, in.end(), buf.begin() + whole);
  const float sr = static_cast<float>(rate);
  const float s = std::clamp(settings.strength, 0.0f, 1.0f);
  MasterMeasurements m;

  // 1. Loudness and true peak before.
  m.lufs_before = integrated_lufs(in, C, rate);
  MV_TRY(m.true_peak_before, tp_limiter::true_peak_db(in.data(), in.size(), C, rate));
  progress(5.0f);
  // 2. Nothing more to do without a whole frame.
  if (N == 0) {
    m.lufs_after = m.lufs_before;
    m.true_peak_after = m.true_peak_before;
    return m;
  }

  // 3. Crest factor of the channel mean; 4. band levels; 6. stereo width of channels 0 and 1;
  // all in one pass.
  enum { kLow, kLowMid, kPresence, kAir, kMud220, kMud300, kMud400, kBands };
  // The mud band of f is 0.85 f to 1.18 f.
  BandMeter bands[kBands] = {{180.0f, 450.0f, sr},
                             {450.0f, 2000.0f, sr},
                             {2000.0f, 5000.0f, sr},
                             {9000.0f, 16000.0f, sr},
                             {0.85f * 220.0f, 1.18f * 220.0f, sr},
                             {0.85f * 300.0f, 1.18f * 300.0f, sr},
                             {0.85f * 400.0f, 1.18f * 400.0f, sr}};
  float peak = 0.0f;
  double sq = 0.0, mid_sq = 0.0, side_sq = 0.0;
  for (uint64_t n = 0; n < N; ++n) {
    const float* frame = in.data() + n * C;
    float sum = 0.0f;
    for (uint32_t c = 0; c < C; ++c) sum += frame[c];
    const float mean = sum / static_cast<float>(C);
    peak = std::max(peak, std::fabs(mean));
    sq += double(mean) * double(mean);
    for (BandMeter& b : bands) b.add(mean);
    if (C >= 2) {
      const float l = frame[0], r = frame[1];
      const float mid = (l + r) * 0.5f, side = (l - r) * 0.5f;
      mid_sq += double(mid) * double(mid);
      side_sq += double(side) * double(side);
    }
  }
  {
    const auto rms = static_cast<float>(std::sqrt(sq / static_cast<double>(N)));
    m.crest_db = 20.0f * std::log10(std::max(peak, 1e-9f) / std::max(rms, 1e-9f));
  }
  const float low = bands[kLow].db(N);
  const float low_mid = bands[kLowMid].db(N);
  const float presence = bands[kPresence].db(N);
  const float air = bands[kAir].db(N);
  {
    // 5. The mud frequency: ties go up, a NaN level keeps the lower one.
    const float m220 = bands[kMud220].db(N), m300 = bands[kMud300].db(N);
    const float m400 = bands[kMud400].db(N);
    float f = m220 <= m300 ? 300.0f : 220.0f;
    if ((f == 300.0f ? m300 : m220) <= m400) f = 400.0f;
    m.mud_hz = f;
  }
  float w = 0.0f;
  if (C >= 2) {
    const auto rms_mid = static_cast<float>(std::sqrt(mid_sq / static_cast<double>(N)));
    const auto rms_side = static_cast<float>(std::sqrt(side_sq / static_cast<double>(N)));
    const float mid_db = 20.0f * std::log10(std::max(rms_mid, 1e-9f));
    const float side_db = 20.0f * std::log10(std::max(rms_side, 1e-9f));
    w = 2.0f * std::pow(10.0f, (side_db - mid_db) / 20.0f);
  }
  progress(20.0f);

  // 7. The three amounts.
  const float low_excess = std::clamp(low - low_mid, 0.0f, 6.0f);
  const float air_deficit = std::clamp(low_mid - 6.0f - air, 0.0f, 14.0f);
  const float harsh = std::clamp(presence - low_mid, 0.0f, 8.0f);
  m.mud_cut = std::min((s + 0.6f) * 0.55f * low_excess, 3.5f);
  m.air_lift_db = std::min((s + 0.5f) * 0.18f * air_deficit, 3.0f);
  m.deharsh_db = std::clamp(1.0f + (s + 0.5f) * 0.45f * harsh, 0.0f, 4.0f);

  // 8. The EQ chain of every channel; 9. the de-harsh; 11. the widening (the side below 110 Hz
  // folded to mono); 12. the compressor (1.6:1 above -17 dBFS, 6 dB knee) for material with a
  // crest over 12 dB. Each stage only looks back, so they run frame after frame in one pass,
  // and the loudness of the result is measured on the way (13 needs it).
  std::vector<dsp::Biquad> design{dsp::highpass(30.0f, sr, 1.414f)};
  if (m.mud_cut > 0.1f) design.push_back(dsp::peaking(m.mud_hz, -m.mud_cut, 1.1f, sr));
  if (m.air_lift_db > 0.1f) design.push_back(dsp::high_shelf(11000.0f, m.air_lift_db, sr, 1.4f));
  // The top of the band (a fourth-order Butterworth low-pass at 0.43 of the rate): above it
  // meters disagree on where the true peak lies.
  const float top = 0.43f * sr;
  design.push_back(dsp::lowpass(top, sr, 0.5412f));
  design.push_back(dsp::lowpass(top, sr, 1.3066f));
  std::vector<std::vector<dsp::Biquad>> eq(C, design);
  dsp::DeharshState deharsh = dsp::new_deharsh(sr, 3200.0f, -24.0f, std::max(m.deharsh_db, 0.0f));
  const float widen =
      1.0f + (0.5f * s + 0.5f) * 0.25f * std::clamp(1.0f - std::min(w, 1.0f), 0.0f, 1.0f);
  dsp::Biquad side_hp = dsp::highpass(110.0f, sr, 1.414f);
  m.width = C >= 2 ? widen : 1.0f;
  m.comp_engaged = m.crest_db > 12.0f;
  const float attack = dsp::one_pole_coef(sr, 0.03f);
  const float r250 = dsp::one_pole_coef(sr, 0.25f);
  const float r1 = dsp::one_pole_coef(sr, 1.0f);
  const uint32_t held = std::min<uint32_t>(C, 2);
  float r = 0.0f;
  std::optional<tp_limiter::Ebur128Meter> meter;
  if (rate != 0) {
    auto made = tp_limiter::Ebur128Meter::create(C, rate, tp_limiter::Ebur128Meter::kIntegrated);
    if (made.ok()) meter.emplace(std::move(*made));
  }
  bool measured = meter.has_value();
  constexpr float kPoints[3] = {45.0f, 58.0f, 70.0f};
  int points = 0;
  for (uint64_t b0 = 0; b0 < N; b0 += kCancelEvery) {
    if (cancelled()) return err(kCancelled);
    const uint64_t b1 = std::min(N, b0 + kCancelEvery);
    for (uint64_t n = b0; n < b1; ++n) {
      const float* source = in.data() + n * C;
      float* frame = buf.data() + n * C;
      for (uint32_t c = 0; c < C; ++c) {
        float x = source[c];
        for (dsp::Biquad& b : eq[c]) x = b.process(x);
        frame[c] = x;
      }
      if (C >= 2) {
        const dsp::StereoFrame out = dsp::deharsh_step(deharsh, frame[0], frame[1]);
        const float mid = (out.l + out.r) * 0.5f;
        const float side = side_hp.process((out.l - out.r) * 0.5f);
        frame[0] = mid + widen * side;
        frame[1] = mid - widen * side;
      } else {
        frame[0] = dsp::deharsh_mono_step(deharsh, frame[0]);
      }
      if (m.comp_engaged) {
        const float level =
            C >= 2 ? std::max(std::fabs(frame[0]), std::fabs(frame[1])) : std::fabs(frame[0]);
        const float over = 20.0f * std::log10(level + 1e-9f) + 17.0f;
        float t;
        if (over <= -3.0f)
          t = 0.0f;
        else if (over >= 3.0f)
          t = 0.375f * over;
        else
          t = 0.375f * (over + 3.0f) * (over + 3.0f) / 12.0f;
        const float k = t > r ? attack : r250 + (r1 - r250) * std::clamp(r / 12.0f, 0.0f, 1.0f);
        r = r + (t - r) * k;
        const float gain = std::pow(10.0f, -r / 20.0f);
        for (uint32_t c = 0; c < held; ++c) frame[c] *= gain;
      }
    }
    if (measured && !meter->add(buf.data() + b0 * C, b1 - b0).ok()) measured = false;
    // The three points of these stages spread over the pass.
    const float done = static_cast<float>(b1) / static_cast<float>(N);
    while (points < 3 && (b1 == N || done * 3.0f >= static_cast<float>(points + 1)))
      progress(kPoints[points++]);
  }

  // 13. Gain toward the target; 14. true-peak limiting and the final trim, measured with the
  // meter and corrected until the loudness lands on the target.
  float lufs = -70.0f;
  if (rate != 0 && measured) {
    auto l = meter->integrated();
    if (l.ok()) lufs = static_cast<float>(*l);
  }
  meter.reset();
  const bool reachable = rate != 0 && lufs > -65.0f && std::isfinite(lufs);
  if (reachable) m.gain_db = std::clamp(settings.target_lufs - lufs, -24.0f, 9.0f);
  progress(80.0f);
  if (rate != 0) {
    MV_TRY_STATUS(
        finish_to_target(buf, C, rate, reachable, lufs, settings, m, progress, cancelled));
  } else {
    m.lufs_after = integrated_lufs(buf, C, rate);
    MV_TRY(m.true_peak_after, tp_limiter::true_peak_db(buf.data(), buf.size(), C, rate));
  }
  // 15, 16.
  if (cancelled()) return err(kCancelled);
  progress(99.0f);
  return m;
}

}  // namespace morvane::master
