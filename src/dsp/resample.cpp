#include "dsp/resample.hpp"

#include <soxr.h>

#include <algorithm>
#include <cmath>

namespace morvane::dsp {

std::vector<float> mix_to_mono(std::span<const float> in, uint32_t channels) {
  if (channels <= 1) return std::vector<float>(in.begin(), in.end());
  size_t frames = in.size() / channels;
  std::vector<float> out(frames);
  const float div = static_cast<float>(channels);
  for (size_t f = 0; f < frames; ++f) {
    float sum = 0.0f;
    const float* frame = in.data() + f * channels;
    for (uint32_t c = 0; c < channels; ++c) sum += frame[c];
    out[f] = sum / div;
  }
  return out;
}

uint64_t converted_frames(uint64_t frames, uint32_t in_rate, uint32_t out_rate) {
  if (in_rate == 0 || in_rate == out_rate) return frames;
  const double len =
      std::round(static_cast<double>(out_rate) / static_cast<double>(in_rate) *
                 static_cast<double>(frames));
  return len > 0.0 ? static_cast<uint64_t>(len) : 0;
}

namespace {
soxr_t as_soxr(void* p) { return static_cast<soxr_t>(p); }
}  // namespace

RateConverter::RateConverter(uint32_t channels, uint32_t in_rate, uint32_t out_rate,
                             unsigned threads)
    : channels_(channels), in_rate_(in_rate), out_rate_(out_rate) {
  if (channels == 0 || in_rate == 0 || out_rate == 0) return;
  const soxr_io_spec_t io = soxr_io_spec(SOXR_FLOAT32_I, SOXR_FLOAT32_I);
  // Very high quality keeps images and aliases far below what 32-bit floats resolve; the
  // default passband (0.913 of Nyquist) covers 20 kHz at 44.1 kHz.
  const soxr_quality_spec_t q = soxr_quality_spec(SOXR_VHQ, 0);
  const soxr_runtime_spec_t rt = soxr_runtime_spec(std::max(1u, threads));
  soxr_error_t error = nullptr;
  soxr_t s = soxr_create(static_cast<double>(in_rate), static_cast<double>(out_rate), channels,
                         &error, &io, &q, &rt);
  if (error || !s) {
    if (s) soxr_delete(s);
    return;
  }
  soxr_ = s;
}

RateConverter::~RateConverter() {
  if (soxr_) soxr_delete(as_soxr(soxr_));
}

bool RateConverter::drain(const float* in, size_t frames, std::vector<float>& out) {
  const double ratio = static_cast<double>(out_rate_) / static_cast<double>(in_rate_);
  const size_t room = static_cast<size_t>(std::ceil(static_cast<double>(frames) * ratio)) + 1024;
  size_t consumed = 0;
  for (;;) {
    const size_t at = out.size();
    out.resize(at + room * channels_);
    size_t idone = 0, odone = 0;
    soxr_error_t e = soxr_process(as_soxr(soxr_), in ? in + consumed * channels_ : nullptr,
                                  in ? frames - consumed : 0, &idone, out.data() + at, room,
                                  &odone);
    out.resize(at + odone * channels_);
    given_ += odone;
    if (e) return false;
    consumed += idone;
    if (in && idone == 0 && odone == 0) return consumed >= frames;
    if (in) {
      if (consumed >= frames && odone < room) return true;
    } else if (odone == 0) {
      return true;
    }
  }
}

bool RateConverter::push(std::span<const float> interleaved, std::vector<float>& out) {
  if (!soxr_) return false;
  const size_t frames = interleaved.size() / channels_;
  if (frames == 0) return true;
  fed_ += frames;
  return drain(interleaved.data(), frames, out);
}

bool RateConverter::finish(std::vector<float>& out) {
  if (!soxr_) return false;
  const size_t before = out.size();
  const uint64_t given_before = given_;
  if (!drain(nullptr, 0, out)) return false;
  const uint64_t want = converted_frames(fed_, in_rate_, out_rate_);
  // What the converter answered past `want` is the tail of its filter; what it owes (never
  // more than a frame of rounding) is silence.
  if (given_ > want) {
    const uint64_t extra = given_ - want;
    const uint64_t here = given_ - given_before;
    const uint64_t cut = std::min(extra, here);
    out.resize(before + static_cast<size_t>((here - cut) * channels_));
  } else if (given_ < want) {
    out.resize(out.size() + static_cast<size_t>((want - given_) * channels_), 0.0f);
  }
  given_ = want;
  return true;
}

std::vector<float> resample(std::span<const float> in, uint32_t in_rate, uint32_t out_rate) {
  if (in.empty()) return {};
  if (in_rate == 0 || in_rate == out_rate) return std::vector<float>(in.begin(), in.end());
  if (out_rate == 0 || converted_frames(in.size(), in_rate, out_rate) == 0) return {};
  RateConverter conv(1, in_rate, out_rate);
  std::vector<float> out;
  out.reserve(static_cast<size_t>(converted_frames(in.size(), in_rate, out_rate)) + 1024);
  if (!conv.push(in, out) || !conv.finish(out)) return {};
  return out;
}

}  // namespace morvane::dsp
