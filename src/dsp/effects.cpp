#include "dsp/effects.hpp"

#include <algorithm>
#include <cmath>
#include <new>
#include <stdexcept>

#if defined(__SSE2__)
#include <emmintrin.h>
#include <xmmintrin.h>
#endif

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

namespace {
// The block path works in runs of at most this many frames, no longer than the shortest comb:
// within a run every comb position is read once, before it is written, and never again, so the
// frames of a run can read their comb values ahead of the filtering and the eight feedback
// filters can run side by side across combs.
constexpr size_t kReverbRun = 256;

#if defined(__SSE2__)
// Four consecutive ring values from index i on (wrapping), and their write-back.
inline __m128 ring_load4(const float* ring, size_t len, size_t i) noexcept {
  if (i + 4 <= len) return _mm_loadu_ps(ring + i);
  alignas(16) float v[4];
  for (size_t t = 0; t < 4; ++t, ++i) v[t] = ring[i == len ? (i = 0) : i];
  return _mm_load_ps(v);
}

inline void ring_store4(float* ring, size_t len, size_t i, __m128 x) noexcept {
  if (i + 4 <= len) {
    _mm_storeu_ps(ring + i, x);
    return;
  }
  alignas(16) float v[4];
  _mm_store_ps(v, x);
  for (size_t t = 0; t < 4; ++t, ++i) ring[i == len ? (i = 0) : i] = v[t];
}
#endif

// The comb section of reverb_process over n frames (n no longer than any comb):
// acc[j] = ((0 + y0) + y1) + ... + y7 from the values read, and every comb's
// store = y * damp2 + store * damp1 and write-back in + store * feedback, frame by frame.
void run_combs(std::array<Comb, 8>& combs, const float* in, float* acc, size_t n) noexcept {
  size_t j = 0;
#if defined(__SSE2__)
  if (n >= 4) {
    // Lanes hold combs 0-3 (a) and 4-7 (b). The four frames read from each comb are turned so
    // that one vector holds one frame of four combs, filtered frame after frame, and turned back.
    float* ring[8];
    size_t len[8], idx[8];
    __m128 fb[8];
    for (size_t k = 0; k < 8; ++k) {
      ring[k] = combs[k].buffer.data();
      len[k] = combs[k].buffer.size();
      idx[k] = combs[k].pos;
      fb[k] = _mm_set1_ps(combs[k].feedback);
    }
    const __m128 d1a = _mm_setr_ps(combs[0].damp1, combs[1].damp1, combs[2].damp1, combs[3].damp1);
    const __m128 d2a = _mm_setr_ps(combs[0].damp2, combs[1].damp2, combs[2].damp2, combs[3].damp2);
    const __m128 d1b = _mm_setr_ps(combs[4].damp1, combs[5].damp1, combs[6].damp1, combs[7].damp1);
    const __m128 d2b = _mm_setr_ps(combs[4].damp2, combs[5].damp2, combs[6].damp2, combs[7].damp2);
    __m128 sa = _mm_setr_ps(combs[0].store, combs[1].store, combs[2].store, combs[3].store);
    __m128 sb = _mm_setr_ps(combs[4].store, combs[5].store, combs[6].store, combs[7].store);
    for (; j + 4 <= n; j += 4) {
      __m128 a0 = ring_load4(ring[0], len[0], idx[0]);
      __m128 a1 = ring_load4(ring[1], len[1], idx[1]);
      __m128 a2 = ring_load4(ring[2], len[2], idx[2]);
      __m128 a3 = ring_load4(ring[3], len[3], idx[3]);
      __m128 b0 = ring_load4(ring[4], len[4], idx[4]);
      __m128 b1 = ring_load4(ring[5], len[5], idx[5]);
      __m128 b2 = ring_load4(ring[6], len[6], idx[6]);
      __m128 b3 = ring_load4(ring[7], len[7], idx[7]);
      __m128 sum = _mm_add_ps(_mm_setzero_ps(), a0);
      sum = _mm_add_ps(sum, a1);
      sum = _mm_add_ps(sum, a2);
      sum = _mm_add_ps(sum, a3);
      sum = _mm_add_ps(sum, b0);
      sum = _mm_add_ps(sum, b1);
      sum = _mm_add_ps(sum, b2);
      sum = _mm_add_ps(sum, b3);
      _mm_storeu_ps(acc + j, sum);
      _MM_TRANSPOSE4_PS(a0, a1, a2, a3);
      _MM_TRANSPOSE4_PS(b0, b1, b2, b3);
      sa = _mm_add_ps(_mm_mul_ps(a0, d2a), _mm_mul_ps(sa, d1a));
      sb = _mm_add_ps(_mm_mul_ps(b0, d2b), _mm_mul_ps(sb, d1b));
      a0 = sa;
      b0 = sb;
      sa = _mm_add_ps(_mm_mul_ps(a1, d2a), _mm_mul_ps(sa, d1a));
      sb = _mm_add_ps(_mm_mul_ps(b1, d2b), _mm_mul_ps(sb, d1b));
      a1 = sa;
      b1 = sb;
      sa = _mm_add_ps(_mm_mul_ps(a2, d2a), _mm_mul_ps(sa, d1a));
      sb = _mm_add_ps(_mm_mul_ps(b2, d2b), _mm_mul_ps(sb, d1b));
      a2 = sa;
      b2 = sb;
      sa = _mm_add_ps(_mm_mul_ps(a3, d2a), _mm_mul_ps(sa, d1a));
      sb = _mm_add_ps(_mm_mul_ps(b3, d2b), _mm_mul_ps(sb, d1b));
      a3 = sa;
      b3 = sb;
      _MM_TRANSPOSE4_PS(a0, a1, a2, a3);
      _MM_TRANSPOSE4_PS(b0, b1, b2, b3);
      const __m128 x = _mm_loadu_ps(in + j);
      ring_store4(ring[0], len[0], idx[0], _mm_add_ps(x, _mm_mul_ps(a0, fb[0])));
      ring_store4(ring[1], len[1], idx[1], _mm_add_ps(x, _mm_mul_ps(a1, fb[1])));
      ring_store4(ring[2], len[2], idx[2], _mm_add_ps(x, _mm_mul_ps(a2, fb[2])));
      ring_store4(ring[3], len[3], idx[3], _mm_add_ps(x, _mm_mul_ps(a3, fb[3])));
      ring_store4(ring[4], len[4], idx[4], _mm_add_ps(x, _mm_mul_ps(b0, fb[4])));
      ring_store4(ring[5], len[5], idx[5], _mm_add_ps(x, _mm_mul_ps(b1, fb[5])));
      ring_store4(ring[6], len[6], idx[6], _mm_add_ps(x, _mm_mul_ps(b2, fb[6])));
      ring_store4(ring[7], len[7], idx[7], _mm_add_ps(x, _mm_mul_ps(b3, fb[7])));
      for (size_t k = 0; k < 8; ++k) {
        idx[k] += 4;
        if (idx[k] >= len[k]) idx[k] -= len[k];
      }
    }
    alignas(16) float st[8];
    _mm_store_ps(st, sa);
    _mm_store_ps(st + 4, sb);
    for (size_t k = 0; k < 8; ++k) {
      combs[k].store = st[k];
      combs[k].pos = idx[k];
    }
  }
#endif
  // The remaining frames comb by comb: each acc[t] still gathers its values in comb order.
  for (size_t t = j; t < n; ++t) acc[t] = 0.0f;
  for (Comb& c : combs) {
    float* ring = c.buffer.data();
    const size_t len = c.buffer.size();
    size_t pos = c.pos;
    float s = c.store;
    for (size_t t = j; t < n; ++t) {
      const float y = ring[pos];
      s = y * c.damp2 + s * c.damp1;
      ring[pos] = in[t] + s * c.feedback;
      if (++pos == len) pos = 0;
      acc[t] += y;
    }
    c.store = s;
    c.pos = pos;
  }
}

// One all-pass over acc[0..n), in place; runs that do not wrap have distinct positions, so the
// frames of a run are independent of each other.
void run_allpass(AllPass& a, float* __restrict acc, size_t n) noexcept {
  float* __restrict ring = a.buffer.data();
  const size_t len = a.buffer.size();
  size_t pos = a.pos;
  while (n > 0) {
    const size_t m = std::min(n, len - pos);
    float* __restrict b = ring + pos;
    size_t j = 0;
#if defined(__SSE2__)
    const __m128 half = _mm_set1_ps(0.5f);
    for (; j + 4 <= m; j += 4) {
      const __m128 bv = _mm_loadu_ps(b + j);
      const __m128 av = _mm_loadu_ps(acc + j);
      _mm_storeu_ps(b + j, _mm_add_ps(av, _mm_mul_ps(bv, half)));
      _mm_storeu_ps(acc + j, _mm_sub_ps(bv, av));
    }
#endif
    for (; j < m; ++j) {
      const float bj = b[j];
      b[j] = acc[j] + bj * 0.5f;
      acc[j] = bj - acc[j];
    }
    acc += m;
    n -= m;
    pos += m;
    if (pos == len) pos = 0;
  }
  a.pos = pos;
}
}  // namespace

void reverb_process_block(Reverb& r, float* data, size_t stride, size_t frames) noexcept {
  size_t run = kReverbRun;
  for (const Comb& c : r.combs) run = std::min(run, c.buffer.size());
  for (const AllPass& a : r.allpasses)
    if (a.buffer.empty()) run = 0;
  if (run == 0) return;  // not built by new_reverb
  alignas(16) float x[kReverbRun];
  alignas(16) float in[kReverbRun];
  alignas(16) float acc[kReverbRun];
  const float wet = r.wet, dry = r.dry;
  for (size_t done = 0; done < frames;) {
    const size_t n = std::min(run, frames - done);
    float* p = data + done * stride;
    for (size_t j = 0; j < n; ++j) {
      x[j] = p[j * stride];
      in[j] = 0.3f * x[j];
    }
    run_combs(r.combs, in, acc, n);
    for (AllPass& a : r.allpasses) run_allpass(a, acc, n);
    for (size_t j = 0; j < n; ++j) p[j * stride] = acc[j] * wet + x[j] * dry;
    done += n;
  }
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
