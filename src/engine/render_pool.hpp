// A fork-join pool for offline renders: one block of a mix hands its work to the pool, the
// calling thread works along, and the call returns when every item is done. Several renders may
// share the pool at once; each takes at most `width` threads, its own included. Job threads only;
// never the audio thread.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <list>
#include <mutex>
#include <thread>
#include <vector>

namespace morvane::engine {

class RenderPool {
 public:
  // `helpers` threads besides the callers.
  explicit RenderPool(size_t helpers);
  ~RenderPool();
  RenderPool(const RenderPool&) = delete;
  RenderPool& operator=(const RenderPool&) = delete;

  // Calls fn(item, slot) once for every item in [0, count). `slot` < width names the thread
  // that runs the item for the duration of the call (slot 0 is the caller), so that each slot
  // can have scratch memory of its own. Waits until every item has run. When `fn` throws, the
  // items not yet started are skipped and the first exception is rethrown here.
  void run(size_t count, size_t width, const std::function<void(size_t, size_t)>& fn);

  size_t helpers() const { return threads_.size(); }

 private:
  struct Batch {
    const std::function<void(size_t, size_t)>* fn = nullptr;
    size_t count = 0;
    size_t width = 0;
    std::atomic<size_t> next{0};
    size_t slots = 1;    // taken slots, the caller's included (pool mutex)
    size_t working = 0;  // helpers inside the batch (pool mutex)
    std::mutex failure_m;
    std::exception_ptr failure;
  };
  void helper_loop();
  static void drain(Batch& b, size_t slot);

  std::mutex m_;
  std::condition_variable work_cv_;
  std::condition_variable done_cv_;
  std::list<Batch*> open_;
  bool stop_ = false;
  std::vector<std::thread> threads_;
};

// The process's pool: one helper per core besides the caller, started on first use.
RenderPool& render_pool();
// The number of threads a render may use: the cores of the machine (at least 1).
size_t render_threads_available();

}  // namespace morvane::engine

namespace morvane::engine {

// A mixer state's means to render a block on several threads (offline renders only): the pool,
// how many threads it may take, scratch memory per thread and a ring of step outputs per track.
// The tracks' outputs are summed in track order by the mix stage, so the mix is the same, bit
// for bit, as on one thread.
struct ParallelRender {
  struct Slot {
    std::vector<float> clip;
    std::vector<float> work;
    std::vector<double> time_work;
    std::vector<uint8_t> cover;
  };
  RenderPool* pool = nullptr;
  size_t width = 1;
  std::vector<Slot> slots;
  std::vector<float> outputs;      // per item of the block: its ring of faded steps
  std::vector<size_t> items;       // the audible tracks of the current block
  std::vector<size_t> steps_done;  // per item: steps through the track's chain
  std::vector<uint8_t> step_busy;  // per item: a thread runs one of its steps
  // Tracks run apart only when no clip memory (clip EQ, DJ span memory, both keyed by the
  // clip's key) could be shared by two tracks; decided once per graph.
  const void* checked_graph = nullptr;
  bool keys_apart = false;
  // Frames mixed ahead of the offline render: frames [ahead_first, ahead_first + ahead_frames)
  // of ahead_graph at ahead_gain, the first ahead_used of them handed out.
  std::vector<float> ahead;
  const void* ahead_graph = nullptr;
  float ahead_gain = 0.0f;
  int64_t ahead_first = 0;
  size_t ahead_frames = 0;
  size_t ahead_used = 0;
};

}  // namespace morvane::engine
