#include "recording/capture.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <thread>

namespace morvane::recording {
namespace {

thread_local bool t_in_callback = false;

struct CallbackMark {
  CallbackMark() noexcept { t_in_callback = true; }
  ~CallbackMark() { t_in_callback = false; }
};

void rec_log(const std::string& line) { std::fprintf(stderr, "[morvane rec] %s\n", line.c_str()); }

}  // namespace

bool in_capture_callback() noexcept { return t_in_callback; }
void set_in_capture_callback(bool on) noexcept { t_in_callback = on; }

void ReportSlot::send(Status s) {
  std::lock_guard lk(m_);
  if (!report_ && !closed_) report_ = std::move(s);
  cv_.notify_all();
}

void ReportSlot::close() {
  std::lock_guard lk(m_);
  closed_ = true;
  cv_.notify_all();
}

std::optional<Status> ReportSlot::wait(std::chrono::milliseconds limit) {
  std::unique_lock lk(m_);
  cv_.wait_for(lk, limit, [&] { return report_.has_value() || closed_; });
  return report_;
}

CaptureSink::CaptureSink(std::shared_ptr<CaptureBuffer> buffer,
                         std::shared_ptr<engine::EngineShared> engine,
                         std::shared_ptr<CaptureFlags> flags, uint64_t generation,
                         audio_io::SampleFormat format, uint32_t channels, uint32_t sample_rate)
    : buffer_(std::move(buffer)),
      engine_(std::move(engine)),
      flags_(std::move(flags)),
      generation_(generation),
      format_(format),
      channels_(std::max<uint32_t>(channels, 1)),
      rate_(std::max<uint32_t>(sample_rate, 1)) {}

namespace {

template <typename T, size_t N>
T median_of(const std::array<T, N>& values, size_t n) noexcept {
  std::array<T, N> v = values;
  std::nth_element(v.begin(), v.begin() + n / 2, v.begin() + n);
  return v[n / 2];
}

}  // namespace

void CaptureSink::date_first_sample(const audio_io::CallbackTiming& timing) noexcept {
  const double before = static_cast<double>(frames_seen_) / static_cast<double>(rate_);
  datings_[n_datings_++] = timing.now_ns - static_cast<int64_t>((timing.latency_sec + before) * 1e9);
  first_capture_ns_ = median_of(datings_, n_datings_);
  if (n_datings_ == 1) {
    flags_->input_latency.store(timing.latency_sec, std::memory_order_relaxed);
    flags_->first_callback_ns.store(first_callback_ns_, std::memory_order_relaxed);
  }
  flags_->first_capture_ns.store(first_capture_ns_, std::memory_order_release);
  publish_place();
}

void CaptureSink::publish_place() noexcept {
  if (n_clock_ == 0 || n_datings_ == 0) return;
  flags_->capture_start_sec.store(place_clock_ + static_cast<double>(first_capture_ns_) / 1e9,
                                  std::memory_order_release);
}

void CaptureSink::read_play_clock() noexcept {
  const std::optional<engine::PlayAnchor> a = engine_->play_anchor();
  // An anchor counts once, and only from about when the take began: an older one may belong to
  // a play that ended before it.
  if (!a || a->callback_ns == last_anchor_ns_ || a->callback_ns < first_callback_ns_ - kPlayClockSlackNs)
    return;
  last_anchor_ns_ = a->callback_ns;
  const double offset = a->position - static_cast<double>(a->heard_ns) / 1e9;
  if (n_clock_ < kClockReads) {
    // The first readings place the take; a seek among them (a punch-in started while the
    // transport played) starts them again, so the play that follows it places the take.
    if (n_clock_ > 0 && std::fabs(offset - clock_reads_[0]) >= kClockSeekSec) n_clock_ = 0;
    clock_reads_[n_clock_++] = offset;
    place_clock_ = clock_ = median_of(clock_reads_, n_clock_);
    if (n_clock_ == 1) flags_->output_latency.store(a->output_latency, std::memory_order_relaxed);
    publish_place();
    return;
  }
  const double off = offset - clock_;
  if (std::fabs(off) <= kClockJumpSec) {  // jitter, and drift between the clocks as it comes
    clock_ += off / 8;
    n_jump_ = 0;
    return;
  }
  if (std::fabs(off) >= kClockSeekSec) {  // a seek, not a dropout
    clock_ = offset;
    n_jump_ = 0;
    return;
  }
  // Confirmed by a few anchors that agree, so one late reading is not taken for a dropout.
  if (n_jump_ > 0 && std::fabs(off - (jump_reads_[0] - clock_)) > kClockJumpSec / 3) n_jump_ = 0;
  jump_reads_[n_jump_++] = offset;
  if (n_jump_ < kJumpReads) return;
  const double now = median_of(jump_reads_, n_jump_);
  n_jump_ = 0;
  // The play clock stands `later` seconds behind where it stood: the output dropped out, and what
  // plays from here is heard that much later. The take keeps every frame it captures (what the
  // performer gave is never cut to fit the clock); the jump is counted for the take's log.
  const double later = clock_ - now;
  clock_ = now;
  flags_->clock_jump_ns.fetch_add(static_cast<int64_t>(std::llround(later * 1e9)), std::memory_order_relaxed);
  flags_->clock_jumps.fetch_add(1, std::memory_order_relaxed);
}

void CaptureSink::on_block(const void* data, size_t n) noexcept {
  CallbackMark mark;
  if (flags_->generation.load(std::memory_order_relaxed) != generation_) return;
  const size_t frames = n / std::max<uint32_t>(channels_, 1);
  if (n_datings_ < kDatings) {
    // The take's first sample: when it was captured places the take on the play clock. A new
    // stream may not know its latency yet; the blocks that do tell it, counted back over the
    // frames that came before.
    const audio_io::CallbackTiming timing = audio_io::callback_timing();
    if (first_callback_ns_ == 0) first_callback_ns_ = timing.now_ns;
    const bool give_up = frames_seen_ >= rate_;  // a second without: the latency reads 0
    // A layer that tells no timing may hand blocks over faster than they were captured: its
    // first block alone dates the take.
    const bool untimed = !timing.from_layer;
    if (timing.latency_known || (untimed && n_datings_ == 0) || give_up) date_first_sample(timing);
    if (untimed) n_datings_ = kDatings;
  }
  seen_first_ = seen_first_ || n_datings_ > 0;
  frames_seen_ += frames;
  // The take's place on the play clock, read as the transport plays (at once while it plays
  // already; when it starts after the capture, as a punch-in does, from its first blocks).
  if (seen_first_ && engine_) read_play_clock();
  append_frames(static_cast<const unsigned char*>(data), frames);
}

void CaptureSink::append_frames(const unsigned char* in, size_t frames) noexcept {
  if (!in) {  // a hole in the stream: the time passed, so the take keeps its length
    buffer_->append_silence(frames * channels_);
    return;
  }
  const size_t n = frames * channels_;
  const size_t width = audio_io::sample_bytes(format_);
  // Chunks hold whole frames so the monitored copy stays frame-aligned.
  const size_t chunk = channels_ <= kChunk ? kChunk / channels_ * channels_ : kChunk;
  for (size_t done = 0; done < n;) {
    const size_t k = std::min(chunk, n - done);
    audio_io::convert_input(in + done * width, scratch_.data(), k, format_);
    std::span<const float> block(scratch_.data(), k);
    buffer_->append(block);
    if (engine_) monitor(block);
    done += k;
  }
}

void CaptureSink::monitor(std::span<const float> samples) noexcept {
  engine::EngineShared& e = *engine_;
  if (!e.monitoring.load(std::memory_order_relaxed)) {
    have_prev_ = false;
    phase_ = 0.0;
    return;
  }
  const size_t ch = channels_;
  if (ch > kMaxMonitorChannels) return;
  const uint32_t out_rate = e.sample_rate.load(std::memory_order_relaxed);
  const size_t limit = size_t{std::max<uint32_t>(out_rate, 8000)} *
                       std::max<uint32_t>(e.monitor_channels.load(std::memory_order_relaxed), 1) /
                       2;
  auto lk = e.monitor_ring.try_lock();
  if (!lk || lk->poisoned()) return;
  engine::SampleQueue& q = **lk;
  // Never past the reserved storage: a push into a full queue would allocate.
  const size_t cap = std::min(limit, q.capacity());
  if (cap < ch) return;
  auto push_frame = [&](const float* frame) {
    if (q.size() + ch > cap) q.trim_to(cap - ch);
    for (size_t c = 0; c < ch; ++c) q.push(frame[c]);
  };
  const size_t frames = samples.size() / ch;
  if (out_rate == rate_ || out_rate == 0) {
    for (size_t f = 0; f < frames; ++f) push_frame(samples.data() + f * ch);
    return;
  }
  const double step = static_cast<double>(rate_) / out_rate;
  std::array<float, kMaxMonitorChannels> out{};
  for (size_t f = 0; f < frames; ++f) {
    const float* cur = samples.data() + f * ch;
    if (!have_prev_) {
      std::copy(cur, cur + ch, prev_.begin());
      have_prev_ = true;
      phase_ = 0.0;
      continue;
    }
    while (phase_ < 1.0) {
      const float t = static_cast<float>(phase_);
      for (size_t c = 0; c < ch; ++c) out[c] = prev_[c] + (cur[c] - prev_[c]) * t;
      push_frame(out.data());
      phase_ += step;
    }
    phase_ -= 1.0;
    std::copy(cur, cur + ch, prev_.begin());
  }
}

void capture_thread(CaptureTask t) {
  // Every way out without a report closes the slot, which the start reads as no report.
  struct Closer {
    std::shared_ptr<ReportSlot> slot;
    ~Closer() { slot->close(); }
  } closer{t.report};
  auto fail = [&](const std::string& reason) {
    rec_log(reason);
    t.report->send(err("err.micStart"));
  };

  auto flags = t.flags;
  const uint64_t gen = t.generation;
  auto sink = std::make_shared<CaptureSink>(t.buffer, t.engine, flags, gen, t.config.format,
                                            t.config.channels, t.config.sample_rate);
  audio_io::StreamConfig sc;
  sc.channels = t.config.channels;
  sc.sample_rate = t.config.sample_rate;
  sc.buffer_frames = 0;
  auto built = t.device->build_input_stream(
      sc, t.config.format, [sink](const void* data, size_t n) { sink->on_block(data, n); },
      [flags, gen](const audio_io::StreamError& e) {
        rec_log("stream error: " + e.text);
        // A stream of an older start no longer speaks for the recording.
        if (e.device_not_available && flags->generation.load() == gen)
          flags->device_lost.store(true);
      });
  if (!built.ok()) return fail("build failed: " + built.error());
  std::unique_ptr<audio_io::Stream> stream = std::move(*built);
  if (flags->stop.load() || flags->generation.load() != gen)
    return fail("the device opened after this start had given up");
  if (Status played = stream->play(); !played.ok())
    return fail("play failed: " + played.error());

  flags->started.store(true);
  t.report->send({});

  uint64_t silenced_reported = 0, holes_reported = 0;
  while (!flags->stop.load() && flags->generation.load() == gen) {
    t.buffer->top_up();
    if (t.journal) t.journal->append_from(*t.buffer);
    if (const uint64_t n = t.buffer->silenced(); n != silenced_reported) {
      rec_log("capture fell behind: " + std::to_string(n - silenced_reported) +
              " samples replaced by silence");
      silenced_reported = n;
    }
    if (const uint64_t n = t.buffer->holes(); n != holes_reported) {
      rec_log("the input stream skipped " + std::to_string(n - holes_reported) +
              " samples; silence stands in their place");
      holes_reported = n;
    }
    std::this_thread::sleep_for(t.poll);
  }
  stream.reset();
}

}  // namespace morvane::recording
