/*
 * Compiles an ONNX model into a flat list of steps over one float arena and runs it. Graph::load
 * parses the model and gives its graph to a Compiler, which keeps a table from value names to
 * shapes, constants and buffers; each node reads its inputs there and records its outputs for
 * later nodes. The finished steps and state ranges then move into the graph, and the collected
 * constants are copied into the new arena. Steps hold offsets, not pointers, because the arena is
 * allocated after they are built. Between runs, the state ranges carry the streaming history until
 * reset_state clears them.
 */
#include "df_enhance/onnx_graph.hpp"

#include <onnx/onnx_pb.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <map>
#include <new>
#include <optional>
#include <set>
#include <unordered_map>

#include "df_enhance/kernels.hpp"

// How a graph is compiled, in three passes over the nodes (which ONNX keeps in topological
// order):
//  1. Every value gets a fixed shape. A node whose inputs are all known at load is evaluated
//     there (the shape arithmetic: Shape, Gather, Concat, Slice, Reshape targets and so on).
//     Pure data movement on a run-time value (Transpose, Slice, Gather, Pad) is reduced to an
//     index map; Reshape, Squeeze, Unsqueeze and Flatten only rename a buffer. Everything else
//     becomes a step with its weights prepared (transposed or packed) for the kernels.
//  2. Buffers are laid out in one arena, 64-byte aligned.
//  3. Running is a walk over the steps with the arena's base address.

