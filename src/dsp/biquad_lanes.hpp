// Up to four biquads advanced together, one per lane of an SSE register: left and right of a
// stereo filter, or the bands of a crossover. Each lane performs exactly the operations of
// Biquad::process in the same order, so a lane's output is bit-identical to the scalar filter's.
#pragma once

#include <array>

#include "dsp/biquad.hpp"

#if defined(__SSE2__)
#include <emmintrin.h>
#include <xmmintrin.h>
#define MORVANE_BIQUAD_LANES 1
#endif

namespace morvane::dsp {

#if defined(MORVANE_BIQUAD_LANES)

class BiquadLanes {
 public:
  // Lanes without a filter pass their input through (coefficients of the identity, no memory).
  explicit BiquadLanes(const std::array<Biquad*, 4>& lanes) noexcept : lanes_(lanes) {
    alignas(16) float c[7][4];
    for (int k = 0; k < 4; ++k) {
      const Biquad id;
      const Biquad& f = lanes[k] ? *lanes[k] : id;
      c[0][k] = f.b0;
      c[1][k] = f.b1;
      c[2][k] = f.b2;
      c[3][k] = f.a1;
      c[4][k] = f.a2;
      c[5][k] = f.z1;
      c[6][k] = f.z2;
    }
    b0_ = _mm_load_ps(c[0]);
    b1_ = _mm_load_ps(c[1]);
    b2_ = _mm_load_ps(c[2]);
    a1_ = _mm_load_ps(c[3]);
    a2_ = _mm_load_ps(c[4]);
    z1_ = _mm_load_ps(c[5]);
    z2_ = _mm_load_ps(c[6]);
  }
  BiquadLanes(const BiquadLanes&) = delete;
  BiquadLanes& operator=(const BiquadLanes&) = delete;
  // Writes the memories back to the filters.
  ~BiquadLanes() {
    alignas(16) float z1[4], z2[4];
    _mm_store_ps(z1, z1_);
    _mm_store_ps(z2, z2_);
    for (int k = 0; k < 4; ++k) {
      if (!lanes_[k]) continue;
      lanes_[k]->z1 = z1[k];
      lanes_[k]->z2 = z2[k];
    }
  }

  __m128 process(__m128 x) noexcept {
    // y = b0 x + z1;  z1 = b1 x - a1 y + z2;  z2 = b2 x - a2 y
    const __m128 y = _mm_add_ps(_mm_mul_ps(b0_, x), z1_);
    z1_ = _mm_add_ps(_mm_sub_ps(_mm_mul_ps(b1_, x), _mm_mul_ps(a1_, y)), z2_);
    z2_ = _mm_sub_ps(_mm_mul_ps(b2_, x), _mm_mul_ps(a2_, y));
    return y;
  }

 private:
  std::array<Biquad*, 4> lanes_;
  __m128 b0_, b1_, b2_, a1_, a2_, z1_, z2_;
};

// Two floats at p into the low lanes (the high lanes zero), and back.
inline __m128 load_pair(const float* p) noexcept {
  return _mm_castsi128_ps(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(p)));
}
inline void store_pair(float* p, __m128 v) noexcept {
  _mm_storel_epi64(reinterpret_cast<__m128i*>(p), _mm_castps_si128(v));
}

#endif

}  // namespace morvane::dsp
