/*
 * Converts sources to another sample rate, either directly for a caller or in the background
 * behind a shared slot. A slot request looks in a process-wide map keyed by source and rate; a
 * miss stores a new slot and queues a job that converts piece by piece, reports progress into the
 * slot and publishes the result there. The map and the job refer to the slot weakly, so the
 * callers that hold it keep the conversion going. The map is touched only under its mutex, while
 * the slot's state passes between threads through atomics.
 */
#include "media/rate_convert.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <map>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "app/runtime.hpp"
#include "dsp/resample.hpp"
#include "media/pcm_scratch.hpp"

namespace morvane::media {

namespace {

// Also the grain of cancelling and progress: 65536 frames are about 1.4 s of audio at 48 kHz.
constexpr size_t kPieceFrames = 1 << 16;

// Sources are told apart by address, not content. std::less orders unrelated pointers, which a
// plain < does not guarantee.
struct SlotKey {
  const Source* source;
  uint32_t rate;
  bool operator<(const SlotKey& o) const {
    return source != o.source ? std::less<const Source*>()(source, o.source) : rate < o.rate;
  }
};

std::mutex& slots_mutex() {
  static std::mutex m;
  return m;
}
// Call with slots_mutex() held. The map is never destroyed, so a thread still running at process
// exit cannot find it gone.
std::map<SlotKey, std::weak_ptr<RateSlot>>& slots() {
  static auto* m = new std::map<SlotKey, std::weak_ptr<RateSlot>>();
  return *m;
}
// Jobs handed to the pool and not yet returned, cancelled ones included until they stop.
std::atomic<size_t> g_running{0};

Result<SourcePtr> convert_once(const SourcePtr& src, uint32_t rate,
                               const std::function<void(float)>& progress,
                               const std::function<bool()>& cancelled, bool to_file) {
  const uint64_t ch = src->channels();
  const uint64_t frames = src->frames();
  std::span<const float> in = src->samples();
  // Keeps every subspan below in range and the division by `ch` defined.
  if (ch == 0 || in.size() < frames * ch) return err("source samples unavailable");
  // The channels side by side (two at most: a job converts several sources at once).
  dsp::RateConverter conv(static_cast<uint32_t>(ch), src->sample_rate(), rate,
                          static_cast<unsigned>(std::min<uint64_t>(ch, 2)));
  if (!conv.ok()) return err("sample-rate converter unavailable");
  std::unique_ptr<PcmScratchWriter> file = to_file ? PcmScratchWriter::create() : nullptr;
  std::vector<float> memory;
  if (!file) memory.reserve(dsp::converted_frames(frames, src->sample_rate(), rate) * ch);
  std::vector<float> piece;
  auto keep = [&]() -> Status {
    if (file) return file->push(piece);
    memory.insert(memory.end(), piece.begin(), piece.end());
    return {};
  };
  for (uint64_t at = 0; at < frames; at += kPieceFrames) {
    if (cancelled && cancelled()) return err("cancelled");
    // 150000 frames go through as 65536, 65536 and 18928.
    const uint64_t n = std::min<uint64_t>(kPieceFrames, frames - at);
    piece.clear();
    if (!conv.push(in.subspan(at * ch, n * ch), piece)) return err("sample-rate conversion failed");
    MV_TRY_STATUS(keep());
    if (progress) progress(static_cast<float>(static_cast<double>(at + n) / static_cast<double>(frames)));
  }
  // Emptied first so the last pushed piece is not kept twice; finish() then yields what the
  // converter still held back.
  piece.clear();
  if (!conv.finish(piece)) return err("sample-rate conversion failed");
  MV_TRY_STATUS(keep());
  if (file) return file->finish(ch, rate);
  const uint64_t out_frames = memory.size() / ch;
  return Source::owned(std::move(memory), ch, out_frames, rate);
}

}  // namespace

Result<SourcePtr> convert_source(const SourcePtr& src, uint32_t rate,
                                 const std::function<void(float)>& progress,
                                 const std::function<bool()>& cancelled) {
  if (!src) return err("no source");
  if (src->sample_rate() == rate) return src;
  if (rate == 0 || src->sample_rate() == 0) return err("invalid sample rate");
  // A PCM file that fails on the way (a full disk) leaves memory as the place to convert into,
  // as long as it holds the result.
  Result<SourcePtr> r = convert_once(src, rate, progress, cancelled, true);
  // The text must match convert_once's, or a cancelled job would start over in memory.
  if (r.ok() || r.error() == "cancelled") return r;
  // Four bytes per float sample: 1000000 stereo frames need 8000000 bytes. Over budget, the first
  // error stands; otherwise the retry begins at frame 0 and progress falls back.
  const uint64_t bytes =
      dsp::converted_frames(src->frames(), src->sample_rate(), rate) * src->channels() * 4;
  if (bytes > memory_budget()) return r;
  return convert_once(src, rate, progress, cancelled, false);
}

struct RateSlotWriter {
  static void run(const std::weak_ptr<RateSlot>& weak, const SourcePtr& source, uint32_t rate) {
    Result<SourcePtr> r = convert_source(
        source, rate,
        [&weak](float p) {
          if (auto s = weak.lock()) s->progress_.store(p, std::memory_order_relaxed);
        },
        [&weak] {
          // A slot nobody holds counts as cancelled. The lock lasts only for this check, so the
          // job never keeps its own slot alive for long.
          const std::shared_ptr<RateSlot> s = weak.lock();
          return !s || s->cancelled();
        });
    std::shared_ptr<RateSlot> slot = weak.lock();
    if (!slot) return;
    if (r.ok()) {
      // The order matters: `converted_` is written before the release store of `ready_`, so a
      // reader that sees the pointer may read it. `done_` comes last, so whoever sees done() also
      // sees the result.
      slot->converted_ = std::move(r).value();
      slot->ready_.store(slot->converted_.get(), std::memory_order_release);
      slot->progress_.store(1.0f, std::memory_order_relaxed);
    } else if (!slot->cancelled()) {
      std::fprintf(stderr, "[morvane] could not convert a source to %u Hz: %s\n", rate,
                   r.error().c_str());
    }
    slot->done_.store(true, std::memory_order_release);
  }
};

bool RateSlot::wait(int64_t ms) const {
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (!done() && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  return done();
}

std::shared_ptr<const RateSlot> rate_slot(const SourcePtr& source, uint32_t rate) {
  if (!source || rate == 0 || source->sample_rate() == rate || source->sample_rate() == 0)
    return nullptr;
  std::shared_ptr<RateSlot> slot;
  {
    std::lock_guard lk(slots_mutex());
    auto& map = slots();
    for (auto it = map.begin(); it != map.end();) it = it->second.expired() ? map.erase(it) : ++it;
    auto& entry = map[SlotKey{source.get(), rate}];
    // A held slot is returned even if its conversion failed or was cancelled; a new attempt starts
    // only after all holders let go.
    if ((slot = entry.lock())) return slot;
    // Guarded by the mutex. Ids start at 1, leaving 0 for slots built without one.
    static uint64_t next_id = 0;
    slot = std::make_shared<RateSlot>(rate, ++next_id, source.get());
    entry = slot;
  }
  g_running.fetch_add(1);
  // The job owns the source it reads but not the slot; a strong reference here would defeat the
  // early stop.
  std::weak_ptr<RateSlot> weak = slot;
  spawn_blocking([weak, source, rate] {
    RateSlotWriter::run(weak, source, rate);
    g_running.fetch_sub(1);
  });
  return slot;
}

size_t rate_conversions_running() { return g_running.load(); }

std::vector<RateConversion> rate_conversions() {
  std::vector<RateConversion> out;
  std::lock_guard lk(slots_mutex());
  for (const auto& [key, weak] : slots()) {
    const std::shared_ptr<RateSlot> slot = weak.lock();
    if (!slot || slot->done() || slot->cancelled()) continue;
    out.push_back({slot->id(), slot->source(), slot->rate(), slot->progress()});
  }
  // The map runs in address order; ids grow with creation, so sorting by id puts the oldest first.
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.id < b.id; });
  return out;
}

bool cancel_rate_conversion(uint64_t id) {
  std::lock_guard lk(slots_mutex());
  for (const auto& [key, weak] : slots()) {
    const std::shared_ptr<RateSlot> slot = weak.lock();
    if (!slot || slot->id() != id) continue;
    if (slot->done()) return false;
    // Only sets a flag: the job may finish its current piece, and a result already past its last
    // check is still published.
    slot->cancel();
    return true;
  }
  return false;
}

}  // namespace morvane::media
