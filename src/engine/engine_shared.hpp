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
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "app/guarded.hpp"
#include "engine/graph.hpp"

namespace morvane::engine {

inline constexpr size_t kPreviewTracks = 64;
// Room reserved for monitored input before any real-time code runs.
inline constexpr size_t kMonitorReserve = 24000;

// A live EBU R 128 meter of the output (stereo). The playback module supplies the
// implementation; the engine only keeps it.
class LoudnessMeter {
 public:
  virtual ~LoudnessMeter() = default;
  // Interleaved stereo frames. audio thread; never allocates or waits. False on failure.
  virtual bool add_frames(const float* stereo, size_t frames) noexcept = 0;
  // Integrated (gated) and short-term loudness in LUFS; none when the reading fails.
  virtual std::optional<double> integrated() noexcept = 0;
  virtual std::optional<double> short_term() noexcept = 0;
};

// First-in first-out queue of samples in a ring. Storage is reserved up front; `push` grows it
// only when the queue is full, and popping never allocates.
class SampleQueue {
 public:
  void reserve(size_t n);
  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  size_t capacity() const { return buf_.size(); }
  // The producer's side; may allocate when full.
  void push(float v);
  // Drops the oldest samples until at most `max` remain. Never allocates.
  void trim_to(size_t max) noexcept;
  // Never allocates. The queue must not be empty.
  float pop() noexcept;
  void clear() noexcept { head_ = size_ = 0; }

 private:
  std::vector<float> buf_;
  size_t head_ = 0;
  size_t size_ = 0;
};

// Where the play clock stands, from the last output callback that played at normal speed: the
// position heard at `heard_ns` (CLOCK_MONOTONIC), which is the callback's time plus the output
// latency the audio server reported. While the transport plays on, the position heard at T is
// position + (T - heard_ns) seconds.
struct PlayAnchor {
  int64_t callback_ns = 0;
  int64_t heard_ns = 0;
  double position = 0.0;
  double output_latency = 0.0;  // seconds
};

class EngineShared {
 public:
  EngineShared();
  ~EngineShared();
  EngineShared(const EngineShared&) = delete;
  EngineShared& operator=(const EngineShared&) = delete;

  // Peak per track index since the meter command last read it (the reading takes it back to 0);
  // after the fader, before any clamp.
  std::array<std::atomic<float>, kPreviewTracks> track_meter_peaks;
  // Live mix overrides per track index; NaN (any non-finite value) = no override.
  std::array<std::atomic<float>, kPreviewTracks> preview_gain;
  std::array<std::atomic<float>, kPreviewTracks> preview_pan;
  // Sample rate of the output stream (48000 until a device is known); written by the output
  // thread before each stream build.
  std::atomic<uint32_t> sample_rate{48000};

  // Live playback. The render callback reads and writes these with atomics only and takes the
  // two guarded fields with a try-lock; every other thread may wait on them.
  // Replaced by transport_play; fed by the render callback.
  Guarded<std::unique_ptr<LoudnessMeter>> loudness_meter;
  // Monitored input, interleaved with `monitor_channels` channels; drained by the render
  // callback, filled by the capture callbacks.
  Guarded<SampleQueue> monitor_ring;
  std::atomic<double> position_sec{0.0};      // published play position, seconds
  std::atomic<int64_t> pending_seek_us{-1};   // seek request, microseconds; -1 none
  std::atomic<double> play_rate{1.0};         // shuttle rate; negative plays backwards
  std::atomic<int64_t> scrub_frames_left{0};  // frames still to play of the scrub grain
  std::atomic<double> lufs_integrated;        // NaN until measured
  std::atomic<double> lufs_short_term;        // NaN until measured
  // Output peaks since `playback_position` last read them (the reading takes them back to 0),
  // taken before the final clamp: a mix over full scale reads above 1.
  std::atomic<float> peak_left{0.0f};
  std::atomic<float> peak_right{0.0f};
  std::atomic<float> master_gain{1.0f};
  std::atomic<uint32_t> monitor_channels{1};
  std::atomic<bool> playing{false};
  std::atomic<bool> scrubbing{false};
  std::atomic<bool> monitoring{false};
  std::atomic<bool> output_available{false};      // an output stream is built and playing
  std::atomic<bool> output_stream_failed{false};  // the stream reported its device gone

  // The output callback; never waits (a sequence count guards the fields).
  void publish_play_anchor(const PlayAnchor& a) noexcept;
  // Any thread; none before the first anchor.
  std::optional<PlayAnchor> play_anchor() const noexcept;

  // Main thread. Takes ownership of a freshly compiled graph and exchanges it into the slot; the
  // previous graph goes to the retire list.
  void publish_graph(std::unique_ptr<EngineGraph> graph);
  // Not the audio thread. Publishes `graph` only while `expected` is still the published graph
  // (a graph the main thread published meanwhile stays); answers whether it did.
  bool replace_graph_if(const GraphPtr& expected, std::unique_ptr<EngineGraph> graph);
  // Any thread, the audio thread included; never waits on a publication. None before the first
  // publication.
  GraphPtr load_graph() const;
  // Not the audio thread. Frees retired graphs that no reader holds any more; answers how many
  // are still held.
  size_t collect_retired_graphs();
  // Sets every preview override to NaN.
  void clear_previews();

  // Counts publications. Not the audio thread: `wait_graph_change` sleeps until the count
  // differs from `seen`, `stop` (when given) is set and `wake_graph_waiters` called, or `limit`
  // passes.
  uint64_t graph_generation() const { return generation_.load(std::memory_order_acquire); }
  void wait_graph_change(uint64_t seen, std::chrono::milliseconds limit,
                         const std::atomic<bool>* stop = nullptr);
  void wake_graph_waiters();

 private:
  std::atomic<uint64_t> generation_{0};
  std::atomic<uint64_t> anchor_seq_{0};  // odd while the anchor is written; 0: none yet
  std::atomic<int64_t> anchor_callback_ns_{0};
  std::atomic<int64_t> anchor_heard_ns_{0};
  std::atomic<double> anchor_position_{0.0};
  std::atomic<double> anchor_latency_{0.0};
  std::mutex wait_m_;
  std::condition_variable wait_cv_;
  std::atomic<std::shared_ptr<const EngineGraph>> graph_;
  std::mutex retired_m_;
  std::vector<GraphPtr> retired_;
};

}  // namespace morvane::engine
