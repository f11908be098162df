#include "spectral/spectral.hpp"

#include <fftw3.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <mutex>
#include <numbers>

#include "app/jobs.hpp"
#include "dsp/fftw_planner.hpp"
#include "media/pcm_scratch.hpp"
#include "media/source.hpp"

namespace morvane::spectral {
namespace {

// Seconds × rate as a sample index: truncated toward zero, negative and NaN give 0, past the
// range of an index saturates.
uint64_t to_index(double seconds, uint32_t rate) {
  double x = seconds * static_cast<double>(rate);
  if (!(x > 0.0)) return 0;
  if (x >= 18446744073709551615.0) return std::numeric_limits<uint64_t>::max();
  return static_cast<uint64_t>(x);
}

// Periodic Hann window of the analysis (divisor 1024, not 1023).
const std::vector<float>& hann() {
  static const std::vector<float> w = [] {
    std::vector<float> v(kFftSize);
    for (uint32_t i = 0; i < kFftSize; ++i)
      v[i] = static_cast<float>(0.5 - 0.5 * std::cos(2.0 * std::numbers::pi * i / kFftSize));
    return v;
  }();
  return w;
}

// One job's real-to-half-complex transform pair of 1024 points. Both directions are
// unnormalised; scaling bin k of the half spectrum scales it and its mirror alike.
class Fft {
 public:
  Fft() {
    std::lock_guard lk(dsp::fftw_planner_mutex());
    time_ = fftwf_alloc_real(kFftSize);
    freq_ = fftwf_alloc_complex(kFftSize / 2 + 1);
    forward_ = fftwf_plan_dft_r2c_1d(kFftSize, time_, freq_, FFTW_ESTIMATE);
    inverse_ = fftwf_plan_dft_c2r_1d(kFftSize, freq_, time_, FFTW_ESTIMATE);
  }
  ~Fft() {
    std::lock_guard lk(dsp::fftw_planner_mutex());
    fftwf_destroy_plan(forward_);
    fftwf_destroy_plan(inverse_);
    fftwf_free(time_);
    fftwf_free(freq_);
  }
  Fft(const Fft&) = delete;
  Fft& operator=(const Fft&) = delete;

  float* time() { return time_; }
  fftwf_complex* freq() { return freq_; }
  void forward() { fftwf_execute(forward_); }
  // Destroys the spectrum (a complex-to-real transform works in place on its input).
  void inverse() { fftwf_execute(inverse_); }

