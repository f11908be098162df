/*
 * Takes in decoded samples and either appends them to a caller's vector or streams them to a PCM
 * scratch writer, folding peaks on the way, and supplies the work sharing and progress that
 * parallel decoding uses. On the scratch path the decoding thread fills blocks of fixed size and
 * puts each one on two queues, one read by writing threads and one by a single folding thread. A
 * block returns to the free list once both have finished with it. The mutex guards the queues, the
 * free list and the pending counts, while the block being filled belongs to the decoding thread
 * alone. After the last push or commit, drain must run, since it hands on the partly filled block,
 * joins the threads and sets the file length.
 */
#include <chrono>
#include <cstring>
#include <system_error>

#include "media/decode_internal.hpp"

namespace morvane::media::detail {
namespace {
std::atomic<uint64_t> g_split_decodes{0};
std::mutex g_split_mutex;
ParallelSplit g_split;
SinkShape g_sink_shape;

// Each sink copies the shape once, in its constructor, so a later change for testing leaves
// existing sinks as they are.
SinkShape sink_shape() {
  std::lock_guard lock(g_split_mutex);
  return g_sink_shape;
}
}  // namespace

void set_sink_shape_for_testing(SinkShape shape) {
  std::lock_guard lock(g_split_mutex);
  g_sink_shape = shape;
}

uint64_t split_decodes() { return g_split_decodes.load(); }
void count_split_decode() { g_split_decodes.fetch_add(1); }

ParallelSplit parallel_split() {
  std::lock_guard lock(g_split_mutex);
  ParallelSplit s = g_split;
  // Zero stands for "choose by machine" and is filled in on the copy, so the stored setting stays
  // zero.
  if (s.threads == 0) s.threads = decode_threads();
  return s;
}

void set_parallel_split_for_testing(ParallelSplit split) {
  std::lock_guard lock(g_split_mutex);
  g_split = split;
}

// Worker threads share this, and holding the lock during the report keeps reports one at a time
// and in rising order. Nothing is reported until 48000 more frames have arrived since the last
// report, and the cancel request is looked at just as often.
void SharedProgress::advance(uint64_t frames) {
  std::lock_guard lock(mutex_);
  done_ += frames;
  if (cancelled_ || stop_.load() || done_ - reported_ < 48000) return;
  reported_ = done_;
  // With a total of 96000, 48000 done frames report 50, and all 96000 report 99.9 because of the
  // cap. An unknown total reports -1.
  report(control_, total_ > 0 ? 100.0f * std::min(0.999f, static_cast<float>(done_) /
                                                              static_cast<float>(total_))
                              : -1.0f);
  if (detail::cancelled(control_)) {
    cancelled_ = true;
    stop_.store(true);
  }
}

bool SharedProgress::cancelled() {
  std::lock_guard lock(mutex_);
  // The answer is latched: once a cancel has been seen, later calls keep returning true.
  if (!cancelled_ && detail::cancelled(control_)) cancelled_ = true;
  return cancelled_;
}

bool run_parallel(size_t count, unsigned threads,
                  const std::function<void(size_t, unsigned)>& work, SharedProgress& progress) {
  std::atomic<size_t> next{0};
  std::atomic<bool>& stop = progress.stop();
  auto loop = [&](unsigned t) {
    // fetch_add gives each index to exactly one thread. The stop flag is read before an index is
    // claimed, so work already begun runs to its end.
    for (size_t i; !stop.load() && (i = next.fetch_add(1)) < count;) work(i, t);
  };
  std::vector<std::thread> pool;
  // The calling thread is worker 0, so one thread fewer is started. Three items with eight threads
  // allowed give two extra threads.
  const unsigned extra = static_cast<unsigned>(std::clamp<size_t>(threads, 1, count)) - 1;
  for (unsigned t = 0; t < extra; ++t) {
    try {
      pool.emplace_back(loop, t + 1);
    } catch (const std::system_error&) {
      break;  // fewer threads, the same work
    }
  }
  loop(0);
  for (auto& t : pool) t.join();
  return !progress.cancelled();
}

unsigned decode_threads() {
  unsigned n = std::thread::hardware_concurrency();
  // hardware_concurrency may answer 0 when it cannot tell, which counts as one thread.
  return std::clamp(n == 0 ? 1u : n, 1u, 16u);
}

SampleSink::SampleSink(PcmScratchWriter* writer, uint64_t limit)
    : writer_(writer), shape_(sink_shape()), limit_(limit) {}

SampleSink::SampleSink(std::vector<float>* memory, uint64_t limit)
    : memory_(memory), shape_(sink_shape()), limit_(limit) {}

SampleSink::~SampleSink() { stop_threads(); }

void SampleSink::stop_threads() {
  {
    std::lock_guard lock(mutex_);
    // Set under the lock so that a thread between testing its condition and going to sleep cannot
    // miss the wake-up. The loops leave once closing is set and their queue is empty, so queued
    // blocks are still handled before the joins return.
    closing_ = true;
  }
  changed_.notify_all();
  for (auto& t : threads_) t.join();
  threads_.clear();
}

bool SampleSink::refuse() {
  // Running into the limit on the scratch path is worded as a full disk, the same way a real write
  // failure is.
  failure_ = memory_ ? std::string("not enough memory for the decoded audio")
                     : "scratch write failed: " + os_error_text(ENOSPC);
  return false;
}

bool SampleSink::room_for(uint64_t samples) {
  // Compared by subtraction because taken_ + samples could wrap. The first test keeps plausible_ -
  // taken_ from wrapping, and limit_ - taken_ cannot wrap because taken_ grows only after this
  // check has passed.
  if (taken_ > plausible_ || samples > plausible_ - taken_) {
    failure_ = kErrImplausibleLength;
    return false;
  }
  if (samples > limit_ - taken_) return refuse();
  return true;
}

// Checks and reserves ahead of time without counting anything; the samples are counted when they
// arrive.
bool SampleSink::expect(uint64_t samples) {
  if (failure_ || failed()) return false;
  if (!room_for(samples)) return false;
  if (memory_) {
    try {
      memory_->reserve(static_cast<size_t>(taken_ + samples));
    } catch (const std::exception&) {
      return refuse();
    }
  }
  return true;
}

bool SampleSink::take(uint64_t samples) {
  if (failure_) return false;
  if (!room_for(samples)) return false;
  taken_ += samples;
  return true;
}

void SampleSink::write_loop() {
  std::unique_lock lock(mutex_);
  for (;;) {
    // Several writers may wait here. Each block carries its own file position, so the order in
    // which they finish does not matter.
    changed_.wait(lock, [&] { return closing_ || !full_.empty(); });
    if (full_.empty()) return;
    size_t b = full_.front();
    full_.erase(full_.begin());
    lock.unlock();
    // After a failure blocks are no longer written but are still released; otherwise the decoding
    // thread could wait forever for a free one.
    if (!failed()) {
      Status st = writer_->write_at(blocks_[b].at, {blocks_[b].data.get(), blocks_[b].used});
      if (!st) {
        lock.lock();
        // The first failure's text is kept. It stays apart from failure_, which belongs to the
        // decoding thread, until drain has joined the threads.
        if (!write_failure_) write_failure_ = "scratch write failed: " + st.error();
        failed_.store(true, std::memory_order_release);
        lock.unlock();
      }
    }
    lock.lock();
    release(b);
  }
}

// Call with the mutex held. Whichever of the writer and the folder finishes last recycles the
// block and wakes the decoding thread.
void SampleSink::release(size_t b) {
  if (--blocks_[b].pending > 0) return;
  blocks_[b].used = 0;
  free_.push_back(b);
  changed_.notify_all();
}

// Blocks are folded in the order they were filled, which is the order of the stream.
void SampleSink::fold_loop() {
  std::unique_lock lock(mutex_);
  for (;;) {
    changed_.wait(lock, [&] { return closing_ || !to_fold_.empty(); });
    if (to_fold_.empty()) return;
    size_t b = to_fold_.front();
    to_fold_.erase(to_fold_.begin());
    lock.unlock();
    if (!failed()) peaks_->push({blocks_[b].data.get(), blocks_[b].used});
    lock.lock();
    release(b);
  }
}

void SampleSink::start(uint64_t channels) {
  started_ = true;
  channels_ = std::max<uint64_t>(channels, 1);
  peaks_.emplace(channels_);
  // Rounded down to whole frames, but at least one, so a block ends on a frame boundary. A shape
  // of 1000 samples with 6 channels gives 166 * 6 = 996.
  block_samples_ = std::max<size_t>(1, shape_.block_samples / channels_) * channels_;
  try {
    for (size_t i = 0; i < std::max<size_t>(shape_.blocks, 1); ++i) {
      blocks_.push_back(Block{std::make_unique_for_overwrite<float[]>(block_samples_), 0, 0});
      free_.push_back(i);
    }
  } catch (const std::exception&) {
    blocks_.clear();  // no memory for the blocks: the samples are written on this thread
    free_.clear();
  }
}

bool SampleSink::push(std::span<const float> samples, uint64_t channels) {
  if (failure_ || failed()) return false;
  if (!room_for(samples.size())) return false;
  taken_ += samples.size();
  if (memory_) {
    try {
      memory_->insert(memory_->end(), samples.begin(), samples.end());
    } catch (const std::bad_alloc&) {
      return refuse();
    }
    return true;
  }
  if (!started_) start(channels);
  if (blocks_.empty()) {
    Status s = writer_->push(samples);
    if (!s) {
      failure_ = "scratch write failed: " + s.error();
      return false;
    }
    peaks_->push(samples);
    return true;
  }
  while (!samples.empty()) {
    // With 996-sample blocks and 900 already used, a push of 200 copies 96, queues the block and
    // puts the other 104 in the next one.
    if (!filling_ && !take_block()) return false;
    Block& b = blocks_[*filling_];
    size_t n = std::min(samples.size(), block_samples_ - b.used);
    std::memcpy(b.data.get() + b.used, samples.data(), n * sizeof(float));
    b.used += n;
    samples = samples.subspan(n);
    if (b.used == block_samples_ && !queue_filling()) return false;
  }
  return true;
}

bool SampleSink::take_block() {
  std::unique_lock lock(mutex_);
  // Waiting here holds the decoder back when writing is slower, which bounds memory to the blocks
  // made at the start.
  changed_.wait(lock, [&] { return !free_.empty() || failed(); });
  if (failed()) return false;
  filling_ = free_.back();
  free_.pop_back();
  return true;
}

bool SampleSink::queue_filling() {
  if (threads_.empty()) {
    // The first block handed on: from here on the writing threads write the file.
    try {
      threads_.emplace_back([this] { fold_loop(); });
      for (unsigned t = 0; t < std::max(shape_.writers, 1u); ++t)
        threads_.emplace_back([this] { write_loop(); });
    } catch (const std::system_error&) {
      // The folding thread starts first, so two threads mean at least one writer and the stream
      // can go on. With fewer, whatever did start is joined before failing.
      if (threads_.size() < 2) {
        stop_threads();
        failure_ = "scratch write failed: no thread to write with";
        return false;
      }
    }
  }
  enqueue_filling();
  return true;
}

void SampleSink::enqueue_filling() {
  Block& b = blocks_[*filling_];
  // These fields are set before the index is published, while no other thread can reach the block.
  // The position counts used samples, so a block queued partly full leaves no gap in the file.
  b.at = queued_;
  queued_ += b.used;
  b.pending = 2;
  {
    std::lock_guard lock(mutex_);
    full_.push_back(*filling_);
    to_fold_.push_back(*filling_);
  }
  filling_.reset();
  changed_.notify_all();
}

// Lends room inside the current block so the caller can decode straight into it. Nothing is
// counted until commit, which must follow with no more samples than were asked for. An empty span
// means there is no direct room.
std::span<float> SampleSink::prepare(size_t samples, uint64_t channels) {
  if (memory_ || failure_ || failed() || samples == 0) return {};
  if (!started_) start(channels);
  if (blocks_.empty() || samples > block_samples_) return {};
  // A block too full for the request is queued early: with 900 of 996 used and 200 asked for, the
  // next block starts at position 900.
  if (filling_ && block_samples_ - blocks_[*filling_].used < samples && !queue_filling()) return {};
  if (!filling_ && !take_block()) return {};
  Block& b = blocks_[*filling_];
  return {b.data.get() + b.used, samples};
}

bool SampleSink::commit(size_t samples) {
  if (samples == 0) return true;
  if (!room_for(samples)) return false;
  taken_ += samples;
  Block& b = blocks_[*filling_];
  b.used += samples;
  if (b.used == block_samples_) return queue_filling();
  return true;
}

void SampleSink::drain() {
  if (memory_ || !started_ || drained_) return;
  drained_ = true;
  const bool tail = filling_ && blocks_[*filling_].used > 0;
  if (threads_.empty()) {
    // Less than a block in all: written and folded here, as a stream of one piece.
    if (tail && !failure_) {
      std::span<const float> s(blocks_[*filling_].data.get(), blocks_[*filling_].used);
      Status st = writer_->push(s);
      if (!st) {
        failure_ = "scratch write failed: " + st.error();
        return;
      }
      peaks_->push(s);
    }
    return;
  }
  if (tail)
    enqueue_filling();
  else
    filling_.reset();
  stop_threads();
  if (write_failure_ && !failure_) failure_ = write_failure_;
  if (failure_) return;
  // The writers placed blocks by position, so the total length is set once they have all been
  // joined.
  if (Status st = writer_->set_length(queued_); !st) failure_ = "scratch write failed: " + st.error();
}

}  // namespace morvane::media::detail
