"""Builds tiny ONNX graphs for the executor's operator tests, with the expected outputs
computed independently in NumPy.

usage: make_op_graphs.py OUT_DIR
Writes OUT_DIR/<case>.onnx, raw little-endian float32 files for every input and expected output,
and OUT_DIR/manifest.json describing them.
"""
import json
import os
import sys

import numpy as np
import onnx
from onnx import TensorProto, helper, numpy_helper

OUT = sys.argv[1]
os.makedirs(OUT, exist_ok=True)
rng = np.random.default_rng(7)
manifest = {}


def rand(*shape):
    return rng.standard_normal(shape).astype(np.float32)


def save(case, nodes, inputs, outputs, inits, expected, streaming_time=None):
    """inputs: {name: array}; expected: {name: array}; inits: {name: array}."""
    graph = helper.make_graph(
        nodes, case,
        [helper.make_tensor_value_info(n, TensorProto.FLOAT,
                                       ["S" if streaming_time == k else d for k, d in enumerate(a.shape)])
         for n, a in inputs.items()],
        [helper.make_tensor_value_info(n, TensorProto.FLOAT, list(expected[n].shape)) for n in outputs],
        [numpy_helper.from_array(a, n) for n, a in inits.items()])
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 12)])
    model.ir_version = 7
    onnx.checker.check_model(model)
    onnx.save(model, os.path.join(OUT, case + ".onnx"))
    entry = {"inputs": [], "outputs": []}
    for kind, items in (("inputs", inputs), ("outputs", expected)):
        for n, a in items.items():
            f = f"{case}.{kind}.{n}.bin"
            np.ascontiguousarray(a, dtype=np.float32).tofile(os.path.join(OUT, f))
            entry[kind].append({"name": n, "shape": list(a.shape), "file": f})
    manifest[case] = entry


def const_i64(name, values):
    return helper.make_node("Constant", [], [name],
                            value=numpy_helper.from_array(np.array(values, dtype=np.int64), name + "_v"))


def sigmoid(x):
    return 1.0 / (1.0 + np.exp(-x))


def gru_ref(x, w, r, b, h0, lbr):
    hs = r.shape[-1]
    w, r = w[0], r[0]
    wb, rb = b[0, :3 * hs], b[0, 3 * hs:]
    h = h0[0, 0].astype(np.float64)
    ys = []
    for t in range(x.shape[0]):
        xt = x[t, 0].astype(np.float64)
        gx = w @ xt + wb
        z = sigmoid(gx[:hs] + r[:hs] @ h + rb[:hs])
        rr = sigmoid(gx[hs:2 * hs] + r[hs:2 * hs] @ h + rb[hs:2 * hs])
        if lbr:
            n = np.tanh(gx[2 * hs:] + rr * (r[2 * hs:] @ h + rb[2 * hs:]))
        else:
            n = np.tanh(gx[2 * hs:] + r[2 * hs:] @ (rr * h) + rb[2 * hs:])
        h = (1 - z) * n + z * h
        ys.append(h.copy())
    y = np.array(ys, dtype=np.float32).reshape(x.shape[0], 1, 1, hs)
    return y, h.astype(np.float32).reshape(1, 1, hs)


# GRU with and without linear_before_reset, over four time steps from a given state.
for lbr in (1, 0):
    T, I, H = 4, 3, 5
    x, w, r, b, h0 = rand(T, 1, I), rand(1, 3 * H, I), rand(1, 3 * H, H), rand(1, 6 * H), rand(1, 1, H)
    y, yh = gru_ref(x, w, r, b, h0, lbr)
    node = helper.make_node("GRU", ["x", "w", "r", "b", "", "h0"], ["y", "yh"], hidden_size=H,
                            linear_before_reset=lbr)
    save(f"gru_lbr{lbr}", [node], {"x": x, "h0": h0}, ["y", "yh"], {"w": w, "r": r, "b": b},
         {"y": y, "yh": yh})

# The same GRU fed from a zero state made by ConstantOfShape, as the networks do; the test runs
# it frame by frame in streaming mode and compares with the whole sequence.
T, I, H = 6, 4, 8
x, w, r, b = rand(T, 1, I), rand(1, 3 * H, I), rand(1, 3 * H, H), rand(1, 6 * H)
y, yh = gru_ref(x, w, r, b, np.zeros((1, 1, H), np.float32), 1)
nodes = [
    const_i64("hshape", [1, 1, H]),
    helper.make_node("ConstantOfShape", ["hshape"], ["h0"],
                     value=numpy_helper.from_array(np.zeros(1, np.float32), "zero")),
    helper.make_node("GRU", ["x", "w", "r", "b", "", "h0"], ["y", "yh"], hidden_size=H,
                     linear_before_reset=1),
]
save("gru_stream", nodes, {"x": x}, ["y"], {"w": w, "r": r, "b": b}, {"y": y}, streaming_time=0)