 private:
  float* time_ = nullptr;
  fftwf_complex* freq_ = nullptr;
  fftwf_plan forward_ = nullptr;
  fftwf_plan inverse_ = nullptr;
};

}  // namespace

FrameRange analysis_range(double from, double to, uint32_t rate, uint64_t total) {
  uint64_t s0 = to_index(std::max(from, 0.0), rate);
  uint64_t start = std::min(s0, total);
  uint64_t e0 = to_index(to, rate);
  if (e0 < start) e0 = s0;
  uint64_t end = std::min(e0, total);
  if (s0 >= end) return {start, 0};
  return {start, end - start};
}

uint64_t analysis_frames(uint64_t frames) {
  return frames < kFftSize ? 0 : (frames - kFftSize) / kHop + 1;
}

Spectrogram spectrogram_job(const media::Source& source, double from, double to) {
  Spectrogram out;
  std::span<const float> x = source.samples();
  const uint64_t ch = std::max<uint64_t>(source.channels(), 1);
  const uint32_t rate = source.sample_rate();
  if (ch > x.size() || rate == 0) return out;
  FrameRange range = analysis_range(from, to, rate, x.size() / ch);
  const uint64_t frames = analysis_frames(range.frames);
  if (frames == 0) return out;

  const uint64_t width = std::min<uint64_t>(frames, kMaxColumns);
  out.width = static_cast<uint32_t>(width);
  out.data.resize(width * kRows);
  const std::vector<float>& w = hann();
  const float inv_ch = 1.0f / static_cast<float>(ch);
  Fft fft;
  // Only the frames that become columns are transformed.
  for (uint64_t c = 0; c < width; ++c) {
    uint64_t t = std::min(frames - 1, c * frames / width);
    const float* base = x.data() + (range.start + t * kHop) * ch;
    float* in = fft.time();
    if (ch == 1) {
      for (uint32_t i = 0; i < kFftSize; ++i) in[i] = base[i] * w[i];
    } else {
      for (uint32_t i = 0; i < kFftSize; ++i) {
        float sum = 0.0f;
        for (uint64_t k = 0; k < ch; ++k) sum += base[i * ch + k];
        in[i] = sum * inv_ch * w[i];
      }
    }
    fft.forward();
    float* col = out.data.data() + c * kRows;
    const fftwf_complex* X = fft.freq();
    for (uint32_t k = 0; k < kRows; ++k) {
      float mag = std::sqrt(X[k][0] * X[k][0] + X[k][1] * X[k][1]);
      float v = (20.0f * std::log10(mag / static_cast<float>(kFftSize) + 1e-9f) + 80.0f) / 80.0f;
      col[k] = std::clamp(v, 0.0f, 1.0f);
    }
  }
  return out;
}

Result<std::vector<float>> spectral_attenuate_job(const media::Source& source,
                                                  const AttenuateRequest& req,
                                                  const std::optional<std::string>& job_id,
                                                  const std::shared_ptr<CancelledJobs>& cancelled) {
  std::span<const float> x = source.samples();
  const uint64_t ch = std::max<uint64_t>(source.channels(), 1);
  // The copy of the whole source and three floats per frame of the range (summed window,
  // segment, output). Measured peak of anonymous memory over the source's float size for a range
  // over all of it (48 kHz, 2 to 6 minutes): 2.50 in stereo, 4.00 in mono.
  const uint64_t range_frames =
      analysis_range(req.from, req.to, source.sample_rate(), x.size() / ch).frames;
  MV_TRY_STATUS(
      media::check_memory(media::job_memory_need(x.size() + 3 * range_frames, 1.0, x.size())));
  std::vector<float> copy(x.begin(), x.end());
  if (ch > x.size() || req.mask_width == 0 || req.mask_height == 0) return copy;
  uint64_t cells = 0;
  if (__builtin_mul_overflow(req.mask_width, req.mask_height, &cells) || req.mask.size() < cells)
    return err(kMaskTooSmall);
  FrameRange range = analysis_range(req.from, req.to, source.sample_rate(), x.size() / ch);
  const uint64_t frames = analysis_frames(range.frames);
  if (frames == 0) return copy;
  const uint64_t n = range.frames;

  // The mask row of every bin from 1 to 511 (0 Hz and half the rate are never changed), and
  // which mask columns paint anything at all: frames under an empty column pass through.
  std::vector<uint64_t> row_of(kRows);
  for (uint32_t k = 1; k < kRows; ++k)
    row_of[k] = std::min<uint64_t>(req.mask_height - 1, uint64_t{k} * req.mask_height / kRows);
  std::vector<uint8_t> active(req.mask_width, 0);
  for (uint64_t col = 0; col < req.mask_width; ++col) {
    const uint8_t* m = req.mask.data() + col * req.mask_height;
    for (uint32_t k = 1; k < kRows && !active[col]; ++k) active[col] = m[row_of[k]] != 0;
  }

  const float g = std::pow(10.0f, req.atten_db / 20.0f);
  const std::vector<float>& w = hann();
  // The summed squared window is the same for every channel.
  std::vector<float> wsum(n, 0.0f);
  for (uint64_t t = 0; t < frames; ++t)
    for (uint32_t i = 0; i < kFftSize; ++i) wsum[t * kHop + i] += w[i] * w[i];

  Fft fft;
  std::vector<float> seg(n), out(n);
  const float scale = 1.0f / static_cast<float>(kFftSize);
  for (uint64_t c = 0; c < ch; ++c) {
    if (is_job_cancelled(cancelled, job_id)) return err(kCancelled);
    for (uint64_t i = 0; i < n; ++i) seg[i] = copy[(range.start + i) * ch + c];
    std::fill(out.begin(), out.end(), 0.0f);
    for (uint64_t t = 0; t < frames; ++t) {
      if (t % 32 == 0 && is_job_cancelled(cancelled, job_id)) return err(kCancelled);
      const float* s = seg.data() + t * kHop;
      float* o = out.data() + t * kHop;
      const uint64_t col = std::min<uint64_t>(
          req.mask_width - 1,
          static_cast<uint64_t>(static_cast<unsigned __int128>(t) * req.mask_width / frames));
      if (!active[col]) {
        for (uint32_t i = 0; i < kFftSize; ++i) o[i] += (s[i] * w[i]) * w[i];
        continue;
      }
      float* in = fft.time();
      for (uint32_t i = 0; i < kFftSize; ++i) in[i] = s[i] * w[i];
      fft.forward();
      fftwf_complex* X = fft.freq();
      const uint8_t* m = req.mask.data() + col * req.mask_height;
      for (uint32_t k = 1; k < kRows; ++k) {
        if (m[row_of[k]] != 0) {
          X[k][0] *= g;
          X[k][1] *= g;
        }
      }
      fft.inverse();
      const float* y = fft.time();
      for (uint32_t i = 0; i < kFftSize; ++i) o[i] += (y[i] * scale) * w[i];
    }
    for (uint64_t i = 0; i < n; ++i) {
      float v = wsum[i] > 1e-6f ? out[i] / wsum[i] : seg[i];
      copy[(range.start + i) * ch + c] = v;
    }
  }
  return copy;
}

}  // namespace morvane::spectral
