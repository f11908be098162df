#include "recording/recorder.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <cstdio>
#include <thread>

#include "app/folders.hpp"
#include "app/json_write.hpp"
#include "app/threads.hpp"
#include "media/result_writers.hpp"
#include "recording/devices.hpp"

namespace morvane::recording {
namespace {

// Counts a stop or retry in progress for as long as the call runs.
class MarkerGuard {
 public:
  explicit MarkerGuard(std::atomic<uint64_t>& m) : m_(m) { m_.fetch_add(1); }
  ~MarkerGuard() { m_.fetch_sub(1); }
  MarkerGuard(const MarkerGuard&) = delete;
  MarkerGuard& operator=(const MarkerGuard&) = delete;

 private:
  std::atomic<uint64_t>& m_;
};

void empty_monitor_ring(engine::EngineShared& e) {
  auto lk = e.monitor_ring.lock();
  if (!lk.poisoned()) lk->clear();
}

}  // namespace

Result<std::string> start_recording(Recorder& r, const std::shared_ptr<engine::EngineShared>& e,
                                    audio_io::Host& host, const std::optional<std::string>& device,
                                    bool monitor) {
  // 1. Access comes first, also while a recording runs.
  if (!ensure_mic_access(host, r.options.mic_wait)) return err(kMicDenied);

  // 2. Claim the recorder; every exit from here on releases the claim.
  if (r.recording.load() || r.rec_stopping.load()) return err(kAlreadyRecording);
  bool expected = false;
  if (!r.rec_starting.compare_exchange_strong(expected, true)) return err(kAlreadyRecording);
  struct Release {
    std::atomic<bool>& flag;
    ~Release() { flag.store(false); }
  } release{r.rec_starting};

  // A failed start leaves the capture side told to stop and the monitor switched off.
  auto failed = [&](std::string text) -> Error {
    r.flags->stop.store(true);
    e->monitoring.store(false);
    return err(std::move(text));
  };

  // 3-5. The device, its name and its default input configuration.
  MV_TRY(audio_io::DevicePtr dev, find_input_device(host, device));
  auto name = dev->name();
  std::string device_name = name.ok() ? *name : std::string();
  auto config = dev->default_input_config();
  if (!config.ok()) {
    std::fprintf(stderr, "[morvane rec] no input config: %s\n", config.error().c_str());
    return failed(kMicStart);
  }
  const audio_io::DeviceConfig cfg = *config;
  const uint32_t channels = std::max<uint32_t>(cfg.channels, 1);

  // 6. Recording and monitor configuration. The monitor queue gets room for its whole bound up
  // front, so the input callback never has to grow it.
  r.rec_channels.store(channels);
  e->monitor_channels.store(channels);
  e->monitoring.store(monitor);
  {
    auto lk = e->monitor_ring.lock();
    if (!lk.poisoned()) {
      lk->clear();
      const size_t bound =
          size_t{std::max<uint32_t>(e->sample_rate.load(), 8000)} * channels / 2;
      lk->reserve(std::max(bound, engine::kMonitorReserve));
    }
  }
  r.rec_sample_rate.store(cfg.sample_rate);

  // 7. A fresh capture buffer for this take.
  const double block = std::max(1.0, r.options.block_seconds * cfg.sample_rate) * channels;
  auto buffer = std::make_shared<CaptureBuffer>(static_cast<size_t>(block), r.options.spare_blocks);
  {
    auto lk = r.rec_buffer.lock();
    if (lk.poisoned()) return failed(std::string("recording buffer lock poisoned: ") + kPoisonedSuffix);
    *lk = buffer;
  }

  // 8. This start's generation.
  r.flags->stop.store(false);
  r.flags->started.store(false);
  r.flags->device_lost.store(false);
  r.flags->first_capture_ns.store(0);
  r.flags->first_callback_ns.store(0);
  r.flags->input_latency.store(0.0);
  r.flags->capture_start_sec.store(std::numeric_limits<double>::quiet_NaN());
  r.flags->output_latency.store(0.0);
  r.flags->clock_jump_ns.store(0);
  r.flags->clock_jumps.store(0);
  const uint64_t generation = r.flags->generation.fetch_add(1) + 1;

  // 9. The capture thread, detached.
  auto report = std::make_shared<ReportSlot>();
  // The crash-safe copy; a recording without one still records.
  std::shared_ptr<TakeJournal> journal;
  if (r.options.journal) {
    auto dir = journal_dir();
    auto made = dir.ok() ? TakeJournal::create(*dir, channels, cfg.sample_rate)
                         : Result<std::unique_ptr<TakeJournal>>(err(dir.error()));
    if (made.ok())
      journal = std::move(*made);
    else
      std::fprintf(stderr, "[morvane rec] recording without a crash-safe copy: %s\n",
                   made.error().c_str());
  }
  {
    auto lk = r.rec_journal.lock();
    if (!lk.poisoned()) {
      if (journal)
        *lk = journal->path();
      else
        lk->reset();
    }
  }
  CaptureTask task{report,     dev, cfg, buffer, journal, e, r.flags,
                   generation, r.options.thread_poll};
  auto thread = spawn_thread("morvane-rec",
                             [task = std::move(task)]() mutable { capture_thread(std::move(task)); });
  if (!thread.ok()) {
    e->monitoring.store(false);
    return err(thread.error());
  }
  thread->detach();

  // 10-11. Its report.
  std::optional<Status> got = report->wait(r.options.report_wait);
  if (!got) return failed(kMicStart);
  if (!got->ok()) return failed(got->error());
  if (!r.flags->started.load()) return failed(kMicStart);
  r.recording.store(true);
  return device_name;
}

TakeSync take_sync(const CaptureFlags& flags, const engine::EngineShared& e) {
  TakeSync s;
  s.input_latency = flags.input_latency.load();
  const int64_t first = flags.first_capture_ns.load(std::memory_order_acquire);
  const int64_t first_callback = flags.first_callback_ns.load();
  // Read by the capture as the transport played; else the clock as it stands now.
  if (const double at = flags.capture_start_sec.load(std::memory_order_acquire); std::isfinite(at)) {
    s.capture_start_sec = at;
    s.output_latency = flags.output_latency.load();
    return s;
  }
  const std::optional<engine::PlayAnchor> anchor = e.play_anchor();
  if (anchor) s.output_latency = anchor->output_latency;
  // The clock only tells where the take lies when the transport played during it: an anchor
  // from before the take began may belong to a play that ended before it.
  if (first == 0 || !anchor || anchor->callback_ns < first_callback - kPlayClockSlackNs) return s;
  s.capture_start_sec =
      anchor->position + static_cast<double>(first - anchor->heard_ns) / 1e9;
  return s;
}

std::string take_sync_json(const TakeSync& sync) {
  json::Writer w;
  w.begin_object();
  w.key("captureStartSec").opt_f64(sync.capture_start_sec);
  w.key("inputLatencySec").f64(sync.input_latency);
  w.key("outputLatencySec").f64(sync.output_latency);
  w.end_object();
  return w.take();
}

Result<media::SourceInfo> stop_recording(Recorder& r, engine::EngineShared& e,
                                         media::SourceRegistry& registry) {
  MarkerGuard marker(r.take_unplaced_marker);
  if (!r.recording.load()) return err(kNotRecording);
  bool expected = false;
  if (!r.rec_stopping.compare_exchange_strong(expected, true)) return err(kNotRecording);
  if (!r.recording.load()) {
    r.rec_stopping.store(false);
    return err(kNotRecording);
  }

  // Whatever happens below, the recorder is free for the next stop or start.
  struct Release {
    std::atomic<bool>& flag;
    ~Release() { flag.store(false); }
  } release{r.rec_stopping};

  r.flags->stop.store(true);
  std::this_thread::sleep_for(r.options.stop_settle);
  e.monitoring.store(false);
  empty_monitor_ring(e);

  std::shared_ptr<CaptureBuffer> buffer;
  {
    auto lk = r.rec_buffer.lock();
    if (lk.poisoned()) {
      r.recording.store(false);
      std::fprintf(stderr, "[morvane] recording buffer lock poisoned while stopping: %s\n",
                   kPoisonedSuffix);
      return err(kNotRecording);
    }
    buffer = *lk;
  }
  HeldTake take;
  take.channels = std::max<uint32_t>(r.rec_channels.load(), 1);
  take.sample_rate = r.rec_sample_rate.load();
  // Seals the buffer: a late block of a stream still closing is dropped, never half-copied.
  // Without memory for the take the samples stay in the buffer and the recorder stays in its
  // recording state, so another stop can take them.
  if (buffer) {
    try {
      take.samples = buffer->take();
    } catch (const std::bad_alloc&) {
      std::fprintf(stderr, "[morvane rec] no memory to take the recording; it is kept for the "
                           "next stop\n");
      return err(kTakeNotSaved);
    }
    std::fprintf(stderr,
                 "[morvane rec] stopped: %zu frames; %llu samples stand as silence (%llu the "
                 "capture fell behind, %llu skipped by the stream); the output dropped out %u "
                 "times, moving what played after by %.1f ms in all\n",
                 take.samples.size() / take.channels,
                 static_cast<unsigned long long>(buffer->silenced() + buffer->holes()),
                 static_cast<unsigned long long>(buffer->silenced()),
                 static_cast<unsigned long long>(buffer->holes()),
                 r.flags->clock_jumps.load(), static_cast<double>(r.flags->clock_jump_ns.load()) / 1e6);
  }
  r.recording.store(false);

  std::optional<std::filesystem::path> journal;
  {
    auto lk = r.rec_journal.lock();
    if (!lk.poisoned()) journal.swap(*lk);
  }
  auto drop_journal = [&] {
    std::error_code ec;
    if (journal) std::filesystem::remove(*journal, ec);
  };
  // Less than one whole frame is no audio either.
  if (take.samples.size() < take.channels) {
    drop_journal();
    return err(kNoAudioCaptured);
  }
  drop_silent_channels(take);
  auto saved = save_take(r, registry, std::move(take));
  if (saved.ok()) {
    drop_journal();
  } else if (journal) {
    hold_journal(r, *journal);
  }
  return saved;
}

void hold_journal(Recorder& r, const std::filesystem::path& journal) {
  std::optional<std::filesystem::path> replaced = journal;
  {
    auto lk = r.held_journal.lock();
    if (lk.poisoned()) return;
    lk->swap(replaced);
  }
  // The take held before is gone from memory; its journal goes with it.
  std::error_code ec;
  if (replaced && *replaced != journal) std::filesystem::remove(*replaced, ec);
}

void drop_held_journal(Recorder& r) {
  std::optional<std::filesystem::path> journal;
  {
    auto lk = r.held_journal.lock();
    if (!lk.poisoned()) journal.swap(*lk);
  }
  std::error_code ec;
  if (journal) std::filesystem::remove(*journal, ec);
}

std::string recording_status_json(Recorder& r) {
  json::Writer w;
  const bool active = r.recording.load() || r.rec_starting.load();
  bool lost = false;
  float duration = 0.0f;
  float peak = 0.0f;
  uint64_t silenced = 0;
  std::vector<float> overview;
  if (active) {
    const size_t c = std::max<uint32_t>(r.rec_channels.load(), 1);
    const size_t rate = std::max<uint32_t>(r.rec_sample_rate.load(), 1);
    std::shared_ptr<CaptureBuffer> buffer;
    bool broken = false;
    {
      auto lk = r.rec_buffer.lock();
      broken = lk.poisoned();
      if (!broken) buffer = *lk;
    }
    if (!broken) {
      overview.assign(240, 0.0f);
      size_t frames = 0;
      if (buffer)
        buffer->read([&](const CaptureBuffer::Reader& s, size_t n) {
          frames = n / c;
          for (size_t f = frames - std::min(frames, rate / 10); f < frames; ++f)
            for (size_t k = 0; k < c; ++k) {
              const float v = std::fabs(s[f * c + k]);
              if (v > peak) peak = v;
            }
          if (frames == 0) return;
          const size_t step = std::max<size_t>(frames / 6000, 1);
          for (size_t f = 0; f < frames; f += step) {
            float v = 0.0f;
            for (size_t k = 0; k < c; ++k) v = std::max(v, std::fabs(s[f * c + k]));
            const size_t bin = std::min<size_t>(f * 240 / frames, 239);
            if (v > overview[bin]) overview[bin] = v;
          }
        });
      duration = static_cast<float>(frames) / static_cast<float>(rate);
      if (buffer) silenced = buffer->silenced() + buffer->holes();
      lost = r.flags->device_lost.load();
    }
  }
  w.begin_object();
  w.key("active").boolean(active);
  w.key("deviceLost").boolean(lost);
  w.key("durationSec").f32(duration);
  w.key("peak").f32(peak);
  w.key("overview").f32_array(overview);
  // Samples that stand as silence in the take so far: the capture fell behind, or the stream
  // skipped them.
  w.key("silencedSamples").uinteger(silenced);
  w.end_object();
  return w.take();
}

Result<media::SourceInfo> save_take(Recorder& r, media::SourceRegistry& registry, HeldTake take) {
  std::string id = media::new_source_id();
  auto hold = [&]() -> Error {
    auto lk = r.held_take.lock();
    if (!lk.poisoned()) *lk = std::move(take);  // replaces any take held before
    return err(kTakeNotSaved);
  };
  auto dir = sources_dir();
  if (!dir.ok()) {
    std::fprintf(stderr, "[morvane] could not write take: %s\n", dir.error().c_str());
    return hold();
  }
  (void)create_dirs(*dir);  // a failure here shows up in the write
  const std::filesystem::path path = media::unique_output_path(*dir, "rec-", id);
  const auto channels = static_cast<uint16_t>(std::min<uint32_t>(take.channels, UINT16_MAX));
  Status written = r.options.write
                       ? r.options.write(path, take.samples, channels, take.sample_rate)
                       : write_take_file(path, take.samples, channels, take.sample_rate);
  if (!written.ok()) return hold();

  media::PeakOverview overview = media::compute_peak_overview(take.samples, take.channels);
  const uint64_t frames = take.samples.size() / take.channels;
  media::SourcePtr source =
      media::Source::owned(std::move(take.samples), take.channels, frames, take.sample_rate);
  media::SourceInfo info =
      media::make_source_info(std::move(id), media::path_text(path), *source, std::move(overview));
  if (!registry.register_source(info.id, std::move(source)))
    return err(media::kRegistryUnavailable);
  {
    auto lk = registry.pending_take().lock();
    if (!lk.poisoned()) *lk = info;
  }
  return info;
}

Result<media::SourceInfo> retry_held_take(Recorder& r, media::SourceRegistry& registry) {
  MarkerGuard marker(r.take_unplaced_marker);
  std::optional<HeldTake> take;
  {
    auto lk = r.held_take.lock();
    if (lk.poisoned()) return err(kPoisonedSuffix);
    take.swap(*lk);
  }
  if (!take) return err(kNotRecording);
  auto saved = save_take(r, registry, std::move(*take));
  if (saved.ok()) drop_held_journal(r);
  return saved;
}

}  // namespace morvane::recording