# Grouped linear layer as an Einsum.
x, w = rand(1, 2, 3, 4), rand(3, 4, 5)
save("einsum_grouped", [helper.make_node("Einsum", ["x", "w"], ["y"], equation="btgi,gih->btgh")],
     {"x": x}, ["y"], {"w": w}, {"y": np.einsum("btgi,gih->btgh", x, w)})


def conv_ref(x, w, b, group, strides, pads):
    n, c, ih, iw = x.shape
    co, cig, kh, kw = w.shape
    xp = np.zeros((n, c, ih + pads[0] + pads[2], iw + pads[1] + pads[3]), np.float64)
    xp[:, :, pads[0]:pads[0] + ih, pads[1]:pads[1] + iw] = x
    oh = (xp.shape[2] - kh) // strides[0] + 1
    ow = (xp.shape[3] - kw) // strides[1] + 1
    out = np.zeros((n, co, oh, ow))
    cog = co // group
    for o in range(co):
        g = o // cog
        for yy in range(oh):
            for xx in range(ow):
                patch = xp[0, g * cig:(g + 1) * cig, yy * strides[0]:yy * strides[0] + kh,
                           xx * strides[1]:xx * strides[1] + kw]
                out[0, o, yy, xx] = np.sum(patch * w[o]) + (b[o] if b is not None else 0.0)
    return out.astype(np.float32)


# Depthwise (1,3) convolution with stride 2 and padding, no bias, and a grouped 3x3 with bias.
x, w = rand(1, 4, 2, 7), rand(4, 1, 1, 3)
save("conv_depthwise", [helper.make_node("Conv", ["x", "w"], ["y"], group=4, kernel_shape=[1, 3],
                                         pads=[0, 1, 0, 1], strides=[1, 2])],
     {"x": x}, ["y"], {"w": w}, {"y": conv_ref(x, w, None, 4, [1, 2], [0, 1, 0, 1])})
x, w, b = rand(1, 4, 3, 6), rand(6, 2, 3, 3), rand(6)
save("conv_grouped", [helper.make_node("Conv", ["x", "w", "b"], ["y"], group=2, kernel_shape=[3, 3],
                                       pads=[0, 1, 0, 1])],
     {"x": x}, ["y"], {"w": w, "b": b}, {"y": conv_ref(x, w, b, 2, [1, 1], [0, 1, 0, 1])})