namespace morvane::df_enhance {

namespace {

// The two element types used at load. INT32 tensors are widened to I64, and run-time buffers hold
// floats only.
enum class DType { F32, I64 };
using Shape = std::vector<int64_t>;

// The product of no dimensions is 1, so a scalar with an empty shape has one element. A zero
// dimension makes the result 0.
int64_t numel(const Shape& s) {
  int64_t n = 1;
  for (int64_t d : s) n *= d;
  return n;
}

std::string shape_text(const Shape& s) {
  std::string t = "[";
  for (size_t i = 0; i < s.size(); ++i) {
    if (i) t += ",";
    t += std::to_string(s[i]);
  }
  return t + "]";
}

// Row-major strides, built from the last axis backwards: [2,3,4] gives {12,4,1}. An empty shape
// gives an empty list.
std::vector<int64_t> strides_of(const Shape& s) {
  std::vector<int64_t> st(s.size(), 1);
  for (size_t i = s.size(); i-- > 1;) st[i - 1] = st[i] * s[i];
  return st;
}

// A value known at load.
struct Tensor {
  // The type says which of the two vectors holds the elements; the other is left empty. The
  // element count comes from the shape, so whoever fills a Tensor must keep the vector's length
  // equal to it.
  DType type = DType::F32;
  Shape shape;
  std::vector<float> f;
  std::vector<int64_t> i;
  size_t size() const { return static_cast<size_t>(numel(shape)); }
  // Reading a float tensor as integers drops the fraction toward zero.
  int64_t int_at(size_t k) const { return type == DType::I64 ? i[k] : static_cast<int64_t>(f[k]); }
  float float_at(size_t k) const { return type == DType::F32 ? f[k] : static_cast<float>(i[k]); }
};

Tensor make_i64(Shape shape, std::vector<int64_t> v) {
  Tensor t;
  t.type = DType::I64;
  t.shape = std::move(shape);
  t.i = std::move(v);
  return t;
}

// Copies a stored tensor into a Tensor after checking that the stored length matches the shape.
// Data may sit in raw bytes or in the typed repeated field, and raw bytes are used when present.
Result<Tensor> tensor_from_proto(const onnx::TensorProto& p) {
  Tensor t;
  for (int64_t d : p.dims()) {
    if (d < 0) return err("negative tensor dimension");
    t.shape.push_back(d);
  }
  size_t n = t.size();
  if (p.data_location() == onnx::TensorProto::EXTERNAL)
    return err("tensor " + p.name() + " keeps its data outside the model");
  const std::string& raw = p.raw_data();
  switch (p.data_type()) {
    case onnx::TensorProto::FLOAT:
      t.type = DType::F32;
      t.f.resize(n);
      if (p.has_raw_data()) {
        // The byte count must match exactly before the memcpy, since the destination was sized
        // from the dimensions and not from the data.
        if (raw.size() != n * 4) return err("tensor " + p.name() + " has the wrong data size");
        std::memcpy(t.f.data(), raw.data(), raw.size());
      } else {
        if (static_cast<size_t>(p.float_data_size()) != n)
          return err("tensor " + p.name() + " has the wrong data size");
        std::copy(p.float_data().begin(), p.float_data().end(), t.f.begin());
      }
      break;
    case onnx::TensorProto::INT64:
      t.type = DType::I64;
      t.i.resize(n);
      if (p.has_raw_data()) {
        if (raw.size() != n * 8) return err("tensor " + p.name() + " has the wrong data size");
        std::memcpy(t.i.data(), raw.data(), raw.size());
      } else {
        if (static_cast<size_t>(p.int64_data_size()) != n)
          return err("tensor " + p.name() + " has the wrong data size");
        std::copy(p.int64_data().begin(), p.int64_data().end(), t.i.begin());
      }
      break;
    case onnx::TensorProto::INT32:
      // Widening here means the shape arithmetic has a single integer type to deal with.
      t.type = DType::I64;
      t.i.resize(n);
      if (p.has_raw_data()) {
        if (raw.size() != n * 4) return err("tensor " + p.name() + " has the wrong data size");
        // Source elements take 4 bytes and targets 8, so the block cannot be copied whole. Going
        // through memcpy also avoids relying on the alignment of the byte string.
        for (size_t k = 0; k < n; ++k) {
          int32_t v;
          std::memcpy(&v, raw.data() + 4 * k, 4);
          t.i[k] = v;
        }
      } else {
        if (static_cast<size_t>(p.int32_data_size()) != n)
          return err("tensor " + p.name() + " has the wrong data size");
        std::copy(p.int32_data().begin(), p.int32_data().end(), t.i.begin());
      }
      break;
    default:
      return err("tensor " + p.name() + " has an unsupported element type " +
                 std::to_string(p.data_type()));
  }
  return t;
}

// ---- attributes ---------------------------------------------------------------------------

const onnx::AttributeProto* find_attr(const onnx::NodeProto& n, std::string_view name) {
  // Returns the first attribute of that name, or null. The pointer belongs to the node and is
  // valid while the node lives.
  for (const auto& a : n.attribute())
    if (a.name() == name) return &a;
  return nullptr;
}

int64_t attr_int(const onnx::NodeProto& n, std::string_view name, int64_t dflt) {
  const auto* a = find_attr(n, name);
  return a ? a->i() : dflt;
}

std::optional<std::vector<int64_t>> attr_ints(const onnx::NodeProto& n, std::string_view name) {
  const auto* a = find_attr(n, name);
  if (!a) return std::nullopt;
  return std::vector<int64_t>(a->ints().begin(), a->ints().end());
}

std::string attr_string(const onnx::NodeProto& n, std::string_view name, std::string dflt) {
  const auto* a = find_attr(n, name);
  return a ? a->s() : dflt;
}

// ---- index maps: data movement described once, applied to either type ---------------------

struct IndexMap {
  Shape out;
  std::vector<int64_t> src;  // per output element: input element, or -1 for the fill value
};

// Output axis k is input axis perm[k]. For [2,3] with perm {1,0} the output is [3,2] and src
// becomes 0,3,1,4,2,5. The caller must pass a valid permutation with non-negative entries;
// movement_map checks that.
IndexMap transpose_map(const Shape& in, const std::vector<int64_t>& perm) {
  IndexMap m;
  size_t r = in.size();
  for (size_t k = 0; k < r; ++k) m.out.push_back(in[perm[k]]);
  auto ist = strides_of(in);
  size_t n = static_cast<size_t>(numel(m.out));
  m.src.resize(n);
  std::vector<int64_t> idx(r, 0);
  for (size_t o = 0; o < n; ++o) {
    int64_t s = 0;
    for (size_t k = 0; k < r; ++k) s += idx[k] * ist[perm[k]];
    m.src[o] = s;
    // Advances the output coordinates like an odometer: the last axis moves fastest, and an axis
    // that reaches its end returns to 0 and carries into the one before it.
    for (size_t k = r; k-- > 0;) {
      if (++idx[k] < m.out[k]) break;
      idx[k] = 0;
    }
  }
  return m;
}

// For each output axis: the first input coordinate and the step (Slice), or the offset of a
// padded axis (Pad: coordinate = o - before, outside the input gives the fill).
struct AxisPlan {
  int64_t start = 0;
  int64_t step = 1;
};

// Walks the output in row-major order and computes the input coordinate on each axis as start +
// index * step. Padding a length-3 axis by 2 before and 1 after uses start -2, so six outputs read
// coordinates -2 to 3 and src is -1,-1,0,1,2,-1.
IndexMap strided_map(const Shape& in, const Shape& out, const std::vector<AxisPlan>& plan) {
  IndexMap m;
  m.out = out;
  size_t r = in.size();
  auto ist = strides_of(in);
  size_t n = static_cast<size_t>(numel(out));
  m.src.resize(n);
  std::vector<int64_t> idx(r, 0);
  for (size_t o = 0; o < n; ++o) {
    int64_t s = 0;
    bool inside = true;
    for (size_t k = 0; k < r; ++k) {
      int64_t c = plan[k].start + idx[k] * plan[k].step;
      if (c < 0 || c >= in[k]) inside = false;
      s += c * ist[k];
    }
    // One axis outside the input is enough to take the fill value. The sum s is meaningless in
    // that case, as it may point at an unrelated element, so it is dropped.
    m.src[o] = inside ? s : -1;
    for (size_t k = r; k-- > 0;) {
      if (++idx[k] < out[k]) break;
      idx[k] = 0;
    }
  }
  return m;
}

// Gather along `axis` with the (already wrapped) indices of shape `ishape`.
IndexMap gather_map(const Shape& in, int64_t axis, const Shape& ishape,
                    const std::vector<int64_t>& indices) {
  // The gathered axis is replaced by the whole shape of the indices. A scalar index has an empty
  // shape and so removes the axis: [2,3,4] gathered on axis 1 with a scalar gives [2,4].
  IndexMap m;
  for (int64_t k = 0; k < axis; ++k) m.out.push_back(in[k]);
  for (int64_t d : ishape) m.out.push_back(d);
  for (size_t k = axis + 1; k < in.size(); ++k) m.out.push_back(in[k]);
  int64_t outer = 1, inner = 1;
  for (int64_t k = 0; k < axis; ++k) outer *= in[k];
  for (size_t k = axis + 1; k < in.size(); ++k) inner *= in[k];
  // Elements are appended in output order. With input [2,3,4], axis 1, outer position 1, index 2
  // and inner position 1, the source is (1 * 3 + 2) * 4 + 1 = 21.
  for (int64_t o = 0; o < outer; ++o)
    for (int64_t j : indices)
      for (int64_t q = 0; q < inner; ++q) m.src.push_back((o * in[axis] + j) * inner + q);
  return m;
}

// Evaluates a map at load. Both fill values are passed because the tensor's type decides which one
// applies; a map without -1 entries uses neither.
Tensor apply_map(const Tensor& in, const IndexMap& m, float ffill = 0.0f, int64_t ifill = 0) {
  Tensor t;
  t.type = in.type;
  t.shape = m.out;
  size_t n = m.src.size();
  if (in.type == DType::F32) {
    t.f.resize(n);
    for (size_t k = 0; k < n; ++k) t.f[k] = m.src[k] < 0 ? ffill : in.f[m.src[k]];
  } else {
    t.i.resize(n);
    for (size_t k = 0; k < n; ++k) t.i[k] = m.src[k] < 0 ? ifill : in.i[m.src[k]];
  }
  return t;
}

// A map that changes nothing lets the compiler share the input's buffer instead of emitting a
// copy. The size test matters: taking the first 4 of 8 elements also maps k to k, but is not the
// identity.
bool is_identity(const IndexMap& m, int64_t in_size) {
  if (static_cast<int64_t>(m.src.size()) != in_size) return false;
  for (size_t k = 0; k < m.src.size(); ++k)
    if (m.src[k] != static_cast<int64_t>(k)) return false;
  return true;
}

// numpy broadcasting: the output shape and, per input, the input element of every output element.
Result<Shape> broadcast_shape(const Shape& a, const Shape& b) {
  // Shapes are aligned at their last axes and missing leading axes count as 1, so [4,1] with [3]
  // gives [4,3].
  size_t r = std::max(a.size(), b.size());
  Shape out(r);
  for (size_t k = 0; k < r; ++k) {
    int64_t da = k + a.size() >= r ? a[k + a.size() - r] : 1;
    int64_t db = k + b.size() >= r ? b[k + b.size() - r] : 1;
    if (da != db && da != 1 && db != 1)
      return err("shapes " + shape_text(a) + " and " + shape_text(b) + " do not broadcast");
    // Picking the other operand's size when one is 1, rather than the larger of the two, keeps a
    // zero dimension: 0 against 1 stays 0.
    out[k] = da == 1 ? db : da;
  }
  return out;
}

// Expects shapes already accepted by broadcast_shape, so `in` never has more axes than `out`. Axes
// of size 1 add nothing to the source position, which repeats their element: for [4,1] spread to
// [4,3], output (2,1) reads element 2.
std::vector<int64_t> broadcast_src(const Shape& in, const Shape& out) {
  size_t r = out.size();
  Shape padded(r - in.size(), 1);
  padded.insert(padded.end(), in.begin(), in.end());
  auto ist = strides_of(padded);
  size_t n = static_cast<size_t>(numel(out));
  std::vector<int64_t> src(n);
  std::vector<int64_t> idx(r, 0);
  for (size_t o = 0; o < n; ++o) {
    int64_t s = 0;
    for (size_t k = 0; k < r; ++k)
      if (padded[k] != 1) s += idx[k] * ist[k];
    src[o] = s;
    for (size_t k = r; k-- > 0;) {
      if (++idx[k] < out[k]) break;
      idx[k] = 0;
    }
  }
  return src;
}

// ---- run-time steps ------------------------------------------------------------------------

struct Step {
  virtual ~Step() = default;
  // Called once per run, in list order, with the arena's base address. A step rewrites its outputs
  // in full each time, because the arena is not cleared between runs.
  virtual void run(float* a) noexcept = 0;
};

// Offsets into the arena; the base address is given to every run.
using Off = size_t;

struct MapStep final : Step {
  Off in, out;
  // One entry per output element, so its length is also the output size. 32-bit entries are what
  // the gather kernel takes; the compiler checks the input size before narrowing.
  std::vector<int32_t> idx;
  float fill = 0.0f;
  void run(float* a) noexcept override {
    kern::gather(a + in, idx.data(), idx.size(), fill, a + out);
  }
};

struct ConcatStep final : Step {
  struct Part {
    Off off;
    // Floats this part supplies for one position of the axes before the concatenation axis.
    // Joining [2,3,4] and [2,1,4] on axis 1 gives outer 2 and inner sizes 12 and 4.
    size_t inner;
  };
  std::vector<Part> parts;
  size_t outer = 1;
  Off out;
  void run(float* a) noexcept override {
    // The output is written front to back in one pass: for each outer position, a slice of every
    // part in input order.
    float* o = a + out;
    for (size_t q = 0; q < outer; ++q)
      for (const Part& p : parts) {
        std::memcpy(o, a + p.off + q * p.inner, p.inner * sizeof(float));
        o += p.inner;
      }
  }
};

// A causal Pad on the time axis in streaming mode: the frames before the input come from the
// frames seen by earlier runs.
struct HistoryPadStep final : Step {
  // The sizes describe the input as [outer][frames][inner] and the output as [outer][keep +
  // frames][inner]. The state holds `keep` frames for each outer position.
  Off in, out, state;
  size_t outer, keep, frames, inner;  // keep = padded frames
  void run(float* a) noexcept override {
    size_t total = keep + frames;
    for (size_t q = 0; q < outer; ++q) {
      float* o = a + out + q * total * inner;
      float* s = a + state + q * keep * inner;
      // The output must be complete before the state is refreshed, since the new state is the tail
      // of the output and may include old history. With keep 2 and one new frame c, state a,b
      // gives output a,b,c and then state b,c. This holds even when fewer frames arrive than are
      // kept.
      std::memcpy(o, s, keep * inner * sizeof(float));
      std::memcpy(o + keep * inner, a + in + q * frames * inner, frames * inner * sizeof(float));
      std::memcpy(s, o + frames * inner, keep * inner * sizeof(float));
    }
  }
};

// Multiplies a channel's weights by a matrix with one row per kernel element and one column per
// output position. That matrix is either gathered into `col` or, for the direct case, is the input
// itself.
struct ConvStep final : Step {
  Off in, out, col;
  bool im2col = false;
  std::vector<int32_t> col_idx;  // into the input; rows (group, ci, kh, kw), columns positions
  std::vector<float> w;          // [co][ci_g * kh * kw]
  std::vector<float> bias;       // empty: none
  // kc is the number of weights per output channel (input channels per group times kernel height
  // and width); positions is output height times width.
  size_t groups, co_g, kc, positions;
  void run(float* a) noexcept override {
    const float* src = a + in;
    if (im2col) {
      kern::gather(a + in, col_idx.data(), col_idx.size(), 0.0f, a + col);
      src = a + col;
    }
    float* o = a + out;
    for (size_t g = 0; g < groups; ++g) {
      // Rows are ordered by input channel first, so the rows of one group are adjacent and group g
      // starts kc rows further on for each group before it.
      const float* m = src + g * kc * positions;
      for (size_t c = 0; c < co_g; ++c) {
        size_t co = g * co_g + c;
        float* y = o + co * positions;
        // The weight row plays the vector and the gathered data the matrix. The kernel's own bias
        // argument is one value per column, which here means per position, so the per-channel bias
        // is added separately.
        kern::vecmat(w.data() + co * kc, m, kc, positions, positions, nullptr, y);
        if (!bias.empty()) kern::add_scalar(y, bias[co], positions, y);
      }
    }
  }
};

// Scatters instead of gathering: each input element adds its value times the kernel to a window of
// the output, and windows may overlap.
struct ConvTransposeStep final : Step {
  Off in, out;
  std::vector<float> w;  // [ci][co_g][kh][kw]
  std::vector<float> bias;
  size_t groups, ci_g, co_g, ih, iw, oh, ow, kh, kw, sh, sw, dh, dw;
  // Top and left padding are signed because they are subtracted from output coordinates, which can
  // go below zero before the range checks.
  int64_t pt, pl;
  void run(float* a) noexcept override {
    float* o = a + out;
    size_t co_total = groups * co_g;
    for (size_t c = 0; c < co_total; ++c) {
      // The loops below accumulate, so the output must start from a known value. Starting from the
      // bias clears the previous run's result and adds the bias in one go.
      float b = bias.empty() ? 0.0f : bias[c];
      std::fill(o + c * oh * ow, o + (c + 1) * oh * ow, b);
    }
    const float* x = a + in;
    for (size_t g = 0; g < groups; ++g)
      for (size_t ci = 0; ci < ci_g; ++ci) {
        size_t cin = g * ci_g + ci;
        for (size_t c = 0; c < co_g; ++c) {
          // Weights are ordered by input channel over all groups, then by output channel within
          // the group, so this skips whole kernels of kh * kw values.
          const float* wk = w.data() + ((cin * co_g + c) * kh) * kw;
          float* oc = o + (g * co_g + c) * oh * ow;
          for (size_t y = 0; y < ih; ++y)
            for (size_t xx = 0; xx < iw; ++xx) {
              float v = x[(cin * ih + y) * iw + xx];
              for (size_t p = 0; p < kh; ++p) {
                // Padding crops the full result: with stride 2 and pt 1, input row 0 and kernel
                // row 0 land on row -1 and are dropped, while kernel row 1 lands on row 0.
                int64_t oy = static_cast<int64_t>(y * sh + p * dh) - pt;
                if (oy < 0 || oy >= static_cast<int64_t>(oh)) continue;
                for (size_t q = 0; q < kw; ++q) {
                  int64_t ox = static_cast<int64_t>(xx * sw + q * dw) - pl;
                  if (ox < 0 || ox >= static_cast<int64_t>(ow)) continue;
                  oc[oy * ow + ox] += v * wk[p * kw + q];
                }
              }
            }
        }
      }
  }
};

// btgi,gih->btgh: one small matrix per group.
struct GroupedLinearStep final : Step {
  // Input and output are treated as [outer][groups][ni] and [outer][groups][nh], whatever number
  // of leading axes the tensor had. Group g always uses the matrix at g * ni * nh.
  Off in, out;
  std::vector<float> w;  // [g][i][h]
  size_t outer, groups, ni, nh;
  void run(float* a) noexcept override {
    for (size_t t = 0; t < outer; ++t)
      for (size_t g = 0; g < groups; ++g)
        kern::vecmat(a + in + (t * groups + g) * ni, w.data() + g * ni * nh, ni, nh, nh, nullptr,
                     a + out + (t * groups + g) * nh);
  }
};

struct MatMulStep final : Step {
  Off in, out;
  std::vector<float> b;  // [k][n]
  size_t rows, k, n;
  void run(float* a) noexcept override {
    for (size_t r = 0; r < rows; ++r)
      kern::vecmat(a + in + r * k, b.data(), k, n, n, nullptr, a + out + r * n);
  }
};

// A matrix W [n][k] stored as panels of 32 rows, each panel k x 32 and contiguous, so that W x
// streams through memory once.
struct PackedMat {
  // n is the row count of W and the length of the result; k is the column count and the length of
  // x.
  size_t n = 0, k = 0;
  std::vector<float> data;
  // Rows are rounded up to whole panels, and the unused places of the last one stay zero. Within a
  // panel, the 32 values of one column of W lie side by side, which is the row order vecmat reads.
  // With k = 10, element (40,2) goes to 1 * 320 + 64 + 8 = 392.
  void pack(const float* w, size_t rows, size_t cols) {
    n = rows;
    k = cols;
    size_t panels = (n + 31) / 32;
    data.assign(panels * k * 32, 0.0f);
    for (size_t r = 0; r < n; ++r)
      for (size_t c = 0; c < k; ++c) data[(r / 32) * k * 32 + c * 32 + r % 32] = w[r * k + c];
  }
  void mul(const float* x, const float* bias, float* y) const noexcept {
    for (size_t p = 0; p * 32 < n; ++p) {
      // The last panel may be partly filled: 40 rows give 32 and then 8 results. The row stride
      // passed to the kernel remains 32, but only these columns are written, so y needs just n
      // floats.
      size_t cols = std::min<size_t>(32, n - p * 32);
      kern::vecmat(x, data.data() + p * k * 32, k, 32, cols, bias ? bias + p * 32 : nullptr,
                   y + p * 32);
    }
  }
};

// Runs the recurrence over the time steps, with h pointing at the current hidden vector wherever
// it lies: the state, the scratch area or the previous row of the sequence output.
struct GruStep final : Step {
  Off x, y, yh, h0, scratch, state;
  // has_y and has_yh tell whether the node's outputs exist, and so whether y and yh are set. h0 is
  // set only with has_h0, and state only when streaming.
  bool has_y = false, has_yh = false, has_h0 = false, streaming = false;
  bool lbr = false;
  size_t steps, input, hidden;
  PackedMat w, rzr, rh;
  std::vector<float> wb, rb;  // 3h each
  void run(float* a) noexcept override {
    size_t hsz = hidden;
    // Layout of the scratch area in units of the hidden size: 3 for gx, 3 for gh, 1 for the reset
    // product and 2 for hbuf, 9 in all. The compiler allocates exactly that, so both places must
    // change together.
    float* gx = a + scratch;
    float* gh = gx + 3 * hsz;
    float* rhv = gh + 3 * hsz;
    float* hbuf = rhv + hsz;  // two hidden vectors, used in turn
    // A streaming run continues from the vector saved by the one before; otherwise the sequence
    // starts from the given initial vector or from zeros.
    float* h = streaming ? a + state : hbuf;
    if (!streaming) {
      if (has_h0)
        std::memcpy(h, a + h0, hsz * sizeof(float));
      else
        std::fill(h, h + hsz, 0.0f);
    }
    for (size_t t = 0; t < steps; ++t) {
      w.mul(a + x + t * input, wb.data(), gx);
      rzr.mul(h, rb.data(), gh);
      // The new vector goes straight into the sequence output when there is one, else into
      // whichever half of hbuf is not in use. Either way gru_gates never writes over the vector it
      // is reading, as the gates need the old h.
      float* next = has_y ? a + y + t * hsz : (h == hbuf ? hbuf + hsz : hbuf);
      if (lbr) {
        rh.mul(h, rb.data() + 2 * hsz, gh + 2 * hsz);
      } else {
        // Here the reset gate acts before the recurrent product, so rh * r must be ready before
        // the last third of gh is computed. It needs the z and r parts of gh, which the rzr
        // product above has just filled.
        kern::gru_reset_product(gx, gh, h, hsz, rhv);
        rh.mul(rhv, rb.data() + 2 * hsz, gh + 2 * hsz);
      }
      kern::gru_gates(gx, gh, gh + 2 * hsz, h, hsz, lbr, next);
      h = next;
    }
    if (has_yh) std::memcpy(a + yh, h, hsz * sizeof(float));
    // The last vector normally lies in the output or scratch area and must be saved for the next
    // run. With no time steps h still points at the state and nothing is copied.
    if (streaming && h != a + state) std::memcpy(a + state, h, hsz * sizeof(float));
  }
};

enum class Unary { Relu, Sigmoid, Tanh };

struct UnaryStep final : Step {
  Off in, out;
  size_t n;
  Unary op;
  void run(float* a) noexcept override {
    switch (op) {
      case Unary::Relu: kern::relu(a + in, n, a + out); break;
      case Unary::Sigmoid: kern::sigmoid(a + in, n, a + out); break;
      case Unary::Tanh: kern::tanh(a + in, n, a + out); break;
    }
  }
};

struct BinaryStep final : Step {
  Off lhs, rhs, out;
  size_t n;
  bool is_mul = false;
  // The first three forms use a kernel and leave the index lists empty. Broadcast is the general
  // loop and takes one source position per output element from li and ri.
  enum class Form { Same, ScalarRhs, ScalarLhs, Broadcast } form = Form::Same;
  std::vector<int32_t> li, ri;
  void run(float* a) noexcept override {
    float* o = a + out;
    const float* l = a + lhs;
    const float* r = a + rhs;
    switch (form) {
      case Form::Same:
        is_mul ? kern::mul(l, r, n, o) : kern::add(l, r, n, o);
        break;
      case Form::ScalarRhs:
        is_mul ? kern::mul_scalar(l, r[0], n, o) : kern::add_scalar(l, r[0], n, o);
        break;
      case Form::ScalarLhs:
        // The operands are swapped so that the scalar comes second; this works because both
        // addition and multiplication commute.
        is_mul ? kern::mul_scalar(r, l[0], n, o) : kern::add_scalar(r, l[0], n, o);
        break;
      case Form::Broadcast:
        // Reached for real two-way or partial broadcasting, for example a [4,1] operand against
        // [1,3].
        for (size_t k = 0; k < n; ++k)
          o[k] = is_mul ? l[li[k]] * r[ri[k]] : l[li[k]] + r[ri[k]];
        break;
    }
  }
};

// ---- the compiler --------------------------------------------------------------------------

struct Val {
  Shape shape;
  DType type = DType::F32;
  // When set, the value is known at load and can take part in folding; its shape and type repeat
  // those of the tensor.
  std::optional<Tensor> constant;
  std::optional<Off> buf;  // run-time values; constants get one when a step reads them
};

std::vector<int32_t> to_i32(const std::vector<int64_t>& v) {
  return std::vector<int32_t>(v.begin(), v.end());
}

// Holds the result of a compilation in its public members, which Graph::load moves or copies out,
// and the table of values in its private ones. Meant for a single graph: nothing resets the lists
// between calls.
class Compiler {
 public:
  explicit Compiler(const GraphOptions& opt) : opt_(opt) {}

