#include "analysis/tempo.hpp"

#include <algorithm>
#include <cmath>
#include <numbers>

#include "app/json_write.hpp"

namespace morvane::analysis {
namespace {

// The onset envelope: the rise of each 512-frame block's RMS level over the block before, then
// less its mean (clamped at 0). All in 32-bit floats.
std::vector<float> onset_envelope(std::span<const float> x, uint64_t ch, uint64_t blocks,
                                  std::vector<float>& level) {
  std::vector<float> o(blocks);
  level.resize(blocks);
  std::vector<float> mono(kOnsetBlock);
  const float inv_ch = 1.0f / static_cast<float>(ch);
  float prev = 0.0f;
  for (uint64_t b = 0; b < blocks; ++b) {
    const float* p = x.data() + b * kOnsetBlock * ch;
    if (ch == 1) {
      std::copy_n(p, kOnsetBlock, mono.data());
    } else if (ch == 2) {
      for (uint32_t i = 0; i < kOnsetBlock; ++i) mono[i] = (p[2 * i] + p[2 * i + 1]) * inv_ch;
    } else {
      for (uint32_t i = 0; i < kOnsetBlock; ++i) {
        float s = 0.0f;
        for (uint64_t k = 0; k < ch; ++k) s += p[i * ch + k];
        mono[i] = s * inv_ch;
      }
    }
    float sq = 0.0f;
    for (uint32_t i = 0; i < kOnsetBlock; ++i) sq += mono[i] * mono[i];
    const float e = std::sqrt(sq * (1.0f / kOnsetBlock));
    o[b] = std::max(e - prev, 0.0f);
    level[b] = e;
    prev = e;
  }
  double sum = 0.0;
  for (float v : o) sum += v;
  const float mean = static_cast<float>(sum / static_cast<double>(blocks));
  for (float& v : o) v = std::max(v - mean, 0.0f);
  return o;
}

double autocorrelation(const std::vector<float>& o, uint64_t lag) {
  double s = 0.0;
  for (uint64_t i = lag; i < o.size(); ++i) s += double(o[i]) * double(o[i - lag]);
  return s;
}

// The parabolic vertex of (k − 1, k, k + 1) when it lies within half a lag of k, else k.
double parabolic_peak(const std::vector<float>& o, uint64_t k) {
  if (k == 0 || k + 1 >= o.size()) return static_cast<double>(k);
  const double y0 = autocorrelation(o, k - 1), y1 = autocorrelation(o, k),
               y2 = autocorrelation(o, k + 1);
  const double d = y0 - 2.0 * y1 + y2;
  if (std::fabs(d) > 1e-9) {
    const double delta = 0.5 * (y0 - y2) / d;
    if (std::fabs(delta) <= 0.5) return static_cast<double>(k) + delta;
  }
  return static_cast<double>(k);
}

// A sharp attack: the level of the 4 blocks (43 ms) from a block at least 1.5 times (3.5 dB) that
// of the 4 blocks before it, and at least a tenth of the mean level. Windows of four blocks hold
// two periods of a 50 Hz tone, so the ripple of a low note's block level is no attack, and a
// steady tone, a drone or a swelling pad has none: its level never rises that fast.
constexpr uint64_t kAttackWindow = 4;
constexpr double kAttackRise = 1.5;
constexpr double kAttackFloor = 0.1;
// Without an attack every 4 seconds (and at least 4 in all) a source has no beat to follow.
constexpr double kSecondsPerAttack = 4.0;
constexpr size_t kMinAttacks = 4;

struct Attack {
  uint64_t block;
  double rise;  // after / before level
  double jump;  // after − before level, relative to the mean level: the attack's weight
  double sec;   // refined onset
};

std::vector<Attack> sharp_attacks(const std::vector<float>& level, uint64_t gap) {
  const uint64_t n = level.size();
  std::vector<double> pw(n + 1, 0.0);
  double mean = 0.0;
  for (uint64_t b = 0; b < n; ++b) {
    pw[b + 1] = pw[b] + double(level[b]) * double(level[b]);
    mean += level[b];
  }
  mean /= static_cast<double>(std::max<uint64_t>(n, 1));
  const auto rms = [&](uint64_t a, uint64_t z) {
    return std::sqrt(std::max(0.0, pw[z] - pw[a]) / double(z - a));
  };
  std::vector<Attack> out;
  for (uint64_t b = 1; b + kAttackWindow <= n; ++b) {
    const double before = rms(b >= kAttackWindow ? b - kAttackWindow : 0, b);
    const double after = rms(b, b + kAttackWindow);
    if (after < kAttackFloor * mean || after < kAttackRise * before) continue;
    const double rise = after / std::max(before, 1e-9);
    const double jump = (after - before) / mean;
    if (!out.empty() && b - out.back().block < gap) {
      if (rise > out.back().rise) out.back() = {b, rise, jump, 0.0};
      continue;
    }
    out.push_back({b, rise, jump, 0.0});
  }
  // The attack's block is the one in its window whose level rises most.
  for (Attack& at : out) {
    uint64_t top = at.block;
    for (uint64_t b = at.block + 1; b < at.block + kAttackWindow && b < n; ++b)
      if (level[b] - level[b - 1] > level[top] - level[top - 1]) top = b;
    at.block = top;
  }
  return out;
}

// The onset of an attack to a fraction of a millisecond: the frame around its block where the
// power of the 20 ms after it rises most over that of the 20 ms before it (a window that holds a
// period of a 50 Hz note), then the start of the rise within that window.
double refine_onset(std::span<const float> x, uint64_t ch, uint64_t frames, uint32_t rate,
                    uint64_t block, std::vector<double>& cum) {
  const uint64_t w = std::max<uint64_t>(16, rate / 50), step = 8;
  const uint64_t lo =
      block * kOnsetBlock >= kOnsetBlock + w ? block * kOnsetBlock - kOnsetBlock - w : 0;
  const uint64_t hi = std::min(frames, (block + 2) * kOnsetBlock + w);
  if (hi <= lo + 2 * w) return static_cast<double>(block * kOnsetBlock) / rate;
  cum.assign(hi - lo + 1, 0.0);
  for (uint64_t i = lo; i < hi; ++i) {
    double m = 0.0;
    for (uint64_t c = 0; c < ch; ++c) m += x[i * ch + c];
    m /= static_cast<double>(ch);
    cum[i - lo + 1] = cum[i - lo] + m * m;
  }
  double best = -1.0, floor = 0.0;
  uint64_t at = block * kOnsetBlock;
  for (uint64_t j = lo + w; j + w <= hi; j += step) {
    const double before = cum[j - lo] - cum[j - lo - w], after = cum[j - lo + w] - cum[j - lo];
    const double r = (after + 1e-12) / (before + 1e-12);
    if (r > best) {
      best = r;
      at = j;
      floor = before / static_cast<double>(w);
    }
  }
  // After silence every window that holds a short click scores alike, so the best may lie up to a
  // window before it. The attack starts where the power of 0.25 ms first climbs a quarter of the
  // way from the level before to the loudest that follows.
  const uint64_t s = std::max<uint64_t>(4, rate / 4000);
  const uint64_t from = std::max(lo, at > rate / 500 ? at - rate / 500 : 0);
  const uint64_t to = std::min(hi, at + w);
  if (to <= from + s) return static_cast<double>(at) / rate;
  double top = 0.0;
  for (uint64_t i = from; i + s <= to; ++i)
    top = std::max(top, (cum[i + s - lo] - cum[i - lo]) / static_cast<double>(s));
  const double rise = floor + 0.25 * (top - floor);
  for (uint64_t i = from; i + s <= to; ++i)
    if ((cum[i + s - lo] - cum[i - lo]) / static_cast<double>(s) >= rise) return static_cast<double>(i) / rate;
  return static_cast<double>(at) / rate;
}

// The beat period the attacks suggest, in blocks within [min_lag, max_lag]: the spacing most
// pairs of attacks share (their jumps multiplied), up to two beats, halved when above the
// range. Stabs every other beat have no pair at one beat at all.
uint64_t attack_period(const std::vector<Attack>& attacks, uint64_t min_lag, uint64_t max_lag) {
  const uint64_t top = 2 * max_lag + 1;
  std::vector<double> h(top + 2, 0.0);
  for (size_t i = 0; i < attacks.size(); ++i) {
    const double wi = attacks[i].jump;
    for (size_t j = i + 1; j < attacks.size() && attacks[j].block - attacks[i].block <= top; ++j)
      h[attacks[j].block - attacks[i].block] += wi * attacks[j].jump;
  }
  uint64_t best = 0;
  double best_v = 0.0;
  for (uint64_t d = min_lag; d < top; ++d) {
    const double v = 0.5 * h[d - 1] + h[d] + 0.5 * h[d + 1];
    if (v > best_v) {
      best_v = v;
      best = d;
    }
  }
  if (best > max_lag) best = (best + 1) / 2;
  return best;
}

// The beat length (seconds) near `beat` and a beat time at which the attacks line up best: the
// weighted sum of each attack's position on the beat as a turn of a circle is longest there.
// Scanned on the first minute's attacks within 1.2 %, then on all of them ever more finely.
void fit_period(const std::vector<Attack>& attacks, double& beat, double& t0) {
  auto coherence = [&](double len, double until, double* phase) {
    double re = 0.0, im = 0.0;
    for (const Attack& at : attacks) {
      if (at.sec > until) break;
      const double w = at.jump;
      const double turn = 2.0 * std::numbers::pi * at.sec / len;
      re += w * std::cos(turn);
      im += w * std::sin(turn);
    }
    if (phase) *phase = std::atan2(im, re) / (2.0 * std::numbers::pi) * len;
    return re * re + im * im;
  };
  double centre = beat, span = 0.012, until = attacks.empty() ? 0.0 : attacks.front().sec + 60.0;
  for (int stage = 0; stage < 6; ++stage) {
    const int steps = 15;
    double best_len = centre, best_v = -1.0;
    for (int k = -steps; k <= steps; ++k) {
      const double len = centre * (1.0 + span * k / steps);
      const double v = coherence(len, until, nullptr);
      if (v > best_v) {
        best_v = v;
        best_len = len;
      }
    }
    centre = best_len;
    span /= 5.0;
    until = 1e300;
  }
  double phase = 0.0;
  coherence(centre, 1e300, &phase);
  beat = centre;
  t0 = phase;
}

// How strongly a grid of period p blocks is marked: the best over whole-block phases of the mean,
// over its points, of the strongest onset within a block of the point.
double grid_score(const std::vector<float>& o, double p) {
  const uint64_t n = o.size();
  const auto steps = static_cast<uint64_t>(std::ceil(p));
  double best = -1.0;
  for (uint64_t f = 0; f < steps && f < n; ++f) {
    double sum = 0.0;
    uint64_t count = 0;
    for (double t = static_cast<double>(f); t < static_cast<double>(n); t += p, ++count) {
      const auto q = static_cast<uint64_t>(std::llround(t));
      float s = 0.0f;
      for (uint64_t b = q == 0 ? 0 : q - 1; b <= q + 1 && b < n; ++b) s = std::max(s, o[b]);
      sum += s;
    }
    const double mean = count ? sum / static_cast<double>(count) : 0.0;
    best = std::max(best, mean);
  }
  return best;
}

}  // namespace

std::optional<BeatAnalysis> analyze_tempo(std::span<const float> x, uint64_t channels,
                                          uint32_t rate, uint64_t numerator) {
  const uint64_t ch = std::max<uint64_t>(channels, 1);
  if (rate == 0 || x.size() < ch) return std::nullopt;
  const uint64_t frames = x.size() / ch;
  if (frames < 4096) return std::nullopt;
  const uint64_t n = frames / kOnsetBlock;
  std::vector<float> level;
  std::vector<float> o = onset_envelope(x, ch, n, level);

  double energy = 0.0;
  for (float v : o) energy += double(v) * double(v);
  if (energy <= 1e-9) return std::nullopt;

  const double fps = static_cast<double>(rate) / kOnsetBlock;
  const double per_minute = fps * 60.0;
  const auto min_lag = static_cast<uint64_t>(std::floor(per_minute / 180.0));
  const auto max_lag = static_cast<uint64_t>(std::ceil(per_minute / 70.0));
  if (min_lag == 0 || max_lag >= n || min_lag > max_lag) return std::nullopt;

  // Sound that never attacks (a held tone, a drone, a pad) has no beat, however its level ripples.
  const uint64_t gap = std::max<uint64_t>(1, static_cast<uint64_t>(std::llround(fps * 0.065)));
  std::vector<Attack> attacks = sharp_attacks(level, gap);
  const double seconds = static_cast<double>(frames) / rate;
  if (attacks.size() < std::max(kMinAttacks, static_cast<size_t>(seconds / kSecondsPerAttack)))
    return std::nullopt;

  std::vector<double> ac(max_lag + 1, 0.0);
  uint64_t lag = 0;
  double best = 0.0;
  for (uint64_t l = min_lag; l <= max_lag; ++l) {
    ac[l] = autocorrelation(o, l);
    if (ac[l] > best) {
      best = ac[l];
      lag = l;
    }
  }
  if (lag == 0) return std::nullopt;

  // A strong lag is often two beats: the two lags around its half, together as strong, win.
  if (lag >= 2 * min_lag) {
    const uint64_t lo = lag / 2, hi = (lag + 1) / 2;
    const double together = lo == hi ? ac[lo] : ac[lo] + ac[hi];
    if (together >= ac[lag]) lag = ac[hi] > ac[lo] ? hi : lo;
  }

  // The period from the peaks at one to eight periods: a least-squares line through the origin,
  // each peak searched next to where the period so far puts it.
  auto refine_period = [&](uint64_t l) {
    double period = parabolic_peak(o, l);
    double sum_mp = period, sum_mm = 1.0;
    for (uint64_t m = 2; m <= 8; ++m) {
      const auto centre = static_cast<uint64_t>(std::llround(static_cast<double>(m) * period));
      if (centre < 2 || centre + 2 >= n) break;
      uint64_t k = centre - 1;
      double top = autocorrelation(o, k);
      for (uint64_t c = centre; c <= centre + 1; ++c) {
        const double v = autocorrelation(o, c);
        if (v > top) {
          top = v;
          k = c;
        }
      }
      if (top <= 0.0 || autocorrelation(o, k - 1) > top || autocorrelation(o, k + 1) > top)
        continue;
      sum_mp += static_cast<double>(m) * parabolic_peak(o, k);
      sum_mm += static_cast<double>(m * m);
      period = sum_mp / sum_mm;
    }
    return period;
  };
  double period = refine_period(lag);

  // The level a listener taps: of the periods the envelope and the attacks propose and their
  // 2:3, 3:2, 1:2 and 2:1 relatives in the tempo range, the grid whose points carry the strongest
  // onsets, leaning a little towards 120 beats per minute (an octave away weighs 0.61). The
  // autocorrelation alone often prefers a relative (a drum pattern with a syncopated kick at 120
  // read as 80). A candidate scored nearly as high leaves the reading unsure between the two.
  constexpr double kRelatives[] = {1.0, 2.0 / 3.0, 1.5, 0.5, 2.0};
  constexpr double kUnsure = 0.85;
  std::vector<double> candidates;
  auto consider = [&](double base) {
    for (double r : kRelatives) {
      const double p = base * r;
      if (p < static_cast<double>(min_lag) || p > static_cast<double>(max_lag)) continue;
      bool known = false;
      for (double c : candidates) known = known || std::fabs(c / p - 1.0) < 0.02;
      if (!known) candidates.push_back(p);
    }
  };
  consider(period);
  if (const uint64_t by_attacks = attack_period(attacks, min_lag, max_lag); by_attacks > 0)
    consider(refine_period(by_attacks));
  double chosen = period, alternate = 0.0, best_score = -1.0, second_score = -1.0;
  for (double p : candidates) {
    const double refined = std::fabs(p - period) < 1e-9
                               ? period
                               : refine_period(std::clamp<uint64_t>(
                                     static_cast<uint64_t>(std::llround(p)), min_lag, max_lag));
    const double use = std::fabs(refined / p - 1.0) < 0.03 ? refined : p;
    const double octaves = std::log2(per_minute / use / 120.0);
    const double score = grid_score(o, use) * std::exp(-0.5 * octaves * octaves);
    if (score > best_score) {
      second_score = best_score;
      alternate = chosen;
      best_score = score;
      chosen = use;
    } else if (score > second_score) {
      second_score = score;
      alternate = use;
    }
  }
  // Between a tempo and its double, the double when the points between the beats are marked as
  // strongly as the beats (a click on every beat, not a backbeat over eighths); nearly as
  // strongly, and the reading is unsure.
  if (const double half = chosen / 2; half >= static_cast<double>(min_lag)) {
    const double slow = grid_score(o, chosen), fast = grid_score(o, half);
    if (fast >= 0.97 * slow) {
      alternate = 0.0;
      second_score = 0.0;
      chosen = refine_period(static_cast<uint64_t>(std::llround(half)));
    } else if (fast >= kUnsure * slow) {
      alternate = half;
      second_score = best_score;
    }
  }
  if (alternate > 0.0 && std::fabs(alternate / chosen - 2.0) < 0.05) {
    if (grid_score(o, chosen) >= 0.97 * grid_score(o, alternate)) second_score = 0.0;
  }
  lag = std::clamp<uint64_t>(static_cast<uint64_t>(std::llround(chosen)), min_lag, max_lag);
  period = chosen;

  BeatAnalysis a;
  if (second_score >= kUnsure * best_score && alternate > 0.0)
    a.alternate_bpm = static_cast<float>(per_minute / alternate);

  // The beat grid to a fraction of a millisecond: the attacks, each placed on its frame, give the
  // beat length and phase where they line up best; then the attacks near that grid are fitted by
  // a line (beat number against onset time) weighted by how much each raises the level; twice,
  // the second time on the first fit's grid.
  std::vector<double> cum;
  for (Attack& at : attacks) at.sec = refine_onset(x, ch, frames, rate, at.block, cum);
  double beat_sec = period / fps, t0 = 0.0;
  fit_period(attacks, beat_sec, t0);
  for (int pass = 0; pass < 2; ++pass) {
    double sw = 0, sk = 0, st = 0, skk = 0, skt = 0;
    for (const Attack& at : attacks) {
      const double k = std::round((at.sec - t0) / beat_sec);
      if (std::fabs(at.sec - (t0 + k * beat_sec)) > beat_sec / 8) continue;
      const double w = at.jump;
      sw += w, sk += w * k, st += w * at.sec, skk += w * k * k, skt += w * k * at.sec;
    }
    const double det = sw * skk - sk * sk;
    if (!(sw > 0) || std::fabs(det) < 1e-12 * std::max(1.0, sw * skk)) break;
    const double slope = (sw * skt - sk * st) / det;
    if (!(slope > 0) || std::fabs(slope / beat_sec - 1.0) > 0.005) break;
    beat_sec = slope;
    t0 = (st - slope * sk) / sw;
  }
  t0 -= std::floor(t0 / beat_sec) * beat_sec;

  // The strength of each place in the bar: the strongest onset within a block of each beat from
  // `from`, summed over the bars.
  const uint64_t beats_per_bar = std::clamp<uint64_t>(numerator, 1, 12);
  auto bar_profile = [&](double from) {
    std::vector<double> bar(beats_per_bar, 0.0);
    uint64_t j = 0;
    for (double t = from; t * fps < static_cast<double>(n); t += beat_sec, ++j) {
      const auto q = static_cast<uint64_t>(std::llround(t * fps));
      float s = 0.0f;
      for (uint64_t b = q == 0 ? 0 : q - 1; b <= q + 1 && b < n; ++b) s = std::max(s, o[b]);
      bar[j % beats_per_bar] += s;
    }
    return bar;
  };
  // On the beat or half a beat off: a syncopated kick (1, 2& and 3&) pulls the fit towards the
  // off-beats, where two of the three strongest attacks fall, while a listener taps with the
  // snare and the first kick. The phase that marks more places of the bar with a strong attack (a
  // quarter of the strongest place of either) is the beat; on a tie the fit stands.
  if (beats_per_bar > 1) {
    const double other = t0 + beat_sec / 2 - (t0 + beat_sec / 2 >= beat_sec ? beat_sec : 0.0);
    const std::vector<double> on = bar_profile(t0), off = bar_profile(other);
    const double top = std::max(*std::max_element(on.begin(), on.end()),
                                *std::max_element(off.begin(), off.end()));
    const auto marked = [&](const std::vector<double>& bar) {
      return std::count_if(bar.begin(), bar.end(), [&](double v) { return v >= 0.25 * top; });
    };
    if (marked(off) > marked(on)) t0 = other;
  }
  a.bpm = static_cast<float>(60.0 / beat_sec);
  a.beat_offset_sec = t0;

  // Downbeat: the strongest place in the bar, over every beat of the grid.
  const std::vector<double> bar = bar_profile(t0);
  uint64_t down = 0;
  for (uint64_t k = 0; k < beats_per_bar; ++k)
    if (bar[k] >= bar[down]) down = k;
  a.downbeat_offset_sec = t0 + static_cast<double>(down) * beat_sec;

  // Transients: peaks well above the envelope's spread, at least 65 ms apart, where the sound
  // attacks.
  double mean = 0.0;
  for (float v : o) mean += v;
  mean /= static_cast<double>(n);
  double var = 0.0;
  for (float v : o) var += (v - mean) * (v - mean);
  const double threshold = mean + 0.65 * std::sqrt(var / static_cast<double>(n));
  std::vector<uint64_t> marks;
  size_t next_attack = 0;
  for (uint64_t i = 1; i + 1 < n && marks.size() < kMaxTransients; ++i) {
    if (!(o[i] >= threshold && o[i] >= o[i - 1] && o[i] > o[i + 1])) continue;
    while (next_attack < attacks.size() && attacks[next_attack].block + 2 < i) ++next_attack;
    if (next_attack == attacks.size() || attacks[next_attack].block > i + 2) continue;
    if (!marks.empty() && i - marks.back() < gap) {
      if (o[i] > o[marks.back()]) marks.back() = i;
      continue;
    }
    marks.push_back(i);
  }
  a.transients_sec.reserve(marks.size());
  for (uint64_t i : marks) a.transients_sec.push_back(static_cast<double>(i) / fps);

  // Confidence: how periodic the envelope is, and how clearly one phase of the comb wins.
  std::vector<double> comb(lag, 0.0);
  for (uint64_t i = 0; i < n; ++i) {
    if (o[i] <= 0.0f) continue;
    const uint64_t k = i % lag;
    comb[k] += o[i];
    comb[(k + lag - 1) % lag] += 0.35 * o[i];
    comb[(k + 1) % lag] += 0.35 * o[i];
  }
  uint64_t phase = 0;
  for (uint64_t k = 0; k < lag; ++k)
    if (comb[k] >= comb[phase]) phase = k;
  const double periodicity = std::min(ac[lag] / energy, 1.0);
  double comb_sum = 0.0;
  for (double v : comb) comb_sum += v;
  const double share = comb[phase] / std::max(comb_sum, 1e-9);
  const double inv = 1.0 / static_cast<double>(lag);
  const double clarity = lag > 1 ? std::clamp((share - inv) / (1.0 - inv), 0.0, 1.0) : 0.0;
  a.confidence = static_cast<float>(std::clamp(0.7 * periodicity + 0.3 * clarity, 0.0, 1.0));
  return a;
}

std::string beat_analysis_json(const BeatAnalysis& a) {
  json::Writer w;
  w.begin_object();
  w.key("bpm").f32(a.bpm);
  w.key("confidence").f32(a.confidence);
  w.key("beatOffsetSec").f64(a.beat_offset_sec);
  w.key("downbeatOffsetSec").f64(a.downbeat_offset_sec);
  w.key("transientsSec").begin_array();
  for (double t : a.transients_sec) w.f64(t);
  w.end_array();
  if (a.alternate_bpm) w.key("alternateBpm").f32(*a.alternate_bpm);
  w.end_object();
  return w.take();
}

}  // namespace morvane::analysis
