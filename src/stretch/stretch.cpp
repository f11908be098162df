#include "stretch/stretch.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numbers>

#include "media/pcm_scratch.hpp"

namespace morvane::stretch {
namespace {

// x as an unsigned sample index: negative and NaN give 0, past the range saturates.
uint64_t to_index(double x) {
  if (!(x > 0.0)) return 0;
  if (x >= 18446744073709551615.0) return std::numeric_limits<uint64_t>::max();
  return static_cast<uint64_t>(x);
}

// Nearest integer, halves away from zero, of a non-negative value.
uint64_t nearest(double x) { return to_index(std::round(x)); }

// Scores candidate segment starts against the template that continues the last placed segment.
struct Search {
  const std::vector<float>& mono;  // the channel mean of every frame of the region
  uint64_t n;
  uint64_t templ;    // T
  uint64_t compare;  // L
  uint64_t nominal;
  double penalty;  // 0.002 / max(Δ, 1)

  double score(uint64_t c, uint64_t step) const {
    const uint64_t len = std::min(n - c, compare);
    if (len == 0) return 0.0 - penalty * static_cast<double>(c > nominal ? c - nominal : nominal - c);
    const float* a = mono.data() + templ;
    const float* b = mono.data() + c;
    double corr = 0.0, ea = 1e-12, eb = 1e-12;
    for (uint64_t i = 0; i < len; i += step) {
      const double x = a[i], y = b[i];
      corr += x * y;
      ea += x * x;
      eb += y * y;
    }
    return corr / std::sqrt(ea * eb) -
           penalty * static_cast<double>(c > nominal ? c - nominal : nominal - c);
  }
};

// A sharp rise of level in the channel mean: where it starts, and by how much the power rises.
struct Onset {
  int64_t at;
  double rise;
};

// Attacks in the channel mean, from its power in blocks of about 1.3 ms: a block starts an onset
// when the mean power of it and the next two is at least four times (6 dB) what an envelope of the
// blocks before it holds (it follows rises at once and falls with a time constant of 50 ms), and
// above a floor of -70 dBFS. The envelope keeps the later swings of a low drum from counting
// again. Of onsets closer than 20 ms the stronger stays. A steady or slowly swelling sound has none.
std::vector<Onset> find_onsets(const std::vector<float>& mono, uint32_t rate) {
  const uint64_t block = std::max<uint64_t>(16, rate / 750);
  const uint64_t blocks = mono.size() / block;
  std::vector<double> power(blocks);
  for (uint64_t b = 0; b < blocks; ++b) {
    double s = 0.0;
    for (uint64_t i = 0; i < block; ++i) {
      const double v = mono[b * block + i];
      s += v * v;
    }
    power[b] = s / static_cast<double>(block);
  }
  constexpr uint64_t kAfter = 3;
  const double fall = std::exp(-static_cast<double>(block) / (0.05 * rate));
  const auto spacing = static_cast<int64_t>(0.02 * rate);
  std::vector<Onset> onsets;
  double held = blocks > 0 ? power[0] : 0.0;
  for (uint64_t b = 1; b + kAfter <= blocks; ++b) {
    double after = 0.0;
    for (uint64_t i = 0; i < kAfter; ++i) after += power[b + i];
    after /= kAfter;
    const double before = held;
    held = std::max(power[b], held * fall);
    if (after < 1e-7 || after < 4.0 * before) continue;
    const Onset o{static_cast<int64_t>(b * block), after - before};
    if (!onsets.empty() && o.at - onsets.back().at < spacing) {
      if (o.rise > onsets.back().rise) onsets.back() = o;
      continue;
    }
    onsets.push_back(o);
  }
  return onsets;
}

}  // namespace

StretchParams stretch_params(uint32_t rate, uint64_t region_frames, double ratio) {
  StretchParams p;
  p.segment = std::min<uint64_t>(rate > 44099 ? 2048 : 1024, region_frames);
  p.hop_out = p.segment / 4;
  p.hop_in = static_cast<double>(p.hop_out) / ratio;
  p.radius = rate < 11520 ? 96 : std::min<uint64_t>(rate / 120, p.segment / 2);
  return p;
}

Result<std::vector<float>> stretch_region(std::span<const float> interleaved, uint64_t channels,
                                          uint32_t rate, double off, double dur, double ratio) {
  const uint64_t ch = std::max<uint64_t>(channels, 1);
  const uint64_t total = interleaved.size() / ch;
  const double sr = static_cast<double>(rate);
  const uint64_t s0 = to_index(std::floor(std::max(off, 0.0) * sr));
  const uint64_t e0 = to_index(std::ceil(std::max(off + dur, 0.0) * sr));
  const uint64_t start = std::min(s0, total);
  const uint64_t end = std::max(std::min(e0, total), start);
  if (s0 >= std::min(e0, total)) return err(kEmptyWindow);
  const uint64_t n = end - start;
  const float* in = interleaved.data() + start * ch;

  const double r = std::clamp(ratio, 0.5, 2.0);
  const bool unchanged = std::fabs(r - 1.0) < 5e-5;
  const uint64_t M = std::max<uint64_t>(nearest(r * static_cast<double>(n)), 1);
  // Per frame of the region: the channel mean, and per frame of the result the result itself,
  // the overlap-add sum (both interleaved) and the window sum. Measured peak of anonymous memory
  // over the region's float size (48 kHz, 2 to 6 minutes): 5.50 in stereo at ratio 2, 1.75 in
  // stereo at 0.5, 7.00 in mono at 2, as (1 + r (2 C + 1)) / C gives.
  const double c = static_cast<double>(ch);
  const double factor = unchanged ? 1.0 : (1.0 + r * (2.0 * c + 1.0)) / c;
  MV_TRY_STATUS(
      media::check_memory(media::job_memory_need(n * ch, factor, unchanged ? n * ch : M * ch)));
  if (unchanged) return std::vector<float>(in, in + n * ch);
  std::vector<float> result(M * ch);

  if (n < 256) {
    for (uint64_t j = 0; j < M; ++j) {
      const uint64_t src = std::min(n - 1, j * n / M);
      std::copy_n(in + src * ch, ch, result.data() + j * ch);
    }
    return result;
  }

  const StretchParams p = stretch_params(rate, n, r);
  const uint64_t N = p.segment, Hs = p.hop_out, radius = p.radius;
  const uint64_t maxpos = n > N ? n - N : 0;
  std::vector<float> w(N);
  for (uint64_t i = 0; i < N; ++i)
    w[i] = static_cast<float>(0.5 - 0.5 * std::cos(2.0 * std::numbers::pi * double(i) / double(N - 1)));

  std::vector<float> mono(n);
  const float inv_ch = 1.0f / static_cast<float>(ch);
  for (uint64_t f = 0; f < n; ++f) {
    float sum = 0.0f;
    for (uint64_t k = 0; k < ch; ++k) sum += in[f * ch + k];
    mono[f] = ch == 1 ? sum : sum * inv_ch;
  }

  std::vector<float> out((M + N) * ch, 0.0f), wsum(M + N, 0.0f);
  auto lay = [&](uint64_t at, uint64_t from) {
    const uint64_t len = std::min(N, n - from);
    for (uint64_t i = 0; i < len; ++i) {
      wsum[at + i] += w[i];
      const float* src = in + (from + i) * ch;
      float* dst = out.data() + (at + i) * ch;
      for (uint64_t k = 0; k < ch; ++k) dst[k] += w[i] * src[k];
    }
  };
  lay(0, 0);

  // Attacks keep their time: the segments whose output span holds an onset's place on the time
  // map (r · its input time) are pinned so that it lands exactly there, and the segments around
  // them may not hold it at all, so no copy of it sounds early or late. Between onsets the
  // segments follow the similarity search as usual and take up the stretch.
  const std::vector<Onset> onsets = find_onsets(mono, rate);
  const auto imaxpos = static_cast<int64_t>(maxpos), iN = static_cast<int64_t>(N);
  struct Span {
    int64_t lo, hi;
    bool empty() const { return lo > hi; }
    Span operator&(Span o) const { return {std::max(lo, o.lo), std::min(hi, o.hi)}; }
  };
  std::vector<const Onset*> near;

  Search s{mono, n, 0, 0, 0, 0.002 / static_cast<double>(std::max<uint64_t>(radius, 1))};
  uint64_t prev = 0;
  for (uint64_t m = 1; m * Hs < M; ++m) {
    const uint64_t at = m * Hs;
    // The nominal start maps the segment's centre through the time map: output centre
    // at + N/2 is input (at + N/2) / r.
    const double centre = (static_cast<double>(at) + 0.5 * static_cast<double>(N)) / r;
    const uint64_t nominal = nearest(std::max(centre - 0.5 * static_cast<double>(N), 0.0));
    // Near the end the window [nominal − Δ, nominal + Δ] would run past the last segment start;
    // it slides down to end there and keeps its width, so a candidate in phase with the template
    // is still found. A window squeezed onto maxpos would lay the same segment again and again,
    // one hop apart: a comb filter that fades or cancels the region's last tenth of a second.
    uint64_t hi = std::min(nominal + radius, maxpos);
    uint64_t lo = std::min(nominal > radius ? nominal - radius : 0,
                           hi > 2 * radius ? hi - 2 * radius : 0);

    // The onsets that could bind this segment, strongest first; each narrows where it may start
    // unless that contradicts a stronger one.
    near.clear();
    const auto ilo = static_cast<int64_t>(lo), ihi = static_cast<int64_t>(hi), iat = static_cast<int64_t>(at);
    const double from = std::min(static_cast<double>(ilo), static_cast<double>(at) / r) - 1.0;
    const double to = std::max(static_cast<double>(ihi + iN), static_cast<double>(at + N) / r) + 1.0;
    auto first = std::lower_bound(onsets.begin(), onsets.end(), from,
                                  [](const Onset& o, double t) { return static_cast<double>(o.at) < t; });
    for (auto it = first; it != onsets.end() && static_cast<double>(it->at) < to; ++it) near.push_back(&*it);
    if (!near.empty()) {
      std::sort(near.begin(), near.end(), [](const Onset* a, const Onset* b) { return a->rise > b->rise; });
      Span hard{0, imaxpos};
      for (const Onset* o : near) {
        const double ideal = r * static_cast<double>(o->at);  // its time in the output
        Span need;
        if (ideal >= static_cast<double>(at + N)) {
          need = {0, o->at - iN};  // still to come: the segment ends before it
        } else if (ideal < static_cast<double>(at)) {
          need = {o->at, imaxpos};  // already sounded: the segment starts after it
        } else {
          const auto pin = static_cast<int64_t>(std::llround(static_cast<double>(iat + o->at) - ideal));
          need = {pin, pin};
        }
        if (!(hard & need).empty()) hard = hard & need;
      }
      Span window = Span{ilo, ihi} & hard;
      if (window.empty()) {
        // The search window lies wholly on the wrong side: take the part of the allowed range
        // nearest to it, no wider than the search.
        const auto width = static_cast<int64_t>(2 * radius);
        window = hard.hi < ilo ? Span{std::max(hard.lo, hard.hi - width), hard.hi}
                               : Span{hard.lo, std::min(hard.hi, hard.lo + width)};
      }
      lo = static_cast<uint64_t>(window.lo);
      hi = static_cast<uint64_t>(window.hi);
    }
    // The template is always the natural continuation of the last segment: prev ≤ maxpos, so
    // prev + Hs + (N − Hs) ≤ n and it stays inside the region.
    s.templ = prev + Hs;
    s.compare = N - Hs;
    s.nominal = nominal;

    uint64_t best = std::clamp(nominal, lo, hi);
    double best_score = -std::numeric_limits<double>::infinity();
    for (uint64_t c = lo; c <= hi; c += 4) {
      const double v = s.score(c, 8);
      if (v > best_score) {
        best_score = v;
        best = c;
      }
    }
    // The fine search stays around the coarse winner, even as a better candidate replaces it.
    const uint64_t fine_lo = std::max(best > 4 ? best - 4 : 0, lo);
    const uint64_t fine_hi = std::min(best + 4, hi);
    for (uint64_t c = fine_lo; c <= fine_hi; ++c) {
      const double v = s.score(c, 4);
      if (v > best_score) {
        best_score = v;
        best = c;
      }
    }
    lay(at, best);
    prev = best;
  }

  for (uint64_t j = 0; j < M; ++j) {
    float* dst = result.data() + j * ch;
    if (wsum[j] > 1e-5f) {
      const float* src = out.data() + j * ch;
      for (uint64_t k = 0; k < ch; ++k) dst[k] = src[k] / wsum[j];
    } else {
      const uint64_t f = std::min(n - 1, nearest(static_cast<double>(j) / r));
      std::copy_n(in + f * ch, ch, dst);
    }
  }
  return result;
}

}  // namespace morvane::stretch