  Status compile(const onnx::GraphProto& g);

  std::vector<std::unique_ptr<Step>> steps;
  std::vector<std::pair<Off, size_t>> state;  // offset, floats
  // Constants that some step or output reads, with their arena offset. They are written once at
  // load, so no step may use such a range as its output.
  std::vector<std::pair<Off, std::vector<float>>> inits;
  size_t arena_floats = 0;
  struct PortPlan {
    std::string name;
    Shape shape;
    Off off;
  };
  std::vector<PortPlan> in_ports, out_ports;

 private:
  // Hands out the next free range, rounded up to 16 floats (64 bytes): a request for 17 takes 32.
  // An empty value still takes 16, so its offset differs from that of the next one. Ranges are
  // never reused.
  Off alloc(size_t floats) {
    Off o = arena_floats;
    arena_floats += (std::max<size_t>(floats, 1) + 15) / 16 * 16;
    return o;
  }
  // The buffer of a value a step reads; constants are copied into the arena once.
  Off buf_of(Val& v) {
    // The value must have a buffer or a constant. Storing the offset in the Val means later
    // readers of the same constant share one copy. Integer constants are converted to float on the
    // way.
    if (!v.buf) {
      v.buf = alloc(v.constant->size());
      std::vector<float> data = v.constant->type == DType::F32
                                    ? v.constant->f
                                    : std::vector<float>(v.constant->i.begin(), v.constant->i.end());
      inits.emplace_back(*v.buf, std::move(data));
    }
    return *v.buf;
  }
  // Registers a value computed at run time and gives it a fresh buffer. The returned Val has its
  // buffer set, which callers rely on when they read the offset directly.
  Val& runtime_out(const std::string& name, Shape shape) {
    Val& v = vals_[name];
    v.shape = std::move(shape);
    v.type = DType::F32;
    v.constant.reset();
    v.buf = alloc(static_cast<size_t>(numel(v.shape)));
    return v;
  }
  // The shape is copied before the tensor is moved. No arena space is taken here, so constants
  // used only for shapes cost nothing at run time.
  void set_const(const std::string& name, Tensor t) {
    Val& v = vals_[name];
    v.shape = t.shape;
    v.type = t.type;
    v.constant = std::move(t);
    v.buf.reset();
  }

  Status node(const onnx::NodeProto& n);
  Status fold(const onnx::NodeProto& n, const std::vector<Val*>& in);
  Status runtime(const onnx::NodeProto& n, const std::vector<Val*>& in);
  Result<IndexMap> movement_map(const onnx::NodeProto& n, const std::vector<Val*>& in,
                                const Shape& data_shape, float* fill);
  Result<Shape> alias_shape(const onnx::NodeProto& n, const std::vector<Val*>& in);
  Status conv(const onnx::NodeProto& n, const std::vector<Val*>& in);
  Status conv_transpose(const onnx::NodeProto& n, const std::vector<Val*>& in);
  Status gru(const onnx::NodeProto& n, const std::vector<Val*>& in);
  Status einsum(const onnx::NodeProto& n, const std::vector<Val*>& in);

