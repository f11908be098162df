// The look-ahead true-peak limiter and the final trim.
//
// Per block [B0, B1) of frames, each channel of frames [S, E) is oversampled four times: 41
// frames of context before the block (the filter's reach, taken from the unlimited tail of the
// previous block) and the look-ahead plus 33 frames of filter margin after it. A monotonic queue
// of (position, peak) with strictly decreasing peaks gives the largest oversampled peak over the
// window [k - H, k + L - 1] in constant amortised time per position k. The gain drops at once to
// ceiling / peak (through the look-ahead, before the peak arrives) and recovers with the release;
// each frame takes the smallest gain of its four positions. Gain, queue and feed position carry
// over from block to block, so the block size never changes the result.
#include <algorithm>
#include <cmath>
#include <vector>

#include "dsp/oversample.hpp"
#include "tp_limiter/tp_limiter.hpp"

namespace morvane::tp_limiter {

namespace {

constexpr size_t kContextBefore = 41;
constexpr size_t kMarginAfter = 33;
constexpr uint64_t kHold = 32;

struct Peak {
  uint64_t index;
  float peak;
};

// The monotonic queue in a ring: it never holds more entries than the window is long.
class PeakQueue {
 public:
  explicit PeakQueue(size_t window) {
    size_t cap = 1;
    while (cap < window + 2) cap *= 2;
    ring_.resize(cap);
    mask_ = cap - 1;
  }
  bool empty() const { return head_ == tail_; }
  const Peak& front() const { return ring_[head_ & mask_]; }
  const Peak& back() const { return ring_[(tail_ - 1) & mask_]; }
  void pop_front() { ++head_; }
  void pop_back() { --tail_; }
  void push_back(Peak p) { ring_[tail_++ & mask_] = p; }

