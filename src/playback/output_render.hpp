// The live render side of one output stream.
//
// How a new graph reaches the audio thread. The render callback must never allocate, free or
// wait, but a new graph needs new DSP state (filters, delay lines, reverbs, span memories) and
// the old graph, its sources and the DSP state of changed tracks must be freed. So each stream
// has a MixPreparer, run by a worker thread (or by a test, step by step):
//  - the worker watches the graph slot; for a new graph it builds a PreparedMix against what it
//    knows the live mixer holds: fresh TrackDsp/BusDsp/master/clip-EQ/span states where the
//    parameters changed, placeholders marked "keep" where they compare equal (the reuse rules
//    of the mixer), the overlap lists, and buffers sized for the new graph;
//  - the callback, at its next block that plays, takes the ready PreparedMix in one atomic
//    exchange and swaps it into its MixerState: kept entries move from the old state into the
//    new lists, everything else is exchanged wholesale. Only moves and swaps, no allocation;
//  - what the callback swapped out (dropped DSP state, the old lists, the previous graph) rides
//    back to the worker on a lock-free list and is freed there.
// A PreparedMix that was not taken before a newer graph arrived is withdrawn by the worker (the
// same exchange) and prepared again for the newer graph, so the callback only ever sees
// preparations made against the state it holds.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <thread>
#include <vector>

#include "engine/engine_shared.hpp"
#include "engine/mixer.hpp"

namespace morvane::playback {

// Largest block the live mixer renders at once; larger device buffers and fast shuttle are
// rendered in slices of at most this many mixed frames, so every buffer is sized for it up
// front.
inline constexpr size_t kMaxMixFrames = 8192;
inline constexpr size_t kScratchFrames = 8192;

// True on the thread that is inside an output stream's data callback (tests use it to check
// that nothing there allocates).
bool in_audio_callback() noexcept;
void set_in_audio_callback(bool on) noexcept;

struct PreparedMix;

class MixPreparer {
 public:
  MixPreparer(std::shared_ptr<engine::EngineShared> engine, uint32_t channels, float rate);
  ~MixPreparer();
  MixPreparer(const MixPreparer&) = delete;
  MixPreparer& operator=(const MixPreparer&) = delete;

  // Worker side (never the audio thread). Frees what the callback handed back and prepares the
  // current graph when it is new. Answers true when it prepared something; a graph that cannot
  // be prepared is logged and skipped (the callback keeps the state it has).
  bool step();
  // Runs `step` on a thread of its own until `stop_worker`.
  void start_worker();
  void stop_worker();

  // Audio thread: the ready preparation, if any (ownership passes to the caller), and the way
  // back for a consumed one. Never allocate or wait.
  PreparedMix* take_ready() noexcept;
  void give_back(PreparedMix* done) noexcept;

 private:
  struct Base;
  void free_returned();
  // Builds the preparation of `graph` against `base_` and makes it ready; throws when memory
  // for it cannot be had.
  void prepare(const engine::GraphPtr& graph);

  std::shared_ptr<engine::EngineShared> engine_;
  uint32_t channels_;
  float rate_;
  std::atomic<PreparedMix*> ready_{nullptr};
  std::atomic<PreparedMix*> returned_{nullptr};
  std::unique_ptr<Base> base_;         // what the live mixer holds (as last handed over)
  std::unique_ptr<Base> pending_base_;  // what it will hold once the ready mix is taken
  engine::GraphPtr prepared_for_;  // the graph last prepared (or found unpreparable)
  std::optional<std::vector<uint32_t>> realign_;  // latencies the callback reported
  std::thread worker_;
  std::atomic<bool> stop_{false};
};

// The state one output stream's data handler owns for the life of the stream.
struct OutputRender {
  OutputRender(std::shared_ptr<engine::EngineShared> engine, uint32_t channels, double rate_hz);
  ~OutputRender();

  std::vector<float> scratch;  // the block before conversion to the device format
  engine::MixerState mixer;
  std::vector<float> shuttle_buf;
  std::shared_ptr<engine::EngineShared> engine;
  double play_pos = 0.0;
  engine::GraphPtr last_graph;  // the graph `mixer` is prepared for
  size_t channels = 2;
  double rate_hz = 48000.0;
  std::shared_ptr<MixPreparer> preparer;
  std::array<engine::TrackPreview, engine::kPreviewTracks> previews;
  std::array<float, 512> loudness_stage{};  // 256 stereo frames
  // Rendering ahead of the device: the position a block would publish is left in
  // `deferred_position` (NaN when the block publishes none) for whoever hands the block to the
  // device, instead of being stored into the engine at once.
  bool defer_position = false;
  double deferred_position = 0.0;
  // The last block played on at normal speed from where the one before ended: its frames
  // follow the play clock, the first at the position it published minus the block's length.
  bool steady_block = false;
  // A seek taken while stopped (or during a scrub grain) leaves the memories to clear at the
  // next block that plays.
  bool memories_stale = false;
  uint64_t seeks_taken = 0;    // seeks render_output has taken
  double last_seek_pos = 0.0;  // where the last of them went, seconds
};

// audio thread; never allocates, waits or frees. Fills `out` (interleaved, render.channels per
// frame) with the live mix and moves the transport.
void render_output(OutputRender& render, std::span<float> out) noexcept;

// Adds monitored input to a filled block. audio thread; try-locks only.
void mix_monitor_input(engine::EngineShared& engine, std::span<float> out,
                       size_t channels) noexcept;

}  // namespace morvane::playback
