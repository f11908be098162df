// mix_block: clip pass, track chain and fader, routing and sends, buses, master chain and the
// final stage; render_offline with plug-in latency compensation.
#include "engine/mixer.hpp"

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <limits>
#include <mutex>
#include <numbers>

#include "dsp/biquad_lanes.hpp"
#include "dsp/level_math.hpp"
#include "engine/render_pool.hpp"

#if defined(__SSE__)
#include <xmmintrin.h>
#endif

namespace morvane::engine {

namespace {

constexpr double kHalfPi = std::numbers::pi / 2.0;
// A frame is covered by a later clip only while its own fade gain is at least this.
constexpr double kCoverGain = 1.0 - 1.0 / 33554432.0;  // 1 - 2^-25

inline float clampf(float v, float lo, float hi) {
  return v < lo ? lo : (v > hi ? hi : v);
}

// The fader's own value, or the override when it is finite; then limited.
inline float fader_value(float own, float preview, float lo, float hi) {
  float v = std::isfinite(preview) ? preview : own;
  return clampf(v, lo, hi);
}

// The power a fade's curve raises its shape to; 0 for a plain shape. Computed once per clip.
inline double fade_power(double curve) {
  return curve != 0.0 ? std::exp(1.2 * curve) : 0.0;
}

// sin(f pi / 2) for f in 0..1 by its Taylor series to the 15th power: off by less than 1e-11,
// far below the float the gain ends in, and a few multiplications instead of a library call
// for every faded frame of every track.
inline double quarter_sine(double f) {
  const double x = f * kHalfPi;
  const double x2 = x * x;
  return x * (1.0 + x2 * (-1.0 / 6.0 +
                          x2 * (1.0 / 120.0 +
                                x2 * (-1.0 / 5040.0 + x2 * (1.0 / 362880.0 +
                                                            x2 * (-1.0 / 39916800.0 +
                                                                  x2 * (1.0 / 6227020800.0 -
                                                                        x2 / 1307674368000.0)))))));
}

inline double fade_gain(double f, bool linear, double power) {
  double g = linear ? f : quarter_sine(f);
  if (power != 0.0) g = std::pow(g, power);
  return g;
}

// The fade gain of a clip at x seconds into it (fade-in times fade-out, within 0..1); the powers
// come from fade_power.
inline double clip_fade(const GraphClip& c, double x, double in_power, double out_power) {
  double g_in = 1.0, g_out = 1.0;
  if (c.fade_in_sec > 0.0 && x < c.fade_in_sec)
    g_in = fade_gain(std::clamp(x / c.fade_in_sec, 0.0, 1.0), c.fade_in_linear, in_power);
  if (c.fade_out_sec > 0.0 && x > c.dur - c.fade_out_sec)
    g_out =
        fade_gain(std::clamp((c.dur - x) / c.fade_out_sec, 0.0, 1.0), c.fade_out_linear, out_power);
  return std::clamp(g_in * g_out, 0.0, 1.0);
}

// interpolate() with a remembered segment: positions mostly move forwards within a block, so
// the segment is found by stepping on from the last one (the same segment lower_bound finds).
inline float interpolate_at(std::span<const TimePoint> p, double x, float dflt, size_t& j) {
  if (p.empty()) return dflt;
  if (x <= p.front().t) return p.front().v;
  if (x >= p.back().t) return p.back().v;
  if (j == 0 || j >= p.size() || !(p[j - 1].t < x)) {
    j = static_cast<size_t>(std::lower_bound(p.begin(), p.end(), x,
                                             [](const TimePoint& a, double v) { return a.t < v; }) -
                            p.begin());
  } else {
    while (p[j].t < x) ++j;
  }
  const TimePoint& a = p[j - 1];
  const TimePoint& b = p[j];
  return a.v + (b.v - a.v) * static_cast<float>((x - a.t) / std::max(b.t - a.t, 1e-9));
}

// interpolate() at n rising positions x into out. Runs of positions inside one segment are
// computed in one loop without searching.
void interpolate_rising(std::span<const TimePoint> p, const double* x, size_t n, float dflt,
                        float* out) {
  if (p.empty()) {
    std::fill(out, out + n, dflt);
    return;
  }
  const double front = p.front().t, back = p.back().t;
  size_t j = 0;
  while (j < n) {
    const double xj = x[j];
    if (!(xj > front)) {
      out[j++] = p.front().v;
      continue;
    }
    if (xj >= back || std::isnan(xj)) {
      out[j++] = xj >= back ? p.back().v : interpolate(p, xj, dflt);
      continue;
    }
    const size_t k =
        static_cast<size_t>(std::lower_bound(p.begin(), p.end(), xj,
                                             [](const TimePoint& a, double v) { return a.t < v; }) -
                            p.begin());
    const TimePoint& a = p[k - 1];
    const TimePoint& b = p[k];
    // The run: the positions up to b.t, short of the last point (there the last value holds).
    const double* end = std::upper_bound(x + j + 1, x + n, b.t);
    if (!(b.t < back)) end = std::lower_bound(x + j + 1, end, back);
    const size_t e = static_cast<size_t>(end - x);
    // One division per segment instead of one per frame; the fraction is rounded to float
    // afterwards, so the reciprocal's last bit almost never shows.
    const double per_sec = 1.0 / std::max(b.t - a.t, 1e-9);
    const float dv = b.v - a.v;
    for (size_t i = j; i < e; ++i) out[i] = a.v + dv * static_cast<float>((x[i] - a.t) * per_sec);
    j = e;
  }
}

// Whether n samples are all finite. A loop without early exit, so that it vectorises.
inline bool all_finite(const float* p, size_t n) {
  constexpr float kMax = std::numeric_limits<float>::max();
  uint32_t bad = 0;
  for (size_t i = 0; i < n; ++i) bad |= !(std::fabs(p[i]) <= kMax);
  return bad == 0;
}

// What later clips let through of a clip at t: 0 where one covers it at full gain, 1 where none
// overlaps it, and inside a covering clip's own fade what that fade leaves (1 minus its gain), so
// that a clip laid over the middle of another with short fades (a punched take) joins it without
// a step. Non-positive answers mean covered.
inline float cover_pass(const std::vector<Interval>& iv, double t) {
  double pass = 1.0;
  for (const Interval& i : iv) {
    if (!(t >= i.start && t < i.end)) continue;
    if (!i.by) return 0.0f;
    const GraphClip& b = *i.by;
    const double x = t - b.start;
    const bool fading = (b.fade_in_sec > 0.0 && x < b.fade_in_sec) ||
                        (b.fade_out_sec > 0.0 && x > b.dur - b.fade_out_sec);
    if (!fading) return 0.0f;
    const double g =
        clip_fade(b, x, fade_power(b.fade_in_curve), fade_power(b.fade_out_curve));
    pass = std::min(pass, 1.0 - g);
    if (pass <= 0.0) return 0.0f;
  }
  return static_cast<float>(pass);
}

// Both channels of one source frame position (the same arithmetic as read_source_sample).
inline void read_stereo(const media::Source& src, double t, float& l, float& r) {
  l = r = 0.0f;
  if (t < 0.0) return;
  const uint64_t frames = src.frames();
  const uint64_t ch = src.channels();
  if (frames == 0 || ch == 0) return;
  const double p = t * static_cast<double>(src.sample_rate());
  const double fl = std::floor(p);
  if (!(fl < static_cast<double>(frames))) return;
  const uint64_t i = static_cast<uint64_t>(fl);
  const float* s = src.samples().data();
  if (src.samples().size() < frames * ch) return;
  const uint64_t cr = ch > 1 ? 1 : 0;
  if (i + 1 >= frames) {
    l = s[i * ch];
    r = s[i * ch + cr];
    return;
  }
  const uint64_t i0 = i > 0 ? i - 1 : 0;
  const uint64_t i3 = std::min(i + 2, frames - 1);
  const float f = static_cast<float>(p - fl);
  auto cr_interp = [f](float y0, float y1, float y2, float y3) {
    float a = -0.5f * y0 + 1.5f * y1 - 1.5f * y2 + 0.5f * y3;
    float b = y0 - 2.5f * y1 + 2.0f * y2 - 0.5f * y3;
    float c = -0.5f * y0 + 0.5f * y2;
    return y1 + f * (c + f * (b + f * a));
  };
  l = cr_interp(s[i0 * ch], s[i * ch], s[(i + 1) * ch], s[i3 * ch]);
  if (cr == 0)
    r = l;
  else
    r = cr_interp(s[i0 * ch + 1], s[i * ch + 1], s[(i + 1) * ch + 1], s[i3 * ch + 1]);
}

// The static curve written with selects so that a loop over a block can be vectorised.
inline float gain_reduction_curve(float over, float ratio) {
  const float slope = 1.0f - 1.0f / ratio;
  const float knee = (over + 3.0f) * (over + 3.0f) * slope / 12.0f;
  const float above = over >= 3.0f ? over * slope : knee;
  return over <= -3.0f ? 0.0f : above;
}

// The dynamics processors run over a block of interleaved stereo in passes: the parts without
// memory (level detection in dB, dB to gain) are loops the compiler vectorises; only the
// envelopes run sample by sample. Their smoothing coefficients are chosen with selects: the
// choice flips with the signal and a mispredicted branch costs more than both sides.
// `work` holds `frames` floats.
void compressor_block(CompressorState& c, float* buf, size_t frames, float* work) {
  const float threshold = c.threshold, ratio = c.ratio;
  for (size_t i = 0; i < frames; ++i) {
    const float peak = std::max(std::fabs(buf[2 * i]), std::fabs(buf[2 * i + 1]));
    work[i] = gain_reduction_curve(dsp::amplitude_to_db(peak + 1e-9f) - threshold, ratio);
  }
  float env = c.env;
  const float att = c.c_att, rel = c.c_rel, slow = c.c_rel_slow, makeup = c.makeup;
  for (size_t i = 0; i < frames; ++i) {
    const float gr = work[i];
    // env / 12 as a product: the division would sit on the recurrence (one rounding apart).
    const float release = rel + clampf(env * (1.0f / 12.0f), 0.0f, 1.0f) * (slow - rel);
    const float coef = gr > env ? att : release;
    env += (gr - env) * coef;
    work[i] = makeup - env;
  }
  c.env = env;
  for (size_t i = 0; i < frames; ++i) {
    const float g = dsp::db_to_amplitude(work[i]);
    buf[2 * i] *= g;
    buf[2 * i + 1] *= g;
  }
}

void gate_block(GateState& g, float* buf, size_t frames, float* work) {
  g.env = dsp::follow_stereo_peaks(g.env, buf, frames, g.c_att, g.c_rel, work);
  for (size_t i = 0; i < frames; ++i) work[i] = dsp::amplitude_to_db(work[i] + 1e-9f);
  float gain_db = g.gain_db;
  for (size_t i = 0; i < frames; ++i) {
    const float level = work[i];
    float target;
    if (level > g.threshold) {
      g.hold_left = g.hold_samples;
      target = 0.0f;
    } else if (g.hold_left > 0) {
      g.hold_left -= 1;
      target = 0.0f;
    } else {
      target = -std::min(std::max((g.threshold - level) * (g.ratio - 1.0f), 0.0f), g.range);
    }
    const float move = target > gain_db ? g.c_open : g.c_close;
    gain_db += (target - gain_db) * move;
    work[i] = gain_db;
  }
  g.gain_db = gain_db;
  for (size_t i = 0; i < frames; ++i) {
    const float gain = dsp::db_to_amplitude(work[i]);
    buf[2 * i] *= gain;
    buf[2 * i + 1] *= gain;
  }
}

// Timeline time of frame i of a block. A block that starts on the sample grid (every offline
// render and normal playback) takes its times from the absolute frame index, so that a frame's
// time does not depend on how the timeline was cut into blocks: chunked renders are bit-identical
// to one long render. Blocks off the grid (scrub, shuttle) use pos + i x dt.
struct FrameClock {
  double pos;
  double dt;
  double rate;
  double n0 = 0.0;
  bool grid = false;
  FrameClock(double p, double r) : pos(p), dt(1.0 / r), rate(r) {
    const double f = p * r;
    const double n = std::nearbyint(f);
    if (std::fabs(f - n) <= 1e-4) {
      n0 = n;
      grid = true;
    }
  }
  double at(size_t i) const {
    // Division keeps n / rate correctly rounded, so clip edges fall on exact frames.
    return grid ? (n0 + static_cast<double>(i)) / rate : pos + static_cast<double>(i) * dt;
  }
};

// A clip whose source runs at the mix rate and whose start, offset and loop length lie on the
// sample grid reads whole source frames on a grid block: timeline frame n reads source frame
// off + (n - start), or off + (n - start) mod loop for a looped clip, with no interpolation.
struct FrameAlignedRead {
  bool on = false;
  int64_t off = 0;    // frames
  int64_t start = 0;  // frames
  int64_t loop = 0;   // frames; 0 when the clip does not loop
};

inline bool near_whole(double v, int64_t& whole) {
  const double w = std::nearbyint(v);
  if (!(std::fabs(v - w) <= 1e-6) || !(std::fabs(w) < 9e15)) return false;
  whole = static_cast<int64_t>(w);
  return true;
}

FrameAlignedRead frame_aligned(const GraphClip& c, const media::Source& src,
                               const FrameClock& clock, double rate) {
  FrameAlignedRead a;
  if (!clock.grid || static_cast<double>(src.sample_rate()) != rate) return a;
  if (!near_whole(c.off * rate, a.off) || !near_whole(c.start * rate, a.start)) return a;
  if (c.looped && c.loop_len > 0.0 && (!near_whole(c.loop_len * rate, a.loop) || a.loop < 1))
    return a;
  a.on = true;
  return a;
}

// The source frames of timeline frames [n0, n0 + n), both channels interleaved into lr (zero
// outside the source). Only frames at or after the clip's start are asked for.
void read_frames(const media::Source& src, const FrameAlignedRead& a, int64_t n0, size_t n,
                 float* lr) {
  const uint64_t frames = src.frames();
  const uint64_t ch = src.channels();
  const float* s = src.samples().data();
  const bool usable = frames > 0 && ch > 0 && src.samples().size() >= frames * ch;
  const int64_t total = usable ? static_cast<int64_t>(frames) : 0;
  const uint64_t cr = ch > 1 ? 1 : 0;
  int64_t rel = n0 - a.start;
  if (a.loop > 0) rel %= a.loop;
  for (size_t j = 0; j < n; ++j) {
    const int64_t k = a.off + rel;
    if (k < 0 || k >= total) {
      lr[2 * j] = lr[2 * j + 1] = 0.0f;
    } else {
      lr[2 * j] = s[static_cast<uint64_t>(k) * ch];
      lr[2 * j + 1] = s[static_cast<uint64_t>(k) * ch + cr];
    }
    if (++rel == a.loop) rel = 0;
  }
}

// The delay and then the reverb of a track or bus over its interleaved stereo buffer.
void run_delay_and_reverb(std::optional<std::array<dsp::DelayLine, 2>>& delay,
                          std::optional<std::array<dsp::Reverb, 2>>& reverb, float* lr,
                          size_t frames) {
  if (delay) {
    dsp::delay_process_block((*delay)[0], lr, 2, frames);
    dsp::delay_process_block((*delay)[1], lr + 1, 2, frames);
  }
  if (reverb) {
    dsp::reverb_process_block((*reverb)[0], lr, 2, frames);
    dsp::reverb_process_block((*reverb)[1], lr + 1, 2, frames);
  }
}

// Filter cascades over interleaved stereo run two stages at a time, so that several recurrences
// are in flight, with left and right in the lanes of one register (or, without SSE, the filter
// memories in locals the compiler keeps in registers: members reached through a pointer are
// stored and reloaded around every write to the buffer). Each filter sees the same input
// stream as in a frame-by-frame cascade: the output is the same.
void run_pair(StereoBiquad& s1, StereoBiquad& s2, float* lr, size_t frames) {
#if defined(MORVANE_BIQUAD_LANES)
  dsp::BiquadLanes a({&s1.l, &s1.r, nullptr, nullptr});
  dsp::BiquadLanes b({&s2.l, &s2.r, nullptr, nullptr});
  for (size_t i = 0; i < frames; ++i)
    dsp::store_pair(lr + 2 * i, b.process(a.process(dsp::load_pair(lr + 2 * i))));
#else
  dsp::Biquad al = s1.l, ar = s1.r, bl = s2.l, br = s2.r;
  for (size_t i = 0; i < frames; ++i) {
    const float x = lr[2 * i], y = lr[2 * i + 1];
    lr[2 * i] = bl.process(al.process(x));
    lr[2 * i + 1] = br.process(ar.process(y));
  }
  s1.l = al;
  s1.r = ar;
  s2.l = bl;
  s2.r = br;
#endif
}

void run_single(StereoBiquad& s1, float* lr, size_t frames) {
#if defined(MORVANE_BIQUAD_LANES)
  dsp::BiquadLanes a({&s1.l, &s1.r, nullptr, nullptr});
  for (size_t i = 0; i < frames; ++i)
    dsp::store_pair(lr + 2 * i, a.process(dsp::load_pair(lr + 2 * i)));
#else
  dsp::Biquad al = s1.l, ar = s1.r;
  for (size_t i = 0; i < frames; ++i) {
    const float x = lr[2 * i], y = lr[2 * i + 1];
    lr[2 * i] = al.process(x);
    lr[2 * i + 1] = ar.process(y);
  }
  s1.l = al;
  s1.r = ar;
#endif
}

// Runs the stages in order, skipping those that pass their input through unchanged.
class Cascade {
 public:
  Cascade(float* lr, size_t frames) : lr_(lr), frames_(frames) {}
  Cascade(const Cascade&) = delete;
  Cascade& operator=(const Cascade&) = delete;
  void add(StereoBiquad& s) {
    if (s.l.passes_through() && s.r.passes_through()) return;
    if (held_) {
      run_pair(*held_, s, lr_, frames_);
      held_ = nullptr;
    } else {
      held_ = &s;
    }
  }
  ~Cascade() {
    if (held_) run_single(*held_, lr_, frames_);
  }

