// The executor against tiny graphs built by make_op_graphs.py with python3-onnx, whose expected
// outputs NumPy computed independently.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>

#include "df_enhance/model_archive.hpp"
#include "df_enhance/onnx_graph.hpp"

namespace fs = std::filesystem;

namespace morvane::df_enhance {
namespace {

// Checks the graph executor by running small ONNX models and comparing their outputs with stored
// arrays. The suite setup runs a Python script once, which leaves the models, raw float files and
// a manifest in a temporary directory, and the fixture's helpers read them back by case name. One
// test runs each sequence in a single call, another feeds it frame by frame and expects the same
// numbers, which holds only if the graph carries its state correctly between runs. The last test
// loads the shipped networks and checks their state size and step count without running them.
std::vector<std::byte> read_bytes(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  std::vector<char> c((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  std::vector<std::byte> b(c.size());
  std::memcpy(b.data(), c.data(), c.size());
  return b;
}

std::vector<float> read_floats(const fs::path& p) {
  auto b = read_bytes(p);
  // The file is bare 4-byte floats in the machine's byte order. The division drops an incomplete
  // tail: 10 bytes give 2 floats.
  std::vector<float> v(b.size() / 4);
  std::memcpy(v.data(), b.data(), v.size() * 4);
  return v;
}

class OpGraphs : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The process id keeps test processes running at the same time out of each other's directory,
    // which teardown deletes whole.
    dir_ = fs::temp_directory_path() / ("morvane-opgraphs-" + std::to_string(::getpid()));
    fs::create_directories(dir_);
    std::string cmd = std::string("'") + MORVANE_SYSTEM_PYTHON + "' '" + MORVANE_OP_GRAPHS_SCRIPT +
                      "' '" + dir_.string() + "'";
    // A failed script ends the setup here, before the manifest it should have written is parsed.
    ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
    std::ifstream f(dir_ / "manifest.json");
    manifest_ = nlohmann::json::parse(f);
  }
  static void TearDownTestSuite() { fs::remove_all(dir_); }

  struct Tensor {
    std::string name;
    std::vector<int64_t> shape;
    std::vector<float> data;
  };
  // Reads the tensors of case `c` listed under `kind`, "inputs" or "outputs", in manifest order. A
  // missing case or key throws from at().
  static std::vector<Tensor> tensors(const std::string& c, const char* kind) {
    std::vector<Tensor> out;
    for (const auto& t : manifest_.at(c).at(kind))
      out.push_back({t.at("name"), t.at("shape").get<std::vector<int64_t>>(),
                     read_floats(dir_ / t.at("file").get<std::string>())});
    return out;
  }
  static Result<std::unique_ptr<Graph>> load(const std::string& c, GraphOptions opt = {}) {
    // These bytes are freed when this helper returns, so the graph handed back must not point into
    // them.
    auto bytes = read_bytes(dir_ / (c + ".onnx"));
    return Graph::load(bytes, opt);
  }

  static inline fs::path dir_;
  static inline nlohmann::json manifest_;
};

// The tolerance is absolute near zero and relative for large values: 1e-4 for an expected 0, 1e-3
// for an expected 9. `got` must hold at least want.size() floats, so callers compare sizes first.
// A failed assertion leaves only this helper, not the calling test.
void expect_close(const float* got, const std::vector<float>& want, const std::string& what) {
  for (size_t i = 0; i < want.size(); ++i)
    ASSERT_NEAR(got[i], want[i], 1e-4f * (1.0f + std::fabs(want[i]))) << what << " [" << i << "]";
}

TEST_F(OpGraphs, WholeGraphsMatchNumPy) {
  for (const char* c : {"gru_lbr1", "gru_lbr0", "einsum_grouped", "conv_depthwise", "conv_grouped",
                        "convtranspose_depthwise", "slice_negative", "pad_from_reversed_list",
                        "reshape_zero_infer", "causal_pad_stream", "gru_stream"}) {
    SCOPED_TRACE(c);
    auto ins = tensors(c, "inputs");
    auto outs = tensors(c, "outputs");
    GraphOptions opt;
    // The symbolic time axis of the streaming cases takes the whole sequence here.
    if (std::string(c) == "gru_stream") opt.dims = {{"S", ins[0].shape[0]}};
    // Time is axis 2 in this case but axis 0 in gru_stream, hence the different index.
    if (std::string(c) == "causal_pad_stream") opt.dims = {{"S", ins[0].shape[2]}};
    auto g = load(c, opt);
    ASSERT_TRUE(g.ok()) << g.error();
    for (const auto& t : ins) {
      int k = (*g)->input_index(t.name);
      ASSERT_GE(k, 0) << t.name;
      const Port& p = (*g)->inputs()[k];
      // The shape is asserted before the copy because the values go straight into the graph's own
      // input buffer, which a larger tensor would overrun.
      ASSERT_EQ(p.shape, t.shape) << t.name;
      std::copy(t.data.begin(), t.data.end(), p.data);
    }
    (*g)->run();
    for (const auto& t : outs) {
      int k = (*g)->output_index(t.name);
      ASSERT_GE(k, 0) << t.name;
      const Port& p = (*g)->outputs()[k];
      EXPECT_EQ(p.shape, t.shape) << t.name;
      ASSERT_EQ(p.size, t.data.size()) << t.name;
      expect_close(p.data, t.data, t.name);
    }
  }
}

// Frame t of a tensor along `axis`.
std::vector<float> frame_of(const std::vector<float>& data, const std::vector<int64_t>& shape,
                            size_t axis, int64_t t) {
  // The tensor is seen as outer x time x inner, and the frame gathers one run of `inner` floats
  // from each outer block. With shape {1, 2, 5, 3} and axis 2, outer is 2 and inner 3, so frame 1
  // takes the floats from 3 and from (5 + 1) * 3 = 18, six in all.
  size_t outer = 1, inner = 1;
  for (size_t k = 0; k < axis; ++k) outer *= shape[k];
  for (size_t k = axis + 1; k < shape.size(); ++k) inner *= shape[k];
  std::vector<float> f;
  for (size_t o = 0; o < outer; ++o)
    for (size_t i = 0; i < inner; ++i) f.push_back(data[(o * shape[axis] + t) * inner + i]);
  return f;
}

TEST_F(OpGraphs, StreamingFrameByFrameEqualsWholeSequence) {
  struct Case {
    const char* name;
    size_t axis;
    size_t expect_state;  // floats carried between runs
  };
  // gru_stream: one hidden state of 8; causal_pad_stream: 2 channels x 2 frames x 3.
  for (Case c : {Case{"gru_stream", 0, 8}, Case{"causal_pad_stream", 2, 12}}) {
    SCOPED_TRACE(c.name);
    auto ins = tensors(c.name, "inputs");
    auto outs = tensors(c.name, "outputs");
    GraphOptions opt;
    // In streaming mode the time axis shrinks to one frame per run, so no size is bound to S here.
    opt.streaming = true;
    opt.time_axis = static_cast<int>(c.axis);
    auto g = load(c.name, opt);
    ASSERT_TRUE(g.ok()) << g.error();
    EXPECT_EQ((*g)->state_floats(), c.expect_state);
    int64_t frames = ins[0].shape[c.axis];
    // Both passes compare with the same expected frames, so the second succeeds only if
    // reset_state clears what the first left behind.
    for (int pass = 0; pass < 2; ++pass) {
      for (int64_t t = 0; t < frames; ++t) {
        auto in = frame_of(ins[0].data, ins[0].shape, c.axis, t);
        const Port& p = (*g)->inputs()[0];
        ASSERT_EQ(p.size, in.size());
        std::copy(in.begin(), in.end(), p.data);
        (*g)->run();
        for (const auto& o : outs) {
          const Port& q = (*g)->outputs()[(*g)->output_index(o.name)];
          size_t axis = o.shape.size() == 4 && c.axis == 0 ? 0 : c.axis;
          // Output frame t is due right after input frame t, so the graph may not add a delay of
          // its own.
          expect_close(q.data, frame_of(o.data, o.shape, axis, t),
                       o.name + " frame " + std::to_string(t));
        }
      }
      (*g)->reset_state();  // the second pass starts from silence again
    }
  }
}

TEST_F(OpGraphs, RefusesWhatItCannotRunWithTheReason) {
  // The refusal has to come from loading, before anything runs, and name the node and its
  // operator.
  auto g = load("softmax");
  ASSERT_FALSE(g.ok());
  EXPECT_EQ(g.error(), "node soft (Softmax): operator is not supported");
  std::vector<std::byte> junk(100, std::byte{0xff});
  auto j = Graph::load(junk, {});
  ASSERT_FALSE(j.ok());
  EXPECT_EQ(j.error(), "not a readable ONNX model");
  GraphOptions opt;
  opt.outputs = {"nope"};
  auto o = load("einsum_grouped", opt);
  ASSERT_FALSE(o.ok());
  EXPECT_EQ(o.error(), "the graph has no output nope");
}

// The networks of the shipped model: the shape arithmetic is folded away at load, and the state
// carried between hops is the time-padding histories and the GRU hidden states.
TEST(ModelGraphs, FoldShapeArithmeticAndCarryTheirState) {
  auto files = read_model_archive(embedded_model_archive());
  ASSERT_TRUE(files.ok()) << files.error();
  GraphOptions opt;
  opt.streaming = true;
  struct Case {
    // Points into `files`, which has to outlive the loop below.
    const std::vector<std::byte>* bytes;
    std::vector<std::string> outputs;
    size_t state;
    size_t max_steps;
  };
  // enc: 2 + 2 frames of features and one GRU; erb_dec: two GRUs; df_dec: 4 frames of c0 and
  // two GRUs. Of 155, 107 and 113 nodes only the arithmetic on floats remains.
  for (const Case& c : {Case{&files->enc, {}, 2 * 32 + 2 * 2 * 96 + 256, 40},
                        Case{&files->erb_dec, {"m"}, 2 * 256, 30},
                        Case{&files->df_dec, {"coefs"}, 64 * 4 * 96 + 2 * 256, 25}}) {
    // The options are shared by the three loads, so the list is replaced each time. The empty list
    // of enc keeps the graph's own outputs, as in the whole-graph test.
    opt.outputs = c.outputs;
    auto g = Graph::load(*c.bytes, opt);
    ASSERT_TRUE(g.ok()) << g.error();
    // The sums come to 704 floats for enc, 512 for erb_dec and 25088 for df_dec, where the 64 * 4
    // * 96 history makes up nearly all of it.
    EXPECT_EQ((*g)->state_floats(), c.state);
    // This is an upper bound, so folding more steps away passes, while shape arithmetic left in
    // the graph would exceed it.
    EXPECT_LE((*g)->step_count(), c.max_steps);
  }
}

}  // namespace
}  // namespace morvane::df_enhance