def convt_ref(x, w, b, group, strides, pads, opad):
    n, ci, ih, iw = x.shape
    _, cog, kh, kw = w.shape
    full_h = (ih - 1) * strides[0] + kh + opad[0]
    full_w = (iw - 1) * strides[1] + kw + opad[1]
    full = np.zeros((ci // (ci // group) * cog, full_h, full_w))
    cig = ci // group
    for c in range(ci):
        g = c // cig
        for o in range(cog):
            for yy in range(ih):
                for xx in range(iw):
                    full[g * cog + o, yy * strides[0]:yy * strides[0] + kh,
                         xx * strides[1]:xx * strides[1] + kw] += x[0, c, yy, xx] * w[c, o]
    out = full[:, pads[0]:full_h - pads[2], pads[1]:full_w - pads[3]]
    if b is not None:
        out = out + b[:, None, None]
    return out[None].astype(np.float32)


# Depthwise transposed convolution that doubles the width, as in the band-gain decoder.
x, w, b = rand(1, 4, 1, 5), rand(4, 1, 1, 3), rand(4)
save("convtranspose_depthwise",
     [helper.make_node("ConvTranspose", ["x", "w", "b"], ["y"], group=4, kernel_shape=[1, 3],
                       strides=[1, 2], pads=[0, 1, 0, 1], output_padding=[0, 1])],
     {"x": x}, ["y"], {"w": w, "b": b}, {"y": convt_ref(x, w, b, 4, [1, 2], [0, 1, 0, 1], [0, 1])})

# Slice with negative steps on a run-time value: reverse axis 1 completely (start -1, end
# INT64_MIN + 1), every second element of axis 2 from 3 down to (excluding) 0.
x = rand(2, 6, 5)
nodes = [const_i64("st", [-1, 3]), const_i64("en", [-9223372036854775807, 0]),
         const_i64("ax", [1, 2]), const_i64("sp", [-1, -2]),
         helper.make_node("Slice", ["x", "st", "en", "ax", "sp"], ["y"])]
save("slice_negative", nodes, {"x": x}, ["y"], {}, {"y": x[:, ::-1, 3:0:-2]})

# The pads list of the networks: built in reverse order, reversed by a negative-step Slice at
# load, then used by Pad on a run-time value.
x = rand(1, 2, 3, 4)
nodes = [
    const_i64("pads_rev", [0, 0, 2, 0, 0, 0, 0, 0]),  # pairs (begin, end) from the last axis
    const_i64("pshape", [-1, 2]),
    helper.make_node("Reshape", ["pads_rev", "pshape"], ["pairs"]),
    const_i64("s0", [-1]), const_i64("e0", [-9223372036854775807]), const_i64("a0", [0]),
    const_i64("k0", [-1]),
    helper.make_node("Slice", ["pairs", "s0", "e0", "a0", "k0"], ["pairs_fwd"]),
    helper.make_node("Transpose", ["pairs_fwd"], ["pairs_t"], perm=[1, 0]),
    const_i64("flat", [-1]),
    helper.make_node("Reshape", ["pairs_t", "flat"], ["pads"]),
    helper.make_node("Cast", ["pads"], ["pads64"], to=TensorProto.INT64),
    helper.make_node("Pad", ["x", "pads64"], ["y"], mode="constant"),
]
save("pad_from_reversed_list", nodes, {"x": x}, ["y"], {},
     {"y": np.pad(x, [(0, 0), (0, 0), (2, 0), (0, 0)])})

# Reshape with 0 (copy) and -1 (infer), on a run-time value and on a target computed from
# Shape/Gather/Unsqueeze/Concat, followed by a transpose so that the layout matters.
x = rand(2, 3, 4)
nodes = [
    const_i64("t1", [0, -1]),
    helper.make_node("Reshape", ["x", "t1"], ["flat"]),
    helper.make_node("Shape", ["x"], ["xs"]),
    const_i64("i2", 2),
    helper.make_node("Gather", ["xs", "i2"], ["d2"]),
    helper.make_node("Unsqueeze", ["d2"], ["d2u"], axes=[0]),
    const_i64("m1", [-1]),
    helper.make_node("Concat", ["m1", "d2u"], ["t2"], axis=0),
    helper.make_node("Reshape", ["flat", "t2"], ["back"]),
    helper.make_node("Transpose", ["back"], ["y"], perm=[1, 0]),
]
save("reshape_zero_infer", nodes, {"x": x}, ["flat", "y"], {},
     {"flat": x.reshape(2, 12), "y": x.reshape(-1, 4).T})

# A causal time pad feeding a (3,1) convolution, then a small head (MatMul, Add, Sigmoid, Mul,
# Tanh, Relu). Streaming frame by frame must give the whole-sequence result.
T = 5
x = rand(1, 2, T, 3)
w, b = rand(4, 2, 3, 1), rand(4)
mm, bias = rand(3, 2), rand(2)
xp = np.pad(x, [(0, 0), (0, 0), (2, 0), (0, 0)])
c = conv_ref(xp, w, b, 1, [1, 1], [0, 0, 0, 0])  # [1,4,T,3]
head = np.tanh(sigmoid(c @ mm + bias) * np.float32(3.0))
relu = np.maximum(c, 0)
nodes = [
    const_i64("tp", [0, 0, 2, 0, 0, 0, 0, 0]),
    helper.make_node("Pad", ["x", "tp"], ["xp"], mode="constant"),
    helper.make_node("Conv", ["xp", "w", "b"], ["c"], kernel_shape=[3, 1]),
    helper.make_node("MatMul", ["c", "mm"], ["cm"]),
    helper.make_node("Add", ["cm", "bias"], ["cb"]),
    helper.make_node("Sigmoid", ["cb"], ["cs"]),
    helper.make_node("Constant", [], ["three"],
                     value=numpy_helper.from_array(np.array([3.0], np.float32), "three_v")),
    helper.make_node("Mul", ["cs", "three"], ["c3"]),
    helper.make_node("Tanh", ["c3"], ["head"]),
    helper.make_node("Relu", ["c"], ["relu"]),
]
save("causal_pad_stream", nodes, {"x": x}, ["head", "relu"], {"w": w, "b": b, "mm": mm, "bias": bias},
     {"head": head, "relu": relu}, streaming_time=2)

# An operator the executor does not have: loading names the node and the operator.
graph = helper.make_graph([helper.make_node("Softmax", ["x"], ["y"], name="soft")], "softmax",
                          [helper.make_tensor_value_info("x", TensorProto.FLOAT, [1, 4])],
                          [helper.make_tensor_value_info("y", TensorProto.FLOAT, [1, 4])])
model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 12)])
model.ir_version = 7
onnx.save(model, os.path.join(OUT, "softmax.onnx"))

with open(os.path.join(OUT, "manifest.json"), "w") as f:
    json.dump(manifest, f, indent=1)