 private:
  float* lr_;
  size_t frames_;
  StereoBiquad* held_ = nullptr;
};

// The scratch memory one track is mixed with: the track's own buffer and the working space of
// the clip pass and the dynamics. The state's own buffers serve the renders on one thread; a
// render on several threads gives each thread its own (and each track its own buffer).
struct Lane {
  float* track;         // 2 x frames: the track, then its faded output
  float* clip;          // 2 x frames: one clip with DJ signal spans
  float* work;          // 4 x frames
  double* time_work;    // 2 x frames
  uint8_t* cover;       // frames
  const double* times;  // frames: the timeline time of each frame
};

Lane state_lane(MixerState& st) {
  return {st.track_buf.data(), st.clip_buf.data(),   st.work_buf.data(),
          st.time_work.data(), st.cover_mask.data(), st.frame_times.data()};
}

// The clip pass for one clip without time spans, in passes over the frames the clip sounds in:
// gains, source reading, clip EQ, then the sum into `dest` (frames a later clip covers are read
// and filtered but not summed, as in the general loop of clip_pass). Envelopes are interpolated
// per segment (interpolate_rising) and clips on the sample grid read whole frames.
void clip_frames(MixerState& st, const Lane& lane, const GraphClip& c, ClipEqState* eq,
                 const FrameClock& clock, size_t first, size_t last, float* dest,
                 const std::vector<Interval>* covers) {
  const double* times = lane.times;
  const double clip_end = c.end();
  auto sounds = [&](size_t i) {
    const double t = times[i];
    const double local = t - c.start;
    return !(t >= clip_end || local < 0.0 || local >= c.dur);
  };
  // Frame times rise through the block, so the frames the clip sounds in are one run.
  while (first < last && !sounds(first)) ++first;
  while (last > first && !sounds(last - 1)) --last;
  if (first >= last) return;
  const size_t n = last - first;
  float* gl = lane.work;
  float* gr = gl + n;
  float* lr = gr + n;  // the source frames, interleaved; first the envelopes
  uint8_t* cover = lane.cover;
  float* gain_env = lr;
  float* pan_env = lr + n;

  // Gain and pan envelopes (in the source buffer until the source is read), then fades and pan.
  double* xs = lane.time_work;
  double* us = xs + n;
  for (size_t j = 0; j < n; ++j) xs[j] = times[first + j] - c.start;
  const bool envelopes = !c.gain_points.empty() || !c.pan_points.empty();
  if (envelopes) {
    const double per_dur = 1.0 / c.dur;
    for (size_t j = 0; j < n; ++j) us[j] = xs[j] * per_dur;
    interpolate_rising(c.gain_points, us, n, 1.0f, gain_env);
    interpolate_rising(c.pan_points, us, n, 0.0f, pan_env);
  }
  const double in_power = fade_power(c.fade_in_curve);
  const double out_power = fade_power(c.fade_out_curve);
  for (size_t j = 0; j < n; ++j) {
    const double x = xs[j];
    double g_fade = clip_fade(c, x, in_power, out_power);
    // A later clip covers this one here (its own fades keep it audible).
    if (covers) {
      const float pass = g_fade >= kCoverGain ? cover_pass(*covers, times[first + j]) : 1.0f;
      cover[j] = pass <= 0.0f;
      g_fade *= static_cast<double>(pass);
    }
    const float gp = envelopes ? gain_env[j] : 1.0f;
    const float pp = envelopes ? pan_env[j] : 0.0f;
    const float p = clampf(c.pan + pp, -1.0f, 1.0f);
    const float g = c.gain * gp * static_cast<float>(g_fade);
    gl[j] = (1.0f - std::max(p, 0.0f)) * g;
    gr[j] = (1.0f + std::min(p, 0.0f)) * g;
  }

  const media::Source& src = clip_source(c, static_cast<double>(st.sample_rate));
  const FrameAlignedRead aligned =
      frame_aligned(c, src, clock, static_cast<double>(st.sample_rate));
  if (aligned.on) {
    read_frames(src, aligned, static_cast<int64_t>(clock.n0) + static_cast<int64_t>(first), n, lr);
  } else {
    const bool loops = c.looped && c.loop_len > 0.0;
    for (size_t j = 0; j < n; ++j) {
      const double m = times[first + j] - c.start;
      const double s = loops ? c.off + std::fmod(m, c.loop_len) : c.off + m;
      read_stereo(src, s, lr[2 * j], lr[2 * j + 1]);
    }
  }

  if (eq) {
    Cascade cascade(lr, n);
    cascade.add(eq->low);
    cascade.add(eq->high);
  }

  float* d = dest + 2 * first;
  if (covers) {
    for (size_t j = 0; j < n; ++j) {
      if (cover[j]) continue;  // read and filtered, but not heard
      d[2 * j] += gl[j] * lr[2 * j];
      d[2 * j + 1] += gr[j] * lr[2 * j + 1];
    }
  } else {
    for (size_t j = 0; j < n; ++j) {
      d[2 * j] += gl[j] * lr[2 * j];
      d[2 * j + 1] += gr[j] * lr[2 * j + 1];
    }
  }
}

// The clip pass of one track into lane.track.
void clip_pass(MixerState& st, const Lane& lane, size_t ti, const GraphTrack& track, size_t frames,
               double pos, const FrameClock& clock) {
  const double dt = 1.0 / static_cast<double>(st.sample_rate);
  const double block_end = pos + static_cast<double>(frames) * dt;
  const double* times = lane.times;
  const std::span<const FxSpan> fx(track.fx);
  const SpanEffects* sfx = st.span_fx;
  bool has_time_span = false;
  bool has_signal_span = false;
  for (const FxSpan& s : fx) {
    has_time_span |= is_time_span(s.kind);
    has_signal_span |= is_signal_span(s.kind);
  }
  if (!sfx) has_time_span = false;  // without DJ effects spans change nothing
  static const std::vector<std::vector<Interval>> kNoOverlaps;
  const auto& overlaps = ti < st.overlaps.size() ? st.overlaps[ti] : kNoOverlaps;
  float* track_buf = lane.track;

  for (size_t ci = 0; ci < track.clips.size(); ++ci) {
    const GraphClip& c = track.clips[ci];
    if (c.muted || !(c.dur > 0.0)) continue;
    const uint64_t kp = std::max<uint64_t>(c.key, 1);

    SpanMemory* span_mem = nullptr;
    if (sfx && has_signal_span) {
      for (const FxSpan& s : fx) {
        if (is_signal_span(s.kind) && s.clip_key == kp) {
          auto it = st.span_states.find(kp);
          if (it != st.span_states.end()) span_mem = it->second.get();
          break;
        }
      }
    }

    const double clip_end = c.end();
    double eff_end = clip_end;
    if (has_time_span) {
      for (const FxSpan& s : fx) {
        if (!is_time_span(s.kind) || (s.clip_key != 0 && s.clip_key != kp)) continue;
        if (s.start >= c.start && s.start < clip_end) eff_end = std::max(eff_end, s.start + s.dur);
      }
    }
    if (!span_mem && (eff_end <= pos || c.start >= block_end)) continue;

    // One frame of slack on each side; the per-frame tests below decide exactly.
    const double first_d = std::max(std::ceil((c.start - pos) / dt) - 1.0, 0.0);
    const double last_d =
        std::min(std::ceil((eff_end - pos) / dt) + 1.0, static_cast<double>(frames));
    size_t first = 0, last = 0;
    if (last_d > 0.0 && first_d < last_d) {
      first = static_cast<size_t>(first_d);
      last = static_cast<size_t>(last_d);
    }

    float* dest = track_buf;
    if (span_mem) {
      std::fill(lane.clip, lane.clip + 2 * frames, 0.0f);
      dest = lane.clip;
    }

    ClipEqState* eq = nullptr;
    if (c.eq_low_db != 0.0f || c.eq_high_db != 0.0f) {
      auto it = st.clip_eq.find(c.key);
      if (it != st.clip_eq.end()) eq = &it->second;
    }
    const std::vector<Interval>* cover_list = ci < overlaps.size() ? &overlaps[ci] : nullptr;
    const bool has_cover = cover_list && !cover_list->empty();
    const bool loops = c.looped && c.loop_len > 0.0;
    const media::Source& src = clip_source(c, static_cast<double>(st.sample_rate));
    size_t gain_seg = 0, pan_seg = 0;
    const double in_power = fade_power(c.fade_in_curve);
    const double out_power = fade_power(c.fade_out_curve);

    if (!has_time_span) {
      clip_frames(st, lane, c, eq, clock, first, last, dest, has_cover ? cover_list : nullptr);
    } else {
      for (size_t i = first; i < last; ++i) {
        const double t = times[i];
        const double local = t - c.start;
        if (t >= eff_end || local < 0.0) continue;
        double tp = t;
        float span_gain = 1.0f;
        if (has_time_span) {
          TimeMap tm = sfx->map_time_spans(fx, kp, t);
          tp = tm.t;
          span_gain = tm.gain;
        }
        const double m = tp - c.start;
        if (m < 0.0 || m >= c.dur) continue;
        const double x = local < c.dur ? local : m;

        const double g_fade = clip_fade(c, x, in_power, out_power);

        const float pass =
            has_cover && g_fade >= kCoverGain ? cover_pass(*cover_list, t) : 1.0f;
        const bool covered = pass <= 0.0f;
        if (covered && !eq) continue;

        const double u = x / c.dur;
        const float gp = interpolate_at(c.gain_points, u, 1.0f, gain_seg);
        const float pp = interpolate_at(c.pan_points, u, 0.0f, pan_seg);
        const float p = clampf(c.pan + pp, -1.0f, 1.0f);
        const double s = loops ? c.off + std::fmod(m, c.loop_len) : c.off + m;
        float l, r;
        read_stereo(src, s, l, r);
        if (eq) {
          l = eq->high.l.process(eq->low.l.process(l));
          r = eq->high.r.process(eq->low.r.process(r));
        }
        if (covered) continue;
        const float g = c.gain * gp * static_cast<float>(g_fade) * span_gain * pass;
        dest[2 * i] += (1.0f - std::max(p, 0.0f)) * g * l;
        dest[2 * i + 1] += (1.0f + std::min(p, 0.0f)) * g * r;
      }
    }

    if (span_mem) {
      // Clip signal spans run over the clip's own buffer, then it joins the track.
      sfx->apply_signal_spans(*span_mem, fx, kp, lane.clip, frames, pos, dt);
      for (size_t k = 0; k < 2 * frames; ++k) track_buf[k] += lane.clip[k];
    }
  }
}

// Adds one faded frame to the output buffer (routing step 2).
inline void add_to_output(float* out, uint32_t ch, size_t i, float l, float r) {
  if (ch == 1) {
    out[i] += (l + r) * 0.5f;
  } else {
    out[i * ch] += l;
    out[i * ch + 1] += r;
  }
}

// The track's chain and fader over lane.track, in place; the faded output stays there for
// route_track.
void run_track_chain(MixerState& st, const Lane& lane, size_t ti, const GraphTrack& t,
                     size_t frames, double pos, const TrackPreview& preview) {
  if (frames == 0) return;
  TrackDsp& d = st.track_dsps[ti];
  float* buf = lane.track;

  if (d.gate) gate_block(*d.gate, buf, frames, lane.work);
  if (t.eq_enabled && (d.high_pass || !d.eq_bands.empty())) {
    Cascade cascade(buf, frames);
    if (d.high_pass) cascade.add(*d.high_pass);
    for (StereoBiquad& b : d.eq_bands) cascade.add(b);
  }
  if (d.compressor) compressor_block(*d.compressor, buf, frames, lane.work);
  if (d.deharsh) dsp::deharsh_block(*d.deharsh, buf, frames, lane.work);
  run_delay_and_reverb(d.delay, d.reverb, buf, frames);
  // Plug-in inserts, in chain order.
  for (auto& ins : d.inserts)
    if (ins) ins->render(buf, frames);
  // Latency alignment: the track comes out delay_frames later.
  if (d.delay_frames > 0) {
    float* line = d.align.data();
    for (size_t i = 0; i < frames; ++i) {
      const size_t k = 2 * d.align_index;
      std::swap(buf[2 * i], line[k]);
      std::swap(buf[2 * i + 1], line[k + 1]);
      if (++d.align_index == d.delay_frames) d.align_index = 0;
    }
  }
  // The track's own DJ signal spans.
  if (!t.fx.empty() && d.spans && st.span_fx)
    st.span_fx->apply_signal_spans(*d.spans, t.fx, 0, buf, frames, pos,
                                   1.0 / static_cast<double>(st.sample_rate));

  // Fader, routing, sends and meter.
  const float vol = fader_value(t.vol, preview.gain, 0.0f, 8.0f);
  const float pan = fader_value(t.pan, preview.pan, -1.0f, 1.0f);
  const bool vol_auto = !t.vol_points.empty();
  const bool pan_auto = !t.pan_points.empty();
  const double* times = lane.times;
  float peak = 0.0f;
  float* vol_env = lane.work;
  float* pan_env = vol_env + frames;
  if (vol_auto) interpolate_rising(t.vol_points, times, frames, 1.0f, vol_env);
  if (pan_auto) interpolate_rising(t.pan_points, times, frames, 0.0f, pan_env);
  // The faded track in place, then its destinations, each in a loop of its own.
  for (size_t i = 0; i < frames; ++i) {
    float g = vol;
    float p = pan;
    if (vol_auto) g = vol * vol_env[i];
    if (pan_auto) p = clampf(pan + pan_env[i], -1.0f, 1.0f);
    const float l = (1.0f - std::max(p, 0.0f)) * g * buf[2 * i];
    const float r = (1.0f + std::min(p, 0.0f)) * g * buf[2 * i + 1];
    peak = std::max(peak, std::max(std::fabs(l), std::fabs(r)));
    buf[2 * i] = l;
    buf[2 * i + 1] = r;
  }
  // A track whose settings or input overflow (or a plug-in or span that misbehaves) must not
  // reach the sum, where one NaN would silence every other track and stick in the bus and
  // master memories. Its own memories are cleared, so it plays again once its input and
  // settings are sound, without a seek.
  if (!all_finite(buf, 2 * frames)) {
    std::fill(buf, buf + 2 * frames, 0.0f);
    reset_track_memories(d);
    peak = 0.0f;
  }
  st.track_peaks[ti] = peak;
}

// Adds a track's faded output to its destination and its sends (routing, in track order).
void route_track(MixerState& st, const GraphTrack& t, const float* buf, size_t frames, float* out,
                 size_t bus_count) {
  if (frames == 0) return;
  float* bus_out = nullptr;
  if (t.output_bus && *t.output_bus < bus_count)
    bus_out = st.bus_bufs.data() + *t.output_bus * 2 * frames;
  if (bus_out) {
    for (size_t k = 0; k < 2 * frames; ++k) bus_out[k] += buf[k];
  } else if (st.channels == 1) {
    for (size_t i = 0; i < frames; ++i) out[i] += (buf[2 * i] + buf[2 * i + 1]) * 0.5f;
  } else if (st.channels == 2) {
    for (size_t k = 0; k < 2 * frames; ++k) out[k] += buf[k];
  } else {
    for (size_t i = 0; i < frames; ++i)
      add_to_output(out, st.channels, i, buf[2 * i], buf[2 * i + 1]);
  }
  for (const GraphSend& s : t.sends) {
    if (!s.enabled || !(s.gain > 0.0f) || s.bus >= bus_count) continue;
    float* b = st.bus_bufs.data() + s.bus * 2 * frames;
    const float gain = s.gain;
    for (size_t k = 0; k < 2 * frames; ++k) b[k] += buf[k] * gain;
  }
}

void run_bus_effects(MixerState& st, size_t j, size_t frames) {
  BusDsp& d = st.bus_dsps[j];
  float* b = st.bus_bufs.data() + j * 2 * frames;
  run_delay_and_reverb(d.delay, d.reverb, b, frames);
  if (!all_finite(b, 2 * frames)) {  // as for tracks: kept out of the sum, memories cleared
    std::fill(b, b + 2 * frames, 0.0f);
    reset_bus_memories(d);
  }
}

// The buses' effects, then the buses into the output in bus order.
void mix_buses(MixerState& st, const EngineGraph& g, size_t frames, float* out) {
  const size_t n = std::min(g.buses.size(), st.bus_dsps.size());
  for (size_t j = 0; j < n; ++j) {
    const GraphBus& bus = g.buses[j];
    if (!bus.audible) continue;
    float* b = st.bus_bufs.data() + j * 2 * frames;
    run_bus_effects(st, j, frames);
    const float lg = 1.0f - std::max(bus.pan, 0.0f);
    const float rg = 1.0f + std::min(bus.pan, 0.0f);
    for (size_t i = 0; i < frames; ++i)
      add_to_output(out, st.channels, i, lg * bus.vol * b[2 * i], rg * bus.vol * b[2 * i + 1]);
  }
}

void run_master(MixerState& st, size_t frames, float* out) {
  if (st.channels != 2 || frames == 0 || !st.master) return;
  MasterChain& m = *st.master;
  compressor_block(m.compressor, out, frames, st.work_buf.data());
  {
    Cascade cascade(out, frames);
    cascade.add(m.low);
    cascade.add(m.high);
  }
  // A sum beyond the float range: this block is lost (the final stage zeroes it) but the chain
  // starts clean with the next one.
  if (!std::isfinite(m.compressor.env) || !all_finite(out, 2 * frames)) reset_master_memories(m);
}

void final_stage(std::span<float> out, bool realtime, float master_gain) {
  for (float& x : out) {
    float y = x * master_gain;
    if (!std::isfinite(y)) y = 0.0f;
    if (realtime) y = clampf(y, -1.0f, 1.0f);
    x = y;
  }
}

// The real-time final stage: the output peaks are read on the way, before the clamp.
void final_stage_metered(MixerState& st, std::span<float> out, float master_gain) {
  const size_t ch = std::max<uint32_t>(st.channels, 1);
  const size_t right = ch >= 2 ? 1 : 0;
  const size_t frames = out.size() / ch;
  float pl = 0.0f, pr = 0.0f;
  for (size_t f = 0; f < frames; ++f) {
    float* frame = out.data() + f * ch;
    for (size_t c = 0; c < ch; ++c) {
      float y = frame[c] * master_gain;
      if (!std::isfinite(y)) y = 0.0f;
      if (c == 0) pl = std::max(pl, std::fabs(y));
      if (c == right) pr = std::max(pr, std::fabs(y));
      frame[c] = clampf(y, -1.0f, 1.0f);
    }
  }
  st.out_peak_left = pl;
  st.out_peak_right = pr;
}

// Denormal numbers in decaying filter, reverb and delay memories cost a hundred times a normal
// operation; the mix flushes them to zero for the duration of a block and restores the caller's
// floating-point mode afterwards.
class FlushDenormals {
 public:
#if defined(__SSE__)
  FlushDenormals() : saved_(_mm_getcsr()) {
    _mm_setcsr(saved_ | 0x8040);
  }  // FTZ | DAZ
  ~FlushDenormals() {
    _mm_setcsr(saved_);
  }

