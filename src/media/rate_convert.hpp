// Sources at another sample rate than the mix they play in. Such a source is converted once,
// with the band-limited converter of dsp/resample, into a PCM scratch source at the mix's rate;
// the mixer then reads whole frames of it instead of interpolating between the original's.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "app/result.hpp"
#include "media/source.hpp"

namespace morvane::media {

// Converts every channel of `src` to `rate` (a copy of the reference when the rates match).
// The result lives in a PCM scratch file, in memory when none can be made. `progress` receives
// the fraction done (0..1) after every piece; `cancelled` is asked before every piece and ends
// the conversion with "cancelled".
Result<SourcePtr> convert_source(const SourcePtr& src, uint32_t rate,
                                 const std::function<void(float)>& progress = {},
                                 const std::function<bool()>& cancelled = {});

// One source converted to one rate in the background for live playback. Graphs that play the
// source hold the slot; the conversion stops early when none does any more.
class RateSlot {
 public:
  explicit RateSlot(uint32_t rate, uint64_t id = 0, const Source* source = nullptr)
      : rate_(rate), id_(id), source_(source) {}
  uint32_t rate() const { return rate_; }
  // The conversion's number (see rate_conversions) and the source it converts (identity only).
  uint64_t id() const { return id_; }
  const Source* source() const { return source_; }
  // The converted source, or null while the conversion runs (or after it failed). One atomic
  // load: safe on the audio thread.
  const Source* ready() const noexcept { return ready_.load(std::memory_order_acquire); }
  // The converted source once ready(); null before. Not the audio thread (it takes a
  // reference).
  SourcePtr converted() const { return ready() ? converted_ : nullptr; }
  // Fraction done, 0..1.
  float progress() const noexcept { return progress_.load(std::memory_order_relaxed); }
  // True once the conversion ended, converted or not.
  bool done() const noexcept { return done_.load(std::memory_order_acquire); }
  // Not the audio thread: sleeps until the conversion ended or `ms` passed; answers done().
  bool wait(int64_t ms) const;
  // Asks the conversion to stop at its next piece; the mix then goes on reading the source
  // itself. Any thread.
  void cancel() const noexcept { cancel_.store(true, std::memory_order_relaxed); }
  bool cancelled() const noexcept { return cancel_.load(std::memory_order_relaxed); }

 private:
  friend struct RateSlotWriter;
  uint32_t rate_;
  uint64_t id_ = 0;
  const Source* source_ = nullptr;  // identity only, never read through
  mutable std::atomic<bool> cancel_{false};
  SourcePtr converted_;  // written once, before `ready_` is published
  std::atomic<const Source*> ready_{nullptr};
  std::atomic<float> progress_{0.0f};
  std::atomic<bool> done_{false};
};

// The slot of `source` at `rate`, shared by every caller while any holds it. The first call
// starts the conversion on the blocking pool. Null when the source already runs at `rate`.
std::shared_ptr<const RateSlot> rate_slot(const SourcePtr& source, uint32_t rate);

// How many conversions run in the background (for tests and diagnostics).
size_t rate_conversions_running();

// One background conversion that has not ended yet.
struct RateConversion {
  uint64_t id = 0;                  // never repeats within a process
  const Source* source = nullptr;   // which source: for finding its id, never read through
  uint32_t rate = 0;                // the rate it converts to
  float progress = 0.0f;            // 0..1
};
// The conversions still running, oldest first. Any thread but the audio thread.
std::vector<RateConversion> rate_conversions();
// Cancels the running conversion `id` (see RateSlot::cancel); false when none runs under it.
bool cancel_rate_conversion(uint64_t id);

}  // namespace morvane::media
