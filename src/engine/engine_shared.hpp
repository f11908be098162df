// EngineShared: the engine's shared record (a managed state). This holds the graph slot and the
// per-track tables; the live-playback side adds transport, meters and device fields.
//
// The graph slot. `publish_graph` (main thread) exchanges a complete graph into the slot in one
// atomic step; `load_graph` (render callback, offline jobs) takes a reference without waiting on
// the publisher. A graph can hold the last reference to sources, and freeing it would release
// them (unmapping files, deleting PCM files), which must never happen on the audio thread. So a
// replaced graph is parked on a retire list off the audio thread, and each publication (or
// `collect_retired_graphs`) frees the parked graphs that no reader still holds.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "engine/graph.hpp"

namespace morvane::engine {

inline constexpr size_t kPreviewTracks = 64;

class EngineShared {
 public:
  EngineShared();
  ~EngineShared();
  EngineShared(const EngineShared&) = delete;
  EngineShared& operator=(const EngineShared&) = delete;

  // Peak of the last rendered block per track index.
  std::array<std::atomic<float>, kPreviewTracks> track_meter_peaks;
  // Live mix overrides per track index; NaN (any non-finite value) = no override.
  std::array<std::atomic<float>, kPreviewTracks> preview_gain;
  std::array<std::atomic<float>, kPreviewTracks> preview_pan;
  // Sample rate of the output stream (48000 until a device is known).
  std::atomic<uint32_t> sample_rate{48000};

  // Main thread. Takes ownership of a freshly compiled graph and exchanges it into the slot; the
  // previous graph goes to the retire list.
  void publish_graph(std::unique_ptr<EngineGraph> graph);
  // Any thread, the audio thread included; never waits on a publication. None before the first
  // publication.
  GraphPtr load_graph() const;
  // Not the audio thread. Frees retired graphs that no reader holds any more; answers how many
  // are still held.
  size_t collect_retired_graphs();
  // Sets every preview override to NaN.
  void clear_previews();

 private:
  std::atomic<std::shared_ptr<const EngineGraph>> graph_;
  std::mutex retired_m_;
  std::vector<GraphPtr> retired_;
};

}  // namespace morvane::engine
