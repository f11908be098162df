// The arithmetic of the executor's steps. Each routine is compiled twice (AVX2 with FMA and the
// x86-64 baseline) and picks its version once, at the first call, from the running CPU.
// Any thread; none of them allocates.
#pragma once

#include <cstddef>
#include <cstdint>

namespace morvane::df_enhance::kern {

// y[j] = init[j] + sum_k x[k] * m[k * ldm + j] for j < n, where init is `bias` (or 0 when
// null). The matrix is read row by row, so a row-major K x N weight is used as is.
void vecmat(const float* x, const float* m, size_t k, size_t ldm, size_t n, const float* bias,
            float* y) noexcept;

// out[i] = idx[i] < 0 ? fill : in[idx[i]] for i < n.
void gather(const float* in, const int32_t* idx, size_t n, float fill, float* out) noexcept;

void relu(const float* in, size_t n, float* out) noexcept;
void sigmoid(const float* in, size_t n, float* out) noexcept;
void tanh(const float* in, size_t n, float* out) noexcept;
void add(const float* a, const float* b, size_t n, float* out) noexcept;
void mul(const float* a, const float* b, size_t n, float* out) noexcept;
void add_scalar(const float* a, float b, size_t n, float* out) noexcept;
void mul_scalar(const float* a, float b, size_t n, float* out) noexcept;

// One GRU time step (gates z, r, h), batch 1. gx = W x + Wb (3h values), gh_zr = Rzr h + Rbzr
// (2h values). With linear_before_reset, gh_h = Rh h + Rbh is given and
//   n = tanh(gx_h + r * gh_h);
// without it, the caller computes gh_h = Rh (r * h) + Rbh after `gru_reset_product` and the
// same formula applies with r = 1. h' = (1 - z) * n + z * h, written to h_out.
void gru_gates(const float* gx, const float* gh_zr, const float* gh_h, const float* h,
               size_t hidden, bool linear_before_reset, float* h_out) noexcept;
// r = sigmoid(gx_r + gh_r); rh = r * h (for the GRU without linear_before_reset).
void gru_reset_product(const float* gx, const float* gh_zr, const float* h, size_t hidden,
                       float* rh) noexcept;

}  // namespace morvane::df_enhance::kern
