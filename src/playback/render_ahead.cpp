/*
 * A render thread fills a ring of fixed-size blocks ahead of time, and the device callback copies
 * them out in the device format. One writer advances `written_` and one reader advances `read_`.
 * Both counters only grow, and their difference is the number of blocks queued. Each block carries
 * its end position and seek count, so the transport moves when a block reaches the device, not
 * when it is rendered.
 */
#include "playback/render_ahead.hpp"

#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <limits>
#include <mutex>

#include "app/threads.hpp"

namespace morvane::playback {
namespace {

constexpr int kRenderPriority = 10;
// 50 ms of rendering without a sleep earns a 0.2 ms pause.
constexpr long kOverloadAfterNs = 50'000'000;
constexpr long kOverloadPauseNs = 200'000;
constexpr double kNan = std::numeric_limits<double>::quiet_NaN();

std::once_flag g_priority_logged;

}  // namespace

RenderAhead::RenderAhead(std::shared_ptr<OutputRender> render, size_t block_frames,
                         size_t blocks)
    : render_(std::move(render)) {
  // Zero asks for a block length derived from the stream's rate.
  if (block_frames == 0)
    block_frames = static_cast<size_t>(std::lround(render_->rate_hz * kAheadBlockSec));
  block_frames_ = std::clamp<size_t>(block_frames, 1, kScratchFrames);
  block_samples_ = block_frames_ * render_->channels;
  // At least one slot, since slot indices are taken modulo the ring size.
  slots_.resize(std::max<size_t>(blocks, 1));
  for (Slot& s : slots_) s.samples.assign(block_samples_, 0.0f);
  sem_init(&wake_, 0, 0);
  render_->defer_position = true;
}

RenderAhead::~RenderAhead() {
  stop();
  sem_destroy(&wake_);
}

// Waits up to two seconds for the ring to fill, so that the first reads find audio. Running out of
// time is not an error: `read` plays silence for what is not there yet.
Status RenderAhead::start() {
  auto t = spawn_thread("morvane-render", [this] { run(); });
  if (!t.ok()) return err(t.error());
  thread_ = std::move(*t);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  while (written_.load(std::memory_order_acquire) < slots_.size() &&
         std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  return {};
}

// Does nothing if the thread never started or was already joined. The flag is set before the post,
// so the woken thread sees it.
void RenderAhead::stop() {
  if (!thread_.joinable()) return;
  stop_.store(true, std::memory_order_release);
  sem_post(&wake_);
  thread_.join();
}

// "morvane-render". Everything after the priority request runs under the audio-thread rules.
void RenderAhead::run() noexcept {
  tid_.store(static_cast<pid_t>(syscall(SYS_gettid)), std::memory_order_release);
  const audio_io::RealtimeResult rt = audio_io::make_current_thread_realtime(kRenderPriority);
  grant_.store(rt.grant, std::memory_order_release);
  std::call_once(g_priority_logged, [&] {
    std::fprintf(stderr, "[morvane audio] render thread: %s\n", audio_io::describe(rt).c_str());
    std::fflush(stderr);
  });

  set_in_audio_callback(true);
  OutputRender& r = *render_;
  const uint64_t depth = slots_.size();
  uint64_t written = written_.load(std::memory_order_relaxed);
  while (!stop_.load(std::memory_order_acquire)) {
    timespec awake{};
    clock_gettime(CLOCK_MONOTONIC, &awake);
    while (written - read_.load(std::memory_order_acquire) < depth &&
           !stop_.load(std::memory_order_relaxed)) {
      // A mix heavier than real time never lets the ring fill, so the thread would never
      // sleep: at real-time priority that starves the rest of the core, and RealtimeKit's
      // RLIMIT_RTTIME ends the process. Rendering without a pause for longer than the ring
      // lasts means that, and a short sleep then prevents both.
      timespec now{};
      clock_gettime(CLOCK_MONOTONIC, &now);
      if ((now.tv_sec - awake.tv_sec) * 1'000'000'000L + (now.tv_nsec - awake.tv_nsec) >
          kOverloadAfterNs) {
        const timespec pause{0, kOverloadPauseNs};
        clock_nanosleep(CLOCK_MONOTONIC, 0, &pause, nullptr);
        clock_gettime(CLOCK_MONOTONIC, &awake);
      }
      // With a depth of 4, 9 blocks written and 6 read, three are queued and the next goes into
      // slot 1.
      Slot& slot = slots_[written % depth];
      // Cleared for each block, so one that publishes no position cannot inherit the previous
      // one's.
      r.deferred_position = kNan;
      render_output(r, slot.samples);
      slot.position = r.deferred_position;
      slot.steady = r.steady_block;
      slot.epoch = r.seeks_taken;
      // Stored before `written_`, so a reader that sees this block also sees its epoch. Blocks
      // still queued from before a seek then stop matching and no longer publish positions.
      epoch_.store(r.seeks_taken, std::memory_order_release);
      written_.store(++written, std::memory_order_release);
    }
    // Woken by the callback when it frees a block; the timeout only bounds a stop.
    timespec until{};
    clock_gettime(CLOCK_MONOTONIC, &until);
    until.tv_nsec += 100'000'000;
    if (until.tv_nsec >= 1'000'000'000) {
      until.tv_sec += 1;
      until.tv_nsec -= 1'000'000'000;
    }
    sem_clockwait(&wake_, CLOCK_MONOTONIC, &until);
  }
  set_in_audio_callback(false);
}

void RenderAhead::read(void* out, size_t samples, audio_io::SampleFormat format) noexcept {
  auto* bytes = static_cast<unsigned char*>(out);
  const size_t width = audio_io::sample_bytes(format);
  engine::EngineShared& e = *render_->engine;
  const uint64_t depth = slots_.size();
  uint64_t read = read_.load(std::memory_order_relaxed);
  bool freed = false;
  size_t done = 0;
  // The play clock: where the first frame handed over now stands and when it will be heard.
  if (read != written_.load(std::memory_order_acquire)) {
    const Slot& first = slots_[read % depth];
    if (first.steady && !std::isnan(first.position) &&
        first.epoch == epoch_.load(std::memory_order_acquire) &&
        e.pending_seek_us.load(std::memory_order_acquire) < 0) {
      const audio_io::CallbackTiming timing = audio_io::callback_timing();
      const double ch = static_cast<double>(std::max<size_t>(render_->channels, 1));
      // `position` belongs to the block's end, so the frames still unread are subtracted. With 384
      // frames left at 48000 Hz and an end at 10.0 s, the next frame stands at 9.992 s.
      const double left = static_cast<double>(block_samples_ - read_offset_) / ch;
      engine::PlayAnchor a;
      a.callback_ns = timing.now_ns;
      a.output_latency = timing.latency_sec;
      a.heard_ns = timing.now_ns + static_cast<int64_t>(timing.latency_sec * 1e9);
      a.position = first.position - left / render_->rate_hz;
      e.publish_play_anchor(a);
    }
  }
  while (done < samples) {
    if (read == written_.load(std::memory_order_acquire)) {
      static const float silence[256] = {};
      while (done < samples) {
        const size_t k = std::min<size_t>(256, samples - done);
        audio_io::convert_output(silence, bytes + done * width, k, format);
        done += k;
      }
      // Counts once per call, however many samples were missing.
      underruns_.fetch_add(1, std::memory_order_relaxed);
      break;
    }
    const Slot& slot = slots_[read % depth];
    const size_t k = std::min(block_samples_ - read_offset_, samples - done);
    audio_io::convert_output(slot.samples.data() + read_offset_, bytes + done * width, k, format);
    read_offset_ += k;
    done += k;
    // A partly read block keeps its slot, and the next call resumes at `read_offset_`.
    if (read_offset_ < block_samples_) continue;
    // The block has left the ring: what it played is now what the device holds.
    if (!std::isnan(slot.position) && slot.epoch == epoch_.load(std::memory_order_acquire) &&
        e.pending_seek_us.load(std::memory_order_acquire) < 0)
      e.position_sec.store(slot.position, std::memory_order_relaxed);
    read_offset_ = 0;
    // Hands the slot back to the writer, so nothing may touch `slot` after this.
    read_.store(++read, std::memory_order_release);
    freed = true;
  }
  // One post is enough for several freed blocks, because the writer refills until the ring is
  // full.
  if (freed) sem_post(&wake_);
}

}  // namespace morvane::playback
