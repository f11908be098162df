#include "dsp/effects.hpp"

#include <algorithm>
#include <cmath>
#include <new>
#include <stdexcept>

namespace morvane::dsp {

void DelayLine::reset() noexcept {
  std::fill(buffer.begin(), buffer.end(), 0.0f);
  w = 0;
}

std::optional<DelayLine> new_delay_line(float rate, float time_ms, float feedback, float mix) {
  float t = std::isnan(time_ms) ? 1.0f : std::clamp(time_ms, 1.0f, kMaxDelayMs);
  float nf = std::floor(rate * (t / 1000.0f));
  size_t n = 1;
  if (nf > 1.0f) n = static_cast<size_t>(nf);
  DelayLine d;
  d.n = n;
  d.fb = std::isnan(feedback) ? 0.0f : std::clamp(feedback, 0.0f, 0.95f);
  d.mix = std::isnan(mix) ? 0.0f : std::clamp(mix, 0.0f, 1.0f);
  try {
    d.buffer.assign(n + 1, 0.0f);
  } catch (const std::bad_alloc&) {
    return std::nullopt;
  } catch (const std::length_error&) {
    return std::nullopt;
  }
  return d;
}

float delay_process(DelayLine& d, float x) noexcept {
  // The line holds n + 1 samples, so the sample written n calls ago sits just after w.
  const size_t big_n = d.buffer.size();
  size_t next = d.w + 1;
  if (next == big_n) next = 0;
  float y = d.buffer[next];
  d.buffer[d.w] = x + y * d.fb;
  d.w = next;
  return x * (1.0f - d.mix) + y * d.mix;
}

namespace {
constexpr std::array<int, 8> kCombTunings = {1116, 1188, 1277, 1356, 1422, 1491, 1557, 1617};
constexpr std::array<int, 4> kAllPassTunings = {556, 441, 341, 225};

size_t tuned_length(int tuning, int spread, float scale) {
  float len = std::floor(static_cast<float>(tuning + spread) * scale);
  return len > 1.0f ? static_cast<size_t>(len) : 1;
}

float clamp01(float v) { return std::isnan(v) ? 0.0f : std::clamp(v, 0.0f, 1.0f); }
}  // namespace

Reverb new_reverb(float rate, float roomsize, float damp, float mix, int spread) {
  float room = clamp01(roomsize);
  float dmp = clamp01(damp);
  float m = clamp01(mix);
  float scale = rate / 44100.0f;
  Reverb r;
  for (size_t i = 0; i < r.combs.size(); ++i) {
    Comb& c = r.combs[i];
    c.buffer.assign(tuned_length(kCombTunings[i], spread, scale), 0.0f);
    c.damp1 = dmp;
    c.damp2 = 1.0f - dmp;
    c.feedback = room * 0.28f + 0.7f;
  }
  for (size_t i = 0; i < r.allpasses.size(); ++i)
    r.allpasses[i].buffer.assign(tuned_length(kAllPassTunings[i], spread, scale), 0.0f);
  r.wet = m;
  r.dry = 1.0f - m;
  return r;
}

void Reverb::reset() noexcept {
  for (Comb& c : combs) {
    std::fill(c.buffer.begin(), c.buffer.end(), 0.0f);
    c.pos = 0;
    c.store = 0.0f;
  }
  for (AllPass& a : allpasses) {
    std::fill(a.buffer.begin(), a.buffer.end(), 0.0f);
    a.pos = 0;
  }
}

float reverb_process(Reverb& r, float x) noexcept {
  const float in = 0.3f * x;
  float acc = 0.0f;
  for (Comb& c : r.combs) {
    float y = c.buffer[c.pos];
    c.store = y * c.damp2 + c.store * c.damp1;
    c.buffer[c.pos] = in + c.store * c.feedback;
    if (++c.pos == c.buffer.size()) c.pos = 0;
    acc += y;
  }
  for (AllPass& a : r.allpasses) {
    float b = a.buffer[a.pos];
    a.buffer[a.pos] = acc + b * 0.5f;
    acc = b - acc;
    if (++a.pos == a.buffer.size()) a.pos = 0;
  }
  return acc * r.wet + x * r.dry;
}

void reverb_process_block(Reverb& r, float* data, size_t stride, size_t frames) noexcept {
  constexpr size_t kC = 8, kA = 4;
  float* cbuf[kC];
  size_t cpos[kC], clen[kC];
  float cstore[kC], cd1[kC], cd2[kC], cfb[kC];
  for (size_t k = 0; k < kC; ++k) {
    Comb& c = r.combs[k];
    cbuf[k] = c.buffer.data();
    cpos[k] = c.pos;
    clen[k] = c.buffer.size();
    cstore[k] = c.store;
    cd1[k] = c.damp1;
    cd2[k] = c.damp2;
    cfb[k] = c.feedback;
  }
  float* abuf[kA];
  size_t apos[kA], alen[kA];
  for (size_t k = 0; k < kA; ++k) {
    abuf[k] = r.allpasses[k].buffer.data();
    apos[k] = r.allpasses[k].pos;
    alen[k] = r.allpasses[k].buffer.size();
  }
  const float wet = r.wet, dry = r.dry;
  for (size_t i = 0; i < frames; ++i) {
    float& x = data[i * stride];
    const float in = 0.3f * x;
    float acc = 0.0f;
    for (size_t k = 0; k < kC; ++k) {
      float y = cbuf[k][cpos[k]];
      cstore[k] = y * cd2[k] + cstore[k] * cd1[k];
      cbuf[k][cpos[k]] = in + cstore[k] * cfb[k];
      if (++cpos[k] == clen[k]) cpos[k] = 0;
      acc += y;
    }
    for (size_t k = 0; k < kA; ++k) {
      float b = abuf[k][apos[k]];
      abuf[k][apos[k]] = acc + b * 0.5f;
      acc = b - acc;
      if (++apos[k] == alen[k]) apos[k] = 0;
    }
    x = acc * wet + x * dry;
  }
  for (size_t k = 0; k < kC; ++k) {
    r.combs[k].pos = cpos[k];
    r.combs[k].store = cstore[k];
  }
  for (size_t k = 0; k < kA; ++k) r.allpasses[k].pos = apos[k];
}

DeharshState new_deharsh(float rate, float split_hz, float threshold_db, float max_reduction_db) {
  DeharshState s;
  Biquad lp = lowpass(split_hz, rate, 1.414f);
  Biquad hp = highpass(split_hz, rate, 1.414f);
  for (Biquad& b : s.low) b.set_coefficients(lp);
  for (Biquad& b : s.high) b.set_coefficients(hp);
  s.c_att = one_pole_coef(rate, 0.001f);
  s.c_rel = one_pole_coef(rate, 0.06f);
  s.threshold = threshold_db;
  s.max_reduction = max_reduction_db;
  return s;
}

void DeharshState::reset() noexcept {
  for (Biquad& b : low) b.reset();
  for (Biquad& b : high) b.reset();
  env = 0.0f;
}

StereoFrame deharsh_step(DeharshState& s, float left, float right) noexcept {
  float low_l = s.low[1].process(s.low[0].process(left));
  float high_l = s.high[1].process(s.high[0].process(left));
  float low_r = s.low[3].process(s.low[2].process(right));
  float high_r = s.high[3].process(s.high[2].process(right));
  float peak = std::max(std::fabs(high_l), std::fabs(high_r));
  s.env += (peak - s.env) * (peak > s.env ? s.c_att : s.c_rel);
  float reduction =
      std::min(std::max(20.0f * std::log10(s.env + 1e-9f) - s.threshold, 0.0f), s.max_reduction);
  if (reduction != s.last_reduction) {
    s.last_reduction = reduction;
    s.last_gain = std::pow(10.0f, -reduction / 20.0f);
  }
  const float g = s.last_gain;
  return {low_l + g * high_l, low_r + g * high_r};
}

}  // namespace morvane::dsp