 private:
  unsigned int saved_;
#endif
};

// Grows a scratch buffer; only allocates when a block is larger than any before.
inline void ensure_size(std::vector<float>& v, size_t n) {
  if (v.size() < n) v.resize(n);
}

// ---- Offline blocks on several threads ----

// Whether the state's tracks may run on several threads for this graph: at least two audible
// tracks, and no clip key in two tracks (their clip memories would be shared).
bool tracks_run_apart(MixerState& st, ParallelRender& par, const EngineGraph& g) {
  if (par.checked_graph != &g) {
    std::vector<std::pair<uint64_t, size_t>> keys;
    for (size_t ti = 0; ti < g.tracks.size(); ++ti)
      for (const GraphClip& c : g.tracks[ti].clips)
        keys.emplace_back(std::max<uint64_t>(c.key, 1), ti);
    std::sort(keys.begin(), keys.end());
    par.keys_apart = true;
    for (size_t i = 1; i < keys.size(); ++i)
      if (keys[i].first == keys[i - 1].first && keys[i].second != keys[i - 1].second)
        par.keys_apart = false;
    par.checked_graph = &g;
  }
  size_t audible = 0;
  for (const GraphTrack& t : g.tracks) audible += t.audible ? 1 : 0;
  return par.keys_apart && audible >= 2 && st.track_dsps.size() == g.tracks.size();
}

// A block on several threads runs as a pipeline of steps of kStepFrames frames. Every audible
// track is a stream of steps (each step needs the track's step before it); the mix stage (routing
// in track order, buses, master chain, final stage) is one more stream, whose step j needs step j
// of every track. Any thread takes whatever step is ready: the mix stage of one step runs while
// the tracks work on the next ones, and a thread that finishes a track moves on to the track that
// lags most, so that the threads stay busy even when there are more tracks than threads. A track
// keeps its faded output in a ring of kStepsAhead steps, so it runs at most that far ahead of the
// mix. Each stage sees the same samples in the same order as on one thread: the mix is the same,
// bit for bit.
constexpr size_t kStepFrames = 4096;
constexpr size_t kStepsAhead = 8;

void size_slots(ParallelRender& par, size_t items) {
  par.slots.resize(par.width);
  for (ParallelRender::Slot& s : par.slots) {
    ensure_size(s.clip, 2 * kStepFrames);
    ensure_size(s.work, 4 * kStepFrames);
    if (s.time_work.size() < 2 * kStepFrames) s.time_work.resize(2 * kStepFrames);
    if (s.cover.size() < kStepFrames) s.cover.resize(kStepFrames);
  }
  ensure_size(par.outputs, 2 * kStepFrames * kStepsAhead * items);
  if (par.steps_done.size() < items) par.steps_done.resize(items);
  if (par.step_busy.size() < items) par.step_busy.resize(items);
}

// The clock of the frames from `first` on of a block whose clock is `c`.
FrameClock step_clock(const FrameClock& c, size_t first) {
  FrameClock s = c;
  s.pos = c.at(first);
  s.n0 = c.n0 + static_cast<double>(first);
  return s;
}

// Which step a thread runs next.
struct StepTask {
  enum Kind { kWait, kTrack, kMix, kFinished } kind = kWait;
  size_t item = 0;
  size_t step = 0;
};

// The pipeline's bookkeeping for one block; guarded by `m`.
struct StepBoard {
  std::mutex m;
  std::condition_variable cv;
  size_t steps = 0;
  size_t mixed = 0;  // steps through the mix stage
  bool mixing = false;
  bool failed = false;
  size_t waiting = 0;
};

// The next step to run (the caller holds board.m): the mix stage first, as it decides when the
// block ends; otherwise the track that lags most among those free to go on.
StepTask next_step(StepBoard& board, ParallelRender& par, size_t items) {
  if (board.failed) return {StepTask::kFinished};
  if (!board.mixing && board.mixed < board.steps) {
    bool ready = true;
    for (size_t i = 0; i < items && ready; ++i) ready = par.steps_done[i] > board.mixed;
    if (ready) {
      board.mixing = true;
      return {StepTask::kMix, 0, board.mixed};
    }
  }
  size_t best = items;
  for (size_t i = 0; i < items; ++i) {
    const size_t d = par.steps_done[i];
    if (par.step_busy[i] || d >= board.steps || d >= board.mixed + kStepsAhead) continue;
    if (best == items || d < par.steps_done[best]) best = i;
  }
  if (best < items) {
    par.step_busy[best] = 1;
    return {StepTask::kTrack, best, par.steps_done[best]};
  }
  if (board.mixed == board.steps) return {StepTask::kFinished};
  return {StepTask::kWait};
}

// mix_block's work for a state whose tracks run apart, on the pool.
void mix_block_apart(MixerState& st, ParallelRender& par, const EngineGraph& g,
                     std::span<float> out, double pos, const FrameClock& clock, float master_gain) {
  const size_t ch = st.channels;
  const size_t frames = out.size() / ch;
  const size_t buses = std::min(g.buses.size(), st.bus_dsps.size());
  par.items.clear();
  for (size_t ti = 0; ti < g.tracks.size(); ++ti)
    if (g.tracks[ti].audible) par.items.push_back(ti);
  const size_t items = par.items.size();
  size_slots(par, items);
  std::fill(par.steps_done.begin(), par.steps_done.begin() + items, 0);
  std::fill(par.step_busy.begin(), par.step_busy.begin() + items, 0);
  StepBoard board;
  board.steps = (frames + kStepFrames - 1) / kStepFrames;
  if (board.steps == 0) return;

  auto ring = [&](size_t item, size_t step) {
    return par.outputs.data() + (item * kStepsAhead + step % kStepsAhead) * 2 * kStepFrames;
  };
  auto run_track_step = [&](size_t item, size_t step, size_t slot) {
    const size_t first = step * kStepFrames;
    const size_t n = std::min(kStepFrames, frames - first);
    ParallelRender::Slot& s = par.slots[slot];
    const Lane lane{ring(item, step),   s.clip.data(),  s.work.data(),
                    s.time_work.data(), s.cover.data(), st.frame_times.data() + first};
    const size_t ti = par.items[item];
    std::fill(lane.track, lane.track + 2 * n, 0.0f);
    const double at = first == 0 ? pos : st.frame_times[first];
    clip_pass(st, lane, ti, g.tracks[ti], n, at, step_clock(clock, first));
    run_track_chain(st, lane, ti, g.tracks[ti], n, at, TrackPreview{});
  };
  auto run_mix_step = [&](size_t step) {
    const size_t first = step * kStepFrames;
    const size_t n = std::min(kStepFrames, frames - first);
    float* o = out.data() + first * ch;
    std::fill(st.bus_bufs.begin(), st.bus_bufs.begin() + 2 * n * buses, 0.0f);
    for (size_t item = 0; item < items; ++item)
      route_track(st, g.tracks[par.items[item]], ring(item, step), n, o, buses);
    mix_buses(st, g, n, o);
    run_master(st, n, o);
    final_stage(std::span<float>(o, n * ch), false, master_gain);
  };

  const std::function<void(size_t, size_t)> worker = [&](size_t, size_t slot) {
    FlushDenormals ftz;  // the floating-point mode is per thread
    std::unique_lock lk(board.m);
    for (;;) {
      const StepTask task = next_step(board, par, items);
      if (task.kind == StepTask::kFinished) return;
      if (task.kind == StepTask::kWait) {
        ++board.waiting;
        board.cv.wait(lk);
        --board.waiting;
        continue;
      }
      lk.unlock();
      try {
        if (task.kind == StepTask::kTrack)
          run_track_step(task.item, task.step, slot);
        else
          run_mix_step(task.step);
      } catch (...) {
        // The others stop at their next step; the pool passes the failure on.
        lk.lock();
        board.failed = true;
        board.cv.notify_all();
        throw;
      }
      lk.lock();
      if (task.kind == StepTask::kTrack) {
        par.step_busy[task.item] = 0;
        par.steps_done[task.item] = task.step + 1;
      } else {
        board.mixing = false;
        board.mixed = task.step + 1;
      }
      if (board.waiting > 0) board.cv.notify_all();
    }
  };
  const size_t width = std::min(par.width, items + 1);
  par.pool->run(width, width, worker);
}

}  // namespace

void use_render_threads(MixerState& st, size_t threads) {
  RenderPool& pool = render_pool();
  const size_t width =
      std::min(threads == 0 ? render_threads_available() : threads, pool.helpers() + 1);
  if (width <= 1) {
    st.parallel.reset();
    return;
  }
  st.parallel = std::make_unique<ParallelRender>();
  st.parallel->pool = &pool;
  st.parallel->width = width;
}

float compressor_gain_reduction(float over, float ratio) {
  return gain_reduction_curve(over, ratio);
}

float interpolate(std::span<const TimePoint> pts, double x, float dflt) {
  if (pts.empty()) return dflt;
  if (x <= pts.front().t) return pts.front().v;
  if (x >= pts.back().t) return pts.back().v;
  auto it = std::lower_bound(pts.begin(), pts.end(), x,
                             [](const TimePoint& p, double v) { return p.t < v; });
  const TimePoint& b = *it;
  const TimePoint& a = *(it - 1);
  const double span = std::max(b.t - a.t, 1e-9);
  return a.v + (b.v - a.v) * static_cast<float>((x - a.t) / span);
}

float read_source_sample(const media::Source& src, uint64_t channel, double t) {
  if (t < 0.0) return 0.0f;
  const uint64_t frames = src.frames();
  const uint64_t ch = src.channels();
  if (frames == 0 || ch == 0 || src.samples().size() < frames * ch) return 0.0f;
  const double p = t * static_cast<double>(src.sample_rate());
  const double fl = std::floor(p);
  if (!(fl < static_cast<double>(frames))) return 0.0f;
  const uint64_t i = static_cast<uint64_t>(fl);
  const uint64_t c = std::min(channel, ch - 1);
  const float* s = src.samples().data();
  const float y1 = s[i * ch + c];
  if (i + 1 >= frames) return y1;
  const float y0 = s[(i > 0 ? i - 1 : 0) * ch + c];
  const float y2 = s[(i + 1) * ch + c];
  const float y3 = s[std::min(i + 2, frames - 1) * ch + c];
  const float f = static_cast<float>(p - fl);
  const float a = -0.5f * y0 + 1.5f * y1 - 1.5f * y2 + 0.5f * y3;
  const float b = y0 - 2.5f * y1 + 2.0f * y2 - 0.5f * y3;
  const float cc = -0.5f * y0 + 0.5f * y2;
  return y1 + f * (cc + f * (b + f * a));
}

void reserve_block_scratch(MixerState& st, size_t frames) {
  ensure_size(st.track_buf, 2 * frames);
  ensure_size(st.clip_buf, 2 * frames);
  ensure_size(st.work_buf, 4 * frames);
  if (st.frame_times.size() < frames) st.frame_times.resize(frames);
  if (st.time_work.size() < 2 * frames) st.time_work.resize(2 * frames);
  if (st.cover_mask.size() < frames) st.cover_mask.resize(frames);
}

void mix_block(MixerState& st, const EngineGraph& g, std::span<float> out, bool realtime,
               std::span<const TrackPreview> previews, double pos, float master_gain) {
  std::fill(out.begin(), out.end(), 0.0f);
  st.out_peak_left = st.out_peak_right = 0.0f;
  if (st.channels == 0 || !(st.sample_rate > 0.0f)) return;
  FlushDenormals ftz;
  if (st.track_dsps.size() != g.tracks.size()) resync_mixer(st, g);
  // A caller that did not prepare the state for this graph gets its overlap lists here.
  if (st.overlaps_graph != &g || st.overlaps.size() != g.tracks.size()) compute_overlaps(st, g);

  const size_t frames = out.size() / st.channels;
  const size_t buses = std::min(g.buses.size(), st.bus_dsps.size());
  ParallelRender* par = realtime ? nullptr : st.parallel.get();
  const bool apart = par && tracks_run_apart(st, *par, g);
  // On several threads the state's own buffers serve one step at a time.
  const size_t span = apart ? std::min(frames, kStepFrames) : frames;
  reserve_block_scratch(st, span);
  if (st.frame_times.size() < frames) st.frame_times.resize(frames);
  const FrameClock clock(pos, static_cast<double>(st.sample_rate));
  for (size_t i = 0; i < frames; ++i) st.frame_times[i] = clock.at(i);
  ensure_size(st.bus_bufs, 2 * span * buses);
  std::fill(st.bus_bufs.begin(), st.bus_bufs.begin() + 2 * span * buses, 0.0f);
  ensure_size(st.track_peaks, g.tracks.size());
  std::fill(st.track_peaks.begin(), st.track_peaks.begin() + g.tracks.size(), 0.0f);

  if (apart) {
    mix_block_apart(st, *par, g, out, pos, clock, master_gain);
    return;
  }
  const TrackPreview none;
  const Lane lane = state_lane(st);
  for (size_t ti = 0; ti < g.tracks.size(); ++ti) {
    const GraphTrack& t = g.tracks[ti];
    if (!t.audible) continue;
    std::fill(lane.track, lane.track + 2 * frames, 0.0f);
    clip_pass(st, lane, ti, t, frames, pos, clock);
    run_track_chain(st, lane, ti, t, frames, pos, ti < previews.size() ? previews[ti] : none);
    route_track(st, t, lane.track, frames, out.data(), buses);
  }
  mix_buses(st, g, frames, out.data());
  run_master(st, frames, out.data());
  if (realtime)
    final_stage_metered(st, out, master_gain);
  else
    final_stage(out, false, master_gain);
}

namespace {

// Frames a state that renders on several threads mixes at once: the steps of a few seconds of audio
// go through the pipeline together, so that its threads fall idle (as the last steps drain)
// rarely.
constexpr size_t kReadAheadFrames = 131072;

// One block of an offline render. A state with threads mixes ahead and hands out what it mixed
// while the calls follow on from each other; since the mix does not depend on how the timeline
// is cut into blocks, the result is the one of mixing each block when asked.
void offline_block(MixerState& st, const EngineGraph& g, std::span<float> out, double start_sec,
                   float gain) {
  ParallelRender* par = st.parallel.get();
  const size_t ch = std::max<uint32_t>(st.channels, 1);
  const size_t frames = out.size() / ch;
  const double rate = static_cast<double>(st.sample_rate);
  const double at = start_sec * rate;
  const double first_d = std::nearbyint(at);
  // Only a mix whose tracks run apart reads ahead: in the others two tracks can share a clip's
  // memory, which makes their sum depend on the block length.
  if (!par || frames == 0 || !(std::fabs(at - first_d) <= 1e-4) || !(std::fabs(first_d) < 9e15) ||
      st.track_dsps.size() != g.tracks.size() || !tracks_run_apart(st, *par, g)) {
    if (par) par->ahead_frames = par->ahead_used = 0;
    mix_block(st, g, out, false, {}, start_sec, gain);
    return;
  }
  const int64_t first = static_cast<int64_t>(first_d);
  const bool follows = par->ahead_graph == &g && par->ahead_gain == gain &&
                       first == par->ahead_first + static_cast<int64_t>(par->ahead_used);
  if (!follows) par->ahead_frames = par->ahead_used = 0;
  for (size_t done = 0; done < frames;) {
    if (par->ahead_used == par->ahead_frames) {
      // The next frames, right after the ones mixed before (or from here on a fresh start).
      const int64_t next = par->ahead_frames > 0
                               ? par->ahead_first + static_cast<int64_t>(par->ahead_frames)
                               : first + static_cast<int64_t>(done);
      const size_t n = std::max(frames - done, kReadAheadFrames);
      ensure_size(par->ahead, n * ch);
      mix_block(st, g, std::span<float>(par->ahead.data(), n * ch), false, {},
                static_cast<double>(next) / rate, gain);
      par->ahead_graph = &g;
      par->ahead_gain = gain;
      par->ahead_first = next;
      par->ahead_frames = n;
      par->ahead_used = 0;
    }
    const size_t take = std::min(frames - done, par->ahead_frames - par->ahead_used);
    std::memcpy(out.data() + done * ch, par->ahead.data() + par->ahead_used * ch,
                take * ch * sizeof(float));
    par->ahead_used += take;
    done += take;
  }
}

}  // namespace

void render_offline(MixerState& st, const EngineGraph& g, std::span<float> out, double start_sec,
                    float master_gain) {
  const size_t ch = std::max<uint32_t>(st.channels, 1);
  const size_t total = out.size() / ch;
  const size_t latency = st.latency_frames;
  if (total == 0 || latency == 0) {
    offline_block(st, g, out, start_sec, master_gain);
    st.primed = true;
    return;
  }
  size_t skip = st.primed ? 0 : latency;
  size_t offset = st.primed ? latency : 0;
  size_t produced = 0;
  const double rate = static_cast<double>(st.sample_rate);
  while (produced < total) {
    const size_t chunk = std::min<size_t>(skip + (total - produced), 8192);
    ensure_size(st.render_scratch, chunk * ch);
    std::span<float> scratch(st.render_scratch.data(), chunk * ch);
    offline_block(st, g, scratch, start_sec + static_cast<double>(offset) / rate, master_gain);
    const size_t drop = std::min(chunk, skip);
    const size_t take = std::min(total - produced, chunk - drop);
    std::memcpy(out.data() + produced * ch, scratch.data() + drop * ch, take * ch * sizeof(float));
    produced += take;
    skip -= drop;
    offset += chunk;
  }
  st.primed = true;
}

}  // namespace morvane::engine
