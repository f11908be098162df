// Decibel conversions and the peak follower of the per-sample level detectors (gate, compressor,
// de-harsh).
//
// The detectors convert every sample; the C library's log10f and powf are correctly rounded but
// cost a call and tens of cycles each. These inline forms agree with them to a few units in the
// last place over the range the detectors use and are plain arithmetic, so the compiler can keep
// them in registers or vectorise a loop over a block; the result for one input never depends on
// how the surrounding loop was compiled (no fused multiply-add on the baseline target).
#pragma once

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>

namespace morvane::dsp {

// 20 log10(x) for x >= 0, without a branch. Exact to a few units in the last place for normal
// numbers; 0 and subnormals give about -760 dB, infinity and NaN about +770 dB (a NaN sample
// reads as very loud instead of poisoning a detector's memory).
inline float amplitude_to_db(float x) noexcept {
  const uint32_t bits = std::bit_cast<uint32_t>(x);
  // x = 2^e * m with m in [sqrt(1/2), sqrt(2)).
  const uint32_t adj = bits - 0x3f3504f3u;  // bits of sqrt(1/2)
  const int32_t e = static_cast<int32_t>(adj) >> 23;
  const float m = std::bit_cast<float>((adj & 0x007fffffu) + 0x3f3504f3u);
  // ln m = 2 atanh(s), s = (m - 1) / (m + 1), |s| <= 0.1716.
  const float s = (m - 1.0f) / (m + 1.0f);
  const float s2 = s * s;
  const float ln_m =
      2.0f * s *
      (1.0f + s2 * (1.0f / 3.0f + s2 * (1.0f / 5.0f + s2 * (1.0f / 7.0f + s2 * (1.0f / 9.0f)))));
  // 20 log10(x) = 20 / ln 10 * (e ln 2 + ln m)
  constexpr float kDbPerNeper = 8.685889638065035f;  // 20 / ln 10
  constexpr float kLn2Hi = 0.693145751953125f;       // ln 2 split for an exact e * hi
  constexpr float kLn2Lo = 1.428606765330187e-06f;
  const float ef = static_cast<float>(e);
  return kDbPerNeper * ((ef * kLn2Hi) + (ln_m + ef * kLn2Lo));
}

// 10^(db / 20), without a branch, for |db| up to 758; beyond that the limits 10^(+-758/20), and
// NaN gives the lower one (silence).
inline float db_to_amplitude(float db) noexcept {
  // 10^(db/20) = 2^(db * log2(10) / 20) = 2^k * 2^f, f in [-1/2, 1/2].
  constexpr float kLog2PerDb = 0.16609640474436813f;  // log2(10) / 20
  float y = db * kLog2PerDb;
  y = y > -126.0f ? y : -126.0f;  // NaN fails the test and takes the lower limit
  y = y < 126.0f ? y : 126.0f;
  // Round to nearest by the 1.5 x 2^23 shift (no library call).
  const float k = (y + 12582912.0f) - 12582912.0f;
  const float f = y - k;
  // 2^f = e^(f ln 2), Taylor to degree 7 (relative error below 2^-25 for |f| <= 1/2).
  constexpr float kLn2 = 0.6931471805599453f;
  const float z = f * kLn2;
  const float p =
      1.0f + z * (1.0f + z * (0.5f + z * (1.0f / 6.0f +
                                          z * (1.0f / 24.0f +
                                               z * (1.0f / 120.0f +
                                                    z * (1.0f / 720.0f + z * (1.0f / 5040.0f)))))));
  // |k| <= 126: 2^k is a normal float.
  const float scale = std::bit_cast<float>(static_cast<uint32_t>(static_cast<int>(k) + 127) << 23);
  return p * scale;
}

// The peak follower of the detectors: over `frames` interleaved stereo frames of `lr`, the
// envelope moves towards the frame's larger magnitude by `att` when rising and `rel` when
// falling; out[i] receives the envelope after frame i. Returns the last envelope.
inline float follow_stereo_peaks(float env, const float* lr, size_t frames, float att, float rel,
                                 float* out) noexcept {
  for (size_t i = 0; i < frames; ++i) {
    const float peak = std::max(std::fabs(lr[2 * i]), std::fabs(lr[2 * i + 1]));
    const float follow = peak > env ? att : rel;  // a select: the choice flips with the signal
    env += (peak - env) * follow;
    out[i] = env;
  }
  return env;
}

}  // namespace morvane::dsp
