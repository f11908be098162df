// The capture thread "morvane-rec" and the input callback it installs.
//
// One thread per start: it builds the input stream on the device and configuration that the
// start resolved, reports once whether the stream plays, then keeps the stream alive, topping up
// the capture buffer's empty blocks every poll, until the stop flag is set or a newer start
// changed the generation. The stream exists only inside the thread.
//
// The input callback (the device's real-time thread) converts each block to 32-bit floats in a
// fixed scratch array, appends it to the capture buffer and, while monitoring is on, queues a
// copy (resampled to the output rate when the rates differ) in the engine's monitor queue with a
// try-lock. It never allocates, frees or waits. Blocks of a stream from an older generation are
// ignored.
#pragma once

#include <array>
#include <atomic>
#include <limits>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>

#include "app/result.hpp"
#include "audio_io/device.hpp"
#include "engine/engine_shared.hpp"
#include "recording/capture_buffer.hpp"
#include "recording/journal.hpp"

namespace morvane::recording {

// The flags shared by a recorder, its capture threads and their callbacks.
struct CaptureFlags {
  std::atomic<bool> stop{false};         // stop request to the capture thread
  std::atomic<bool> started{false};      // the thread's stream plays
  std::atomic<bool> device_lost{false};  // the stream's device went away
  std::atomic<uint64_t> generation{0};   // the generation of the newest start
  // When the newest start's first sample was captured (CLOCK_MONOTONIC ns; 0 until its first
  // block arrives), the callback that brought it, and the input latency the server reported.
  std::atomic<int64_t> first_capture_ns{0};
  std::atomic<int64_t> first_callback_ns{0};
  std::atomic<double> input_latency{0.0};
  // The play position heard when that sample was captured, read from the play clock at the
  // first block that found the transport playing (NaN until then).
  std::atomic<double> capture_start_sec{std::numeric_limits<double>::quiet_NaN()};
  std::atomic<double> output_latency{0.0};
  // How often the play clock jumped during the take (a dropout of the output) and by how much in
  // all (ns, > 0 when what played after it was heard later). The take itself is never edited for
  // it: these only tell the log how far what came after may lie off the clock.
  std::atomic<int64_t> clock_jump_ns{0};
  std::atomic<uint32_t> clock_jumps{0};
};

// How long before a take's first block the play clock may have been read last and still tell
// where the take lies: the transport plays on through it.
inline constexpr int64_t kPlayClockSlackNs = 100'000'000;
// A jump of the play clock larger than this is counted as a dropout of the output (which plays
// everything after it later); one of the second limit or more is a seek or a loop.
inline constexpr double kClockJumpSec = 0.003;
inline constexpr double kClockSeekSec = 0.5;

// The one report of a capture thread: success or a failure text. The first report wins; a slot
// whose thread ended without reporting reads as closed.
class ReportSlot {
 public:
  void send(Status s);
  void close();
  // Waits up to `limit`; none when nothing arrived (timed out or closed unreported).
  std::optional<Status> wait(std::chrono::milliseconds limit);

 private:
  std::mutex m_;
  std::condition_variable cv_;
  std::optional<Status> report_;
  bool closed_ = false;
};

struct CaptureTask {
  std::shared_ptr<ReportSlot> report;
  audio_io::DevicePtr device;
  audio_io::DeviceConfig config;
  std::shared_ptr<CaptureBuffer> buffer;
  std::shared_ptr<TakeJournal> journal;  // null: no crash-safe copy
  std::shared_ptr<engine::EngineShared> engine;
  std::shared_ptr<CaptureFlags> flags;
  uint64_t generation = 0;
  std::chrono::milliseconds poll{30};
};

// The body of "morvane-rec".
void capture_thread(CaptureTask task);

// True on a thread while it runs inside the input callback (test builds check allocations);
// the setter marks a thread by hand.
bool in_capture_callback() noexcept;
void set_in_capture_callback(bool on) noexcept;

// The state of one stream's input callback. Built off the audio thread.
class CaptureSink {
 public:
  CaptureSink(std::shared_ptr<CaptureBuffer> buffer, std::shared_ptr<engine::EngineShared> engine,
              std::shared_ptr<CaptureFlags> flags, uint64_t generation,
              audio_io::SampleFormat format, uint32_t channels, uint32_t sample_rate);

  // Audio thread; never allocates or waits. `n` interleaved samples in the stream's format;
  // without `data`, a hole of `n` samples that the device skipped.
  void on_block(const void* data, size_t n) noexcept;

  static constexpr size_t kMaxMonitorChannels = 32;

 private:
  void monitor(std::span<const float> samples) noexcept;

  static constexpr size_t kChunk = 4096;
  std::shared_ptr<CaptureBuffer> buffer_;
  std::shared_ptr<engine::EngineShared> engine_;
  std::shared_ptr<CaptureFlags> flags_;
  uint64_t generation_;
  audio_io::SampleFormat format_;
  uint32_t channels_;
  uint32_t rate_;
  std::array<float, kChunk> scratch_{};
  // Linear interpolation towards the output rate for the monitored copy.
  std::array<float, kMaxMonitorChannels> prev_{};
  bool have_prev_ = false;
  double phase_ = 0.0;
  void date_first_sample(const audio_io::CallbackTiming& timing) noexcept;
  void read_play_clock() noexcept;
  void publish_place() noexcept;
  // Appends frames (null: a hole).
  void append_frames(const unsigned char* in, size_t frames) noexcept;

  bool seen_first_ = false;
  uint64_t frames_seen_ = 0;  // frames the stream handed over before this block
  int64_t first_capture_ns_ = 0;
  int64_t first_callback_ns_ = 0;
  // Each block dates the first sample (its time less the latency and the frames before it); the
  // take is dated by the median of the first ones, as a new stream's first latency readings can
  // be a block off.
  static constexpr size_t kDatings = 32;
  std::array<int64_t, kDatings> datings_{};
  size_t n_datings_ = 0;
  // The play clock as offsets (play position less the time it is heard, seconds) of the fresh
  // anchors; the take is placed by the median of the first ones. After that the offset is
  // followed: a jump confirmed by a few anchors in a row is counted.
  static constexpr size_t kClockReads = 16;
  static constexpr size_t kJumpReads = 3;
  std::array<double, kClockReads> clock_reads_{};
  size_t n_clock_ = 0;
  double place_clock_ = 0.0;  // the offset the take is placed by
  double clock_ = 0.0;        // the offset followed since
  int64_t last_anchor_ns_ = 0;
  std::array<double, kJumpReads> jump_reads_{};
  size_t n_jump_ = 0;
};

}  // namespace morvane::recording
