// A small executor for ONNX graphs, limited to the operators of the speech-enhancement networks.
//
// Loading parses the model, fixes every symbolic dimension, folds everything that does not
// depend on the inputs (the integer shape arithmetic, constant sub-graphs) and compiles the rest
// into a list of steps over one preallocated arena. Running a graph then only reads the input
// buffers, runs the steps and leaves the results in the output buffers: no allocation, no
// locks, no shape work.
//
// Streaming: the networks are run one frame at a time. With `streaming` set, a Pad that only
// adds frames before the time axis becomes a history of the last frames seen, and every GRU
// starts from the hidden state its previous run ended with, so that running frame by frame
// gives the same result as running the whole sequence at once. `reset_state` forgets both.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/result.hpp"

namespace morvane::df_enhance {

struct GraphOptions {
  // Values of symbolic input dimensions by name; any other symbolic dimension is 1.
  std::vector<std::pair<std::string, int64_t>> dims;
  // Carry time padding and GRU states between runs (see above).
  bool streaming = false;
  // The time axis of the tensors that a streaming Pad extends.
  int time_axis = 2;
  // The outputs to compute, by name; empty means every output of the graph. Nodes that none of
  // them needs are dropped.
  std::vector<std::string> outputs;
};

struct Port {
  std::string name;
  std::vector<int64_t> shape;
  size_t size = 0;   // number of elements
  float* data = nullptr;
};

class Graph {
 public:
  // Parses and compiles a serialised ModelProto. Errors name the node and the reason.
  static Result<std::unique_ptr<Graph>> load(std::span<const std::byte> model,
                                             const GraphOptions& options);
  ~Graph();
  Graph(const Graph&) = delete;
  Graph& operator=(const Graph&) = delete;

  // Inputs in graph order, then outputs in the order asked for. Their buffers stay valid for
  // the life of the graph; fill the inputs, call run(), read the outputs.
  const std::vector<Port>& inputs() const { return inputs_; }
  const std::vector<Port>& outputs() const { return outputs_; }
  // Index of a named input or output, or -1.
  int input_index(std::string_view name) const;
  int output_index(std::string_view name) const;

  // any thread that owns the graph; never allocates, locks or fails
  void run() noexcept;
  // Zeroes the carried state (time histories and GRU hidden states).
  void reset_state() noexcept;

  // Number of compiled steps and floats of carried state (for tests and diagnostics).
  size_t step_count() const;
  size_t state_floats() const;

  struct Impl;

 private:
  Graph();
  std::unique_ptr<Impl> impl_;
  std::vector<Port> inputs_;
  std::vector<Port> outputs_;
};

}  // namespace morvane::df_enhance