  // Kept by reference, so the options must outlive the compiler.
  const GraphOptions& opt_;
  // Pointers to the values are held while new ones are added. An unordered_map keeps its elements
  // in place when it grows, so they stay valid.
  std::unordered_map<std::string, Val> vals_;
};

// Maps -1 to the last axis and so on. The result is not checked: -5 with rank 4 gives -1, so
// callers test the range afterwards.
int64_t norm_axis(int64_t axis, size_t rank) {
  return axis < 0 ? axis + static_cast<int64_t>(rank) : axis;
}

// A missing optional input gives an empty list, while an input that exists but depends on run-time
// data is an error, because shapes must be fixed at load.
Result<std::vector<int64_t>> const_ints(const Val* v, const char* what) {
  if (!v) return std::vector<int64_t>{};
  if (!v->constant) return err(std::string(what) + " must be known at load");
  std::vector<int64_t> out(v->constant->size());
  for (size_t k = 0; k < out.size(); ++k) out[k] = v->constant->int_at(k);
  return out;
}

// Axes of Squeeze/Unsqueeze: an attribute up to opset 12, an input from 13.
Result<std::optional<std::vector<int64_t>>> axes_of(const onnx::NodeProto& n,
                                                    const std::vector<Val*>& in) {
  // An empty optional means that no axes were given at all, which Squeeze and Unsqueeze treat
  // differently from an empty list.
  if (auto a = attr_ints(n, "axes")) return std::optional<std::vector<int64_t>>(*a);
  if (in.size() > 1 && in[1]) {
    MV_TRY(auto v, const_ints(in[1], "axes"));
    return std::optional<std::vector<int64_t>>(v);
  }
  return std::optional<std::vector<int64_t>>();
}

// Pad's amounts: an input from opset 11, an attribute before.
Result<std::vector<int64_t>> pads_of(const onnx::NodeProto& n, const std::vector<Val*>& in) {
  if (in.size() > 1 && in[1]) return const_ints(in[1], "pads");
  return attr_ints(n, "pads").value_or(std::vector<int64_t>{});
}

// Resolves the two special entries: 0 copies the input dimension at the same position and -1 takes
// what is left. For [2,3,4] and target {0,-1}, the known product is 2 and the second dimension
// becomes 24 / 2 = 12.
Result<Shape> reshape_target(const Shape& in, const std::vector<int64_t>& target) {
  Shape out(target.size());
  int64_t known = 1;
  int infer = -1;
  for (size_t k = 0; k < target.size(); ++k) {
    int64_t d = target[k];
    if (d == 0) {
      if (k >= in.size()) return err("Reshape copies a dimension the input does not have");
      d = in[k];
    }
    if (d == -1) {
      if (infer >= 0) return err("Reshape infers more than one dimension");
      infer = static_cast<int>(k);
      continue;
    }
    if (d < 0) return err("Reshape to a negative dimension");
    out[k] = d;
    known *= d;
  }
  int64_t total = numel(in);
  if (infer >= 0) {
    // The zero test comes first to avoid dividing by zero; a remainder means that no whole
    // dimension fits.
    if (known == 0 || total % known != 0)
      return err("Reshape of " + shape_text(in) + " cannot infer a dimension");
    out[infer] = total / known;
  } else if (known != total) {
    return err("Reshape of " + shape_text(in) + " to a different size");
  }
  return out;
}

// Axes refer to the output, so they wrap with the output rank. For [3,4] and axes {0,-1} that rank
// is 4, the axes become 0 and 3, and the result is [1,3,4,1].
Result<Shape> unsqueeze_shape(const Shape& in, std::vector<int64_t> axes) {
  size_t r = in.size() + axes.size();
  for (auto& a : axes) {
    a = norm_axis(a, r);
    if (a < 0 || a >= static_cast<int64_t>(r)) return err("Unsqueeze axis out of range");
  }
  // The search below needs sorted axes. A repeated axis fills fewer places with 1 than the rank
  // allows for, so the input dimensions run out and the error below is returned.
  std::sort(axes.begin(), axes.end());
  Shape out;
  size_t src = 0;
  for (size_t k = 0; k < r; ++k) {
    if (std::binary_search(axes.begin(), axes.end(), static_cast<int64_t>(k)))
      out.push_back(1);
    else if (src < in.size())
      out.push_back(in[src++]);
    else
      return err("Unsqueeze axes repeat");
  }
  return out;
}

Result<Shape> squeeze_shape(const Shape& in, const std::optional<std::vector<int64_t>>& axes) {
  Shape out;
  std::set<int64_t> drop;
  if (axes) {
    for (int64_t a : *axes) {
      int64_t k = norm_axis(a, in.size());
      if (k < 0 || k >= static_cast<int64_t>(in.size()) || in[k] != 1)
        return err("Squeeze of an axis that is not 1");
      drop.insert(k);
    }
  }
  for (size_t k = 0; k < in.size(); ++k) {
    // Without axes, all dimensions of size 1 go; with axes, just those listed, which were checked
    // above to be 1.
    bool d = axes ? drop.count(static_cast<int64_t>(k)) > 0 : in[k] == 1;
    if (!d) out.push_back(in[k]);
  }
  return out;
}

// Slice (opset 10 and later): per axis start, end and step, with the clamping rules of the
// standard for both directions.
Result<IndexMap> slice_map(const Shape& in, const std::vector<int64_t>& starts,
                           const std::vector<int64_t>& ends, std::vector<int64_t> axes,
                           std::vector<int64_t> steps) {
  if (starts.size() != ends.size()) return err("Slice starts and ends differ in length");
  // Starts without axes apply to the leading axes in order; missing steps mean 1.
  if (axes.empty())
    for (size_t k = 0; k < starts.size(); ++k) axes.push_back(static_cast<int64_t>(k));
  if (steps.empty()) steps.assign(starts.size(), 1);
  if (axes.size() != starts.size() || steps.size() != starts.size())
    return err("Slice inputs differ in length");
  std::vector<AxisPlan> plan(in.size());
  Shape out = in;
  for (size_t j = 0; j < starts.size(); ++j) {
    int64_t ax = norm_axis(axes[j], in.size());
    if (ax < 0 || ax >= static_cast<int64_t>(in.size())) return err("Slice axis out of range");
    int64_t d = in[ax], step = steps[j];
    if (step == 0) return err("Slice step 0");
    int64_t s = starts[j], e = ends[j];
    // Negative positions count from the end and are wrapped once, before clamping. With length 10,
    // start -3, a huge end and step 2, s is 7, e is clamped to 10 and len is (3 + 1) / 2 = 2, for
    // coordinates 7 and 9.
    if (s < 0) s += d;
    if (e < 0) e += d;
    int64_t len;
    if (step > 0) {
      s = std::clamp<int64_t>(s, 0, d);
      e = std::clamp<int64_t>(e, 0, d);
      len = e > s ? (e - s + step - 1) / step : 0;
    } else {
      s = std::clamp<int64_t>(s, 0, d - 1);
      // Going backwards, the end can be -1, meaning just before the first element; otherwise
      // element 0 could not be included. With length 5, start -1, step -1 and a very low end, s is
      // 4, e is -1 and all 5 elements are taken.
      e = std::clamp<int64_t>(e, -1, d - 1);
      len = s > e ? (s - e + (-step) - 1) / (-step) : 0;
    }
    plan[ax] = {s, step};
    out[ax] = len;
  }
  return strided_map(in, out, plan);
}

// Registers constants and inputs first, so that nodes can look them up, then finds which nodes are
// needed, compiles those in graph order and finally resolves the outputs.
Status Compiler::compile(const onnx::GraphProto& g) {
  std::set<std::string> init_names;
  for (const auto& t : g.initializer()) {
    MV_TRY(Tensor c, tensor_from_proto(t));
    set_const(t.name(), std::move(c));
    init_names.insert(t.name());
  }
  for (const auto& vi : g.input()) {
    // A graph may list its initializers among the inputs as well. Those already have a value and
    // must not become ports the caller has to fill.
    if (init_names.count(vi.name())) continue;
    const auto& tt = vi.type().tensor_type();
    if (tt.elem_type() != onnx::TensorProto::FLOAT)
      return err("input " + vi.name() + " is not a float tensor");
    Shape shape;
    for (const auto& d : tt.shape().dim()) {
      if (d.has_dim_value()) {
        shape.push_back(d.dim_value());
        continue;
      }
      // A dimension without a fixed size becomes 1 unless the options give a value for its name.
      // If the options name it more than once, the last entry wins.
      int64_t v = 1;
      for (const auto& [name, value] : opt_.dims)
        if (name == d.dim_param()) v = value;
      shape.push_back(v);
    }
    Val& v = runtime_out(vi.name(), shape);
    // Graph inputs are given a port in graph order even if no needed node reads them.
    in_ports.push_back({vi.name(), shape, *v.buf});
  }

  std::vector<std::string> wanted = opt_.outputs;
  if (wanted.empty())
    for (const auto& o : g.output()) wanted.push_back(o.name());
  for (const auto& w : wanted) {
    bool found = false;
    for (const auto& o : g.output()) found = found || o.name() == w;
    if (!found) return err("the graph has no output " + w);
  }

  // Only the nodes that the wanted outputs need.
  std::set<std::string> need(wanted.begin(), wanted.end());
  std::vector<bool> keep(g.node_size(), false);
  // Walking backwards works because a node's users come after it: by the time a node is reached,
  // its outputs are in `need` if anything wanted depends on them.
  for (int k = g.node_size(); k-- > 0;) {
    const auto& n = g.node(k);
    bool used = false;
    for (const auto& o : n.output()) used = used || need.count(o);
    if (!used) continue;
    keep[k] = true;
    for (const auto& i : n.input())
      if (!i.empty()) need.insert(i);
  }
  for (int k = 0; k < g.node_size(); ++k) {
    if (!keep[k]) continue;
    const auto& n = g.node(k);
    Status s = node(n);
    if (!s.ok()) {
      // Nodes may be unnamed, so the first output name identifies them instead.
      std::string who = n.name().empty() ? n.output(0) : n.name();
      return err("node " + who + " (" + n.op_type() + "): " + s.error());
    }
  }
  for (const auto& w : wanted) {
    Val& v = vals_.at(w);
    if (v.type != DType::F32) return err("output " + w + " is not a float tensor");
    // A wanted output may be a constant, in which case buf_of places it in the arena here. Outputs
    // that only rename another value share that value's buffer.
    out_ports.push_back({w, v.shape, buf_of(v)});
  }
  return {};
}

// Looks up the inputs and chooses between evaluation at load and a run-time step. Constant and
// Shape are settled first: the former has no inputs, and the latter needs only the shape, even
// when the data itself is not known yet.
Status Compiler::node(const onnx::NodeProto& n) {
  const std::string& op = n.op_type();
  if (!n.domain().empty() && n.domain() != "ai.onnx")
    return err("operator domain " + n.domain() + " is not supported");
  std::vector<Val*> in;
  bool all_const = true;
  for (const auto& name : n.input()) {
    if (name.empty()) {
      // An empty name marks an optional input left out. The null keeps the later inputs at their
      // positions, and the operator code tests for it.
      in.push_back(nullptr);
      continue;
    }
    auto it = vals_.find(name);
    if (it == vals_.end()) return err("input " + name + " is not defined before its use");
    in.push_back(&it->second);
    all_const = all_const && it->second.constant.has_value();
  }
  if (op == "Constant") {
    Tensor t;
    if (const auto* a = find_attr(n, "value")) {
      MV_TRY(t, tensor_from_proto(a->t()));
    } else if (const auto* a = find_attr(n, "value_float")) {
      t.type = DType::F32;
      t.f = {a->f()};
    } else if (const auto* a = find_attr(n, "value_floats")) {
      t.type = DType::F32;
      t.f.assign(a->floats().begin(), a->floats().end());
      t.shape = {static_cast<int64_t>(t.f.size())};
    } else if (const auto* a = find_attr(n, "value_int")) {
      // An empty shape makes this a scalar, so a Gather that uses it as its index drops the axis;
      // value_ints below gives a one-dimensional tensor instead.
      t = make_i64({}, {a->i()});
    } else if (const auto* a = find_attr(n, "value_ints")) {
      std::vector<int64_t> v(a->ints().begin(), a->ints().end());
      t = make_i64({static_cast<int64_t>(v.size())}, v);
    } else {
      return err("Constant without a supported value");
    }
    set_const(n.output(0), std::move(t));
    return {};
  }
  if (in.empty() || !in[0]) return err("the first input is missing");
  if (op == "Shape") {
    const Shape& s = in[0]->shape;
    set_const(n.output(0), make_i64({static_cast<int64_t>(s.size())}, s));
    return {};
  }
  static const std::set<std::string> foldable = {
      "Gather", "Unsqueeze", "Squeeze", "Concat", "Slice", "Cast", "ConstantOfShape", "Reshape",
      "Transpose", "Pad", "Add", "Mul", "Identity", "Flatten"};
  // Other operators go to runtime() even with constant inputs, which then get buffers like any
  // value a step reads. Their results count as run-time values from there on.
  if (all_const && foldable.count(op)) return fold(n, in);
  return runtime(n, in);
}

// Gives the new shape for operators that leave the elements and their order alone, so both fold
// and runtime can use it. The element count must not change, since callers keep the old data or
// buffer.
Result<Shape> Compiler::alias_shape(const onnx::NodeProto& n, const std::vector<Val*>& in) {
  const std::string& op = n.op_type();
  const Shape& s = in[0]->shape;
  if (op == "Reshape") {
    if (in.size() < 2 || !in[1]) return err("Reshape without a shape");
    if (attr_int(n, "allowzero", 0) != 0) return err("allowzero is not supported");
    MV_TRY(auto target, const_ints(in[1], "the target shape"));
    return reshape_target(s, target);
  }
  if (op == "Unsqueeze") {
    MV_TRY(auto axes, axes_of(n, in));
    if (!axes) return err("Unsqueeze without axes");
    return unsqueeze_shape(s, *axes);
  }
  if (op == "Squeeze") {
    MV_TRY(auto axes, axes_of(n, in));
    return squeeze_shape(s, axes);
  }
  if (op == "Flatten") {
    int64_t axis = norm_axis(attr_int(n, "axis", 1), s.size());
    if (axis < 0 || axis > static_cast<int64_t>(s.size())) return err("Flatten axis out of range");
    int64_t a = 1, b = 1;
    // Dimensions before the axis multiply into the first size and the rest into the second:
    // [2,3,4] with axis 1 gives [2,12], and axis 0 gives [1,24].
    for (int64_t k = 0; k < static_cast<int64_t>(s.size()); ++k) (k < axis ? a : b) *= s[k];
    return Shape{a, b};
  }
  return s;  // Identity
}

// The index map of a data-movement node applied to data of shape `data_shape`.
Result<IndexMap> Compiler::movement_map(const onnx::NodeProto& n, const std::vector<Val*>& in,
                                        const Shape& s, float* fill) {
  // Shared by fold and runtime, so both apply the same checks. Amounts, indices and axes must be
  // constants, and `fill` is written only for Pad, so callers set it to 0 beforehand.
  const std::string& op = n.op_type();
  if (op == "Transpose") {
    std::vector<int64_t> perm;
    if (auto p = attr_ints(n, "perm")) {
      perm = *p;
    } else {
      for (size_t k = s.size(); k-- > 0;) perm.push_back(static_cast<int64_t>(k));
    }
    if (perm.size() != s.size()) return err("Transpose perm does not match the rank");
    // Together with the length check, rejecting repeats ensures that each axis is used exactly
    // once, which transpose_map depends on.
    std::vector<bool> seen(s.size(), false);
    for (int64_t& p : perm) {
      p = norm_axis(p, s.size());
      if (p < 0 || p >= static_cast<int64_t>(s.size()) || seen[p]) return err("bad perm");
      seen[p] = true;
    }
    return transpose_map(s, perm);
  }
  if (op == "Slice") {
    if (in.size() < 3) return err("Slice needs starts and ends inputs");
    MV_TRY(auto starts, const_ints(in[1], "starts"));
    MV_TRY(auto ends, const_ints(in[2], "ends"));
    MV_TRY(auto axes, const_ints(in.size() > 3 ? in[3] : nullptr, "axes"));
    MV_TRY(auto steps, const_ints(in.size() > 4 ? in[4] : nullptr, "steps"));
    return slice_map(s, starts, ends, axes, steps);
  }
  if (op == "Gather") {
    if (in.size() < 2 || !in[1]) return err("Gather without indices");
    int64_t axis = norm_axis(attr_int(n, "axis", 0), s.size());
    if (axis < 0 || axis >= static_cast<int64_t>(s.size())) return err("Gather axis out of range");
    MV_TRY(auto idx, const_ints(in[1], "indices"));
    for (int64_t& j : idx) {
      // Negative indices count from the end. They must be resolved here, because a negative entry
      // in the finished map would mean the fill value.
      if (j < 0) j += s[axis];
      if (j < 0 || j >= s[axis]) return err("Gather index out of range");
    }
    return gather_map(s, axis, in[1]->shape, idx);
  }
  if (op == "Pad") {
    std::string mode = attr_string(n, "mode", "constant");
    if (mode != "constant") return err("Pad mode " + mode + " is not supported");
    MV_TRY(auto pads, pads_of(n, in));
    if (pads.size() != 2 * s.size()) return err("Pad pads do not match the rank");
    *fill = 0.0f;
    if (in.size() > 2 && in[2]) {
      if (!in[2]->constant || in[2]->constant->size() != 1)
        return err("the pad value must be one number known at load");
      *fill = in[2]->constant->float_at(0);
    } else if (const auto* a = find_attr(n, "value")) {
      *fill = a->f();
    }
    std::vector<AxisPlan> plan(s.size());
    Shape out(s.size());
    for (size_t k = 0; k < s.size(); ++k) {
      // The list holds all the leading amounts and then all the trailing ones. Negative amounts
      // crop: length 5 with -1 before and 2 after gives 6 outputs that start at coordinate 1, the
      // last two filled.
      out[k] = s[k] + pads[k] + pads[k + s.size()];
      if (out[k] < 0) return err("Pad removes more than the axis holds");
      plan[k] = {-pads[k], 1};
    }
    return strided_map(s, out, plan);
  }
  return err("not a data-movement operator");
}

// Computes the result now and stores it as a constant, so no step or buffer is made. The caller
// guarantees that every input present has a constant.
Status Compiler::fold(const onnx::NodeProto& n, const std::vector<Val*>& in) {
  const std::string& op = n.op_type();
  const Tensor& x = *in[0]->constant;
  if (op == "Reshape" || op == "Unsqueeze" || op == "Squeeze" || op == "Flatten" ||
      op == "Identity") {
    MV_TRY(Shape s, alias_shape(n, in));
    Tensor t = x;
    t.shape = s;
    set_const(n.output(0), std::move(t));
    return {};
  }
  if (op == "Transpose" || op == "Slice" || op == "Gather" || op == "Pad") {
    float fill = 0.0f;
    MV_TRY(IndexMap m, movement_map(n, in, x.shape, &fill));
    // Both fills come from the one float value; apply_map uses the one for the tensor's type.
    set_const(n.output(0), apply_map(x, m, fill, static_cast<int64_t>(fill)));
    return {};
  }
  if (op == "Concat") {
    int64_t axis = norm_axis(attr_int(n, "axis", 0), x.shape.size());
    if (axis < 0 || axis >= static_cast<int64_t>(x.shape.size()))
      return err("Concat axis out of range");
    Shape out = x.shape;
    // The axis starts at zero and collects the sizes of the inputs, the first included; the other
    // axes must equal those of the first input.
    out[axis] = 0;
    for (Val* v : in) {
      if (!v) continue;
      const Shape& s = v->constant->shape;
      if (s.size() != out.size() || v->constant->type != x.type)
        return err("Concat inputs differ in rank or type");
      for (size_t k = 0; k < s.size(); ++k)
        if (static_cast<int64_t>(k) != axis && s[k] != x.shape[k])
          return err("Concat inputs differ in shape");
      out[axis] += s[axis];
    }
    int64_t outer = 1;
    for (int64_t k = 0; k < axis; ++k) outer *= out[k];
    Tensor t;
    t.type = x.type;
    t.shape = out;
    // Takes one slice per input for each outer position, the same order as ConcatStep uses at run
    // time.
    for (int64_t q = 0; q < outer; ++q)
      for (Val* v : in) {
        if (!v) continue;
        const Tensor& c = *v->constant;
        size_t inner = c.size() / static_cast<size_t>(outer);
        if (c.type == DType::F32)
          t.f.insert(t.f.end(), c.f.begin() + q * inner, c.f.begin() + (q + 1) * inner);
        else
          t.i.insert(t.i.end(), c.i.begin() + q * inner, c.i.begin() + (q + 1) * inner);
      }
    set_const(n.output(0), std::move(t));
    return {};
  }
  if (op == "Cast") {
    int64_t to = attr_int(n, "to", 0);
    Tensor t;
    t.shape = x.shape;
    if (to == onnx::TensorProto::FLOAT) {
      t.type = DType::F32;
      for (size_t k = 0; k < x.size(); ++k) t.f.push_back(x.float_at(k));
    } else if (to == onnx::TensorProto::INT64 || to == onnx::TensorProto::INT32) {
      t.type = DType::I64;
      for (size_t k = 0; k < x.size(); ++k)
        t.i.push_back(x.type == DType::I64 ? x.i[k] : static_cast<int64_t>(std::trunc(x.f[k])));
    } else {
      return err("Cast to type " + std::to_string(to) + " is not supported");
    }
    set_const(n.output(0), std::move(t));
    return {};
  }
  // The input's values are the output's shape, so {2,3} gives a [2,3] tensor. Without a value
  // attribute the elements are float zeros.
  if (op == "ConstantOfShape") {
    MV_TRY(auto dims, const_ints(in[0], "the shape"));
    for (int64_t d : dims)
      if (d < 0) return err("negative dimension");
    Tensor t;
    t.shape = dims;
    if (const auto* a = find_attr(n, "value")) {
      MV_TRY(Tensor v, tensor_from_proto(a->t()));
      if (v.size() != 1) return err("the value must hold one element");
      t.type = v.type;
      if (v.type == DType::F32)
        t.f.assign(t.size(), v.f[0]);
      else
        t.i.assign(t.size(), v.i[0]);
    } else {
      t.f.assign(t.size(), 0.0f);
    }
    set_const(n.output(0), std::move(t));
    return {};
  }
  if (op == "Add" || op == "Mul") {
    if (in.size() != 2 || !in[1]) return err("needs two inputs");
    const Tensor& y = *in[1]->constant;
    if (x.type != y.type) return err("inputs differ in type");
    MV_TRY(Shape out, broadcast_shape(x.shape, y.shape));
    // Both operands get a source list as long as the output, so a single loop covers equal, scalar
    // and broadcast shapes.
    auto xi = broadcast_src(x.shape, out), yi = broadcast_src(y.shape, out);
    Tensor t;
    t.type = x.type;
    t.shape = out;
    bool mul = op == "Mul";
    for (size_t k = 0; k < xi.size(); ++k) {
      if (x.type == DType::F32)
        t.f.push_back(mul ? x.f[xi[k]] * y.f[yi[k]] : x.f[xi[k]] + y.f[yi[k]]);
      else
        t.i.push_back(mul ? x.i[xi[k]] * y.i[yi[k]] : x.i[xi[k]] + y.i[yi[k]]);
    }
    set_const(n.output(0), std::move(t));
    return {};
  }
  return err("cannot be evaluated at load");
}

// Emits the step for one node. Input checks come before the output is registered, and steps are
// appended in node order, which is the order they must run in.
Status Compiler::runtime(const onnx::NodeProto& n, const std::vector<Val*>& in) {
  const std::string& op = n.op_type();
  Val& x = *in[0];
  if (x.type != DType::F32)
    return err("integer values computed at run time are not supported");
  if (op == "Reshape" || op == "Unsqueeze" || op == "Squeeze" || op == "Flatten" ||
      op == "Identity" || (op == "Cast" && attr_int(n, "to", 0) == onnx::TensorProto::FLOAT)) {
    MV_TRY(Shape s, alias_shape(n, in));
    // The output takes over the input's offset, so renaming costs no step. Both names then refer
    // to the same floats, which works because steps write only to freshly allocated outputs and to
    // their own state or scratch areas.
    Off b = buf_of(x);
    Val& v = vals_[n.output(0)];
    v.shape = s;
    v.type = DType::F32;
    v.constant.reset();
    v.buf = b;
    return {};
  }
  if (op == "Pad" && opt_.streaming) {
    // A causal pad of zeros on the time axis becomes the history of the last frames.
    float fill = 0.0f;
    // Built mainly for its checks, the fill value and the output shape; the index map itself is
    // not used by the history step.
    MV_TRY(IndexMap probe, movement_map(n, in, x.shape, &fill));
    MV_TRY(auto pads, pads_of(n, in));
    size_t r = x.shape.size();
    int64_t ax = opt_.time_axis;
    // The conditions are zero fill, padding before the time axis and none anywhere else, including
    // after the time axis (entry ax + r). A Pad that fails them falls through to the ordinary
    // index map below.
    bool causal = fill == 0.0f && ax >= 0 && ax < static_cast<int64_t>(r) && pads[ax] > 0;
    for (size_t k = 0; k < 2 * r && causal; ++k)
      if (static_cast<int64_t>(k) != ax && pads[k] != 0) causal = false;
    if (causal) {
      auto step = std::make_unique<HistoryPadStep>();
      step->in = buf_of(x);
      step->outer = step->inner = 1;
      for (int64_t k = 0; k < ax; ++k) step->outer *= x.shape[k];
      for (size_t k = ax + 1; k < r; ++k) step->inner *= x.shape[k];
      step->keep = static_cast<size_t>(pads[ax]);
      step->frames = static_cast<size_t>(x.shape[ax]);
      // For a [1,8,1,32] input with time axis 2 and 2 padded frames, this is 8 * 2 * 32 = 512
      // floats.
      size_t state_floats = step->outer * step->keep * step->inner;
      step->state = alloc(state_floats);
      // Registering the range is what makes reset_state clear it.
      state.emplace_back(step->state, state_floats);
      step->out = *runtime_out(n.output(0), probe.out).buf;
      steps.push_back(std::move(step));
      return {};
    }
  }
  if (op == "Transpose" || op == "Slice" || op == "Gather" || op == "Pad") {
    float fill = 0.0f;
    MV_TRY(IndexMap m, movement_map(n, in, x.shape, &fill));
    // Happens for example when a Slice covers the full axis or a Pad adds nothing.
    if (is_identity(m, numel(x.shape))) {
      Off b = buf_of(x);
      Val& v = vals_[n.output(0)];
      v.shape = m.out;
      v.type = DType::F32;
      v.buf = b;
      return {};
    }
    // Map entries are positions in the input and must fit the 32-bit indices of the step.
    if (numel(x.shape) > std::numeric_limits<int32_t>::max()) return err("tensor too large");
    auto step = std::make_unique<MapStep>();
    step->in = buf_of(x);
    step->idx = to_i32(m.src);
    step->fill = fill;
    step->out = *runtime_out(n.output(0), m.out).buf;
    steps.push_back(std::move(step));
    return {};
  }
  if (op == "Concat") {
    int64_t axis = norm_axis(attr_int(n, "axis", 0), x.shape.size());
    if (axis < 0 || axis >= static_cast<int64_t>(x.shape.size()))
      return err("Concat axis out of range");
    auto step = std::make_unique<ConcatStep>();
    Shape out = x.shape;
    out[axis] = 0;
    // Only the axes before the concatenation axis count, so the zero stored in out[axis] does not
    // matter here.
    for (int64_t k = 0; k < axis; ++k) step->outer *= static_cast<size_t>(out[k]);
    for (Val* v : in) {
      if (!v) continue;
      if (v->type != DType::F32 || v->shape.size() != out.size())
        return err("Concat inputs differ in rank or type");
      for (size_t k = 0; k < out.size(); ++k)
        if (static_cast<int64_t>(k) != axis && v->shape[k] != x.shape[k])
          return err("Concat inputs differ in shape");
      out[axis] += v->shape[axis];
      // The part's whole size divided by outer covers the concatenation axis and everything after
      // it.
      step->parts.push_back({buf_of(*v), static_cast<size_t>(numel(v->shape)) / step->outer});
    }
    step->out = *runtime_out(n.output(0), out).buf;
    steps.push_back(std::move(step));
    return {};
  }
  if (op == "Relu" || op == "Sigmoid" || op == "Tanh") {
    auto step = std::make_unique<UnaryStep>();
    step->op = op == "Relu" ? Unary::Relu : op == "Sigmoid" ? Unary::Sigmoid : Unary::Tanh;
    step->in = buf_of(x);
    step->n = static_cast<size_t>(numel(x.shape));
    step->out = *runtime_out(n.output(0), x.shape).buf;
    steps.push_back(std::move(step));
    return {};
  }
  if (op == "Add" || op == "Mul") {
    if (in.size() != 2 || !in[1]) return err("needs two inputs");
    Val& y = *in[1];
    if (y.type != DType::F32) return err("inputs differ in type");
    MV_TRY(Shape out, broadcast_shape(x.shape, y.shape));
    auto step = std::make_unique<BinaryStep>();
    step->is_mul = op == "Mul";
    step->n = static_cast<size_t>(numel(out));
    step->lhs = buf_of(x);
    step->rhs = buf_of(y);
    if (x.shape == out && y.shape == out) {
      step->form = BinaryStep::Form::Same;
    } else if (numel(y.shape) == 1 && numel(x.shape) == numel(out)) {
      // The scalar form also requires that the other operand already has the output's size. A
      // one-element y beside an x that must itself be spread goes to the general form.
      step->form = BinaryStep::Form::ScalarRhs;
    } else if (numel(x.shape) == 1 && numel(y.shape) == numel(out)) {
      step->form = BinaryStep::Form::ScalarLhs;
    } else if (numel(x.shape) == numel(out) && numel(y.shape) == numel(out)) {
      step->form = BinaryStep::Form::Same;  // only leading ones differ
    } else {
      step->form = BinaryStep::Form::Broadcast;
      // The index lists are built at load, so the run-time loop does no coordinate arithmetic.
      step->li = to_i32(broadcast_src(x.shape, out));
      step->ri = to_i32(broadcast_src(y.shape, out));
    }
    step->out = *runtime_out(n.output(0), out).buf;
    steps.push_back(std::move(step));
    return {};
  }
  if (op == "MatMul") {
    if (in.size() != 2 || !in[1] || !in[1]->constant || in[1]->shape.size() != 2)
      return err("only a product with a two-dimensional matrix known at load is supported");
    const Tensor& b = *in[1]->constant;
    if (x.shape.size() < 2) return err("the first operand needs two or more dimensions");
    if (x.shape.back() != b.shape[0]) return err("inner dimensions differ");
    auto step = std::make_unique<MatMulStep>();
    step->k = static_cast<size_t>(b.shape[0]);
    step->n = static_cast<size_t>(b.shape[1]);
    // Leading axes are folded into rows: [2,5,8] times [8,3] gives 10 rows with k = 8, and the
    // output shape is [2,5,3].
    step->rows = static_cast<size_t>(numel(x.shape)) / step->k;
    step->b = b.f;
    step->in = buf_of(x);
    Shape out = x.shape;
    out.back() = b.shape[1];
    step->out = *runtime_out(n.output(0), out).buf;
    steps.push_back(std::move(step));
    return {};
  }
  if (op == "Conv") return conv(n, in);
  if (op == "ConvTranspose") return conv_transpose(n, in);
  if (op == "GRU") return gru(n, in);
  if (op == "Einsum") return einsum(n, in);
  return err("operator is not supported");
}

// Conv with groups, strides, pads and dilations on [1, C, H, W], through an im2col gather (a
// 1x1 convolution with unit strides reads its input directly) and one vector-matrix product per
// output channel.
Status Compiler::conv(const onnx::NodeProto& n, const std::vector<Val*>& in) {
  Val& x = *in[0];
  if (in.size() < 2 || !in[1] || !in[1]->constant) return err("the weight must be known at load");
  const Tensor& w = *in[1]->constant;
  if (x.shape.size() != 4 || w.shape.size() != 4) return err("only 2-D convolutions are supported");
  if (x.shape[0] != 1) return err("only batch 1 is supported");
  std::string autopad = attr_string(n, "auto_pad", "NOTSET");
  if (autopad != "NOTSET") return err("auto_pad is not supported");
  int64_t groups = attr_int(n, "group", 1);
  int64_t ci = x.shape[1], ih = x.shape[2], iw = x.shape[3];
  int64_t co = w.shape[0], ci_g = w.shape[1], kh = w.shape[2], kw = w.shape[3];
  // Both channel counts must divide by the groups, and the weight's second axis holds input
  // channels per group: 64 channels in 64 groups need a weight of [64,1,kh,kw].
  if (groups <= 0 || ci % groups || co % groups || ci / groups != ci_g)
    return err("channels do not match the groups");
  auto strides = attr_ints(n, "strides").value_or(std::vector<int64_t>{1, 1});
  auto dil = attr_ints(n, "dilations").value_or(std::vector<int64_t>{1, 1});
  auto pads = attr_ints(n, "pads").value_or(std::vector<int64_t>{0, 0, 0, 0});
  if (strides.size() != 2 || dil.size() != 2 || pads.size() != 4)
    return err("strides, dilations or pads do not match the rank");
  if (auto ks = attr_ints(n, "kernel_shape"); ks && (*ks != std::vector<int64_t>{kh, kw}))
    return err("kernel_shape differs from the weight");
  // The dilated kernel spans (k - 1) * d + 1 cells. For width 32, kernel 3, padding 1 on both
  // sides and stride 2, this is (34 - 3) / 2 + 1 = 16.
  int64_t oh = (ih + pads[0] + pads[2] - ((kh - 1) * dil[0] + 1)) / strides[0] + 1;
  int64_t ow = (iw + pads[1] + pads[3] - ((kw - 1) * dil[1] + 1)) / strides[1] + 1;
  if (oh <= 0 || ow <= 0) return err("the output would be empty");
  auto step = std::make_unique<ConvStep>();
  step->groups = static_cast<size_t>(groups);
  step->co_g = static_cast<size_t>(co / groups);
  step->kc = static_cast<size_t>(ci_g * kh * kw);
  step->positions = static_cast<size_t>(oh * ow);
  step->w = w.f;
  if (in.size() > 2 && in[2]) {
    if (!in[2]->constant || in[2]->constant->size() != static_cast<size_t>(co))
      return err("the bias must be known at load and hold one value per channel");
    step->bias = in[2]->constant->f;
  }
  step->in = buf_of(x);
  // In this case the input is already laid out as channels by positions, which is the matrix the
  // step needs. Dilation does not matter for a single-cell kernel.
  bool direct = kh == 1 && kw == 1 && strides == std::vector<int64_t>{1, 1} &&
                pads == std::vector<int64_t>{0, 0, 0, 0};
  if (!direct) {
    step->im2col = true;
    size_t rows = static_cast<size_t>(groups) * step->kc;
    // One row per input channel and kernel cell, one column per output position, over all groups
    // together.
    step->col_idx.resize(rows * step->positions);
    for (int64_t c = 0; c < ci; ++c)
      for (int64_t p = 0; p < kh; ++p)
        for (int64_t q = 0; q < kw; ++q) {
          size_t row = static_cast<size_t>((c * kh + p) * kw + q);
          for (int64_t y = 0; y < oh; ++y)
            for (int64_t z = 0; z < ow; ++z) {
              // Follows one kernel cell over all output positions. With stride 1, padding 1 and
              // kernel row 0, output row 0 reads input row -1, which is outside and becomes -1, so
              // the gather supplies a zero.
              int64_t sy = y * strides[0] - pads[0] + p * dil[0];
              int64_t sz = z * strides[1] - pads[1] + q * dil[1];
              bool inside = sy >= 0 && sy < ih && sz >= 0 && sz < iw;
              step->col_idx[row * step->positions + static_cast<size_t>(y * ow + z)] =
                  inside ? static_cast<int32_t>((c * ih + sy) * iw + sz) : -1;
            }
        }
    // The gathered matrix needs its own range in the arena, so running the step allocates nothing.
    // It is scratch and holds nothing between runs.
    step->col = alloc(step->col_idx.size());
  }
  step->out = *runtime_out(n.output(0), Shape{1, co, oh, ow}).buf;
  steps.push_back(std::move(step));
  return {};
}

Status Compiler::conv_transpose(const onnx::NodeProto& n, const std::vector<Val*>& in) {
  Val& x = *in[0];
  if (in.size() < 2 || !in[1] || !in[1]->constant) return err("the weight must be known at load");
  const Tensor& w = *in[1]->constant;
  if (x.shape.size() != 4 || w.shape.size() != 4) return err("only 2-D convolutions are supported");
  if (x.shape[0] != 1) return err("only batch 1 is supported");
  if (attr_string(n, "auto_pad", "NOTSET") != "NOTSET") return err("auto_pad is not supported");
  if (find_attr(n, "output_shape")) return err("output_shape is not supported");
  int64_t groups = attr_int(n, "group", 1);
  int64_t ci = x.shape[1], ih = x.shape[2], iw = x.shape[3];
  int64_t co_g = w.shape[1], kh = w.shape[2], kw = w.shape[3];
  // The weight's first axis counts all input channels, and its second the output channels per
  // group, the reverse of Conv.
  if (groups <= 0 || ci % groups || w.shape[0] != ci) return err("channels do not match the groups");
  auto strides = attr_ints(n, "strides").value_or(std::vector<int64_t>{1, 1});
  auto dil = attr_ints(n, "dilations").value_or(std::vector<int64_t>{1, 1});
  auto pads = attr_ints(n, "pads").value_or(std::vector<int64_t>{0, 0, 0, 0});
  auto opad = attr_ints(n, "output_padding").value_or(std::vector<int64_t>{0, 0});
  if (strides.size() != 2 || dil.size() != 2 || pads.size() != 4 || opad.size() != 2)
    return err("strides, dilations, pads or output_padding do not match the rank");
  // Inverts the Conv size formula. For width 8, stride 2, kernel 3, padding 1 on both sides and
  // output_padding 1, this is 14 + 1 + 2 + 1 - 2 = 16.
  int64_t oh = strides[0] * (ih - 1) + opad[0] + (kh - 1) * dil[0] + 1 - pads[0] - pads[2];
  int64_t ow = strides[1] * (iw - 1) + opad[1] + (kw - 1) * dil[1] + 1 - pads[1] - pads[3];
  if (oh <= 0 || ow <= 0) return err("the output would be empty");
  auto step = std::make_unique<ConvTransposeStep>();
  step->w = w.f;
  int64_t co = co_g * groups;
  if (in.size() > 2 && in[2]) {
    if (!in[2]->constant || in[2]->constant->size() != static_cast<size_t>(co))
      return err("the bias must be known at load and hold one value per channel");
    step->bias = in[2]->constant->f;
  }
  step->groups = static_cast<size_t>(groups);
  step->ci_g = static_cast<size_t>(ci / groups);
  step->co_g = static_cast<size_t>(co_g);
  step->ih = static_cast<size_t>(ih);
  step->iw = static_cast<size_t>(iw);
  step->oh = static_cast<size_t>(oh);
  step->ow = static_cast<size_t>(ow);
  step->kh = static_cast<size_t>(kh);
  step->kw = static_cast<size_t>(kw);
  step->sh = static_cast<size_t>(strides[0]);
  step->sw = static_cast<size_t>(strides[1]);
  step->dh = static_cast<size_t>(dil[0]);
  step->dw = static_cast<size_t>(dil[1]);
  // Only the leading amounts are needed at run time; the trailing ones have already shortened oh
  // and ow, and the range checks drop whatever falls beyond.
  step->pt = pads[0];
  step->pl = pads[1];
  step->in = buf_of(x);
  step->out = *runtime_out(n.output(0), Shape{1, co, oh, ow}).buf;
  steps.push_back(std::move(step));
  return {};
}

// GRU, forward, batch 1, default activations; inputs X [T, 1, I], W [1, 3H, I], R [1, 3H, H],
// B [1, 6H], sequence_lens (absent), initial_h [1, 1, H].
Status Compiler::gru(const onnx::NodeProto& n, const std::vector<Val*>& in) {
  Val& x = *in[0];
  // Gives null both for an absent input and for one not known at load; callers that treat the two
  // differently test `in` themselves.
  auto weight = [&](size_t k) -> const Tensor* {
    return in.size() > k && in[k] && in[k]->constant ? &*in[k]->constant : nullptr;
  };
  const Tensor* w = weight(1);
  const Tensor* r = weight(2);
  if (!w || !r) return err("W and R must be known at load");
  if (attr_string(n, "direction", "forward") != "forward") return err("only forward direction");
  if (find_attr(n, "clip")) return err("clip is not supported");
  if (attr_int(n, "layout", 0) != 0) return err("layout 1 is not supported");
  if (auto a = find_attr(n, "activations")) {
    if (a->strings_size() != 2 || a->strings(0) != "Sigmoid" || a->strings(1) != "Tanh")
      return err("only the default activations are supported");
  }
  if (in.size() > 4 && in[4]) return err("sequence_lens is not supported");
  int64_t h = attr_int(n, "hidden_size", 0);
  if (x.shape.size() != 3 || x.shape[1] != 1) return err("X must be [T, 1, I]");
  int64_t t = x.shape[0], i = x.shape[2];
  // Without the attribute, the size follows from the weight, which stacks three gates: 96 rows
  // give 32. A weight of another rank gives 0 and fails the shape test below.
  if (h <= 0) h = w->shape.size() == 3 ? w->shape[1] / 3 : 0;
  if (w->shape != Shape{1, 3 * h, i} || r->shape != Shape{1, 3 * h, h})
    return err("W or R has the wrong shape");
  auto step = std::make_unique<GruStep>();
  step->lbr = attr_int(n, "linear_before_reset", 0) != 0;
  step->steps = static_cast<size_t>(t);
  step->input = static_cast<size_t>(i);
  step->hidden = static_cast<size_t>(h);
  size_t hs = step->hidden;
  // The three gates of W are packed as one matrix because gx is always computed in one go. R is
  // split, since its last third may have to be applied to r * h, which depends on the first two.
  step->w.pack(w->f.data(), 3 * hs, step->input);
  step->rzr.pack(r->f.data(), 2 * hs, hs);
  step->rh.pack(r->f.data() + 2 * hs * hs, hs, hs);
  // Zeros stand in for a missing B, so the step can always pass a bias and needs no special case.
  step->wb.assign(3 * hs, 0.0f);
  step->rb.assign(3 * hs, 0.0f);
  if (in.size() > 3 && in[3]) {
    const Tensor* b = weight(3);
    if (!b || b->shape != Shape{1, 6 * h}) return err("B must be [1, 6H] and known at load");
    // B holds the three input biases followed by the three recurrent ones, in the same gate order
    // as the rows of W and R.
    std::copy(b->f.begin(), b->f.begin() + 3 * h, step->wb.begin());
    std::copy(b->f.begin() + 3 * h, b->f.end(), step->rb.begin());
  }
  step->x = buf_of(x);
  step->streaming = opt_.streaming;
  // In streaming mode the saved state takes the place of initial_h, which is then not read. The
  // state starts as zeros and returns to them on reset.
  if (opt_.streaming) {
    step->state = alloc(hs);
    state.emplace_back(step->state, hs);
  } else if (in.size() > 5 && in[5]) {
    if (in[5]->shape != Shape{1, 1, h}) return err("initial_h must be [1, 1, H]");
    step->has_h0 = true;
    step->h0 = buf_of(*in[5]);
  }
  // Must match the layout that GruStep::run carves out of this range: 3 + 3 + 1 + 2 hidden
  // vectors.
  step->scratch = alloc(9 * hs);
  if (n.output_size() > 0 && !n.output(0).empty()) {
    step->has_y = true;
    // With one direction and batch 1, the hidden vectors of successive steps lie directly behind
    // one another, which lets the step write row t at t * hidden.
    step->y = *runtime_out(n.output(0), Shape{t, 1, 1, h}).buf;
  }
  if (n.output_size() > 1 && !n.output(1).empty()) {
    step->has_yh = true;
    step->yh = *runtime_out(n.output(1), Shape{1, 1, h}).buf;
  }
  steps.push_back(std::move(step));
  return {};
}

// The grouped linear layer "...gi,gih->...gh" (letters free, the weight known at load).
Status Compiler::einsum(const onnx::NodeProto& n, const std::vector<Val*>& in) {
  // Removes blanks first, so that positions in the string correspond to operand letters.
  std::string eq;
  for (char c : attr_string(n, "equation", ""))
    if (c != ' ') eq += c;
  auto comma = eq.find(','), arrow = eq.find("->");
  if (in.size() != 2 || !in[1] || comma == std::string::npos || arrow == std::string::npos)
    return err("only two-operand equations with an explicit output are supported");
  std::string a = eq.substr(0, comma), b = eq.substr(comma + 1, arrow - comma - 1),
              out = eq.substr(arrow + 2);
  // For "btgi,gih->btgh": the first operand ends in "gi", which must open the second, and the
  // output is the first operand with its last letter replaced by "h". Output letters must be
  // distinct and the summed letter must not appear among them, otherwise the equation means
  // something else.
  bool grouped = a.size() >= 2 && b.size() == 3 && a.substr(a.size() - 2) == b.substr(0, 2) &&
                 out == a.substr(0, a.size() - 1) + b[2] &&
                 std::set<char>(out.begin(), out.end()).size() == out.size() &&
                 out.find(b[1]) == std::string::npos;
  if (!grouped) return err("equation " + eq + " is not supported");
  if (!in[1]->constant) return err("the second operand must be known at load");
  Val& x = *in[0];
  const Tensor& w = *in[1]->constant;
  if (x.shape.size() != a.size() || w.shape.size() != 3) return err("operand ranks differ");
  int64_t g = w.shape[0], ni = w.shape[1], nh = w.shape[2];
  if (x.shape[a.size() - 2] != g || x.shape[a.size() - 1] != ni)
    return err("operand shapes differ");
  auto step = std::make_unique<GroupedLinearStep>();
  step->groups = static_cast<size_t>(g);
  step->ni = static_cast<size_t>(ni);
  step->nh = static_cast<size_t>(nh);
  // All leading axes are merged: [1,10,16,32] with 16 groups of 32 inputs gives outer = 10.
  step->outer = static_cast<size_t>(numel(x.shape) / (g * ni));
  step->w = w.f;
  step->in = buf_of(x);
  Shape os = x.shape;
  os.back() = nh;
  step->out = *runtime_out(n.output(0), os).buf;
  steps.push_back(std::move(step));
  return {};
}

}  // namespace

// What a loaded graph needs to run. The steps and state ranges hold offsets that only make sense
// with this arena.
struct Graph::Impl {
  std::vector<std::unique_ptr<Step>> steps;
  std::vector<std::pair<Off, size_t>> state;
  float* arena = nullptr;
  size_t arena_floats = 0;
  // The arena comes from the aligned form of new[], so it must be released with the same
  // alignment. A null pointer, when loading never got as far as the allocation, is allowed.
  ~Impl() { ::operator delete[](arena, std::align_val_t(64)); }
};

Graph::Graph() : impl_(std::make_unique<Impl>()) {}
Graph::~Graph() = default;

Result<std::unique_ptr<Graph>> Graph::load(std::span<const std::byte> model,
                                           const GraphOptions& options) {
  onnx::ModelProto proto;
  // The parser takes its length as an int, so a larger model is turned away before the cast could
  // change its size.
  if (model.size() > static_cast<size_t>(std::numeric_limits<int>::max()) ||
      !proto.ParseFromArray(model.data(), static_cast<int>(model.size())))
    return err("not a readable ONNX model");
  // The default operator set may be written with an empty domain or "ai.onnx". If neither is
  // present, -1 remains and the model is rejected.
  int64_t opset = -1;
  for (const auto& o : proto.opset_import())
    if (o.domain().empty() || o.domain() == "ai.onnx") opset = o.version();
  if (opset < 11 || opset > 13)
    return err("operator set " + std::to_string(opset) + " is not supported");
  Compiler c(options);
  MV_TRY_STATUS(c.compile(proto.graph()));

  // Created only after compilation has succeeded, so a failed load never allocates an arena.
  std::unique_ptr<Graph> g(new Graph());
  Impl& im = *g->impl_;
  im.arena_floats = c.arena_floats;
  im.arena = static_cast<float*>(
      ::operator new[](std::max<size_t>(c.arena_floats, 16) * sizeof(float), std::align_val_t(64)));
  // Zeros must come before the constants are copied in. They also give the streaming state its
  // starting value, so the first run sees the same zero history as a plain zero Pad.
  std::fill(im.arena, im.arena + im.arena_floats, 0.0f);
  for (auto& [off, data] : c.inits) std::copy(data.begin(), data.end(), im.arena + off);
  im.steps = std::move(c.steps);
  im.state = std::move(c.state);
  // Ports point straight into the arena, which is never moved or resized. Callers write inputs and
  // read outputs there, and the pointers are valid as long as the graph lives.
  for (const auto& p : c.in_ports)
    g->inputs_.push_back({p.name, p.shape, static_cast<size_t>(numel(p.shape)), im.arena + p.off});
  for (const auto& p : c.out_ports)
    g->outputs_.push_back({p.name, p.shape, static_cast<size_t>(numel(p.shape)), im.arena + p.off});
  return g;
}

// A linear search that returns -1 for an unknown name; the index can be kept, as the ports do not
// change after loading.
int Graph::input_index(std::string_view name) const {
  for (size_t k = 0; k < inputs_.size(); ++k)
    if (inputs_[k].name == name) return static_cast<int>(k);
  return -1;
}

int Graph::output_index(std::string_view name) const {
  for (size_t k = 0; k < outputs_.size(); ++k)
    if (outputs_[k].name == name) return static_cast<int>(k);
  return -1;
}

// Inputs must be written before the call, and outputs are overwritten by the next one. All steps
// share one arena, so two runs of the same graph must not overlap.
void Graph::run() noexcept {
  for (auto& s : impl_->steps) s->run(impl_->arena);
}

// Brings back the state left by load, so the next run starts a new stream. Constants lie in other
// ranges and are not touched.
void Graph::reset_state() noexcept {
  for (auto [off, n] : impl_->state) std::fill(impl_->arena + off, impl_->arena + off + n, 0.0f);
}

size_t Graph::step_count() const { return impl_->steps.size(); }

// Counts the floats requested for state, without the rounding that alloc adds: a state of 17
// floats counts as 17 although it occupies 32.
size_t Graph::state_floats() const {
  size_t n = 0;
  for (auto [off, k] : impl_->state) n += k;
  return n;
}

}  // namespace morvane::df_enhance