 private:
  std::vector<Peak> ring_;
  size_t mask_ = 0;
  size_t head_ = 0, tail_ = 0;
};

}  // namespace

void true_peak_limit(std::span<float> buf, uint32_t channels, uint32_t rate, float ceiling_dbtp,
                     const std::function<void(float)>& progress, size_t block_frames,
                     float release_sec) {
  const size_t ch = std::max<uint32_t>(channels, 1);
  const size_t n_frames = buf.size() / ch;
  if (rate == 0 || n_frames == 0) return;
  block_frames = std::max<size_t>(block_frames, 1);

  const float c = std::pow(10.0f, ceiling_dbtp / 20.0f);
  const uint32_t os = 4 * rate;
  const uint64_t look =
      std::max<uint64_t>(static_cast<uint64_t>(std::trunc(static_cast<float>(os) * 0.0015f)), 1);
  const float release = release_sec > 0.0f ? release_sec : kLimitReleaseSec;
  const float step = 1.0f - std::exp(-1.0f / (static_cast<float>(os) * release));
  const size_t after = (look + 3) / 4 + kMarginAfter;
  const uint64_t total_pos = 4 * static_cast<uint64_t>(n_frames);

  float g = 1.0f;
  PeakQueue queue(look + kHold + 4);
  uint64_t n = 0;
  std::vector<float> tail, next_tail;  // unlimited samples of the frames just before the block
  size_t tail_first = 0;               // frame of tail[0]
  // One channel of the block with silence around it, one chunk of it oversampled, and the
  // largest |sample| over the channels per oversampled position, phase by phase.
  static const dsp::Oversampler4 oversampler;
  constexpr size_t kBefore = dsp::Oversampler4::kReachBefore;
  constexpr size_t kChunk = 8192;
  std::vector<float> lane;
  std::vector<float> up(4 * kChunk);
  std::vector<float> peaks;

  for (size_t b0 = 0; b0 < n_frames;) {
    const size_t b1 = std::min(b0 + block_frames, n_frames);
    const size_t s = b0 > kContextBefore ? b0 - kContextBefore : 0;
    const size_t e = std::min(b1 + after, n_frames);
    const size_t len = e - s;
    // The unlimited value of sample k of frame f (frames before b0 come from the tail).
    auto unlimited = [&](size_t f, size_t k) {
      return f < b0 ? tail[(f - tail_first) * ch + k] : buf[f * ch + k];
    };

    // 1. Oversampled copies of frames [s, e) (silence outside them), kept only as their peak
    // over the channels.
    constexpr size_t kStep = dsp::Oversampler4::kStep;
    const size_t lane_len =
        kBefore + (len + kStep - 1) / kStep * kStep + dsp::Oversampler4::kReachAfter;
    if (lane.size() < lane_len) lane.resize(lane_len);
    std::fill(lane.begin(), lane.begin() + kBefore, 0.0f);
    std::fill(lane.begin() + kBefore + len, lane.begin() + lane_len, 0.0f);
    if (peaks.size() < 4 * len) peaks.resize(4 * len);
    float* const phase_peaks[4] = {peaks.data(), peaks.data() + len, peaks.data() + 2 * len,
                                   peaks.data() + 3 * len};
    for (size_t k = 0; k < ch; ++k) {
      float* x = lane.data() + kBefore;
      size_t f = s;
      for (; f < std::min(b0, e); ++f) x[f - s] = tail[(f - tail_first) * ch + k];
      for (; f < e; ++f) x[f - s] = buf[f * ch + k];
      for (size_t c0 = 0; c0 < len; c0 += kChunk) {
        const size_t cn = std::min(kChunk, len - c0);
        oversampler.process(
            x + c0, cn,
            {up.data(), up.data() + kChunk, up.data() + 2 * kChunk, up.data() + 3 * kChunk});
        for (size_t p = 0; p < 4; ++p) {
          const float* src = up.data() + p * kChunk;
          float* dst = phase_peaks[p] + c0;
          if (k == 0)
            for (size_t i = 0; i < cn; ++i) dst[i] = std::fabs(src[i]);
          else
            for (size_t i = 0; i < cn; ++i) dst[i] = std::max(dst[i], std::fabs(src[i]));
        }
      }
    }
    const uint64_t u = 4 * static_cast<uint64_t>(len);

    // 2. The tail for the next block, before any sample of this one changes.
    const size_t t0 = b1 > kContextBefore ? b1 - kContextBefore : 0;
    next_tail.resize((b1 - t0) * ch);
    for (size_t f = t0; f < b1; ++f)
      for (size_t k = 0; k < ch; ++k) next_tail[(f - t0) * ch + k] = unlimited(f, k);
    tail.swap(next_tail);
    tail_first = t0;

    // 3. Gains per oversampled position, applied per frame.
    const uint64_t base = 4 * static_cast<uint64_t>(s);
    for (size_t i = b0; i < b1; ++i) {
      float m = INFINITY;
      for (uint64_t k = 4 * static_cast<uint64_t>(i); k < 4 * static_cast<uint64_t>(i) + 4; ++k) {
        const uint64_t feed_end = std::min(total_pos, k + look);
        for (; n < feed_end; ++n) {
          const uint64_t j = n - base;
          const float p = j < u ? phase_peaks[j & 3][j >> 2] : 0.0f;
          while (!queue.empty() && queue.back().peak <= p) queue.pop_back();
          queue.push_back({n, p});
        }
        const uint64_t oldest = k > kHold ? k - kHold : 0;
        while (!queue.empty() && queue.front().index < oldest) queue.pop_front();
        const float peak = queue.empty() ? 0.0f : queue.front().peak;
        const float t = peak > c ? c / peak : 1.0f;
        if (t < g) {
          g = t;
        } else {
          g = g + (t - g) * step;
          if (g > t) g = t;
        }
        m = std::min(m, g);
      }
      float* frame = buf.data() + i * ch;
      for (size_t k = 0; k < ch; ++k) frame[k] = std::clamp(frame[k] * m, -c, c);
    }

    // 4. One progress point per block.
    const float done = std::min(static_cast<float>(b1) / static_cast<float>(n_frames), 1.0f);
    if (progress) progress(100.0f * (0.8f + 0.19f * done));
    b0 = b1;
  }
}

double trim_to_ceiling(std::span<float> buf, double tp, float ceiling_dbtp) {
  const double tp_db = 20.0 * std::log10(std::max(tp, 1e-9));
  if (!(tp_db > ceiling_dbtp)) return tp_db;
  // The gain in 32 bits may round up: take the float just below it when it does.
  float gain = static_cast<float>(std::pow(10.0, (ceiling_dbtp - tp_db) / 20.0));
  if (static_cast<double>(gain) * tp > std::pow(10.0, ceiling_dbtp / 20.0))
    gain = std::nextafter(gain, 0.0f);
  for (float& x : buf) x *= gain;
  return tp_db + 20.0 * std::log10(static_cast<double>(gain));
}

Result<double> true_peak_trim(std::span<float> buf, uint32_t channels, uint32_t rate, float ceiling_dbtp) {
  const uint32_t ch = std::max<uint32_t>(channels, 1);
  if (rate == 0 || buf.size() < ch) return -70.0;
  MV_TRY(const double tp, meter_true_peak(buf.data(), buf.size() / ch, ch, rate));
  return trim_to_ceiling(buf, tp, ceiling_dbtp);
}

}  // namespace morvane::tp_limiter
