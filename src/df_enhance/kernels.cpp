#include "df_enhance/kernels.hpp"

#include <cmath>
#include <cstring>

// Every routine exists in an AVX2+FMA version and a baseline version; the loader's resolver picks
// one per process. The vector type below lowers to 256-bit registers in the first and to pairs of
// 128-bit registers in the second.
#define MV_KERNEL __attribute__((target_clones("arch=x86-64-v3", "default")))

namespace morvane::df_enhance::kern {

namespace {

typedef float v8 __attribute__((vector_size(32)));
typedef float v8u __attribute__((vector_size(32), aligned(4), may_alias));

// Macros rather than functions: a function returning a 256-bit vector would be compiled for the
// baseline target and change the calling convention between the two versions.
#define load8(p) (*reinterpret_cast<const v8u*>(p))
#define store8(p, v) (*reinterpret_cast<v8u*>(p) = (v))
#define splat8(s) (v8{} + (s))

inline float sigmoid1(float x) { return 1.0f / (1.0f + std::exp(-x)); }

}  // namespace

MV_KERNEL
void vecmat(const float* x, const float* m, size_t k, size_t ldm, size_t n, const float* bias,
            float* y) noexcept {
  size_t j = 0;
  // 32 columns at a time: four independent accumulators per step of k.
  for (; j + 32 <= n; j += 32) {
    v8 a0, a1, a2, a3;
    if (bias) {
      a0 = load8(bias + j);
      a1 = load8(bias + j + 8);
      a2 = load8(bias + j + 16);
      a3 = load8(bias + j + 24);
    } else {
      a0 = a1 = a2 = a3 = splat8(0.0f);
    }
    const float* row = m + j;
    for (size_t i = 0; i < k; ++i, row += ldm) {
      v8 s = splat8(x[i]);
      a0 += s * load8(row);
      a1 += s * load8(row + 8);
      a2 += s * load8(row + 16);
      a3 += s * load8(row + 24);
    }
    store8(y + j, a0);
    store8(y + j + 8, a1);
    store8(y + j + 16, a2);
    store8(y + j + 24, a3);
  }
  for (; j + 8 <= n; j += 8) {
    v8 a = bias ? load8(bias + j) : splat8(0.0f);
    const float* row = m + j;
    for (size_t i = 0; i < k; ++i, row += ldm) a += splat8(x[i]) * load8(row);
    store8(y + j, a);
  }
  for (; j < n; ++j) {
    float a = bias ? bias[j] : 0.0f;
    const float* row = m + j;
    for (size_t i = 0; i < k; ++i, row += ldm) a += x[i] * *row;
    y[j] = a;
  }
}

void gather(const float* in, const int32_t* idx, size_t n, float fill, float* out) noexcept {
  for (size_t i = 0; i < n; ++i) out[i] = idx[i] < 0 ? fill : in[idx[i]];
}

MV_KERNEL
void relu(const float* in, size_t n, float* out) noexcept {
  for (size_t i = 0; i < n; ++i) out[i] = in[i] > 0.0f ? in[i] : 0.0f;
}

void sigmoid(const float* in, size_t n, float* out) noexcept {
  for (size_t i = 0; i < n; ++i) out[i] = sigmoid1(in[i]);
}

void tanh(const float* in, size_t n, float* out) noexcept {
  for (size_t i = 0; i < n; ++i) out[i] = std::tanh(in[i]);
}

MV_KERNEL
void add(const float* a, const float* b, size_t n, float* out) noexcept {
  for (size_t i = 0; i < n; ++i) out[i] = a[i] + b[i];
}

MV_KERNEL
void mul(const float* a, const float* b, size_t n, float* out) noexcept {
  for (size_t i = 0; i < n; ++i) out[i] = a[i] * b[i];
}

MV_KERNEL
void add_scalar(const float* a, float b, size_t n, float* out) noexcept {
  for (size_t i = 0; i < n; ++i) out[i] = a[i] + b;
}

MV_KERNEL
void mul_scalar(const float* a, float b, size_t n, float* out) noexcept {
  for (size_t i = 0; i < n; ++i) out[i] = a[i] * b;
}

void gru_gates(const float* gx, const float* gh_zr, const float* gh_h, const float* h,
               size_t hidden, bool linear_before_reset, float* h_out) noexcept {
  for (size_t i = 0; i < hidden; ++i) {
    float z = sigmoid1(gx[i] + gh_zr[i]);
    float hh;
    if (linear_before_reset) {
      float r = sigmoid1(gx[hidden + i] + gh_zr[hidden + i]);
      hh = std::tanh(gx[2 * hidden + i] + r * gh_h[i]);
    } else {
      hh = std::tanh(gx[2 * hidden + i] + gh_h[i]);
    }
    h_out[i] = (1.0f - z) * hh + z * h[i];
  }
}

void gru_reset_product(const float* gx, const float* gh_zr, const float* h, size_t hidden,
                       float* rh) noexcept {
  for (size_t i = 0; i < hidden; ++i) rh[i] = sigmoid1(gx[hidden + i] + gh_zr[hidden + i]) * h[i];
}

}  // namespace morvane::df_enhance::kern
