// The export limiter and the two level measures.
#include <algorithm>
#include <cmath>

#include "dsp/biquad.hpp"
#include "tp_limiter/tp_limiter.hpp"

namespace morvane::tp_limiter {

// Both coefficients are per frame, so they suit only this rate; the state carries no rate to check
// against later.
ExportLimiter new_export_limiter(uint32_t rate) {
  ExportLimiter s;
  const float r = static_cast<float>(rate);
  s.attack = dsp::one_pole_coef(r, 0.001f);
  s.release = dsp::one_pole_coef(r, 0.08f);
  return s;
}

void export_limiter_process(ExportLimiter& s, float* x, size_t n) noexcept {
  const float c = s.ceiling, att = s.attack, rel = s.release;
  float env = s.envelope;
  const size_t frames = n / 2;
  for (size_t i = 0; i < frames; ++i) {
    float& l = x[2 * i];
    float& r = x[2 * i + 1];
    const float p = std::max(std::fabs(l), std::fabs(r));
    // A peak above the envelope pulls it up at the attack rate, and anything else lets it sink at
    // the slower release rate.
    env += (p - env) * (p > env ? att : rel);
    // With the envelope at twice the ceiling the gain is 0.5; at or under the ceiling the signal
    // passes unscaled. One gain serves both channels, which keeps the stereo balance.
    const float g = env > c ? c / env : 1.0f;
    // While the envelope still lags behind a sudden peak the gain is too high, so this cut is what
    // holds the ceiling.
    l = std::clamp(l * g, -c, c);
    r = std::clamp(r * g, -c, c);
  }
  s.envelope = env;
}

Result<float> true_peak_db(const float* samples, size_t n, uint32_t channels, uint32_t rate) {
  if (n == 0 || rate == 0) return -70.0f;
  const uint32_t c = std::max<uint32_t>(channels, 1);
  MV_TRY(const double peak, meter_true_peak(samples, n / c, c, rate));
  // The floor keeps the logarithm finite: 1e-9 gives 20 · -9 = -180.
  return static_cast<float>(20.0 * std::log10(std::max(peak, 1e-9)));
}

float band_level_db(std::span<const float> samples, uint32_t channels, size_t first, size_t end,
                    uint32_t rate, float lo_hz, float hi_hz) {
  const size_t c = std::max<uint32_t>(channels, 1);
  end = std::min(end, samples.size() / c);
  const float r = static_cast<float>(rate);
  dsp::Biquad hp = dsp::highpass(lo_hz, r, 1.414f);
  dsp::Biquad lp = dsp::lowpass(hi_hz, r, 1.414f);
  const float inv_c = static_cast<float>(c);
  double sum = 0.0;
  for (size_t f = first; f < end; ++f) {
    const float* frame = samples.data() + f * c;
    float x = 0.0f;
    for (size_t k = 0; k < c; ++k) x += frame[k];
    x /= inv_c;
    const float y = lp.process(hp.process(x));
    sum += static_cast<double>(y) * static_cast<double>(y);
  }
  // Testing the order first keeps the unsigned difference from wrapping when `first` lies beyond
  // the clamped end.
  const size_t frames = end > first ? end - first : 0;
  const double rms = std::sqrt(sum / static_cast<double>(std::max<size_t>(frames, 1)));
  return static_cast<float>(std::log10(std::max(rms, 1e-9))) * 20.0f;
}

}  // namespace morvane::tp_limiter
