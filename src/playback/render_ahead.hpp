// Rendering ahead of a device callback that runs on a shared thread.
//
// PulseAudio runs every stream callback on its one main-loop thread, which also answers device
// queries and delivers capture; under load that thread starts late, and a mix rendered there
// misses the device. So the mix is rendered on "morvane-render", a thread of our own with
// real-time priority where the system grants it, into a small lock-free ring of fixed blocks;
// the device callback only converts finished blocks into the device's format.
//
// The play position the page sees is the position of what the device has taken: each block
// carries the position render_output would have published, and the callback publishes it when
// the block's last frame leaves the ring. Blocks rendered before a seek the render has since
// taken (or one still waiting to be taken) publish nothing, so the position the seek command
// set is never overwritten by older audio.
#pragma once

#include <semaphore.h>
#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <thread>
#include <vector>

#include "app/result.hpp"
#include "audio_io/device.hpp"
#include "playback/output_render.hpp"
#include "audio_io/realtime.hpp"

namespace morvane::playback {

// 5 ms blocks, four of them kept ready: enough for the first request of a 20 ms device buffer,
// and for the callback to find a whole block after the render thread was woken.
inline constexpr double kAheadBlockSec = 0.005;
inline constexpr size_t kAheadBlocks = 4;

class RenderAhead {
 public:
  // Any thread; allocates the ring. `block_frames` 0 takes kAheadBlockSec of frames.
  RenderAhead(std::shared_ptr<OutputRender> render, size_t block_frames = 0,
              size_t blocks = kAheadBlocks);
  ~RenderAhead();  // stops the thread
  RenderAhead(const RenderAhead&) = delete;
  RenderAhead& operator=(const RenderAhead&) = delete;

  // Starts "morvane-render" and waits (at most about two seconds) until the ring is full.
  Status start();
  void stop();

  // The device callback; never allocates or waits. Fills `samples` samples (whole frames) of
  // `format`; what the ring cannot supply is silence and counts as an underrun.
  void read(void* out, size_t samples, audio_io::SampleFormat format) noexcept;

  // Observations, any thread.
  uint64_t underruns() const { return underruns_.load(std::memory_order_relaxed); }
  uint64_t blocks_rendered() const { return written_.load(std::memory_order_acquire); }
  uint64_t blocks_consumed() const { return read_.load(std::memory_order_acquire); }
  size_t block_frames() const { return block_frames_; }
  size_t blocks() const { return slots_.size(); }
  pid_t render_tid() const { return tid_.load(std::memory_order_acquire); }
  audio_io::RealtimeGrant grant() const { return grant_.load(std::memory_order_acquire); }

 private:
  struct Slot {
    std::vector<float> samples;
    double position = 0.0;  // to publish when consumed; NaN: nothing to publish
    uint64_t epoch = 0;     // seeks the render had taken when it rendered the block
    bool steady = false;    // played at normal speed: its frames follow the play clock
  };
  void run() noexcept;

  std::shared_ptr<OutputRender> render_;
  size_t block_frames_;
  size_t block_samples_;
  std::vector<Slot> slots_;
  std::atomic<uint64_t> written_{0};  // blocks made ready (render thread writes)
  std::atomic<uint64_t> read_{0};     // blocks consumed (device callback writes)
  size_t read_offset_ = 0;            // samples taken from the current block (device callback)
  std::atomic<uint64_t> epoch_{0};    // seeks taken by the render so far
  std::atomic<uint64_t> underruns_{0};
  std::atomic<pid_t> tid_{0};
  std::atomic<audio_io::RealtimeGrant> grant_{audio_io::RealtimeGrant::Normal};
  sem_t wake_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace morvane::playback
